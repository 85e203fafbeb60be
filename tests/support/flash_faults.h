// Power loss over the simulated flash, for tests of whatever keeps data in it through flash
// hooks (the driver's pulse counts, the record store). The layer forwards reads, programs and
// erases to a nor_flash_t and can cut the power after a number of operations: the operation at
// the cut either fails cleanly or is torn, and every later one fails until the power returns.
//
// A torn program lands a random subset of the bit clears it asked for; a torn erase sets a
// random subset of the sector's bits, or erases only a random leading part of the sector. The
// random choices come from the seed given with the cut, so a scenario repeats exactly.
//
// Use: build one over the flash (the newest one built is the one the static hooks reach: the
// hooks of the driver and of the record store carry no context) and bind the hooks:
//     FlashFaults faults(flash);
//     ndb.read_hook = &FlashFaults::read_hook<uint32_t>;    // the hook's length type
//     ndb.write_hook = &FlashFaults::program_hook<uint32_t>;
//     ndb.erase_hook = &FlashFaults::erase_hook;
// Record a fault-free run (trace(), operations()), then replay it with cut_after(n) for each n
// of interest, from a snapshot() brought back by restore().
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "flashsim/nor_flash_simulator.h"

namespace rn8209_test {

// What the operation at the cut does before the power goes.
enum class Tear {
    kNone,         // nothing: it fails cleanly
    kProgramBits,  // a program lands a random subset of its bit clears
    kEraseBits,    // an erase sets a random subset of the sector's bits
    kErasePrefix,  // an erase sets only a random leading part of the sector
    kBits,         // whichever it is: kProgramBits for a program, kEraseBits for an erase
};

struct FlashOp {
    char kind;  // 'r' read, 'w' program, 'e' erase
    uint32_t address;
    uint32_t length;  // 0 for an erase
};

class FlashFaults {
  public:
    static constexpr uint32_t kPageSize = 256;  // programs split at page boundaries

    explicit FlashFaults(nor_flash_t &flash) : flash_(flash) { installed_ = this; }
    ~FlashFaults() {
        if (installed_ == this)
            installed_ = nullptr;
    }
    FlashFaults(const FlashFaults &) = delete;
    FlashFaults &operator=(const FlashFaults &) = delete;

    // Arms a cut: the next `operations` operations complete; the one after is torn as `tear`
    // says when it is of the matching kind (else it fails cleanly), and every later one fails.
    void cut_after(long operations, Tear tear = Tear::kNone, uint64_t seed = 1) {
        budget_ = operations;
        tear_ = tear;
        random_.seed(seed);
        power_lost_ = false;
    }
    // The power is back and stays on; the operation count starts again from zero.
    void restore_power() {
        budget_ = -1;
        power_lost_ = false;
        operations_ = 0;
    }
    bool power_lost() const { return power_lost_; }

    // Operations attempted since the last restore_power, the cut one included.
    long operations() const { return operations_; }
    // Every operation attempted since the last clear_trace or restore, in order.
    const std::vector<FlashOp> &trace() const { return trace_; }
    void clear_trace() { trace_.clear(); }
    // Indices in trace() of the operations of one kind.
    std::vector<long> indices_of(char kind) const {
        std::vector<long> out;
        for (size_t i = 0; i < trace_.size(); ++i) {
            if (trace_[i].kind == kind)
                out.push_back(static_cast<long>(i));
        }
        return out;
    }

    // Inverts one stored bit, as a damaged cell would.
    void flip_bit(uint32_t address, unsigned bit) {
        flash_.memory[address] = static_cast<uint8_t>(flash_.memory[address] ^ (1U << bit));
        touch(address);
    }

    // Remembers the whole device; restore() brings back the sectors changed since, the erase
    // counters and the bad sectors, with the power on and an empty trace.
    void snapshot() {
        if (saved_memory_.empty()) {
            saved_memory_.assign(flash_.memory, flash_.memory + FLASH_TOTAL_SIZE);
        } else {
            for (uint32_t sector = 0; sector < FLASH_SECTOR_COUNT; ++sector) {
                if (touched_[sector])
                    std::memcpy(saved_memory_.data() + sector * FLASH_SECTOR_SIZE,
                                flash_.memory + sector * FLASH_SECTOR_SIZE, FLASH_SECTOR_SIZE);
            }
        }
        saved_counts_.assign(flash_.erase_counts, flash_.erase_counts + FLASH_SECTOR_COUNT);
        saved_bad_.assign(flash_.bad_blocks, flash_.bad_blocks + FLASH_SECTOR_COUNT);
        saved_total_ = flash_.total_erase_count;
        std::fill(touched_.begin(), touched_.end(), false);
    }
    void restore() {
        for (uint32_t sector = 0; sector < FLASH_SECTOR_COUNT; ++sector) {
            if (!touched_[sector])
                continue;
            std::memcpy(flash_.memory + sector * FLASH_SECTOR_SIZE,
                        saved_memory_.data() + sector * FLASH_SECTOR_SIZE, FLASH_SECTOR_SIZE);
            touched_[sector] = false;
        }
        std::ranges::copy(saved_counts_, flash_.erase_counts);
        std::ranges::copy(saved_bad_, flash_.bad_blocks);
        flash_.total_erase_count = saved_total_;
        restore_power();
        clear_trace();
    }

    int32_t read(uint32_t address, uint8_t *buffer, uint32_t length) {
        if (!begin({'r', address, length}))
            return -1;
        return flash_read(&flash_, address, buffer, length) == FLASH_OK ? 0 : -1;
    }

    int32_t program(uint32_t address, const uint8_t *data, uint32_t length) {
        const bool powered = begin({'w', address, length});
        if (!powered && !tearing(Tear::kProgramBits))
            return -1;
        // Page by page, as the module's write hook does; a torn program keeps a random subset
        // of the bit clears of every page it would have changed.
        uint32_t done = 0;
        while (done < length) {
            const uint32_t at = address + done;
            const uint32_t chunk = std::min(length - done, kPageSize - at % kPageSize);
            touch(at);
            if (powered) {
                if (flash_write_page(&flash_, at, data + done, chunk) != FLASH_OK)
                    return -1;
            } else {
                tear_program(at, data + done, chunk);
            }
            done += chunk;
        }
        return powered ? 0 : -1;
    }

    int32_t erase(uint32_t address) {
        const bool powered = begin({'e', address, 0});
        touch(address);
        if (powered)
            return flash_erase_sector(&flash_, address) == FLASH_OK ? 0 : -1;
        if (tearing(Tear::kEraseBits) || tearing(Tear::kErasePrefix))
            tear_erase(address);
        return -1;
    }

    template <typename Length>
    static int32_t read_hook(uint32_t address, uint8_t *buffer, Length length) {
        return installed_->read(address, buffer, length);
    }
    template <typename Length>
    static int32_t program_hook(uint32_t address, const uint8_t *data, Length length) {
        return installed_->program(address, data, length);
    }
    static int32_t erase_hook(uint32_t address) { return installed_->erase(address); }

  private:
    // Counts and records the operation; false when the power is off for it. The operation at
    // the cut is the one that may tear.
    bool begin(const FlashOp &op) {
        trace_.push_back(op);
        ++operations_;
        at_cut_ = false;
        if (power_lost_)
            return false;
        if (budget_ == 0) {
            power_lost_ = true;
            at_cut_ = true;
            return false;
        }
        if (budget_ > 0)
            --budget_;
        return true;
    }
    // Whether the operation at hand is the cut one, torn as `kind` says.
    bool tearing(Tear kind) const {
        if (!at_cut_)
            return false;
        if (tear_ == Tear::kBits)
            return kind == Tear::kProgramBits || kind == Tear::kEraseBits;
        return tear_ == kind;
    }

    // Lands a random subset of the clears the program would make, if the flash would take it.
    void tear_program(uint32_t address, const uint8_t *data, uint32_t length) {
        if (flash_.bad_blocks[address / FLASH_SECTOR_SIZE] != 0)
            return;
        for (uint32_t i = 0; i < length; ++i) {
            if ((data[i] & ~flash_.memory[address + i] & 0xFF) != 0)
                return;  // the flash refuses a program that needs an erase, torn or not
        }
        for (uint32_t i = 0; i < length; ++i) {
            uint8_t &stored = flash_.memory[address + i];
            const auto clears = static_cast<uint8_t>(stored & ~data[i]);
            stored = static_cast<uint8_t>(stored & ~(clears & random_byte()));
        }
    }

    void tear_erase(uint32_t address) {
        const uint32_t sector = address / FLASH_SECTOR_SIZE;
        if (sector >= FLASH_SECTOR_COUNT || flash_.bad_blocks[sector] != 0)
            return;
        uint8_t *bytes = flash_.memory + sector * FLASH_SECTOR_SIZE;
        if (tear_ == Tear::kErasePrefix) {
            std::fill_n(bytes, random_() % FLASH_SECTOR_SIZE, uint8_t{0xFF});
        } else {
            for (uint32_t i = 0; i < FLASH_SECTOR_SIZE; ++i)
                bytes[i] = static_cast<uint8_t>(bytes[i] | random_byte());
        }
        ++flash_.erase_counts[sector];
        ++flash_.total_erase_count;
    }

    uint8_t random_byte() { return static_cast<uint8_t>(random_()); }

    void touch(uint32_t address) {
        if (address < FLASH_TOTAL_SIZE)
            touched_[address / FLASH_SECTOR_SIZE] = true;
    }

    static inline FlashFaults *installed_ = nullptr;

    nor_flash_t &flash_;
    long budget_ = -1;  // operations that complete before the cut; -1: no cut armed
    Tear tear_ = Tear::kNone;
    bool power_lost_ = false;
    bool at_cut_ = false;  // the current operation is the one at the cut
    long operations_ = 0;
    std::vector<FlashOp> trace_;
    std::mt19937_64 random_{1};
    // What snapshot() keeps; touched_ marks the sectors changed since.
    std::vector<bool> touched_ = std::vector<bool>(FLASH_SECTOR_COUNT, true);
    std::vector<uint8_t> saved_memory_;
    std::vector<uint32_t> saved_counts_;
    std::vector<uint8_t> saved_bad_;
    uint32_t saved_total_ = 0;
};

}  // namespace rn8209_test
