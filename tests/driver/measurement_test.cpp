// Measurement conversion: engineering units from the emulated chip at known operating points,
// the reading rules (bit 23, starting current, signed powers, zero period) and failed reads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include "driver/rn8209_driver.h"
#include "driver_harness.h"
#include "reply_script.h"
#include "support/chip_register_map.h"

namespace {

using rn8209_test::chip_address;
using rn8209_test::DriverHarness;
using rn8209_test::ReplyScript;

// The emulator's peek and poke take chip addresses, while ReplyScript is given the RN8209_REG_
// identifiers directly, so the registers the tests peek at are converted once here.
constexpr uint8_t kCurrentRms = chip_address(RN8209_REG_CURRENT_RMS_A);
constexpr uint8_t kVoltageRms = chip_address(RN8209_REG_VOLTAGE_RMS);
constexpr uint8_t kActivePower = chip_address(RN8209_REG_ACTIVE_POWER_A);
constexpr uint8_t kReactivePower = chip_address(RN8209_REG_REACTIVE_POWER);

class MeasurementTest : public testing::Test {
  protected:
    // The script attaches to h.inst, so h must be constructed first. Members are built in
    // declaration order, therefore h has to stay declared above script.
    MeasurementTest() : script(h.inst) {}

    DriverHarness h;
    ReplyScript script;
};

// ---- Engineering units at an operating point ----

struct OperatingPoint {
    const char *name;
    double voltage;
    double current;
    double phi_deg;  // current lags voltage; negative is capacitive
    double frequency;
};

// No reply is scripted in this suite: readings come from the emulator at the operating point, so
// scaling, sign and register choice are checked together.
class OperatingPointTest : public MeasurementTest,
                           public testing::WithParamInterface<OperatingPoint> {
  protected:
    // Coefficients that match the emulator's nominal front end with the board's SYSCON (gU 2, gI 8)
    // and zero gain and offset registers.
    void SetUp() override {
        const rn8209_emu_front_end_t fe = rn8209_emu_nominal_front_end();
        const double full_scale = 8388608.0;  // 2^23
        // One count of the voltage register is worth 220 V divided by the reading that 220 V
        // produces, vf * 2 * 2^23. The next line does the same for 1 A with a gain of 8.
        const double volts = 220.0 / (fe.vf * 2 * full_scale);
        const double amperes = 1.0 / (fe.cf_a * 8 * full_scale);
        h.inst.params.voltage_coefficient = static_cast<float>(volts);
        h.inst.params.current_coefficient_a = static_cast<float>(amperes);
        // The factor 32768 is 2^15: a power count stands for the product of a voltage and a
        // current count divided by 2^15. Two readings of 2^23 give 2^46 / 2^15 = 2^31, the limit
        // of the signed 32-bit power reading.
        h.inst.params.power_coefficient = static_cast<float>(volts * amperes * 32768.0);
        // 0.4 % of 10 A is a starting current of 0.04 A at most, well below the smallest load in
        // the table (0.5 A), so no case is cut to zero.
        h.inst.params.rated_current = 10;
        rn8209_emu_poke(h.emu, chip_address(RN8209_REG_SYSCON),
                        rn8209_test::nominal_config().syscon);

        const OperatingPoint &p = GetParam();
        // The members are filled by position, so the order matters. The third one has no
        // counterpart in OperatingPoint and stays 0.
        const rn8209_emu_operating_point_t op{p.voltage, p.current, 0.0, p.phi_deg, p.frequency};
        rn8209_emu_set_operating_point(h.emu, &op);
    }
};

// The tolerance is 0.05 % of scale, not of the expected value, because an expected value may be 0.
// At 220 V and 5 A the reactive power at unity is 0 var and is allowed 1100 * 0.0005 = 0.55 var of
// error.
void expect_within(double got, double expected, double scale, const char *what) {
    EXPECT_NEAR(got, expected, 0.0005 * scale) << what;
}

TEST_P(OperatingPointTest, ValuesMatchTheOperatingPoint) {
    const OperatingPoint &p = GetParam();
    ASSERT_TRUE(rn8209_calc_voltage(&h.inst));
    ASSERT_TRUE(rn8209_calc_current(&h.inst));
    ASSERT_TRUE(rn8209_calc_frequency(&h.inst));
    ASSERT_TRUE(rn8209_calc_active_power(&h.inst));
    ASSERT_TRUE(rn8209_calc_reactive_power(&h.inst));
    // Apparent power and power factor work on the values left by the calls above, so they must
    // come after voltage, current and active power.
    ASSERT_TRUE(rn8209_calc_apparent_power(&h.inst));
    ASSERT_TRUE(rn8209_calc_power_factor(&h.inst));

    // A positive angle is a lagging current and gives positive reactive power. The capacitive case
    // has 230 * 2.5 = 575 VA at -36.87 degrees, which makes 460 W and -345 var.
    const double phi = p.phi_deg * std::numbers::pi / 180.0;
    const double apparent = p.voltage * p.current;
    expect_within(h.inst.voltage, p.voltage, p.voltage, "voltage");
    expect_within(h.inst.current, p.current, p.current, "current");
    expect_within(h.inst.frequency, p.frequency, p.frequency, "frequency");
    expect_within(h.inst.active_power, apparent * std::cos(phi), apparent, "active power");
    expect_within(h.inst.reactive_power, apparent * std::sin(phi), apparent, "reactive power");
    expect_within(h.inst.apparent_power, apparent, apparent, "apparent power");
    expect_within(h.inst.power_factor, std::cos(phi), 1.0, "power factor");
    // The raw fields must equal the chip registers exactly. The tolerance above covers the
    // conversion only.
    EXPECT_EQ(h.inst.voltage_raw, rn8209_emu_peek(h.emu, kVoltageRms));
    EXPECT_EQ(h.inst.current_raw, rn8209_emu_peek(h.emu, kCurrentRms));
    EXPECT_EQ(h.inst.active_power_raw, rn8209_emu_peek(h.emu, kActivePower));
    EXPECT_EQ(h.inst.reactive_power_raw, rn8209_emu_peek(h.emu, kReactivePower));
}

// The angle -36.869897645844 has a cosine of 0.8 and a sine of -0.6. The case names become part of
// the test names, where GoogleTest accepts letters, digits and underscores, hence 0_8.
INSTANTIATE_TEST_SUITE_P(
    PowerFactors, OperatingPointTest,
    testing::Values(OperatingPoint{"unity", 220.0, 5.0, 0.0, 50.0},
                    OperatingPoint{"half_inductive", 220.0, 5.0, 60.0, 50.0},
                    OperatingPoint{"capacitive_0_8", 230.0, 2.5, -36.869897645844, 60.0},
                    OperatingPoint{"low_voltage_small_load", 110.0, 0.5, 0.0, 49.5}),
    [](const testing::TestParamInfo<OperatingPoint> &test) { return test.param.name; });

// ---- Reading rules ----

TEST_F(MeasurementTest, RmsReadingsWithBit23SetCountAsZero) {
    // With a coefficient of 1 the converted value is the accepted count itself.
    h.inst.params.voltage_coefficient = 1.0f;
    h.inst.params.current_coefficient_a = 1.0f;
    // The lowest bit is set as well, so other treatments of bit 23 would show: masking it off
    // would give 1, and reading the word as signed 24-bit would give -8388607.
    script.answer(RN8209_REG_VOLTAGE_RMS, 0x800001);
    script.answer(RN8209_REG_CURRENT_RMS_A, 0x800001);
    ASSERT_TRUE(rn8209_calc_voltage(&h.inst));
    ASSERT_TRUE(rn8209_calc_current(&h.inst));
    EXPECT_EQ(h.inst.voltage, 0.0f);
    EXPECT_EQ(h.inst.current, 0.0f);
    // Only the converted value becomes zero. The raw field keeps the word as the chip sent it, and
    // the read still counts as successful.
    EXPECT_EQ(h.inst.voltage_raw, 0x800001u);
    EXPECT_EQ(h.inst.current_raw, 0x800001u);

    // This is the largest reading with bit 23 clear. 8388607 fits the 24-bit significand of a
    // float, so the exact comparison holds.
    script.answer(RN8209_REG_VOLTAGE_RMS, 0x7FFFFF);
    ASSERT_TRUE(rn8209_calc_voltage(&h.inst));
    EXPECT_EQ(h.inst.voltage, 8388607.0f);
}

TEST_F(MeasurementTest, CurrentsBelowTheStartingCurrentShowAsZero) {
    struct Case {
        uint16_t rated_current;
        float coefficient;
        uint32_t reading;
        float expected;
    };
    // The threshold is 0.4 % of the rated current: 5 A gives 0.02 A and 250 A gives 1 A. Only
    // currents strictly below it become 0. The expected products are formed in single precision so
    // that they can be compared exactly.
    const Case cases[] = {
        {5, 0.001f, 19, 0.0f},         // 0.019 A below 0.02 A
        {5, 0.001f, 21, 0.001f * 21},  // 0.021 A stays
        {5, 0.02f, 1, 0.0f},           // single-precision 0.02 is below the double 0.02
        {250, 1.0f, 1, 1.0f},          // equal to the threshold stays
        {0, 0.001f, 1, 0.001f},        // no rated current: no threshold
        {5, 0.001f, 0, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rated_current << " A rated, reading " << c.reading);
        h.inst.params.rated_current = c.rated_current;
        h.inst.params.current_coefficient_a = c.coefficient;
        script.answer(RN8209_REG_CURRENT_RMS_A, c.reading);
        // A suppressed current is still a successful read: the call returns true and, as checked
        // below, the raw reading stays available.
        ASSERT_TRUE(rn8209_calc_current(&h.inst));
        EXPECT_EQ(h.inst.current, c.expected);
        EXPECT_EQ(h.inst.current_raw, c.reading);
    }
}

// A calibrated block holds the chip's start threshold: the meter shows a current from the point
// where the chip starts registering energy (at 220 V, PF 1), never later than 0.4 % of the rated
// current, so it cannot count pulses beside 0 A.
TEST_F(MeasurementTest, CurrentsShowFromWhereTheChipStartsRegistering) {
    struct Case {
        const char *what;
        // One step of this threshold is worth 256 power counts. For 429 that is 429 * 256 *
        // 3.2017295e-05 = 3.516 W, and at 220 V this is 0.01598 A. The smaller of this current and
        // 0.4 % of the rated current decides, so 2000 (0.0745 A) leaves the limit at 0.02 A.
        uint16_t start_threshold;
        uint32_t reading;
        float expected;
    };
    // 5 A rated, the nominal power coefficient: a threshold of 429 starts at 0.01598 A (80 % of
    // 0.4 % Ib), one of 107 at 0.00399 A (80 % of 0.1 % In), one of 2000 only at 0.0745 A.
    const Case cases[] = {
        {"below the chip's start", 429, 15, 0.0f},
        {"between the chip's start and 0.4 % Ib", 429, 17, 0.001f * 17},
        {"class 0.2S setting, below its start", 107, 3, 0.0f},
        {"class 0.2S setting, above its start", 107, 5, 0.001f * 5},
        {"a later chip start keeps 0.4 % Ib", 2000, 21, 0.001f * 21},
        {"a later chip start keeps 0.4 % Ib, below it", 2000, 19, 0.0f},
    };
    h.inst.params.rated_current = 5;
    h.inst.params.power_coefficient = 3.2017295e-05f;
    // One count is 1 mA, so a reading of 17 means 0.017 A: above the 0.01598 A start, yet below
    // the 0.02 A that would apply without a start threshold.
    h.inst.params.current_coefficient_a = 0.001f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        h.inst.params.start_threshold_1 = c.start_threshold;
        script.answer(RN8209_REG_CURRENT_RMS_A, c.reading);
        ASSERT_TRUE(rn8209_calc_current(&h.inst));
        EXPECT_EQ(h.inst.current, c.expected);
    }
}

TEST_F(MeasurementTest, FrequencyIsTheDividendOverThePeriod) {
    struct Case {
        uint32_t reading;
        float expected;
    };
    // The largest 16-bit period, 65535, gives about 6.83 Hz. The dividend 447443.125 is exact in
    // single precision, so one float division yields the expected value bit for bit.
    const Case cases[] = {
        {8949, 447443.125f / 8949.0f},
        {0xFFFF, 447443.125f / 65535.0f},
        {0, 0.0f},  // no finite frequency: 0 Hz
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reading);
        // A plausible old value is put in first, so the zero-period case passes only if the driver
        // writes 0 rather than leaving the field alone.
        h.inst.frequency = 50.0f;
        script.answer(RN8209_REG_FREQUENCY, c.reading);
        EXPECT_TRUE(rn8209_calc_frequency(&h.inst));
        EXPECT_EQ(h.inst.frequency, c.expected);
        EXPECT_TRUE(std::isfinite(h.inst.frequency));
    }
    // The same period is checked against a plain decimal number, which does not depend on the
    // dividend used in the table.
    script.answer(RN8209_REG_FREQUENCY, 8949);
    ASSERT_TRUE(rn8209_calc_frequency(&h.inst));
    EXPECT_NEAR(h.inst.frequency, 49.99923, 0.00001);
}

TEST_F(MeasurementTest, PowersAreSignedReadings) {
    h.inst.params.power_coefficient = 0.5f;
    struct Case {
        uint32_t reading;
        float expected;
    };
    // The 32-bit word is two's complement: 0xFFFFFF9C is -100 and becomes -50 with the coefficient
    // 0.5. 0x80000000 is the most negative reading, -2^31, and becomes -2^30, which a float holds
    // exactly.
    const Case cases[] = {{0xFFFFFF9C, -50.0f}, {100, 50.0f}, {0x80000000, -1073741824.0f}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.reading);
        script.answer(RN8209_REG_ACTIVE_POWER_A, c.reading);
        script.answer(RN8209_REG_REACTIVE_POWER, c.reading);
        ASSERT_TRUE(rn8209_calc_active_power(&h.inst));
        ASSERT_TRUE(rn8209_calc_reactive_power(&h.inst));
        EXPECT_EQ(h.inst.active_power, c.expected);
        EXPECT_EQ(h.inst.reactive_power, c.expected);
        // The sign is applied in the conversion only; the raw fields keep the unsigned word.
        EXPECT_EQ(h.inst.active_power_raw, c.reading);
        EXPECT_EQ(h.inst.reactive_power_raw, c.reading);
    }
}

TEST_F(MeasurementTest, ApparentPowerAndPowerFactorUseTheLastValues) {
    // The inputs are written straight into the instance: 230 V * 2 A = 460 VA, and -230 W / 460 VA
    // = -0.5, so the sign of the active power carries over to the power factor.
    h.inst.voltage = 230.0f;
    h.inst.current = 2.0f;
    h.inst.active_power = -230.0f;
    EXPECT_TRUE(rn8209_calc_apparent_power(&h.inst));
    EXPECT_EQ(h.inst.apparent_power, 460.0f);
    EXPECT_TRUE(rn8209_calc_power_factor(&h.inst));
    EXPECT_EQ(h.inst.power_factor, -0.5f);

    // Without current the apparent power is 0. The power factor must then be 0 instead of the
    // result of dividing 12 by 0.
    h.inst.current = 0.0f;
    h.inst.active_power = 12.0f;
    EXPECT_TRUE(rn8209_calc_apparent_power(&h.inst));
    EXPECT_TRUE(rn8209_calc_power_factor(&h.inst));
    EXPECT_EQ(h.inst.power_factor, 0.0f);
    // Neither calculation talks to the chip, so both are only as recent as the last voltage,
    // current and active power reads.
    EXPECT_TRUE(h.frames_written.empty());
}

// ---- Failed reads ----

TEST_F(MeasurementTest, FailedReadsLeaveValuesUnchanged) {
    struct Case {
        const char *name;
        // The apparent power and power factor functions are left out of this table because they
        // read no register and cannot fail this way.
        bool (*step)(rn8209_t *);
    };
    const Case cases[] = {
        {"current", rn8209_calc_current},
        {"voltage", rn8209_calc_voltage},
        {"frequency", rn8209_calc_frequency},
        {"active power", rn8209_calc_active_power},
        {"reactive power", rn8209_calc_reactive_power},
    };
    h.chip_connected = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rn8209_t &i = h.inst;
        // Every field is preset before each step and checked after it, so a failed read that wrote
        // to another quantity's field would be noticed too.
        i.current_raw = i.voltage_raw = i.active_power_raw = i.reactive_power_raw = 0x123456;
        i.voltage = i.current = i.frequency = i.active_power = i.reactive_power = 7.5f;
        EXPECT_FALSE(c.step(&i));
        EXPECT_EQ(i.current_raw, 0x123456u);
        EXPECT_EQ(i.voltage_raw, 0x123456u);
        EXPECT_EQ(i.active_power_raw, 0x123456u);
        EXPECT_EQ(i.reactive_power_raw, 0x123456u);
        EXPECT_EQ(i.voltage, 7.5f);
        EXPECT_EQ(i.current, 7.5f);
        EXPECT_EQ(i.frequency, 7.5f);
        EXPECT_EQ(i.active_power, 7.5f);
        EXPECT_EQ(i.reactive_power, 7.5f);
    }
}

TEST_F(MeasurementTest, FlagRegisterIsCopiedWithItsValidity) {
    script.answer(RN8209_REG_INT_FLAG, 0x18);
    ASSERT_TRUE(rn8209_read_reg(&h.inst));
    EXPECT_EQ(h.inst.int_flag, 0x18u);
    EXPECT_EQ(h.inst.int_flag_valid, 1);
    EXPECT_EQ(h.frames_written.size(), 1u);

    // The good read comes first so that there is a nonzero flag to lose. Unlike the measured
    // values, which survive a failed read, the flag copy and its validity are both cleared.
    script.corrupt(RN8209_REG_INT_FLAG, 5);
    EXPECT_FALSE(rn8209_read_reg(&h.inst));
    EXPECT_EQ(h.inst.int_flag, 0u);
    EXPECT_EQ(h.inst.int_flag_valid, 0);
}

}  // namespace
