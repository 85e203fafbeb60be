// Flash record store over the real flash simulator: a blank area, the slot layout, a wrap of the
// ring, damaged and interrupted records, queries into the previous lap, and areas it refuses.
#include "module/rn8209_platform_hooks.h"
#include "pu/pu_ndb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "flashsim/nor_flash_simulator.h"
#include "pu/pu_mem_tracker.h"
#include "pu/pu_util.h"
#include "support/case_name.h"

namespace {

constexpr uint32_t kSector = FLASH_SECTOR_SIZE;
constexpr uint32_t kBase = 16 * kSector;  // the area starts at sector 16 of the flash
// A record is 4 bytes of magic, 4 of serial, the 20 data bytes and 4 of checksum, 32 in all.
// Sector 0 of the area holds the slot map, so 256 slots come from the two sectors behind it, and
// the literals 28, 32, 128 and 256 in the tests all follow from this length.
constexpr uint32_t kLength = 20;          // R = 32, P = 128, M = 256 in a 3-sector area
constexpr uint32_t kSlots = 256;

// The module's table CRC-32, the checksum the meter's store runs with.
uint32_t crc32(const uint8_t *bytes, uint32_t length) {
    // The store's hook and the expected values in the tests share this function, so comparing them
    // shows which bytes a checksum covers and where it is stored, not that the CRC itself is
    // right.
    return kernel_crc_cb(bytes, length);
}

// A simulated flash behind the store's hooks. Every access is checked against the area, and a
// budget of flash operations models a power cut.
class RecordStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // The store's hooks are plain function pointers without a context argument, so the running
        // fixture is published here. It has to be set before the first store call, because the
        // hooks read it.
        current = this;
        // The simulator borrows the storage of the fixture's vectors. Resizing one of them during
        // a test would leave these pointers dangling.
        flash.memory = memory.data();
        flash.erase_counts = erase_counts.data();
        flash.bad_blocks = bad_blocks.data();
        flash.initialized = 1;
        ndb.sector_size = kSector;
        // One map sector plus two record sectors, so that starting a new lap in one record sector
        // leaves the other one's 128 records in place.
        ndb.sector_count = 3;
        ndb.base_address = kBase;
        ndb.read_hook = &read_hook;
        ndb.write_hook = &write_hook;
        ndb.erase_hook = &erase_hook;
        ndb.crc_hook = &crc32;
    }
    void TearDown() override {
        // Gives back the slot map's bytes that a load allocated. A test may already have released
        // the store or never loaded it, so this call has to cope with both.
        pu_ndb_release(&ndb);
        current = nullptr;
    }

    // Byte i is n * 31 + i modulo 256. As 31 is odd, 256 consecutive numbers give different
    // payloads, but payload(257) equals payload(1). Across laps the data cannot tell two such
    // records apart, which is why the tests also compare serials.
    static std::array<uint8_t, kLength> payload(uint32_t n) {
        std::array<uint8_t, kLength> data{};
        for (uint32_t i = 0; i < kLength; ++i)
            data[i] = static_cast<uint8_t>(n * 31 + i);
        return data;
    }
    // The number n picks the payload only; the store chooses the slot and the serial. The two
    // numbers agree while saves on a blank area all succeed, and drift apart after a damaged
    // record.
    int save(uint32_t n) { return pu_ndb_save_data(&ndb, payload(n).data(), kLength); }
    // Returns 1 for a blank area too, with the buffer left alone, and 0 when the area is refused
    // or holds no intact record. ndb.ready tells those two failures apart.
    int load(std::array<uint8_t, kLength> &out) {
        return pu_ndb_load_data(&ndb, out.data(), kLength);
    }
    // Here x counts back from the newest used slot, 0 being the newest itself. Damaged records
    // keep their place in this count.
    int query(uint32_t x, std::array<uint8_t, kLength> &out) {
        return pu_ndb_get_last_x_data(&ndb, x, out.data(), kLength);
    }
    // The 1 skips the map sector. Slot 130 is in the second record sector (130 / 128 = 1) at index
    // 2, so its address is the base plus 2 * 4096 + 64.
    uint32_t slot_address(uint32_t slot) const {
        return kBase + kSector * (1 + slot / 128) + 32 * (slot % 128);
    }
    // Reads the simulated cells directly, past the hooks, so looking at a record neither uses up
    // ops_left nor triggers the bounds checks.
    uint32_t le32(uint32_t address) const {
        return uint32_t{memory[address]} | uint32_t{memory[address + 1]} << 8 |
               uint32_t{memory[address + 2]} << 16 | uint32_t{memory[address + 3]} << 24;
    }
    // Inverts a stored byte, as a damaged cell would.
    void damage(uint32_t address) { memory[address] = static_cast<uint8_t>(~memory[address]); }
    // Counted within the area: 0 is the slot map, 1 holds slots 0 to 127 and 2 holds slots 128 to
    // 255.
    uint32_t sector_erases(uint32_t area_sector) const {
        return erase_counts[kBase / kSector + area_sector];
    }
    // Loads first, since a save is refused until a load has accepted the area. On a blank area
    // save n then lands in slot n - 1 with serial n, up to 256 saves. A failed ASSERT leaves this
    // helper but not the test that called it.
    void fill_ring(uint32_t saves) {
        std::array<uint8_t, kLength> out{};
        ASSERT_EQ(load(out), 1);
        for (uint32_t n = 1; n <= saves; ++n)
            ASSERT_EQ(save(n), 1) << n;
    }

    // Erased NOR flash reads 0xFF, so the whole device starts out blank.
    std::vector<uint8_t> memory = std::vector<uint8_t>(FLASH_TOTAL_SIZE, 0xFF);
    std::vector<uint32_t> erase_counts = std::vector<uint32_t>(FLASH_SECTOR_COUNT);
    std::vector<uint8_t> bad_blocks = std::vector<uint8_t>(FLASH_SECTOR_COUNT);
    nor_flash_t flash{};
    pu_ndb_t ndb{};
    long ops_left = -1;  // flash operations before the power goes; -1 = never
    bool drop_writes = false;
    uint32_t write_limit = UINT32_MAX;  // bytes of a write that reach the flash

  private:
    // The gate in front of all three hooks. An access outside the area is recorded as a test
    // failure but still carried out, while a spent budget makes the hook fail without touching the
    // flash.
    static bool allowed(uint32_t address, uint32_t length) {
        RecordStore *t = current;
        // Summed in 64 bits, because an area near the top of the address space would wrap a 32-bit
        // end to a small number and distort the check below.
        const uint64_t end =
            uint64_t{t->ndb.base_address} + uint64_t{t->ndb.sector_size} * t->ndb.sector_count;
        EXPECT_GE(address, t->ndb.base_address) << "access below the area";
        EXPECT_LE(uint64_t{address} + length, end) << "access beyond the area";
        // At 0 the budget stays at 0, so all later accesses fail as well until the test sets a new
        // value. With -1 neither branch applies and nothing is counted.
        if (t->ops_left == 0)
            return false;
        if (t->ops_left > 0)
            --t->ops_left;
        return true;
    }
    static int32_t read_hook(uint32_t address, uint8_t *buffer, uint32_t length) {
        if (!allowed(address, length))
            return -1;
        return flash_read(&current->flash, address, buffer, length) == FLASH_OK ? 0 : -1;
    }
    static int32_t write_hook(uint32_t address, const uint8_t *buffer, uint32_t length) {
        // The budget is charged before drop_writes is looked at, so a dropped write still counts
        // as one operation.
        if (!allowed(address, length) || current->drop_writes)
            return -1;
        // A shortened write still reports success, so the store can notice it only by reading the
        // flash back.
        const uint32_t stored = std::min(length, current->write_limit);
        return flash_write_page(&current->flash, address, buffer, stored) == FLASH_OK ? 0 : -1;
    }
    static int32_t erase_hook(uint32_t address) {
        // The hook receives no length, so only the given address is checked against the area.
        if (!allowed(address, 1))
            return -1;
        return flash_erase_sector(&current->flash, address) == FLASH_OK ? 0 : -1;
    }
    static inline RecordStore *current = nullptr;
};

TEST_F(RecordStore, BlankAreaLoadsEmptyAndTakesSlotZeroFirst) {
    std::array<uint8_t, kLength> out{};
    // A pattern that neither blank flash nor a zeroed buffer would produce, so any write to the
    // destination shows up.
    out.fill(0x77);
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(ndb.ready, 1);
    EXPECT_EQ(pu_ndb_get_total_serial(&ndb), 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0x77; }))
        << "the destination stays untouched";
    EXPECT_EQ(query(0, out), PU_NDB_QUERY_NOTHING);

    ASSERT_EQ(save(1), 1);
    // A cleared bit means used, and slot 0 is the top bit: 0xFF without 0x80 is 0x7F. Clearing
    // bits needs no erase, so the map can be updated in place save after save.
    EXPECT_EQ(memory[kBase], 0x7F) << "slot 0 is marked used in map byte 0";
    EXPECT_EQ(memory[kBase + 1], 0xFF);
    const uint32_t at = slot_address(0);
    EXPECT_EQ(at, kBase + kSector);
    // These four bytes read the same in both directions, so they do not show the byte order. The
    // serial checked next does.
    EXPECT_EQ(std::vector<uint8_t>(memory.begin() + at, memory.begin() + at + 4),
              (std::vector<uint8_t>{0xAA, 0x55, 0x55, 0xAA}));
    EXPECT_EQ(le32(at + 4), 1u);
    const auto data = payload(1);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), memory.begin() + at + 8));
    // The checksum covers the first 28 bytes, that is magic, serial and data, and is stored right
    // behind them.
    EXPECT_EQ(le32(at + 28), crc32(&memory[at], 28));
    EXPECT_EQ(memory[at + 32], 0xFF) << "nothing beyond the 32-byte record";
    EXPECT_EQ(pu_ndb_get_total_serial(&ndb), 1u);
    EXPECT_EQ(query(0, out), PU_NDB_QUERY_OK);
    EXPECT_EQ(out, data);
}

TEST_F(RecordStore, SlotsFollowTheSectorLayout) {
    fill_ring(131);
    // Two sectors of 4096 bytes, the map and slots 0 to 127, come first; slot 130 is then the
    // third record of its sector, 2 * 32 bytes in. The address is spelled out to check
    // slot_address() as well.
    const uint32_t at = kBase + 8192 + 64;  // slot 130
    EXPECT_EQ(at, slot_address(130));
    EXPECT_EQ(le32(at), PU_NDB_MAGIC);
    EXPECT_EQ(le32(at + 4), 131u);
    // Map byte 16 starts at slot 128. Three used slots clear its top three bits, which turns 0xFF
    // into 0x1F.
    EXPECT_EQ(memory[kBase + 16], 0x1F) << "slots 128 to 130 are used in map byte 16";
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(131));
    EXPECT_EQ(pu_ndb_get_total_serial(&ndb), 131u);
}

TEST_F(RecordStore, WrapErasesTheMapAndTheReusedSector) {
    fill_ring(kSlots);
    // A set bit in the map in memory is a free slot, so -1 means that all 256 are taken and the
    // next save has to start a new lap.
    EXPECT_EQ(pu_bitmap_find_set_bit(&ndb.slot_map), -1);
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(query(0, out), PU_NDB_QUERY_OK);
    EXPECT_EQ(out, payload(256));
    ASSERT_EQ(query(255, out), PU_NDB_QUERY_OK);
    EXPECT_EQ(out, payload(1));
    // The ring has 256 slots, so 255 is the furthest step back that can name a record.
    EXPECT_EQ(query(256, out), PU_NDB_QUERY_TOO_OLD);
    // The first lap writes to blank flash and needs no erase at all.
    EXPECT_EQ(sector_erases(0), 0u);
    EXPECT_EQ(sector_erases(1), 0u);

    ASSERT_EQ(save(257), 1);
    EXPECT_EQ(sector_erases(0), 1u) << "the slot map is erased once";
    EXPECT_EQ(sector_erases(1), 1u) << "slot 0's sector held old records";
    // The other record sector keeps records 129 to 256 until the new lap reaches slot 128.
    EXPECT_EQ(sector_erases(2), 0u);
    EXPECT_EQ(memory[kBase], 0x7F);
    EXPECT_EQ(le32(slot_address(0) + 4), 257u);
    EXPECT_EQ(le32(slot_address(1)), 0xFFFFFFFFU) << "the rest of the sector is blank";

    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(257));
    EXPECT_EQ(pu_ndb_get_total_serial(&ndb), 257u);
}

// With every slot used the newest record is in the last slot, for the load and for the query.
TEST_F(RecordStore, FullMapLoadsFromTheLastSlot) {
    fill_ring(kSlots);
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(256));
    EXPECT_EQ(pu_ndb_get_total_serial(&ndb), 256u);

    // Offset 12 is the fifth data byte, behind 8 bytes of magic and serial.
    damage(slot_address(kSlots - 1) + 12);
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(255));
    EXPECT_EQ(pu_ndb_get_total_serial(&ndb), 255u);
    // The load has moved on to record 255, yet the query still counts from the last used slot: 0
    // names the damaged record and 1 the one that was loaded.
    EXPECT_EQ(query(0, out), PU_NDB_QUERY_DAMAGED);
    ASSERT_EQ(query(1, out), PU_NDB_QUERY_OK);
    EXPECT_EQ(out, payload(255));
}

struct LapCase {
    uint32_t x;
    int result;
    uint32_t record;  // payload number expected when result is OK
    friend std::ostream &operator<<(std::ostream &os, const LapCase &c) {
        return os << c.x << " back";
    }
};

class RecordStorePreviousLap : public RecordStore, public ::testing::WithParamInterface<LapCase> {};

// After 258 saves slots 0 and 1 hold records 257 and 258; slots 128 to 255 of sector 2 still
// hold records 129 to 256 of the previous lap; sector 1's old records are gone.
TEST_P(RecordStorePreviousLap, QueriesReachBackIntoTheOldLap) {
    fill_ring(258);
    const LapCase &c = GetParam();
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(query(c.x, out), c.result);
    if (c.result == PU_NDB_QUERY_OK) {
        EXPECT_EQ(out, payload(c.record));
    }
}

// The rows sit on the edges. Going 2 back crosses from slot 0 to slot 255, and 129 back is record
// 258 - 129 = 129, the first of the surviving sector. One further would be slot 127, which was
// erased. From 256 on the answer no longer depends on the contents, and the largest x checks that
// the arithmetic does not wrap.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordStorePreviousLap,
    ::testing::Values(LapCase{0, PU_NDB_QUERY_OK, 258}, LapCase{1, PU_NDB_QUERY_OK, 257},
                      LapCase{2, PU_NDB_QUERY_OK, 256}, LapCase{129, PU_NDB_QUERY_OK, 129},
                      LapCase{130, PU_NDB_QUERY_NOTHING, 0}, LapCase{255, PU_NDB_QUERY_NOTHING, 0},
                      LapCase{256, PU_NDB_QUERY_TOO_OLD, 0},
                      LapCase{0xFFFFFFFFU, PU_NDB_QUERY_TOO_OLD, 0}),
    rn8209_test::CaseName());

TEST_F(RecordStore, DamagedNewestRecordFallsBackToTheOneBefore) {
    fill_ring(10);
    damage(slot_address(9) + 12);  // a data byte: the checksum no longer matches
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(9));
    EXPECT_EQ(pu_ndb_get_total_serial(&ndb), 9u);
    EXPECT_EQ(query(0, out), PU_NDB_QUERY_DAMAGED);
    EXPECT_EQ(query(1, out), PU_NDB_QUERY_OK);
    EXPECT_EQ(out, payload(9));
    // The next record continues after the damaged one.
    ASSERT_EQ(save(11), 1);
    // The load settled on serial 9, so the new record gets serial 10, the number the damaged one
    // carries too. The damaged slot stays used, hence slot 10 and not slot 9.
    EXPECT_EQ(le32(slot_address(10) + 4), 10u);
}

TEST_F(RecordStore, DamagedRecordsAreSteppedOverToTheNewestIntactOne) {
    fill_ring(10);
    // Slot n holds record n + 1, so slots 6 to 9 are records 7 to 10 and record 6 in slot 5 is the
    // newest one left.
    for (uint32_t slot = 6; slot < 10; ++slot)
        damage(slot_address(slot));  // the magic of records 7 to 10
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(6));
    EXPECT_EQ(pu_ndb_get_total_serial(&ndb), 6u);
    EXPECT_EQ(query(0, out), PU_NDB_QUERY_DAMAGED);
    ASSERT_EQ(save(11), 1);
    EXPECT_EQ(le32(slot_address(10) + 4), 7u) << "the ring goes on after the used slots";
}

TEST_F(RecordStore, NoIntactRecordFailsTheLoadButAcceptsTheArea) {
    fill_ring(10);
    for (uint32_t slot = 0; slot < 10; ++slot)
        damage(slot_address(slot));
    std::array<uint8_t, kLength> out{};
    // The load fails because there is nothing to hand out, but the area itself is valid. It
    // therefore becomes ready and saves go on, unlike after a refused area.
    EXPECT_EQ(load(out), 0);
    EXPECT_EQ(ndb.ready, 1);
    EXPECT_EQ(query(0, out), PU_NDB_QUERY_DAMAGED);
    EXPECT_EQ(save(11), 1);
    EXPECT_EQ(le32(slot_address(10) + 4), 1u) << "serial starts over after a failed load";
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(11));
}

// A damaged slot 0 of a new lap: the load steps back to the last slot of the previous lap.
TEST_F(RecordStore, LoadStepsBackPastSlotZeroToTheLastSlot) {
    fill_ring(257);
    // Changes the low byte of the serial, which the checksum covers. Slot 255 lies in the other
    // record sector, so the erase at the start of this lap has not touched it.
    damage(slot_address(0) + 4);
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(256));
    EXPECT_EQ(pu_ndb_get_total_serial(&ndb), 256u);
}

TEST_F(RecordStore, InterruptedSaveLeavesAUsedSlotThatLoadStepsOver) {
    fill_ring(5);
    ops_left = 3;  // blank check, map write and read-back; the power goes before the record
    EXPECT_EQ(save(6), 0);
    ops_left = -1;
    // Six cleared bits, slots 0 to 5. The map is written before the record, so a cut between the
    // two wastes a slot but cannot leave a half-written record in a slot that counts as free.
    EXPECT_EQ(memory[kBase], 0x03) << "slot 5 is marked used";
    EXPECT_EQ(le32(slot_address(5)), 0xFFFFFFFFU);
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(5));
    ASSERT_EQ(save(7), 1);
    // Serial 6 reached no record, so it is still the next one; only the slot was lost.
    EXPECT_EQ(le32(slot_address(6) + 4), 6u);
}

TEST_F(RecordStore, SaveThatDoesNotReachFlashFails) {
    fill_ring(2);
    drop_writes = true;
    EXPECT_EQ(save(3), 0) << "the map byte does not read back";
    drop_writes = false;
    std::array<uint8_t, kLength> out{};
    // Asked without a new load: the failed save must not have moved the position that queries
    // count from.
    ASSERT_EQ(query(0, out), PU_NDB_QUERY_OK);
    EXPECT_EQ(out, payload(2));
}

// A free slot that holds something inside its sector cannot be erased alone: the save marks it
// used and takes the next one, so saves go on.
TEST_F(RecordStore, SaveStepsPastASlotThatIsNotBlankInsideItsSector) {
    fill_ring(3);
    // Planted directly in the cells. Programming NOR flash cannot turn these 0 bits back into 1,
    // and erasing the sector would take records 1 to 3 along.
    memory[slot_address(3) + 5] = 0x00;
    ASSERT_EQ(save(4), 1);
    EXPECT_EQ(memory[kBase], 0x07) << "slots 0 to 4 are used";
    // The skipped slot uses up no serial: slot 3 is passed over and slot 4 carries serial 4.
    EXPECT_EQ(le32(slot_address(4) + 4), 4u);
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(4));
    ASSERT_EQ(save(5), 1);
    EXPECT_EQ(le32(slot_address(5) + 4), 5u);
}

TEST_F(RecordStore, WithoutChecksumFunctionRecordsAreCheckedByMagicAndBytes) {
    ndb.crc_hook = nullptr;
    fill_ring(3);
    // Without a hook the checksum field is left erased, at 0xFF.
    EXPECT_EQ(le32(slot_address(2) + 28), 0xFFFFFFFFU);
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(3));
    // A data byte changes but the magic is intact, so the load accepts the record and hands out
    // the changed data. Damaging the magic below is what makes it fall back to record 2.
    damage(slot_address(2) + 10);
    ASSERT_EQ(load(out), 1);
    EXPECT_NE(out, payload(3)) << "without a checksum only the magic is checked";
    damage(slot_address(2));
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(2));
}

class RecordStorePartialWrite : public RecordStore, public ::testing::WithParamInterface<bool> {};

// A record whose programming stops part-way is reported as a failed save, with or without a
// checksum function.
TEST_P(RecordStorePartialWrite, IsReportedAsAFailedSave) {
    if (!GetParam())
        ndb.crc_hook = nullptr;
    fill_ring(3);
    // Ten bytes take the magic, the serial and two data bytes, while the one-byte map update
    // passes whole. Without a checksum such a record would look valid to a load, so the save
    // itself has to compare what was stored.
    write_limit = 10;
    EXPECT_EQ(save(4), 0);
    write_limit = UINT32_MAX;
    // Slot 3 is spent although its save failed, and the next save continues behind it.
    EXPECT_EQ(memory[kBase], 0x0F) << "the slot is used";
    EXPECT_EQ(save(5), 1);
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(5));
}

INSTANTIATE_TEST_SUITE_P(Checksum, RecordStorePartialWrite, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &test) {
                             return std::string(test.param ? "WithCrcHook" : "WithoutCrcHook");
                         });

TEST_F(RecordStore, RingMatchesAReferenceOverSeveralLaps) {
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(load(out), 1);
    // The model of the ring: index x holds the number that query(x) has to return.
    std::deque<uint32_t> newest_first;
    for (uint32_t n = 1; n <= 700; ++n) {
        ASSERT_EQ(save(n), 1) << n;
        newest_first.push_front(n);
        // Checks run at 97, 194 and so on up to 679. These fall at different places in the lap,
        // for example n = 291 in slot 34 of the second one.
        if (n % 97 != 0)
            continue;
        // Reload from flash as after a restart, then check every reachable record.
        ASSERT_EQ(load(out), 1);
        ASSERT_EQ(out, payload(n));
        ASSERT_EQ(pu_ndb_get_total_serial(&ndb), n);
        for (uint32_t x = 0; x < kSlots; ++x) {
            const int result = query(x, out);
            if (result == PU_NDB_QUERY_OK) {
                ASSERT_LT(x, newest_first.size());
                ASSERT_EQ(out, payload(newest_first[x])) << "n " << n << " x " << x;
            } else {
                // At most one record sector is partly blank at a time, so gaps start no earlier
                // than 128 back. At n = 291 the slots hold 257 to 291 and 129 to 256, which makes
                // 0 to 162 answerable and 163 the first gap.
                ASSERT_EQ(result, PU_NDB_QUERY_NOTHING) << "n " << n << " x " << x;
                ASSERT_TRUE(x >= 128 || x >= newest_first.size())
                    << "the newest 128 records are always reachable; x " << x;
            }
        }
    }
}

// ---- serial numbers, compared modulo 2^32 ----

class RecordStoreSerials : public RecordStore {
  protected:
    // Lays an intact record of serial `serial` and payload `n` into `slot`, marked used, as an
    // earlier run of the store would have left it.
    void lay(uint32_t slot, uint32_t serial, uint32_t n) {
        // Written straight into the cells, so it has to run before the load that reads the map.
        // The layout must match what the store writes: serial at 4, data at 8, checksum over the
        // first 28 bytes at 28.
        std::array<uint8_t, 32> record{};
        pu_put_le32(record.data(), PU_NDB_MAGIC);
        pu_put_le32(record.data() + 4, serial);
        const auto data = payload(n);
        std::copy(data.begin(), data.end(), record.begin() + 8);
        pu_put_le32(record.data() + 28, crc32(record.data(), 28));
        std::copy(record.begin(), record.end(), memory.begin() + slot_address(slot));
        // Clears the slot's bit and leaves its neighbours alone. Slot 200 is the top bit (0x80) of
        // map byte 25.
        memory[kBase + slot / 8] &= static_cast<uint8_t>(~(0x80U >> (slot % 8)));
    }
};

TEST_F(RecordStoreSerials, SavesGoOnPastTheLastSerialAndTheNewestIsLoaded) {
    lay(0, 0xFFFFFFFEU, 1);
    lay(1, 0xFFFFFFFFU, 2);
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(load(out), 1);
    ASSERT_EQ(pu_ndb_get_total_serial(&ndb), 0xFFFFFFFFU);
    // The serials run on from 0xFFFFFFFF to 0, 1 and 2, hence n - 3. After each save a fresh load
    // has to rank the small serial above the two large ones; a plain comparison would pick slot 1
    // again.
    for (uint32_t n = 3; n <= 5; ++n) {
        ASSERT_EQ(save(n), 1);
        ASSERT_EQ(load(out), 1) << "a fresh load after the save of " << n;
        EXPECT_EQ(out, payload(n));
        EXPECT_EQ(pu_ndb_get_total_serial(&ndb), n - 3);
    }
    // Five records lie in slots 0 to 4, so 4 back is the first one, even though its serial is the
    // second highest as a plain number.
    ASSERT_EQ(query(4, out), PU_NDB_QUERY_OK);
    EXPECT_EQ(out, payload(1));
}

TEST_F(RecordStoreSerials, ARecordOfTheLastLapIsOlderThoughItsSerialIsHigher) {
    // Modulo 2^32, 3 - 0xFFFFFFF0 is 19, so serial 3 is 19 steps ahead and belongs to the newer
    // record.
    lay(0, 0xFFFFFFF0U, 1);
    lay(200, 3, 2);  // the ring wrapped past the last serial since slot 0 was written
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(2));
    EXPECT_EQ(pu_ndb_get_total_serial(&ndb), 3u);
}

// Two records half the circle apart: neither is ahead of the other, so no serial a save could
// take would be the newest. The load still hands out one of them; saves are refused.
TEST_F(RecordStoreSerials, SerialsThatHaveNoNewestRefuseSaves) {
    lay(0, 5, 1);
    // The distance is 2^31 in both directions, the one case in which comparing modulo 2^32 gives
    // no order.
    lay(1, 5 + 0x80000000U, 2);
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(save(3), 0);
    ASSERT_EQ(load(out), 1);
    EXPECT_NE(out, payload(3));
}

TEST_F(RecordStore, TheNewestIsQueriedRightAfterASaveThoughTheMapMarksTheNextSlotUsed) {
    fill_ring(5);
    memory[kBase] &= static_cast<uint8_t>(~(0x80U >> 6));  // slot 6: a damaged map cell
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(load(out), 1);
    // The record goes into slot 5, right in front of the falsely used slot 6. The query below must
    // start from where the save wrote, since the last used slot according to the map holds no
    // record.
    ASSERT_EQ(save(6), 1);
    ASSERT_EQ(query(0, out), PU_NDB_QUERY_OK);
    EXPECT_EQ(out, payload(6));
    ASSERT_EQ(query(1, out), PU_NDB_QUERY_OK);
    EXPECT_EQ(out, payload(5));
    ASSERT_EQ(save(7), 1);  // slot 7: slot 6 is stepped over as used
    ASSERT_EQ(query(0, out), PU_NDB_QUERY_OK);
    EXPECT_EQ(out, payload(7));
}

TEST_F(RecordStore, RepeatedLoadsDoNotGrowMemory) {
    std::array<uint8_t, kLength> out{};
    ASSERT_EQ(load(out), 1);
    // Taken after the first load, which allocates the map. Later loads have to replace that block
    // instead of adding another.
    const uint64_t usage = pu_mem_get_current_usage();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(load(out), 1);
    EXPECT_EQ(pu_mem_get_current_usage(), usage);
    pu_ndb_release(&ndb);
    // The map takes one bit for each of 256 slots, 32 bytes.
    EXPECT_EQ(pu_mem_get_current_usage(), usage - 32);
    EXPECT_EQ(ndb.ready, 0);
    EXPECT_EQ(save(1), 0);
}

// The wrap's map erase lands, the power goes before slot 0's map byte: the map reads as if
// nothing was ever saved, but the records say otherwise.
TEST_F(RecordStore, WrapCutAfterTheMapEraseKeepsTheNewestRecord) {
    fill_ring(kSlots);
    ops_left = 1;  // the erase of the slot map, nothing after it
    // The erase is the first flash operation of a wrapping save and uses up the budget, so the
    // write of the new map byte fails.
    EXPECT_EQ(save(257), 0);
    ops_left = -1;
    ASSERT_EQ(memory[kBase], 0xFF) << "the map was erased";
    std::array<uint8_t, kLength> out{};
    // An all-free map is also what a blank area shows, so the load has to look at the records
    // themselves to tell the two apart.
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(256));
    EXPECT_EQ(pu_ndb_get_total_serial(&ndb), 256u);
    ASSERT_EQ(query(0, out), PU_NDB_QUERY_OK);
    EXPECT_EQ(out, payload(256));

    ASSERT_EQ(save(257), 1);
    EXPECT_EQ(le32(slot_address(0) + 4), 257u);
    EXPECT_EQ(memory[kBase], 0x7F);
    ASSERT_EQ(load(out), 1);
    EXPECT_EQ(out, payload(257));
}

// A record that was not zeroed holds a pointer no load handed out: the load and the release
// leave it alone and take and give back only their own bytes.
TEST_F(RecordStore, ForeignMapPointersAreNeverFreed) {
    fill_ring(3);
    std::array<uint8_t, 32> callers_bytes{};
    callers_bytes.fill(0x5A);
    struct Case {
        const char *name;
        uint8_t *pointer;
    };
    // One address that is not a usable pointer and one that is valid but belongs to the caller.
    // Freeing either would be wrong, and testing for null would catch neither.
    const Case cases[] = {
        {"garbage", reinterpret_cast<uint8_t *>(UINTPTR_MAX / 0xFF * 0xA5)},  // 0xA5 bytes
        {"caller's buffer", callers_bytes.data()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pu_ndb_t fresh;
        // Fills all fields with garbage, including the ready flag. The lines below set just what a
        // caller has to provide, and with the same area as ndb, because the hooks check addresses
        // against ndb's bounds.
        std::memset(&fresh, 0xA5, sizeof fresh);
        fresh.sector_size = kSector;
        fresh.sector_count = 3;
        fresh.base_address = kBase;
        fresh.read_hook = ndb.read_hook;
        fresh.write_hook = ndb.write_hook;
        fresh.erase_hook = ndb.erase_hook;
        fresh.crc_hook = ndb.crc_hook;
        fresh.slot_map.bits = c.pointer;
        // Already includes the map that the fixture's own store holds, so the differences below
        // belong to fresh alone.
        const uint64_t usage = pu_mem_get_current_usage();
        std::array<uint8_t, kLength> out{};
        ASSERT_EQ(pu_ndb_load_data(&fresh, out.data(), kLength), 1);
        EXPECT_EQ(out, payload(3));
        EXPECT_NE(fresh.slot_map.bits, c.pointer);
        EXPECT_EQ(pu_mem_get_current_usage(), usage + 32);
        ASSERT_EQ(pu_ndb_load_data(&fresh, out.data(), kLength), 1) << "frees its own bytes";
        EXPECT_EQ(pu_mem_get_current_usage(), usage + 32);
        pu_ndb_release(&fresh);
        EXPECT_EQ(pu_mem_get_current_usage(), usage);
        // Plants the foreign pointer again after a proper release. The second release has to clear
        // the field without freeing what it points to.
        fresh.slot_map.bits = c.pointer;
        pu_ndb_release(&fresh);
        EXPECT_EQ(fresh.slot_map.bits, nullptr);
    }
    EXPECT_TRUE(std::all_of(callers_bytes.begin(), callers_bytes.end(),
                            [](uint8_t b) { return b == 0x5A; }));
}

TEST_F(RecordStore, CallsBeforeALoadOrWithAnotherLengthAreRefused) {
    std::array<uint8_t, kLength> out{};
    EXPECT_EQ(save(1), 0);
    EXPECT_EQ(query(0, out), PU_NDB_QUERY_NOTHING);
    ASSERT_EQ(load(out), 1);
    std::array<uint8_t, 40> longer{};
    // The first load fixed the record size and with it all slot addresses at 20 data bytes, so a
    // call with 40 has to be turned away.
    EXPECT_EQ(pu_ndb_save_data(&ndb, longer.data(), 40), 0);
    EXPECT_EQ(pu_ndb_get_last_x_data(&ndb, 0, longer.data(), 40), PU_NDB_QUERY_NOTHING);
    EXPECT_EQ(pu_ndb_save_data(&ndb, nullptr, kLength), 0);
    EXPECT_EQ(pu_ndb_get_last_x_data(&ndb, 0, nullptr, kLength), PU_NDB_QUERY_NOTHING);
    EXPECT_EQ(pu_ndb_load_data(nullptr, out.data(), kLength), 0);
    EXPECT_EQ(pu_ndb_save_data(nullptr, out.data(), kLength), 0);
    EXPECT_EQ(pu_ndb_get_last_x_data(nullptr, 0, out.data(), kLength), PU_NDB_QUERY_NOTHING);
    EXPECT_EQ(pu_ndb_get_total_serial(nullptr), 0u);
    pu_ndb_release(nullptr);
}

struct AreaCase {
    const char *name;
    uint32_t sector_size;
    uint32_t sector_count;
    uint32_t base;
    uint32_t length;
};

class RecordStoreRefusedArea : public RecordStore,
                               public ::testing::WithParamInterface<AreaCase> {};

TEST_P(RecordStoreRefusedArea, LoadRefusesWithoutTouchingFlash) {
    const AreaCase &c = GetParam();
    ndb.sector_size = c.sector_size;
    ndb.sector_count = c.sector_count;
    ndb.base_address = c.base;
    std::vector<uint8_t> out(256, 0);
    // A copy of the whole device, so a stray write outside the configured area would show as well.
    const std::vector<uint8_t> before = memory;
    EXPECT_EQ(pu_ndb_load_data(&ndb, out.data(), c.length), 0);
    EXPECT_EQ(ndb.ready, 0);
    EXPECT_EQ(pu_ndb_save_data(&ndb, out.data(), c.length), 0);
    EXPECT_EQ(memory, before);
}

// Two sectors would leave a single record sector, and a new lap would erase all records at once. A
// 32-byte record does not fit into 16 bytes. With 64-byte sectors, 299 * 2 = 598 slots need a
// 75-byte map, more than its sector holds. From 0xFFFFF000 only the first of three sectors lies
// below 2^32.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordStoreRefusedArea,
    ::testing::Values(AreaCase{"TwoSectors", kSector, 2, kBase, kLength},
                      AreaCase{"DataTooLong", kSector, 3, kBase, PU_NDB_MAX_DATA_LENGTH + 1},
                      AreaCase{"RecordLargerThanSector", 16, 3, kBase, kLength},
                      AreaCase{"ZeroSectorSize", 0, 3, kBase, kLength},
                      AreaCase{"MapLargerThanSector", 64, 300, kBase, kLength},
                      AreaCase{"AreaBeyond32BitAddresses", kSector, 3, 0xFFFFF000U, kLength}),
    rn8209_test::CaseName());

TEST_F(RecordStore, LoadRefusesMissingHooks) {
    std::array<uint8_t, kLength> out{};
    // Loading a blank area needs no erase, but a later wrap does, so the load checks for the hook
    // up front.
    ndb.erase_hook = nullptr;
    EXPECT_EQ(load(out), 0);
    EXPECT_EQ(ndb.ready, 0);
}

TEST_F(RecordStore, LongestDataFillsTheWholeRecordBuffer) {
    std::vector<uint8_t> data(PU_NDB_MAX_DATA_LENGTH), out(PU_NDB_MAX_DATA_LENGTH);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(pu_ndb_load_data(&ndb, out.data(), PU_NDB_MAX_DATA_LENGTH), 1);
    ASSERT_EQ(pu_ndb_save_data(&ndb, data.data(), PU_NDB_MAX_DATA_LENGTH), 1);
    ASSERT_EQ(pu_ndb_load_data(&ndb, out.data(), PU_NDB_MAX_DATA_LENGTH), 1);
    EXPECT_EQ(out, data);
    // The checksum follows 8 bytes of header and the data, so an offset of 251 corresponds to 243
    // data bytes.
    EXPECT_EQ(le32(kBase + kSector + 251), crc32(&memory[kBase + kSector], 251));
}

}  // namespace
