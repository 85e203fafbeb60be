// Parsing of the time-of-use table into one tariff per minute of the week.
#include "service/tariff_schedule.h"

#include <cctype>
#include <cstdio>

namespace rn8209_service {

namespace {

// Turns the text of a tariff table into an array with one tariff for each minute of the week, so
// that a lookup is a single index. The text is cut at commas, each piece is read into a Rule, and
// the rules are then tried in order for every minute. Days count from Monday as 0 throughout. A
// fault ends the parse with a sentence in *error and no schedule, so a partly filled week is never
// returned.
constexpr int kMinutesPerDay = 24 * 60;
constexpr std::array<std::string_view, 7> kDays{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
static_assert(TariffSchedule::kMinutesPerWeek == 7 * kMinutesPerDay);

std::string_view trim(std::string_view s) {
    // The cast matters because isspace is undefined for negative char values, which bytes above
    // 127 can be.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

std::optional<int> day_index(std::string_view name) {
    for (size_t i = 0; i < kDays.size(); ++i) {
        if (name == kDays[i])
            return static_cast<int>(i);
    }
    return std::nullopt;
}

// "HH:MM" to minutes of the day; 24:00 only where the end of a day is meant.
std::optional<int> clock_minutes(std::string_view s, bool end) {
    // The length is tested first, so the indexing after it stays inside the text. Both fields need
    // two digits: "7:00" is refused.
    if (s.size() != 5 || s[2] != ':' || !std::isdigit(static_cast<unsigned char>(s[0])) ||
        !std::isdigit(static_cast<unsigned char>(s[1])) ||
        !std::isdigit(static_cast<unsigned char>(s[3])) ||
        !std::isdigit(static_cast<unsigned char>(s[4])))
        return std::nullopt;
    const int hours = (s[0] - '0') * 10 + (s[1] - '0');
    const int minutes = (s[3] - '0') * 10 + (s[4] - '0');
    // 24:00 as an end gives 1440, one past the last minute of the day, which fits the exclusive
    // end in covers.
    if (minutes > 59 || hours > 24 || (hours == 24 && (minutes != 0 || !end)))
        return std::nullopt;
    return hours * 60 + minutes;
}

// The defaults for start and end cover the whole day and stay in force when a rule has no time
// range.
struct Rule {
    std::array<bool, 7> days{};
    int start = 0;
    int end = kMinutesPerDay;
    uint8_t tariff = 0;
};

// Returns false so that a caller can report and leave in one statement.
bool fail(std::string *error, std::string_view rule, const std::string &why) {
    *error = "tariff rule '" + std::string(rule) + "': " + why;
    return false;
}

bool parse_days(std::string_view days, std::string_view rule, Rule *out, std::string *error) {
    if (days.empty() || days == "*") {
        out->days.fill(true);
        return true;
    }
    const size_t dash = days.find('-');
    // Without a dash, substr takes the whole text and last equals first, so a single day is a
    // range of one.
    const auto first = day_index(days.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : day_index(days.substr(dash + 1));
    if (!first || !last)
        return fail(error, rule,
                    "days must be a weekday (mon ... sun), a range such as mon-fri, or *");
    // The end is tested after the day is marked, so a range may wrap: fri-mon marks 4, 5, 6 and 0.
    // A plain d <= last loop would mark nothing there.
    for (int d = *first;; d = (d + 1) % 7) {
        out->days[d] = true;
        if (d == *last)
            break;
    }
    return true;
}

bool parse_rule(std::string_view rule, Rule *out, std::string *error) {
    const size_t equals = rule.rfind('=');
    if (equals == std::string_view::npos)
        return fail(error, rule, "expected [DAYS] [HH:MM-HH:MM]=TARIFF");
    const std::string_view tariff = trim(rule.substr(equals + 1));
    // Tariff 0 must stay impossible, because parse reads a 0 in the week as a minute without a
    // tariff.
    if (tariff.size() != 1 || tariff[0] < '1' || tariff[0] > '4')
        return fail(error, rule, "the tariff must be 1, 2, 3 or 4");
    out->tariff = static_cast<uint8_t>(tariff[0] - '0');

    std::string_view when = trim(rule.substr(0, equals));
    std::string_view days = when;
    std::string_view times;
    // The first blank parts days from times. A single word is a time range if it has a colon, with
    // the days left empty to mean every day; otherwise it names days.
    const size_t space = when.find(' ');
    if (space != std::string_view::npos) {
        days = trim(when.substr(0, space));
        times = trim(when.substr(space + 1));
    } else if (when.find(':') != std::string_view::npos) {
        days = {};
        times = when;
    }
    if (!parse_days(days, rule, out, error))
        return false;
    if (times.empty())
        return true;
    const size_t dash = times.find('-');
    const auto start = dash == std::string_view::npos
                           ? std::nullopt
                           : clock_minutes(trim(times.substr(0, dash)), false);
    const auto end = dash == std::string_view::npos
                         ? std::nullopt
                         : clock_minutes(trim(times.substr(dash + 1)), true);
    if (!start || !end)
        return fail(error, rule, "the times must read HH:MM-HH:MM, 00:00 to 24:00");
    // Equal times must not get through: covers would take 08:00-08:00 as a wrapping range and
    // match all day.
    if (*start == *end)
        return fail(error, rule, "the time range is empty");
    out->start = *start;
    out->end = *end;
    return true;
}

bool covers(const Rule &rule, int day, int minute) {
    if (!rule.days[day])
        return false;
    // The end is exclusive: 07:00-23:00 is 420 to 1380, so 22:59 matches and 23:00 does not.
    if (rule.start < rule.end)
        return minute >= rule.start && minute < rule.end;
    return minute >= rule.start || minute < rule.end;  // wraps past midnight
}

std::string describe_minute(int minute_of_week) {
    char text[16];
    const int minute = minute_of_week % kMinutesPerDay;
    // data() can be printed with %s because each name views a whole, zero-terminated literal.
    // Minute 1500 gives "tue 01:00".
    std::snprintf(text, sizeof text, "%s %02d:%02d", kDays[minute_of_week / kMinutesPerDay].data(),
                  minute / 60, minute % 60);
    return text;
}

}  // namespace

std::optional<TariffSchedule> TariffSchedule::parse(std::string_view text, std::string *error) {
    std::vector<Rule> rules;
    while (true) {
        const size_t comma = text.find(',');
        const std::string_view rule = trim(text.substr(0, comma));
        // Empty text and a trailing comma both end here.
        if (rule.empty()) {
            *error = "the tariff table has an empty rule";
            return std::nullopt;
        }
        Rule parsed;
        if (!parse_rule(rule, &parsed, error))
            return std::nullopt;
        rules.push_back(parsed);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    TariffSchedule schedule;
    for (int m = 0; m < kMinutesPerWeek; ++m) {
        for (const Rule &rule : rules) {
            if (covers(rule, m / kMinutesPerDay, m % kMinutesPerDay)) {
                schedule.week_[m] = rule.tariff;
                // Stopping at the first match gives earlier rules priority, so a catch-all placed
                // first would hide the rest.
                break;
            }
        }
        if (schedule.week_[m] == 0) {
            *error = "the tariff table gives no tariff for " + describe_minute(m) +
                     " (end it with a rule such as *=1)";
            return std::nullopt;
        }
    }
    return schedule;
}

uint8_t TariffSchedule::tariff_at(const std::tm &local) const {
    const int day = (local.tm_wday + 6) % 7;  // tm_wday counts from Sunday
    // Tuesday 01:00 is 1 * 1440 + 60 = 1500. The fields must be in their normal ranges, as there
    // is no bounds check; Sunday 23:59 reaches the last index, 10079.
    return week_[day * kMinutesPerDay + local.tm_hour * 60 + local.tm_min];
}

}  // namespace rn8209_service
