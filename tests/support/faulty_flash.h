// The real flash simulator behind driver flash hooks that can lose power: after a given number
// of operations every further one fails, and the operation at the cut may be torn first (a
// program lands a random subset of its bit clears; an erase sets a random subset of the
// sector's bits, or erases only the sector's first part). Seeded, so every run repeats.
// Hooks are plain C functions, so one FaultyFlash is active at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "driver/rn8209_driver.h"
#include "flashsim/nor_flash_simulator.h"
#include "support/erased_flash.h"

namespace rn8209_test {

enum class Tear {
    none,         // the operation at the cut fails like every later one
    random_bits,  // it lands partly: a random subset of its bit changes
    erase_head,   // an erase at the cut clears only a random first part of its sector
};

class FaultyFlash {
  public:
    FaultyFlash() { current() = this; }
    ~FaultyFlash() { current() = nullptr; }
    FaultyFlash(const FaultyFlash &) = delete;
    FaultyFlash &operator=(const FaultyFlash &) = delete;

    // Binds the hooks and the module's geometry, with `sector_count` sectors for the driver.
    void bind(rn8209_t &inst, uint32_t sector_count) const {
        inst.flash_page_size = 256;
        inst.flash_sector_size = FLASH_SECTOR_SIZE;
        inst.flash_sector_count = sector_count;
        inst.flash_top_address = FLASH_MAX_ADDRESS;
        inst.read_flash = &FaultyFlash::read_hook;
        inst.write_flash = &FaultyFlash::write_hook;
        inst.erase_flash = &FaultyFlash::erase_hook;
    }

    // Power goes after `operations` more operations (the next ones succeed, then the one at the
    // cut is torn as chosen and fails with every later one). -1: never.
    void cut_after(long operations, Tear tear = Tear::none, uint64_t seed = 1) {
        ops_left_ = operations + 1;  // counts the operation at the cut too
        tear_ = tear;
        rng_.seed(seed);
    }
    void power_on() { ops_left_ = -1; }
    bool powered() const { return ops_left_ != 0; }

    uint64_t operations() const { return operations_; }
    uint64_t programmed_bytes() const { return programmed_; }
    uint64_t erases() const { return erases_; }

    nor_flash_t &flash = erased_.flash;
    uint8_t *memory() { return erased_.memory.data(); }
    void mark_bad(uint32_t sector) { erased_.bad_blocks[sector] = 1; }

    // Flips one bit in place, as a disturbed cell would.
    void flip_bit(uint32_t address, unsigned bit) {
        erased_.memory[address] = static_cast<uint8_t>(erased_.memory[address] ^ (1u << bit));
        touched_[address / FLASH_SECTOR_SIZE] = true;
    }

    // Remembers the whole device; restore() brings back the sectors changed since.
    void snapshot() {
        if (saved_memory_.empty()) {
            saved_memory_ = erased_.memory;
        } else {
            for (uint32_t sector = 0; sector < FLASH_SECTOR_COUNT; ++sector) {
                if (touched_[sector])
                    std::memcpy(saved_memory_.data() + sector * FLASH_SECTOR_SIZE,
                                erased_.memory.data() + sector * FLASH_SECTOR_SIZE,
                                FLASH_SECTOR_SIZE);
            }
        }
        saved_counts_ = erased_.erase_counts;
        saved_bad_ = erased_.bad_blocks;
        saved_total_ = flash.total_erase_count;
        std::fill(touched_.begin(), touched_.end(), false);
    }
    void restore() {
        for (uint32_t sector = 0; sector < FLASH_SECTOR_COUNT; ++sector) {
            if (!touched_[sector])
                continue;
            std::memcpy(erased_.memory.data() + sector * FLASH_SECTOR_SIZE,
                        saved_memory_.data() + sector * FLASH_SECTOR_SIZE, FLASH_SECTOR_SIZE);
            touched_[sector] = false;
        }
        erased_.erase_counts = saved_counts_;
        erased_.bad_blocks = saved_bad_;
        flash.total_erase_count = saved_total_;
        power_on();
    }

  private:
    static FaultyFlash *&current() {
        static FaultyFlash *f = nullptr;
        return f;
    }

    // True when the operation may run whole; false at and after the cut (tearing the one at
    // the cut through `tear_at_cut`).
    bool may_run() {
        ++operations_;
        if (ops_left_ < 0)
            return true;
        if (ops_left_ == 0)
            return false;
        --ops_left_;
        if (ops_left_ > 0)
            return true;
        at_cut_ = true;
        return false;
    }

    static int32_t read_hook(uint32_t addr, uint8_t *buf, uint16_t len) {
        FaultyFlash *f = current();
        const bool run = f->may_run();
        f->at_cut_ = false;
        if (!run)
            return -1;
        return flash_read(&f->flash, addr, buf, len) == FLASH_OK ? 0 : -1;
    }

    static int32_t write_hook(uint32_t addr, const uint8_t *buf, uint16_t len) {
        FaultyFlash *f = current();
        const bool run = f->may_run();
        if (!run) {
            if (f->at_cut_ && f->tear_ == Tear::random_bits)
                f->torn_program(addr, buf, len);
            f->at_cut_ = false;
            return -1;
        }
        return f->program(addr, buf, len) ? 0 : -1;
    }

    static int32_t erase_hook(uint32_t addr) {
        FaultyFlash *f = current();
        const bool run = f->may_run();
        if (!run) {
            if (f->at_cut_ && f->tear_ != Tear::none)
                f->torn_erase(addr);
            f->at_cut_ = false;
            return -1;
        }
        ++f->erases_;
        f->touch(addr);
        return flash_erase_sector(&f->flash, addr) == FLASH_OK ? 0 : -1;
    }

    void touch(uint32_t addr) {
        if (addr < FLASH_TOTAL_SIZE)
            touched_[addr / FLASH_SECTOR_SIZE] = true;
    }

    // Splits at 256-byte pages like the module's hook.
    bool program(uint32_t addr, const uint8_t *buf, uint32_t len) {
        uint32_t done = 0;
        while (done < len) {
            const uint32_t a = addr + done;
            uint32_t chunk = 256 - (a % 256);
            if (chunk > len - done)
                chunk = len - done;
            touch(a);
            if (flash_write_page(&flash, a, buf + done, chunk) != FLASH_OK)
                return false;
            programmed_ += chunk;
            done += chunk;
        }
        return true;
    }

    // Each bit the program would clear is cleared with probability one half.
    void torn_program(uint32_t addr, const uint8_t *buf, uint32_t len) {
        if (addr + len > FLASH_TOTAL_SIZE || flash.bad_blocks[addr / FLASH_SECTOR_SIZE] != 0)
            return;
        std::vector<uint8_t> landed(len);
        for (uint32_t i = 0; i < len; ++i) {
            const uint8_t stored = flash.memory[addr + i];
            const auto clears = static_cast<uint8_t>(stored & ~buf[i]);
            const auto chosen = static_cast<uint8_t>(clears & rng_());
            landed[i] = static_cast<uint8_t>(stored & ~chosen);
        }
        program(addr, landed.data(), len);
    }

    // The real erase, then the bits that the cut left at 0 programmed back.
    void torn_erase(uint32_t addr) {
        const uint32_t base = addr & ~(FLASH_SECTOR_SIZE - 1);
        if (base >= FLASH_TOTAL_SIZE || flash.bad_blocks[base / FLASH_SECTOR_SIZE] != 0)
            return;
        std::vector<uint8_t> before(flash.memory + base, flash.memory + base + FLASH_SECTOR_SIZE);
        std::vector<uint8_t> left(FLASH_SECTOR_SIZE, 0xFF);
        if (tear_ == Tear::erase_head) {
            const uint32_t erased_part = static_cast<uint32_t>(rng_() % FLASH_SECTOR_SIZE);
            std::memcpy(left.data() + erased_part, before.data() + erased_part,
                        FLASH_SECTOR_SIZE - erased_part);
        } else {
            for (uint32_t i = 0; i < FLASH_SECTOR_SIZE; ++i)
                left[i] = static_cast<uint8_t>(before[i] | rng_());
        }
        ++erases_;
        touch(base);
        if (flash_erase_sector(&flash, base) != FLASH_OK)
            return;
        program(base, left.data(), FLASH_SECTOR_SIZE);
    }

    ErasedFlash erased_;
    std::vector<bool> touched_ = std::vector<bool>(FLASH_SECTOR_COUNT, true);
    std::vector<uint8_t> saved_memory_;
    std::vector<uint32_t> saved_counts_;
    std::vector<uint8_t> saved_bad_;
    uint32_t saved_total_ = 0;
    long ops_left_ = -1;
    bool at_cut_ = false;
    Tear tear_ = Tear::none;
    std::mt19937_64 rng_{1};
    uint64_t operations_ = 0;
    uint64_t programmed_ = 0;
    uint64_t erases_ = 0;
};

}  // namespace rn8209_test
