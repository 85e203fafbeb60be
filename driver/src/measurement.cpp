// Conversion of the measurement registers into engineering units held in the instance. Each
// function is one sampling step; values change only after a successful read.
#include <bit>

#include "driver/rn8209_driver.h"
#include "driver/src/calibration_math.h"
#include "register_access.h"

namespace {

constexpr uint32_t kRmsInvalidBit = 1U << 23;  // RMS readings with bit 23 set count as 0
constexpr double kStartingCurrentPerRatedAmpere = 0.004;
constexpr float kFrequencyDividend = 447443.125f;  // FREQUENCY holds this over the line frequency

// Below this current the meter shows none: 0.4 % of the rated current, or lower where the chip's
// start threshold lets it register energy sooner (the threshold is 80 % of the starting power,
// or set for a chosen starting current), so a meter that counts pulses never shows 0 A.
double display_threshold(const rn8209_param_block_t &params) {
    const double rated = params.rated_current * kStartingCurrentPerRatedAmpere;
    const double chip_start =
        rn8209_calibration::starting_current_of(params.start_threshold_1, params.power_coefficient);
    return chip_start > 0.0 && chip_start < rated ? chip_start : rated;
}

float rms_value(uint32_t reading) {
    return (reading & kRmsInvalidBit) != 0 ? 0.0f : static_cast<float>(reading);
}

// Active and reactive power: a signed reading times the one power coefficient.
bool read_power(rn8209_t *inst, rn8209_reg_id_t id, uint32_t *raw, float *power) {
    uint32_t reading = 0;
    if (!rn8209_read_word(inst, id, &reading))
        return false;
    *raw = reading;
    *power = static_cast<float>(std::bit_cast<int32_t>(reading)) * inst->params.power_coefficient;
    return true;
}

}  // namespace

bool rn8209_calc_current(rn8209_t *inst) {
    uint32_t reading = 0;
    if (!rn8209_read_word(inst, RN8209_REG_CURRENT_RMS_A, &reading))
        return false;
    inst->current_raw = reading;
    inst->current = rms_value(reading) * inst->params.current_coefficient_a;
    // Below the starting current the meter shows no current; the threshold is compared in double.
    if (display_threshold(inst->params) > static_cast<double>(inst->current))
        inst->current = 0.0f;
    return true;
}

bool rn8209_calc_voltage(rn8209_t *inst) {
    uint32_t reading = 0;
    if (!rn8209_read_word(inst, RN8209_REG_VOLTAGE_RMS, &reading))
        return false;
    inst->voltage_raw = reading;
    inst->voltage = inst->params.voltage_coefficient * rms_value(reading);
    return true;
}

bool rn8209_calc_frequency(rn8209_t *inst) {
    uint32_t reading = 0;
    if (!rn8209_read_word(inst, RN8209_REG_FREQUENCY, &reading))
        return false;
    const auto period = static_cast<uint16_t>(reading & 0xFFFF);
    // A zero period has no finite frequency: report 0 Hz (no measurable line) rather than keep
    // a stale value.
    inst->frequency = period == 0 ? 0.0f : kFrequencyDividend / static_cast<float>(period);
    return true;
}

bool rn8209_calc_active_power(rn8209_t *inst) {
    return read_power(inst, RN8209_REG_ACTIVE_POWER_A, &inst->active_power_raw,
                      &inst->active_power);
}

bool rn8209_calc_reactive_power(rn8209_t *inst) {
    return read_power(inst, RN8209_REG_REACTIVE_POWER, &inst->reactive_power_raw,
                      &inst->reactive_power);
}

bool rn8209_calc_apparent_power(rn8209_t *inst) {
    inst->apparent_power = inst->voltage * inst->current;
    return true;
}

bool rn8209_calc_power_factor(rn8209_t *inst) {
    inst->power_factor =
        inst->apparent_power == 0.0f ? 0.0f : inst->active_power / inst->apparent_power;
    return true;
}

bool rn8209_read_reg(rn8209_t *inst) {
    // Read straight into int_flag: a failed read leaves it 0, an identifier without an address
    // leaves it untouched.
    uint8_t bytes[4];
    rn8209_word_to_bytes(inst->int_flag, bytes);
    const bool ok = rn8209_read_register_by_name(inst, RN8209_REG_INT_FLAG, bytes);
    inst->int_flag = rn8209_word_from_bytes(bytes);
    inst->int_flag_valid = ok ? 1 : 0;
    return ok;
}
