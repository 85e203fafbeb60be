// The calibration procedures, opening and closing against the emulated chip: the readings they
// take are pinned in the chip's registers, and the register traffic, pauses, programmed values,
// parameter-block fields and flash contents are checked as the driver leaves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "driver/rn8209_driver.h"
#include "driver_harness.h"
#include "reply_script.h"
#include "support/case_name.h"
#include "support/chip_frames.h"
#include "support/chip_register_map.h"

namespace {

using rn8209_test::chip_address;
using rn8209_test::DriverHarness;
using rn8209_test::kCommandRegister;
using rn8209_test::kWriteFlag;
using rn8209_test::ReplyScript;

// Register addresses as the chip knows them.
constexpr uint8_t kSyscon = chip_address(RN8209_REG_SYSCON);
// The names from here down to kCfg10 belong to registers the procedures program. The ones after it
// are read for results, apart from kSyscon above, which the configuration step reads without
// writing.
constexpr uint8_t kPulseConst = chip_address(RN8209_REG_PULSE_CONST);
constexpr uint8_t kThreshold1 = chip_address(RN8209_REG_START_THRESHOLD_1);
constexpr uint8_t kThreshold2 = chip_address(RN8209_REG_START_THRESHOLD_2);
constexpr uint8_t kGainA = chip_address(RN8209_REG_ACTIVE_POWER_GAIN_A);
constexpr uint8_t kGainB = chip_address(RN8209_REG_ACTIVE_POWER_GAIN_B);
constexpr uint8_t kPhaseA = chip_address(RN8209_REG_ACTIVE_POWER_PHASE_A);
constexpr uint8_t kPhaseB = chip_address(RN8209_REG_ACTIVE_POWER_PHASE_B);
constexpr uint8_t kReactivePhase = chip_address(RN8209_REG_REACTIVE_POWER_PHASE);
constexpr uint8_t kActiveOffsetA = chip_address(RN8209_REG_ACTIVE_POWER_OFFSET_A);
constexpr uint8_t kActiveOffsetB = chip_address(RN8209_REG_ACTIVE_POWER_OFFSET_B);
constexpr uint8_t kReactiveOffsetA = chip_address(RN8209_REG_REACTIVE_POWER_OFFSET_A);
constexpr uint8_t kReactiveOffsetB = chip_address(RN8209_REG_REACTIVE_POWER_OFFSET_B);
constexpr uint8_t kRmsOffsetA = chip_address(RN8209_REG_CURRENT_RMS_OFFSET_A);
constexpr uint8_t kRmsOffsetB = chip_address(RN8209_REG_CURRENT_RMS_OFFSET_B);
constexpr uint8_t kCfg10 = chip_address(RN8209_REG_CFG_10);
constexpr uint8_t kCurrentA = chip_address(RN8209_REG_CURRENT_RMS_A);
constexpr uint8_t kCurrentB = chip_address(RN8209_REG_CURRENT_RMS_B);
constexpr uint8_t kVoltage = chip_address(RN8209_REG_VOLTAGE_RMS);
constexpr uint8_t kPowerA = chip_address(RN8209_REG_ACTIVE_POWER_A);
constexpr uint8_t kPowerB = chip_address(RN8209_REG_ACTIVE_POWER_B);
constexpr uint8_t kReactive = chip_address(RN8209_REG_REACTIVE_POWER);
constexpr uint8_t kMeterStatus = chip_address(RN8209_REG_METER_STATUS);

// The expected pause lists put kSettle after a procedure programs a register and kSample after
// each reading it averages. Keeping the two names apart lets a test tell which kind of wait was
// made.
constexpr uint16_t kSettle = RN8209_CAL_SETTLE_MS;
constexpr uint16_t kSample = RN8209_SAMPLE_INTERVAL_MS;

// One register operation as the driver meant it: handshakes and write read-backs folded away.
struct Op {
    // The kind takes part in equality, so a read and a write of value 0 at one address stay
    // different operations.
    char kind;  // 'R' or 'W'
    uint8_t address;
    uint32_t value;  // written value; 0 for reads
    // Memberwise comparison is enough because R() fixes the value at 0: two reads match on address
    // alone, whatever the chip answered. The readings themselves are checked through the
    // programmed values.
    bool operator==(const Op &) const = default;
};

Op R(uint8_t address) {
    return {'R', address, 0};
}
Op W(uint8_t address, uint32_t value) {
    return {'W', address, value};
}

// Lets gtest print a mismatching operation list in readable form. The address is widened to int
// because a uint8_t would go out as a character, and the stream returns to decimal so that later
// numbers in the same message aren't shown in hex.
std::ostream &operator<<(std::ostream &os, const Op &op) {
    os << op.kind << std::hex << " 0x" << int{op.address};
    if (op.kind == 'W')
        os << " = 0x" << op.value;
    return os << std::dec;
}

// Folds raw serial frames into intended operations by position: a command frame owns the frame
// after it, and so does a register write. This holds only for traffic in which the chip answers.
// With lost replies and retries, the skipped frame could be another write, which is why the
// failure tests use written_addresses_of() instead.
std::vector<Op> operations(const std::vector<std::vector<uint8_t>> &frames) {
    std::vector<Op> ops;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::vector<uint8_t> &f = frames[i];
        if (f[0] == kCommandRegister) {
            ++i;  // the status read of the handshake
            continue;
        }
        // A lone address byte is a read request; a write carries data and a check byte after the
        // address.
        if (f.size() == 1) {
            ops.push_back(R(f[0]));
            continue;
        }
        uint32_t value = 0;
        // Data bytes are sent high byte first, and the bound b + 1 < size leaves out the trailing
        // check byte. For example, data bytes 0x1C 0x99 give 0x1C99, which is 7321.
        for (std::size_t b = 1; b + 1 < f.size(); ++b)
            value = value << 8 | f[b];
        // The write flag is stripped so that reads and writes of one register carry the same
        // address and can be compared with the k constants.
        ops.push_back(W(static_cast<uint8_t>(f[0] & ~kWriteFlag), value));
        ++i;  // the read-back
    }
    return ops;
}

// Addresses of the write frames sent, each once per run of retries.
std::vector<uint8_t> written_addresses_of(const DriverHarness &h) {
    // Each frame is judged by itself here, with no assumption about which frame follows, so the
    // result stays usable when the chip falls silent halfway through an exchange.
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t> &f : h.frames_written) {
        // Drops one-byte read requests and the handshake's command frames. What remains is
        // register writes, even when handshakes stand between two attempts.
        if (f.size() < 2 || f[0] == kCommandRegister)
            continue;
        const auto address = static_cast<uint8_t>(f[0] & ~kWriteFlag);
        // Only neighbouring duplicates collapse. Two deliberate writes of one register with no
        // other write between them therefore also appear once, while a later return to an earlier
        // register is listed again.
        if (out.empty() || out.back() != address)
            out.push_back(address);
    }
    return out;
}

// Appends `times` copies of a group of operations.
void repeat(std::vector<Op> &ops, std::size_t times, const std::vector<Op> &group) {
    // With times = 1 this simply appends a list, which is how the tests join the stages of a
    // procedure. The group must not be the same vector as ops, since inserting would invalidate
    // the iterators being copied from.
    for (std::size_t i = 0; i < times; ++i)
        ops.insert(ops.end(), group.begin(), group.end());
}

// Expands run lengths into the flat list the delay hook records: {{kSettle, 1}, {kSample, 6}}
// becomes seven entries. Neighbouring runs with the same pause stay separate in the source only to
// mirror the procedure's stages.
std::vector<uint16_t> pauses(std::initializer_list<std::pair<uint16_t, std::size_t>> runs) {
    std::vector<uint16_t> out;
    for (const auto &[ms, times] : runs)
        out.insert(out.end(), times, ms);
    return out;
}

// Conversion to unsigned is modulo 2^32, so a negative power reading keeps its two's complement
// bits: -5 becomes 0xFFFFFFFB.
uint32_t as_register(int32_t value) {
    return static_cast<uint32_t>(value);
}

class Calibration : public testing::Test {
  protected:
    // The harness member is fully built before this body runs, so its instance can be configured
    // here. Tests that need other channel factors overwrite them before calling a procedure.
    Calibration() { h.inst.config = rn8209_test::nominal_config(); }

    // Goes straight to the emulated chip and adds no serial frame, so setting up a reading doesn't
    // disturb the traffic checks. chip() looks at the result in the same direct way.
    void pin(uint8_t address, uint32_t value) { rn8209_emu_poke(h.emu, address, value); }
    uint32_t chip(uint8_t address) { return rn8209_emu_peek(h.emu, address); }
    // Empties the records only; chip registers, flash contents and the parameter block stay as
    // they are. Tests call it after opening, so that the checks for closing start at index 0
    // instead of behind the 256 erases and the register writes.
    void forget_traffic() {
        h.frames_written.clear();
        h.delays.clear();
        h.flash_ops.clear();
    }
    std::vector<Op> traffic() const { return operations(h.frames_written); }

    // A fixed sentinel in every byte of params, to see which fields a procedure writes.
    void fill_params(uint8_t byte) { std::memset(&h.inst.params, byte, sizeof h.inst.params); }
    // The phase and offset procedures divide the reference by this coefficient to get the expected
    // reading. It lies inside params, so a fill_params() made afterwards would overwrite it.
    void set_power_coefficient(float k) { h.inst.params.power_coefficient = k; }

    // Each test gets its own fixture object, hence a fresh harness with its own chip, flash and
    // traffic records.
    DriverHarness h;
};

// ---- Null instance and rejected references ----

TEST_F(Calibration, EveryProcedureRejectsANullInstance) {
    EXPECT_FALSE(rn8209_calibration_init(nullptr));
    EXPECT_FALSE(rn8209_calibration_finish(nullptr));
    EXPECT_FALSE(rn8209_calibration_one_phase_config_param(nullptr, 50000, 3200));
    EXPECT_FALSE(rn8209_calibration_one_phase_effective_value(nullptr, 0));
    EXPECT_FALSE(rn8209_calibration_one_phase_active_power_gain(nullptr, 0, 2200000, 50000));
    EXPECT_FALSE(rn8209_calibration_one_phase_voltage_current_conversion_coefficient(
        nullptr, 0, 2200000, 50000));
    EXPECT_FALSE(rn8209_calibration_one_phase_active_power_phase(nullptr, 0, 5500000));
    EXPECT_FALSE(rn8209_calibration_one_phase_reactive_power_phase(nullptr, 0, 5500000));
    EXPECT_FALSE(rn8209_calibration_one_phase_active_power_offset(nullptr, 0, 1000));
    EXPECT_FALSE(rn8209_calibration_one_phase_reactive_power_offset(nullptr, 0, 1000));
    EXPECT_TRUE(h.frames_written.empty());
}

// A zero reference leaves the relative error undefined: refused before any register access.
TEST_F(Calibration, ZeroReferencesAreRefusedWithoutTraffic) {
    set_power_coefficient(0.0001f);
    fill_params(0x5A);
    // A copy of the whole block, compared byte for byte at the end, catches a write to a field the
    // test doesn't name.
    const rn8209_param_block_t before = h.inst.params;
    EXPECT_FALSE(rn8209_calibration_one_phase_active_power_phase(&h.inst, 0, 0));
    EXPECT_FALSE(rn8209_calibration_one_phase_reactive_power_phase(&h.inst, 0, 0));
    EXPECT_FALSE(rn8209_calibration_one_phase_active_power_offset(&h.inst, 0, 0));
    EXPECT_FALSE(rn8209_calibration_one_phase_reactive_power_offset(&h.inst, 0, 0));
    EXPECT_TRUE(h.frames_written.empty());
    EXPECT_TRUE(h.delays.empty());
    EXPECT_EQ(std::memcmp(&before, &h.inst.params, sizeof before), 0);
}

// ---- Configuration ----

class ConfigCalibration : public Calibration {
  protected:
    // The channels get different noise floors so that swapped registers or fields would show. With
    // the offset rule ~(reading² / 256), 100 gives 10000 / 256 = 39 and 0xFFD8, while 300 gives
    // 90000 / 256 = 351 and 0xFEA0.
    ConfigCalibration() {
        rn8209_emu_front_end_t fe = rn8209_emu_nominal_front_end();
        fe.noise_floor_a = 100;  // reads 100 with no current: offset 0xFFD8
        fe.noise_floor_b = 300;  // offset 0xFEA0
        rn8209_emu_set_front_end(h.emu, &fe);
        pin(kSyscon, rn8209_test::nominal_config().syscon);
    }

    // The expected sequence for one channel: clear the old offset so it can't colour the samples,
    // read the register once, take six samples, then program the result and read once more. The
    // reads next to the writes are separate from the six samples.
    static std::vector<Op> rms_offset_ops(uint8_t offset_reg, uint8_t rms_reg, uint16_t value) {
        std::vector<Op> ops{W(offset_reg, 0), R(rms_reg)};
        repeat(ops, 6, {R(rms_reg)});
        repeat(ops, 1, {W(offset_reg, value), R(rms_reg)});
        return ops;
    }
};

// The configuration procedure runs three stages in one call: pulse constant and start thresholds,
// then the RMS offset of channel A, then that of channel B. Traffic and pauses are recorded in
// separate lists, so their order is checked within each list and not against each other.
TEST_F(ConfigCalibration, NominalFactorsProgramPulseConstantThresholdsAndRmsOffsets) {
    ASSERT_TRUE(rn8209_calibration_one_phase_config_param(&h.inst, 50000, 3200));

    std::vector<Op> expected{R(kCurrentA),         R(kVoltage),         R(kSyscon),
                             W(kPulseConst, 7321), W(kThreshold1, 429), W(kThreshold2, 429)};
    repeat(expected, 1, rms_offset_ops(kRmsOffsetA, kCurrentA, 0xFFD8));
    repeat(expected, 1, rms_offset_ops(kRmsOffsetB, kCurrentB, 0xFEA0));
    EXPECT_EQ(traffic(), expected);
    // Three settle pauses belong to the configuration stage. Each channel then adds one after
    // clearing its offset, six sample intervals, and one after programming the result.
    EXPECT_EQ(h.delays, pauses({{kSettle, 3},
                                {kSettle, 1},
                                {kSample, 6},
                                {kSettle, 1},
                                {kSettle, 1},
                                {kSample, 6},
                                {kSettle, 1}}));

    EXPECT_EQ(chip(kPulseConst), 7321u);
    EXPECT_EQ(chip(kThreshold1), 429u);
    EXPECT_EQ(chip(kThreshold2), 429u);
    EXPECT_EQ(chip(kRmsOffsetA), 0xFFD8u);
    EXPECT_EQ(chip(kRmsOffsetB), 0xFEA0u);
    const rn8209_param_block_t &p = h.inst.params;
    // The rating is passed in units of 0.0001 A and stored in whole amperes: 50000 becomes 5.
    EXPECT_EQ(p.rated_current, 5);
    EXPECT_EQ(p.meter_constant, 3200);
    EXPECT_EQ(p.pulse_const, 7321);
    EXPECT_EQ(p.start_threshold_1, 429);
    EXPECT_EQ(p.start_threshold_2, 429);
    EXPECT_FLOAT_EQ(p.power_coefficient, 3.2017295e-05f);
    EXPECT_EQ(p.current_rms_offset_a, 0xFFD8);
    EXPECT_EQ(p.current_rms_offset_b, 0xFEA0);
}

// One set of inputs that the configuration procedure must turn down. The factor is applied to both
// the voltage and the current channel.
struct RefusedConfig {
    const char *name;
    float factor;
    uint32_t current_rating;
    uint32_t pulses_per_kwh;
    std::size_t reads;  // register reads made before the refusal
    friend std::ostream &operator<<(std::ostream &os, const RefusedConfig &c) {
        return os << c.name;
    }
};

class RefusedConfigCalibration : public ConfigCalibration,
                                 public testing::WithParamInterface<RefusedConfig> {};

// Refusal must come before the first write, so chip and block keep agreeing with each other. The
// number of reads shows at which point the procedure gave up: 0 for inputs refused outright, 3 for
// those refused once the pulse constant is worked out.
TEST_P(RefusedConfigCalibration, WritesNothingToChipOrBlock) {
    const RefusedConfig c = GetParam();
    h.inst.config.voltage_channel_factor = c.factor;
    h.inst.config.current_channel_factor = c.factor;
    ASSERT_FALSE(
        rn8209_calibration_one_phase_config_param(&h.inst, c.current_rating, c.pulses_per_kwh));
    const std::vector<Op> reads{R(kCurrentA), R(kVoltage), R(kSyscon)};
    // The expected traffic is the first c.reads entries of the normal opening reads, so a refusal
    // that came earlier or later would fail here.
    EXPECT_EQ(traffic(), std::vector<Op>(reads.begin(), reads.begin() + c.reads));
    EXPECT_EQ(chip(kPulseConst), 0x1000u);  // reset value untouched
    const rn8209_param_block_t zero{};
    EXPECT_EQ(std::memcmp(&zero, &h.inst.params, sizeof zero), 0);
}

// The limits are tested from just outside or well beyond: 9999 is 0.9999 A, below the smallest
// rating of 1 A, and 70000 doesn't fit a 16-bit field, whose largest value is 65535. A meter
// constant of 0 passes these first checks and is refused only after the three reads.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedConfigCalibration,
    testing::Values(RefusedConfig{"UnitFactorsOverflowThePulseConstant", 1.0f, 50000, 3200, 3},
                    RefusedConfig{"RatedCurrentBelowOneAmpere", 0.2f, 9999, 3200, 0},
                    RefusedConfig{"MeterConstantTooWideForTheBlock", 0.2f, 50000, 70000, 0},
                    RefusedConfig{"NoMeterConstant", 0.2f, 50000, 0, 3},
                    RefusedConfig{"ZeroFactorsGiveNoPulseConstant", 0.0f, 50000, 3200, 3}),
    rn8209_test::CaseName());

// ---- RMS offset ----

struct RmsOffsetCase {
    // Zero selects channel A, and the tests expect any other value to select channel B; the table
    // includes 7 to show that 1 isn't special.
    uint8_t channel;
    std::array<uint32_t, 6> readings;
    uint16_t expected;
    friend std::ostream &operator<<(std::ostream &os, const RmsOffsetCase &c) {
        return os << "channel " << int{c.channel} << ", readings from " << c.readings[0];
    }
};

class RmsOffsetCalibration : public Calibration, public testing::WithParamInterface<RmsOffsetCase> {
  protected:
    // The bench changes the reading during each pause after a sample.
    static void next_reading(uint16_t ms) {
        // This hook takes the place of the harness's own, so it has to record the pause itself, or
        // the check of h.delays would find nothing.
        self->h.delays.push_back(ms);
        // Only sample intervals advance the reading; the settle pause after clearing the offset
        // leaves readings[0] in place for the first sample. The bound keeps the sixth pause, which
        // follows the last sample, from indexing past the array.
        if (ms == kSample && self->sample + 1 < self->readings.size())
            self->pin(self->rms_reg, self->readings[++self->sample]);
    }

    // The driver's delay hook is a plain function pointer without a context argument, so the
    // static function reaches the running fixture through this pointer. It must be set before the
    // hook can be called.
    static inline RmsOffsetCalibration *self = nullptr;
    std::array<uint32_t, 6> readings{};
    std::size_t sample = 0;
    uint8_t rms_reg = 0;
};

// Feeds six separate readings and checks the one offset made from their average. For 300, 301,
// 299, 300, 300, 300 the average is 300, so the result is the 0xFEA0 that a steady 300 also gives.
TEST_P(RmsOffsetCalibration, CancelsTheAverageResidualReading) {
    const RmsOffsetCase c = GetParam();
    const bool a = c.channel == 0;
    const uint8_t offset_reg = a ? kRmsOffsetA : kRmsOffsetB;
    self = this;
    readings = c.readings;
    rms_reg = a ? kCurrentA : kCurrentB;
    pin(rms_reg, readings[0]);
    // Installed after the first reading is pinned and self is set, because the very first pause
    // already runs through it.
    h.inst.delay_ms = &RmsOffsetCalibration::next_reading;
    fill_params(0x5A);

    ASSERT_TRUE(rn8209_calibration_one_phase_effective_value(&h.inst, c.channel));

    std::vector<Op> expected{W(offset_reg, 0), R(rms_reg)};
    repeat(expected, 6, {R(rms_reg)});
    repeat(expected, 1, {W(offset_reg, c.expected), R(rms_reg)});
    EXPECT_EQ(traffic(), expected);
    EXPECT_EQ(h.delays, pauses({{kSettle, 1}, {kSample, 6}, {kSettle, 1}}));
    EXPECT_EQ(chip(offset_reg), c.expected);
    EXPECT_EQ(a ? h.inst.params.current_rms_offset_a : h.inst.params.current_rms_offset_b,
              c.expected);
    // The other channel's field must still hold the fill pattern, two bytes of 0x5A.
    EXPECT_EQ(a ? h.inst.params.current_rms_offset_b : h.inst.params.current_rms_offset_a, 0x5A5A);
}

// The programmed value is the ones' complement of reading² / 256 with the fraction dropped. A
// reading of 0 therefore gives ~0 = 0xFFFF, not 0, and serves as the edge case of the table.
INSTANTIATE_TEST_SUITE_P(Table, RmsOffsetCalibration,
                         testing::Values(RmsOffsetCase{0, {100, 100, 100, 100, 100, 100}, 0xFFD8},
                                         RmsOffsetCase{1, {0, 0, 0, 0, 0, 0}, 0xFFFF},
                                         RmsOffsetCase{0, {300, 301, 299, 300, 300, 300}, 0xFEA0},
                                         RmsOffsetCase{7, {300, 301, 299, 300, 300, 300}, 0xFEA0}),
                         rn8209_test::CaseName());

// ---- Gain and conversion coefficients ----

// A reference of 256 V and 4 A with a coefficient of 2^-18 expects the power reading 2^28; a
// voltage reading of 2^22 and a current reading of 2^21 match it exactly (err 0).
constexpr uint32_t kGainVoltageRef = 2560000;
// References are in units of 0.0001 V and 0.0001 A, so 2560000 is 256 V and 40000 is 4 A, or 1024
// W together.
constexpr uint32_t kGainCurrentRef = 40000;
// 1024 W divided by 2^-18 W per count is 2^10 × 2^18 = 2^28 counts. Powers of two keep the float
// arithmetic exact, so the case without error must give a gain of exactly 0.
constexpr float kGainCoefficient = 0x1p-18f;
// Voltage times current is scaled down by 2^15 to a power reading: 2^22 × 2^21 / 2^15 = 2^28, the
// expected value.
constexpr uint32_t kGainVoltageReading = 1u << 22;

struct GainCase {
    uint8_t channel;
    uint32_t current_reading;  // 2^21 scaled by 1 + err
    uint16_t expected;
    friend std::ostream &operator<<(std::ostream &os, const GainCase &c) {
        return os << "channel " << int{c.channel} << ", current " << c.current_reading;
    }
};

class GainCalibration : public Calibration, public testing::WithParamInterface<GainCase> {};

// The procedure samples twice. The first six pairs, taken with the gain cleared, give the error
// and the new gain; six more pairs follow once the gain is programmed. Only the voltage and
// current registers are pinned, so the expected gain follows from their product and not from the
// power register that is also read.
TEST_P(GainCalibration, CancelsTheErrorAndDerivesTheCoefficients) {
    const GainCase c = GetParam();
    const bool a = c.channel == 0;
    const uint8_t gain_reg = a ? kGainA : kGainB;
    const uint8_t power_reg = a ? kPowerA : kPowerB;
    const uint8_t current_reg = a ? kCurrentA : kCurrentB;
    pin(kVoltage, kGainVoltageReading);
    pin(current_reg, c.current_reading);
    set_power_coefficient(kGainCoefficient);

    ASSERT_TRUE(rn8209_calibration_one_phase_active_power_gain(&h.inst, c.channel, kGainVoltageRef,
                                                               kGainCurrentRef));

    // Clearing the gain first matters: an old correction still in force would be measured as part
    // of the error.
    std::vector<Op> expected{W(gain_reg, 0), R(power_reg), R(kReactive)};
    repeat(expected, 6, {R(kVoltage), R(current_reg)});
    repeat(expected, 1, {W(gain_reg, c.expected), R(power_reg), R(kReactive)});
    repeat(expected, 6, {R(kVoltage), R(current_reg)});
    EXPECT_EQ(traffic(), expected);
    EXPECT_EQ(h.delays, pauses({{kSettle, 1}, {kSample, 6}, {kSettle, 1}, {kSample, 6}}));
    EXPECT_EQ(chip(gain_reg), c.expected);
    const rn8209_param_block_t &p = h.inst.params;
    EXPECT_EQ(a ? p.active_power_gain_a : p.active_power_gain_b, c.expected);
    EXPECT_EQ(p.voltage_coefficient, 0x1p-14f);  // 256 V over 2^22
    // The reference of 4 A divided by the pinned current reading, so the coefficient follows the
    // reading even in the cases where the reading is off by one percent.
    EXPECT_FLOAT_EQ(a ? p.current_coefficient_a : p.current_coefficient_b,
                    4.0f / static_cast<float>(c.current_reading));
}

// The gain is -err / (1 + err) × 2^15, rounded down. An err of 0.01 gives -324.4, stored as -325 =
// 0xFEBB; an err of -0.01 gives 330.99, stored as 330 = 0x014A. The two results differ in size
// because the error is divided by 1 + err.
INSTANTIATE_TEST_SUITE_P(Table, GainCalibration,
                         testing::Values(GainCase{0, 2118124, 0xFEBB},  // err 0.01
                                         GainCase{0, 2076180, 0x014A},  // err -0.01
                                         GainCase{0, 1u << 21, 0x0000},
                                         GainCase{1, 2118124, 0xFEBB}),
                         rn8209_test::CaseName());

// A zero reading can't serve as a divisor or as a power estimate, so the procedure gives up after
// the first pair instead of averaging it in. The gain register has been cleared by then and isn't
// restored, while the block keeps the old 0x1234: after this failure chip and block disagree.
TEST_F(Calibration, GainFailsOnAZeroCurrentReadingAndKeepsTheField) {
    pin(kVoltage, kGainVoltageReading);
    pin(kCurrentA, 0);
    set_power_coefficient(kGainCoefficient);
    h.inst.params.active_power_gain_a = 0x1234;
    pin(kGainA, 0x1234);
    EXPECT_FALSE(rn8209_calibration_one_phase_active_power_gain(&h.inst, 0, kGainVoltageRef,
                                                                kGainCurrentRef));
    EXPECT_EQ(traffic(),
              (std::vector<Op>{W(kGainA, 0), R(kPowerA), R(kReactive), R(kVoltage), R(kCurrentA)}));
    EXPECT_EQ(chip(kGainA), 0u);
    EXPECT_EQ(h.inst.params.active_power_gain_a, 0x1234);
}

// This procedure only reads: it programs no register and needs no settle pause. The coefficients
// are reference over reading, 220 V / 1000000 = 0.00022 and 5 A / 500000 = 0.00001, and the
// current coefficient of the channel not asked for stays at 0.
TEST_F(Calibration, ConversionCoefficientsFromSixReadings) {
    pin(kVoltage, 1000000);
    pin(kCurrentB, 500000);
    ASSERT_TRUE(rn8209_calibration_one_phase_voltage_current_conversion_coefficient(
        &h.inst, 1, 2200000, 50000));
    std::vector<Op> expected;
    repeat(expected, 6, {R(kVoltage), R(kCurrentB)});
    EXPECT_EQ(traffic(), expected);
    EXPECT_EQ(h.delays, pauses({{kSample, 6}}));
    EXPECT_EQ(h.inst.params.voltage_coefficient, 0.00022f);
    EXPECT_EQ(h.inst.params.current_coefficient_b, 1e-05f);
    EXPECT_EQ(h.inst.params.current_coefficient_a, 0.0f);
}

// Voltage and current are read as a pair before either is judged, so the current read still
// appears although the voltage was already 0. The procedure then stops before its first pause and
// leaves the stored coefficient alone.
TEST_F(Calibration, ConversionFailsOnAZeroVoltageReading) {
    pin(kVoltage, 0);
    pin(kCurrentA, 500000);
    h.inst.params.voltage_coefficient = 1.5f;
    EXPECT_FALSE(rn8209_calibration_one_phase_voltage_current_conversion_coefficient(
        &h.inst, 0, 2200000, 50000));
    EXPECT_EQ(traffic(), (std::vector<Op>{R(kVoltage), R(kCurrentA)}));
    EXPECT_TRUE(h.delays.empty());
    EXPECT_EQ(h.inst.params.voltage_coefficient, 1.5f);
}

// ---- Active-power phase ----

// A coefficient of 2^-10 and a reference of 976.5625 W expect the reading 1000000 exactly.
constexpr float kPhaseCoefficient = 0x1p-10f;
// The reference is in units of 0.0001 W: 976.5625 W divided by 2^-10 W per count gives 1000000
// counts.
constexpr uint32_t kPhaseReference = 9765625;

struct ActivePhaseCase {
    uint8_t channel;
    int32_t reading;
    // The register holds a signed step count in eight bits, so 0xEF stands for -17.
    uint8_t expected;
    friend std::ostream &operator<<(std::ostream &os, const ActivePhaseCase &c) {
        return os << "channel " << int{c.channel} << ", reading " << c.reading;
    }
};

class ActivePhaseCalibration : public Calibration,
                               public testing::WithParamInterface<ActivePhaseCase> {};

// The phase register is cleared and left to settle, then one power reading decides the angle, with
// no averaging. After programming, the phase register is read once more as an operation of its
// own, besides the read-back that belongs to the write.
TEST_P(ActivePhaseCalibration, ProgramsTheAngleInSteps) {
    const ActivePhaseCase c = GetParam();
    const bool a = c.channel == 0;
    const uint8_t phase_reg = a ? kPhaseA : kPhaseB;
    const uint8_t power_reg = a ? kPowerA : kPowerB;
    pin(power_reg, as_register(c.reading));
    set_power_coefficient(kPhaseCoefficient);

    ASSERT_TRUE(
        rn8209_calibration_one_phase_active_power_phase(&h.inst, c.channel, kPhaseReference));

    EXPECT_EQ(traffic(), (std::vector<Op>{W(phase_reg, 0), R(power_reg), R(kReactive), R(power_reg),
                                          W(phase_reg, c.expected), R(power_reg), R(phase_reg),
                                          R(power_reg), R(kReactive)}));
    EXPECT_EQ(h.delays, pauses({{kSettle, 3}}));
    EXPECT_EQ(chip(phase_reg), c.expected);
    EXPECT_EQ(a ? h.inst.params.active_power_phase_a : h.inst.params.active_power_phase_b,
              c.expected);
}

// The angle is asin(-err / 1.732) in steps of 0.02 degrees, rounded down. A reading of 1010000 has
// err 0.01, which gives about -0.33 degrees or -16.5 steps, stored as -17 = 0xEF; 990000 gives
// +16.5, stored as 16 = 0x10. At 1050000 it is -82.7, stored as -83 = 0xAD.
INSTANTIATE_TEST_SUITE_P(Table, ActivePhaseCalibration,
                         testing::Values(ActivePhaseCase{0, 1010000, 0xEF},
                                         ActivePhaseCase{0, 990000, 0x10},
                                         ActivePhaseCase{0, 1050000, 0xAD},
                                         ActivePhaseCase{0, 1000000, 0x00},
                                         ActivePhaseCase{1, 1010000, 0xEF}),
                         rn8209_test::CaseName());

struct RefusedPhaseCase {
    const char *name;
    int32_t reading;
    // The unrounded value the procedure reports in its error record, which is why it is a float
    // and is compared with a tolerance.
    float needed;  // steps of 0.02 degrees, to 0.01
    friend std::ostream &operator<<(std::ostream &os, const RefusedPhaseCase &c) {
        return os << c.name;
    }
};

class RefusedActivePhase : public Calibration,
                           public testing::WithParamInterface<RefusedPhaseCase> {};

// Readings that need more than the register's -128 to 127 steps: the low 8 bits of the value
// would program a wrong angle (0xE3 for a reading of 0), so nothing is programmed.
TEST_P(RefusedActivePhase, ProgramsNoAngleAndSaysWhatItNeeded) {
    const RefusedPhaseCase c = GetParam();
    pin(kPowerA, as_register(c.reading));
    set_power_coefficient(kPhaseCoefficient);
    // A recognisable old value, so that the check below can tell a kept field from one that was
    // cleared along with the register.
    h.inst.params.active_power_phase_a = 0x5A;

    // Refusal comes after the register was cleared and read, so the chip is left with phase 0
    // while the block keeps its old value. The single settle pause is the one that follows the
    // clearing write.
    ASSERT_FALSE(rn8209_calibration_one_phase_active_power_phase(&h.inst, 0, kPhaseReference));

    EXPECT_EQ(traffic(), (std::vector<Op>{W(kPhaseA, 0), R(kPowerA), R(kReactive), R(kPowerA)}));
    EXPECT_EQ(h.delays, pauses({{kSettle, 1}}));
    EXPECT_EQ(chip(kPhaseA), 0u);
    EXPECT_EQ(h.inst.params.active_power_phase_a, 0x5A);
    rn8209_calibration_error_t error{};
    // The error record names the register and the range it can hold next to the step count needed,
    // so a caller can tell an angle out of range from a failed exchange.
    ASSERT_TRUE(rn8209_calibration_last_error(&h.inst, &error));
    EXPECT_EQ(error.reg, static_cast<uint32_t>(RN8209_REG_ACTIVE_POWER_PHASE_A));
    EXPECT_NEAR(error.needed, c.needed, 0.01f);
    EXPECT_EQ(error.minimum, -128);
    EXPECT_EQ(error.maximum, 127);

    // The next call starts with a clear record.
    EXPECT_FALSE(rn8209_calibration_one_phase_active_power_phase(&h.inst, 0, 0));
    EXPECT_FALSE(rn8209_calibration_last_error(&h.inst, &error));
}

// Readings of -1000000 and 3000000 have errors of -2 and 2, beyond what the arcsine accepts, and
// are held at 90 degrees: 90 / 0.02 = 4500 steps either way. A reading of 0 has err -1 and needs
// asin(1 / 1.732), about 35.27 degrees or 1763.28 steps.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedActivePhase,
    testing::Values(RefusedPhaseCase{"NegativeReadingNoAngleExplains", -1000000, 4500.0f},
                    RefusedPhaseCase{"ThreeTimesTheExpectedPower", 3000000, -4500.0f},
                    RefusedPhaseCase{"NoPowerAtAll", 0, 1763.28f}),
    rn8209_test::CaseName());

TEST_F(Calibration, ActivePhaseStopsAtAFailedRead) {
    set_power_coefficient(kPhaseCoefficient);
    h.inst.params.active_power_phase_a = 0x22;
    ReplyScript script(h.inst);
    // The lost register isn't the one the angle is computed from. Its read after the clearing
    // write is still required to succeed, so the procedure ends there with the phase at 0 and the
    // stored field unchanged.
    script.lose(RN8209_REG_REACTIVE_POWER, ReplyScript::kForever);
    EXPECT_FALSE(rn8209_calibration_one_phase_active_power_phase(&h.inst, 0, kPhaseReference));
    EXPECT_EQ(chip(kPhaseA), 0u);
    EXPECT_EQ(h.inst.params.active_power_phase_a, 0x22);
    EXPECT_EQ(h.delays, pauses({{kSettle, 1}}));
}

// ---- Reactive phase ----

struct ReactivePhaseCase {
    uint8_t channel;
    int32_t reading;
    uint16_t expected;
    friend std::ostream &operator<<(std::ostream &os, const ReactivePhaseCase &c) {
        return os << "channel " << int{c.channel} << ", reading " << c.reading;
    }
};

class ReactivePhaseCalibration : public Calibration,
                                 public testing::WithParamInterface<ReactivePhaseCase> {};

// The expected reading is 1000 / 0.001 = 1000000 counts, as the reference 10000000 is in units of
// 0.0001. The sequence clears the register, reads, computes and programs, with one settle pause
// after each write.
TEST_P(ReactivePhaseCalibration, ProgramsTheCorrection) {
    const ReactivePhaseCase c = GetParam();
    pin(kReactive, as_register(c.reading));
    set_power_coefficient(0.001f);

    ASSERT_TRUE(rn8209_calibration_one_phase_reactive_power_phase(&h.inst, c.channel, 10000000));

    // One reactive phase register whatever the channel; channel A's power is read.
    EXPECT_EQ(traffic(), (std::vector<Op>{W(kReactivePhase, 0), R(kPowerA), R(kReactive),
                                          R(kPowerA), R(kReactive), W(kReactivePhase, c.expected),
                                          R(kPowerA), R(kReactive)}));
    EXPECT_EQ(h.delays, pauses({{kSettle, 2}}));
    EXPECT_EQ(chip(kReactivePhase), c.expected);
    EXPECT_EQ(h.inst.params.reactive_power_phase, c.expected);
}

// The correction is err × 2^15 / 1.732, rounded down, with the same sign as the error, unlike the
// active phase. An err of 0.01 gives 189.2, stored as 189 = 0x00BD; -0.01 gives -189.2, stored as
// -190 = 0xFF42. Channel 1 gives the same value as channel 0.
INSTANTIATE_TEST_SUITE_P(Table, ReactivePhaseCalibration,
                         testing::Values(ReactivePhaseCase{0, 1010000, 0x00BD},
                                         ReactivePhaseCase{0, 990000, 0xFF42},
                                         ReactivePhaseCase{0, 1000000, 0x0000},
                                         ReactivePhaseCase{1, 1010000, 0x00BD}),
                         rn8209_test::CaseName());

// ---- Power offsets ----

struct OffsetCase {
    // Chooses between the two offset procedures, which share one sequence and differ in the
    // register sampled and the register and field written.
    bool reactive;
    uint8_t channel;
    int32_t reading;
    uint16_t expected;
    friend std::ostream &operator<<(std::ostream &os, const OffsetCase &c) {
        return os << (c.reactive ? "reactive" : "active") << " channel " << int{c.channel}
                  << ", reading " << c.reading;
    }
};

class OffsetCalibration : public Calibration, public testing::WithParamInterface<OffsetCase> {};

TEST_P(OffsetCalibration, ProgramsTheShortfallOfTwentyReadings) {
    const OffsetCase c = GetParam();
    const bool a = c.channel == 0;
    const uint8_t power_reg = a ? kPowerA : kPowerB;
    const uint8_t offset_reg = c.reactive ? (a ? kReactiveOffsetA : kReactiveOffsetB)
                                          : (a ? kActiveOffsetA : kActiveOffsetB);
    // Reactive power has a single result register for both channels, so the reactive procedure
    // samples the same address for channel B, while its offset register still depends on the
    // channel.
    const uint8_t sampled = c.reactive ? kReactive : power_reg;
    pin(sampled, as_register(c.reading));
    // The fill has to come before the coefficient is set, since it covers every byte of the block,
    // the coefficient included.
    fill_params(0x5A);
    set_power_coefficient(0.0001f);

    const bool ok =
        c.reactive ? rn8209_calibration_one_phase_reactive_power_offset(&h.inst, c.channel, 1000)
                   : rn8209_calibration_one_phase_active_power_offset(&h.inst, c.channel, 1000);
    ASSERT_TRUE(ok);

    std::vector<Op> expected{W(offset_reg, 0), R(power_reg), R(kReactive)};
    repeat(expected, 20, {R(sampled)});
    repeat(expected, 1, {W(offset_reg, c.expected), R(power_reg), R(kReactive)});
    EXPECT_EQ(traffic(), expected);
    EXPECT_EQ(h.delays, pauses({{kSettle, 1}, {kSample, 20}, {kSettle, 1}}));
    EXPECT_EQ(chip(offset_reg), c.expected);
    const rn8209_param_block_t &p = h.inst.params;
    const std::array<uint16_t, 4> fields{p.active_power_offset_a, p.active_power_offset_b,
                                         p.reactive_power_offset_a, p.reactive_power_offset_b};
    // Index into the four fields above: reactive adds 2 and channel B adds 1, so reactive channel
    // B is field 3. The loop then expects the new value there and the fill pattern in the other
    // three.
    const std::size_t written = (c.reactive ? 2u : 0u) + (a ? 0u : 1u);
    for (std::size_t i = 0; i < fields.size(); ++i)
        EXPECT_EQ(fields[i], i == written ? c.expected : 0x5A5A) << i;
}

// Signed 16-bit results: 1000 - 1010 = -10 is 0xFFF6, and 1000 - 990 is 0x000A. A reading of -5
// needs 1005 = 0x03ED, which shows that negative readings are averaged as signed numbers.
INSTANTIATE_TEST_SUITE_P(
    Table, OffsetCalibration,
    testing::Values(OffsetCase{false, 0, 1010, 0xFFF6}, OffsetCase{false, 0, 990, 0x000A},
                    OffsetCase{false, 0, 1000, 0x0000}, OffsetCase{false, 0, -5, 0x03ED},
                    OffsetCase{false, 1, 990, 0x000A}, OffsetCase{true, 0, 1010, 0xFFF6},
                    OffsetCase{true, 0, -5, 0x03ED}, OffsetCase{true, 1, 990, 0x000A}),
    rn8209_test::CaseName());

// ---- Opening and closing ----

constexpr uint32_t kSector = 4096;
// First and last address of one unbroken run of 15 registers, both included. Opening zeroes this
// run and closing programs it from the parameter block, in rising address order.
constexpr std::array<uint8_t, 2> kCalibrationRange{kPulseConst, kCfg10};

// Entry i belongs to the register at kPulseConst + i. An empty initialiser gives fifteen zeros,
// which is the traffic of opening and also that of closing straight after it.
std::vector<Op> calibration_register_writes(const std::array<uint32_t, 15> &values) {
    std::vector<Op> ops;
    for (uint8_t a = kCalibrationRange[0]; a <= kCalibrationRange[1]; ++a)
        ops.push_back(W(a, values[a - kCalibrationRange[0]]));
    return ops;
}

class CalibrationStartFinish : public Calibration {
  protected:
    // Reads the emulated flash directly, not through the driver's hooks, so checking contents
    // doesn't add to h.flash_ops.
    std::vector<uint8_t> flash_bytes(uint32_t address, uint32_t length) {
        std::vector<uint8_t> out(length);
        flash_read(&h.flash, address, out.data(), length);
        return out;
    }
    // The 52-byte block as stored when no procedure has filled in a field. The last byte is the
    // complement of the sum of the 51 before it: 0x82 + 0x09 = 0x8B, and ~0x8B = 0x74.
    std::vector<uint8_t> sealed_empty_block() {
        std::vector<uint8_t> block(52, 0);
        block[0] = 0x82;
        block[1] = 0x09;
        block[51] = 0x74;
        return block;
    }
    // Erased flash reads as 0xFF in every byte, so this also shows that nothing was programmed in
    // the range, except for data that is itself 0xFF.
    bool all_erased(uint32_t address, uint32_t length) {
        const std::vector<uint8_t> bytes = flash_bytes(address, length);
        for (uint8_t b : bytes) {
            if (b != 0xFF)
                return false;
        }
        return true;
    }
    std::vector<uint8_t> written_addresses() const { return written_addresses_of(h); }
    // Counts reads through operations(), so the status reads that belong to handshakes are not
    // included.
    std::size_t meter_status_reads() const {
        std::size_t n = 0;
        for (const Op &op : traffic())
            n += op == R(kMeterStatus) ? 1 : 0;
        return n;
    }
    // Lets the chip finish its register checksum after the writes of opening; the serial link
    // would pace that time, the harness's virtual clock stands still between frames.
    void let_checksum_settle() { msleep(RN8209_CAL_SETTLE_MS); }
};

// Starts from a used meter, with an old record in flash, a filled block and nonzero registers, and
// expects all three to be wiped. The registers are written once each, with no read of the meter
// status and no pause.
TEST_F(CalibrationStartFinish, OpeningErasesTheFlashAndZeroesBlockAndRegisters) {
    const std::vector<uint8_t> old_record(256, 0x11);
    flash_write_page(&h.flash, 5 * kSector, old_record.data(), 256);
    fill_params(0x5A);
    h.inst.state = RN8209_STATE_READY;
    for (uint8_t a = kCalibrationRange[0]; a <= kCalibrationRange[1]; ++a)
        pin(a, 0x33);

    ASSERT_TRUE(rn8209_calibration_init(&h.inst));

    EXPECT_EQ(h.inst.state, RN8209_STATE_CALIBRATING);
    // The check must stop the test on a mismatch, because the loop below indexes 256 entries. One
    // erase per sector means the last one starts at 255 × 4096 = 1044480.
    ASSERT_EQ(h.flash_ops.size(), 256u);
    for (uint32_t i = 0; i < 256; ++i) {
        EXPECT_EQ(h.flash_ops[i].kind, 'e');
        EXPECT_EQ(h.flash_ops[i].address, i * kSector);
    }
    EXPECT_TRUE(all_erased(0, FLASH_TOTAL_SIZE));
    EXPECT_EQ(traffic(), calibration_register_writes({}));
    EXPECT_TRUE(h.delays.empty());
    for (uint8_t a = kCalibrationRange[0]; a <= kCalibrationRange[1]; ++a)
        EXPECT_EQ(chip(a), 0u) << int{a};
    const rn8209_param_block_t zero{};
    EXPECT_EQ(std::memcmp(&zero, &h.inst.params, sizeof zero), 0);
}

// The return value reports the failed register writes, but flash and block are wiped all the same
// and the state stays at calibrating. A false result from opening therefore doesn't mean that the
// old data is still there.
TEST_F(CalibrationStartFinish, OpeningWithASilentChipStillErasesAndClears) {
    fill_params(0x5A);
    h.chip_connected = false;
    EXPECT_FALSE(rn8209_calibration_init(&h.inst));
    EXPECT_EQ(h.inst.state, RN8209_STATE_CALIBRATING);
    EXPECT_EQ(h.flash_ops.size(), 256u);
    const rn8209_param_block_t zero{};
    EXPECT_EQ(std::memcmp(&zero, &h.inst.params, sizeof zero), 0);
}

TEST_F(CalibrationStartFinish, OpeningRefusesAFlashWithoutRecordSlots) {
    // Sectors 0 to 3 hold the two block copies and the two bitmap copies, and record slots begin
    // at sector 4, so four sectors leave no room for a record. The refusal comes before any erase
    // or register write, though the state has already changed.
    h.inst.flash_sector_count = 4;
    EXPECT_FALSE(rn8209_calibration_init(&h.inst));
    EXPECT_EQ(h.inst.state, RN8209_STATE_CALIBRATING);
    EXPECT_TRUE(h.flash_ops.empty());
    EXPECT_TRUE(h.frames_written.empty());
}

struct FreshRecordCase {
    bool with_crc;
    // The check word expected in the fresh record: computed through the hook when there is one,
    // otherwise the driver's fixed marker for a record without a CRC.
    uint32_t check;
    friend std::ostream &operator<<(std::ostream &os, const FreshRecordCase &c) {
        return os << (c.with_crc ? "with" : "without") << " crc32 hook";
    }
};

class CalibrationClosedRightAfterOpening : public CalibrationStartFinish,
                                           public testing::WithParamInterface<FreshRecordCase> {};

// Closing with nothing calibrated still has to leave a complete flash image: two equal sealed
// blocks, two bitmaps and one record with zero pulses.
TEST_P(CalibrationClosedRightAfterOpening, SealsAnEmptyBlockAndWritesAFreshRecord) {
    // Binds the hooks again with or without the CRC function. This has to happen before opening,
    // so that the whole session runs on one set of hooks.
    DriverHarness::bind(h.inst, GetParam().with_crc);
    ASSERT_TRUE(rn8209_calibration_init(&h.inst));
    let_checksum_settle();
    forget_traffic();

    ASSERT_TRUE(rn8209_calibration_finish(&h.inst));

    EXPECT_EQ(h.inst.state, RN8209_STATE_IDLE);
    EXPECT_EQ(flash_bytes(0, 52), sealed_empty_block());
    EXPECT_EQ(flash_bytes(2 * kSector, 52), sealed_empty_block());
    EXPECT_EQ(h.inst.params.check_byte, 0x74);

    // Block copies, then bitmap copy A, slot 0 and bitmap copy B, before anything is read back.
    ASSERT_GE(h.flash_ops.size(), 5u);
    // Address and length of each write, in order. Each bitmap copy is one byte long, and the two
    // lie on either side of the record write, so an interruption between them leaves copies that
    // differ.
    const std::array<std::pair<uint32_t, uint32_t>, 5> writes{
        {{0, 52}, {2 * kSector, 52}, {kSector, 1}, {4 * kSector, 256}, {3 * kSector, 1}}};
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(h.flash_ops[i].kind, 'w') << i;
        EXPECT_EQ(h.flash_ops[i].address, writes[i].first) << i;
        EXPECT_EQ(h.flash_ops[i].length, writes[i].second) << i;
    }
    // Slot 0 is marked by clearing the top bit of the first bitmap byte, 0xFF to 0x7F. Programming
    // flash can only turn ones into zeros, so marking a slot in this way needs no erase.
    EXPECT_EQ(flash_bytes(kSector, 2), (std::vector<uint8_t>{0x7F, 0xFF}));
    EXPECT_EQ(flash_bytes(3 * kSector, 2), (std::vector<uint8_t>{0x7F, 0xFF}));

    rn8209_energy_record_t fresh{};
    flash_read(&h.flash, 4 * kSector, reinterpret_cast<uint8_t *>(&fresh), sizeof fresh);
    EXPECT_EQ(fresh.marker, 1u);
    const std::vector<uint8_t> pulses(reinterpret_cast<uint8_t *>(fresh.pulses),
                                      reinterpret_cast<uint8_t *>(fresh.pulses) + 160);
    EXPECT_EQ(pulses, std::vector<uint8_t>(160, 0));
    EXPECT_EQ(std::vector<uint8_t>(fresh.reserved, fresh.reserved + 88),
              std::vector<uint8_t>(88, 0xFF));
    EXPECT_EQ(fresh.check, GetParam().check);
    // Everything after the first 256-byte slot must still be erased: one record is written, not
    // one per slot.
    EXPECT_TRUE(all_erased(4 * kSector + 256, FLASH_TOTAL_SIZE - 4 * kSector - 256));

    std::vector<Op> expected = calibration_register_writes({});
    expected.push_back(R(kMeterStatus));
    EXPECT_EQ(traffic(), expected);
    // The checksum is the low 16 bits of the meter status. The driver keeps the value as its
    // reference after closing.
    EXPECT_EQ(h.inst.checksum, chip(kMeterStatus) & 0xFFFF);
    EXPECT_TRUE(h.delays.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, CalibrationClosedRightAfterOpening,
                         testing::Values(FreshRecordCase{true, 0x21F69BA5},
                                         FreshRecordCase{false, RN8209_NO_CRC_CHECK}),
                         rn8209_test::CaseName());

// Fields are set directly in the block, in place of running the procedures, to show that closing
// takes its values from the block and not from what the chip currently holds.
TEST_F(CalibrationStartFinish, ClosingProgramsAndStoresWhatTheProceduresRecorded) {
    ASSERT_TRUE(rn8209_calibration_init(&h.inst));
    h.inst.params.pulse_const = 7321;
    h.inst.params.active_power_phase_a = 0xEF;
    h.inst.params.reactive_power_offset_b = 0x03ED;
    h.inst.params.power_coefficient = 3.2017295e-05f;
    rn8209_emu_set_checksum_busy_ms(h.emu, 0);  // the checksum is ready at once
    forget_traffic();

    ASSERT_TRUE(rn8209_calibration_finish(&h.inst));

    // Fields that were never set remain 0 and are still written, so closing programs all fifteen
    // registers and not just the calibrated ones.
    std::array<uint32_t, 15> values{};
    values[kPulseConst - kCalibrationRange[0]] = 7321;
    values[kPhaseA - kCalibrationRange[0]] = 0xEF;
    values[kReactiveOffsetB - kCalibrationRange[0]] = 0x03ED;
    const std::vector<Op> writes = calibration_register_writes(values);
    const std::vector<Op> seen = traffic();
    // Only the first fifteen operations are compared, since the status reads follow them; this
    // check keeps the range below inside the list.
    ASSERT_GE(seen.size(), writes.size());
    EXPECT_EQ(std::vector<Op>(seen.begin(), seen.begin() + 15), writes);
    EXPECT_EQ(chip(kPulseConst), 7321u);
    EXPECT_EQ(chip(kPhaseA), 0xEFu);
    EXPECT_EQ(chip(kCfg10), 0u);

    std::vector<uint8_t> stored = flash_bytes(0, 52);
    EXPECT_EQ(std::memcmp(stored.data(), &h.inst.params, 52), 0);
    uint8_t sum = 0;
    // Recomputes the seal from the stored bytes: the complement of the 8-bit sum of the first 51.
    // The cast drops the carry at each step, as the byte arithmetic requires.
    for (std::size_t i = 0; i < 51; ++i)
        sum = static_cast<uint8_t>(sum + stored[i]);
    EXPECT_EQ(stored[51], static_cast<uint8_t>(~sum));
    EXPECT_EQ(flash_bytes(2 * kSector, 52), stored);
}

struct ChecksumWaitCase {
    // How many meter status reads find the checksum still being computed before one finds it
    // ready.
    int busy_reads;
    bool succeeds;
    size_t pauses;  // of 350 ms, after the first five reads
    friend std::ostream &operator<<(std::ostream &os, const ChecksumWaitCase &c) {
        return os << c.busy_reads << " busy reads";
    }
};

class CalibrationClosingChecksumWait : public CalibrationStartFinish,
                                       public testing::WithParamInterface<ChecksumWaitCase> {};

// Five reads back to back, which cover the chip's busy time on a link that paces every frame;
// then, for a faster link, start-up's wait: up to ten reads 350 ms apart.
TEST_P(CalibrationClosingChecksumWait, ReadsFiveTimesWithoutPauseThenAsStartUpDoes) {
    const ChecksumWaitCase c = GetParam();
    ASSERT_TRUE(rn8209_calibration_init(&h.inst));
    let_checksum_settle();
    // Bit 16 of the meter status is the busy flag here: the pinned 0x00ABCD is ready, and the
    // scripted 0x01ABCD is the same checksum with the flag set. The script answers first, and the
    // pinned value shows once it has run out.
    pin(kMeterStatus, 0x00ABCD);
    ReplyScript script(h.inst);
    script.answer(RN8209_REG_METER_STATUS, 0x01ABCD, c.busy_reads);
    forget_traffic();

    EXPECT_EQ(rn8209_calibration_finish(&h.inst), c.succeeds);

    // A success takes one read more than the busy ones. A failure uses up all 5 + 10 = 15 reads.
    EXPECT_EQ(meter_status_reads(), c.succeeds ? static_cast<std::size_t>(c.busy_reads) + 1 : 15u);
    EXPECT_EQ(h.delays, std::vector<uint16_t>(c.pauses, 350));
    EXPECT_EQ(h.inst.state, c.succeeds ? RN8209_STATE_IDLE : RN8209_STATE_REG_ERROR);
    if (c.succeeds) {
        EXPECT_EQ(h.inst.checksum, 0xABCD);
    }
    // Block, bitmap bytes and record are written before the wait, whatever its outcome.
    EXPECT_EQ(flash_bytes(0, 52), sealed_empty_block());
    EXPECT_EQ(flash_bytes(kSector, 1), (std::vector<uint8_t>{0x7F}));
    EXPECT_FALSE(all_erased(4 * kSector, 256));
}

// Pauses lie between the ten spaced reads and not before the first. After 5 busy reads the sixth
// succeeds with no pause; after 7, reads six to eight are needed and two pauses lie between them;
// when all 15 are busy there are nine pauses.
INSTANTIATE_TEST_SUITE_P(Table, CalibrationClosingChecksumWait,
                         testing::Values(ChecksumWaitCase{0, true, 0}, ChecksumWaitCase{4, true, 0},
                                         ChecksumWaitCase{5, true, 0}, ChecksumWaitCase{7, true, 2},
                                         ChecksumWaitCase{15, false, 9}),
                         rn8209_test::CaseName());

// The chip stops answering as soon as a write frame for one register has gone out.
class SilencedAfterWrite {
  public:
    // The original hook is saved in the initialiser list, before the body replaces it. The statics
    // are set by the time a frame can be sent, since the driver isn't called in between.
    SilencedAfterWrite(DriverHarness &h, uint8_t address) : inner_(h.inst.serial_write) {
        harness_ = &h;
        address_ = address;
        h.inst.serial_write = &SilencedAfterWrite::write;
        self_ = this;
    }
    // Puts the saved hook back, so the object must be destroyed before the harness it was given.
    // Declaring it after the fixture's harness, as a local in the test body, ensures that.
    ~SilencedAfterWrite() { harness_->inst.serial_write = inner_; }
    // A copy would restore the hook on its own destruction while the first object was still meant
    // to be active, and self_ would go on pointing to only one of them.
    SilencedAfterWrite(const SilencedAfterWrite &) = delete;
    SilencedAfterWrite &operator=(const SilencedAfterWrite &) = delete;

  private:
    static uint8_t write(const uint8_t *buf, uint8_t count) {
        // The frame is passed on before the chip is cut off, so the write does arrive and it is
        // the read-back that gets no answer. The driver must treat that as a failed write.
        const uint8_t sent = self_->inner_(buf, count);
        if (count > 1 && buf[0] == (kWriteFlag | address_))
            harness_->chip_connected = false;
        return sent;
    }
    // The serial hook has no context argument, so the state it needs is static. Only one object of
    // this class can be active at a time.
    static inline SilencedAfterWrite *self_ = nullptr;
    static inline DriverHarness *harness_ = nullptr;
    static inline uint8_t address_ = 0;
    uint8_t (*inner_)(const uint8_t *, uint8_t);
};

// Shows the order inside closing: sealed blocks first, registers second, bitmap and record last. A
// register failure leaves both block copies in flash but no slot marked and no record, and the
// state tells the caller that the registers failed.
TEST_F(CalibrationStartFinish, ClosingStopsAtAFailingRegisterWriteWithTheBlockStored) {
    ASSERT_TRUE(rn8209_calibration_init(&h.inst));
    let_checksum_settle();
    forget_traffic();
    SilencedAfterWrite silenced(h, kPhaseA);

    EXPECT_FALSE(rn8209_calibration_finish(&h.inst));

    EXPECT_EQ(h.inst.state, RN8209_STATE_REG_ERROR);
    EXPECT_EQ(flash_bytes(0, 52), sealed_empty_block());
    EXPECT_EQ(flash_bytes(2 * kSector, 52), sealed_empty_block());
    EXPECT_TRUE(all_erased(kSector, 1));
    EXPECT_TRUE(all_erased(4 * kSector, 256));
    // The list ends at the failing register, so the nine registers after it were never attempted.
    // Retries of the last write count once.
    EXPECT_EQ(written_addresses(), (std::vector<uint8_t>{kPulseConst, kThreshold1, kThreshold2,
                                                         kGainA, kGainB, kPhaseA}));
}

// The failure hits the clearing write that opens the channel A offset stage. The configuration
// values were already stored in the block by then and stay there, although the call as a whole
// returns false.
TEST_F(ConfigCalibration, FailedRmsOffsetOfChannelALeavesTheConfigurationRecorded) {
    SilencedAfterWrite silenced(h, kRmsOffsetA);
    EXPECT_FALSE(rn8209_calibration_one_phase_config_param(&h.inst, 50000, 3200));
    EXPECT_EQ(h.inst.params.pulse_const, 7321);
    EXPECT_EQ(h.inst.params.start_threshold_2, 429);
    EXPECT_EQ(h.inst.params.meter_constant, 3200);
    EXPECT_EQ(h.inst.params.current_rms_offset_a, 0);
    const std::vector<uint8_t> written = written_addresses_of(h);
    EXPECT_EQ(written.back(), kRmsOffsetA);
    // A failure on channel A ends the procedure, so the offset of channel B isn't tried.
    EXPECT_EQ(std::count(written.begin(), written.end(), kRmsOffsetB), 0);
}

}  // namespace
