// Calibration arithmetic against worked values: every register value is compared bit for bit,
// since the chip is programmed with exactly what these functions produce.
#include "driver/src/calibration_math.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "support/case_name.h"

namespace cal = rn8209_calibration;

namespace {

// ---- Signed-correction encoding and saturation ----

struct EncodingCase {
    // The value before encoding, fraction included: what becomes of that fraction is part of what
    // the table pins down.
    float r;
    unsigned bits;
    uint32_t expected;
    // GoogleTest prints a parameter through this operator when a case fails, so the report shows
    // the inputs instead of raw bytes. The case structs below define one for the same reason.
    friend std::ostream &operator<<(std::ostream &os, const EncodingCase &c) {
        return os << c.r << " in " << c.bits << " bits";
    }
};

// Adds no state of its own; the class only ties the parameter type to the suite name that TEST_P
// and INSTANTIATE_TEST_SUITE_P share.
class CalibrationSignedCorrection : public testing::TestWithParam<EncodingCase> {};

TEST_P(CalibrationSignedCorrection, EncodesAsTheRegisterValue) {
    const EncodingCase c = GetParam();
    EXPECT_EQ(cal::encode_signed_correction(c.r, c.bits), c.expected) << c.r << " in " << c.bits;
}

// Negative values are wrapped by adding 2^bits before the fraction is cut, so they round down
// rather than towards zero: -10.7 becomes 65525.3 and then 65525, which is -11, while 10.7 gives
// 10. In the same way -0.5 in 8 bits is 255.5, hence 255. Nothing here reports a value that is too
// large: 1763.28 is 0x6E3 and simply loses its upper bits to give 0xE3. That is why the range
// check tested next exists.
INSTANTIATE_TEST_SUITE_P(
    Table, CalibrationSignedCorrection,
    testing::Values(EncodingCase{0.0f, 16, 0}, EncodingCase{10.7f, 16, 10},
                    EncodingCase{-10.7f, 16, 65525}, EncodingCase{-0.0f, 16, 0},
                    EncodingCase{std::numeric_limits<float>::quiet_NaN(), 16, 0},
                    EncodingCase{-70000.0f, 16, 0},   // below -2^16: negative after wrapping
                    EncodingCase{1e10f, 16, 0xFFFF},  // saturates at 2^32 - 1, low 16 bits
                    EncodingCase{70000.0f, 16, 70000u & 0xFFFFu}, EncodingCase{-16.5404f, 8, 0xEF},
                    EncodingCase{1763.28f, 8, 0xE3}, EncodingCase{-0.5f, 8, 255}),
    rn8209_test::CaseName());

// The name stands in for the numbers in the output, since neighbours such as 32767.9 and 32768
// differ too little to tell apart at a glance.
struct RangeCase {
    const char *name;
    float r;
    unsigned bits;
    bool fits;
    friend std::ostream &operator<<(std::ostream &os, const RangeCase &c) { return os << c.name; }
};

// Covers the check that goes with the encoding: encode_signed_correction returns something for
// every input, and fits_signed_correction tells whether that result still means the same value.
class CalibrationCorrectionRange : public testing::TestWithParam<RangeCase> {};

// A value fits when the encoding keeps it: positive ones truncate below 2^(n-1), the others
// reach down to -2^(n-1).
TEST_P(CalibrationCorrectionRange, FitsOnlyWhatTheEncodingKeeps) {
    const RangeCase c = GetParam();
    EXPECT_EQ(cal::fits_signed_correction(c.r, c.bits), c.fits);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CalibrationCorrectionRange,
    testing::Values(RangeCase{"JustBelowTheLargest16BitValue", 32767.9f, 16, true},
                    RangeCase{"The16BitValueThatWouldWrap", 32768.0f, 16, false},
                    RangeCase{"TheSmallest16BitValue", -32768.0f, 16, true},
                    RangeCase{"JustBelowTheSmallest16BitValue", -32768.004f, 16, false},
                    RangeCase{"JustBelowTheLargest8BitValue", 127.9f, 8, true},
                    RangeCase{"The8BitValueThatWouldWrap", 128.0f, 8, false},
                    RangeCase{"TheSmallest8BitValue", -128.0f, 8, true},
                    RangeCase{"JustBelowTheSmallest8BitValue", -128.01f, 8, false},
                    RangeCase{"Zero", 0.0f, 8, true},
                    RangeCase{"NotANumber", std::numeric_limits<float>::quiet_NaN(), 16, false},
                    RangeCase{"PlusInfinity", std::numeric_limits<float>::infinity(), 16, false},
                    RangeCase{"MinusInfinity", -std::numeric_limits<float>::infinity(), 16, false}),
    rn8209_test::CaseName());

// A plain TEST sharing the name of the parameterised suite; the table's cases run under the prefix
// "Table/", so the two stay apart in a test filter.
TEST(CalibrationCorrectionRange, SpansTheTwosComplementValues) {
    EXPECT_EQ(cal::signed_correction_range(8).minimum, -128);
    EXPECT_EQ(cal::signed_correction_range(8).maximum, 127);
    EXPECT_EQ(cal::signed_correction_range(16).minimum, -32768);
    EXPECT_EQ(cal::signed_correction_range(16).maximum, 32767);
}

// C++ leaves the conversion of a float outside the target's range undefined, so the clamping has
// to come before the cast. 4294967296 is 2^32, the first value that no longer fits; NaN is sent to
// 0 rather than to the maximum.
TEST(CalibrationTruncateSaturating, ClampsNegativeNanAndHugeValues) {
    EXPECT_EQ(cal::truncate_saturating(-1.0f), 0u);
    EXPECT_EQ(cal::truncate_saturating(std::numeric_limits<float>::quiet_NaN()), 0u);
    EXPECT_EQ(cal::truncate_saturating(4294967296.0f), UINT32_MAX);
    EXPECT_EQ(cal::truncate_saturating(std::numeric_limits<float>::infinity()), UINT32_MAX);
    EXPECT_EQ(cal::truncate_saturating(7321.77f), 7321u);
    EXPECT_EQ(cal::truncate_saturating(4294967040.0f), 4294967040u);  // largest float below 2^32
}

// The results are compared exactly, so a change to the order or precision of the division shows up
// here. rated_amperes keeps whole amperes only: 50000 is 5 A, but 9999, just under 1 A, comes out
// as 0.
TEST(CalibrationReferenceScaling, DividesTenThousandthsInSinglePrecision) {
    EXPECT_EQ(cal::from_ten_thousandths(2200000), 220.0f);
    EXPECT_EQ(cal::from_ten_thousandths(50000), 5.0f);
    EXPECT_EQ(cal::from_ten_thousandths(1000), 0.1f);
    EXPECT_EQ(cal::rated_amperes(50000), 5u);
    EXPECT_EQ(cal::rated_amperes(9999), 0u);
    EXPECT_EQ(cal::rated_amperes(0), 0u);
}

// ---- Configuration: gains, pulse constant, power coefficient, threshold ----

TEST(CalibrationSysconGains, DecodesEveryCombination) {
    // Indexed by the two-bit gain codes: bits 0 and 1 select the current gain, bits 2 and 3 the
    // voltage gain. Voltage codes 2 and 3 both mean 4.
    constexpr std::array<uint32_t, 4> kCurrent{1, 2, 8, 16};
    constexpr std::array<uint32_t, 4> kVoltage{1, 2, 4, 4};
    for (uint32_t syscon = 0; syscon < 16; ++syscon) {
        // The bits set above the low four show that the decoder masks them out instead of letting
        // them reach the table index.
        const cal::syscon_gains g = cal::decode_syscon_gains(syscon | 0x0300);
        EXPECT_EQ(g.current, kCurrent[syscon & 3]) << syscon;
        EXPECT_EQ(g.voltage, kVoltage[syscon >> 2]) << syscon;
    }
    // The low four bits of 0x0316 are 0110: current code 2 gives 8, voltage code 1 gives 2. The
    // pulse constant tests below start from this same value.
    const cal::syscon_gains g = cal::decode_syscon_gains(0x0316);
    EXPECT_EQ(g.current, 8u);
    EXPECT_EQ(g.voltage, 2u);
}

// Follows the chain the configuration needs, each result feeding the next: gains, pulse constant,
// power coefficient, start threshold. For 5 A the threshold stands for 5 x 0.004 x 220 x 0.8 =
// 3.52 W; divided by 3.2017295e-05 that is about 109,941 counts, and by 256 about 429.5, truncated
// to 429.
TEST(CalibrationPulseConstant, NominalFrontEndGives7321And429) {
    const cal::syscon_gains gains = cal::decode_syscon_gains(0x0316);
    const uint32_t h = cal::pulse_constant(5, 0.2f, 0.001f, gains, 3200);
    EXPECT_EQ(h, 7321u);
    const float k = cal::power_coefficient(h, 3200);
    EXPECT_FLOAT_EQ(k, 3.2017295e-05f);
    EXPECT_TRUE(cal::start_threshold(5, k).fits);
    EXPECT_EQ(cal::start_threshold(5, k).value, 429u);
}

// The result comes back whole, without being cut to 16 bits. It also gives the scale of the
// nominal case: 36608864 x 0.2 x 0.001 = 7321.77, which truncates to 7321.
TEST(CalibrationPulseConstant, UnitFactorsExceedTheRegister) {
    const cal::syscon_gains gains = cal::decode_syscon_gains(0x0316);
    EXPECT_EQ(cal::pulse_constant(5, 1.0f, 1.0f, gains, 3200), 36608864u);
}

// The rated current is still a parameter although it drops out of the result; the tolerance of one
// count allows for single-precision rounding on the way.
TEST(CalibrationPulseConstant, RatedCurrentCancelsAndMeterConstantScales) {
    const cal::syscon_gains gains = cal::decode_syscon_gains(0x0316);
    // H does not depend on the rated current; it falls with the meter constant.
    EXPECT_NEAR(cal::pulse_constant(10, 0.2f, 0.001f, gains, 3200), 7321u, 1u);
    // Twice the meter constant halves the untruncated value, 7321.77 / 2 = 3660.9, so the result
    // is 3660.
    EXPECT_NEAR(cal::pulse_constant(5, 0.2f, 0.001f, gains, 6400), 3660u, 1u);
    // No meter constant: the division has no finite result and saturates.
    EXPECT_EQ(cal::pulse_constant(5, 0.2f, 0.001f, gains, 0), UINT32_MAX);
}

// Checks the unrounded value, which the truncated register value would hide. Doubling the rated
// current must double it, because the starting power is a fixed fraction of the rated power.
TEST(CalibrationStartThreshold, IsEightyPercentOfStartingPowerIn256Counts) {
    const float k = cal::power_coefficient(7321, 3200);
    const double watts = 5 * 0.8 * 0.004 * 220.0;
    EXPECT_NEAR(cal::start_threshold(5, k).needed, watts / k / 256.0, 1e-3);
    EXPECT_NEAR(cal::start_threshold(10, k).needed, 2 * watts / k / 256.0, 1e-3);
}

// One chosen starting current and the threshold it must give; value is not looked at when fits is
// false.
struct StartingCurrentCase {
    const char *name;
    float starting_amps;
    bool fits;
    uint32_t value;
    friend std::ostream &operator<<(std::ostream &os, const StartingCurrentCase &c) {
        return os << c.name;
    }
};

class CalibrationChosenStartThreshold : public testing::TestWithParam<StartingCurrentCase> {};

// With the nominal coefficient of a 5 A meter (7321 and 3200 pulses per kWh).
TEST_P(CalibrationChosenStartThreshold, IsEightyPercentOfThePowerAtTheStartingCurrent) {
    // The coefficient is built from the truncated pulse constant 7321, not from 7321.77, because
    // the counts depend on the value that is really programmed.
    const StartingCurrentCase c = GetParam();
    const float k = cal::power_coefficient(7321, 3200);
    const cal::register_value t = cal::start_threshold_for(c.starting_amps, k);
    const double expected = c.starting_amps * 0.8 * 220.0 / k / 256.0;
    EXPECT_NEAR(t.needed, expected, expected * 1e-6);
    EXPECT_EQ(t.fits, c.fits);
    if (c.fits) {
        EXPECT_EQ(t.value, c.value);
    }
}

// 0.005 A is 0.88 W after the 80 %, or 107.4 units of 256 counts, hence 107. 20 A would need about
// 429,455 units, far over 16 bits. 0.00001 A comes to about 0.21 units, which truncates to 0; the
// calculation reports that as not fitting rather than handing back a zero threshold.
INSTANTIATE_TEST_SUITE_P(
    Table, CalibrationChosenStartThreshold,
    testing::Values(StartingCurrentCase{"FourTenthsOfAPercentTheStandard", 0.02f, true, 429},
                    StartingCurrentCase{"OneTenthOfAPercentForClass02S", 0.005f, true, 107},
                    StartingCurrentCase{"TooLargeForTheRegister", 20.0f, false, 0},
                    StartingCurrentCase{"TooSmallToLeaveAThreshold", 0.00001f, false, 0}),
    rn8209_test::CaseName());

TEST(CalibrationStartThreshold, GivesBackTheCurrentTheChipStartsAt) {
    const float k = cal::power_coefficient(7321, 3200);
    // 429 x 256 counts are 3.516 W: 0.016 A at 220 V, 80 % of 0.4 % of 5 A.
    EXPECT_NEAR(cal::starting_current_of(429, k), 0.016, 0.0001);
    // The round trip does not return the 0.005 A put in but 80 % of it, because the threshold is
    // set below the starting power. Truncation to 107 lowers it a little more, to about 0.00399 A,
    // which the tolerance covers.
    EXPECT_NEAR(cal::starting_current_of(
                    static_cast<uint16_t>(cal::start_threshold_for(0.005f, k).value), k),
                0.004, 0.0001);
    // A zero threshold or a zero coefficient gives a current of 0 instead of an error.
    EXPECT_EQ(cal::starting_current_of(0, k), 0.0);
    EXPECT_EQ(cal::starting_current_of(429, 0.0f), 0.0);
}

// ---- RMS offset ----

struct RmsCase {
    // Six raw readings, which the test sums and averages before it asks for the offset.
    std::array<uint32_t, 6> readings;
    bool fits;
    uint16_t expected;  // when it fits
    float needed;
    friend std::ostream &operator<<(std::ostream &os, const RmsCase &c) {
        return os << "readings from " << c.readings[0];
    }
};

class CalibrationRmsOffset : public testing::TestWithParam<RmsCase> {};

// The average is an integer division, so a remainder is dropped: five readings of 150 and one of
// 151 sum to 901 and still average 150.
TEST_P(CalibrationRmsOffset, CancelsTheAverageReading) {
    const RmsCase c = GetParam();
    const cal::register_value offset = cal::rms_offset(cal::wrapping_sum(c.readings) / 6);
    EXPECT_EQ(offset.fits, c.fits);
    // needed is checked even when the value does not fit, as it must then hold the true
    // requirement and not a clipped one.
    EXPECT_EQ(offset.needed, c.needed);
    if (c.fits) {
        EXPECT_EQ(offset.value, c.expected);
    }
}

// The offset is the square of the average divided by 256, fraction dropped, then negated and
// lowered by one. For 100 that is 10000 / 256 = 39, hence -40, and for 0 it is -1, not 0. At the
// limit 2896 squared is exactly 32761 x 256, giving -32762, while 2897 gives -32784, below -32768.
// The average of 70000 squares to 4.9e9, so the product needs 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Table, CalibrationRmsOffset,
    testing::Values(RmsCase{{100, 100, 100, 100, 100, 100}, true, 0xFFD8, -40},
                    RmsCase{{0, 0, 0, 0, 0, 0}, true, 0xFFFF, -1},
                    RmsCase{{300, 301, 299, 300, 300, 300}, true, 0xFEA0, -352},
                    RmsCase{{150, 150, 150, 150, 150, 151}, true, 0xFFA8, -88},
                    // the largest floor the register cancels, and the next one
                    RmsCase{{2896, 2896, 2896, 2896, 2896, 2896}, true, 0x8006, -32762},
                    RmsCase{{2897, 2897, 2897, 2897, 2897, 2897}, false, 0, -32784},
                    // a square beyond 32 bits
                    RmsCase{{70000, 70000, 70000, 70000, 70000, 70000}, false, 0, -19140626}),
    rn8209_test::CaseName());

// 0xFFFFFFFF + 2 + 3 is 2^32 + 4, which leaves 4: the overflow is defined modulo 2^32 and not
// clamped.
TEST(CalibrationWrappingSum, WrapsAt32Bits) {
    const std::array<uint32_t, 3> readings{0xFFFFFFFFu, 2, 3};
    EXPECT_EQ(cal::wrapping_sum(readings), 4u);
}

// ---- Gain and conversion coefficients ----

struct GainCase {
    // Relative error of the reading: 0.01 means 1 % high. The correction is -err / (1 + err) and
    // not just -err, since the gain multiplies a reading that already carries the error.
    float err;
    bool fits;
    uint16_t expected;  // when it fits
    friend std::ostream &operator<<(std::ostream &os, const GainCase &c) {
        return os << "err " << c.err;
    }
};

class CalibrationGainRegister : public testing::TestWithParam<GainCase> {};

// At 1 % high the value is -0.01 / 1.01 x 32768 = -324.4, which wraps to 65211 or 0xFEBB; at 1 %
// low it is +330.99, cut to 330 or 0x014A. An error of -0.5 needs exactly 32768, one more than the
// largest positive value, whereas -0.4995 still fits with 32702.
TEST_P(CalibrationGainRegister, CancelsTheRelativeError) {
    const GainCase c = GetParam();
    const cal::register_value gain = cal::gain_correction(c.err);
    EXPECT_FLOAT_EQ(gain.needed, -c.err / (c.err + 1.0f) * 32768.0f);
    EXPECT_EQ(gain.fits, c.fits);
    if (c.fits) {
        EXPECT_EQ(gain.value, c.expected);
    }
}

// A reading at half the expected power needs a gain of 2, one beyond the register's.
INSTANTIATE_TEST_SUITE_P(Table, CalibrationGainRegister,
                         testing::Values(GainCase{0.01f, true, 0xFEBB},
                                         GainCase{-0.01f, true, 0x014A},
                                         GainCase{0.0f, true, 0x0000},
                                         GainCase{-0.4995f, true, 0x7FBE},
                                         GainCase{-0.5f, false, 0}, GainCase{1.0f, true, 0xC000}),
                         rn8209_test::CaseName());

TEST(CalibrationGainError, ComparesRmsProductWithExpectedPowerReading) {
    // Readings of 2^22 (voltage) and 2^21 (current) make a * b = 0.125; a reference of 256 V and
    // 4 A with a coefficient of 2^-18 expects 2^28, so c = 0.125 as well.
    constexpr uint32_t kUSum = 6u << 22;
    // Both constants are sums of six readings, so the function's own division by 6 brings back the
    // powers of two. With those the arithmetic is exact, and the first check can demand an error
    // of exactly 0.
    constexpr uint32_t kISum = 6u << 21;
    EXPECT_EQ(cal::gain_error(kISum, kUSum, 256.0f, 4.0f, 0x1p-18f), 0.0f);
    // A larger coefficient means fewer counts for the same power, so the reading looks 1 % high.
    // Dividing by 1.01 instead raises the expected count by that factor, and the error is 1 / 1.01
    // - 1 = -1/101, not -0.01.
    EXPECT_NEAR(cal::gain_error(kISum, kUSum, 256.0f, 4.0f, 0x1p-18f * 1.01f), 0.01f, 1e-6f);
    EXPECT_NEAR(cal::gain_error(kISum, kUSum, 256.0f, 4.0f, 0x1p-18f / 1.01f), -1.0f / 101.0f,
                1e-6f);
}

// The second argument is the sum of six readings, not their average: 220 V over an average of
// 1,000,000 counts gives 0.00022 V per count.
TEST(CalibrationConversionCoefficient, DividesReferenceByAverageReading) {
    EXPECT_EQ(cal::conversion_coefficient(220.0f, 6 * 1000000u), 0.00022f);
    EXPECT_EQ(cal::conversion_coefficient(5.0f, 6 * 500000u), 1e-05f);
}

// ---- Sine series and Newton's inverse sine ----

TEST(CalibrationSineSeries, MatchesTheLibrarySineAfterRangeReduction) {
    // Angles beyond one turn and of both signs are included because a truncated sine series is
    // only accurate near zero; without the range reduction 40.0 would be far off.
    constexpr std::array<double, 10> kAngles{
        0.0, 0.1, -0.5, 1.0, 1.5707963267948966, -3.0, 3.141592653589793, 4.0, -7.5, 40.0};
    for (double a : kAngles)
        EXPECT_NEAR(cal::sine_series(a), std::sin(a), 1e-12) << a;
}

// Expects an exact number of passes besides the result, so a change to the stopping rule is
// noticed even when the value stays within tolerance.
struct NewtonCase {
    double x;
    unsigned passes;
    friend std::ostream &operator<<(std::ostream &os, const NewtonCase &c) {
        return os << "x " << c.x;
    }
};

class CalibrationInverseSine : public testing::TestWithParam<NewtonCase> {};

// The pass that finds nothing left to correct counts as well: x = 0 is right from the start and
// still takes 1.
TEST_P(CalibrationInverseSine, ConvergesInTheListedPasses) {
    const NewtonCase c = GetParam();
    const cal::newton_result r = cal::inverse_sine(c.x);
    EXPECT_NEAR(r.value, std::asin(c.x), 1e-12);
    EXPECT_EQ(r.passes, c.passes);
}

// The sines of the phase errors for readings 1 % high, 1 % low, 5 % high, exact and 0.
INSTANTIATE_TEST_SUITE_P(Table, CalibrationInverseSine,
                         testing::Values(NewtonCase{static_cast<float>(-0.01 / 1.732), 2},
                                         NewtonCase{static_cast<float>(0.01 / 1.732), 2},
                                         NewtonCase{static_cast<float>(-0.05 / 1.732), 2},
                                         NewtonCase{0.0, 1},
                                         NewtonCase{static_cast<float>(1.0 / 1.732), 4}),
                         rn8209_test::CaseName());

// No real angle has a sine of 1.2, so the iteration cannot settle and the cap of 24 passes is what
// ends it. Only the count is checked, since the value has no meaning there.
TEST(CalibrationInverseSine, StopsAtTheCapOutsideItsDomain) {
    EXPECT_EQ(cal::inverse_sine(1.2).passes, 24u);
}

// ---- Active-power phase ----

struct PhaseCase {
    // The power reading at the test load, compared with a reference of 1,000,000; in_place is the
    // correction, in register steps, that was active while it was taken.
    float reading;
    float in_place;
    bool fits;
    uint8_t expected;  // when it fits
    float needed;      // to 0.01 step
    friend std::ostream &operator<<(std::ostream &os, const PhaseCase &c) {
        return os << "reading " << c.reading << " with " << c.in_place << " in place";
    }
};

class CalibrationActivePhase : public testing::TestWithParam<PhaseCase> {};

TEST_P(CalibrationActivePhase, GivesTheRegisterValue) {
    const PhaseCase c = GetParam();
    const cal::register_value phase =
        cal::active_phase_correction(c.reading, 1000000.0f, c.in_place);
    EXPECT_NEAR(phase.needed, c.needed, 0.01f);
    EXPECT_EQ(phase.fits, c.fits);
    if (c.fits) {
        EXPECT_EQ(phase.value, c.expected);
    }
}

// A reading no angle explains (sine beyond 1) needs a quarter turn; a reading of 0 needs 1763
// steps, which the register cannot hold (its low 8 bits would program 0xE3).
INSTANTIATE_TEST_SUITE_P(Table, CalibrationActivePhase,
                         testing::Values(PhaseCase{1010000.0f, 0, true, 0xEF, -16.54f},
                                         PhaseCase{990000.0f, 0, true, 0x10, 16.54f},
                                         PhaseCase{1050000.0f, 0, true, 0xAD, -82.71f},
                                         PhaseCase{1000000.0f, 0, true, 0x00, 0.0f},
                                         PhaseCase{-1000000.0f, 0, false, 0, 4500.0f},
                                         PhaseCase{3000000.0f, 0, false, 0, -4500.0f},
                                         PhaseCase{0.0f, 0, false, 0, 1763.28f},
                                         PhaseCase{1010000.0f, 10, true, 0xF9, -6.54f},
                                         PhaseCase{990000.0f, -20, true, 0xFC, -3.46f},
                                         PhaseCase{990000.0f, 120, false, 0, 136.54f},
                                         PhaseCase{1010000.0f, -112, false, 0, -128.54f}),
                         rn8209_test::CaseName());

// Takes the calculation apart: the relative error is divided by 1.732, near the square root of 3,
// with its sign reversed, then turned into an angle and into steps of 0.02 degrees. For 1 % high
// this is -0.01 / 1.732 = -0.0057737, or -0.331 degrees, or -16.54 steps.
TEST(CalibrationActivePhase, IntermediateValuesOfTheOnePercentCase) {
    const float x = cal::phase_error_sine(1010000.0f, 1000000.0f);
    const cal::newton_result y = cal::inverse_sine(x);
    EXPECT_NEAR(y.value, -0.0057737, 1e-7);
    EXPECT_NEAR(cal::phase_steps(y.value), -16.54f, 0.005f);
    const float zero_reading = cal::phase_error_sine(0.0f, 1000000.0f);
    EXPECT_NEAR(zero_reading, 0.5774f, 1e-4f);
    EXPECT_NEAR(cal::phase_steps(cal::inverse_sine(zero_reading).value), 1763.28f, 0.01f);
}

// ---- Reactive phase and power offsets ----

struct ReactivePhaseCase {
    // Raw counts; at the test's coefficient of 0.001 var per count, 1,000,000 of them are the
    // reference of 1000 var.
    int32_t reading;
    float in_place;
    bool fits;
    uint16_t expected;  // when it fits
    friend std::ostream &operator<<(std::ostream &os, const ReactivePhaseCase &c) {
        return os << "reading " << c.reading << " over " << c.in_place;
    }
};

class CalibrationReactivePhase : public testing::TestWithParam<ReactivePhaseCase> {};

// The correction is the relative error over 1.732, scaled by 32768 and added to what is in place:
// 1 % high gives 189.2, hence 0x00BD, and with 100 in place 289, hence 0x0121. The sign is
// opposite to that of the active phase, where a high reading lowers the register. A value of
// -32600 in place leaves no room for another -189.
TEST_P(CalibrationReactivePhase, GivesTheRegisterValue) {
    const ReactivePhaseCase c = GetParam();
    const cal::register_value phase =
        cal::reactive_phase_correction(0.001f, static_cast<float>(c.reading), 1000.0f, c.in_place);
    EXPECT_EQ(phase.fits, c.fits);
    if (c.fits) {
        EXPECT_EQ(phase.value, c.expected);
    }
}

// A reading of -800 var against 1000 var needs -1.039 x 32768, beyond the register's -1.
INSTANTIATE_TEST_SUITE_P(Table, CalibrationReactivePhase,
                         testing::Values(ReactivePhaseCase{1010000, 0, true, 0x00BD},
                                         ReactivePhaseCase{990000, 0, true, 0xFF42},
                                         ReactivePhaseCase{1000000, 0, true, 0x0000},
                                         ReactivePhaseCase{1010000, 100, true, 0x0121},
                                         ReactivePhaseCase{990000, -32600, false, 0},
                                         ReactivePhaseCase{-800000, 0, false, 0}),
                         rn8209_test::CaseName());

// The average reading in counts, which may be negative, and the offset in place while it was
// taken.
struct OffsetCase {
    int32_t reading;
    float in_place;
    bool fits;
    uint16_t expected;  // when it fits
    friend std::ostream &operator<<(std::ostream &os, const OffsetCase &c) {
        return os << "reading " << c.reading << " over " << c.in_place;
    }
};

class CalibrationPowerOffset : public testing::TestWithParam<OffsetCase> {};

// The offset is the expected count minus the average plus the offset in place. A reading of 1010
// over 500 gives 1000 - 1010 + 500 = 490, or 0x01EA; one of -5 needs 1005, or 0x03ED.
TEST_P(CalibrationPowerOffset, CancelsTheShortfallOfTheAverage) {
    const OffsetCase c = GetParam();
    // The first argument is the sum of 20 readings and has to stay signed, as a sum below zero
    // taken as unsigned would look like a huge reading. The reference power 0.1 over the
    // coefficient 0.0001 makes the expected count of 1000.
    const cal::register_value offset =
        cal::power_offset_correction(20 * c.reading, 0.1f, 0.0001f, c.in_place);
    EXPECT_EQ(offset.fits, c.fits);
    if (c.fits) {
        EXPECT_EQ(offset.value, c.expected);
    }
}

// With an expected reading of 1000: a reading 32768 above it is the most the register cancels.
INSTANTIATE_TEST_SUITE_P(
    Table, CalibrationPowerOffset,
    testing::Values(OffsetCase{1010, 0, true, 0xFFF6}, OffsetCase{990, 0, true, 0x000A},
                    OffsetCase{1000, 0, true, 0x0000}, OffsetCase{-5, 0, true, 0x03ED},
                    OffsetCase{1010, 500, true, 0x01EA}, OffsetCase{990, -32000, true, 0x830A},
                    OffsetCase{1000 - 32767, 0, true, 0x7FFF},
                    OffsetCase{1000 - 32769, 0, false, 0},
                    OffsetCase{1000 + 32760, 0, true, 0x8008},
                    OffsetCase{1000 + 32800, 0, false, 0}, OffsetCase{990, 32760, false, 0}),
    rn8209_test::CaseName());

}  // namespace
