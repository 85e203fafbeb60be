// Pulse-count persistence: a ring of 256-byte record slots from sector 4 on, tracked by a slot
// bitmap kept in two copies (sectors 1 and 3). A set bit is a free slot; slots are taken in
// rising order, so the newest record lies just before the lowest free slot.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "driver/rn8209_driver.h"
#include "driver/src/param_block.h"
#include "driver/src/persistence.h"
#include "pu/pu_doublecheck_bitmap.h"
#include "pu/pu_mem_tracker.h"

namespace {

constexpr uint32_t kSlotSize = sizeof(rn8209_energy_record_t);
constexpr std::size_t kComparedBytes = offsetof(rn8209_energy_record_t, check);
constexpr uint32_t kFirstSlotSector = 4;
constexpr int kLoadReadBudget = 3;    // slot reads before the load gives up
constexpr int kConsistencyTests = 4;  // disagreeing slot bits in a row before the load gives up
constexpr int kBlankCheckErases = 2;  // erases of a slot's sector before the save gives up
constexpr uint8_t kSlotZeroUsed = 0x7F;

// The last record handed to flash, or the baseline of the first save after start-up.
rn8209_energy_record_t stash_data;
// Scratch for the load's slot reads and for the save's blank check.
rn8209_energy_record_t test_data[2];
constexpr int kLoadScratch = 0;
constexpr int kBlankScratch = 1;
// Where the clear builds the fresh record.
rn8209_energy_record_t fresh_data;

// Where everything lies for the instance's geometry.
struct Layout {
    uint32_t sector_size;
    uint32_t slots_per_sector;
    uint32_t slot_count;
    uint32_t bitmap_bytes;

    uint32_t bitmap_a() const { return sector_size; }
    uint32_t bitmap_b() const { return 3 * sector_size; }
    uint32_t slot_sector(uint32_t k) const {
        return (kFirstSlotSector + k / slots_per_sector) * sector_size;
    }
    uint32_t slot_address(uint32_t k) const {
        return slot_sector(k) + (k % slots_per_sector) * kSlotSize;
    }
};

// Refuses geometries that hold no slot, whose bitmap does not fit its sector or a 16-bit
// length, or whose addresses do not fit 32 bits.
bool layout_of(const rn8209_t *inst, Layout *out) {
    const uint64_t sector_size = inst->flash_sector_size;
    const uint64_t sector_count = inst->flash_sector_count;
    if (sector_size < kSlotSize || sector_size % kSlotSize != 0)
        return false;
    if (sector_count <= kFirstSlotSector)
        return false;
    if (sector_size * sector_count > (uint64_t{1} << 32))
        return false;
    const uint64_t slots = (sector_count - kFirstSlotSector) * (sector_size / kSlotSize);
    const uint64_t bitmap_bytes = (slots + 7) / 8;
    if (slots > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return false;
    if (bitmap_bytes > sector_size || bitmap_bytes > std::numeric_limits<uint16_t>::max())
        return false;
    *out = {static_cast<uint32_t>(sector_size), static_cast<uint32_t>(sector_size / kSlotSize),
            static_cast<uint32_t>(slots), static_cast<uint32_t>(bitmap_bytes)};
    return true;
}

uint8_t *bytes(rn8209_energy_record_t *record) {
    return reinterpret_cast<uint8_t *>(record);
}

bool read_ok(rn8209_t *inst, uint32_t address, uint8_t *buf, uint32_t length) {
    return inst->read_flash(address, buf, static_cast<uint16_t>(length)) == 0;
}

bool write_ok(rn8209_t *inst, uint32_t address, const uint8_t *buf, uint32_t length) {
    return inst->write_flash(address, buf, static_cast<uint16_t>(length)) == 0;
}

bool all_erased(const uint8_t *buf, uint32_t length) {
    return std::all_of(buf, buf + length, [](uint8_t b) { return b == 0xFF; });
}

// Every slot bit clear: bit k is bit 7 - (k mod 8) of byte k / 8; spare bits are not looked at.
bool all_slots_written(const uint8_t *bits, uint32_t slot_count) {
    const uint32_t full_bytes = slot_count / 8;
    if (!std::all_of(bits, bits + full_bytes, [](uint8_t b) { return b == 0x00; }))
        return false;
    const uint32_t rest = slot_count % 8;
    return rest == 0 || (bits[full_bytes] & static_cast<uint8_t>(0xFF00u >> rest)) == 0;
}

void release(uint8_t *block) {
    if (block != nullptr)
        PU_FREE(block);
}

// Reads both bitmap copies into fresh arrays and hands them to slot_bitmap, releasing the
// arrays of an earlier load.
bool load_bitmap(rn8209_t *inst, const Layout &layout) {
    auto *copy_a = static_cast<uint8_t *>(PU_CALLOC(layout.bitmap_bytes));
    auto *copy_b = static_cast<uint8_t *>(PU_CALLOC(layout.bitmap_bytes));
    if (copy_a == nullptr || copy_b == nullptr) {
        release(copy_a);
        release(copy_b);
        return false;
    }
    if (!read_ok(inst, layout.bitmap_a(), copy_a, layout.bitmap_bytes) ||
        !read_ok(inst, layout.bitmap_b(), copy_b, layout.bitmap_bytes)) {
        release(copy_a);
        release(copy_b);
        inst->state = RN8209_STATE_PULSE_ERROR;
        return false;
    }
    // Copy A erased while copy B marks every slot written: a ring wrap stopped between the
    // erases of the two copies. Copy B then still tells where the newest record is. (A clear
    // stopped at the same point leaves copy B partly written; that is not taken over, since later
    // saves would mark their slots in copy A only and be lost at the next load.)
    if (all_erased(copy_a, layout.bitmap_bytes) && all_slots_written(copy_b, layout.slot_count))
        std::memcpy(copy_a, copy_b, layout.bitmap_bytes);

    uint8_t *old_a = inst->slot_bitmap.copy_a;
    uint8_t *old_b = inst->slot_bitmap.copy_b;
    pu_doublecheck_bitmap_load(&inst->slot_bitmap, layout.slot_count, copy_a, copy_b);
    release(old_a);
    release(old_b);
    return true;
}

// The slot before k in the ring.
uint32_t previous_slot(const Layout &layout, uint32_t k) {
    return k == 0 ? layout.slot_count - 1 : k - 1;
}

// Starts a new pass over the ring when every slot is written: slot 0's sector first (it holds
// only records older than the newest), then both bitmap copies. Yields the slot to take.
int32_t start_new_pass(rn8209_t *inst, const Layout &layout) {
    pu_doublecheck_bitmap_t &bitmap = inst->slot_bitmap;
    const auto length = static_cast<uint32_t>(bitmap.byte_count);
    inst->erase_flash(layout.slot_sector(0));
    inst->erase_flash(layout.bitmap_a());
    // Copy B still tells where the newest record is; it is erased only once copy A reads blank,
    // else a load would find copy A full and copy B free and reach no record.
    if (!read_ok(inst, layout.bitmap_a(), bitmap.copy_a, length) ||
        !all_erased(bitmap.copy_a, length)) {
        std::memset(bitmap.copy_a, 0, length);  // every slot still counts as written
        return -1;
    }
    inst->erase_flash(layout.bitmap_b());
    read_ok(inst, layout.bitmap_b(), bitmap.copy_b, length);
    pu_doublecheck_bitmap_load(&bitmap, bitmap.bit_count, bitmap.copy_a, bitmap.copy_b);
    return pu_doublecheck_bitmap_find_set_bit(&bitmap);
}

// Makes the slot at address read all 0xFF, erasing its sector when it holds older data.
bool make_blank(rn8209_t *inst, uint32_t address, uint32_t sector) {
    uint8_t *scratch = bytes(&test_data[kBlankScratch]);
    for (int erases = 0;; ++erases) {
        if (read_ok(inst, address, scratch, kSlotSize) && all_erased(scratch, kSlotSize))
            return true;
        if (erases == kBlankCheckErases)
            return false;
        inst->erase_flash(sector);
    }
}

// A save that did not reach flash must not be mistaken for one that did by the next save.
bool save_failed() {
    stash_data.marker = ~stash_data.marker;
    return false;
}

}  // namespace

bool rn8209_pulse_layout_usable(const rn8209_t *inst) {
    Layout layout{};
    return layout_of(inst, &layout);
}

extern "C" {

bool rn8209_load_pulse_cnt(rn8209_t *inst) {
    Layout layout{};
    if (!layout_of(inst, &layout)) {
        inst->state = RN8209_STATE_PULSE_ERROR;
        return false;
    }
    if (!load_bitmap(inst, layout))
        return false;

    const pu_doublecheck_bitmap_t *bitmap = &inst->slot_bitmap;
    int64_t free_slot = pu_doublecheck_bitmap_find_set_bit(bitmap);
    rn8209_energy_record_t &candidate = test_data[kLoadScratch];
    for (int budget = kLoadReadBudget; budget > 0; --budget) {
        uint32_t k = free_slot > 0    ? static_cast<uint32_t>(free_slot - 1)
                     : free_slot == 0 ? 0
                                      : layout.slot_count - 1;
        // Skip slots whose save stopped between the two bitmap copies.
        for (int tests = 1; !pu_doublecheck_bitmap_test_bit_consistency(bitmap, k); ++tests) {
            if (tests == kConsistencyTests)
                return false;
            k = previous_slot(layout, k);
        }
        if (read_ok(inst, layout.slot_address(k), bytes(&candidate), kSlotSize) &&
            candidate.check == rn8209_record_check(inst, &candidate)) {
            if (candidate.marker != 1) {
                inst->state = RN8209_STATE_PULSE_ERROR;
                return false;
            }
            inst->record = candidate;
            return true;
        }
        free_slot = static_cast<int64_t>(k) - 1;
    }
    inst->state = RN8209_STATE_PULSE_ERROR;
    return false;
}

bool rn8209_save_pulse_cnt(rn8209_t *inst) {
    if (inst->state != RN8209_STATE_READY)
        return false;
    Layout layout{};
    pu_doublecheck_bitmap_t *bitmap = &inst->slot_bitmap;
    // Without a loaded bitmap of this geometry there is no slot to take.
    if (!layout_of(inst, &layout) || bitmap->copy_a == nullptr || bitmap->copy_b == nullptr ||
        bitmap->bit_count != layout.slot_count)
        return false;

    if (inst->stash_pending != 0) {
        inst->stash_pending = 0;
        stash_data = inst->record;
        return true;
    }
    if (std::memcmp(&stash_data, &inst->record, kComparedBytes) == 0)
        return true;

    std::memcpy(&stash_data, &inst->record, kComparedBytes);
    stash_data.check = rn8209_record_check(inst, &stash_data);

    int32_t found = pu_doublecheck_bitmap_find_set_bit(bitmap);
    if (found < 0)
        found = start_new_pass(inst, layout);
    if (found < 0)
        return save_failed();
    const auto k = static_cast<uint32_t>(found);

    const uint32_t address = layout.slot_address(k);
    if (!make_blank(inst, address, layout.slot_sector(k)))
        return save_failed();

    // Copy A's byte, the record, copy B's byte: a save cut short leaves the slot's two bits
    // disagreeing, and the load skips it. The byte also clears every earlier bit of its byte.
    const auto used = static_cast<uint8_t>(0xFFu >> (k % 8 + 1));
    const bool written = write_ok(inst, layout.bitmap_a() + k / 8, &used, 1) &&
                         write_ok(inst, address, bytes(&stash_data), kSlotSize) &&
                         write_ok(inst, layout.bitmap_b() + k / 8, &used, 1);
    pu_doublecheck_bitmap_clear_bit(bitmap, k);  // the slot is spent either way
    return written ? true : save_failed();
}

bool rn8209_clear_energy(rn8209_t *inst) {
    if (inst->state != RN8209_STATE_CALIBRATING && inst->state != RN8209_STATE_READY)
        return false;
    Layout layout{};
    if (!layout_of(inst, &layout))
        return false;

    rn8209_build_fresh_record(inst, &fresh_data);
    inst->erase_flash(layout.bitmap_a());
    inst->erase_flash(layout.bitmap_b());
    for (uint32_t sector = kFirstSlotSector; sector < inst->flash_sector_count; ++sector)
        inst->erase_flash(sector * layout.sector_size);
    inst->write_flash(layout.bitmap_a(), &kSlotZeroUsed, 1);
    inst->write_flash(layout.bitmap_b(), &kSlotZeroUsed, 1);
    inst->write_flash(layout.slot_address(0), bytes(&fresh_data), kSlotSize);
    return rn8209_load_pulse_cnt(inst);
}

}  // extern "C"
