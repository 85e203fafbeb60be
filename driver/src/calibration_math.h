// The arithmetic of the calibration procedures, free of register traffic. Every function follows
// the procedures' order of operations and precision (single unless noted), so the register values
// it yields are bit for bit those the chip is programmed with.
#pragma once

#include <cstdint>
#include <span>

namespace rn8209_calibration {

// A physical argument in ten-thousandths of its unit, in the unit (single-precision division).
float from_ten_thousandths(uint32_t value);

// Truncation toward zero to unsigned 32 bits: negative results and NaN give 0, results of 2^32
// or more give 2^32 - 1.
uint32_t truncate_saturating(float value);

// A signed correction r as an n-bit register value: r when r > 0, otherwise r + 2^n (NaN
// included), truncated saturating and reduced to its low n bits.
uint32_t encode_signed_correction(float r, unsigned bits);

// Sum of readings as unsigned 32-bit integers, wrapping.
uint32_t wrapping_sum(std::span<const uint32_t> readings);

// Gains selected by RN8209_REG_SYSCON: bits 0-1 current (1, 2, 8, 16), bits 2-3 voltage (1, 2, 4,
// 4).
struct syscon_gains {
    uint32_t current;
    uint32_t voltage;
};
syscon_gains decode_syscon_gains(uint32_t syscon);

// Rated current in whole amperes: current_rating / 10000 truncated (0 below 1 A).
uint32_t rated_amperes(uint32_t current_rating);

// Pulse constant for the chip, truncated saturating; above 0xFFFF it does not fit the register.
uint32_t pulse_constant(uint32_t rated_amps, float voltage_channel_factor,
                        float current_channel_factor, syscon_gains gains, uint32_t pulses_per_kwh);

// Watts per unit of the power registers for a pulse constant and meter constant.
float power_coefficient(uint32_t pulse_const, uint32_t pulses_per_kwh);

// A value a calibration computed for a register: what the register would have to hold (in its
// own units) and, when its range holds it, the register value. `value` is meaningful only when
// `fits`; a value that does not fit is never encoded, so nothing wraps.
struct register_value {
    float needed;
    bool fits;
    uint32_t value;
};

// Range of an n-bit two's complement register: -2^(n-1) to 2^(n-1) - 1.
struct signed_range {
    int32_t minimum;
    int32_t maximum;
};
signed_range signed_correction_range(unsigned bits);

// True when encode_signed_correction keeps r (no wrap): r > 0 truncates below 2^(n-1),
// r <= 0 lies at or above -2^(n-1). NaN and infinities do not fit.
bool fits_signed_correction(float r, unsigned bits);

// A start threshold register holds 1 to 0xFFFF: 0 would let the chip count noise.
inline constexpr uint32_t kStartThresholdMaximum = 0xFFFF;

// Start threshold: 80 % of the power at 0.4 % of the rated current and 220 V, in units of 256
// power-register counts (double precision).
register_value start_threshold(uint32_t rated_amps, float power_coefficient);

// Start threshold for a chosen starting current (amperes): 80 % of the power at that current and
// 220 V, in units of 256 power-register counts (double precision).
register_value start_threshold_for(float starting_amps, float power_coefficient);

// The current the chip starts registering at, at 220 V and power factor 1, for a programmed start
// threshold (double precision); 0 when threshold or coefficient is 0.
double starting_current_of(uint16_t start_threshold, float power_coefficient);

// Current RMS offset that cancels an average reading m: the register adds 256 times its signed
// value to the square, so it needs -ceil((m * m + 1) / 256); when that fits 16 bits the value is
// bits 8-23 of NOT (m * m mod 2^32).
register_value rms_offset(uint32_t average_reading);

// Relative error of the power expected from six-sample sums of RMS readings against the power
// register reading expected for the reference (one fused multiply-subtract).
float gain_error(uint32_t current_sum, uint32_t voltage_sum, float voltage_ref, float current_ref,
                 float power_coefficient);

// Active-power gain correction (g * 32768, 16 bits) that cancels a relative error err.
register_value gain_correction(float err);

// Units per register count from a reference and the sum of six readings.
float conversion_coefficient(float reference, uint32_t reading_sum);

// Sine by its series of 19 terms after reduction to [-pi, pi] (double precision).
double sine_series(double a);

struct newton_result {
    double value;
    unsigned passes;
};
// Inverse sine of x (-1 < x < 1) by Newton's method on sine_series, at most 24 passes.
newton_result inverse_sine(double x);

// Sine of the phase error from one active-power reading at power factor 0.5 and the reading
// expected there: -((reading - expected) / expected) / 1.732.
float phase_error_sine(float reading, float expected);

// A phase angle in radians as a count of 0.02-degree steps.
float phase_steps(double radians);

// Steps the phase register needs beyond a sine of 1: no angle explains such a reading, so the
// need is reported as 90 degrees.
inline constexpr float kQuarterTurnSteps = 4500.0f;

// Active-power phase correction (signed 8-bit, 0.02-degree steps) for a reading taken with
// `in_place` steps already programmed: in_place plus the steps the reading still asks for.
register_value active_phase_correction(float reading, float expected, float in_place);

// Reactive phase correction (signed 16-bit) from a reactive reading at 30 degrees taken with
// `in_place` programmed, and the reference reactive power in vars.
register_value reactive_phase_correction(float power_coefficient, float reading, float reference,
                                         float in_place);

// Power offset correction (signed 16-bit) from the wrapped sum of twenty readings taken with
// `in_place` programmed, and the reference power.
register_value power_offset_correction(int32_t reading_sum, float reference,
                                       float power_coefficient, float in_place);

}  // namespace rn8209_calibration
