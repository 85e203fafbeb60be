// Calibration arithmetic. Each expression is evaluated exactly as written: products and sums are
// rounded one by one (no contraction into fused operations), and the two fused multiply-subtracts
// of the gain and reactive-phase errors are explicit std::fmaf calls. Each compiler is told in
// its own words; an unknown pragma would be an error under -Werror.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include "driver/src/calibration_math.h"

#include <array>
#include <cmath>

namespace rn8209_calibration {
namespace {

// Both tables are indexed by a two-bit field, so four entries cover the whole index range. Voltage
// codes 2 and 3 both select 4.
constexpr std::array<uint32_t, 4> kCurrentGainTable{1, 2, 8, 16};
constexpr std::array<uint32_t, 4> kVoltageGainTable{1, 2, 4, 4};

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kMinusPi = -3.141592653589793;

// After reduction |a| is at most about pi, where the last term, pi^37 / 37!, is near 2e-25 and far
// below double precision.
constexpr unsigned kSineTermsAfterFirst = 18;
constexpr unsigned kNewtonPassLimit = 24;
constexpr double kNewtonFlatSlope = 1e-10;
constexpr double kNewtonStepDone = 1e-12;

constexpr double kPhasePowerFactorSlope = 1.732;  // relates power error to phase at PF 0.5
constexpr float kReactivePhaseSlope = 0.5774f;    // tan 30 degrees
constexpr float kPiApproximation = 3.1415926f;

}  // namespace

float from_ten_thousandths(uint32_t value) {
    return static_cast<float>(value) / 10000.0f;
}

uint32_t truncate_saturating(float value) {
    // Written as a negated comparison so that NaN lands here too; converting NaN or an
    // out-of-range float to an integer is undefined.
    if (!(value > 0.0f))
        return 0;  // negative, zero and NaN
    if (value >= 4294967296.0f)
        return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

// The effect is rounding down: -2.5 in 8 bits becomes 253.5, then 253, which reads as -3. The mask
// is needed for r = 0, where r + 2^n is 256 and must encode as 0.
uint32_t encode_signed_correction(float r, unsigned bits) {
    const float wrapped = r > 0.0f ? r : r + static_cast<float>(1u << bits);
    return truncate_saturating(wrapped) & ((1u << bits) - 1u);
}

uint32_t wrapping_sum(std::span<const uint32_t> readings) {
    uint32_t sum = 0;
    for (uint32_t reading : readings)
        sum += reading;
    return sum;
}

syscon_gains decode_syscon_gains(uint32_t syscon) {
    return {kCurrentGainTable[syscon & 3u], kVoltageGainTable[(syscon >> 2) & 3u]};
}

uint32_t rated_amperes(uint32_t current_rating) {
    return truncate_saturating(from_ten_thousandths(current_rating));
}

// The rated current cancels on paper but still takes part in the rounding. Zero rated amperes give
// 0 / 0, hence NaN and a result of 0; with positive factors, a zero meter constant gives infinity
// and UINT32_MAX.
uint32_t pulse_constant(uint32_t rated_amps, float voltage_channel_factor,
                        float current_channel_factor, syscon_gains gains, uint32_t pulses_per_kwh) {
    const float n = static_cast<float>(rated_amps);
    const float mc = static_cast<float>(pulses_per_kwh);
    const float x = (static_cast<float>(gains.voltage) * voltage_channel_factor) * 16.1079f;
    const float y = (n * current_channel_factor) * static_cast<float>(gains.current);
    const float z = (mc * 220.0f) * n;
    const float h = ((x * y) * 1e11f) / z;
    return truncate_saturating(h);
}

// A zero argument yields infinity, from which start_threshold computes 0 and reports no fit.
float power_coefficient(uint32_t pulse_const, uint32_t pulses_per_kwh) {
    return 3.22155e12f /
           ((static_cast<float>(pulse_const) * 4294967296.0f) * static_cast<float>(pulses_per_kwh));
}

signed_range signed_correction_range(unsigned bits) {
    const int32_t half = int32_t{1} << (bits - 1);
    return {-half, half - 1};
}

// For 8 bits, 127.9 fits and encodes as 127, -128 fits, and -128.5 does not.
bool fits_signed_correction(float r, unsigned bits) {
    const auto half = static_cast<float>(1u << (bits - 1));
    return r > 0.0f ? r < half : r >= -half;  // NaN fails both comparisons
}

namespace {

register_value signed_correction(float needed, unsigned bits) {
    const bool fits = fits_signed_correction(needed, bits);
    return {needed, fits, fits ? encode_signed_correction(needed, bits) : 0};
}

register_value threshold_value(double t) {
    // Narrowing comes before the range check, so the check sees the rounded number: 65535.999
    // becomes 65536 and is refused.
    const auto needed = static_cast<float>(t);
    const uint32_t value = truncate_saturating(needed);
    const bool fits = value >= 1 && value <= kStartThresholdMaximum;
    return {needed, fits, fits ? value : 0};
}

}  // namespace

register_value start_threshold(uint32_t rated_amps, float power_coefficient) {
    const double n = static_cast<float>(rated_amps);
    // The single-precision constant is widened, so it differs slightly from the double 0.004;
    // replacing it could change the threshold.
    const double c = 0.004f;
    return threshold_value(((((n * 0.8) * c) * 220.0) / static_cast<double>(power_coefficient)) *
                           0.00390625);
}

register_value start_threshold_for(float starting_amps, float power_coefficient) {
    const double amps = starting_amps;
    return threshold_value(((amps * 0.8 * 220.0) / static_cast<double>(power_coefficient)) *
                           0.00390625);
}

// The 80 % factor is not undone: a threshold computed for 0.02 A reads back as about 0.016 A, or
// less through truncation.
double starting_current_of(uint16_t start_threshold, float power_coefficient) {
    if (start_threshold == 0 || !(power_coefficient > 0.0f))
        return 0.0;
    return start_threshold * 256.0 * static_cast<double>(power_coefficient) / 220.0;
}

register_value rms_offset(uint32_t average_reading) {
    const uint64_t exact_square = uint64_t{average_reading} * average_reading;
    // Adding 255 before dividing rounds up. A reading of 100 gives 10256 / 256 = 40, so -40, and
    // the bit form below gives the same 0xFFD8. A reading of 0 needs -1, not 0.
    const int64_t needed = -static_cast<int64_t>((exact_square + 1 + 255) / 256);
    if (needed < signed_correction_range(16).minimum)
        return {static_cast<float>(needed), false, 0};
    // Readings above 2896 have already been refused, so this 32-bit square cannot wrap.
    const uint32_t square = average_reading * average_reading;
    return {static_cast<float>(needed), true, (~square >> 8) & 0xFFFFu};
}

float gain_error(uint32_t current_sum, uint32_t voltage_sum, float voltage_ref, float current_ref,
                 float power_coefficient) {
    const float mean_current = static_cast<float>(current_sum) / 6.0f;
    const float mean_voltage = static_cast<float>(voltage_sum) / 6.0f;
    const float expected = (current_ref * voltage_ref) / power_coefficient;
    // The power-of-two scales amount to comparing mean_current * mean_voltage / 2^15 with
    // expected. The fused step rounds once, which keeps a small difference between nearly equal
    // products.
    const float a = mean_current * 0x1p-23f;
    const float b = mean_voltage * 0x1p-23f;
    const float c = expected * 0x1p-31f;
    return std::fmaf(a, b, -c) / c;
}

register_value gain_correction(float err) {
    // Solves (1 + err) * (1 + g) = 1. An err of 0.25 gives g = -0.2, or -6553.6, stored as 58982;
    // an err of -0.5 needs 32768, which does not fit.
    const float g = -err / (err + 1.0f);
    return signed_correction(g * 32768.0f, 16);
}

float conversion_coefficient(float reference, uint32_t reading_sum) {
    return reference / (static_cast<float>(reading_sum) / 6.0f);
}

double sine_series(double a) {
    if (a > kPi) {
        while (a > kPi)
            a -= kTwoPi;
    } else {
        while (a < kMinusPi)
            a += kTwoPi;
    }
    const double q = -(a * a);
    double sum = a;
    double term = a;
    for (unsigned k = 1; k <= kSineTermsAfterFirst; ++k) {
        // Each term comes from the one before, so no power or factorial is formed: k = 1 divides
        // by 6, k = 2 by 20, giving a^5 / 120.
        term = term * (q / static_cast<double>((2 * k + 1) * (2 * k)));
        sum = sum + term;
    }
    return sum;
}

newton_result inverse_sine(double x) {
    double y = x;
    unsigned passes = 0;
    while (passes < kNewtonPassLimit) {
        ++passes;
        // The derivative of sine is cosine, taken here as the sine a quarter turn ahead. A nearly
        // flat slope ends the search before the division by it.
        const double slope = sine_series(y + kHalfPi);
        if (-kNewtonFlatSlope < slope && slope < kNewtonFlatSlope)
            break;
        const double delta = (sine_series(y) - x) / slope;
        // The step is applied before the size test, so the last small correction is kept.
        y = y - delta;
        if (-kNewtonStepDone < delta && delta < kNewtonStepDone)
            break;
    }
    return {y, passes};
}

float phase_error_sine(float reading, float expected) {
    const float e = (reading - expected) / expected;
    return static_cast<float>(-static_cast<double>(e) / kPhasePowerFactorSlope);
}

float phase_steps(double radians) {
    const float degrees = (static_cast<float>(radians) * 180.0f) / kPiApproximation;
    return static_cast<float>(static_cast<double>(degrees) / 0.02);
}

register_value active_phase_correction(float reading, float expected, float in_place) {
    const float x = phase_error_sine(reading, expected);
    // No angle has a sine beyond 1, and these two guards also keep infinities out of sine_series,
    // whose reduction loop would never finish on them. NaN passes both, runs through inverse_sine
    // and ends as a value that does not fit.
    if (x >= 1.0f)
        return {in_place + kQuarterTurnSteps, false, 0};
    if (x <= -1.0f)
        return {in_place - kQuarterTurnSteps, false, 0};
    // With reading 101, expected 100 and nothing in place, x is about -0.00577, the angle about
    // -0.33 degrees and the need -16.5 steps, stored as 239 (-17).
    return signed_correction(in_place + phase_steps(inverse_sine(static_cast<double>(x)).value), 8);
}

register_value reactive_phase_correction(float power_coefficient, float reading, float reference,
                                         float in_place) {
    const float e = std::fmaf(power_coefficient, reading, -reference) / reference;
    const float f = e * kReactivePhaseSlope;
    // A relative error of 0.01 adds about 189 counts to the value in place.
    return signed_correction(in_place + f * 32768.0f, 16);
}

register_value power_offset_correction(int32_t reading_sum, float reference,
                                       float power_coefficient, float in_place) {
    const float average = static_cast<float>(reading_sum) / 20.0f;
    const float expected = reference / power_coefficient;
    const float e = (average - expected) / expected;
    // Multiplying back by expected leaves roughly expected - average, with the rounding of the
    // relative form. A zero reference turns this into NaN, so the result does not fit.
    const float o = -(e * expected);
    return signed_correction(in_place + o, 16);
}

}  // namespace rn8209_calibration
