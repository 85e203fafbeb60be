// Helpers shared by the driver's sources: the identifier-to-address translation and the
// little-endian register word that crosses the register access functions.
#pragma once

#include <cstdint>

#include "driver/rn8209_driver.h"

// Address of the first table row whose id equals `id`, or RN8209_INVALID_ADDRESS when none does.
// Every by-identifier operation translates through this and fails without traffic on 0xFF.
uint8_t rn8209_reg_address(uint32_t id);

// A register value as held in a 4-byte buffer, least significant byte first.
constexpr uint32_t rn8209_word_from_bytes(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

constexpr void rn8209_word_to_bytes(uint32_t word, uint8_t *bytes) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
}
