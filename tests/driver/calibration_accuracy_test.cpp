// Acceptance of the calibration: an emulated chip whose front end is a few percent off the nominal
// one, with phase errors, power offsets and RMS noise floors, is calibrated with the full
// sequence, started and sampled in virtual time. Power, voltage, current and the energy
// registered over more than 10,000 pulses must then agree with the true values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "driver/rn8209_driver.h"
#include "driver_harness.h"
#include "kernel/kernel_time.h"

namespace {

using rn8209_test::DriverHarness;

constexpr double kRatedAmps = 5.0;
constexpr double kNominalVolts = 220.0;
constexpr uint32_t kMeterConstant = 3200;
constexpr uint64_t kPulsesPerPoint = 10500;  // more than the 10,000 the check needs
constexpr int kEnergyChunks = 20;
constexpr uint64_t kNsPerSecond = 1000000000ull;

// A front end as it comes off the line: factors off the nominal 0.2 V and 0.001 V/A, phase
// errors in both paths, power offsets, noise floors and reading noise.
rn8209_emu_front_end_t imperfect_front_end() {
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
};

struct PointResult {
    TestPoint point;
    double power_error;
    double voltage_error;
    double current_error;
    double energy_error;
    double pulses;
};

class CalibratedMeter : public testing::Test {
  protected:
    void SetUp() override {
        const rn8209_emu_front_end_t fe = imperfect_front_end();
        rn8209_emu_set_front_end(h.emu, &fe);
        h.inst.get_tariff = &tariff_one;

        // A new meter: start-up programs the configuration and finds no parameter block.
        ASSERT_FALSE(rn8209_init(&h.inst, &config));
        ASSERT_EQ(h.inst.state, RN8209_STATE_PARAM_BAD);

        ASSERT_TRUE(rn8209_calibration_init(&h.inst));
        apply(kNominalVolts, 0.0, 0.0);
        ASSERT_TRUE(
            rn8209_calibration_one_phase_config_param(&h.inst, scaled(kRatedAmps), kMeterConstant));
        apply(kNominalVolts, kRatedAmps, 0.0);
        ASSERT_TRUE(rn8209_calibration_one_phase_active_power_gain(
            &h.inst, 0, scaled(kNominalVolts), scaled(kRatedAmps)));
        apply(kNominalVolts, kRatedAmps, 60.0);
        ASSERT_TRUE(rn8209_calibration_one_phase_active_power_phase(&h.inst, 0, scaled(550.0)));
        // Offsets at 5 % of the rated current: active at PF 1, reactive at 90 degrees, where
        // a remaining phase error changes neither reading.
        apply(kNominalVolts, 0.05 * kRatedAmps, 0.0);
        ASSERT_TRUE(rn8209_calibration_one_phase_active_power_offset(&h.inst, 0, scaled(55.0)));
        apply(kNominalVolts, 0.05 * kRatedAmps, 90.0);
        ASSERT_TRUE(rn8209_calibration_one_phase_reactive_power_offset(&h.inst, 0, scaled(55.0)));
        apply(kNominalVolts, kRatedAmps, 30.0);
        ASSERT_TRUE(rn8209_calibration_one_phase_reactive_power_phase(&h.inst, 0, scaled(550.0)));
        ASSERT_TRUE(rn8209_calibration_finish(&h.inst));
        ASSERT_EQ(h.inst.state, RN8209_STATE_IDLE);

        ASSERT_TRUE(rn8209_init(&h.inst, &config));
        ASSERT_EQ(h.inst.state, RN8209_STATE_READY);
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
        PointResult r{p,
                      relative_error_percent(h.inst.active_power, true_power),
                      relative_error_percent(h.inst.voltage, kNominalVolts),
                      relative_error_percent(h.inst.current, amps),
                      0.0,
                      0.0};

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

    DriverHarness h;
    rn8209_config_t config = rn8209_test::nominal_config();
    uint64_t step = 0;
};

TEST_F(CalibratedMeter, MeasuresPowerVoltageCurrentAndEnergyWithinAccuracy) {
    const std::vector<TestPoint> points{
        {"1.0", 0.0, 5, 0.1},
        {"1.0", 0.0, 10, 0.1},
        {"1.0", 0.0, 100, 0.1},
        {"1.0", 0.0, 1200, 0.1},
        {"0.5L", 60.0, 10, 0.2},
        {"0.5L", 60.0, 100, 0.2},
        {"0.5L", 60.0, 1200, 0.2},
        {"0.8C", -36.869897645844, 10, 0.1},
        {"0.8C", -36.869897645844, 100, 0.1},
        {"0.8C", -36.869897645844, 1200, 0.1},
    };
    std::printf("%-5s %6s %10s %10s %10s %10s %8s\n", "PF", "%Ib", "P err %", "U err %", "I err %",
                "E err %", "pulses");
    for (const TestPoint &p : points) {
        const PointResult r = measure(p);
        std::printf("%-5s %6.0f %+10.4f %+10.4f %+10.4f %+10.4f %8.0f\n", p.power_factor,
                    p.percent_of_rated, r.power_error, r.voltage_error, r.current_error,
                    r.energy_error, r.pulses);
        const std::string where = std::string("PF ") + p.power_factor + " at " +
                                  std::to_string(p.percent_of_rated) + " % Ib";
        EXPECT_LE(std::abs(r.power_error), p.power_tolerance_percent) << where;
        EXPECT_LE(std::abs(r.voltage_error), 0.1) << where;
        EXPECT_LE(std::abs(r.current_error), 0.1) << where;
        EXPECT_LE(std::abs(r.energy_error), 0.1) << where;
        EXPECT_GE(r.pulses, 10000.0) << where;
    }
}

TEST_F(CalibratedMeter, RegistersNothingWithoutCurrentAtHighVoltage) {
    const double volts = 1.15 * kNominalVolts;
    apply(volts, 0.0, 0.0);
    rotate();
    const double kwh_before = registered_kwh();
    const uint64_t pulses_before = rn8209_emu_active_pulses(h.emu);

    run_for(3600.0, 60);

    std::printf(
        "no current at %.0f V: %.0f pulses in an hour, U err %+.4f %%, P %.6f W, Q %.6f var\n",
        volts, (registered_kwh() - kwh_before) * kMeterConstant,
        relative_error_percent(h.inst.voltage, volts), h.inst.active_power, h.inst.reactive_power);
    EXPECT_EQ(rn8209_emu_active_pulses(h.emu), pulses_before);
    EXPECT_EQ(registered_kwh(), kwh_before);
    EXPECT_LE(std::abs(relative_error_percent(h.inst.voltage, volts)), 0.1);
    EXPECT_EQ(h.inst.current, 0.0f);
    // The chip's offsets of 300 and -250 counts (about 0.01 W and var) are cancelled to a few
    // tens of counts.
    EXPECT_LT(std::abs(h.inst.active_power), 0.002f);
    EXPECT_LT(std::abs(h.inst.reactive_power), 0.002f);
}

TEST_F(CalibratedMeter, StartsRegisteringAtFourTenthsOfAPercentOfRatedCurrent) {
    const double amps = 0.004 * kRatedAmps;
    apply(kNominalVolts, amps, 0.0);
    rotate();
    const double kwh_before = registered_kwh();
    const double truth_before = rn8209_emu_true_active_energy_kwh(h.emu);

    run_for(3600.0, 60);

    const double pulses = (registered_kwh() - kwh_before) * kMeterConstant;
    const double true_pulses =
        (rn8209_emu_true_active_energy_kwh(h.emu) - truth_before) * kMeterConstant;
    std::printf("0.4 %% Ib at PF 1: %.0f pulses in an hour, %.2f expected\n", pulses, true_pulses);
    EXPECT_GE(pulses, std::floor(true_pulses) - 1.0);
    EXPECT_LE(pulses, std::ceil(true_pulses) + 1.0);
}

}  // namespace
