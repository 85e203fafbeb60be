// A fresh emulated chip in virtual time, with helpers that speak its frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "emulator/rn8209_emulator.h"
#include "kernel/kernel_time.h"
#include "support/chip_frames.h"
#include "support/chip_register_map.h"
#include "support/virtual_clock.h"

namespace rn8209_test {

class EmuTest : public ::testing::Test {
  protected:
    EmuTest() : emu(rn8209_emu_create()) {}
    ~EmuTest() override { rn8209_emu_destroy(emu); }

    void send(const Bytes &bytes) { rn8209_emu_receive(emu, bytes.data(), bytes.size(), now()); }
    // Every reply byte readable now.
    Bytes take_reply() {
        Bytes out(16);
        out.resize(rn8209_emu_transmit(emu, out.data(), out.size(), now()));
        return out;
    }
    Bytes read_frame(uint8_t address) {
        send({address});
        return take_reply();
    }
    // Reads a register over the wire; fails the test when the reply is not a valid frame.
    uint32_t read(uint8_t address, unsigned width) {
        const Bytes reply = read_frame(address);
        EXPECT_EQ(reply.size(), width + 1u) << "address 0x" << std::hex << int{address};
        if (reply.size() != width + 1u)
            return 0xDEADBEEF;
        Bytes checked{address};
        checked.insert(checked.end(), reply.begin(), reply.end() - 1);
        EXPECT_EQ(reply.back(), frame_checksum(checked));
        uint32_t v = 0;
        for (unsigned i = 0; i < width; ++i)
            v = (v << 8) | reply[i];
        return v;
    }
    void write(uint8_t address, uint32_t value, unsigned width) {
        send(write_frame(address, value, width));
    }
    void write_enabled(uint8_t address, uint32_t value, unsigned width) {
        send(enable_frame);
        write(address, value, width);
        send(disable_frame);
    }
    // The same by register, at its address and width in the chip's map.
    Bytes read_frame(rn8209_reg_id_t reg) { return read_frame(chip_address(reg)); }
    uint32_t read(rn8209_reg_id_t reg) { return read(chip_address(reg), chip_width(reg)); }
    void write(rn8209_reg_id_t reg, uint32_t value) {
        write(chip_address(reg), value, chip_width(reg));
    }
    void write_enabled(rn8209_reg_id_t reg, uint32_t value) {
        write_enabled(chip_address(reg), value, chip_width(reg));
    }
    void sleep_ms(uint64_t ms) { kernel_clock_advance_ns(ms * 1000000u); }
    static uint64_t now() { return kernel_clock_ns(); }

    VirtualClock clock;
    rn8209_emu_t *emu;
};

}  // namespace rn8209_test
