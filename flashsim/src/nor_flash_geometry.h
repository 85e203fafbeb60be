// Address arithmetic of the simulated flash, shared by its operations.
#pragma once

#include <cstdint>

#include "flashsim/nor_flash_simulator.h"

namespace rn8209_flashsim {

static_assert(FLASH_SECTOR_SIZE * FLASH_SECTOR_COUNT == FLASH_TOTAL_SIZE);
static_assert(FLASH_MAX_ADDRESS == FLASH_TOTAL_SIZE - 1);
static_assert(FLASH_SECTOR_SIZE == 1U << 12);

constexpr uint32_t sector_of(uint32_t address) {
    return address >> 12;
}

// Last address of a range of length >= 1, in 64 bits so that a huge length cannot wrap around
// to an address that passes the range check.
constexpr uint64_t last_address(uint32_t address, uint32_t length) {
    return uint64_t{address} + length - 1;
}
static_assert(last_address(0xFFFFFFFFU, 0xFFFFFFFFU) > FLASH_MAX_ADDRESS);

// A device whose three arrays are present.
inline bool usable(const nor_flash_t *flash) {
    return flash != nullptr && flash->memory != nullptr && flash->erase_counts != nullptr &&
           flash->bad_blocks != nullptr;
}

}  // namespace rn8209_flashsim
