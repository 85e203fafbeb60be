// The measurement model: register values computed from the operating point, the front end and
// the calibration registers.
#pragma once

#include <cstdint>

#include "emu_state.h"

namespace rn8209_emu_impl {

// Value of a measurement register (RMS, frequency, powers) without reading noise; 0 for any
// other address. Powers are 32-bit two's complement.
uint32_t measured_value(const rn8209_emu &emu, uint8_t address);

// The same with the seeded reading noise added (when enabled) and clamped to the range.
uint32_t noisy_measured_value(rn8209_emu &emu, uint8_t address, uint32_t value);

// Physical power at the operating point: U * I_A * cos(phi) and U * I_A * sin(phi).
double true_active_power_w(const rn8209_emu &emu);
double true_reactive_power_var(const rn8209_emu &emu);

}  // namespace rn8209_emu_impl
