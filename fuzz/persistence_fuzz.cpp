// Pulse-count persistence, save then reload: the input lays an image into the bitmap copies and
// the ring slots of a small flash (4 record sectors, 64 slots) and says which sectors refuse to
// erase or to program; the image is loaded, saved a few times, and after every save that
// reports success a fresh instance must load exactly the counts saved. No load may return a
// record that was neither laid nor saved.
//
// Input (missing bytes read as 0):
//   byte 0      faults: bit 0 copy A will not erase, bit 1 copy A will not program, bit 2 copy B
//               will not erase, bit 3 copy B will not program, bit 4 record sector S will not
//               erase, bit 5 it will not program, bit 6 no crc32 hook
//   byte 1      bits 0-1: S = 4 + value; bits 2-3: saves - 1
//   bytes 2-9   bitmap copy A; bytes 10-17 bitmap copy B
//   bytes 18-21 the first saved count (little-endian); save i saves count + i
//   then 3 bytes per record: slot (bits 0-5), bit 6 marker 2 (another writer's), bit 7 a wrong
//   check; its count (16 bits, little-endian)
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/rn8209_driver.h"
#include "module/rn8209_platform_hooks.h"
#include "pu/pu_mem_tracker.h"

namespace {

constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kSectors = 8;
constexpr uint32_t kSlots = (kSectors - 4) * (kSectorSize / 256);
constexpr uint32_t kBitmapBytes = kSlots / 8;
constexpr uint32_t kBitmapA = kSectorSize;
constexpr uint32_t kBitmapB = 3 * kSectorSize;

// A NOR flash with the simulator's rules (a program that would set a bit fails whole) and
// sectors that refuse to erase or to program.
struct Flash {
    std::array<uint8_t, kSectors * kSectorSize> memory{};
    std::array<bool, kSectors> no_erase{};
    std::array<bool, kSectors> no_program{};
};
Flash flash;

int32_t read_hook(uint32_t addr, uint8_t *buf, uint16_t len) {
    if (addr >= flash.memory.size() || len > flash.memory.size() - addr)
        std::abort();  // the driver never reads outside its flash
    std::memcpy(buf, flash.memory.data() + addr, len);
    return 0;
}

int32_t write_hook(uint32_t addr, const uint8_t *buf, uint16_t len) {
    if (addr >= flash.memory.size() || len > flash.memory.size() - addr)
        std::abort();
    for (uint32_t i = 0; i < len; ++i) {
        if (flash.no_program[(addr + i) / kSectorSize] || (buf[i] & ~flash.memory[addr + i]) != 0)
            return -1;
    }
    std::memcpy(flash.memory.data() + addr, buf, len);
    return 0;
}

int32_t erase_hook(uint32_t addr) {
    if (addr >= flash.memory.size())
        std::abort();
    const uint32_t sector = addr / kSectorSize;
    if (flash.no_erase[sector])
        return -1;
    std::memset(flash.memory.data() + sector * kSectorSize, 0xFF, kSectorSize);
    return 0;
}

struct Input {
    const uint8_t *data;
    size_t size;
    uint8_t at(size_t i) const { return i < size ? data[i] : 0; }
};

rn8209_energy_record_t record_of(uint32_t count, bool with_crc, uint32_t marker = 1) {
    rn8209_energy_record_t r{};
    r.marker = marker;
    r.pulses[0].forward_active = count;
    r.pulses[1].reverse_reactive = count / 3;
    r.pulses[4].quadrant_reactive[2] = count / 2;
    std::memset(r.reserved, 0xFF, sizeof r.reserved);
    r.check =
        with_crc ? kernel_crc_cb(reinterpret_cast<const uint8_t *>(&r), 252) : RN8209_NO_CRC_CHECK;
    return r;
}

bool same(const rn8209_energy_record_t &a, const rn8209_energy_record_t &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void bind(rn8209_t &inst, bool with_crc) {
    std::memset(&inst, 0, sizeof inst);
    inst.crc32 = with_crc ? &kernel_crc_cb : nullptr;
    inst.flash_page_size = 256;
    inst.flash_sector_size = kSectorSize;
    inst.flash_sector_count = kSectors;
    inst.flash_top_address = kSectors * kSectorSize - 1;
    inst.read_flash = &read_hook;
    inst.write_flash = &write_hook;
    inst.erase_flash = &erase_hook;
}

void release(rn8209_t &inst) {
    if (inst.slot_bitmap.copy_a != nullptr)
        PU_FREE(inst.slot_bitmap.copy_a);
    if (inst.slot_bitmap.copy_b != nullptr)
        PU_FREE(inst.slot_bitmap.copy_b);
    inst.slot_bitmap = {};
}

[[noreturn]] void violated(const char *what, uint32_t count) {
    std::fprintf(stderr, "persistence oracle: %s (count %u)\n", what, count);
    std::abort();
}

// Every load returns a record that was laid or saved, with a finite, non-negative energy.
void check_loaded(const rn8209_t &inst, const std::vector<rn8209_energy_record_t> &known) {
    bool found = false;
    for (const rn8209_energy_record_t &r : known)
        found = found || same(inst.record, r);
    if (!found)
        violated("a load returned a record that was never written", 0);
    rn8209_energy_counters_t counters{};
    if (!rn8209_get_energy_counters(&inst, &counters))
        violated("a loaded instance has no counters", 0);
    for (const rn8209_energy_amounts_t &a : counters.amounts) {
        for (double v : {a.forward_active, a.reverse_active, a.forward_reactive, a.reverse_reactive,
                         a.quadrant_reactive[0], a.quadrant_reactive[1], a.quadrant_reactive[2],
                         a.quadrant_reactive[3]}) {
            if (!std::isfinite(v) || v < 0)
                violated("an energy that is negative or not finite", 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const Input in{data, size};
    const uint8_t faults = in.at(0);
    const bool with_crc = (faults & 0x40) == 0;
    const uint32_t bad_sector = 4 + (in.at(1) & 0x03);
    const uint32_t saves = 1 + ((in.at(1) >> 2) & 0x03);

    flash.memory.fill(0xFF);
    flash.no_erase.fill(false);
    flash.no_program.fill(false);
    for (uint32_t i = 0; i < kBitmapBytes; ++i) {
        flash.memory[kBitmapA + i] = in.at(2 + i);
        flash.memory[kBitmapB + i] = in.at(2 + kBitmapBytes + i);
    }
    std::vector<rn8209_energy_record_t> known;
    for (size_t at = 18 + 4; at + 3 <= size; at += 3) {
        const uint8_t head = in.at(at);
        const uint32_t slot = head & 0x3F;
        const uint32_t count = in.at(at + 1) | uint32_t{in.at(at + 2)} << 8;
        rn8209_energy_record_t r = record_of(count, with_crc, (head & 0x40) != 0 ? 2 : 1);
        if ((head & 0x80) != 0)
            r.check ^= 1;
        const uint32_t address = (4 + slot / 16) * kSectorSize + (slot % 16) * 256;
        std::memcpy(flash.memory.data() + address, &r, sizeof r);
        known.push_back(r);
    }
    flash.no_erase[1] = (faults & 0x01) != 0;
    flash.no_program[1] = (faults & 0x02) != 0;
    flash.no_erase[3] = (faults & 0x04) != 0;
    flash.no_program[3] = (faults & 0x08) != 0;
    flash.no_erase[bad_sector] = (faults & 0x10) != 0;
    flash.no_program[bad_sector] = (faults & 0x20) != 0;
    const uint32_t first_count = in.at(18) | uint32_t{in.at(19)} << 8 | uint32_t{in.at(20)} << 16 |
                                 uint32_t{in.at(21)} << 24;

    rn8209_t inst{};
    bind(inst, with_crc);
    if (!rn8209_load_pulse_cnt(&inst)) {
        release(inst);
        return 0;
    }
    check_loaded(inst, known);
    inst.state = RN8209_STATE_READY;
    inst.stash_pending = 1;
    if (!rn8209_save_pulse_cnt(&inst))
        violated("the baseline save failed", 0);

    for (uint32_t i = 0; i < saves; ++i) {
        const uint32_t count = first_count + i;
        const rn8209_energy_record_t saved = record_of(count, with_crc);
        inst.record = saved;
        const bool ok = rn8209_save_pulse_cnt(&inst);
        known.push_back(saved);
        rn8209_t again{};
        bind(again, with_crc);
        const bool loaded = rn8209_load_pulse_cnt(&again);
        if (ok && !loaded)
            violated("the load after a successful save failed", count);
        if (ok && !same(again.record, saved))
            violated("the load after a successful save returned another record", count);
        if (loaded)
            check_loaded(again, known);
        release(again);
    }
    release(inst);
    return 0;
}
