// The load profile's aggregation: over days of rotations of a simulated meter (load changes,
// export, tariff switches, a counter's wrap, a clear, a lost chip, a stop and a restart) the rows
// tile time and their increments add up, pulse for pulse, to what the counters counted; the same
// for the real driver on the emulated chip; and the edges: a counter set back, a clock stepped
// back, a change of the meter constant, the intervals allowed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "meter_harness.h"
#include "service/profile_aggregator.h"

namespace {

using rn8209_service::counter_index;
using rn8209_service::CounterField;
using rn8209_service::kCounterCount;
using rn8209_service::ProfileAggregator;
using rn8209_service::ProfileRow;
using rn8209_service::PulseCounters;
using rn8209_service::PulseIncrements;
using rn8209_service::Quantity;
using rn8209_service::RotationSample;

constexpr int64_t kMinute = 60 * 1000;
constexpr int64_t kHourMs = 60 * kMinute;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int64_t kMonday = 1797811200000;  // 2026-12-21 00:00 UTC
constexpr uint16_t kMeterConstant = 3200;

PulseIncrements sum_of(const std::vector<ProfileRow> &rows) {
    PulseIncrements sum{};
    for (const ProfileRow &r : rows) {
        for (size_t i = 0; i < kCounterCount; ++i)
            sum[i] += r.increments[i];
    }
    return sum;
}

// What the store gives a restarted daemon: the last row's end and the last counters it holds.
rn8209_service::ResumePoint resume_after(const std::vector<ProfileRow> &rows) {
    rn8209_service::ResumePoint resume;
    resume.end_ms = rows.back().end_ms;
    for (const ProfileRow &r : rows) {
        if (r.has_counters) {
            resume.has_counters = true;
            resume.counters = r.counters;
            resume.meter_constant = r.meter_constant;
        }
    }
    return resume;
}

// A meter that counts pulses into block 0 and the tariff in force, as the driver does.
struct SimulatedMeter {
    PulseCounters counters{};
    PulseIncrements counted{};  // every pulse ever counted, clears or not
    std::array<double, rn8209_service::kCountersPerBlock> fraction{};
    size_t tariff = 1;

    void count(CounterField field, double pulses) {
        double &f = fraction[static_cast<size_t>(field)];
        f += pulses;
        const auto whole = static_cast<uint32_t>(f);
        f -= whole;
        for (size_t block : {size_t{0}, tariff}) {
            counters[counter_index(block, field)] += whole;
            counted[counter_index(block, field)] += whole;
        }
    }
    // One second at a load: active power in W (negative exported), reactive power in var.
    void run_second(double watts, double vars) {
        const double per_ws = kMeterConstant / 3.6e6;
        count(watts >= 0 ? CounterField::import_active : CounterField::export_active,
              std::abs(watts) * per_ws);
        count(vars >= 0 ? CounterField::import_reactive : CounterField::export_reactive,
              std::abs(vars) * per_ws);
        const bool lag = vars >= 0;
        const CounterField quadrant =
            watts >= 0
                ? (lag ? CounterField::quadrant_1_reactive : CounterField::quadrant_4_reactive)
                : (lag ? CounterField::quadrant_2_reactive : CounterField::quadrant_3_reactive);
        count(quadrant, std::abs(vars) * per_ws);
    }
};

struct Sample {
    int64_t t;
    double volts;
};

// Three days of rotations about once a second.
class LongRun : public testing::Test {
  protected:
    void SetUp() override {
        // The import counters start just below the 32-bit wrap, which they pass on day one.
        for (size_t block : {size_t{0}, size_t{1}})
            meter.counters[counter_index(block, CounterField::import_active)] = 0xFFFFFFFFu - 5000;
        aggregator.emplace(std::chrono::seconds(60), std::nullopt);
        run();
    }

    // The load of the simulated household by time: changes every 10 minutes, exports at midday
    // (the solar panels) and late in the evening (the battery).
    static void load_at(int64_t t, double *watts, double *vars, double *volts) {
        const int64_t minute_of_day = (t % kDayMs) / kMinute;
        const int64_t step = (t / (10 * kMinute)) % 7;
        *watts = 300.0 + 900.0 * static_cast<double>(step);
        if ((minute_of_day >= 12 * 60 && minute_of_day < 13 * 60) ||
            (minute_of_day >= 23 * 60 && minute_of_day < 23 * 60 + 20))
            *watts = -2500.0;
        *vars = step % 3 == 0 ? -150.0 : 400.0;
        *volts = 225.0 + static_cast<double>((t / 1000) % 11) - 5.0;
    }

    void run() {
        int64_t t = kMonday + 300;  // the first row starts mid-interval
        const int64_t end = kMonday + 3 * kDayMs;
        const int64_t chip_out_from = kMonday + 14 * kHourMs + 30 * 1000;
        const int64_t chip_out_to = kMonday + 14 * kHourMs + 4 * kMinute;
        const int64_t not_measuring_from = kMonday + 18 * kHourMs;
        const int64_t not_measuring_to = kMonday + 18 * kHourMs + 3 * kMinute;
        clear_at = kMonday + kDayMs + 9 * kHourMs + 17 * kMinute + 23 * 1000;
        stop_at = kMonday + kDayMs + 20 * kHourMs + 500;
        restart_at = stop_at + 2 * kHourMs + 7 * 1000;
        bool cleared = false, stopped = false;
        int64_t last = t;
        while (t < end) {
            double watts = 0, vars = 0, volts = 0;
            load_at(t, &watts, &vars, &volts);
            // Time-of-use: tariff 1 from 07:00 to 22:00, else 2.
            const int64_t hour = (t % kDayMs) / kHourMs;
            meter.tariff = hour >= 7 && hour < 22 ? 1 : 2;
            for (int64_t s = last; s < t; s += 1000)
                meter.run_second(watts, vars);  // the chip counts, whether the daemon runs or not
            last = t;
            if (!cleared && t >= clear_at) {
                aggregator->replace_counters(meter.counters, PulseCounters{},
                                             rn8209_service::kRowCleared);
                meter.counters = PulseCounters{};
                cleared = true;
            }
            if (!stopped && t >= stop_at) {
                stop_at = t;
                aggregator->finish(t, rows);
                stopped = true;
                stopped_rows = rows.size();
                t = restart_at;
                // The daemon starts again from what the store kept.
                aggregator.emplace(std::chrono::seconds(60), resume_after(rows));
                continue;
            }
            RotationSample sample;
            sample.time_ms = t;
            const bool chip_out = t >= chip_out_from && t < chip_out_to;
            sample.valid = !chip_out && !(t >= not_measuring_from && t < not_measuring_to);
            if (sample.valid) {
                sample.value(Quantity::voltage) = volts;
                sample.value(Quantity::active_power) = watts;
                samples.push_back({t, volts});
            }
            if (!chip_out) {
                sample.counters = meter.counters;
                sample.meter_constant = kMeterConstant;
            }
            aggregator->add(sample, rows);
            // Rotations are 0.9 s to 1.3 s apart.
            t += 900 + (t / 7) % 400;
        }
        aggregator->finish(t, rows);
    }

    SimulatedMeter meter;
    std::optional<ProfileAggregator> aggregator;
    std::vector<ProfileRow> rows;
    std::vector<Sample> samples;
    int64_t clear_at = 0, stop_at = 0, restart_at = 0;
    size_t stopped_rows = 0;
};

TEST_F(LongRun, IncrementsAddUpToEveryPulseCounted) {
    const PulseIncrements sum = sum_of(rows);
    for (size_t i = 0; i < kCounterCount; ++i)
        EXPECT_EQ(sum[i], meter.counted[i]) << "counter " << i;
    // Every kind of counter moved, in both tariffs, and nothing went to the idle ones.
    for (CounterField f : {CounterField::import_active, CounterField::export_active,
                           CounterField::import_reactive, CounterField::export_reactive,
                           CounterField::quadrant_1_reactive, CounterField::quadrant_2_reactive,
                           CounterField::quadrant_3_reactive, CounterField::quadrant_4_reactive}) {
        EXPECT_GT(sum[counter_index(1, f)], 0u);
        EXPECT_GT(sum[counter_index(2, f)], 0u);
        EXPECT_EQ(sum[counter_index(0, f)], sum[counter_index(1, f)] + sum[counter_index(2, f)]);
    }
    EXPECT_EQ(sum[counter_index(3, CounterField::import_active)], 0u);
    for (const ProfileRow &r : rows)
        EXPECT_EQ(r.flags & rn8209_service::kRowRebased, 0u) << "the wrap is growth";
}

TEST_F(LongRun, RowsTileTimeOnTheIntervalsAndCarryTheCountersAtTheirEnd) {
    ASSERT_GT(rows.size(), 4000u);
    EXPECT_EQ(rows.front().start_ms, kMonday + 300);
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
        const ProfileRow &r = rows[i];
        ASSERT_EQ(r.end_ms, rows[i + 1].start_ms) << "row " << i;
        if (r.has_counters) {
            // Within one interval, ending on its boundary except the row of the stop.
            ASSERT_EQ(r.start_ms / kMinute, (r.end_ms - 1) / kMinute) << "row " << i;
            EXPECT_TRUE(r.end_ms % kMinute == 0 || i + 1 == stopped_rows) << "row " << i;
        }
    }
    // The counters of consecutive rows differ by the increments (modulo 2^32), but for the
    // row of the clear.
    for (size_t i = 1; i < rows.size(); ++i) {
        const ProfileRow &a = rows[i - 1];
        const ProfileRow &b = rows[i];
        if (!a.has_counters || !b.has_counters || (b.flags & rn8209_service::kRowCleared) != 0)
            continue;
        for (size_t k = 0; k < kCounterCount; ++k)
            ASSERT_EQ(static_cast<uint32_t>(a.counters[k] + b.increments[k]), b.counters[k])
                << "row " << i << " counter " << k;
    }
    EXPECT_EQ(rows.back().counters, meter.counters);
}

TEST_F(LongRun, TheClearTheLostChipAndTheStopAreMarkedRows) {
    const auto row_at = [&](int64_t t) -> const ProfileRow & {
        for (const ProfileRow &r : rows) {
            if (r.start_ms <= t && t < r.end_ms)
                return r;
        }
        ADD_FAILURE() << "no row at " << t;
        return rows.front();
    };
    EXPECT_NE(row_at(clear_at).flags & rn8209_service::kRowCleared, 0u);
    // The stopped daemon: one gap row, no counters, until the restart's first sample.
    const ProfileRow &down = rows[stopped_rows];
    EXPECT_TRUE(down.gap());
    EXPECT_FALSE(down.has_counters);
    EXPECT_EQ(down.start_ms, stop_at);
    EXPECT_EQ(down.end_ms, restart_at);
    // What the chip counted meanwhile lands in the first row after the restart.
    const ProfileRow &resumed = rows[stopped_rows + 1];
    EXPECT_NE(resumed.flags & rn8209_service::kRowResumed, 0u);
    EXPECT_GT(resumed.increments[counter_index(0, CounterField::import_active)], 1000u);
    // The chip out for the whole of 14:01-14:04: rows without values or counters.
    const ProfileRow &lost = row_at(kMonday + 14 * kHourMs + 2 * kMinute);
    EXPECT_TRUE(lost.gap());
    EXPECT_FALSE(lost.has_counters);
    EXPECT_FALSE(lost.value(Quantity::voltage).has_value());
    // Values not valid from 18:00: gap rows that still know the counters.
    const ProfileRow &idle = row_at(kMonday + 18 * kHourMs + 90 * 1000);
    EXPECT_TRUE(idle.gap());
    EXPECT_TRUE(idle.has_counters);
}

TEST_F(LongRun, StatisticsAreThoseOfTheValidRotationsInEachRow) {
    size_t next = 0, checked = 0;
    for (const ProfileRow &r : rows) {
        double lo = 1e9, hi = -1e9, sum = 0;
        int n = 0;
        while (next < samples.size() && samples[next].t < r.end_ms) {
            lo = std::min(lo, samples[next].volts);
            hi = std::max(hi, samples[next].volts);
            sum += samples[next].volts;
            ++n;
            ++next;
        }
        const auto &v = r.value(Quantity::voltage);
        ASSERT_EQ(v.has_value(), n > 0) << "row at " << r.start_ms;
        EXPECT_EQ(r.gap(), n == 0);
        if (n == 0)
            continue;
        EXPECT_EQ(v->min, lo);
        EXPECT_EQ(v->max, hi);
        EXPECT_DOUBLE_EQ(v->mean, sum / n);
        EXPECT_FALSE(r.value(Quantity::current).has_value()) << "never given";
        // A row measured throughout (day three) holds the whole interval as valid time.
        if (r.start_ms >= kMonday + 2 * kDayMs && r.end_ms < kMonday + 3 * kDayMs) {
            EXPECT_EQ(r.valid_ms, kMinute) << "row at " << r.start_ms;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 24u * 60 - 1);
}

// ---- With the real driver on the emulated chip ----

// The chip thread's glue as phase 2 wires it: a sample from every published snapshot.
RotationSample sample_of(rn8209_test::MeterHarness &h) {
    const auto s = h.meter->snapshot();
    RotationSample sample;
    sample.time_ms = s->time_ms;
    sample.valid = s->voltage_v.has_value();
    sample.value(Quantity::voltage) = s->voltage_v;
    sample.value(Quantity::current) = s->current_a;
    sample.value(Quantity::active_power) = s->active_power_w;
    sample.value(Quantity::frequency) = s->frequency_hz;
    if (s->energy) {
        sample.counters = rn8209_service::counters_of(h.meter->instance().record.pulses);
        sample.meter_constant = h.meter->instance().params.meter_constant;
    }
    return sample;
}

class WithTheDriver : public testing::Test {
  protected:
    static rn8209_service::MeterSettings with_tariffs() {
        setenv("TZ", "UTC", 1);
        tzset();
        auto s = rn8209_test::MeterHarness::default_settings();
        std::string error;
        s.tariffs = rn8209_service::TariffSchedule::parse("07:00-22:00=1, *=2", &error);
        return s;
    }
    void listen() {
        h.meter->set_publish_listener([this] { aggregator->add(sample_of(h), rows); });
    }
    PulseCounters counters() {
        return rn8209_service::counters_of(h.meter->instance().record.pulses);
    }

    rn8209_test::MeterHarness h{with_tariffs()};
    std::optional<ProfileAggregator> aggregator;
    std::vector<ProfileRow> rows;
};

TEST_F(WithTheDriver, RowsCountEveryPulseAcrossTariffLoadClearLostChipAndRestart) {
    h.wall_offset = std::chrono::hours(6) + std::chrono::minutes(40);
    aggregator.emplace(std::chrono::seconds(10), std::nullopt);
    listen();
    ASSERT_TRUE(h.start_calibrated());
    const PulseCounters first = counters();
    h.apply(230.0, 20.0, 30.0);
    h.run_for(25 * 60);  // past 07:00: tariff 2, then 1
    h.apply(215.0, 45.0, 0.0);
    h.run_for(5 * 60);
    // A clear, as the clear_energy job will tell the aggregator.
    const PulseCounters before_clear = counters();
    ASSERT_TRUE(h.meter->store().clear());
    aggregator->replace_counters(before_clear, counters(), rn8209_service::kRowCleared);
    h.run_for(3 * 60);
    // The chip falls silent for a minute and a half.
    h.line_dead = true;
    h.run_for(90);
    h.line_dead = false;
    h.run_for(4 * 60);
    // A stop and a start 5 minutes later, from the stored profile's end.
    h.meter->shut_down();
    aggregator->finish(sample_of(h).time_ms, rows);
    const rn8209_service::ResumePoint resume = resume_after(rows);
    kernel_clock_advance_ns(300ull * 1000000000ull);
    h.make_meter();
    aggregator.emplace(std::chrono::seconds(10), resume);
    listen();
    h.meter->start_up();
    h.run_for(5 * 60);
    aggregator->finish(sample_of(h).time_ms, rows);
    const PulseCounters last = counters();

    const PulseIncrements sum = sum_of(rows);
    for (size_t i = 0; i < kCounterCount; ++i)
        EXPECT_EQ(sum[i], uint64_t{before_clear[i] - first[i]} + last[i]) << "counter " << i;
    const size_t import = counter_index(0, CounterField::import_active);
    EXPECT_GT(sum[counter_index(1, CounterField::import_active)], 0u);
    EXPECT_GT(sum[counter_index(2, CounterField::import_active)], 0u);
    EXPECT_GT(sum[counter_index(0, CounterField::quadrant_1_reactive)], 0u);
    bool gap_seen = false, cleared_seen = false, resumed_seen = false;
    for (size_t i = 0; i < rows.size(); ++i) {
        const ProfileRow &r = rows[i];
        if (i + 1 < rows.size()) {
            ASSERT_EQ(r.end_ms, rows[i + 1].start_ms);
        }
        gap_seen |= r.gap() && !r.has_counters && r.end_ms - r.start_ms >= 10000;
        cleared_seen |= (r.flags & rn8209_service::kRowCleared) != 0;
        resumed_seen |= (r.flags & rn8209_service::kRowResumed) != 0;
        if (!r.gap() && r.increments[import] > 0) {
            const auto &p = r.value(Quantity::active_power);
            ASSERT_TRUE(p.has_value());
            EXPECT_GT(p->max, 1000.0);
            EXPECT_LE(p->min, p->mean);
            EXPECT_LE(p->mean, p->max);
        }
    }
    EXPECT_TRUE(gap_seen);
    EXPECT_TRUE(cleared_seen);
    EXPECT_TRUE(resumed_seen);
}

// ---- Edges ----

RotationSample counters_at(int64_t t, uint32_t import, uint16_t constant = kMeterConstant) {
    RotationSample s;
    s.time_ms = t;
    s.valid = true;
    s.value(Quantity::voltage) = 230.0;
    PulseCounters c{};
    c[0] = import;
    s.counters = c;
    s.meter_constant = constant;
    return s;
}

TEST(ProfileEdges, ACounterSetBackCountsNothingAndMarksTheRow) {
    ProfileAggregator a(std::chrono::seconds(60), std::nullopt);
    std::vector<ProfileRow> rows;
    a.add(counters_at(kMonday + 1000, 500), rows);
    a.add(counters_at(kMonday + 2000, 520), rows);
    a.add(counters_at(kMonday + 3000, 100), rows);  // a revert to an older save
    a.add(counters_at(kMonday + 4000, 130), rows);
    a.finish(kMonday + 5000, rows);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].increments[0], 50u);
    EXPECT_NE(rows[0].flags & rn8209_service::kRowRebased, 0u);
}

TEST(ProfileEdges, AClockSteppedBackEndsTheRowAndMarksTheNext) {
    ProfileAggregator a(std::chrono::seconds(60), std::nullopt);
    std::vector<ProfileRow> rows;
    a.add(counters_at(kMonday + 10000, 0), rows);
    a.add(counters_at(kMonday + 20000, 10), rows);
    a.add(counters_at(kMonday - kHourMs, 15), rows);
    a.add(counters_at(kMonday - kHourMs + 61000, 30), rows);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].end_ms, kMonday + 20000);
    EXPECT_EQ(rows[1].start_ms, kMonday - kHourMs);
    EXPECT_NE(rows[1].flags & rn8209_service::kRowClockBack, 0u);
    EXPECT_EQ(rows[0].increments[0] + rows[1].increments[0] + a.open_row()->increments[0], 30u);
}

TEST(ProfileEdges, AChangedMeterConstantStartsANewRow) {
    ProfileAggregator a(std::chrono::seconds(60), std::nullopt);
    std::vector<ProfileRow> rows;
    a.add(counters_at(kMonday + 1000, 0, 3200), rows);
    a.add(counters_at(kMonday + 2000, 40, 3200), rows);
    a.add(counters_at(kMonday + 3000, 45, 1600), rows);
    a.finish(kMonday + 4000, rows);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].meter_constant, 3200);
    EXPECT_EQ(rows[0].increments[0], 40u);
    EXPECT_EQ(rows[1].meter_constant, 1600);
    EXPECT_EQ(rows[1].increments[0], 5u);
    EXPECT_EQ(rows[0].end_ms, rows[1].start_ms);
}

TEST(ProfileEdges, SecondsWithoutAnySampleBecomeOneGapRow) {
    ProfileAggregator a(std::chrono::seconds(60), std::nullopt);
    std::vector<ProfileRow> rows;
    a.add(counters_at(kMonday + 1000, 0), rows);
    a.add(counters_at(kMonday + 10 * kMinute + 5000, 99), rows);  // the chip thread was stuck
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].end_ms, kMonday + kMinute);
    EXPECT_TRUE(rows[1].gap());
    EXPECT_FALSE(rows[1].has_counters);
    EXPECT_EQ(rows[1].start_ms, kMonday + kMinute);
    EXPECT_EQ(rows[1].end_ms, kMonday + 10 * kMinute);
    EXPECT_EQ(a.open_row()->increments[0], 99u) << "what was counted meanwhile";
}

TEST(ProfileEdges, IntervalsDivideAQuarterHourOrAreHalfOrWholeHours) {
    std::string why;
    for (int s : {10, 12, 15, 30, 60, 300, 450, 900, 1800, 3600})
        EXPECT_TRUE(ProfileAggregator::valid_interval(std::chrono::seconds(s), &why)) << s;
    for (int s : {0, 9, 16, 45 * 16, 1200, 2700, 7200})
        EXPECT_FALSE(ProfileAggregator::valid_interval(std::chrono::seconds(s), &why)) << s;
    EXPECT_NE(why.find("7200 is not"), std::string::npos) << why;
}

}  // namespace
