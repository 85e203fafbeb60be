// The current RMS offset from more readings than the one-pass six: on a front end whose RMS
// readings are noisy, the average of six leaves the offset off by enough to show at the low
// currents a class 0.2S start lets the meter show; thirty keep the current shown at no load 0
// and at 1 % Ib within 0.5 %.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "driver/rn8209_driver.h"
#include "driver_harness.h"

namespace {

using rn8209_test::DriverHarness;

constexpr double kRatedAmps = 5.0;

uint32_t tariff_one(rn8209_t *) {
    return 1;
}

uint32_t scaled(double value) {
    return static_cast<uint32_t>(std::lround(value * 10000.0));
}

// A front end whose current channel reads a noise floor near the end of the offset register's
// range, with a few tens of counts of noise on every reading.
rn8209_emu_front_end_t noisy_front_end() {
    rn8209_emu_front_end_t fe = rn8209_emu_nominal_front_end();
    fe.noise_floor_a = 2800;
    fe.reading_noise = 40;
    return fe;
}

struct Shown {
    double at_no_load_a;          // the largest current shown with none flowing
    double at_one_percent_error;  // the mean current shown at 1 % Ib against it, relative
};

// Calibrates with the offset from READINGS readings (0: the one-pass procedure) and reads what
// the meter then shows over 40 rotations at no load and at 1 % Ib.
Shown calibrate_and_show(uint32_t seed, uint8_t readings) {
    DriverHarness h;
    const rn8209_emu_front_end_t fe = noisy_front_end();
    rn8209_emu_set_front_end(h.emu, &fe);
    rn8209_emu_faults_t faults{};
    faults.seed = seed;
    rn8209_emu_set_faults(h.emu, &faults);
    h.inst.get_tariff = &tariff_one;
    rn8209_config_t config = rn8209_test::nominal_config();
    EXPECT_FALSE(rn8209_init(&h.inst, &config));
    EXPECT_TRUE(rn8209_calibration_init(&h.inst));
    const auto apply = [&](double amps) {
        const rn8209_emu_operating_point_t op{220.0, amps, 0.0, 0.0, 50.0};
        rn8209_emu_set_operating_point(h.emu, &op);
    };
    apply(0.0);
    // Class 0.2S: starts at 0.1 % In, so the meter shows currents from 4 mA on.
    EXPECT_TRUE(rn8209_calibration_one_phase_config_param_with_starting_current(
        &h.inst, scaled(kRatedAmps), 3200, scaled(kRatedAmps / 1000)));
    if (readings != 0) {
        EXPECT_TRUE(rn8209_calibration_one_phase_effective_value_averaged(&h.inst, 0, readings));
    }
    apply(kRatedAmps);
    EXPECT_TRUE(rn8209_calibration_one_phase_active_power_gain(&h.inst, 0, scaled(220.0),
                                                               scaled(kRatedAmps)));
    EXPECT_TRUE(rn8209_calibration_finish(&h.inst));
    EXPECT_TRUE(rn8209_init(&h.inst, &config));
    uint64_t step = 0;
    const auto rotate = [&] {
        for (int i = 0; i < 17; ++i) {
            EXPECT_TRUE(rn8209_calc_cycle(&h.inst, step++));
        }
    };
    Shown shown{0.0, 0.0};
    apply(0.0);
    for (int i = 0; i < 40; ++i) {
        rotate();
        shown.at_no_load_a = std::max(shown.at_no_load_a, static_cast<double>(h.inst.current));
    }
    const double amps = kRatedAmps / 100;
    apply(amps);
    double sum = 0.0;
    for (int i = 0; i < 40; ++i) {
        rotate();
        sum += h.inst.current;
    }
    shown.at_one_percent_error = (sum / 40 - amps) / amps;
    return shown;
}

TEST(RmsOffsetFromMoreReadings, ShowsNoCurrentAtNoLoadAndOnePercentIbWithinHalfAPercent) {
    double worst_six = 0.0;
    double most_shown_by_six = 0.0;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        const Shown thirty = calibrate_and_show(seed, 30);
        EXPECT_EQ(thirty.at_no_load_a, 0.0) << "seed " << seed;
        EXPECT_LT(std::abs(thirty.at_one_percent_error), 0.005) << "seed " << seed;
        const Shown six = calibrate_and_show(seed, 0);
        worst_six = std::max(worst_six, std::abs(six.at_one_percent_error));
        most_shown_by_six = std::max(most_shown_by_six, six.at_no_load_a);
        std::printf(
            "seed %u: 1 %% Ib %+.3f %% from 30 readings, %+.3f %% from 6; no load %.4f A "
            "from 30, %.4f A from 6\n",
            seed, thirty.at_one_percent_error * 100, six.at_one_percent_error * 100,
            thirty.at_no_load_a, six.at_no_load_a);
    }
    // What this front end shows with the one-pass six: current with none flowing, and more than
    // 0.5 % at 1 % Ib.
    EXPECT_GT(most_shown_by_six, 0.004);
    EXPECT_GT(worst_six, 0.005);
}

TEST(RmsOffsetFromMoreReadings, FewerThanSixReadingsAreRefusedBeforeAnythingIsSent) {
    DriverHarness h;
    h.frames_written.clear();
    EXPECT_FALSE(rn8209_calibration_one_phase_effective_value_averaged(&h.inst, 0, 5));
    EXPECT_TRUE(h.frames_written.empty());
    EXPECT_FALSE(rn8209_calibration_one_phase_effective_value_averaged(nullptr, 0, 30));
}

}  // namespace
