// A time zone read from the system's TZif files (RFC 8536), and the local hours, days and months
// of the load profile in it. The transitions of a file are used up to its last one; later times
// follow the file's POSIX TZ rule, so a zone stays right past the table's end (2037 in Debian's
// files) and with the "slim" files that keep no table of recent years at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rn8209_service {

// a / b rounded toward minus infinity (b > 0): the slot of a time, before 1970 too.
constexpr int64_t floor_div(int64_t a, int64_t b) {
    return a / b - (a % b < 0 ? 1 : 0);
}

// A date of the proleptic Gregorian calendar.
struct CivilDate {
    int64_t year = 1970;
    unsigned month = 1;  // 1-12
    unsigned day = 1;    // 1-31
};

// Days since 1970-01-01, and back.
int64_t days_from_civil(const CivilDate &date);
CivilDate civil_from_days(int64_t days);

class TimeZone {
  public:
    // UTC.
    TimeZone() = default;

    // A zone by its IANA name ("Europe/Berlin") from the zoneinfo directory ($TZDIR, else
    // /usr/share/zoneinfo). An empty name is the system's local zone: $TZ when set (a zone name,
    // a file, or a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3"), else /etc/localtime.
    // Nothing, with the reason in *error, when the zone is unknown or its file is not a usable
    // TZif file (a zone with leap seconds, "right/...", is refused).
    static std::optional<TimeZone> load(std::string_view name, std::string *error);
    // A zone from a TZif file's contents; name is what name() reports.
    static std::optional<TimeZone> from_tzif(std::string name, std::string_view image,
                                             std::string *error);
    // A zone from a POSIX TZ rule alone.
    static std::optional<TimeZone> from_posix_rule(std::string_view rule, std::string *error);

    const std::string &name() const { return name_; }
    // Seconds east of UTC in force at the instant (seconds since the epoch).
    int32_t offset_at(int64_t utc_s) const;
    // Local time (seconds since the local epoch) of an instant.
    int64_t local_of(int64_t utc_s) const { return utc_s + offset_at(utc_s); }
    // The first instant whose local time is local_s or later: for a local time that occurs
    // twice (a backward change) its first occurrence, for one skipped by a forward change the
    // instant of the change.
    int64_t first_instant_at_local(int64_t local_s) const;

    // The rule of a POSIX TZ string: standard time, and daylight time between two dates of a
    // year.
    struct RuleDate {
        enum class Kind { julian_no_leap, julian_zero, month_week_day } kind = Kind::julian_zero;
        int day = 0;            // Jn: 1-365; n: 0-365
        int month = 0;          // Mm.w.d
        int week = 0;           // 1-5, 5 the last
        int weekday = 0;        // 0 Sunday
        int32_t time_s = 7200;  // local time of the change, -167 h to 167 h
    };
    struct Rule {
        int32_t std_offset = 0;  // seconds east of UTC
        bool has_dst = false;
        int32_t dst_offset = 0;
        RuleDate start, end;  // start in standard time, end in daylight time
    };

  private:
    int32_t rule_offset(int64_t utc_s) const;

    std::string name_ = "UTC";
    std::vector<int64_t> transitions_;   // ascending
    std::vector<int32_t> offset_after_;  // offset from each transition on
    int32_t offset_before_ = 0;          // before the first transition
    std::optional<Rule> rule_;           // after the last transition
};

// A span of time [start_ms, end_ms), milliseconds since the epoch.
struct Period {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
};

// The local clock hour, day and month holding an instant. A day or month starts at the first
// instant of its local midnight (a day of a forward change lasts 23 hours, of a backward one
// 25). An hour runs between two instants at which the local clock shows a whole hour, and never
// across a change of offset: the repeated hour of a backward change is two hours, each at its
// own offset, the skipped one of a forward change none.
Period local_hour_of(const TimeZone &zone, int64_t utc_ms);
Period local_day_of(const TimeZone &zone, int64_t utc_ms);
Period local_month_of(const TimeZone &zone, int64_t utc_ms);
// The first instant of a local date, and of a local month.
int64_t local_day_start_ms(const TimeZone &zone, const CivilDate &date);
int64_t local_month_start_ms(const TimeZone &zone, int64_t year, unsigned month);

}  // namespace rn8209_service
