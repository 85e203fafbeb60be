/*
 * Computes what the measurement registers read for the present operating point. measured_value
 * picks a formula by address, and a Channel bundles the inputs of one current channel so that the
 * same formulas serve both. Power is built from the voltage register value and the raw current,
 * then gain, phase angle and offsets are applied. Nothing is cached, so a changed input or
 * calibration register shows in the next call. noisy_measured_value works on a finished register
 * value and changes state only by advancing noise_random.
 */
#include "emu_measurement.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace rn8209_emu_impl {
namespace {

constexpr double kTwoPow23 = 8388608.0;
constexpr double kTwoPow15 = 32768.0;
constexpr double kRmsMax = 0x7FFFFF;
constexpr double kPowerMin = -2147483648.0;
constexpr double kPowerMax = 2147483647.0;
constexpr double kFrequencyConstant = 447443.125;
constexpr double kPhaseStepDeg = 0.02;

// Both tables are indexed by a two-bit gain code from SYSCON; voltage codes 2 and 3 both give a
// gain of 4.
constexpr std::array<double, 4> kCurrentGains{1, 2, 8, 16};
constexpr std::array<double, 4> kVoltageGains{1, 2, 4, 4};
static_assert(kCurrentGains[2] == 8 && kVoltageGains[1] == 2);

constexpr int32_t s8(uint32_t v) {
    return static_cast<int8_t>(static_cast<uint8_t>(v));
}
constexpr int32_t s16(uint32_t v) {
    return static_cast<int16_t>(static_cast<uint16_t>(v));
}
static_assert(s8(0xFF) == -1 && s16(0x8000) == -32768 && s16(0x7FFF) == 32767);

double radians(double deg) {
    return deg * std::numbers::pi / 180.0;
}

// Rounds to nearest and clamps to [lo, hi]; not-a-number reads as 0.
double round_clamp(double v, double lo, double hi) {
    // std::clamp would pass not-a-number through, and converting that to an integer is undefined.
    if (std::isnan(v))
        return std::clamp(0.0, lo, hi);
    return std::clamp(std::round(v), lo, hi);
}

// Goes through int32_t because converting a negative double straight to unsigned is undefined;
// -1.0 becomes 0xFFFFFFFF.
uint32_t as_power_register(double v) {
    return static_cast<uint32_t>(static_cast<int32_t>(round_clamp(v, kPowerMin, kPowerMax)));
}

struct Channel {
    double current;
    double cf;
    double phase_error_deg;
    double power_offset;
    double noise_floor;
    unsigned gain_shift;  // position of the gain bits in SYSCON
    uint8_t rms_offset_reg;
    uint8_t power_gain_reg;
    uint8_t power_phase_reg;
    uint8_t power_offset_reg;
};

Channel channel_a(const rn8209_emu &e) {
    return {e.op.current_a,           e.fe.cf_a,
            e.fe.phase_error_a_deg,   e.fe.power_offset_a,
            e.fe.noise_floor_a,       0,
            addr::kCurrentRmsOffsetA, addr::kActivePowerGainA,
            addr::kActivePowerPhaseA, addr::kActivePowerOffsetA};
}

Channel channel_b(const rn8209_emu &e) {
    return {e.op.current_b,           e.fe.cf_b,
            e.fe.phase_error_b_deg,   e.fe.power_offset_b,
            e.fe.noise_floor_b,       4,
            addr::kCurrentRmsOffsetB, addr::kActivePowerGainB,
            addr::kActivePowerPhaseB, addr::kActivePowerOffsetB};
}

// With 220 V, vf 0.5 and gain 1 the result is 4194304. Gain 2 would give 8388608, which is clamped
// to 8388607.
double voltage_register(const rn8209_emu &e) {
    const double gain = kVoltageGains[(e.stored[addr::kSyscon] >> 2) & 3u];
    return round_clamp(e.op.voltage * (e.fe.vf / 220.0) * gain * kTwoPow23, 0.0, kRmsMax);
}

// Neither rounded nor clamped, so power keeps following the current after the RMS register has
// reached its limit.
double raw_current(const rn8209_emu &e, const Channel &ch) {
    const double gain = kCurrentGains[(e.stored[addr::kSyscon] >> ch.gain_shift) & 3u];
    return ch.current * ch.cf * gain * kTwoPow23;
}

// The offset register acts on the square of the current in steps of 256: with no current and no
// noise floor, a value of 1 reads as sqrt(256) = 16. A negative offset can push the sum below
// zero, so it is raised to 0 before the root.
double current_rms(const rn8209_emu &e, const Channel &ch) {
    const double raw = raw_current(e, ch);
    const double offset = s16(e.stored[ch.rms_offset_reg]) * 256.0;
    const double square = raw * raw + ch.noise_floor * ch.noise_floor + offset;
    return round_clamp(std::sqrt(std::max(0.0, square)), 0.0, kRmsMax);
}

// The gain register is a signed fraction of 32768: 0x4000 multiplies by 1.5, and 0x8000 brings the
// result to 0.
double apparent(const rn8209_emu &e, const Channel &ch) {
    return voltage_register(e) * raw_current(e, ch) / kTwoPow15 *
           (1.0 + s16(e.stored[ch.power_gain_reg]) / kTwoPow15);
}

// The phase register is a signed byte that is subtracted: 50 takes off 1 degree, and 0xFF (-1)
// adds 0.02.
double theta_deg(const rn8209_emu &e, const Channel &ch) {
    return e.op.phi_deg + ch.phase_error_deg - s8(e.stored[ch.power_phase_reg]) * kPhaseStepDeg;
}

double active_power(const rn8209_emu &e, const Channel &ch) {
    return apparent(e, ch) * std::cos(radians(theta_deg(e, ch))) +
           s16(e.stored[ch.power_offset_reg]) + ch.power_offset;
}

// Uses channel A only, so that channel's active power phase and gain registers shift the reactive
// reading too. The reactive phase register is in radians, 1/32768 per step.
double reactive_power(const rn8209_emu &e) {
    const Channel a = channel_a(e);
    const double angle = radians(theta_deg(e, a)) + e.fe.reactive_phase_error_rad -
                         s16(e.stored[addr::kReactivePowerPhase]) / kTwoPow15;
    return apparent(e, a) * std::sin(angle) + s16(e.stored[addr::kReactivePowerOffsetA]) +
           e.fe.reactive_offset;
}

double frequency_register(const rn8209_emu &e) {
    // Written as a negated comparison so that not-a-number takes this path along with zero and
    // negative values.
    if (!(e.op.frequency > 0.0))
        return 0xFFFF;  // no line period to measure
    // The register holds a period, so it falls as frequency rises: 50 Hz gives 8948.86, rounded to
    // 8949.
    return round_clamp(kFrequencyConstant / e.op.frequency, 0.0, 0xFFFF);
}

// Range of each measurement register, for clamping after noise.
struct Range {
    double lo;
    double hi;
    bool is_signed;
};

Range range_of(uint8_t address) {
    switch (address) {
        case addr::kFrequency:
            return {0.0, 0xFFFF, false};
        case addr::kActivePowerA:
        case addr::kActivePowerB:
        case addr::kReactivePower:
            return {kPowerMin, kPowerMax, true};
        default:
            return {0.0, kRmsMax, false};
    }
}

}  // namespace

uint32_t measured_value(const rn8209_emu &emu, uint8_t address) {
    switch (address) {
        case addr::kCurrentRmsA:
            return static_cast<uint32_t>(current_rms(emu, channel_a(emu)));
        case addr::kCurrentRmsB:
            return static_cast<uint32_t>(current_rms(emu, channel_b(emu)));
        case addr::kVoltageRms:
            return static_cast<uint32_t>(voltage_register(emu));
        case addr::kFrequency:
            return static_cast<uint32_t>(frequency_register(emu));
        case addr::kActivePowerA:
            return as_power_register(active_power(emu, channel_a(emu)));
        case addr::kActivePowerB:
            return as_power_register(active_power(emu, channel_b(emu)));
        case addr::kReactivePower:
            return as_power_register(reactive_power(emu));
        default:
            return 0;
    }
}

uint32_t noisy_measured_value(rn8209_emu &emu, uint8_t address, uint32_t value) {
    const double amplitude = std::floor(emu.fe.reading_noise);
    // Also catches not-a-number. Returning here draws nothing from noise_random, so its sequence
    // does not move while noise is off.
    if (!(amplitude >= 1.0))
        return value;
    const Range r = range_of(address);
    // Signed registers are reinterpreted first: 0xFFFFFFFF has to count as -1, or the clamp would
    // turn it into the largest positive power.
    const double base =
        r.is_signed ? static_cast<double>(static_cast<int32_t>(value)) : static_cast<double>(value);
    // An amplitude of 2 gives a span of 5; the floor yields 0 to 4, and subtracting 2 leaves whole
    // steps from -2 to 2.
    const double span = 2.0 * amplitude + 1.0;
    const double noise = std::floor(emu.noise_random.uniform() * span) - amplitude;
    const double noisy = std::clamp(base + noise, r.lo, r.hi);
    if (r.is_signed)
        return static_cast<uint32_t>(static_cast<int32_t>(noisy));
    return static_cast<uint32_t>(noisy);
}

double true_active_power_w(const rn8209_emu &emu) {
    return emu.op.voltage * emu.op.current_a * std::cos(radians(emu.op.phi_deg));
}

double true_reactive_power_var(const rn8209_emu &emu) {
    return emu.op.voltage * emu.op.current_a * std::sin(radians(emu.op.phi_deg));
}

}  // namespace rn8209_emu_impl
