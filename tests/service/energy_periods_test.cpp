// Today, yesterday, this month and last month in Europe/Berlin: from a real history database,
// the rows added since and the interval in progress, across the spring and autumn clock
// changes and the turn of a month; and a calibration's change of the meter constant.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "service/energy_periods.h"
#include "service/history_store.h"
#include "support/temp_dir.h"

namespace {

using rn8209_service::counter_index;
using rn8209_service::CounterField;
using rn8209_service::EnergyPeriods;
using rn8209_service::PeriodEnergies;
using rn8209_service::ProfileRow;
using rn8209_service::QueryFailure;

constexpr int64_t kMinute = 60 * 1000;
constexpr int64_t kQuarter = 15 * kMinute;
constexpr size_t kImport = counter_index(0, CounterField::import_active);
constexpr size_t kTariff2Import = counter_index(2, CounterField::import_active);

int64_t utc(int64_t year, unsigned month, unsigned day, int64_t hour = 0, int64_t minute = 0) {
    return (rn8209_service::days_from_civil({year, month, day}) * 24 * 60 + hour * 60 + minute) *
           kMinute;
}

// A quarter-hour row of one import pulse, in tariff 2.
ProfileRow quarter(int64_t start, uint16_t meter_constant = 3200) {
    ProfileRow r;
    r.start_ms = start;
    r.end_ms = start + kQuarter;
    r.has_counters = true;
    r.meter_constant = meter_constant;
    r.increments[kImport] = 1;
    r.increments[kTariff2Import] = 1;
    return r;
}

uint64_t pulses(const rn8209_service::PulseEnergy &e, size_t counter = kImport) {
    uint64_t sum = 0;
    for (const auto &part : e.parts)
        sum += part.pulses[counter];
    return sum;
}

class BerlinPeriods : public testing::Test {
  protected:
    void SetUp() override {
        rn8209_service::HistorySettings s;
        s.path = dir.file("history.db");
        std::string error;
        s.zone = *rn8209_service::TimeZone::load("Europe/Berlin", &error);
        s.wall_clock_ms = [this] { return now.load(); };
        zone = s.zone;
        store = std::make_unique<rn8209_service::HistoryStore>(s);
    }
    // Stores quarter-hour rows from first to last.
    void store_rows(int64_t first, int64_t last) {
        for (int64_t t = first; t < last; t += kQuarter)
            store->append_row(quarter(t));
        ASSERT_TRUE(store->flush());
    }

    rn8209_test::TempDir dir{"energy-periods-"};
    std::atomic<int64_t> now{utc(2027, 3, 29, 8)};
    rn8209_service::TimeZone zone;
    std::unique_ptr<rn8209_service::HistoryStore> store;
};

TEST_F(BerlinPeriods, TotalsComeFromTheStoreTheAddedRowsAndTheOpenInterval) {
    // Stored: from January to Monday 2027-03-29 10:00 local (08:00 UTC, summer time since Sunday).
    store_rows(utc(2027, 1, 20), utc(2027, 3, 29, 8));
    EnergyPeriods periods(zone);
    QueryFailure failure;
    ASSERT_TRUE(periods.load(*store, now, &failure)) << failure.message;

    ProfileRow open = quarter(utc(2027, 3, 29, 8));
    open.increments[kImport] = 7;
    open.increments[kTariff2Import] = 7;
    PeriodEnergies e = periods.at(now, &open);
    EXPECT_EQ(pulses(e.today), 40u + 7) << "00:00 to 10:00 local, and the open interval";
    EXPECT_EQ(pulses(e.yesterday), 23u * 4) << "Sunday the 28th had 23 hours";
    EXPECT_EQ(pulses(e.this_month), 28u * 96 - 4 + 40 + 7);
    EXPECT_EQ(pulses(e.last_month), 28u * 96) << "February";
    EXPECT_EQ(pulses(e.today, kTariff2Import), pulses(e.today));
    EXPECT_DOUBLE_EQ(e.today.kwh(kImport), 47.0 / 3200);

    // The rows of the rest of the month arrive one by one, past midnight into April.
    int64_t t = utc(2027, 3, 29, 8);
    for (; t < utc(2027, 3, 31, 22, 30); t += kQuarter)
        periods.add_row(quarter(t));
    now = utc(2027, 3, 31, 22, 30);  // April 1st, 00:30 local
    e = periods.at(now, nullptr);
    EXPECT_EQ(pulses(e.today), 2u);
    EXPECT_EQ(pulses(e.yesterday), 96u);
    EXPECT_EQ(pulses(e.this_month), 2u);
    EXPECT_EQ(pulses(e.last_month), 31u * 96 - 4) << "March lost an hour";
}

TEST_F(BerlinPeriods, TheAutumnDayHas25HoursAndAnEmptyStoreCountsFromNow) {
    EnergyPeriods periods(zone);
    QueryFailure failure;
    now = utc(2027, 10, 31, 12);
    ASSERT_TRUE(periods.load(*store, now, &failure)) << failure.message;
    EXPECT_TRUE(periods.at(now, nullptr).today.parts.empty());
    for (int64_t t = utc(2027, 10, 30, 22); t < utc(2027, 11, 1, 0); t += kQuarter)
        periods.add_row(quarter(t));
    now = utc(2027, 11, 1, 0);  // Monday 01:00 local
    const PeriodEnergies e = periods.at(now, nullptr);
    EXPECT_EQ(pulses(e.yesterday), 25u * 4);
    EXPECT_EQ(pulses(e.today), 4u);
    EXPECT_EQ(pulses(e.last_month), 25u * 4);
}

TEST_F(BerlinPeriods, ARecalibratedDayConvertsEachPartWithItsOwnConstant) {
    EnergyPeriods periods(zone);
    now = utc(2027, 6, 10, 12);
    periods.add_row(quarter(utc(2027, 6, 10, 6), 3200));
    ProfileRow after = quarter(utc(2027, 6, 10, 7), 1000);
    after.increments[kImport] = 5;
    periods.add_row(after);
    const PeriodEnergies e = periods.at(now, nullptr);
    ASSERT_EQ(e.today.parts.size(), 2u);
    EXPECT_DOUBLE_EQ(e.today.kwh(kImport), 1.0 / 3200 + 5.0 / 1000);
}

}  // namespace
