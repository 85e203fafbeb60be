// Helpers shared by the driver's sources: the identifier-to-address translation, register access
// with the value as a 32-bit word, the frame checksum and special frames, the status bits more
// than one source tests, and the little-endian register word.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "driver/rn8209_driver.h"
#include "pu/pu_util.h"

// Address of the first table row whose id equals `id`, or RN8209_INVALID_ADDRESS when none does.
// Every by-identifier operation translates through this and fails without traffic on 0xFF.
uint8_t rn8209_reg_address(uint32_t id);

// By-identifier read and write with the register value as a 32-bit word. The read stores into
// `word` only on success; both yield the by-name functions' result.
bool rn8209_read_word(rn8209_t *inst, rn8209_reg_id_t id, uint32_t *word);
bool rn8209_write_word(rn8209_t *inst, rn8209_reg_id_t id, uint32_t word);

// Frame checksum: the complement of the 8-bit sum of the bytes (0xFF for no bytes).
constexpr uint8_t rn8209_frame_checksum(std::span<const uint8_t> bytes) {
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint8_t>(sum + b);
    return static_cast<uint8_t>(~sum);
}

// A special frame: 0xEA, the command byte and the checksum.
constexpr std::array<uint8_t, 3> rn8209_special_frame(uint8_t command) {
    const std::array<uint8_t, 2> head{0xEA, command};
    return {head[0], head[1], rn8209_frame_checksum(head)};
}

inline constexpr std::array<uint8_t, 3> kWriteEnableFrame = rn8209_special_frame(0xE5);
inline constexpr std::array<uint8_t, 3> kWriteDisableFrame = rn8209_special_frame(0xDC);
inline constexpr std::array<uint8_t, 3> kResetFrame = rn8209_special_frame(0xFA);
static_assert(kWriteEnableFrame[2] == 0x30);
static_assert(kWriteDisableFrame[2] == 0x39);
static_assert(kResetFrame[2] == 0x1B);

// SYS_STATUS bit that is set while register writes are enabled.
inline constexpr uint32_t kStatusWriteEnabled = 0x10;

// METER_STATUS: bits 0-15 hold the register checksum, valid only while bit 16 is clear.
inline constexpr uint32_t kChecksumBusy = 1U << 16;
inline constexpr uint32_t kChecksumMask = 0xFFFF;

// The wait after programming registers: ten reads 350 ms apart, over 3 s of chip time, about ten
// times what the chip needs to compute its checksum.
inline constexpr int kChecksumSettleReads = 10;
inline constexpr uint16_t kChecksumPollMs = 350;

// Reads RN8209_REG_METER_STATUS up to `reads` times, pausing `pause_ms` between two reads (none
// when 0), until the chip's register checksum is ready; then keeps it in inst->checksum and
// yields true. False when no read gave it.
bool rn8209_wait_for_checksum(rn8209_t *inst, int reads, uint16_t pause_ms);

// A register value as held in a 4-byte buffer, least significant byte first.
inline uint32_t rn8209_word_from_bytes(const uint8_t *bytes) {
    return pu_get_le32(bytes);
}

inline void rn8209_word_to_bytes(uint32_t word, uint8_t *bytes) {
    pu_put_le32(bytes, word);
}
