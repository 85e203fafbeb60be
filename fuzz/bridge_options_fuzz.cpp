// The command lines of rn8209-mqtt and rn8209-exporter (NUL-separated arguments): parsed, or
// refused with the program's name and a reason. An --interval that rn8209-mqtt takes was seconds
// as documented: digits, with a point and more digits or without, at most 86400; without one
// the default holds.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tools/exporter/exporter_options.h"
#include "tools/mqtt/mqtt_options.h"

namespace {

// The values given to --interval, in either spelling.
std::vector<std::string> intervals(const std::vector<std::string> &args) {
    std::vector<std::string> values;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--interval" && i + 1 < args.size())
            values.push_back(args[i + 1]);
        else if (args[i].rfind("--interval=", 0) == 0)
            values.push_back(args[i].substr(11));
    }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rn8209_fuzz::Arguments parsed("bridge", rn8209_fuzz::as_text(data, size));
    const std::vector<std::string> args(parsed.words.begin() + 1, parsed.words.end());
    const rn8209_mqtt::ParseOutcome mqtt = rn8209_mqtt::parse_options(args);
    if (!mqtt.options && mqtt.exit_code != 0 && mqtt.text.rfind("rn8209-mqtt: ", 0) != 0)
        std::abort();  // a refusal that does not say whose
    if (mqtt.options) {
        static const std::regex kSeconds(R"([0-9]+(\.[0-9]+)?)");
        const std::vector<std::string> values = intervals(args);
        // Without --interval the default holds.
        bool given =
            values.empty() && mqtt.options->interval == rn8209_mqtt::BridgeOptions{}.interval;
        for (const std::string &value : values) {
            given = given || (value.size() <= 64 && std::regex_match(value, kSeconds) &&
                              std::strtod(value.c_str(), nullptr) <= 86400 &&
                              std::llround(std::strtod(value.c_str(), nullptr) * 1000) ==
                                  mqtt.options->interval.count());
        }
        if (!given)
            std::abort();  // an interval from a value beyond the form
    }
    const rn8209_exporter::ParseOutcome exporter = rn8209_exporter::parse_options(args);
    if (!exporter.options && exporter.exit_code != 0 &&
        exporter.text.rfind("rn8209-exporter: ", 0) != 0)
        std::abort();
    return 0;
}
