// TZif files, POSIX TZ rules and the local calendar periods built on them.
#include "service/time_zone.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rn8209_service {

namespace {

// Builds time zones from zone files or POSIX rules and computes local hours, days and months as
// half-open ranges of UTC milliseconds. Loading picks a source, parses it and returns either a
// zone or nullopt with an error text. A zone finds the offset of an instant in its transition
// table, or from its rule once the table has run out. The period functions go from UTC to local
// time, find the calendar unit there as a count of days or months, and map its local bounds back
// to UTC.
constexpr int64_t kDay = 86400;
constexpr int64_t kHour = 3600;
// Offsets and rule times beyond these are not a real zone's (RFC 8536 keeps a file's offsets
// within -25 h to +26 h, a TZ rule's within 24 h, and rule times within +-167 h).
constexpr int32_t kLongestOffset = 26 * 3600;
constexpr int32_t kLongestRuleOffset = 24 * 3600;
constexpr int32_t kLongestRuleTime = 167 * 3600;
// 1 MiB. Reading stops once this is passed, so an endless file cannot fill the memory.
constexpr size_t kLargestZoneFile = 1 << 20;
constexpr std::string_view kZoneDirectory = "/usr/share/zoneinfo";

// For a positive b the result lies in [0, b) even when a is negative: floor_mod(-1, 7) is 6 where
// % gives -1. Instants before 1970 depend on this.
int64_t floor_mod(int64_t a, int64_t b) {
    return a - floor_div(a, b) * b;
}

bool is_leap(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table directly.
unsigned days_in_month(int64_t year, unsigned month) {
    constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// 0 for Sunday; 1970-01-01 was a Thursday.
int weekday_of(int64_t days) {
    return static_cast<int>(floor_mod(days + 4, 7));
}

// The smallest u in [lo, hi] for which pred holds, pred being false then true over the range.
template <typename Pred>
int64_t first_where(int64_t lo, int64_t hi, Pred pred) {
    // Binary search that keeps the answer within [lo, hi]. hi itself is never tested: if pred
    // fails everywhere before it, hi is returned.
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (pred(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

bool read_file(const std::string &path, std::string *contents, std::string *error) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    contents->clear();
    std::array<char, 4096> buffer{};
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
        contents->append(buffer.data(), got);
        // Checked after each chunk, so at most one buffer more than the limit is held.
        if (contents->size() > kLargestZoneFile)
            break;
    }
    // The error flag has to be read before fclose, after which the stream may not be used.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed || contents->size() > kLargestZoneFile) {
        *error = path + (failed ? ": read error" : ": too large for a zone file");
        return false;
    }
    return true;
}

std::string zone_directory() {
    // An empty TZDIR counts as unset.
    const char *dir = std::getenv("TZDIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(kZoneDirectory);
}

// An IANA name: letters, digits and "/_+-." in parts that are neither empty nor "." or "..".
bool plausible_zone_name(std::string_view name) {
    // The name is appended to the zone directory, so a ".." part would lead out of it. A leading
    // slash makes an empty first part and is refused as well.
    if (name.empty() || name.size() > 255)
        return false;
    size_t part_start = 0;
    // i runs one past the last character so that the final part is checked too: "Europe/" fails on
    // its empty last part.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            const std::string_view part = name.substr(part_start, i - part_start);
            if (part.empty() || part == "." || part == "..")
                return false;
            part_start = i + 1;
            continue;
        }
        const char c = name[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// ---- POSIX TZ rules ----

class RuleParser {
  public:
    // Keeps a view, not a copy, so the text must outlive the parser. The position only moves
    // forward: one parser reads one rule.
    explicit RuleParser(std::string_view text) : text_(text) {}

    // "CET-1CEST,M3.5.0,M10.5.0/3" gives a standard offset of 3600, a daylight offset of 7200, a
    // start at 02:00 on the last Sunday of March and an end at 03:00 on the last Sunday of
    // October. On failure the rule may be partly filled and must not be used.
    bool parse(TimeZone::Rule *rule) {
        int32_t west = 0;
        if (!name() || !time(&west, kLongestRuleOffset))
            return false;
        // POSIX counts offsets as positive to the west, the zone counts them to the east: "EST5"
        // becomes -18000.
        rule->std_offset = -west;
        if (at_end())
            return true;
        if (!name())
            return false;
        rule->has_dst = true;
        // Daylight time is one hour ahead of standard time unless the rule gives its own offset.
        rule->dst_offset = rule->std_offset + 3600;
        if (!at_end() && peek() != ',') {
            if (!time(&west, kLongestRuleOffset))
                return false;
            rule->dst_offset = -west;
        }
        // A zone file's rule always names its dates; no default is guessed.
        return take(',') && date(&rule->start) && take(',') && date(&rule->end) && at_end();
    }

  private:
    bool at_end() const { return pos_ == text_.size(); }
    // The NUL at the end matches no digit, letter or expected sign, so callers need no end test of
    // their own.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    bool take(char c) {
        if (peek() != c)
            return false;
        ++pos_;
        return true;
    }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

    // "CET", or "<+03>" in angle brackets; three characters at least.
    bool name() {
        // The abbreviation is only checked and skipped; its text is not kept.
        size_t length = 0;
        if (take('<')) {
            while (!at_end() && peek() != '>') {
                const char c = peek();
                if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-')
                    return false;
                ++pos_;
                ++length;
            }
            return take('>') && length >= 3;
        }
        while (is_alpha(peek())) {
            ++pos_;
            ++length;
        }
        return length >= 3;
    }

    // The limit is tested after each digit, so a long run of digits cannot overflow v. With a
    // limit of 59, "60" fails on its second digit. *value is written only on success.
    bool number(int64_t *value, int64_t limit) {
        if (!is_digit(peek()))
            return false;
        int64_t v = 0;
        while (is_digit(peek())) {
            v = v * 10 + (peek() - '0');
            if (v > limit)
                return false;
            ++pos_;
        }
        *value = v;
        return true;
    }

    // [+-]hh[:mm[:ss]] in seconds.
    bool time(int32_t *seconds, int32_t limit) {
        // The sign applies to the whole time, not just the hours: "-3:30" is -12600.
        const bool negative = take('-');
        if (!negative)
            take('+');
        int64_t h = 0, m = 0, s = 0;
        if (!number(&h, limit / 3600))
            return false;
        // Minutes and seconds are optional, but a colon must be followed by a number.
        if (take(':') && (!number(&m, 59) || (take(':') && !number(&s, 59))))
            return false;
        const int64_t total = h * 3600 + m * 60 + s;
        // The hour test alone is not enough: with a limit of 24 h, "24:30" passes it and fails
        // here with 88200 against 86400.
        if (total > limit)
            return false;
        *seconds = static_cast<int32_t>(negative ? -total : total);
        return true;
    }

    // Reads one of three forms: "J60" counts days from 1 without 29 February, a bare "59" counts
    // from 0 with it, and "M10.5.0" is month, week and weekday, Sunday being 0.
    bool date(TimeZone::RuleDate *date) {
        using Kind = TimeZone::RuleDate::Kind;
        int64_t a = 0, b = 0, c = 0;
        if (take('J')) {
            if (!number(&a, 365) || a < 1)
                return false;
            date->kind = Kind::julian_no_leap;
            date->day = static_cast<int>(a);
        } else if (take('M')) {
            if (!number(&a, 12) || a < 1 || !take('.') || !number(&b, 5) || b < 1 || !take('.') ||
                !number(&c, 6))
                return false;
            date->kind = Kind::month_week_day;
            date->month = static_cast<int>(a);
            date->week = static_cast<int>(b);
            date->weekday = static_cast<int>(c);
        } else {
            if (!number(&a, 365))
                return false;
            date->kind = Kind::julian_zero;
            date->day = static_cast<int>(a);
        }
        // Without "/time" the change is at 02:00. The time may be negative or longer than a day:
        // "/-1" means 23:00 on the day before.
        date->time_s = 7200;
        return !take('/') || time(&date->time_s, kLongestRuleTime);
    }

    std::string_view text_;
    size_t pos_ = 0;
};

// Local seconds of a rule's date in a year, in the time that is in force before the change.
int64_t rule_local_s(const TimeZone::RuleDate &date, int64_t year) {
    using Kind = TimeZone::RuleDate::Kind;
    const int64_t jan1 = days_from_civil({year, 1, 1});
    int64_t day = 0;
    switch (date.kind) {
        case Kind::julian_no_leap:
            // J60 is 1 March in every year. In a leap year that is one day further from 1 January,
            // hence the extra day from 60 on.
            day = jan1 + date.day - 1 + (is_leap(year) && date.day >= 60 ? 1 : 0);
            break;
        case Kind::julian_zero:
            day = jan1 + date.day;
            break;
        case Kind::month_week_day: {
            const auto month = static_cast<unsigned>(date.month);
            const int64_t first = days_from_civil({year, month, 1});
            // First the month's first such weekday, then whole weeks on. For M10.5.0 in 2024, 1
            // October is a Tuesday, so the first Sunday is the 6th and the fifth would be 3
            // November.
            day = first + (date.weekday - weekday_of(first) + 7) % 7 + (date.week - 1) * 7;
            // Week 5 means the last one in the month, so a date past its end steps back: 3
            // November becomes 27 October.
            while (day >= first + days_in_month(year, month))
                day -= 7;
            break;
        }
    }
    return day * kDay + date.time_s;
}

// ---- TZif ----

class ByteReader {
  public:
    explicit ByteReader(std::string_view data) : data_(data) {}
    size_t remaining() const { return data_.size() - pos_; }
    // n is a count from the file, 64 bits wide; it fits size_t once it is within what is left.
    bool take(uint64_t n, std::string_view *out) {
        if (remaining() < n)
            return false;
        *out = data_.substr(pos_, static_cast<size_t>(n));
        // The position moves only on success; a failed take consumes nothing.
        pos_ += static_cast<size_t>(n);
        return true;
    }
    std::string_view rest() const { return data_.substr(pos_); }

  private:
    std::string_view data_;
    size_t pos_ = 0;
};

// Read through unsigned char, because a plain char may be signed and would spread its sign over
// the upper bits for bytes from 0x80.
uint32_t be32(const char *p) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

int64_t be64(const char *p) {
    // The high half is widened before the shift; the cast then turns times before 1970 into
    // negative numbers.
    return static_cast<int64_t>((uint64_t{be32(p)} << 32) | be32(p + 4));
}

struct TzifHeader {
    char version = 0;
    uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

bool read_header(ByteReader &reader, TzifHeader *header) {
    std::string_view bytes;
    if (!reader.take(44, &bytes) || bytes.substr(0, 4) != "TZif")
        return false;
    header->version = bytes[4];
    // The counts start after the four magic bytes, the version and 15 bytes that are not read: 4 +
    // 1 + 15 = 20. Six counts of four bytes end at 44.
    const char *counts = bytes.data() + 20;
    header->isutcnt = be32(counts);
    header->isstdcnt = be32(counts + 4);
    header->leapcnt = be32(counts + 8);
    header->timecnt = be32(counts + 12);
    header->typecnt = be32(counts + 16);
    header->charcnt = be32(counts + 20);
    return true;
}

// Computed in 64 bits so that large counts from the file cannot wrap. With 8-byte times, 2
// transitions, 2 types and 8 name characters take 2 * 9 + 2 * 6 + 8 = 38 bytes.
uint64_t block_size(const TzifHeader &h, uint64_t time_size) {
    return uint64_t{h.timecnt} * (time_size + 1) + uint64_t{h.typecnt} * 6 + h.charcnt +
           uint64_t{h.leapcnt} * (time_size + 4) + h.isstdcnt + h.isutcnt;
}

}  // namespace

int64_t days_from_civil(const CivilDate &date) {
    // Years are counted from March, which puts the leap day at the very end of a year; January and
    // February belong to the year before.
    const int64_t y = date.year - (date.month <= 2 ? 1 : 0);
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t mp = (date.month + 9) % 12;  // March is 0
    // (153 * mp + 2) / 5 is the number of days before month mp: 0, 31, 61, 92 and so on.
    const int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Shifts the count so that 1970-01-01 is day 0: its era is 4 and its doe 135080, and 4 *
    // 146097 + 135080 is 719468.
    return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t days) {
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 + 4
    // - 1 = 145999 gives year 399; a plain division would give 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February go back to the calendar year they open.
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::optional<TimeZone> TimeZone::from_posix_rule(std::string_view rule_text, std::string *error) {
    Rule rule;
    if (!RuleParser(rule_text).parse(&rule)) {
        *error = "not a usable POSIX TZ rule: \"" + std::string(rule_text) + "\"";
        return std::nullopt;
    }
    TimeZone zone;
    zone.name_ = std::string(rule_text);
    // The zone has no transitions, so offset_at() goes straight to the rule for any instant.
    zone.offset_before_ = rule.std_offset;
    zone.rule_ = rule;
    return zone;
}

std::optional<TimeZone> TimeZone::from_tzif(std::string name, std::string_view image,
                                            std::string *error) {
    const auto fail = [&](const char *why) {
        *error = name + ": " + why;
        return std::nullopt;
    };
    ByteReader reader(image);
    TzifHeader header;
    if (!read_header(reader, &header))
        return fail("not a TZif file");
    uint64_t time_size = 4;
    if (header.version >= '2') {
        // The 32-bit block is skipped: the 64-bit one after the second header is the same data.
        std::string_view skipped;
        const uint64_t v1 = block_size(header, 4);
        // The second header overwrites the first, so the counts from here on describe the 64-bit
        // block.
        if (v1 > reader.remaining() || !reader.take(v1, &skipped) || !read_header(reader, &header))
            return fail("truncated TZif file");
        time_size = 8;
    }
    if (header.leapcnt != 0)
        return fail("a zone with leap seconds is not supported");
    // At least one type must exist, because offsets[0] is read below without a further test.
    if (header.typecnt == 0 || (header.isstdcnt != 0 && header.isstdcnt != header.typecnt) ||
        (header.isutcnt != 0 && header.isutcnt != header.typecnt))
        return fail("inconsistent TZif counts");
    const uint64_t size = block_size(header, time_size);
    std::string_view block;
    // The whole block is checked at once; the reads through p below rely on that and have no
    // bounds checks of their own. They must follow the file's order: times, type indexes, types.
    if (size > reader.remaining() || !reader.take(size, &block))
        return fail("truncated TZif file");

    const char *p = block.data();
    std::vector<int64_t> times(header.timecnt);
    for (auto &t : times) {
        t = time_size == 8 ? be64(p) : static_cast<int32_t>(be32(p));
        p += time_size;
    }
    std::vector<uint8_t> type_of(header.timecnt);
    for (auto &type : type_of)
        type = static_cast<uint8_t>(*p++);
    std::vector<int32_t> offsets(header.typecnt);
    for (auto &offset : offsets) {
        offset = static_cast<int32_t>(be32(p));
        // A type record is six bytes; the two after the offset are skipped.
        p += 6;
        if (offset > kLongestOffset || offset < -kLongestOffset)
            return fail("an offset out of range");
    }
    TimeZone zone;
    zone.name_ = std::move(name);
    zone.offset_before_ = offsets[0];
    for (size_t i = 0; i < times.size(); ++i) {
        // The times must rise strictly, since offset_at() searches them by bisection, and each
        // index must name an existing type.
        if (type_of[i] >= offsets.size() || (i > 0 && times[i] <= times[i - 1]))
            return fail("inconsistent transitions");
        zone.transitions_.push_back(times[i]);
        // The offset itself is stored, so entry i holds from transition i until the next one.
        zone.offset_after_.push_back(offsets[type_of[i]]);
    }
    if (time_size == 8) {
        const std::string_view footer = reader.rest();
        // The footer is the rule between two newlines, so the search starts after the first.
        const size_t end = footer.find('\n', 1);
        if (footer.empty() || footer[0] != '\n' || end == std::string_view::npos) {
            *error = zone.name_ + ": no TZ rule after the transitions";
            return std::nullopt;
        }
        const std::string_view text = footer.substr(1, end - 1);
        // An empty rule is accepted: the last transition's offset then holds for good.
        if (!text.empty()) {
            Rule rule;
            if (!RuleParser(text).parse(&rule)) {
                *error = zone.name_ + ": not a usable POSIX TZ rule: \"" + std::string(text) + "\"";
                return std::nullopt;
            }
            zone.rule_ = rule;
        }
    }
    return zone;
}

// Sources in order: the given name, the TZ variable, /etc/localtime. An absent source leads to the
// next or to a default TimeZone, while one that is present but unusable is an error.
std::optional<TimeZone> TimeZone::load(std::string_view name, std::string *error) {
    std::string contents;
    if (!name.empty()) {
        if (!plausible_zone_name(name)) {
            *error = "not a time zone name: \"" + std::string(name) + "\"";
            return std::nullopt;
        }
        const std::string path = zone_directory() + "/" + std::string(name);
        if (!read_file(path, &contents, error)) {
            *error = "unknown time zone \"" + std::string(name) + "\" (" + *error + ")";
            return std::nullopt;
        }
        return from_tzif(std::string(name), contents, error);
    }
    if (const char *tz = std::getenv("TZ"); tz != nullptr) {
        std::string_view value(tz);
        // A leading colon is dropped, so ":Europe/Paris" and "Europe/Paris" mean the same.
        if (!value.empty() && value[0] == ':')
            value.remove_prefix(1);
        if (value.empty())
            return TimeZone();
        if (value[0] == '/') {
            if (!read_file(std::string(value), &contents, error))
                return std::nullopt;
            return from_tzif(std::string(value), contents, error);
        }
        // A file is tried before a rule because a value such as "EST5EDT" can be both. A rule with
        // dates has commas, which no zone name may contain. The call to load() goes one level
        // deep, as its name is not empty.
        if (plausible_zone_name(value) &&
            access((zone_directory() + "/" + std::string(value)).c_str(), R_OK) == 0)
            return load(value, error);
        return from_posix_rule(value, error);
    }
    const std::string local = "/etc/localtime";
    // access() follows links, so a link to a file that does not exist also gives the default zone.
    if (access(local.c_str(), F_OK) != 0)
        return TimeZone();
    if (!read_file(local, &contents, error))
        return std::nullopt;
    // The zone's name from the link's target, as timedatectl shows it.
    std::string zone_name = "localtime";
    std::array<char, 512> target{};
    // readlink() adds no terminator, so the text is taken by its length. If the path is not a link
    // it returns -1 and the name stays "localtime".
    const ssize_t length = readlink(local.c_str(), target.data(), target.size() - 1);
    if (length > 0) {
        const std::string_view link(target.data(), static_cast<size_t>(length));
        const size_t at = link.find("zoneinfo/");
        // 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Europe/Paris" yields
        // "Europe/Paris".
        if (at != std::string_view::npos)
            zone_name = std::string(link.substr(at + 9));
    }
    return from_tzif(zone_name, contents, error);
}

// Callers must make sure that rule_ is set.
int32_t TimeZone::rule_offset(int64_t utc_s) const {
    const Rule &rule = *rule_;
    if (!rule.has_dst)
        return rule.std_offset;
    const int64_t year = civil_from_days(floor_div(utc_s + rule.std_offset, kDay)).year;
    // The start is written in standard time and the end in daylight time, so each subtracts its
    // own offset. For the CET rule in 2024, 02:00 on 31 March less 1 h and 03:00 on 27 October
    // less 2 h are both 01:00 UTC.
    const int64_t start = rule_local_s(rule.start, year) - rule.std_offset;
    const int64_t end = rule_local_s(rule.end, year) - rule.dst_offset;
    if (start < end)
        return utc_s >= start && utc_s < end ? rule.dst_offset : rule.std_offset;
    // Southern hemisphere: daylight time spans the turn of the year.
    return utc_s >= end && utc_s < start ? rule.std_offset : rule.dst_offset;
}

int32_t TimeZone::offset_at(int64_t utc_s) const {
    if (transitions_.empty())
        return rule_ ? rule_offset(utc_s) : offset_before_;
    if (utc_s < transitions_.front())
        return offset_before_;
    // At the last transition itself the table still answers; the rule takes over one second later.
    // Without a rule the last entry stays in force.
    if (utc_s > transitions_.back() && rule_)
        return rule_offset(utc_s);
    // upper_bound finds the first transition after the instant, so the entry before it applies.
    // There is one, as earlier instants have already returned.
    const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), utc_s);
    return offset_after_[static_cast<size_t>(after - transitions_.begin()) - 1];
}

int64_t TimeZone::first_instant_at_local(int64_t local_s) const {
    // The offsets in force within two days of the local time: the instant sought is local_s
    // minus one of them.
    std::array<int32_t, 5> offsets{};
    // local_s is used here as if it were UTC; the two days on either side make up for that error,
    // since offsets are limited to about a day.
    for (size_t i = 0; i < offsets.size(); ++i)
        offsets[i] = offset_at(local_s + (static_cast<int64_t>(i) - 2) * kDay);
    std::optional<int64_t> best;
    for (const int32_t offset : offsets) {
        const int64_t u = local_s - offset;
        // A candidate counts only if its offset is really in force then. When an hour repeats, two
        // qualify and the earlier wins: 02:30 CET/CEST on 27 October 2024 gives 00:30 UTC, not
        // 01:30.
        if (offset_at(u) == offset && (!best || u < *best))
            best = u;
    }
    if (best)
        return *best;
    // Skipped by a forward change: the change itself.
    const auto [low, high] = std::minmax_element(offsets.begin(), offsets.end());
    // For 02:30 on 31 March 2024 in the CET zone the search runs from 00:30 to 01:30 UTC and ends
    // at the change, 01:00 UTC, where clocks show 03:00.
    return first_where(local_s - *high, local_s - *low,
                       [&](int64_t u) { return local_of(u) >= local_s; });
}

Period local_hour_of(const TimeZone &zone, int64_t utc_ms) {
    const int64_t s = floor_div(utc_ms, 1000);
    const int32_t offset = zone.offset_at(s);
    // The hour is cut in local time, so at an offset of 5:30 it starts at half past in UTC.
    int64_t start = s - floor_mod(s + offset, kHour);
    int64_t end = start + kHour;
    // A change of offset within the hour (a zone that changes by half an hour) ends it there.
    if (zone.offset_at(start) != offset)
        start = first_where(start, s, [&](int64_t u) { return zone.offset_at(u) == offset; });
    // end is exclusive, so its last second is the one tested; the search then gives the first
    // second with another offset as the new end.
    if (zone.offset_at(end - 1) != offset)
        end = first_where(s, end - 1, [&](int64_t u) { return zone.offset_at(u) != offset; });
    return {start * 1000, end * 1000};
}

namespace {

// The local period of an instant among consecutive ones: first(k) is the local start of period
// k, the instant's candidate is k; a backward change at a boundary can put it one off.
template <typename LocalStart>
Period local_period(const TimeZone &zone, int64_t utc_ms, int64_t k, LocalStart local_start) {
    const int64_t s = floor_div(utc_ms, 1000);
    const int64_t candidate = k;
    int64_t start = zone.first_instant_at_local(local_start(k));
    if (s < start) {
        --k;
        start = zone.first_instant_at_local(local_start(k));
    }
    int64_t end = zone.first_instant_at_local(local_start(k + 1));
    // Clocks set back from 00:01 to 23:01 show the old date again although the new day has begun.
    // The candidate is then the old day, which ended at the first midnight, and k moves on by one.
    if (s >= end) {
        ++k;
        start = end;
        end = zone.first_instant_at_local(local_start(k + 1));
    }
    if (start <= s && s < end)
        return {start * 1000, end * 1000};
    // Only a zone whose changes follow each other within two days (none in tzdata) gets here:
    // the period at the instant's own offset, which holds it.
    const int32_t offset = zone.offset_at(s);
    return {(local_start(candidate) - offset) * 1000, (local_start(candidate + 1) - offset) * 1000};
}

}  // namespace

// The bounds are mapped to UTC separately, so a day with a change of one hour comes out as 23 or
// 25 hours.
Period local_day_of(const TimeZone &zone, int64_t utc_ms) {
    const int64_t day = floor_div(zone.local_of(floor_div(utc_ms, 1000)), kDay);
    return local_period(zone, utc_ms, day, [](int64_t d) { return d * kDay; });
}

Period local_month_of(const TimeZone &zone, int64_t utc_ms) {
    const CivilDate date = civil_from_days(floor_div(zone.local_of(floor_div(utc_ms, 1000)), kDay));
    // Months are numbered in one run so that k + 1 crosses the year: December 2024 is 24299, and
    // 24300 splits back into 2025 and January.
    const int64_t month = date.year * 12 + (date.month - 1);
    return local_period(zone, utc_ms, month, [](int64_t m) {
        return days_from_civil({floor_div(m, 12), static_cast<unsigned>(floor_mod(m, 12)) + 1, 1}) *
               kDay;
    });
}

// If midnight is skipped on that date, the result is the instant of the change.
int64_t local_day_start_ms(const TimeZone &zone, const CivilDate &date) {
    return zone.first_instant_at_local(days_from_civil(date) * kDay) * 1000;
}

int64_t local_month_start_ms(const TimeZone &zone, int64_t year, unsigned month) {
    return local_day_start_ms(zone, {year, month, 1});
}

}  // namespace rn8209_service
