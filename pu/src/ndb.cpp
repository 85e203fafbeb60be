// A ring of serial-numbered, checksummed records in NOR flash, with a slot map in the area's
// first sector. Flash is reached only through the store's hooks.
#include "pu/pu_ndb.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "pu/pu_mem_tracker.h"

namespace {

constexpr uint32_t header_size = 8;  // magic and serial number
constexpr uint32_t record_overhead = header_size + 4;
constexpr size_t record_buffer_size = 256;
constexpr uint32_t load_attempts = 4;
constexpr uint32_t save_attempts = 4;
static_assert(PU_NDB_MAX_DATA_LENGTH + record_overhead < record_buffer_size);

using RecordBuffer = std::array<uint8_t, record_buffer_size>;

// The record buffers of the load, the save and the query, shared by every store.
RecordBuffer load_buffer;
RecordBuffer save_buffer;
RecordBuffer query_buffer;

uint32_t get_le32(const uint8_t *bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

void put_le32(uint8_t *bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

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
    uint32_t checksum_offset() const { return header_size + data_length; }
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
    layout.record_size = data_length + record_overhead;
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
                                           get_le32(record.data() + layout.checksum_offset());
}

bool intact(const pu_ndb_t *ndb, const Layout &layout, const RecordBuffer &record) {
    return get_le32(record.data()) == PU_NDB_MAGIC && checksum_matches(ndb, layout, record);
}

void copy_data(const Layout &layout, const RecordBuffer &record, uint8_t *data) {
    std::copy_n(record.begin() + header_size, layout.data_length, data);
}

void release_slot_map(pu_ndb_t *ndb) {
    if (ndb->slot_map.bits != nullptr)
        PU_FREE(ndb->slot_map.bits);
    ndb->slot_map = pu_bitmap_t{};
}

// Reads the slot map from sector 0 into the store's bytes and counts it.
void reload_slot_map(pu_ndb_t *ndb, const Layout &layout) {
    read_flash(ndb, ndb->base_address, {ndb->slot_map.bits, layout.map_bytes});
    pu_bitmap_load(&ndb->slot_map, layout.slots, ndb->slot_map.bits);
}

// Makes sure the slot is blank, erasing its sector when it is the sector's first slot.
bool slot_is_writable(const pu_ndb_t *ndb, const Layout &layout, uint32_t slot) {
    const uint32_t address = layout.slot_address(ndb, slot);
    const auto record = std::span{save_buffer}.first(layout.record_size);
    for (uint32_t attempt = 0; attempt < save_attempts; ++attempt) {
        read_flash(ndb, address, record);
        if (std::ranges::all_of(record, [](uint8_t b) { return b == 0xFF; }))
            return true;
        if (slot % layout.per_sector != 0)
            return false;
        ndb->erase_hook(address);
    }
    return false;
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
    ndb->slot_map.bits = static_cast<uint8_t *>(PU_CALLOC(layout->map_bytes));
    if (ndb->slot_map.bits == nullptr)
        return 0;
    reload_slot_map(ndb, *layout);
    ndb->ready = 1;

    const int32_t first_free = pu_bitmap_find_set_bit(&ndb->slot_map);
    if (first_free == 0)
        return 1;  // nothing was ever saved
    uint32_t slot = first_free > 0 ? static_cast<uint32_t>(first_free) - 1 : layout->slots - 1;
    // Step back from the newest slot; the slot before slot 0 is the last slot of the ring, as in
    // the query. No slot is tried twice.
    const uint32_t attempts = std::min(load_attempts, layout->slots);
    for (uint32_t attempt = 0; attempt < attempts; ++attempt) {
        read_slot(ndb, *layout, slot, load_buffer);
        if (intact(ndb, *layout, load_buffer)) {
            copy_data(*layout, load_buffer, data);
            ndb->serial = get_le32(load_buffer.data() + 4);
            return 1;
        }
        slot = slot == 0 ? layout->slots - 1 : slot - 1;
    }
    return 0;
}

int pu_ndb_save_data(pu_ndb_t *ndb, const uint8_t *data, uint32_t length) {
    if (ndb == nullptr || data == nullptr)
        return 0;
    const auto layout = loaded_layout(ndb, length);
    if (!layout)
        return 0;
    int32_t first_free = pu_bitmap_find_set_bit(&ndb->slot_map);
    if (first_free < 0) {
        // Every slot was used once: start a new lap of the ring with an erased slot map.
        ndb->erase_hook(ndb->base_address);
        reload_slot_map(ndb, *layout);
        first_free = pu_bitmap_find_set_bit(&ndb->slot_map);
        if (first_free < 0)
            return 0;
    }
    const auto slot = static_cast<uint32_t>(first_free);
    const uint32_t address = layout->slot_address(ndb, slot);
    const uint32_t map_address = ndb->base_address + slot / 8;
    // Clears the slot's bit and the earlier bits of its byte, which are used already.
    const auto map_value = static_cast<uint8_t>(0xFFU >> (slot % 8 + 1));

    if (!slot_is_writable(ndb, *layout, slot))
        return 0;

    ++ndb->serial;
    put_le32(save_buffer.data(), PU_NDB_MAGIC);
    put_le32(save_buffer.data() + 4, ndb->serial);
    std::copy_n(data, length, save_buffer.begin() + header_size);
    const uint32_t checksum = ndb->crc_hook != nullptr
                                  ? ndb->crc_hook(save_buffer.data(), layout->checksum_offset())
                                  : 0xFFFFFFFFU;
    put_le32(save_buffer.data() + layout->checksum_offset(), checksum);

    // The map byte goes first: an interrupted save leaves a used slot without a valid record,
    // which a load steps over.
    // The read-back starts from a value other than the wanted one, so a failed read cannot pass.
    auto map_back = static_cast<uint8_t>(~map_value);
    ndb->write_hook(map_address, &map_value, 1);
    ndb->read_hook(map_address, &map_back, 1);
    if (map_back != map_value)
        return 0;

    ndb->write_hook(address, save_buffer.data(), layout->record_size);
    const bool written = record_reads_back(ndb, *layout, address);
    pu_bitmap_clear_bit(&ndb->slot_map, slot);
    return written ? 1 : 0;
}

int pu_ndb_get_last_x_data(pu_ndb_t *ndb, uint32_t x, uint8_t *data, uint32_t length) {
    if (ndb == nullptr || data == nullptr)
        return PU_NDB_QUERY_NOTHING;
    const auto layout = loaded_layout(ndb, length);
    if (!layout)
        return PU_NDB_QUERY_NOTHING;
    const uint32_t slots = layout->slots;
    const int32_t first_free = pu_bitmap_find_set_bit(&ndb->slot_map);
    if (first_free < 0) {
        // The map is full: the newest record is in the last slot.
        if (x >= slots)
            return PU_NDB_QUERY_TOO_OLD;
        read_slot(ndb, *layout, slots - x - 1, query_buffer);
    } else if (first_free == 0) {
        return PU_NDB_QUERY_NOTHING;
    } else if (x >= slots) {
        return PU_NDB_QUERY_TOO_OLD;
    } else if (const auto f = static_cast<uint32_t>(first_free); x < f) {
        read_slot(ndb, *layout, f - 1 - x, query_buffer);
    } else {
        // The record lies in the previous lap of the ring, still readable until its sector is
        // reused; it must carry the magic and be older than the newest record.
        read_slot(ndb, *layout, f - 1, query_buffer);
        const uint32_t newest_magic = get_le32(query_buffer.data());
        if (newest_magic != PU_NDB_MAGIC)
            return PU_NDB_QUERY_NOTHING;
        read_slot(ndb, *layout, f + slots - x - 1, query_buffer);
        if (get_le32(query_buffer.data()) != newest_magic ||
            get_le32(query_buffer.data() + 4) >= ndb->serial) {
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
