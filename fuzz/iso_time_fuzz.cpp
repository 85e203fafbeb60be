// The snapshot's times, "YYYY-MM-DDTHH:MM:SS[.FRACTION]Z" in UTC (the exporter and every tool read
// them): parse_iso_time takes a text exactly when it has that form and names a real date and
// time, gives the instant timegm gives with the fraction rounded to the millisecond, and
// iso_time writes that instant back as the daemon writes it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "api/snapshot.h"
#include "fuzz_support.h"

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(rn8209_fuzz::as_text(data, size));
    const std::optional<int64_t> ms = rn8209_api::parse_iso_time(text);
    // The fields, then "Z" or a point, digits and "Z" (std::regex recurses per character, so
    // the fraction's digits are looked at apart).
    static const std::regex kFields(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2}))");
    std::smatch m;
    const std::string head = text.substr(0, 19);
    const bool fields = text.size() >= 20 && std::regex_match(head, m, kFields);
    const std::string rest = fields ? text.substr(19) : "";
    const std::string fraction = rest.size() > 2 ? rest.substr(1, rest.size() - 2) : "";
    const bool form = fields && rest.back() == 'Z' &&
                      (rest == "Z" || (rest[0] == '.' && !fraction.empty() &&
                                       std::all_of(fraction.begin(), fraction.end(), is_digit)));
    if (!form) {
        if (ms)
            std::abort();  // taken beyond its form
        return 0;
    }
    std::tm given{};
    given.tm_year = std::stoi(m[1]) - 1900;
    given.tm_mon = std::stoi(m[2]) - 1;
    given.tm_mday = std::stoi(m[3]);
    given.tm_hour = std::stoi(m[4]);
    given.tm_min = std::stoi(m[5]);
    given.tm_sec = std::stoi(m[6]);
    std::tm normal = given;
    const int64_t seconds = timegm(&normal);
    // timegm moves a field that is out of its range (February 30, a second 60) into the next.
    const bool real = given.tm_mon >= 0 && normal.tm_year == given.tm_year &&
                      normal.tm_mon == given.tm_mon && normal.tm_mday == given.tm_mday &&
                      normal.tm_hour == given.tm_hour && normal.tm_min == given.tm_min &&
                      normal.tm_sec == given.tm_sec;
    if (ms.has_value() != real)
        std::abort();
    if (!ms)
        return 0;
    const std::string digits = fraction + "0000";
    const int64_t millis = std::stoi(digits.substr(0, 3)) + (digits[3] >= '5' ? 1 : 0);
    if (*ms != seconds * 1000 + millis)
        std::abort();
    if (fraction.size() == 3 && rn8209_api::iso_time(*ms) != text)
        std::abort();
    return 0;
}
