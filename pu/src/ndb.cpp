// A ring of serial-numbered, checksummed records in NOR flash, with a slot map in the area's
// first sector. Flash is reached only through the store's hooks.
//
// What every save keeps true between any two of its flash operations, and what the load is
// derived from:
// 1. A record is intact only when it was written completely: the magic and, with a checksum
//    function, the checksum catch a program that was cut or torn.
// 2. Serial numbers rise by one per save, across laps of the ring and past 0xFFFFFFFF to 0, so
//    every intact record is ahead of every record saved before it, serials compared modulo 2^32
//    (a is ahead of b when a - b lies in 1 .. 2^31 - 1). The serials of the intact records lie
//    within a window of less than 2^31 ending at the newest; a save that would leave the window
//    is refused. The count starts over only after a load that found no intact record.
// 3. A slot is written only while it reads blank and after its map bit was cleared and read
//    back; a free slot that does not read blank is marked used and stepped over. A record
//    sector is erased only when the ring enters it and it does not read blank, the slot map
//    only when every slot is used, and an erase counts only once it reads back erased. The map
//    sector holds no record, and the ring comes back to a record sector only a whole lap of slots
//    after it left it, so the newest intact record is not in the sector being erased (unless every
//    save of that lap was cut before its record).
// So the newest intact record is the one ahead of all others, wherever the map stands: a prefix
// of used slots, a prefix followed by slots of saves cut after their map byte, erased by a wrap
// whose first record is missing, or anything at all after a map erase that was cut or torn. The
// load reads every slot for it and continues the ring at the first slot after it whose bit is
// set; with none (a full map, or a map erase left unfinished) the next save erases the map again
// and checks that it reads erased before it writes the new lap's first record. The query counts
// back from the slot the ring used last, which the load and every save keep in `next_slot`.
#include "pu/pu_ndb.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "pu/pu_mem_tracker.h"
#include "pu/pu_util.h"

namespace {

constexpr uint32_t kHeaderSize = 8;  // magic and serial number
constexpr uint32_t kRecordOverhead = kHeaderSize + 4;
constexpr size_t kRecordBufferSize = 256;
constexpr uint32_t kSaveAttempts = 4;
static_assert(PU_NDB_MAX_DATA_LENGTH + kRecordOverhead < kRecordBufferSize);

using RecordBuffer = std::array<uint8_t, kRecordBufferSize>;

// The record buffers of the load, the save and the query, shared by every store.
RecordBuffer load_buffer;
RecordBuffer save_buffer;
RecordBuffer query_buffer;

// Where the records of one data length lie in the area. Only a layout whose every slot and
// whose slot map lie inside the area and inside the 32-bit address space is made.
struct Layout {
    uint32_t data_length;
    uint32_t record_size;  // data_length + 12
    uint32_t per_sector;   // records in one sector
    uint32_t slots;        // records in the area
    uint32_t map_bytes;    // bytes of the slot map in sector 0

    uint32_t slot_address(const pu_ndb_t *ndb, uint32_t slot) const {
        return ndb->base_address + ndb->sector_size * (1 + slot / per_sector) +
               record_size * (slot % per_sector);
    }
    uint32_t checksum_offset() const { return kHeaderSize + data_length; }
};

std::optional<Layout> layout_of(const pu_ndb_t *ndb, uint32_t data_length) {
    if (ndb->read_hook == nullptr || ndb->write_hook == nullptr || ndb->erase_hook == nullptr ||
        data_length > PU_NDB_MAX_DATA_LENGTH || ndb->sector_count < 3) {
        return std::nullopt;
    }
    const uint64_t area_end =
        uint64_t{ndb->base_address} + uint64_t{ndb->sector_size} * ndb->sector_count;
    if (area_end > uint64_t{UINT32_MAX} + 1)
        return std::nullopt;
    Layout layout{};
    layout.data_length = data_length;
    layout.record_size = data_length + kRecordOverhead;
    layout.per_sector = ndb->sector_size / layout.record_size;
    if (layout.per_sector == 0)
        return std::nullopt;
    // At most 2^32 / 12 slots, so every slot index fits a signed 32-bit search result.
    layout.slots = (ndb->sector_count - 1) * layout.per_sector;
    layout.map_bytes = layout.slots / 8 + (layout.slots % 8 != 0);
    if (layout.map_bytes > ndb->sector_size)
        return std::nullopt;
    return layout;
}

// The layout of a loaded store, when the data length matches the one its slot map was made for.
std::optional<Layout> loaded_layout(const pu_ndb_t *ndb, uint32_t data_length) {
    if (ndb->ready == 0)
        return std::nullopt;
    const auto layout = layout_of(ndb, data_length);
    if (!layout || ndb->slot_map.bits == nullptr || ndb->slot_map.bit_count != layout->slots) {
        return std::nullopt;
    }
    return layout;
}

// Reads flash into a cleared buffer, so that a read that fails cannot pass off what the buffer
// held before as flash contents.
void read_flash(const pu_ndb_t *ndb, uint32_t address, std::span<uint8_t> into) {
    std::ranges::fill(into, uint8_t{0x00});
    ndb->read_hook(address, into.data(), static_cast<uint32_t>(into.size()));
}

void read_slot(const pu_ndb_t *ndb, const Layout &layout, uint32_t slot, RecordBuffer &into) {
    read_flash(ndb, layout.slot_address(ndb, slot), std::span{into}.first(layout.record_size));
}

bool checksum_matches(const pu_ndb_t *ndb, const Layout &layout, const RecordBuffer &record) {
    return ndb->crc_hook == nullptr || ndb->crc_hook(record.data(), layout.checksum_offset()) ==
                                           pu_get_le32(record.data() + layout.checksum_offset());
}

bool intact(const pu_ndb_t *ndb, const Layout &layout, const RecordBuffer &record) {
    return pu_get_le32(record.data()) == PU_NDB_MAGIC && checksum_matches(ndb, layout, record);
}

void copy_data(const Layout &layout, const RecordBuffer &record, uint8_t *data) {
    std::copy_n(record.begin() + kHeaderSize, layout.data_length, data);
}

// Marks the slot-map blocks this store took, so that a load or a release frees only those: a
// record that was not zeroed before its first load holds whatever pointer was there.
constexpr char kMapOwner[] = __FILE__;

bool allocated_by_a_load(const uint8_t *bits) {
    for (const pu_mem_record_t *r = pu_tracker.head; r != nullptr; r = r->next) {
        if (r->ptr == bits)
            return r->file == kMapOwner;
    }
    return false;
}

void release_slot_map(pu_ndb_t *ndb) {
    if (ndb->slot_map.bits != nullptr && allocated_by_a_load(ndb->slot_map.bits))
        PU_FREE(ndb->slot_map.bits);
    ndb->slot_map = pu_bitmap_t{};
}

// Reads the slot map from sector 0 into the store's bytes and counts it.
void reload_slot_map(pu_ndb_t *ndb, const Layout &layout) {
    read_flash(ndb, ndb->base_address, {ndb->slot_map.bits, layout.map_bytes});
    pu_bitmap_load(&ndb->slot_map, layout.slots, ndb->slot_map.bits);
}

// Marks slots [0, next) used in the map in memory; the later bits stay as they are.
void use_slots_below(pu_ndb_t *ndb, const Layout &layout, uint32_t next) {
    uint8_t *bits = ndb->slot_map.bits;
    std::fill_n(bits, next / 8, uint8_t{0x00});
    if (next % 8 != 0)
        bits[next / 8] = static_cast<uint8_t>(bits[next / 8] & (0xFFU >> (next % 8)));
    pu_bitmap_load(&ndb->slot_map, layout.slots, bits);
}

// Serial numbers modulo 2^32: `a` is ahead of `b` when a - b lies in 1 .. 2^31 - 1.
constexpr uint32_t kHalfCircle = 0x80000000U;
bool ahead(uint32_t a, uint32_t b) {
    const uint32_t d = a - b;
    return d != 0 && d < kHalfCircle;
}

struct Newest {
    uint32_t slot;
    uint32_t serial;
    // How far behind it the oldest record lies; kHalfCircle or more: some record is not behind
    // it, so no record is ahead of all others.
    uint64_t span;
};

// The intact record ahead of all others, left in the query buffer; every slot is looked at, so
// no state of the slot map can hide it. A record ahead of the one kept so far replaces it (the
// last of these is the one ahead of all, when there is one), and the span grows by the step.
// Records behind are counted into the span: by their header alone when `exact` is false (an
// upper bound, as a damaged record counts too), by their intact records when it is true. The
// walk goes back from the slot the map names as the newest, so that in a sound ring the first
// intact record is the newest and every later slot costs only the read of its header. Also
// tells whether any slot carries the magic.
std::optional<Newest> find_newest(const pu_ndb_t *ndb, const Layout &layout, uint32_t hint,
                                  bool exact, bool &any_magic) {
    std::optional<Newest> newest;
    any_magic = false;
    for (uint32_t step = 0; step < layout.slots; ++step) {
        const uint32_t slot = (hint + layout.slots - step) % layout.slots;
        read_flash(ndb, layout.slot_address(ndb, slot), std::span{load_buffer}.first(kHeaderSize));
        if (pu_get_le32(load_buffer.data()) != PU_NDB_MAGIC)
            continue;
        any_magic = true;
        const uint32_t serial = pu_get_le32(load_buffer.data() + 4);
        const bool replaces = !newest || ahead(serial, newest->serial);
        const uint32_t behind = newest ? newest->serial - serial : 0;
        if (!replaces && (behind == 0 || behind <= newest->span))
            continue;  // changes nothing
        if (replaces || exact) {
            read_slot(ndb, layout, slot, load_buffer);
            if (!intact(ndb, layout, load_buffer) || pu_get_le32(load_buffer.data() + 4) != serial)
                continue;
        }
        if (!replaces) {
            newest->span = behind;
        } else {
            const uint64_t span = newest ? newest->span + (serial - newest->serial) : 0;
            newest = Newest{slot, serial, span};
            std::copy_n(load_buffer.begin(), layout.record_size, query_buffer.begin());
        }
    }
    return newest;
}

// The first slot after `after` whose bit is set in the map as flash holds it; slots when none
// is.
uint32_t first_free_after(const pu_bitmap_t &flash_map, const Layout &layout, uint32_t after) {
    for (uint32_t slot = after + 1; slot < layout.slots; ++slot) {
        if (pu_bitmap_test_bit(&flash_map, slot) == 1)
            return slot;
    }
    return layout.slots;
}

// Starts a new lap: erases the slot map and checks that it reads erased, erasing again when it
// does not (an erase that was cut or torn). When it never does, the map stays full in memory,
// so that the next save tries again.
bool start_new_lap(pu_ndb_t *ndb, const Layout &layout) {
    for (uint32_t attempt = 0; attempt < kSaveAttempts; ++attempt) {
        ndb->erase_hook(ndb->base_address);
        reload_slot_map(ndb, layout);
        if (std::all_of(ndb->slot_map.bits, ndb->slot_map.bits + layout.map_bytes,
                        [](uint8_t b) { return b == 0xFF; })) {
            return true;
        }
    }
    use_slots_below(ndb, layout, layout.slots);
    return false;
}

bool slot_is_blank(const pu_ndb_t *ndb, const Layout &layout, uint32_t slot) {
    const auto record = std::span{save_buffer}.first(layout.record_size);
    read_flash(ndb, layout.slot_address(ndb, slot), record);
    return std::ranges::all_of(record, [](uint8_t b) { return b == 0xFF; });
}

// Reads the sector from its start in pieces of the save buffer; true when all of it is erased.
bool sector_is_blank(const pu_ndb_t *ndb, uint32_t sector_address) {
    for (uint32_t offset = 0; offset < ndb->sector_size; offset += kRecordBufferSize) {
        const auto piece = std::span{save_buffer}.first(
            std::min<size_t>(kRecordBufferSize, ndb->sector_size - offset));
        read_flash(ndb, sector_address + offset, piece);
        if (!std::ranges::all_of(piece, [](uint8_t b) { return b == 0xFF; }))
            return false;
    }
    return true;
}

// Makes sure the slot is blank. At a sector's first slot the whole sector must be blank, else it
// is erased: its first slot may be blank while later ones hold the previous lap's records, when
// the save that was to write it there was cut.
bool slot_is_writable(const pu_ndb_t *ndb, const Layout &layout, uint32_t slot) {
    if (slot % layout.per_sector != 0)
        return slot_is_blank(ndb, layout, slot);
    const uint32_t address = layout.slot_address(ndb, slot);
    for (uint32_t attempt = 0; attempt < kSaveAttempts; ++attempt) {
        if (sector_is_blank(ndb, address))
            return true;
        ndb->erase_hook(address);
    }
    return false;
}

// Programs the slot's map byte and checks it; then the bit is cleared in memory too. The byte
// clears the slot's bit and the earlier bits of its byte (used already) and keeps the later
// bits as the map in memory has them, which is as flash has them: a later bit that is clear
// already (a damaged map cell) must not be asked to become 1.
bool mark_used(pu_ndb_t *ndb, uint32_t slot) {
    const uint32_t map_address = ndb->base_address + slot / 8;
    const auto map_value =
        static_cast<uint8_t>(ndb->slot_map.bits[slot / 8] & (0xFFU >> (slot % 8 + 1)));
    // The read-back starts from a value other than the wanted one, so a failed read cannot pass.
    auto map_back = static_cast<uint8_t>(~map_value);
    ndb->write_hook(map_address, &map_value, 1);
    ndb->read_hook(map_address, &map_back, 1);
    if (map_back != map_value)
        return false;
    pu_bitmap_clear_bit(&ndb->slot_map, slot);
    return true;
}

// Reads the record back and tells whether flash holds, byte for byte, what was built in the save
// buffer. Equal bytes also mean an equal checksum, and with or without a checksum function a
// record that was programmed only in part is caught.
bool record_reads_back(const pu_ndb_t *ndb, const Layout &layout, uint32_t address) {
    RecordBuffer back;
    const auto record = std::span{back}.first(layout.record_size);
    read_flash(ndb, address, record);
    return std::ranges::equal(record, std::span{save_buffer}.first(layout.record_size));
}

}  // namespace

extern "C" {

int pu_ndb_load_data(pu_ndb_t *ndb, uint8_t *data, uint32_t length) {
    if (ndb == nullptr)
        return 0;
    ndb->ready = 0;
    if (ndb->sector_count <= 2 || data == nullptr)
        return 0;
    ndb->serial = 0;
    const auto layout = layout_of(ndb, length);
    if (!layout)
        return 0;
    release_slot_map(ndb);
    auto *bits =
        static_cast<uint8_t *>(pu_mem_calloc_debug(layout->map_bytes, kMapOwner, __LINE__));
    if (bits == nullptr)
        return 0;
    ndb->slot_map.bits = bits;
    reload_slot_map(ndb, *layout);
    const pu_bitmap_t flash_map = ndb->slot_map;
    const bool map_blank = pu_bitmap_find_unset_bit(&flash_map) < 0;

    const int32_t first_free = pu_bitmap_find_set_bit(&flash_map);
    const uint32_t hint =
        first_free > 0 ? static_cast<uint32_t>(first_free) - 1 : layout->slots - 1;
    bool any_magic = false;
    auto newest = find_newest(ndb, *layout, hint, false, any_magic);
    // Damaged records count into the bound of the quick walk; only when it looks too wide is it
    // worked out from the intact records alone.
    if (newest && newest->span >= kHalfCircle)
        newest = find_newest(ndb, *layout, hint, true, any_magic);
    // The ring goes on after the newest record, past the slots of saves cut after their map
    // byte. With no free bit after it (a full map, or a map erase that was cut or torn) the
    // next save starts the new lap again with the erase of the map.
    uint32_t next;
    if (newest) {
        next = first_free_after(flash_map, *layout, newest->slot);
    } else {
        next = first_free >= 0 ? static_cast<uint32_t>(first_free) : layout->slots;
    }
    use_slots_below(ndb, *layout, next);
    ndb->next_slot = next;
    ndb->ready = 1;
    if (!newest) {
        ndb->serial_span = 0;
        return map_blank && !any_magic ? 1 : 0;  // 1: nothing was ever saved
    }
    copy_data(*layout, query_buffer, data);
    ndb->serial = newest->serial;
    ndb->serial_span = static_cast<uint32_t>(std::min<uint64_t>(newest->span, kHalfCircle));
    return 1;
}

int pu_ndb_save_data(pu_ndb_t *ndb, const uint8_t *data, uint32_t length) {
    if (ndb == nullptr || data == nullptr)
        return 0;
    const auto layout = loaded_layout(ndb, length);
    // A serial one past the newest must still be ahead of the oldest record.
    if (!layout || ndb->serial_span >= kHalfCircle - 1)
        return 0;
    int32_t first_free = pu_bitmap_find_set_bit(&ndb->slot_map);
    if (first_free < 0) {
        // Every slot was used once: start a new lap of the ring with an erased slot map.
        if (!start_new_lap(ndb, *layout))
            return 0;
        first_free = 0;
    }
    // A free slot that holds something inside its sector (a save cut while writing it, after a
    // map erase that was cut short) is marked used and stepped over, so saves go on.
    auto slot = static_cast<uint32_t>(first_free);
    for (uint32_t stepped = 0; !slot_is_writable(ndb, *layout, slot); ++stepped) {
        if (stepped == layout->per_sector || !mark_used(ndb, slot) || ++slot == layout->slots)
            return 0;
    }

    ++ndb->serial;
    ++ndb->serial_span;
    pu_put_le32(save_buffer.data(), PU_NDB_MAGIC);
    pu_put_le32(save_buffer.data() + 4, ndb->serial);
    std::copy_n(data, length, save_buffer.begin() + kHeaderSize);
    const uint32_t checksum = ndb->crc_hook != nullptr
                                  ? ndb->crc_hook(save_buffer.data(), layout->checksum_offset())
                                  : 0xFFFFFFFFU;
    pu_put_le32(save_buffer.data() + layout->checksum_offset(), checksum);

    // The map byte goes first: an interrupted save leaves a used slot without a valid record,
    // which a load steps over.
    if (!mark_used(ndb, slot))
        return 0;
    ndb->next_slot = slot + 1;
    const uint32_t address = layout->slot_address(ndb, slot);
    ndb->write_hook(address, save_buffer.data(), layout->record_size);
    return record_reads_back(ndb, *layout, address) ? 1 : 0;
}

int pu_ndb_get_last_x_data(pu_ndb_t *ndb, uint32_t x, uint8_t *data, uint32_t length) {
    if (ndb == nullptr || data == nullptr)
        return PU_NDB_QUERY_NOTHING;
    const auto layout = loaded_layout(ndb, length);
    if (!layout)
        return PU_NDB_QUERY_NOTHING;
    const uint32_t slots = layout->slots;
    // Counted back from the slot the ring used last (not from the map's first free bit, which a
    // damaged map cell past it would move on).
    const uint32_t f = std::min(ndb->next_slot, slots);
    if (f == 0) {
        return PU_NDB_QUERY_NOTHING;
    } else if (x >= slots) {
        return PU_NDB_QUERY_TOO_OLD;
    } else if (x < f) {
        read_slot(ndb, *layout, f - 1 - x, query_buffer);
    } else {
        // The record lies in the previous lap of the ring, still readable until its sector is
        // reused; it must carry the magic and be older than the newest record.
        read_slot(ndb, *layout, f - 1, query_buffer);
        const uint32_t newest_magic = pu_get_le32(query_buffer.data());
        if (newest_magic != PU_NDB_MAGIC)
            return PU_NDB_QUERY_NOTHING;
        read_slot(ndb, *layout, f + slots - x - 1, query_buffer);
        if (pu_get_le32(query_buffer.data()) != newest_magic ||
            !ahead(ndb->serial, pu_get_le32(query_buffer.data() + 4))) {
            return PU_NDB_QUERY_NOTHING;
        }
    }
    if (!intact(ndb, *layout, query_buffer))
        return PU_NDB_QUERY_DAMAGED;
    copy_data(*layout, query_buffer, data);
    return PU_NDB_QUERY_OK;
}

uint32_t pu_ndb_get_total_serial(const pu_ndb_t *ndb) {
    return ndb == nullptr ? 0 : ndb->serial;
}

void pu_ndb_release(pu_ndb_t *ndb) {
    if (ndb == nullptr)
        return;
    release_slot_map(ndb);
    ndb->ready = 0;
}

}  // extern "C"
