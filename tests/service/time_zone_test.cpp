// Time zones from the system's TZif files against the C library's own reading of them (glibc's
// localtime_r), for Debian's files and for "slim" ones compiled here with zic, which leave
// everything after the zone's last rule change to the file's POSIX rule; and the local hours,
// days and months of the profile across changes of offset.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "service/time_zone.h"
#include "support/case_name.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"
#include "tools/run_program.h"

namespace {

using rn8209_service::CivilDate;
using rn8209_service::Period;
using rn8209_service::TimeZone;

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
constexpr const char *kZoneInfo = "/usr/share/zoneinfo";

// Zones that exercise every kind of rule: northern and southern daylight time, half-hour and
// 45-minute offsets and changes, negative daylight time (Dublin, Casablanca), changes at
// midnight (Havana) and at 24:00 (Santiago), rule times below zero (Nuuk), two hours of daylight
// time (Troll), daylight time abolished (Sao Paulo).
const std::vector<std::string> kZones{"UTC",
                                      "Europe/Berlin",
                                      "America/New_York",
                                      "Australia/Sydney",
                                      "Australia/Lord_Howe",
                                      "Asia/Kolkata",
                                      "Asia/Kathmandu",
                                      "Europe/Dublin",
                                      "Africa/Casablanca",
                                      "America/Havana",
                                      "America/Santiago",
                                      "America/Nuuk",
                                      "Antarctica/Troll",
                                      "America/Sao_Paulo",
                                      "Pacific/Chatham"};

int64_t glibc_offset(int64_t t) {
    const time_t when = static_cast<time_t>(t);
    struct tm local {};
    localtime_r(&when, &local);
    return local.tm_gmtoff;
}

// Compares the zone with glibc's reading of the installed file of the same name: every 3 days
// from 1970 to 2100, and hourly over 2020-2050.
void expect_same_offsets(const TimeZone &zone, const std::string &name) {
    setenv("TZ", (":" + name).c_str(), 1);
    tzset();
    int mismatches = 0;
    const auto check = [&](int64_t t) {
        const int64_t expected = glibc_offset(t);
        if (zone.offset_at(t) != expected && ++mismatches <= 5)
            ADD_FAILURE() << name << " at " << t << ": " << zone.offset_at(t) << " s, glibc "
                          << expected << " s";
    };
    const int64_t y1970 = 0, y2020 = 1577836800, y2050 = 2524608000, y2100 = 4102444800;
    for (int64_t t = y1970; t < y2100; t += 3 * kDay + 3607)
        check(t);
    for (int64_t t = y2020; t < y2050; t += kHour + 17)
        check(t);
    unsetenv("TZ");
    tzset();
}

class Zones : public testing::TestWithParam<std::string> {};

TEST_P(Zones, AgreeWithTheCLibrary) {
    std::string error;
    const auto zone = TimeZone::load(GetParam(), &error);
    ASSERT_TRUE(zone.has_value()) << error;
    EXPECT_EQ(zone->name(), GetParam());
    expect_same_offsets(*zone, GetParam());
}

TEST_P(Zones, SlimFilesAgreeThroughTheirRule) {
    rn8209_test::TempDir dir("tz-slim-");
    ASSERT_TRUE(dir.ok());
    const auto zic = rn8209_test::run_program(
        {"/usr/sbin/zic", "-b", "slim", "-d", dir.path(), std::string(kZoneInfo) + "/tzdata.zi"});
    ASSERT_EQ(zic.exit_code, 0) << zic.err;
    std::string error;
    const auto zone =
        TimeZone::from_tzif(GetParam(), rn8209_test::read_text(dir.file(GetParam())), &error);
    ASSERT_TRUE(zone.has_value()) << error;
    expect_same_offsets(*zone, GetParam());
}

INSTANTIATE_TEST_SUITE_P(TimeZone, Zones, testing::ValuesIn(kZones), rn8209_test::CaseName());

struct BadZone {
    const char *name;
    std::string zone;  // a name, or the contents of a file when image is set
    bool image = false;
    const char *error;  // part of the reason
};

class BadZones : public testing::TestWithParam<BadZone> {};

TEST_P(BadZones, AreRefusedWithTheReason) {
    const BadZone &c = GetParam();
    std::string error;
    const auto zone =
        c.image ? TimeZone::from_tzif("Bad/Zone", c.zone, &error) : TimeZone::load(c.zone, &error);
    EXPECT_FALSE(zone.has_value());
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
}

std::string berlin_bytes() {
    return rn8209_test::read_text(std::string(kZoneInfo) + "/Europe/Berlin");
}

INSTANTIATE_TEST_SUITE_P(
    TimeZone, BadZones,
    testing::Values(
        BadZone{"Unknown", "Europe/Atlantis", false, "unknown time zone"},
        BadZone{"OutsideTheZoneFolder", "../../etc/passwd", false, "not a time zone name"},
        BadZone{"NotATzifFile", "zone.tab", false, "not a TZif file"},
        BadZone{"LeapSeconds", "right/Europe/Berlin", false, "leap seconds"},
        BadZone{"Truncated", berlin_bytes().substr(0, 600), true, "truncated"},
        BadZone{"RuleWithoutDates",
                berlin_bytes().substr(0, berlin_bytes().rfind('\n', berlin_bytes().size() - 2)) +
                    "\nCET-1CEST\n",
                true, "not a usable POSIX TZ rule"}),
    rn8209_test::CaseName());

TEST(TimeZone, TheLocalZoneFollowsTz) {
    std::string error;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    const auto rule = TimeZone::load("", &error);
    setenv("TZ", ":Europe/Berlin", 1);
    const auto named = TimeZone::load("", &error);
    unsetenv("TZ");
    ASSERT_TRUE(rule.has_value()) << error;
    ASSERT_TRUE(named.has_value()) << error;
    EXPECT_EQ(named->name(), "Europe/Berlin");
    const int64_t summer = 1813449600;  // 2027-06-19
    const int64_t winter = 1800000000;  // 2027-01-15
    EXPECT_EQ(rule->offset_at(summer), 7200);
    EXPECT_EQ(rule->offset_at(winter), 3600);
    EXPECT_EQ(named->offset_at(summer), 7200);
}

// ---- Local periods ----

TimeZone zone(const char *name) {
    std::string error;
    auto z = TimeZone::load(name, &error);
    EXPECT_TRUE(z.has_value()) << error;
    return z ? *z : TimeZone();
}

int64_t utc_ms(int64_t year, unsigned month, unsigned day, int64_t hour, int64_t minute = 0) {
    return (rn8209_service::days_from_civil({year, month, day}) * kDay + hour * kHour +
            minute * 60) *
           1000;
}

struct DayCase {
    const char *name;
    const char *zone;
    CivilDate date;
    int64_t start_utc_ms;  // the first instant of the local day
    int64_t minutes;       // its length
    int hour_buckets;      // local clock hours in it
};

class LocalDays : public testing::TestWithParam<DayCase> {};

TEST_P(LocalDays, StartAtTheirFirstInstantAndHoldTheirHours) {
    const DayCase &c = GetParam();
    const TimeZone z = zone(c.zone);
    const int64_t start = rn8209_service::local_day_start_ms(z, c.date);
    const int64_t end = start + c.minutes * 60 * 1000;
    EXPECT_EQ(start, c.start_utc_ms);
    // Every instant of the day, the first and the last included, finds the same day.
    for (int64_t t = start; t < end; t += 15 * 60 * 1000) {
        const Period day = rn8209_service::local_day_of(z, t);
        ASSERT_EQ(day.start_ms, start) << "at " << t;
        ASSERT_EQ(day.end_ms, end) << "at " << t;
    }
    EXPECT_EQ(rn8209_service::local_day_of(z, end - 1).start_ms, start);
    EXPECT_EQ(rn8209_service::local_day_of(z, start - 1).end_ms, start);
    // Its local hours tile it without overlap.
    int buckets = 0;
    for (int64_t t = start; t < end; ++buckets) {
        const Period hour = rn8209_service::local_hour_of(z, t);
        ASSERT_EQ(hour.start_ms, t);
        ASSERT_GT(hour.end_ms, t);
        t = hour.end_ms;
    }
    EXPECT_EQ(buckets, c.hour_buckets);
}

INSTANTIATE_TEST_SUITE_P(
    TimeZone, LocalDays,
    testing::Values(
        DayCase{"BerlinSpringForward",
                "Europe/Berlin",
                {2027, 3, 28},
                utc_ms(2027, 3, 27, 23),
                23 * 60,
                23},
        DayCase{"BerlinFallBack",
                "Europe/Berlin",
                {2027, 10, 31},
                utc_ms(2027, 10, 30, 22),
                25 * 60,
                25},
        DayCase{"BerlinSpringForwardPastTheTable",
                "Europe/Berlin",
                {2040, 3, 25},
                utc_ms(2040, 3, 24, 23),
                23 * 60,
                23},
        DayCase{"BerlinFallBackPastTheTable",
                "Europe/Berlin",
                {2040, 10, 28},
                utc_ms(2040, 10, 27, 22),
                25 * 60,
                25},
        DayCase{
            "BerlinSummerDay", "Europe/Berlin", {2027, 7, 1}, utc_ms(2027, 6, 30, 22), 24 * 60, 24},
        // Havana springs forward at midnight: the day starts at 01:00.
        DayCase{"HavanaSkipsMidnight",
                "America/Havana",
                {2027, 3, 14},
                utc_ms(2027, 3, 14, 5),
                23 * 60,
                23},
        // Lord Howe moves 30 minutes forward at 02:00: its hour from 02:30 is half an hour.
        DayCase{"LordHoweHalfHourForward",
                "Australia/Lord_Howe",
                {2027, 10, 3},
                utc_ms(2027, 10, 2, 13, 30),
                23 * 60 + 30,
                24},
        DayCase{"KathmanduNoChange",
                "Asia/Kathmandu",
                {2027, 5, 5},
                utc_ms(2027, 5, 4, 18, 15),
                24 * 60,
                24}),
    rn8209_test::CaseName());

TEST(LocalPeriods, MonthsStartAtLocalMidnightAndSpanTheChange) {
    const TimeZone berlin = zone("Europe/Berlin");
    const Period march = rn8209_service::local_month_of(berlin, utc_ms(2027, 3, 15, 12));
    EXPECT_EQ(march.start_ms, utc_ms(2027, 2, 28, 23));
    EXPECT_EQ(march.end_ms, utc_ms(2027, 3, 31, 22));
    EXPECT_EQ(rn8209_service::local_month_of(berlin, march.end_ms).start_ms, march.end_ms);
    EXPECT_EQ(rn8209_service::local_month_of(berlin, march.start_ms - 1).end_ms, march.start_ms);
    EXPECT_EQ(rn8209_service::local_month_start_ms(berlin, 2028, 1), utc_ms(2027, 12, 31, 23));
}

TEST(LocalPeriods, LocalTimesMapToTheirFirstInstant) {
    const TimeZone berlin = zone("Europe/Berlin");
    const int64_t spring = rn8209_service::days_from_civil({2027, 3, 28}) * kDay;
    const int64_t autumn = rn8209_service::days_from_civil({2027, 10, 31}) * kDay;
    // 02:30 does not exist on the spring day: the change at 01:00 UTC is the first instant.
    EXPECT_EQ(berlin.first_instant_at_local(spring + 2 * kHour + 1800),
              utc_ms(2027, 3, 28, 1) / 1000);
    // 02:30 happens twice on the autumn day: first in summer time, 00:30 UTC.
    EXPECT_EQ(berlin.first_instant_at_local(autumn + 2 * kHour + 1800),
              utc_ms(2027, 10, 31, 0, 30) / 1000);
    EXPECT_EQ(berlin.first_instant_at_local(autumn + 12 * kHour), utc_ms(2027, 10, 31, 11) / 1000);
}

TEST(CivilDates, RoundTripAcrossCenturies) {
    for (int64_t days = -800000; days < 800000; days += 97) {
        const CivilDate d = rn8209_service::civil_from_days(days);
        ASSERT_EQ(rn8209_service::days_from_civil(d), days);
    }
    const CivilDate leap =
        rn8209_service::civil_from_days(rn8209_service::days_from_civil({2028, 2, 28}) + 1);
    EXPECT_EQ(leap.month, 2u);
    EXPECT_EQ(leap.day, 29u);
}

}  // namespace
