// The sampling rotation: one measurement or energy step per call, chosen by the caller's index.
#include <array>
#include <cstdint>

#include "driver/rn8209_driver.h"

extern "C" {

// Runs the meter's steps in rotation, and row order matters because later steps use results of
// earlier ones. The quadrant step reads both powers, reactive energy is booked under that
// quadrant, the tariff selects the energy blocks, and totals and combinations add up energies
// already updated.
const rn8209_calc_function_t rn8209_calc_functions[17] = {
    {rn8209_calc_current, "current"},
    {rn8209_calc_voltage, "voltage"},
    {rn8209_calc_frequency, "frequency"},
    {rn8209_calc_active_power, "active power"},
    {rn8209_calc_reactive_power, "reactive power"},
    {rn8209_calc_apparent_power, "apparent power"},
    {rn8209_read_reg, "read flag reg"},
    {rn8209_update_quadrant, "updata reactive quadrant"},
    {rn8209_update_tariff, "update tariff"},
    {rn8209_calc_power_factor, "power factor"},
    {rn8209_calc_active_energy, "active energy"},
    {rn8209_calc_reactive_energy, "reactive energy"},
    {rn8209_calc_total_active_energy, "total_active_energy"},
    {rn8209_calc_total_reactive_energy, "total_reactive_energy"},
    {rn8209_calc_combined_active_energy, "combined_active_energy"},
    {rn8209_calc_combined_reactive_energy_1, "combined_reactive_energy_1"},
    {rn8209_calc_combined_reactive_energy_2, "combined_reactive_energy_2"},
};

const uint64_t rn8209_calc_functions_count = std::size(rn8209_calc_functions);

// True means a step was run, not that it succeeded. A failed step shows only in the state, and the
// next call then returns false until the state is changed elsewhere. Index 17 wraps to row 0.
bool rn8209_calc_cycle(rn8209_t *inst, uint64_t index) {
    if (inst->state != RN8209_STATE_CALIBRATING && inst->state != RN8209_STATE_READY)
        return false;
    const rn8209_calc_function_t &row = rn8209_calc_functions[index % rn8209_calc_functions_count];
    if (!row.function(inst))
        inst->state = RN8209_STATE_REG_ERROR;
    return true;
}

}  // extern "C"

static_assert(std::size(rn8209_calc_functions) == 17);
