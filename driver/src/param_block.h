// Private helpers around the parameter block and the pulse-count record, shared by start-up,
// persistence and calibration.
#pragma once

#include <cstdint>

#include "driver/rn8209_driver.h"
#include "driver/src/flash_map.h"

// Flash addresses of the block's two copies, from the flash map: sector 0 (copy A) and
// sector 2 (copy B).
inline uint32_t rn8209_param_copy_a_address(const rn8209_t *inst) {
    return rn8209_flash::param_a(inst->flash_sector_size);
}
inline uint32_t rn8209_param_copy_b_address(const rn8209_t *inst) {
    return rn8209_flash::param_b(inst->flash_sector_size);
}

// Writes the fifteen calibration registers (identifiers 2 to 16, in that order) from
// inst->params. Stops at the first write that fails and returns false.
bool rn8209_program_calibration_registers(rn8209_t *inst);

// The check byte a block must carry: NOT of the 8-bit sum of its bytes 0 to 50.
uint8_t rn8209_param_block_check_byte(const rn8209_param_block_t *block);

// True when the block's own check byte matches its bytes 0 to 50.
bool rn8209_param_block_intact(const rn8209_param_block_t *block);

// The check word of a record: the crc32 hook over bytes 0 to 251, or RN8209_NO_CRC_CHECK
// when the instance has no hook.
uint32_t rn8209_record_check(const rn8209_t *inst, const rn8209_energy_record_t *record);

// A fresh record: marker 1, all pulse counts 0, reserved bytes 0xFF, its check word.
void rn8209_build_fresh_record(const rn8209_t *inst, rn8209_energy_record_t *record);
