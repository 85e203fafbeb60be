// The chip's frames, built from the register map of chip_register_map.h: what a host sends to
// read, write or command the chip and what the chip answers. Tests speak to the chip and check
// the driver's traffic with these, by register name.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "support/chip_register_map.h"

namespace rn8209_test {

using Bytes = std::vector<uint8_t>;

// The command register and the commands written to it in a special frame.
inline constexpr uint8_t kCommandRegister = 0xEA;
inline constexpr uint8_t kWriteEnableCommand = 0xE5;
inline constexpr uint8_t kWriteProtectCommand = 0xDC;
inline constexpr uint8_t kResetCommand = 0xFA;
// Set in the first byte of a write frame.
inline constexpr uint8_t kWriteFlag = 0x80;

// The complement of the byte sum, the last byte of every frame.
inline uint8_t frame_checksum(const Bytes &bytes) {
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint8_t>(sum + b);
    return static_cast<uint8_t>(~sum);
}

// A write frame for a register of `width` bytes: address with the write flag, value most
// significant byte first, checksum.
inline Bytes write_frame(uint8_t address, uint32_t value, unsigned width) {
    Bytes f{static_cast<uint8_t>(address | kWriteFlag)};
    for (unsigned i = width; i-- > 0;)
        f.push_back(static_cast<uint8_t>(value >> (8 * i)));
    f.push_back(frame_checksum(f));
    return f;
}
inline Bytes write_frame(rn8209_reg_id_t reg, uint32_t value) {
    return write_frame(chip_address(reg), value, chip_width(reg));
}

// The chip's reply to a read of a register of `width` bytes: value most significant byte first,
// then the checksum over the address and those bytes.
inline Bytes reply_frame(uint8_t address, uint32_t value, unsigned width) {
    Bytes f;
    for (unsigned i = width; i-- > 0;)
        f.push_back(static_cast<uint8_t>(value >> (8 * i)));
    Bytes summed{address};
    summed.insert(summed.end(), f.begin(), f.end());
    f.push_back(frame_checksum(summed));
    return f;
}
inline Bytes reply_frame(rn8209_reg_id_t reg, uint32_t value) {
    return reply_frame(chip_address(reg), value, chip_width(reg));
}

// A read command: the register's address alone.
inline Bytes read_frame(rn8209_reg_id_t reg) {
    return {chip_address(reg)};
}

// A command written to the command register.
inline Bytes special_frame(uint8_t command) {
    Bytes f{kCommandRegister, command};
    f.push_back(frame_checksum(f));
    return f;
}

inline const Bytes kEnableFrame = special_frame(kWriteEnableCommand);
inline const Bytes kDisableFrame = special_frame(kWriteProtectCommand);
inline const Bytes kResetFrame = special_frame(kResetCommand);

// Frames one after the other, as they cross the line in one run of bytes.
inline Bytes joined(std::initializer_list<Bytes> frames) {
    Bytes line;
    for (const Bytes &f : frames)
        line.insert(line.end(), f.begin(), f.end());
    return line;
}

}  // namespace rn8209_test
