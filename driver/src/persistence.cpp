// Pulse-count persistence: a ring of 256-byte record slots from sector 4 on, tracked by a slot
// bitmap kept in two copies (sectors 1 and 3). The flash map and the invariant every operation
// keeps are in flash_map.h; the load below is derived from that invariant.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "driver/rn8209_driver.h"
#include "driver/src/flash_map.h"
#include "driver/src/param_block.h"
#include "driver/src/persistence.h"
#include "pu/pu_doublecheck_bitmap.h"
#include "pu/pu_mem_tracker.h"

extern "C" {
rn8209_flash_faults_t rn8209_flash_faults;
}

namespace {

using rn8209_flash::kErased;
using rn8209_flash::kSlotSize;
using rn8209_flash::Map;

constexpr std::size_t kComparedBytes = offsetof(rn8209_energy_record_t, check);
constexpr int kEraseAttempts = 3;  // erases of one sector before it counts as refusing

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
    return std::all_of(buf, buf + length, [](uint8_t b) { return b == kErased; });
}

void release(uint8_t *block) {
    if (block != nullptr)
        PU_FREE(block);
}

// ---- reading the bitmap copies ----

bool is_taken(const uint8_t *bits, uint32_t k) {
    return (bits[k / 8] & (0x80u >> (k % 8))) == 0;
}

// Where one copy says the pass over the ring stands.
struct CopyView {
    int64_t highest_taken;  // -1 when no slot is taken
    uint32_t first_free;    // N when every slot is taken
};

CopyView view_of(const uint8_t *bits, uint32_t slot_count) {
    CopyView view{-1, slot_count};
    // A byte at a time from the start, and from the end: whole taken bytes are the common case
    // before the frontier, whole untaken ones past it.
    uint32_t slot = 0;
    while (slot + 8 <= slot_count && bits[slot / 8] == 0x00)
        slot += 8;
    for (; slot < slot_count; ++slot) {
        if (!is_taken(bits, slot)) {
            view.first_free = slot;
            break;
        }
    }
    for (int64_t byte = (slot_count - 1) / 8; byte >= 0 && view.highest_taken < 0; --byte) {
        if (bits[byte] == kErased)
            continue;
        for (int64_t k = std::min<int64_t>(byte * 8 + 7, slot_count - 1); k >= byte * 8; --k) {
            if (is_taken(bits, static_cast<uint32_t>(k))) {
                view.highest_taken = k;
                break;
            }
        }
    }
    return view;
}

// ---- finding the newest intact record ----

uint32_t previous_slot(const Map &map, uint32_t k) {
    return k == 0 ? map.slot_count - 1 : k - 1;
}

// Reads slots downward from `start` (wrapping to the ring end) until one holds an intact
// record; false when none does. A record whose check matches but whose marker is not 1 was not
// written by this driver: the walk steps over it, as over a damaged one, and says so in *foreign.
bool walk_from(rn8209_t *inst, const Map &map, uint32_t start, uint32_t *slot,
               rn8209_energy_record_t *out, bool *foreign) {
    uint32_t k = start;
    for (uint32_t steps = 0; steps < map.slot_count; ++steps, k = previous_slot(map, k)) {
        // An erased slot is never intact; skipping it spares the check over the ring's blank part.
        if (!read_ok(inst, map.slot_address(k), bytes(out), kSlotSize) ||
            all_erased(bytes(out), kSlotSize) || out->check != rn8209_record_check(inst, out))
            continue;
        if (out->marker != 1) {
            *foreign = true;
            continue;
        }
        *slot = k;
        return true;
    }
    return false;
}

// True when every pulse count of `a` is at least that of `b`: `a` is `b` or a later record.
bool counts_cover(const rn8209_energy_record_t &a, const rn8209_energy_record_t &b) {
    for (std::size_t block = 0; block < RN8209_TARIFF_BLOCKS; ++block) {
        const auto *x = reinterpret_cast<const uint32_t *>(&a.pulses[block]);
        const auto *y = reinterpret_cast<const uint32_t *>(&b.pulses[block]);
        for (std::size_t i = 0; i < sizeof a.pulses[block] / sizeof *x; ++i) {
            if (x[i] < y[i])
                return false;
        }
    }
    return true;
}

struct Located {
    bool found;
    uint32_t slot;  // of the newest intact record when found
    bool foreign;   // a walk stepped over a record this driver did not write
};

// The walks' starting slots, most trusted first: the highest taken slot of copy A, then of
// copy B, then the slot before the first free bit of a copy whose taken bits are not one run
// from slot 0 (a flipped or torn bit); the ring end when neither copy has a taken bit.
Located locate(rn8209_t *inst, const Map &map, const uint8_t *copy_a, const uint8_t *copy_b,
               rn8209_energy_record_t *newest) {
    const CopyView a = view_of(copy_a, map.slot_count);
    const CopyView b = view_of(copy_b, map.slot_count);
    std::array<uint32_t, 4> starts{};
    std::size_t start_count = 0;
    const auto add = [&](uint32_t slot) {
        if (std::find(starts.begin(), starts.begin() + start_count, slot) ==
            starts.begin() + start_count)
            starts[start_count++] = slot;
    };
    for (const CopyView &v : {a, b}) {
        if (v.highest_taken >= 0)
            add(static_cast<uint32_t>(v.highest_taken));
    }
    for (const CopyView &v : {a, b}) {
        if (v.highest_taken >= 0 && v.first_free < v.highest_taken)
            add(previous_slot(map, v.first_free));
    }
    if (start_count == 0)
        add(map.slot_count - 1);

    Located best{false, 0, false};
    rn8209_energy_record_t candidate{};
    for (std::size_t i = 0; i < start_count; ++i) {
        uint32_t slot = 0;
        if (!walk_from(inst, map, starts[i], &slot, &candidate, &best.foreign) ||
            (best.found && slot == best.slot))
            continue;
        // A later walk wins only with counts that cover the best so far: it met a newer record.
        if (!best.found ||
            (counts_cover(candidate, *newest) && !counts_cover(*newest, candidate))) {
            best.found = true;
            best.slot = slot;
            *newest = candidate;
        }
    }
    return best;
}

// ---- preparing slots ----

bool sector_blank(rn8209_t *inst, const Map &map, uint32_t sector) {
    std::array<uint8_t, kSlotSize> scratch{};
    const uint32_t base = map.sector_address(sector);
    for (uint32_t offset = 0; offset < map.sector_size; offset += kSlotSize) {
        if (!read_ok(inst, base + offset, scratch.data(), kSlotSize) ||
            !all_erased(scratch.data(), kSlotSize))
            return false;
    }
    return true;
}

// Erases a sector until it reads blank from end to end; false when it never does.
bool erase_sector(rn8209_t *inst, const Map &map, uint32_t sector) {
    for (int attempt = 0; attempt < kEraseAttempts; ++attempt) {
        if (attempt > 0)
            ++rn8209_flash_faults.erase_retries;
        inst->erase_flash(map.sector_address(sector));
        if (sector_blank(inst, map, sector))
            return true;
    }
    return false;
}

bool slot_blank(rn8209_t *inst, const Map &map, uint32_t k) {
    std::array<uint8_t, kSlotSize> scratch{};
    return read_ok(inst, map.slot_address(k), scratch.data(), kSlotSize) &&
           all_erased(scratch.data(), kSlotSize);
}

// The first slot from k on that can take a record, or -1 at the ring end. The first slot of a
// sector is taken only when the whole sector reads blank (erasing it: it holds older passes
// only); a sector that will not erase is stepped over. A later slot of a sector taken in this
// pass that is not blank holds the remains of a cut save and is stepped over as well. The sector
// `kept` (-1: none) holds a record still needed and is never erased.
int64_t usable_slot(rn8209_t *inst, const Map &map, uint32_t k, int64_t kept = -1) {
    while (k < map.slot_count) {
        const uint32_t sector = map.sector_of_slot(k);
        if (k % map.slots_per_sector == 0) {
            if (sector_blank(inst, map, sector) ||
                (sector != kept && erase_sector(inst, map, sector)))
                return k;
            ++rn8209_flash_faults.skipped_sectors;
            rn8209_flash_faults.last_skipped_sector = sector;
            k += map.slots_per_sector;
        } else if (slot_blank(inst, map, k)) {
            return k;
        } else {
            ++k;
        }
    }
    return -1;
}

// ---- writing ----

// Marks slot k taken in the copy at `copy`, then slots first .. k - 1 (stepped over): k's byte
// first, so the copy's highest taken slot is k at once; then the whole bytes before it, 0x00.
// k's byte keeps the bits the copy already has cleared (a flipped bit, or marks left by a cut
// save), so the program never asks a bit to return to 1.
bool mark_taken(rn8209_t *inst, uint32_t copy, uint32_t first, uint32_t k) {
    uint8_t stored = kErased;
    if (!read_ok(inst, copy + k / 8, &stored, 1))
        stored = kErased;
    const auto taken = static_cast<uint8_t>(stored & rn8209_flash::taken_byte(k));
    bool ok = taken == stored || write_ok(inst, copy + k / 8, &taken, 1);
    for (uint32_t byte = first / 8; byte < k / 8; ++byte) {
        const uint8_t none_free = 0x00;
        ok = write_ok(inst, copy + byte, &none_free, 1) && ok;
    }
    if (!ok)
        ++rn8209_flash_faults.bitmap_write_failures;
    return ok;
}

bool write_record(rn8209_t *inst, const Map &map, uint32_t k,
                  const rn8209_energy_record_t &record) {
    return write_ok(inst, map.slot_address(k), reinterpret_cast<const uint8_t *>(&record),
                    kSlotSize);
}

// Erases a bitmap copy until it reads blank. A copy that will not erase is counted; the other
// copy then carries the ring.
void erase_bitmap(rn8209_t *inst, const Map &map, uint32_t address) {
    if (!erase_sector(inst, map, address / map.sector_size))
        ++rn8209_flash_faults.bitmap_erase_failures;
}

// In-memory view handed to the save: slots 0 .. next - 1 taken, the rest free.
void set_frontier(pu_doublecheck_bitmap_t *bitmap, uint32_t next) {
    const auto length = static_cast<std::size_t>(bitmap->byte_count);
    std::memset(bitmap->copy_a, kErased, length);
    std::memset(bitmap->copy_a, 0x00, next / 8);
    if (next % 8 != 0)
        bitmap->copy_a[next / 8] = static_cast<uint8_t>(0xFFu >> (next % 8));
    std::memcpy(bitmap->copy_b, bitmap->copy_a, length);
    pu_doublecheck_bitmap_load(bitmap, bitmap->bit_count, bitmap->copy_a, bitmap->copy_b);
}

// Writes the record into slot k, the slots first .. k - 1 being stepped over; a new pass first
// erases both bitmap copies, B then A, so copy A marks the whole ring until the last moment
// and afterwards the walks start at the ring end. The plain case (k = first) is copy A's byte,
// the record, copy B's byte. A step over slots writes the record before any mark: until copy A
// marks it, the walks still end at the previous newest record and never in the stale records
// of a stepped-over sector. False when the slot refused the record; a copy that refuses its
// mark (a bad sector) is counted, and whether the marks made the record the one a load returns
// is for the caller to find out (reached).
bool write_slot(rn8209_t *inst, const Map &map, uint32_t first, uint32_t k, bool new_pass,
                const rn8209_energy_record_t &record) {
    const auto start_pass = [&] {
        if (new_pass) {
            erase_bitmap(inst, map, map.bitmap_b());
            erase_bitmap(inst, map, map.bitmap_a());
        }
    };
    if (first == k) {
        start_pass();
        mark_taken(inst, map.bitmap_a(), k, k);
        if (!write_record(inst, map, k, record))
            return false;
        mark_taken(inst, map.bitmap_b(), k, k);
        return true;
    }
    if (!write_record(inst, map, k, record))
        return false;
    start_pass();
    mark_taken(inst, map.bitmap_a(), first, k);
    mark_taken(inst, map.bitmap_b(), first, k);
    return true;
}

// Reads both bitmap copies into the instance's arrays and finds what a load of the flash as it
// stands would return; -1 when it finds nothing.
int64_t newest_on_flash(rn8209_t *inst, const Map &map, rn8209_energy_record_t *newest) {
    pu_doublecheck_bitmap_t &bitmap = inst->slot_bitmap;
    if (!read_ok(inst, map.bitmap_a(), bitmap.copy_a, map.bitmap_bytes) ||
        !read_ok(inst, map.bitmap_b(), bitmap.copy_b, map.bitmap_bytes))
        return -1;
    const Located found = locate(inst, map, bitmap.copy_a, bitmap.copy_b, newest);
    return found.found ? found.slot : -1;
}

bool load_returns(rn8209_t *inst, const Map &map, uint32_t k,
                  const rn8209_energy_record_t &record) {
    rn8209_energy_record_t newest{};
    return newest_on_flash(inst, map, &newest) == k &&
           std::memcmp(&newest, &record, sizeof record) == 0;
}

// Marks slots 0 .. k taken and every later slot free in both copies, B first, so that while one
// copy is rewritten the other still shows what it showed.
void rewrite_bitmaps(rn8209_t *inst, const Map &map, uint32_t k) {
    ++rn8209_flash_faults.bitmap_rewrites;
    for (const uint32_t copy : {map.bitmap_b(), map.bitmap_a()}) {
        erase_bitmap(inst, map, copy);
        mark_taken(inst, copy, 0, k);
    }
}

// True once a load of the flash returns the record just written into slot k. Copies whose marks
// lead the load elsewhere (stray marks above k, a copy still showing the last pass, a record of
// another writer) are rewritten to end at k; false when even then no copy shows it (both refuse:
// beyond what the driver can mend).
bool reached(rn8209_t *inst, const Map &map, uint32_t k, const rn8209_energy_record_t &record) {
    if (load_returns(inst, map, k, record))
        return true;
    rewrite_bitmaps(inst, map, k);
    return load_returns(inst, map, k, record);
}

// Takes the next usable slot from the in-memory frontier on (a new pass from slot 0 at the ring
// end) and writes the record there. A slot whose record is refused is stepped over with the
// rest of its sector. The newest record's sector is never erased, however the flash answers
// (a ring of one sector has no other place). Yields the slot written, or -1.
int64_t save_record(rn8209_t *inst, const Map &map, const rn8209_energy_record_t &record) {
    pu_doublecheck_bitmap_t *bitmap = &inst->slot_bitmap;
    const int32_t next = pu_doublecheck_bitmap_find_set_bit(bitmap);
    bool new_pass = next < 0;
    uint32_t first = new_pass ? 0 : static_cast<uint32_t>(next);
    const uint32_t newest = first == 0 ? map.slot_count - 1 : first - 1;
    const int64_t kept =
        map.slot_count > map.slots_per_sector ? int64_t{map.sector_of_slot(newest)} : -1;
    uint32_t from = first;
    for (uint32_t attempt = 0; attempt <= map.sector_count(); ++attempt) {
        const int64_t found = usable_slot(inst, map, from, kept);
        if (found < 0) {
            if (new_pass)
                return -1;
            new_pass = true;
            first = 0;
            from = 0;
            continue;
        }
        const auto k = static_cast<uint32_t>(found);
        if (!write_slot(inst, map, first, k, new_pass, record)) {
            ++rn8209_flash_faults.skipped_sectors;
            rn8209_flash_faults.last_skipped_sector = map.sector_of_slot(k);
            from = (k / map.slots_per_sector + 1) * map.slots_per_sector;
            continue;
        }
        const bool saved = reached(inst, map, k, record);
        set_frontier(bitmap, k + 1);  // the slot is spent either way
        return saved ? found : -1;
    }
    return -1;
}

// A save that did not reach flash must not be mistaken for one that did by the next save.
bool save_failed(rn8209_t *inst) {
    inst->internal.last_saved.marker = ~inst->internal.last_saved.marker;
    return false;
}

// True when the instance holds bitmap arrays of this geometry, as a load leaves them.
bool has_bitmap(const rn8209_t *inst, const Map &map) {
    const pu_doublecheck_bitmap_t &bitmap = inst->slot_bitmap;
    return bitmap.copy_a != nullptr && bitmap.copy_b != nullptr &&
           bitmap.bit_count == map.slot_count;
}

// Two zeroed arrays for the bitmap copies; false, nothing kept, when memory runs out.
bool allocate_copies(const Map &map, uint8_t **copy_a, uint8_t **copy_b) {
    *copy_a = static_cast<uint8_t *>(PU_CALLOC(map.bitmap_bytes));
    *copy_b = static_cast<uint8_t *>(PU_CALLOC(map.bitmap_bytes));
    if (*copy_a != nullptr && *copy_b != nullptr)
        return true;
    release(*copy_a);
    release(*copy_b);
    return false;
}

// Hands the arrays to the instance's bitmap; they replace, and release, those of an earlier load.
void adopt_copies(rn8209_t *inst, const Map &map, uint8_t *copy_a, uint8_t *copy_b) {
    uint8_t *old_a = inst->slot_bitmap.copy_a;
    uint8_t *old_b = inst->slot_bitmap.copy_b;
    pu_doublecheck_bitmap_load(&inst->slot_bitmap, map.slot_count, copy_a, copy_b);
    release(old_a);
    release(old_b);
}

// Gives the instance bitmap arrays of this geometry (a clear before any load); false when memory
// runs out.
bool take_bitmap(rn8209_t *inst, const Map &map) {
    uint8_t *copy_a = nullptr;
    uint8_t *copy_b = nullptr;
    if (has_bitmap(inst, map))
        return true;
    if (!allocate_copies(map, &copy_a, &copy_b))
        return false;
    adopt_copies(inst, map, copy_a, copy_b);
    return true;
}

}  // namespace

namespace rn8209_flash {

bool map_of(const rn8209_t *inst, Map *out) {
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

}  // namespace rn8209_flash

bool rn8209_pulse_layout_usable(const rn8209_t *inst) {
    Map map{};
    return rn8209_flash::map_of(inst, &map);
}

extern "C" {

bool rn8209_load_pulse_cnt(rn8209_t *inst) {
    Map map{};
    if (!rn8209_flash::map_of(inst, &map)) {
        inst->state = RN8209_STATE_PULSE_ERROR;
        return false;
    }
    uint8_t *copy_a = nullptr;
    uint8_t *copy_b = nullptr;
    if (!allocate_copies(map, &copy_a, &copy_b))
        return false;
    if (!read_ok(inst, map.bitmap_a(), copy_a, map.bitmap_bytes) ||
        !read_ok(inst, map.bitmap_b(), copy_b, map.bitmap_bytes)) {
        release(copy_a);
        release(copy_b);
        inst->state = RN8209_STATE_PULSE_ERROR;
        return false;
    }

    rn8209_energy_record_t newest{};
    const Located found = locate(inst, map, copy_a, copy_b, &newest);

    // The arrays now hold the save's view of the ring.
    adopt_copies(inst, map, copy_a, copy_b);
    if (found.foreign)
        ++rn8209_flash_faults.foreign_records;
    if (!found.found) {
        inst->state = RN8209_STATE_PULSE_ERROR;
        return false;
    }
    set_frontier(&inst->slot_bitmap, found.slot + 1);
    inst->record = newest;
    inst->internal.counters_loaded = 1;
    return true;
}

bool rn8209_save_pulse_cnt(rn8209_t *inst) {
    if (inst->state != RN8209_STATE_READY)
        return false;
    Map map{};
    // Without a loaded bitmap of this geometry there is no slot to take.
    if (!rn8209_flash::map_of(inst, &map) || !has_bitmap(inst, map))
        return false;

    rn8209_energy_record_t &last_saved = inst->internal.last_saved;
    if (inst->stash_pending != 0) {
        inst->stash_pending = 0;
        last_saved = inst->record;
        return true;
    }
    if (std::memcmp(&last_saved, &inst->record, kComparedBytes) == 0)
        return true;

    std::memcpy(&last_saved, &inst->record, kComparedBytes);
    last_saved.check = rn8209_record_check(inst, &last_saved);
    return save_record(inst, map, last_saved) >= 0 ? true : save_failed(inst);
}

bool rn8209_clear_energy(rn8209_t *inst) {
    if (inst->state != RN8209_STATE_CALIBRATING && inst->state != RN8209_STATE_READY)
        return false;
    Map map{};
    if (!rn8209_flash::map_of(inst, &map) || !take_bitmap(inst, map))
        return false;
    // The sector of the newest record is kept until the fresh record is what a load returns.
    // When that is slot 0's own sector, the newest record is first saved again into the next
    // sector.
    rn8209_energy_record_t moved{};
    int64_t newest = newest_on_flash(inst, map, &moved);
    const uint32_t slot_zero_sector = map.sector_of_slot(0);
    if (newest >= 0 && map.sector_of_slot(static_cast<uint32_t>(newest)) == slot_zero_sector &&
        map.slot_count > map.slots_per_sector) {
        const int64_t k = usable_slot(inst, map, map.slots_per_sector);
        if (k >= 0 &&
            write_slot(inst, map, static_cast<uint32_t>(newest) + 1, static_cast<uint32_t>(k),
                       false, moved) &&
            reached(inst, map, static_cast<uint32_t>(k), moved))
            newest = k;
    }
    rn8209_energy_record_t fresh{};
    rn8209_build_fresh_record(inst, &fresh);
    const int64_t kept = newest >= 0 ? map.sector_of_slot(static_cast<uint32_t>(newest)) : -1;
    // Slot 0's sector cannot be spared: the newest record stayed there only when nothing else
    // could take it (a ring of one sector, or no other sector that erases).
    const int64_t spared = kept == slot_zero_sector ? -1 : kept;

    for (uint32_t sector = rn8209_flash::kFirstSlotSector; sector < map.sector_count(); ++sector) {
        if (sector != spared && !erase_sector(inst, map, sector)) {
            ++rn8209_flash_faults.skipped_sectors;
            rn8209_flash_faults.last_skipped_sector = sector;
        }
    }
    erase_bitmap(inst, map, map.bitmap_b());
    erase_bitmap(inst, map, map.bitmap_a());
    const int64_t k = usable_slot(inst, map, 0, spared);
    const bool cleared = k >= 0 &&
                         write_slot(inst, map, 0, static_cast<uint32_t>(k), false, fresh) &&
                         reached(inst, map, static_cast<uint32_t>(k), fresh);
    if (cleared && spared >= 0 && spared != map.sector_of_slot(static_cast<uint32_t>(k)) &&
        !erase_sector(inst, map, static_cast<uint32_t>(spared))) {
        ++rn8209_flash_faults.skipped_sectors;
        rn8209_flash_faults.last_skipped_sector = static_cast<uint32_t>(spared);
    }
    // The load runs either way, so that the instance holds what the flash now holds.
    return rn8209_load_pulse_cnt(inst) && cleared;
}

}  // extern "C"
