// Parameter block check byte, calibration register programming and the fresh pulse-count record.
#include "driver/src/param_block.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <span>

namespace {

// The byte layouts of the block and the record are checked in layout_checks.cpp.
constexpr std::size_t kCheckedBytes = offsetof(rn8209_param_block_t, check_byte);
// Ends just before the check word, so a stored check never feeds into its own computation.
constexpr uint32_t kRecordCheckedBytes = offsetof(rn8209_energy_record_t, check);

// Where each calibration register's value lies in the block, and how wide it is.
struct CalibrationField {
    rn8209_reg_id_t id;
    std::size_t offset;
    std::size_t width;
};

// Offset and width come from the same member, so a table row cannot pair one field's position with
// another's size.
#define RN8209_FIELD(reg, member)                                                         \
    CalibrationField {                                                                    \
        reg, offsetof(rn8209_param_block_t, member), sizeof(rn8209_param_block_t::member) \
    }

constexpr std::array<CalibrationField, 15> kCalibrationFields{{
    RN8209_FIELD(RN8209_REG_PULSE_CONST, pulse_const),
    RN8209_FIELD(RN8209_REG_START_THRESHOLD_1, start_threshold_1),
    RN8209_FIELD(RN8209_REG_START_THRESHOLD_2, start_threshold_2),
    RN8209_FIELD(RN8209_REG_ACTIVE_POWER_GAIN_A, active_power_gain_a),
    RN8209_FIELD(RN8209_REG_ACTIVE_POWER_GAIN_B, active_power_gain_b),
    RN8209_FIELD(RN8209_REG_ACTIVE_POWER_PHASE_A, active_power_phase_a),
    RN8209_FIELD(RN8209_REG_ACTIVE_POWER_PHASE_B, active_power_phase_b),
    RN8209_FIELD(RN8209_REG_REACTIVE_POWER_PHASE, reactive_power_phase),
    RN8209_FIELD(RN8209_REG_ACTIVE_POWER_OFFSET_A, active_power_offset_a),
    RN8209_FIELD(RN8209_REG_ACTIVE_POWER_OFFSET_B, active_power_offset_b),
    RN8209_FIELD(RN8209_REG_REACTIVE_POWER_OFFSET_A, reactive_power_offset_a),
    RN8209_FIELD(RN8209_REG_REACTIVE_POWER_OFFSET_B, reactive_power_offset_b),
    RN8209_FIELD(RN8209_REG_CURRENT_RMS_OFFSET_A, current_rms_offset_a),
    RN8209_FIELD(RN8209_REG_CURRENT_RMS_OFFSET_B, current_rms_offset_b),
    RN8209_FIELD(RN8209_REG_CFG_10, cfg_10),
}};

#undef RN8209_FIELD

// The fields run from identifier 2 to 16 without gaps and tile bytes 7 to 34 of the block.
constexpr bool fields_in_identifier_order() {
    // Running end of the fields seen so far: it starts at byte 7, grows by each width, and must
    // finish at byte 35, where voltage_coefficient begins. A gap, an overlap or a swapped row
    // breaks the chain.
    std::size_t next_offset = offsetof(rn8209_param_block_t, pulse_const);
    for (std::size_t i = 0; i < kCalibrationFields.size(); ++i) {
        if (kCalibrationFields[i].id != static_cast<rn8209_reg_id_t>(RN8209_REG_PULSE_CONST + i))
            return false;
        if (kCalibrationFields[i].offset != next_offset)
            return false;
        next_offset += kCalibrationFields[i].width;
    }
    return next_offset == offsetof(rn8209_param_block_t, voltage_coefficient);
}
// Reordering the table or the block's members without the other stops the build here.
static_assert(fields_in_identifier_order());

std::span<const uint8_t> bytes_of(const rn8209_param_block_t *block) {
    return {reinterpret_cast<const uint8_t *>(block), sizeof *block};
}

}  // namespace

bool rn8209_program_calibration_registers(rn8209_t *inst) {
    const auto block = bytes_of(&inst->params);
    for (const CalibrationField &field : kCalibrationFields) {
        // The block is little-endian, the same order register values travel in.
        std::array<uint8_t, 4> value{};
        // Copying bytes avoids a misaligned load, since the fields start at the odd offset 7.
        // Bytes beyond the field's width stay 0: a two-byte 0x1234 goes out as 34 12 00 00.
        std::memcpy(value.data(), block.data() + field.offset, field.width);
        // Registers written before a failure keep their new values; another call starts again from
        // the first one.
        if (!rn8209_write_register_by_name(inst, field.id, value.data()))
            return false;
    }
    return true;
}

uint8_t rn8209_param_block_check_byte(const rn8209_param_block_t *block) {
    const auto checked = bytes_of(block).first(kCheckedBytes);
    // The sum wraps at 256: a total of 0x1F0 leaves 0xF0 and gives check byte 0x0F. A block of all
    // zeros needs 0xFF and one of all 0xFF needs 0x32, so neither a zeroed nor an erased block
    // passes as intact.
    const uint8_t sum =
        std::accumulate(checked.begin(), checked.end(), uint8_t{0},
                        [](uint8_t acc, uint8_t b) { return static_cast<uint8_t>(acc + b); });
    return static_cast<uint8_t>(~sum);
}

bool rn8209_param_block_intact(const rn8209_param_block_t *block) {
    return block->check_byte == rn8209_param_block_check_byte(block);
}

uint32_t rn8209_record_check(const rn8209_t *inst, const rn8209_energy_record_t *record) {
    // Without a hook each record gets the same constant, so the load's comparison then only shows
    // that a slot carries that constant.
    if (inst->crc32 == nullptr)
        return RN8209_NO_CRC_CHECK;
    return inst->crc32(reinterpret_cast<const uint8_t *>(record), kRecordCheckedBytes);
}

void rn8209_build_fresh_record(const rn8209_t *inst, rn8209_energy_record_t *record) {
    std::memset(record, 0, sizeof *record);
    // The load accepts only marker 1; a record with a matching check and another marker ends its
    // search as foreign.
    record->marker = 1;
    std::memset(record->reserved, 0xFF, sizeof record->reserved);
    // Computed last, because it covers the marker, the counts and the reserved bytes set above.
    record->check = rn8209_record_check(inst, record);
}
