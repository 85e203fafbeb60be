// Calibration arithmetic against worked values: every register value is compared bit for bit,
// since the chip is programmed with exactly what these functions produce.
#include "driver/src/calibration_math.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

namespace cal = rn8209_calibration;

namespace {

// ---- Signed-correction encoding and saturation ----

struct EncodingCase {
    float r;
    unsigned bits;
    uint32_t expected;
    friend std::ostream &operator<<(std::ostream &os, const EncodingCase &c) {
        return os << c.r << " in " << c.bits << " bits";
    }
};

class CalibrationSignedCorrection : public testing::TestWithParam<EncodingCase> {};

TEST_P(CalibrationSignedCorrection, EncodesAsTheRegisterValue) {
    const EncodingCase c = GetParam();
    EXPECT_EQ(cal::encode_signed_correction(c.r, c.bits), c.expected) << c.r << " in " << c.bits;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CalibrationSignedCorrection,
    testing::Values(EncodingCase{0.0f, 16, 0}, EncodingCase{10.7f, 16, 10},
                    EncodingCase{-10.7f, 16, 65525}, EncodingCase{-0.0f, 16, 0},
                    EncodingCase{std::numeric_limits<float>::quiet_NaN(), 16, 0},
                    EncodingCase{-70000.0f, 16, 0},   // below -2^16: negative after wrapping
                    EncodingCase{1e10f, 16, 0xFFFF},  // saturates at 2^32 - 1, low 16 bits
                    EncodingCase{70000.0f, 16, 70000u & 0xFFFFu}, EncodingCase{-16.5404f, 8, 0xEF},
                    EncodingCase{1763.28f, 8, 0xE3}, EncodingCase{-0.5f, 8, 255}));

TEST(CalibrationTruncateSaturating, ClampsNegativeNanAndHugeValues) {
    EXPECT_EQ(cal::truncate_saturating(-1.0f), 0u);
    EXPECT_EQ(cal::truncate_saturating(std::numeric_limits<float>::quiet_NaN()), 0u);
    EXPECT_EQ(cal::truncate_saturating(4294967296.0f), UINT32_MAX);
    EXPECT_EQ(cal::truncate_saturating(std::numeric_limits<float>::infinity()), UINT32_MAX);
    EXPECT_EQ(cal::truncate_saturating(7321.77f), 7321u);
    EXPECT_EQ(cal::truncate_saturating(4294967040.0f), 4294967040u);  // largest float below 2^32
}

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
    constexpr std::array<uint32_t, 4> current{1, 2, 8, 16};
    constexpr std::array<uint32_t, 4> voltage{1, 2, 4, 4};
    for (uint32_t syscon = 0; syscon < 16; ++syscon) {
        const cal::syscon_gains g = cal::decode_syscon_gains(syscon | 0x0300);
        EXPECT_EQ(g.current, current[syscon & 3]) << syscon;
        EXPECT_EQ(g.voltage, voltage[syscon >> 2]) << syscon;
    }
    const cal::syscon_gains g = cal::decode_syscon_gains(0x0316);
    EXPECT_EQ(g.current, 8u);
    EXPECT_EQ(g.voltage, 2u);
}

TEST(CalibrationPulseConstant, NominalFrontEndGives7321And429) {
    const cal::syscon_gains gains = cal::decode_syscon_gains(0x0316);
    const uint32_t h = cal::pulse_constant(5, 0.2f, 0.001f, gains, 3200);
    EXPECT_EQ(h, 7321u);
    const float k = cal::power_coefficient(h, 3200);
    EXPECT_FLOAT_EQ(k, 3.2017295e-05f);
    EXPECT_EQ(cal::start_threshold(5, k), 429u);
}

TEST(CalibrationPulseConstant, UnitFactorsExceedTheRegister) {
    const cal::syscon_gains gains = cal::decode_syscon_gains(0x0316);
    EXPECT_EQ(cal::pulse_constant(5, 1.0f, 1.0f, gains, 3200), 36608864u);
}

TEST(CalibrationPulseConstant, RatedCurrentCancelsAndMeterConstantScales) {
    const cal::syscon_gains gains = cal::decode_syscon_gains(0x0316);
    // H does not depend on the rated current; it falls with the meter constant.
    EXPECT_NEAR(cal::pulse_constant(10, 0.2f, 0.001f, gains, 3200), 7321u, 1u);
    EXPECT_NEAR(cal::pulse_constant(5, 0.2f, 0.001f, gains, 6400), 3660u, 1u);
    // No meter constant: the division has no finite result and saturates.
    EXPECT_EQ(cal::pulse_constant(5, 0.2f, 0.001f, gains, 0), UINT32_MAX);
}

TEST(CalibrationStartThreshold, IsEightyPercentOfStartingPowerIn256Counts) {
    const float k = cal::power_coefficient(7321, 3200);
    const double watts = 5 * 0.8 * 0.004 * 220.0;
    EXPECT_NEAR(cal::start_threshold(5, k), watts / k / 256.0, 1.0);
    EXPECT_NEAR(cal::start_threshold(10, k), 2 * watts / k / 256.0, 1.0);
}

// ---- RMS offset ----

struct RmsCase {
    std::array<uint32_t, 6> readings;
    uint16_t expected;
    friend std::ostream &operator<<(std::ostream &os, const RmsCase &c) {
        return os << "readings from " << c.readings[0];
    }
};

class CalibrationRmsOffset : public testing::TestWithParam<RmsCase> {};

TEST_P(CalibrationRmsOffset, CancelsTheAverageReading) {
    const RmsCase c = GetParam();
    EXPECT_EQ(cal::rms_offset(cal::wrapping_sum(c.readings) / 6), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CalibrationRmsOffset,
                         testing::Values(RmsCase{{100, 100, 100, 100, 100, 100}, 0xFFD8},
                                         RmsCase{{0, 0, 0, 0, 0, 0}, 0xFFFF},
                                         RmsCase{{300, 301, 299, 300, 300, 300}, 0xFEA0},
                                         RmsCase{{150, 150, 150, 150, 150, 151}, 0xFFA8}));

TEST(CalibrationWrappingSum, WrapsAt32Bits) {
    const std::array<uint32_t, 3> readings{0xFFFFFFFFu, 2, 3};
    EXPECT_EQ(cal::wrapping_sum(readings), 4u);
}

// ---- Gain and conversion coefficients ----

struct GainCase {
    float err;
    uint16_t expected;
    friend std::ostream &operator<<(std::ostream &os, const GainCase &c) {
        return os << "err " << c.err;
    }
};

class CalibrationGainRegister : public testing::TestWithParam<GainCase> {};

TEST_P(CalibrationGainRegister, CancelsTheRelativeError) {
    EXPECT_EQ(cal::gain_register_value(GetParam().err), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CalibrationGainRegister,
                         testing::Values(GainCase{0.01f, 0xFEBB}, GainCase{-0.01f, 0x014A},
                                         GainCase{0.0f, 0x0000}));

TEST(CalibrationGainError, ComparesRmsProductWithExpectedPowerReading) {
    // Readings of 2^22 (voltage) and 2^21 (current) make a * b = 0.125; a reference of 256 V and
    // 4 A with a coefficient of 2^-18 expects 2^28, so c = 0.125 as well.
    constexpr uint32_t u_sum = 6u << 22;
    constexpr uint32_t i_sum = 6u << 21;
    EXPECT_EQ(cal::gain_error(i_sum, u_sum, 256.0f, 4.0f, 0x1p-18f), 0.0f);
    EXPECT_NEAR(cal::gain_error(i_sum, u_sum, 256.0f, 4.0f, 0x1p-18f * 1.01f), 0.01f, 1e-6f);
    EXPECT_NEAR(cal::gain_error(i_sum, u_sum, 256.0f, 4.0f, 0x1p-18f / 1.01f), -1.0f / 101.0f,
                1e-6f);
}

TEST(CalibrationConversionCoefficient, DividesReferenceByAverageReading) {
    EXPECT_EQ(cal::conversion_coefficient(220.0f, 6 * 1000000u), 0.00022f);
    EXPECT_EQ(cal::conversion_coefficient(5.0f, 6 * 500000u), 1e-05f);
}

// ---- Sine series and Newton's inverse sine ----

TEST(CalibrationSineSeries, MatchesTheLibrarySineAfterRangeReduction) {
    constexpr std::array<double, 10> angles{
        0.0, 0.1, -0.5, 1.0, 1.5707963267948966, -3.0, 3.141592653589793, 4.0, -7.5, 40.0};
    for (double a : angles)
        EXPECT_NEAR(cal::sine_series(a), std::sin(a), 1e-12) << a;
}

struct NewtonCase {
    double x;
    unsigned passes;
    friend std::ostream &operator<<(std::ostream &os, const NewtonCase &c) {
        return os << "x " << c.x;
    }
};

class CalibrationInverseSine : public testing::TestWithParam<NewtonCase> {};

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
                                         NewtonCase{static_cast<float>(1.0 / 1.732), 4}));

TEST(CalibrationInverseSine, StopsAtTheCapOutsideItsDomain) {
    EXPECT_EQ(cal::inverse_sine(1.2).passes, 24u);
}

// ---- Active-power phase ----

struct PhaseCase {
    float reading;
    uint8_t expected;
    friend std::ostream &operator<<(std::ostream &os, const PhaseCase &c) {
        return os << "reading " << c.reading;
    }
};

class CalibrationActivePhase : public testing::TestWithParam<PhaseCase> {};

TEST_P(CalibrationActivePhase, GivesTheRegisterValue) {
    EXPECT_EQ(cal::active_phase_register_value(GetParam().reading, 1000000.0f), GetParam().expected)
        << GetParam().reading;
}

INSTANTIATE_TEST_SUITE_P(Table, CalibrationActivePhase,
                         testing::Values(PhaseCase{1010000.0f, 0xEF}, PhaseCase{990000.0f, 0x10},
                                         PhaseCase{1050000.0f, 0xAD}, PhaseCase{1000000.0f, 0x00},
                                         PhaseCase{-1000000.0f, 0xFF}, PhaseCase{3000000.0f, 0x00},
                                         PhaseCase{0.0f, 0xE3}));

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
    int32_t reading;
    uint16_t expected;
    friend std::ostream &operator<<(std::ostream &os, const ReactivePhaseCase &c) {
        return os << "reading " << c.reading;
    }
};

class CalibrationReactivePhase : public testing::TestWithParam<ReactivePhaseCase> {};

TEST_P(CalibrationReactivePhase, GivesTheRegisterValue) {
    EXPECT_EQ(cal::reactive_phase_register_value(0.001f, GetParam().reading, 1000.0f),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CalibrationReactivePhase,
                         testing::Values(ReactivePhaseCase{1010000, 0x00BD},
                                         ReactivePhaseCase{990000, 0xFF42},
                                         ReactivePhaseCase{1000000, 0x0000}));

struct OffsetCase {
    int32_t reading;
    uint16_t expected;
    friend std::ostream &operator<<(std::ostream &os, const OffsetCase &c) {
        return os << "reading " << c.reading;
    }
};

class CalibrationPowerOffset : public testing::TestWithParam<OffsetCase> {};

TEST_P(CalibrationPowerOffset, CancelsTheShortfallOfTheAverage) {
    EXPECT_EQ(cal::power_offset_register_value(20 * GetParam().reading, 0.1f, 0.0001f),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CalibrationPowerOffset,
                         testing::Values(OffsetCase{1010, 0xFFF6}, OffsetCase{990, 0x000A},
                                         OffsetCase{1000, 0x0000}, OffsetCase{-5, 0x03ED}));

}  // namespace
