// Energy accumulation: pulse-counter increments per direction, quadrant and tariff, the energy
// values derived from them, totals and the combined energies chosen by the combination words.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "driver/rn8209_driver.h"
#include "driver/src/register_access.h"
#include "pu/pu_util.h"

namespace {

constexpr uint32_t kReadClearMode = 1u << 15;  // config.cfg_01: counters clear on read
constexpr uint32_t kCounterSpan = 1u << 24;    // the chip's energy counters are 24 bits wide
constexpr uint32_t kActiveReverse = 1u << 17;  // RN8209_REG_METER_STATUS
constexpr uint32_t kReactiveReverse = 1u << 18;
constexpr uint32_t kActiveOverflow = 1u << 3;  // int_flag
constexpr uint32_t kReactiveOverflow = 1u << 4;
constexpr std::size_t kQuadrants = 4;

// What distinguishes the active from the reactive counter.
struct Counter {
    rn8209_reg_id_t reg;
    uint32_t overflow_bit;
    uint8_t rn8209_t::*first_read;
    rn8209_counter_history_t rn8209_internal_t::*history;
};
constexpr Counter kActiveCounter{RN8209_REG_ACTIVE_ENERGY, kActiveOverflow,
                                 &rn8209_t::active_first_read, &rn8209_internal_t::active};
constexpr Counter kReactiveCounter{RN8209_REG_REACTIVE_ENERGY, kReactiveOverflow,
                                   &rn8209_t::reactive_first_read, &rn8209_internal_t::reactive};

rn8209_counter_history_t &history_of(rn8209_t *inst, const Counter &counter) {
    return inst->internal.*counter.history;
}

// Pulses since the previous reading of a free-running 24-bit counter. Fewer than 2^24 pulses
// pass between two readings, so a wrap always shows as a reading below the previous one, and
// only then does the overflow flag count. A flag seen with a reading not below the previous one
// was raised by a wrap already counted, or confirms the wrap of an unflagged lower reading.
uint32_t free_running_increment(uint32_t previous, uint32_t reading, bool flagged,
                                uint32_t &unconfirmed) {
    uint32_t increment = 0;
    if (reading >= previous) {
        increment = reading - previous + (flagged ? unconfirmed : 0);
        unconfirmed = 0;
    } else if (flagged) {
        increment = kCounterSpan - previous + reading;
        unconfirmed = 0;
    } else {
        increment = reading;
        unconfirmed = kCounterSpan - previous;
    }
    return increment;
}

struct Reading {
    uint32_t increment;
    uint32_t status;
};

// A reading whose increment is more than the meter can have counted may be a corrupted reply
// that passed its 8-bit checksum. A second reading decides: when it continues the first by a
// plausible step, the counter really moved that far (a long pause) and the second is taken;
// otherwise the second stands alone and is taken only when its own increment is plausible.
bool confirm_reading(rn8209_t *inst, const Counter &counter, uint32_t previous, bool flagged,
                     uint32_t &reading, uint32_t &increment, uint32_t &wrap) {
    uint32_t second = 0;
    if (!rn8209_read_word(inst, counter.reg, &second))
        return false;
    const uint32_t plausible = inst->internal.max_plausible_pulses;
    const bool continues = ((second - reading) & (kCounterSpan - 1)) <= plausible;
    uint32_t second_wrap = history_of(inst, counter).wrap_pending;
    const uint32_t second_increment =
        free_running_increment(previous, second, flagged, second_wrap);
    if (!continues && second_increment > plausible)
        return false;
    reading = second;
    increment = second_increment;
    wrap = second_wrap;
    return true;
}

// Reads a counter and the status register and turns the reading into pulses since the last
// one. Nothing changes when either read fails.
bool read_increment(rn8209_t *inst, const Counter &counter, Reading *out) {
    uint32_t reading = 0;
    uint32_t status = 0;
    if (!rn8209_read_word(inst, counter.reg, &reading) ||
        !rn8209_read_word(inst, RN8209_REG_METER_STATUS, &status))
        return false;
    out->status = status;

    if ((inst->config.cfg_01 & kReadClearMode) != 0) {
        out->increment = reading;
        return true;
    }
    rn8209_counter_history_t &history = history_of(inst, counter);
    const uint32_t plausible = inst->internal.max_plausible_pulses;
    if (inst->*counter.first_read != 0) {
        inst->*counter.first_read = 0;
        out->increment = 0;
        history.wrap_pending = 0;
    } else {
        const bool flagged =
            inst->int_flag_valid == 1 && (inst->int_flag & counter.overflow_bit) != 0;
        uint32_t wrap = history.wrap_pending;
        out->increment = free_running_increment(history.last_reading, reading, flagged, wrap);
        if (plausible != 0 && out->increment > plausible &&
            !confirm_reading(inst, counter, history.last_reading, flagged, reading, out->increment,
                             wrap))
            return false;
        history.wrap_pending = wrap;
    }
    history.last_reading = reading;
    history.has_reading = 1;
    return true;
}

// Block 0 always; the block of the tariff in force when that is 1 to 4.
std::span<const std::size_t> tariff_blocks(const rn8209_t *inst, std::array<std::size_t, 2> &buf) {
    buf = {0, inst->tariff};
    const bool has_tariff = inst->tariff >= 1 && inst->tariff < RN8209_TARIFF_BLOCKS;
    return std::span<const std::size_t>(buf).first(has_tariff ? 2 : 1);
}

// Pulses become energy here only: the single-precision values the steps and getters keep, and the
// double-precision amounts and exact BCD digits handed to the embedding system. A meter constant
// of 0 has no finite quotient: an uncalibrated meter shows no energy.
float to_energy(const rn8209_t *inst, uint32_t pulses) {
    const uint16_t meter_constant = inst->params.meter_constant;
    if (meter_constant == 0)
        return 0.0f;
    return static_cast<float>(pulses) / static_cast<float>(meter_constant);
}

double to_amount(uint32_t pulses, uint16_t meter_constant) {
    return meter_constant == 0 ? 0.0 : static_cast<double>(pulses) / meter_constant;
}

// pulses * 10^decimals / meter_constant, truncated; at most 9 decimals keep the product in 64 bits.
uint64_t scaled_amount(uint32_t pulses, uint16_t meter_constant, uint8_t decimals) {
    if (meter_constant == 0)
        return 0;
    uint64_t scaled = pulses;
    for (uint8_t i = 0; i < decimals; ++i)
        scaled *= 10;
    return scaled / meter_constant;
}
constexpr uint8_t kMostBcdDecimals = 9;
static_assert(UINT64_C(0xFFFFFFFF) * UINT64_C(1000000000) < UINT64_MAX);

// Applies a combination word: bit 2i adds terms[i], bit 2i + 1 subtracts it, in rising bit order.
float combine(uint8_t word, std::span<const float> terms) {
    float result = 0.0f;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if ((word >> (2 * i)) & 1u)
            result += terms[i];
        if ((word >> (2 * i + 1)) & 1u)
            result -= terms[i];
    }
    return result;
}

template <typename Step>
bool for_each_block(rn8209_t *inst, Step step) {
    if (inst == nullptr)
        return false;
    std::array<std::size_t, 2> buf{};
    for (std::size_t block : tariff_blocks(inst, buf))
        step(inst->energy[block]);
    return true;
}

rn8209_energy_amounts_t amounts_of(const rn8209_pulse_counts_t &p, uint16_t meter_constant) {
    rn8209_energy_amounts_t a{};
    a.forward_active = to_amount(p.forward_active, meter_constant);
    a.reverse_active = to_amount(p.reverse_active, meter_constant);
    a.forward_reactive = to_amount(p.forward_reactive, meter_constant);
    a.reverse_reactive = to_amount(p.reverse_reactive, meter_constant);
    for (std::size_t q = 0; q < kQuadrants; ++q)
        a.quadrant_reactive[q] = to_amount(p.quadrant_reactive[q], meter_constant);
    return a;
}

// Every energy value of one block from its counters, as the steps would leave them.
void refresh_block(rn8209_t *inst, std::size_t block) {
    const rn8209_pulse_counts_t &p = inst->record.pulses[block];
    rn8209_energy_values_t &v = inst->energy[block];
    v.forward_active = to_energy(inst, p.forward_active);
    v.reverse_active = to_energy(inst, p.reverse_active);
    v.total_active = v.forward_active + v.reverse_active;
    const std::array<float, 2> active{v.forward_active, v.reverse_active};
    v.combined_active = combine(inst->tagged_words[0], active);
    v.forward_reactive = to_energy(inst, p.forward_reactive);
    v.reverse_reactive = to_energy(inst, p.reverse_reactive);
    v.total_reactive = v.forward_reactive + v.reverse_reactive;
    for (std::size_t q = 0; q < kQuadrants; ++q)
        v.quadrant_reactive[q] = to_energy(inst, p.quadrant_reactive[q]);
    v.combined_reactive_1 = combine(inst->tagged_words[1], v.quadrant_reactive);
    v.combined_reactive_2 = combine(inst->tagged_words[2], v.quadrant_reactive);
}

// A combination of the four quadrant values by the reactive combination word `word_index`.
bool combine_quadrants(rn8209_t *inst, std::size_t word_index,
                       float rn8209_energy_values_t::*combined) {
    if (inst == nullptr)
        return false;
    const uint8_t word = inst->tagged_words[word_index];
    return for_each_block(inst, [word, combined](rn8209_energy_values_t &v) {
        v.*combined = combine(word, v.quadrant_reactive);
    });
}

}  // namespace

void rn8209_set_energy_confirmation(rn8209_t *inst, uint32_t max_pulses) {
    inst->internal.max_plausible_pulses = max_pulses;
}

bool rn8209_get_energy_counters(const rn8209_t *inst, rn8209_energy_counters_t *out) {
    if (inst == nullptr || out == nullptr || inst->internal.counters_loaded == 0)
        return false;
    out->meter_constant = inst->params.meter_constant;
    for (std::size_t b = 0; b < RN8209_TARIFF_BLOCKS; ++b) {
        out->pulses[b] = inst->record.pulses[b];
        out->amounts[b] = amounts_of(out->pulses[b], out->meter_constant);
    }
    return true;
}

bool rn8209_energy_to_bcd(uint32_t pulses, uint16_t meter_constant, uint8_t decimals, uint8_t *out,
                          uint8_t n) {
    if (out == nullptr || decimals > kMostBcdDecimals)
        return false;
    const uint64_t scaled = scaled_amount(pulses, meter_constant, decimals);
    // A quotient beyond 32 bits has more digits than four bytes hold: the conversion refuses it.
    const auto value = static_cast<uint32_t>(std::min<uint64_t>(scaled, UINT32_MAX));
    return pu_convert_to_bcd(value, out, n) == 1;
}

bool rn8209_restore_pulse_counts(rn8209_t *inst,
                                 const rn8209_pulse_counts_t pulses[RN8209_TARIFF_BLOCKS],
                                 bool chip_counted_on) {
    if (inst == nullptr || pulses == nullptr || inst->state != RN8209_STATE_READY)
        return false;
    // The first save after start-up would only take a baseline and so keep the restored
    // counters off flash: the baseline is the record as loaded.
    if (inst->stash_pending != 0) {
        inst->stash_pending = 0;
        inst->internal.last_saved = inst->record;
    }
    std::copy_n(pulses, RN8209_TARIFF_BLOCKS, inst->record.pulses);
    inst->internal.counters_loaded = 1;
    for (std::size_t b = 0; b < RN8209_TARIFF_BLOCKS; ++b)
        refresh_block(inst, b);
    for (const Counter *counter : {&kActiveCounter, &kReactiveCounter}) {
        const bool continues = chip_counted_on && history_of(inst, *counter).has_reading != 0;
        inst->*counter->first_read = continues ? 0 : 1;
    }
    return true;
}

bool rn8209_get_counter_readings(const rn8209_t *inst, rn8209_counter_readings_t *out) {
    if (inst == nullptr || out == nullptr)
        return false;
    out->active = inst->internal.active;
    out->reactive = inst->internal.reactive;
    return true;
}

bool rn8209_set_counter_readings(rn8209_t *inst, const rn8209_counter_readings_t *readings) {
    if (inst == nullptr || readings == nullptr)
        return false;
    inst->internal.active = readings->active;
    inst->internal.reactive = readings->reactive;
    return true;
}

extern "C" {

bool rn8209_update_quadrant(rn8209_t *inst) {
    const float p = inst->active_power;
    const float q = inst->reactive_power;
    if (p > 0.0f && q > 0.0f) {
        inst->quadrant = 0;
    } else if (p < 0.0f && q > 0.0f) {
        inst->quadrant = 1;
    } else if (p < 0.0f && q < 0.0f) {
        inst->quadrant = 2;
    } else if (p > 0.0f && q < 0.0f) {
        inst->quadrant = 3;
    } else {
        inst->quadrant = 0;
    }
    return true;
}

bool rn8209_update_tariff(rn8209_t *inst) {
    if (inst->get_tariff == nullptr) {
        inst->tariff = RN8209_TARIFF_NONE;
        return false;
    }
    inst->tariff = inst->get_tariff(inst);
    return true;
}

bool rn8209_calc_active_energy(rn8209_t *inst) {
    Reading r{};
    if (inst == nullptr || !read_increment(inst, kActiveCounter, &r))
        return false;
    const bool reverse = (r.status & kActiveReverse) != 0;
    inst->active_direction = reverse ? 1 : 0;
    std::array<std::size_t, 2> buf{};
    for (std::size_t block : tariff_blocks(inst, buf)) {
        rn8209_pulse_counts_t &pulses = inst->record.pulses[block];
        (reverse ? pulses.reverse_active : pulses.forward_active) += r.increment;
        inst->energy[block].forward_active = to_energy(inst, pulses.forward_active);
        inst->energy[block].reverse_active = to_energy(inst, pulses.reverse_active);
    }
    return true;
}

bool rn8209_calc_reactive_energy(rn8209_t *inst) {
    // The quadrant indexes the counters; refuse one the quadrant step could not have set.
    if (inst == nullptr || inst->quadrant >= kQuadrants)
        return false;
    Reading r{};
    if (!read_increment(inst, kReactiveCounter, &r))
        return false;
    const std::size_t q = inst->quadrant;
    const bool reverse = (r.status & kReactiveReverse) != 0;
    inst->reactive_direction = reverse ? 1 : 0;
    std::array<std::size_t, 2> buf{};
    for (std::size_t block : tariff_blocks(inst, buf)) {
        rn8209_pulse_counts_t &pulses = inst->record.pulses[block];
        pulses.quadrant_reactive[q] += r.increment;
        (reverse ? pulses.reverse_reactive : pulses.forward_reactive) += r.increment;
        rn8209_energy_values_t &values = inst->energy[block];
        values.forward_reactive = to_energy(inst, pulses.forward_reactive);
        values.reverse_reactive = to_energy(inst, pulses.reverse_reactive);
        values.quadrant_reactive[q] = to_energy(inst, pulses.quadrant_reactive[q]);
    }
    return true;
}

bool rn8209_calc_total_active_energy(rn8209_t *inst) {
    return for_each_block(inst, [](rn8209_energy_values_t &v) {
        v.total_active = v.forward_active + v.reverse_active;
    });
}

bool rn8209_calc_total_reactive_energy(rn8209_t *inst) {
    return for_each_block(inst, [](rn8209_energy_values_t &v) {
        v.total_reactive = v.forward_reactive + v.reverse_reactive;
    });
}

bool rn8209_calc_combined_active_energy(rn8209_t *inst) {
    if (inst == nullptr)
        return false;
    const uint8_t word = inst->tagged_words[0];
    return for_each_block(inst, [word](rn8209_energy_values_t &v) {
        const std::array<float, 2> terms{v.forward_active, v.reverse_active};
        v.combined_active = combine(word, terms);
    });
}

bool rn8209_calc_combined_reactive_energy_1(rn8209_t *inst) {
    return combine_quadrants(inst, 1, &rn8209_energy_values_t::combined_reactive_1);
}

bool rn8209_calc_combined_reactive_energy_2(rn8209_t *inst) {
    return combine_quadrants(inst, 2, &rn8209_energy_values_t::combined_reactive_2);
}

}  // extern "C"
