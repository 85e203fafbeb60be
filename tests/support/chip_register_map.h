// The chip's register map, written out once for the tests: the oracle the driver's table is
// checked against, and the addresses and widths the emulator's tests speak to its registers by.
#pragma once

#include <array>
#include <cstdint>

#include "driver/rn8209_driver.h"

namespace rn8209_test {

struct ChipRegister {
    uint8_t address;
    uint8_t width;  // bytes on the wire
};

// Address and width of every identifier, in identifier order, as the chip's register map has them.
inline constexpr std::array<ChipRegister, RN8209_REG_COUNT> kChipMap{{
    {0x00, 2}, {0x01, 2}, {0x02, 2}, {0x03, 2}, {0x04, 2}, {0x05, 2}, {0x06, 2}, {0x07, 1},
    {0x08, 1}, {0x09, 2}, {0x0A, 2}, {0x0B, 2}, {0x0C, 2}, {0x0D, 2}, {0x0E, 2}, {0x0F, 2},
    {0x10, 2}, {0x11, 2}, {0x12, 2}, {0x13, 2}, {0x14, 2}, {0x15, 2}, {0x16, 2}, {0x17, 2},
    {0x20, 2}, {0x21, 2}, {0x22, 3}, {0x23, 3}, {0x24, 3}, {0x25, 2}, {0x26, 4}, {0x27, 4},
    {0x28, 4}, {0x29, 3}, {0x2A, 3}, {0x2B, 3}, {0x2C, 3}, {0x2D, 3}, {0x30, 3}, {0x31, 3},
    {0x32, 3}, {0x35, 3}, {0x40, 1}, {0x41, 1}, {0x42, 1}, {0x43, 1}, {0x44, 4}, {0x45, 2},
    {0x7F, 3}, {0x7E, 3},
}};

constexpr uint8_t chip_address(rn8209_reg_id_t id) {
    return kChipMap[id].address;
}
constexpr uint8_t chip_width(rn8209_reg_id_t id) {
    return kChipMap[id].width;
}

}  // namespace rn8209_test
