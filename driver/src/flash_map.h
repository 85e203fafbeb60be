// Internal to the driver: where everything lies in flash, for the instance's geometry. Start-up,
// the pulse-count persistence and calibration all take their addresses from here.
//
//   sector 0       parameter block, copy A          sector 2   parameter block, copy B
//   sector 1       slot bitmap, copy A              sector 3   slot bitmap, copy B
//   sectors 4..    record slots of 256 bytes, S per sector, N in all (slot k at
//                  (4 + k / S) * sector + (k mod S) * 256)
//
// Bitmap bit k (byte k / 8, bit 7 - k mod 8) set: slot k free in this pass over the ring; clear:
// taken. A save of slot k programs copy A's byte, then the record, then copy B's byte, each byte
// with slot k's bit and every earlier bit of that byte cleared (258 bytes programmed). A new pass
// first erases slot 0's sector, then copy B, then copy A. A record sector is erased when its
// first slot is taken, so each sector and each bitmap copy is erased once per pass.
//
// Invariant kept between any two flash operations of a save, a ring wrap, a clear and a
// calibration close; the load is derived from it.
//  1. Order. Walking the ring downward (k, k - 1, ..., 0, N - 1, ...) from the frontier of
//     either bitmap copy meets the records newest first. The frontier of a copy is its highest
//     taken slot; when neither copy has one, the walk starts at slot N - 1, the end of the
//     previous pass.
//  2. Reach. The newest intact record (the last completed save, or the save in flight once its
//     record is whole) is the first intact record of the walk from copy A's frontier or of the
//     walk from copy B's (one copy may be erased, torn, flipped or refusing writes).
//  3. Counts. Every other walk's first intact record is older, and pulse counts never fall from
//     a record to a later one, so the newest covers them. Only a clear resets the counts: it
//     keeps the old newest record reachable until the fresh record is marked in copy A, and
//     from then on no walk reaches an old record.
//  4. Erase. A sector is erased only when the walks need none of its records: slot 0's sector
//     at a wrap (the newest record is in the last slot), a sector when its first slot is taken
//     (it holds older passes only), in a clear every sector but the newest record's until the
//     fresh record is marked. Every erase is read back and redone until the sector is blank; a
//     slot is programmed only when it reads blank.
//  5. Steps. A save that steps over slots (a sector that will not erase or program, the remains
//     of a cut save) writes the record before any mark, so no walk starts among a skipped
//     sector's stale records while the previous record is still the newest.
//  6. Confirm. A save (and a clear) counts only once the load, run over the flash as it stands,
//     returns its record. When the copies would lead the load elsewhere (stray or stale marks
//     above the slot, a copy that would not erase, counts that do not cover an older record's),
//     both copies are rewritten to mark slots 0 .. k, B first, so that the other copy shows what
//     it showed until the rewritten one is whole; a save that still is not returned fails.
// Hence the load walks from the frontiers of both copies, and from the slot before the first
// free bit of a copy whose taken bits are not one run from slot 0 (a flipped or torn bit), and
// keeps the first intact record of these walks whose counts cover the others'. A record of
// another writer (a right check, a marker other than 1) is stepped over like a damaged one. The
// next save takes the slot after the one kept.
#pragma once

#include <cstdint>

#include "driver/rn8209_driver.h"

namespace rn8209_flash {

constexpr uint32_t kSlotSize = sizeof(rn8209_energy_record_t);
constexpr uint32_t kFirstSlotSector = 4;
constexpr uint8_t kErased = 0xFF;
// Bitmap byte 0 of a fresh ring: slot 0 taken.
constexpr uint8_t kSlotZeroTaken = 0x7F;
static_assert(kSlotSize == 256);

// The fixed sectors depend on the sector size alone.
constexpr uint32_t param_a(uint32_t /*sector_size*/) {
    return 0;
}
constexpr uint32_t param_b(uint32_t sector_size) {
    return 2 * sector_size;
}
constexpr uint32_t bitmap_a(uint32_t sector_size) {
    return sector_size;
}
constexpr uint32_t bitmap_b(uint32_t sector_size) {
    return 3 * sector_size;
}
constexpr uint32_t sector_address(uint32_t sector_size, uint32_t sector) {
    return sector * sector_size;
}

struct Map {
    uint32_t sector_size;
    uint32_t slots_per_sector;  // S
    uint32_t slot_count;        // N
    uint32_t bitmap_bytes;      // (N + 7) / 8

    uint32_t bitmap_a() const { return rn8209_flash::bitmap_a(sector_size); }
    uint32_t bitmap_b() const { return rn8209_flash::bitmap_b(sector_size); }
    uint32_t sector_of_slot(uint32_t k) const { return kFirstSlotSector + k / slots_per_sector; }
    uint32_t sector_address(uint32_t sector) const {
        return rn8209_flash::sector_address(sector_size, sector);
    }
    uint32_t slot_address(uint32_t k) const {
        return sector_address(sector_of_slot(k)) + (k % slots_per_sector) * kSlotSize;
    }
    uint32_t sector_count() const { return kFirstSlotSector + slot_count / slots_per_sector; }
};

// The map of the instance's geometry. False for geometries that hold no slot, whose bitmap
// does not fit its sector or a 16-bit length, or whose addresses do not fit 32 bits.
bool map_of(const rn8209_t *inst, Map *out);

// The bitmap byte that marks slot k taken: its bit and every earlier bit of its byte cleared.
constexpr uint8_t taken_byte(uint32_t k) {
    return static_cast<uint8_t>(0xFFu >> (k % 8 + 1));
}
static_assert(taken_byte(0) == kSlotZeroTaken && taken_byte(7) == 0x00 && taken_byte(9) == 0x3F);

}  // namespace rn8209_flash
