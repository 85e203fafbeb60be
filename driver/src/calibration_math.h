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

// Start threshold: 80 % of the power at 0.4 % of the rated current and 220 V, in units of 256
// power-register counts (double precision), low 16 bits.
uint16_t start_threshold(uint32_t rated_amps, float power_coefficient);

// Current RMS offset that cancels an average reading m: bits 8-23 of NOT (m * m mod 2^32).
uint16_t rms_offset(uint32_t average_reading);

// Relative error of the power expected from six-sample sums of RMS readings against the power
// register reading expected for the reference (one fused multiply-subtract).
float gain_error(uint32_t current_sum, uint32_t voltage_sum, float voltage_ref, float current_ref,
                 float power_coefficient);

// Active-power gain register value that cancels a relative error err.
uint16_t gain_register_value(float err);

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

// Active-power phase register value (signed 8-bit, 0.02-degree steps) for one reading.
uint8_t active_phase_register_value(float reading, float expected);

// Reactive phase register value from one reactive reading at 30 degrees and the reference
// reactive power in vars.
uint16_t reactive_phase_register_value(float power_coefficient, int32_t reading, float reference);

// Power offset register value from the wrapped sum of twenty readings and the reference power.
uint16_t power_offset_register_value(int32_t reading_sum, float reference, float power_coefficient);

}  // namespace rn8209_calibration
