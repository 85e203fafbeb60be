// Acceptance of the calibration for class 0.2S: emulated chips whose front ends are off the nominal
// one (a mild one as it comes off the line, a harsh one with a large power offset and 2 degrees of
// phase error, one near the limits of the correction registers) are calibrated with the full
// sequence and its second pass, set up to start at 0.1 % In, started and sampled in virtual time.
// Power, voltage, current and the energy registered over more than 10,000 pulses must then agree
// with the true values at the class's test points; the meter must start at its starting current
// and not creep at 115 % of the nominal voltage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "driver/rn8209_driver.h"
#include "driver_harness.h"
#include "kernel/kernel_time.h"
#include "support/case_name.h"

namespace {

using rn8209_test::DriverHarness;

constexpr double kRatedAmps = 5.0;
constexpr double kMaxAmps = 60.0;  // a 5(60) A meter
constexpr double kNominalVolts = 220.0;
constexpr uint32_t kMeterConstant = 3200;
constexpr uint64_t kPulsesPerPoint = 10500;  // more than the 10,000 the check needs
constexpr int kEnergyChunks = 20;
constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr double kInductiveHalf = 60.0;             // PF 0.5L
constexpr double kCapacitive08 = -36.869897645844;  // PF 0.8C
constexpr double kClass02SStart = 0.001;            // 0.1 % In

// A front end as it comes off the line: factors a few percent off the nominal 0.2 V and 0.001
// V/A, phase errors in both paths, power offsets, noise floors and reading noise.
rn8209_emu_front_end_t mild_front_end() {
    rn8209_emu_front_end_t fe = rn8209_emu_nominal_front_end();
    fe.vf = 0.2 * 1.03;
    fe.cf_a = 0.001 * 0.97;
    fe.cf_b = 0.001 * 1.02;
    fe.phase_error_a_deg = 0.3;
    fe.reactive_phase_error_rad = 0.002;
    fe.power_offset_a = 300;
    fe.power_offset_b = -200;
    fe.reactive_offset = -250;
    fe.noise_floor_a = 150;
    fe.noise_floor_b = 140;
    fe.reading_noise = 5;  // a few counts of seeded noise on every measurement reading
    return fe;
}

// A large power offset beside 2 degrees of phase error: one pass leaves about -0.24 % at PF 0.5L.
rn8209_emu_front_end_t harsh_front_end() {
    rn8209_emu_front_end_t fe = rn8209_emu_nominal_front_end();
    fe.vf = 0.2 * 0.95;
    fe.cf_a = 0.001 * 1.06;
    fe.phase_error_a_deg = 2.0;
    fe.reactive_phase_error_rad = 0.004;
    fe.power_offset_a = 32000;
    fe.reactive_offset = -30000;
    fe.noise_floor_a = 300;
    fe.reading_noise = 5;
    return fe;
}

// Every correction close to the end of its register: gain 0.92 of its range (a signal product
// of 0.52), phase -2.4 degrees of -2.56, offsets 32,500 counts of 32,768, a noise floor of 2,850
// counts of 2,896.
rn8209_emu_front_end_t edge_front_end() {
    rn8209_emu_front_end_t fe = rn8209_emu_nominal_front_end();
    fe.vf = 0.2 * 0.8;
    fe.cf_a = 0.001 * 0.65;
    fe.phase_error_a_deg = -2.4;
    fe.reactive_phase_error_rad = -0.01;
    fe.power_offset_a = -32500;
    fe.reactive_offset = 32500;
    fe.noise_floor_a = 2850;
    fe.reading_noise = 5;
    return fe;
}

struct MeterCase {
    const char *name;
    rn8209_emu_front_end_t (*front_end)();
    double starting_fraction;  // of the rated current; 0: the standard start thresholds
    bool second_pass;
    // Relative accuracy of the current shown at the starting current. A noise floor 13 times the
    // signal there (edge front end) leaves the RMS offset a few counts of reading noise off.
    double starting_current_tolerance;
};

uint32_t tariff_one(rn8209_t *) {
    return 1;
}

// Physical values as the calibration calls take them: ten-thousandths of the unit.
uint32_t scaled(double value) {
    return static_cast<uint32_t>(std::lround(value * 10000.0));
}

double relative_error_percent(double measured, double truth) {
    return (measured - truth) / truth * 100.0;
}

struct TestPoint {
    const char *power_factor;
    double phi_deg;  // positive: inductive
    double percent_of_rated;
    double power_tolerance_percent;
    double current_tolerance_percent;
};

// Class 0.2S (IEC 62053-22) below 5 % Ib; from 5 % Ib to Imax the tighter figures this meter is
// built to (0.1 % at PF 1, 0.2 % at PF 0.5L and 0.8C). The current's own reading noise of a few
// counts is 0.3 % at 1 % Ib on the edge front end.
const std::vector<TestPoint> &class_02s_points() {
    static const std::vector<TestPoint> kPoints{
        {"1.0", 0.0, 1, 0.4, 0.5},
        {"1.0", 0.0, 2, 0.4, 0.5},
        {"1.0", 0.0, 5, 0.1, 0.1},
        {"1.0", 0.0, 10, 0.1, 0.1},
        {"1.0", 0.0, 100, 0.1, 0.1},
        {"1.0", 0.0, 100 * kMaxAmps / kRatedAmps, 0.1, 0.1},
        {"0.5L", kInductiveHalf, 2, 0.5, 0.5},
        {"0.5L", kInductiveHalf, 5, 0.2, 0.1},
        {"0.5L", kInductiveHalf, 10, 0.2, 0.1},
        {"0.5L", kInductiveHalf, 100, 0.2, 0.1},
        {"0.5L", kInductiveHalf, 100 * kMaxAmps / kRatedAmps, 0.2, 0.1},
        {"0.8C", kCapacitive08, 2, 0.5, 0.5},
        {"0.8C", kCapacitive08, 5, 0.2, 0.1},
        {"0.8C", kCapacitive08, 10, 0.2, 0.1},
        {"0.8C", kCapacitive08, 100, 0.2, 0.1},
        {"0.8C", kCapacitive08, 100 * kMaxAmps / kRatedAmps, 0.2, 0.1},
    };
    return kPoints;
}

struct PointResult {
    double power_error;
    double voltage_error;
    double current_error;
    double energy_error;
    double pulses;
};

class CalibratedMeter : public testing::TestWithParam<MeterCase> {
  protected:
    void SetUp() override {
        const MeterCase &m = GetParam();
        const rn8209_emu_front_end_t fe = m.front_end();
        rn8209_emu_set_front_end(h.emu, &fe);
        h.inst.get_tariff = &tariff_one;

        // A new meter: start-up programs the configuration and finds no parameter block.
        ASSERT_FALSE(rn8209_init(&h.inst, &config));
        ASSERT_EQ(h.inst.state, RN8209_STATE_PARAM_BAD);

        ASSERT_TRUE(rn8209_calibration_init(&h.inst));
        apply(kNominalVolts, 0.0, 0.0);
        if (m.starting_fraction > 0.0) {
            ASSERT_TRUE(rn8209_calibration_one_phase_config_param_with_starting_current(
                &h.inst, scaled(kRatedAmps), kMeterConstant,
                scaled(kRatedAmps * m.starting_fraction)));
        } else {
            ASSERT_TRUE(rn8209_calibration_one_phase_config_param(&h.inst, scaled(kRatedAmps),
                                                                  kMeterConstant));
        }
        apply(kNominalVolts, kRatedAmps, 0.0);
        ASSERT_TRUE(rn8209_calibration_one_phase_active_power_gain(
            &h.inst, 0, scaled(kNominalVolts), scaled(kRatedAmps)));
        run_phase_and_offset_steps(false);
        if (m.second_pass)
            run_phase_and_offset_steps(true);
        ASSERT_TRUE(rn8209_calibration_finish(&h.inst));
        ASSERT_EQ(h.inst.state, RN8209_STATE_IDLE);

        ASSERT_TRUE(rn8209_init(&h.inst, &config));
        ASSERT_EQ(h.inst.state, RN8209_STATE_READY);
    }

    // The phase at PF 0.5L and rated current, the offsets at 5 % of it (active at PF 1, reactive
    // at 90 degrees, where a remaining phase error changes neither reading), the reactive phase
    // at 30 degrees. The second pass refines what the first put in place.
    void run_phase_and_offset_steps(bool refine) {
        auto active_phase = refine ? &rn8209_calibration_refine_active_power_phase
                                   : &rn8209_calibration_one_phase_active_power_phase;
        auto active_offset = refine ? &rn8209_calibration_refine_active_power_offset
                                    : &rn8209_calibration_one_phase_active_power_offset;
        auto reactive_offset = refine ? &rn8209_calibration_refine_reactive_power_offset
                                      : &rn8209_calibration_one_phase_reactive_power_offset;
        auto reactive_phase = refine ? &rn8209_calibration_refine_reactive_power_phase
                                     : &rn8209_calibration_one_phase_reactive_power_phase;
        apply(kNominalVolts, kRatedAmps, kInductiveHalf);
        ASSERT_TRUE(active_phase(&h.inst, 0, scaled(550.0)));
        apply(kNominalVolts, 0.05 * kRatedAmps, 0.0);
        ASSERT_TRUE(active_offset(&h.inst, 0, scaled(55.0)));
        apply(kNominalVolts, 0.05 * kRatedAmps, 90.0);
        ASSERT_TRUE(reactive_offset(&h.inst, 0, scaled(55.0)));
        apply(kNominalVolts, kRatedAmps, 30.0);
        ASSERT_TRUE(reactive_phase(&h.inst, 0, scaled(550.0)));
    }

    void apply(double volts, double amps, double phi_deg) {
        const rn8209_emu_operating_point_t op{volts, amps, 0.0, phi_deg, 50.0};
        rn8209_emu_set_operating_point(h.emu, &op);
    }

    // One full rotation of the sampling cycle.
    void rotate() {
        for (int i = 0; i < 17; ++i)
            ASSERT_TRUE(rn8209_calc_cycle(&h.inst, step++));
        ASSERT_EQ(h.inst.state, RN8209_STATE_READY);
    }

    double registered_kwh() {
        float kwh = 0.0f;
        EXPECT_TRUE(rn8209_get_phase_a_forward_active_energy(&h.inst, &kwh));
        return kwh;
    }

    // Runs the meter for `seconds` of virtual time in chunks, sampling after each.
    void run_for(double seconds, int chunks) {
        const auto chunk_ns = static_cast<uint64_t>(seconds / chunks * kNsPerSecond);
        for (int i = 0; i < chunks; ++i) {
            kernel_clock_advance_ns(chunk_ns);
            rotate();
        }
    }

    PointResult measure(const TestPoint &p) {
        const double amps = kRatedAmps * p.percent_of_rated / 100.0;
        const double true_power =
            kNominalVolts * amps * std::cos(p.phi_deg * std::numbers::pi / 180.0);
        apply(kNominalVolts, amps, p.phi_deg);
        rotate();
        PointResult r{relative_error_percent(h.inst.active_power, true_power),
                      relative_error_percent(h.inst.voltage, kNominalVolts),
                      relative_error_percent(h.inst.current, amps), 0.0, 0.0};

        const double kwh_before = registered_kwh();
        const double truth_before = rn8209_emu_true_active_energy_kwh(h.emu);
        const double seconds =
            static_cast<double>(kPulsesPerPoint) * 3.6e6 / (kMeterConstant * true_power);
        run_for(seconds, kEnergyChunks);
        const double registered = registered_kwh() - kwh_before;
        r.energy_error = relative_error_percent(
            registered, rn8209_emu_true_active_energy_kwh(h.emu) - truth_before);
        r.pulses = registered * kMeterConstant;
        return r;
    }

    // Pulses registered in an hour at a load, and the pulses its true energy makes.
    struct HourResult {
        double pulses;
        double true_pulses;
        float current_shown;
    };
    HourResult run_an_hour_at(double volts, double amps) {
        apply(volts, amps, 0.0);
        rotate();
        const double kwh_before = registered_kwh();
        const double truth_before = rn8209_emu_true_active_energy_kwh(h.emu);
        run_for(3600.0, 60);
        return {(registered_kwh() - kwh_before) * kMeterConstant,
                (rn8209_emu_true_active_energy_kwh(h.emu) - truth_before) * kMeterConstant,
                h.inst.current};
    }

    DriverHarness h;
    rn8209_config_t config = rn8209_test::nominal_config();
    uint64_t step = 0;
};

TEST_P(CalibratedMeter, MeetsClass02SFromOnePercentToMaximumCurrent) {
    std::printf("%s front end\n%-5s %6s %10s %10s %10s %10s %8s\n", GetParam().name, "PF", "%Ib",
                "P err %", "U err %", "I err %", "E err %", "pulses");
    double worst_power = 0.0;
    double worst_energy = 0.0;
    for (const TestPoint &p : class_02s_points()) {
        const PointResult r = measure(p);
        std::printf("%-5s %6.0f %+10.4f %+10.4f %+10.4f %+10.4f %8.0f\n", p.power_factor,
                    p.percent_of_rated, r.power_error, r.voltage_error, r.current_error,
                    r.energy_error, r.pulses);
        worst_power = std::max(worst_power, std::abs(r.power_error));
        worst_energy = std::max(worst_energy, std::abs(r.energy_error));
        const std::string where = std::string("PF ") + p.power_factor + " at " +
                                  std::to_string(p.percent_of_rated) + " % Ib";
        EXPECT_LE(std::abs(r.power_error), p.power_tolerance_percent) << where;
        EXPECT_LE(std::abs(r.energy_error), p.power_tolerance_percent) << where;
        EXPECT_LE(std::abs(r.voltage_error), 0.1) << where;
        EXPECT_LE(std::abs(r.current_error), p.current_tolerance_percent) << where;
        EXPECT_GE(r.pulses, 10000.0) << where;
    }
    std::printf("worst |P err| %.4f %%, worst |E err| %.4f %%\n", worst_power, worst_energy);
}

TEST_P(CalibratedMeter, RegistersNothingWithoutCurrentAt115PercentVoltage) {
    const double volts = 1.15 * kNominalVolts;
    apply(volts, 0.0, 0.0);
    rotate();
    const double kwh_before = registered_kwh();
    const uint64_t active_before = rn8209_emu_active_pulses(h.emu);
    const uint64_t reactive_before = rn8209_emu_reactive_pulses(h.emu);

    run_for(3600.0, 60);

    std::printf(
        "%s, no current at %.0f V: %llu pulses in an hour, U err %+.4f %%, P %.6f W, Q %.6f var\n",
        GetParam().name, volts,
        static_cast<unsigned long long>(rn8209_emu_active_pulses(h.emu) - active_before),
        relative_error_percent(h.inst.voltage, volts), h.inst.active_power, h.inst.reactive_power);
    EXPECT_EQ(rn8209_emu_active_pulses(h.emu), active_before);
    EXPECT_EQ(rn8209_emu_reactive_pulses(h.emu), reactive_before);
    EXPECT_EQ(registered_kwh(), kwh_before);
    EXPECT_LE(std::abs(relative_error_percent(h.inst.voltage, volts)), 0.1);
    EXPECT_EQ(h.inst.current, 0.0f);
}

// The meter registers from its starting current on, and shows the current while it does.
TEST_P(CalibratedMeter, StartsAtItsStartingCurrentAndShowsTheCurrent) {
    const double fraction =
        GetParam().starting_fraction > 0.0 ? GetParam().starting_fraction : 0.004;
    const double amps = fraction * kRatedAmps;
    const HourResult r = run_an_hour_at(kNominalVolts, amps);
    std::printf("%s, %.2f %% Ib at PF 1: %.0f pulses in an hour, %.2f expected, %.5f A shown\n",
                GetParam().name, fraction * 100.0, r.pulses, r.true_pulses, r.current_shown);
    EXPECT_GE(r.pulses, std::floor(r.true_pulses) - 1.0);
    EXPECT_GE(r.pulses, 1.0);
    EXPECT_LE(r.pulses, std::ceil(r.true_pulses) + 1.0);
    EXPECT_NEAR(r.current_shown, amps, amps * GetParam().starting_current_tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    FrontEnds, CalibratedMeter,
    testing::Values(MeterCase{"Mild", &mild_front_end, kClass02SStart, true, 0.01},
                    MeterCase{"Harsh", &harsh_front_end, kClass02SStart, true, 0.01},
                    MeterCase{"Edge", &edge_front_end, kClass02SStart, true, 0.25},
                    MeterCase{"MildWithTheStandardStart", &mild_front_end, 0.0, false, 0.01}),
    rn8209_test::CaseName());

// With the standard thresholds (80 % of the power at 0.4 % Ib) the chip starts at 0.32 % Ib: from
// there on the meter counts pulses and shows the current beside them; at 0.1 % In it registers
// nothing, which is why class 0.2S needs the chosen starting current.
class StandardStartMeter : public CalibratedMeter {};

TEST_P(StandardStartMeter, ShowsTheCurrentWhereTheChipStartsAndNothingAtOneTenthPercent) {
    const HourResult between = run_an_hour_at(kNominalVolts, 0.0035 * kRatedAmps);
    std::printf("0.35 %% Ib: %.0f pulses in an hour, %.2f expected, %.5f A shown\n", between.pulses,
                between.true_pulses, between.current_shown);
    EXPECT_GE(between.pulses, std::floor(between.true_pulses) - 1.0);
    EXPECT_NEAR(between.current_shown, 0.0035 * kRatedAmps, 0.0035 * kRatedAmps * 0.01);

    const HourResult tenth = run_an_hour_at(kNominalVolts, kClass02SStart * kRatedAmps);
    EXPECT_EQ(tenth.pulses, 0.0);
    EXPECT_EQ(tenth.current_shown, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, StandardStartMeter,
                         testing::Values(MeterCase{"Mild", &mild_front_end, 0.0, false, 0.01}),
                         rn8209_test::CaseName());

}  // namespace
