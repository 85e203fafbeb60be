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

// The chip's answer to a read of DEVICE_ID: its documented identifier 0x820900.
inline const Bytes kDeviceIdReply = reply_frame(RN8209_REG_DEVICE_ID, 0x820900);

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
    // Sends a read command and returns every reply byte readable now; an address with no
    // register (kept literal by the tests that send one) gets none.
    Bytes reply_to(uint8_t address) {
        send({address});
        return take_reply();
    }
    Bytes reply_to(rn8209_reg_id_t reg) {
        send(read_frame(reg));
        return take_reply();
    }
    // Reads a register over the wire; fails the test when the reply is not a valid frame.
    uint32_t read(rn8209_reg_id_t reg) {
        const Bytes reply = reply_to(reg);
        const unsigned width = chip_width(reg);
        EXPECT_EQ(reply.size(), width + 1u) << "address 0x" << std::hex << int{chip_address(reg)};
        if (reply.size() != width + 1u)
            return 0xDEADBEEF;
        uint32_t v = 0;
        for (unsigned i = 0; i < width; ++i)
            v = (v << 8) | reply[i];
        EXPECT_EQ(reply, reply_frame(reg, v))
            << "checksum of address 0x" << std::hex << int{chip_address(reg)};
        return v;
    }
    void write(rn8209_reg_id_t reg, uint32_t value) { send(write_frame(reg, value)); }
    void sleep_ms(uint64_t ms) { kernel_clock_advance_ns(ms * 1000000u); }
    static uint64_t now() { return kernel_clock_ns(); }

    VirtualClock clock;
    rn8209_emu_t *emu;
};

}  // namespace rn8209_test
