// A driver instance wired to the in-process emulated chip and an in-memory NOR flash, in
// virtual time. Hooks are plain C functions, so one harness is active at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/rn8209_driver.h"
#include "emulator/rn8209_emulator.h"
#include "flashsim/nor_flash_simulator.h"
#include "kernel/kernel_time.h"
#include "module/rn8209_platform_hooks.h"
#include "support/chip_frames.h"
#include "support/erased_flash.h"

namespace rn8209_test {

// The standard CRC-32 (IEEE 802.3, zlib): the module's table hook, so that tests check and
// benchmarks time the checksum the meter runs.
inline uint32_t standard_crc32(const uint8_t *buf, uint32_t len) {
    return kernel_crc_cb(buf, len);
}

// Start-up configuration matching the emulator's nominal front end (gI 8, gU 2).
inline rn8209_config_t nominal_config() {
    rn8209_config_t c{};
    c.syscon = RN8209_BOARD_SYSCON;
    c.cfg_01 = RN8209_BOARD_CFG_01;
    c.cfg_17 = RN8209_BOARD_CFG_17;
    c.voltage_channel_factor = 0.2f;
    c.current_channel_factor = 0.001f;
    return c;
}

class DriverHarness {
  private:
    ErasedFlash erased_;  // declared first: flash below refers to it

  public:
    DriverHarness() {
        kernel_clock_set_virtual(1);
        emu = rn8209_emu_create();
        rn8209_emu_attach(emu);
        current() = this;
        bind(inst);
    }
    ~DriverHarness() {
        rn8209_emu_attach(nullptr);
        rn8209_emu_destroy(emu);
        current() = nullptr;
        kernel_clock_set_virtual(0);
    }
    DriverHarness(const DriverHarness &) = delete;
    DriverHarness &operator=(const DriverHarness &) = delete;

    // Clears an instance and binds this harness's hooks and the module's flash geometry.
    static void bind(rn8209_t &target, bool with_crc = true) {
        std::memset(&target, 0, sizeof target);
        target.delay_ms = &DriverHarness::delay_hook;
        target.serial_read = &DriverHarness::read_hook;
        target.serial_write = &DriverHarness::write_hook;
        target.crc32 = with_crc ? &kernel_crc_cb : nullptr;
        target.flash_page_size = 256;
        target.flash_sector_size = 4096;
        target.flash_sector_count = 256;
        target.flash_top_address = 0xFFFFF;
        target.read_flash = &DriverHarness::flash_read_hook;
        target.write_flash = &DriverHarness::flash_write_hook;
        target.erase_flash = &DriverHarness::flash_erase_hook;
    }

    uint64_t now_ms() const { return kernel_clock_ns() / 1000000u; }

    // The values of the write frames sent to a register, in order (reads and handshakes skipped).
    std::vector<uint32_t> writes_to(rn8209_reg_id_t reg) const {
        std::vector<uint32_t> values;
        for (const std::vector<uint8_t> &f : frames_written) {
            if (f.size() < 3 || f[0] != (kWriteFlag | chip_address(reg)))
                continue;
            uint32_t value = 0;
            for (std::size_t b = 1; b + 1 < f.size(); ++b)
                value = value << 8 | f[b];
            values.push_back(value);
        }
        return values;
    }

    rn8209_emu_t *emu = nullptr;
    nor_flash_t &flash = erased_.flash;
    rn8209_t inst{};

    // Traffic and pauses seen by the hooks.
    std::vector<std::vector<uint8_t>> frames_written;  // every serial_write, in order
    std::vector<uint16_t> delays;                      // every delay_ms argument
    struct FlashOp {
        char kind;  // 'r', 'w' or 'e'
        uint32_t address;
        uint32_t length;
    };
    std::vector<FlashOp> flash_ops;

    // Flash operations allowed before every further one fails (a power cut); -1 = unlimited.
    long flash_ops_left = -1;
    // When true every flash read fails while programs and erases still work.
    bool flash_reads_fail = false;
    // When false the serial hooks see no chip at all.
    bool chip_connected = true;

  private:
    static DriverHarness *&current() {
        static DriverHarness *h = nullptr;
        return h;
    }
    static void delay_hook(uint16_t ms) {
        current()->delays.push_back(ms);
        msleep(ms);
    }
    static uint8_t write_hook(const uint8_t *buf, uint8_t count) {
        current()->frames_written.emplace_back(buf, buf + count);
        if (!current()->chip_connected)
            return count;
        return rn8209_emu_serial_write(buf, count);
    }
    static uint8_t read_hook(uint8_t *buf, uint8_t count) {
        if (!current()->chip_connected)
            return 0;
        return rn8209_emu_serial_read(buf, count);
    }
    static bool flash_op_allowed() {
        DriverHarness *h = current();
        if (h->flash_ops_left == 0)
            return false;
        if (h->flash_ops_left > 0)
            --h->flash_ops_left;
        return true;
    }
    static int32_t flash_read_hook(uint32_t addr, uint8_t *buf, uint16_t len) {
        current()->flash_ops.push_back({'r', addr, len});
        if (!flash_op_allowed() || current()->flash_reads_fail)
            return -1;
        return flash_read(&current()->flash, addr, buf, len) == FLASH_OK ? 0 : -1;
    }
    static int32_t flash_write_hook(uint32_t addr, const uint8_t *buf, uint16_t len) {
        current()->flash_ops.push_back({'w', addr, len});
        if (!flash_op_allowed())
            return -1;
        uint32_t done = 0;
        while (done < len) {  // split at 256-byte pages like the module's hook
            uint32_t a = addr + done;
            uint32_t chunk = 256 - (a % 256);
            if (chunk > len - done)
                chunk = len - done;
            if (flash_write_page(&current()->flash, a, buf + done, chunk) != FLASH_OK)
                return -1;
            done += chunk;
        }
        return 0;
    }
    static int32_t flash_erase_hook(uint32_t addr) {
        current()->flash_ops.push_back({'e', addr, 0});
        if (!flash_op_allowed())
            return -1;
        return flash_erase_sector(&current()->flash, addr) == FLASH_OK ? 0 : -1;
    }
};

}  // namespace rn8209_test
