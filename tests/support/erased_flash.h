// A simulated flash device laid over vectors the test owns, created erased.
#pragma once

#include <cstdint>
#include <vector>

#include "flashsim/nor_flash_simulator.h"

namespace rn8209_test {

// Wires a simulator handle to its own vectors, which must not be resized afterwards, since the
// handle keeps raw pointers into them.
struct ErasedFlash {
    ErasedFlash() {
        flash.memory = memory.data();
        flash.erase_counts = erase_counts.data();
        flash.bad_blocks = bad_blocks.data();
        flash.initialized = 1;
    }
    // A copied handle would still point into the source's vectors.
    ErasedFlash(const ErasedFlash &) = delete;
    ErasedFlash &operator=(const ErasedFlash &) = delete;

    std::vector<uint8_t> memory = std::vector<uint8_t>(FLASH_TOTAL_SIZE, 0xFF);
    std::vector<uint32_t> erase_counts = std::vector<uint32_t>(FLASH_SECTOR_COUNT);
    // One entry per sector; nonzero marks it bad.
    std::vector<uint8_t> bad_blocks = std::vector<uint8_t>(FLASH_SECTOR_COUNT);
    nor_flash_t flash{};
};

}  // namespace rn8209_test
