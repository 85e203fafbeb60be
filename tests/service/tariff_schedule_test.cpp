// The time-of-use table: what each rule covers, and the errors a bad table gets at start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/tariff_schedule.h"

namespace {

using rn8209_service::TariffSchedule;

// Feeds rule tables to the parser and checks either the tariff at chosen minutes or the error
// sentence. Time is a minute of the week counted from Monday 00:00, so a week runs from 0 to
// 10,079. Two parameterised suites take one table per case, valid or bad; the last test asks by
// local calendar time instead.
constexpr int kDay = 24 * 60;

// Thursday 05:59 is at(3, 5, 59) = 4320 + 300 + 59 = 4679. The arguments are not range-checked.
int at(int day, int hour, int minute) {
    return day * kDay + hour * 60 + minute;  // day 0 is Monday
}

struct Probe {
    int minute_of_week;
    int tariff;
};

// The name becomes part of the gtest name, so it must be unique within the suite and hold only
// letters and digits.
struct ValidCase {
    const char *name;
    const char *table;
    std::vector<Probe> probes;
};

class ValidTables : public testing::TestWithParam<ValidCase> {};

TEST_P(ValidTables, GiveEachMinuteTheFirstMatchingRulesTariff) {
    std::string error;
    const auto schedule = TariffSchedule::parse(GetParam().table, &error);
    ASSERT_TRUE(schedule.has_value()) << error;
    for (const Probe &p : GetParam().probes)
        EXPECT_EQ(schedule->tariff_at_minute(p.minute_of_week), p.tariff)
            << "minute " << p.minute_of_week;
}

// Probes sit on both sides of an edge: a range holds its start but not its end, so Friday 22:59 is
// tariff 1 and 23:00 tariff 2. An end before the start wraps, past midnight for times and past
// Sunday for days.
INSTANTIATE_TEST_SUITE_P(
    Tariffs, ValidTables,
    testing::Values(
        ValidCase{"OneTariffAllWeek", "*=3", {{at(0, 0, 0), 3}, {at(6, 23, 59), 3}}},
        ValidCase{"WorkdayDaytime",
                  "mon-fri 07:00-23:00=1, *=2",
                  {{at(0, 6, 59), 2},
                   {at(0, 7, 0), 1},
                   {at(4, 22, 59), 1},
                   {at(4, 23, 0), 2},
                   {at(5, 12, 0), 2}}},
        ValidCase{"NightWrapsPastMidnight",
                  "22:00-06:00=2, *=1",
                  {{at(2, 21, 59), 1}, {at(2, 22, 0), 2}, {at(3, 5, 59), 2}, {at(3, 6, 0), 1}}},
        ValidCase{"WeekendRangeWrapsOverTheWeeksEnd",
                  "sat-mon=4, *=1",
                  {{at(5, 0, 0), 4}, {at(6, 12, 0), 4}, {at(0, 23, 59), 4}, {at(1, 0, 0), 1}}},
        ValidCase{"FirstRuleWins",
                  "mon 08:00-09:00=3, mon-fri 07:00-23:00=1, *=2",
                  {{at(0, 8, 30), 3}, {at(1, 8, 30), 1}, {at(0, 7, 30), 1}}},
        ValidCase{"EndOfDayAndSpaces",
                  "  fri   18:00-24:00 = 4 ,* = 1",
                  {{at(4, 23, 59), 4}, {at(5, 0, 0), 1}}}),
    [](const testing::TestParamInfo<ValidCase> &p) { return std::string(p.param.name); });

struct BadCase {
    const char *name;
    const char *table;
    const char *says;  // part of the error sentence
};

class BadTables : public testing::TestWithParam<BadCase> {};

TEST_P(BadTables, AreRefusedWithASentenceNamingTheFault) {
    std::string error;
    EXPECT_FALSE(TariffSchedule::parse(GetParam().table, &error).has_value());
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

// A table must cover the whole week, and the error names the first minute left out: mon-fri leaves
// Saturday 00:00, minute 7200.
INSTANTIATE_TEST_SUITE_P(
    Tariffs, BadTables,
    testing::Values(BadCase{"Empty", "", "empty rule"},
                    BadCase{"GapInTheWeek", "mon-fri=1", "no tariff for sat 00:00"},
                    BadCase{"GapInTheDay", "07:00-23:00=1", "no tariff for mon 00:00"},
                    BadCase{"TariffOutOfRange", "*=5", "1, 2, 3 or 4"},
                    BadCase{"NoTariff", "mon-fri 07:00-23:00", "expected [DAYS]"},
                    BadCase{"UnknownDay", "monday=1, *=2", "weekday"},
                    BadCase{"BadHour", "25:00-26:00=1, *=2", "HH:MM"},
                    BadCase{"EmptyRange", "07:00-07:00=1, *=2", "empty"},
                    BadCase{"TrailingComma", "*=1,", "empty rule"}),
    [](const testing::TestParamInfo<BadCase> &p) { return std::string(p.param.name); });

// std::tm has Sunday as 0 while the table starts on Monday, so the weekday must shift: Sunday
// becomes day 6. Unshifted, Sunday would be read as Monday and give 1 instead of 4.
TEST(TariffAtLocalTime, CountsWeekdaysFromSunday) {
    std::string error;
    const auto schedule = TariffSchedule::parse("sun=4, mon=1, *=2", &error);
    ASSERT_TRUE(schedule.has_value()) << error;
    std::tm sunday{};
    sunday.tm_wday = 0;
    sunday.tm_hour = 12;
    std::tm monday = sunday;
    monday.tm_wday = 1;
    std::tm saturday = sunday;
    saturday.tm_wday = 6;
    EXPECT_EQ(schedule->tariff_at(sunday), 4);
    EXPECT_EQ(schedule->tariff_at(monday), 1);
    EXPECT_EQ(schedule->tariff_at(saturday), 2);
}

}  // namespace
