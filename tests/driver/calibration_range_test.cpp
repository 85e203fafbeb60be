// Front ends at the edge of each correction register's range: the emulated chip's factors,
// phase errors, offsets and noise floors are set just inside and just outside what the register
// can correct. Inside, the procedure programs the unwrapped value; outside, it returns false,
// programs no value, leaves params as they were and reports what it needed and the range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "driver/rn8209_driver.h"
#include "driver_harness.h"
#include "support/case_name.h"
#include "support/chip_frames.h"
#include "support/chip_register_map.h"

namespace {

using rn8209_test::chip_address;
using rn8209_test::chip_width;
using rn8209_test::DriverHarness;
using rn8209_test::kWriteFlag;

constexpr uint32_t kRatedCurrent = 50000;  // 5 A
constexpr uint32_t kMeterConstant = 3200;
// The start-up configuration gives channel B a current gain of 2 against channel A's 8 and the
// power coefficient is channel A's: a channel B front end with four times the signal matches it.
constexpr double kChannelB = 0.004;

struct EdgeCase {
    const char *name;
    rn8209_reg_id_t reg;
    void (*front_end)(rn8209_emu_front_end_t &fe, rn8209_config_t &config);
    rn8209_emu_operating_point_t load;
    bool (*procedure)(rn8209_t *inst);
    bool fits;
    int32_t lowest;   // inside: the programmed value, read as the register's signed (or unsigned)
    int32_t highest;  // value, lies in [lowest, highest]
    friend std::ostream &operator<<(std::ostream &os, const EdgeCase &c) { return os << c.name; }
};

// The value a register holds, as signed for the corrections and unsigned for the rest.
int32_t register_value(rn8209_reg_id_t reg, uint32_t raw) {
    switch (reg) {
        case RN8209_REG_PULSE_CONST:
        case RN8209_REG_START_THRESHOLD_1:
        case RN8209_REG_START_THRESHOLD_2:
            return static_cast<int32_t>(raw);
        case RN8209_REG_ACTIVE_POWER_PHASE_A:
        case RN8209_REG_ACTIVE_POWER_PHASE_B:
            return static_cast<int8_t>(raw & 0xFF);
        default:
            return static_cast<int16_t>(raw & 0xFFFF);
    }
}

struct Range {
    int32_t minimum;
    int32_t maximum;
};

Range range_of(rn8209_reg_id_t reg) {
    switch (reg) {
        case RN8209_REG_PULSE_CONST:
        case RN8209_REG_START_THRESHOLD_1:
        case RN8209_REG_START_THRESHOLD_2:
            return {1, 0xFFFF};
        case RN8209_REG_ACTIVE_POWER_PHASE_A:
        case RN8209_REG_ACTIVE_POWER_PHASE_B:
            return {-128, 127};
        default:
            return {-32768, 32767};
    }
}

// The block field of a calibration register: the fields run in identifier order from
// RN8209_REG_PULSE_CONST, each as wide as its register.
uint32_t field_of(const rn8209_param_block_t &block, rn8209_reg_id_t reg) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&block);
    std::size_t offset = offsetof(rn8209_param_block_t, pulse_const);
    for (uint32_t id = RN8209_REG_PULSE_CONST; id < static_cast<uint32_t>(reg); ++id)
        offset += chip_width(static_cast<rn8209_reg_id_t>(id));
    uint32_t value = 0;
    std::memcpy(&value, bytes + offset, chip_width(reg));
    return value;
}

class CorrectionAtTheEdge : public testing::TestWithParam<EdgeCase> {
  protected:
    void SetUp() override {
        h.inst.config = rn8209_test::nominal_config();
        // The gains of the start-up configuration (gI 8, gU 2), as start-up would program them.
        rn8209_emu_poke(h.emu, chip_address(RN8209_REG_SYSCON),
                        rn8209_test::nominal_config().syscon);
        ASSERT_TRUE(rn8209_calibration_init(&h.inst));
        ASSERT_TRUE(
            rn8209_calibration_one_phase_config_param(&h.inst, kRatedCurrent, kMeterConstant));
        rn8209_emu_front_end_t fe = rn8209_emu_nominal_front_end();
        GetParam().front_end(fe, h.inst.config);
        rn8209_emu_set_front_end(h.emu, &fe);
        rn8209_emu_set_operating_point(h.emu, &GetParam().load);
        h.frames_written.clear();
    }

    DriverHarness h;
};

TEST_P(CorrectionAtTheEdge, ProgramsWhatFitsAndRefusesWhatWouldWrap) {
    const EdgeCase &c = GetParam();
    const rn8209_param_block_t before = h.inst.params;
    const uint32_t chip_before = rn8209_emu_peek(h.emu, chip_address(c.reg));
    const bool ok = c.procedure(&h.inst);
    rn8209_calibration_error_t error{};
    const bool refused = rn8209_calibration_last_error(&h.inst, &error);
    const uint32_t chip = rn8209_emu_peek(h.emu, chip_address(c.reg));

    if (c.fits) {
        ASSERT_TRUE(ok);
        EXPECT_FALSE(refused);
        const int32_t value = register_value(c.reg, chip);
        EXPECT_GE(value, c.lowest);
        EXPECT_LE(value, c.highest);
        EXPECT_EQ(field_of(h.inst.params, c.reg), chip);
        return;
    }
    ASSERT_FALSE(ok);
    ASSERT_TRUE(refused);
    const Range range = range_of(c.reg);
    std::printf("%s: needed %.2f, range %d to %d\n", c.name, static_cast<double>(error.needed),
                error.minimum, error.maximum);
    EXPECT_EQ(error.reg, static_cast<uint32_t>(c.reg));
    EXPECT_EQ(error.minimum, range.minimum);
    EXPECT_EQ(error.maximum, range.maximum);
    EXPECT_TRUE(error.needed < static_cast<float>(range.minimum) ||
                error.needed > static_cast<float>(range.maximum))
        << error.needed;
    EXPECT_EQ(std::memcmp(&before, &h.inst.params, sizeof before), 0);
    // A first pass measures with the register cleared; a configuration writes nothing at all.
    for (uint32_t written : h.writes_to(c.reg))
        EXPECT_EQ(written, 0u);
    EXPECT_EQ(chip, h.writes_to(c.reg).empty() ? chip_before : 0u);
}

constexpr rn8209_emu_operating_point_t kNoCurrent{220.0, 0.0, 0.0, 0.0, 50.0};
constexpr rn8209_emu_operating_point_t kRatedA{220.0, 5.0, 0.0, 0.0, 50.0};
constexpr rn8209_emu_operating_point_t kRatedB{220.0, 0.0, 5.0, 0.0, 50.0};
constexpr rn8209_emu_operating_point_t kHalfPfA{220.0, 5.0, 0.0, 60.0, 50.0};
constexpr rn8209_emu_operating_point_t kHalfPfB{220.0, 0.0, 5.0, 60.0, 50.0};
constexpr rn8209_emu_operating_point_t kThirtyDegrees{220.0, 5.0, 0.0, 30.0, 50.0};
constexpr rn8209_emu_operating_point_t kSmallA{220.0, 0.25, 0.0, 0.0, 50.0};
constexpr rn8209_emu_operating_point_t kSmallB{220.0, 0.0, 0.25, 0.0, 50.0};
constexpr rn8209_emu_operating_point_t kSmallReactive{220.0, 0.25, 0.0, 90.0, 50.0};

bool rms_offset_a(rn8209_t *inst) {
    return rn8209_calibration_one_phase_effective_value(inst, 0);
}
bool rms_offset_b(rn8209_t *inst) {
    return rn8209_calibration_one_phase_effective_value(inst, 1);
}
bool gain_a(rn8209_t *inst) {
    return rn8209_calibration_one_phase_active_power_gain(inst, 0, 2200000, 50000);
}
bool gain_b(rn8209_t *inst) {
    return rn8209_calibration_one_phase_active_power_gain(inst, 1, 2200000, 50000);
}
bool phase_a(rn8209_t *inst) {
    return rn8209_calibration_one_phase_active_power_phase(inst, 0, 5500000);
}
bool phase_b(rn8209_t *inst) {
    return rn8209_calibration_one_phase_active_power_phase(inst, 1, 5500000);
}
bool reactive_phase(rn8209_t *inst) {
    return rn8209_calibration_one_phase_reactive_power_phase(inst, 0, 5500000);
}
bool active_offset_a(rn8209_t *inst) {
    return rn8209_calibration_one_phase_active_power_offset(inst, 0, 550000);
}
bool active_offset_b(rn8209_t *inst) {
    return rn8209_calibration_one_phase_active_power_offset(inst, 1, 550000);
}
bool reactive_offset_a(rn8209_t *inst) {
    return rn8209_calibration_one_phase_reactive_power_offset(inst, 0, 550000);
}
bool reactive_offset_b(rn8209_t *inst) {
    return rn8209_calibration_one_phase_reactive_power_offset(inst, 1, 550000);
}
bool configuration(rn8209_t *inst) {
    return rn8209_calibration_one_phase_config_param(inst, kRatedCurrent, kMeterConstant);
}
bool starting_at_3_amperes(rn8209_t *inst) {
    return rn8209_calibration_one_phase_config_param_with_starting_current(inst, kRatedCurrent,
                                                                           kMeterConstant, 30000);
}
bool starting_at_3_1_amperes(rn8209_t *inst) {
    return rn8209_calibration_one_phase_config_param_with_starting_current(inst, kRatedCurrent,
                                                                           kMeterConstant, 31000);
}

// Front-end edits, one per case.
#define FRONT_END(body)                                       \
    [](rn8209_emu_front_end_t &fe, rn8209_config_t &config) { \
        (void)fe;                                             \
        (void)config;                                         \
        body;                                                 \
    }

// Limits of the edits: an RMS offset cancels a noise floor up to 2,896 counts; a gain corrects
// a power reading down to half the expected one (a signal product of 0.5, 0.4994 with the
// formula's constants); the phase register spans
// -2.56 to +2.54 degrees; the reactive phase register reaches -1 x 32768 (a reactive path error
// of -0.898 rad at 30 degrees); an offset register cancels up to 32,768 counts; a start threshold
// of 0xFFFF is 80 % of the power at 3.05 A; a pulse constant of 0xFFFF needs 8.95 times the
// nominal signal product.
const EdgeCase kCases[] = {
    {"RmsOffsetANoiseFloor2896", RN8209_REG_CURRENT_RMS_OFFSET_A,
     FRONT_END(fe.noise_floor_a = 2896), kNoCurrent, &rms_offset_a, true, -32762, -32762},
    {"RmsOffsetANoiseFloor2897", RN8209_REG_CURRENT_RMS_OFFSET_A,
     FRONT_END(fe.noise_floor_a = 2897), kNoCurrent, &rms_offset_a, false, 0, 0},
    {"RmsOffsetBNoiseFloor2896", RN8209_REG_CURRENT_RMS_OFFSET_B,
     FRONT_END(fe.noise_floor_b = 2896), kNoCurrent, &rms_offset_b, true, -32762, -32762},
    {"RmsOffsetBNoiseFloor2897", RN8209_REG_CURRENT_RMS_OFFSET_B,
     FRONT_END(fe.noise_floor_b = 2897), kNoCurrent, &rms_offset_b, false, 0, 0},
    {"GainASignalAt0_5006", RN8209_REG_ACTIVE_POWER_GAIN_A, FRONT_END(fe.cf_a = 0.001 * 0.5006),
     kRatedA, &gain_a, true, 32500, 32767},
    {"GainASignalAt0_4990", RN8209_REG_ACTIVE_POWER_GAIN_A, FRONT_END(fe.cf_a = 0.001 * 0.4990),
     kRatedA, &gain_a, false, 0, 0},
    {"GainBSignalAt0_5006", RN8209_REG_ACTIVE_POWER_GAIN_B, FRONT_END(fe.cf_b = kChannelB * 0.5006),
     kRatedB, &gain_b, true, 32500, 32767},
    {"GainBSignalAt0_4990", RN8209_REG_ACTIVE_POWER_GAIN_B, FRONT_END(fe.cf_b = kChannelB * 0.4990),
     kRatedB, &gain_b, false, 0, 0},
    {"PhaseALagging2_50Degrees", RN8209_REG_ACTIVE_POWER_PHASE_A,
     FRONT_END(fe.phase_error_a_deg = 2.50), kHalfPfA, &phase_a, true, 123, 127},
    {"PhaseALagging2_58Degrees", RN8209_REG_ACTIVE_POWER_PHASE_A,
     FRONT_END(fe.phase_error_a_deg = 2.58), kHalfPfA, &phase_a, false, 0, 0},
    {"PhaseALeading2_54Degrees", RN8209_REG_ACTIVE_POWER_PHASE_A,
     FRONT_END(fe.phase_error_a_deg = -2.54), kHalfPfA, &phase_a, true, -128, -124},
    {"PhaseALeading2_62Degrees", RN8209_REG_ACTIVE_POWER_PHASE_A,
     FRONT_END(fe.phase_error_a_deg = -2.62), kHalfPfA, &phase_a, false, 0, 0},
    {"PhaseBLagging2_50Degrees", RN8209_REG_ACTIVE_POWER_PHASE_B,
     FRONT_END(fe.cf_b = kChannelB; fe.phase_error_b_deg = 2.50), kHalfPfB, &phase_b, true, 123,
     127},
    {"PhaseBLagging2_58Degrees", RN8209_REG_ACTIVE_POWER_PHASE_B,
     FRONT_END(fe.cf_b = kChannelB; fe.phase_error_b_deg = 2.58), kHalfPfB, &phase_b, false, 0, 0},
    {"ReactivePhaseLeading0_88Radians", RN8209_REG_REACTIVE_POWER_PHASE,
     FRONT_END(fe.reactive_phase_error_rad = -0.88), kThirtyDegrees, &reactive_phase, true, -32768,
     -31000},
    {"ReactivePhaseLeading0_92Radians", RN8209_REG_REACTIVE_POWER_PHASE,
     FRONT_END(fe.reactive_phase_error_rad = -0.92), kThirtyDegrees, &reactive_phase, false, 0, 0},
    {"ActiveOffsetAPlus32400Counts", RN8209_REG_ACTIVE_POWER_OFFSET_A,
     FRONT_END(fe.power_offset_a = 32400), kSmallA, &active_offset_a, true, -32768, -32000},
    {"ActiveOffsetAPlus33200Counts", RN8209_REG_ACTIVE_POWER_OFFSET_A,
     FRONT_END(fe.power_offset_a = 33200), kSmallA, &active_offset_a, false, 0, 0},
    {"ActiveOffsetAMinus32400Counts", RN8209_REG_ACTIVE_POWER_OFFSET_A,
     FRONT_END(fe.power_offset_a = -32400), kSmallA, &active_offset_a, true, 32000, 32767},
    {"ActiveOffsetAMinus33200Counts", RN8209_REG_ACTIVE_POWER_OFFSET_A,
     FRONT_END(fe.power_offset_a = -33200), kSmallA, &active_offset_a, false, 0, 0},
    {"ActiveOffsetBPlus32400Counts", RN8209_REG_ACTIVE_POWER_OFFSET_B,
     FRONT_END(fe.cf_b = kChannelB; fe.power_offset_b = 32400), kSmallB, &active_offset_b, true,
     -32768, -32000},
    {"ActiveOffsetBPlus33200Counts", RN8209_REG_ACTIVE_POWER_OFFSET_B,
     FRONT_END(fe.cf_b = kChannelB; fe.power_offset_b = 33200), kSmallB, &active_offset_b, false, 0,
     0},
    {"ReactiveOffsetAMinus32400Counts", RN8209_REG_REACTIVE_POWER_OFFSET_A,
     FRONT_END(fe.reactive_offset = -32400), kSmallReactive, &reactive_offset_a, true, 32000,
     32767},
    {"ReactiveOffsetAMinus33200Counts", RN8209_REG_REACTIVE_POWER_OFFSET_A,
     FRONT_END(fe.reactive_offset = -33200), kSmallReactive, &reactive_offset_a, false, 0, 0},
    {"ReactiveOffsetBPlus32400Counts", RN8209_REG_REACTIVE_POWER_OFFSET_B,
     FRONT_END(fe.reactive_offset = 32400), kSmallReactive, &reactive_offset_b, true, -32768,
     -32000},
    {"ReactiveOffsetBPlus33200Counts", RN8209_REG_REACTIVE_POWER_OFFSET_B,
     FRONT_END(fe.reactive_offset = 33200), kSmallReactive, &reactive_offset_b, false, 0, 0},
    {"StartingCurrent3Amperes", RN8209_REG_START_THRESHOLD_1, FRONT_END(), kNoCurrent,
     &starting_at_3_amperes, true, 64000, 0xFFFF},
    {"StartingCurrent3_1Amperes", RN8209_REG_START_THRESHOLD_1, FRONT_END(), kNoCurrent,
     &starting_at_3_1_amperes, false, 0, 0},
    {"PulseConstantSignals8_9TimesNominal", RN8209_REG_PULSE_CONST,
     FRONT_END(config.current_channel_factor = 0.001f * 8.9f), kNoCurrent, &configuration, true,
     64000, 0xFFFF},
    {"PulseConstantSignals9TimesNominal", RN8209_REG_PULSE_CONST,
     FRONT_END(config.current_channel_factor = 0.001f * 9.0f), kNoCurrent, &configuration, false, 0,
     0},
};

#undef FRONT_END

INSTANTIATE_TEST_SUITE_P(Table, CorrectionAtTheEdge, testing::ValuesIn(kCases),
                         rn8209_test::CaseName());

}  // namespace
