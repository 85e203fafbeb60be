// Pulse-count persistence against the in-memory NOR flash: slot walk, bitmap bytes, ring wrap,
// blank check, damaged records, the clear, and power cuts in the middle of a save.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver_harness.h"
#include "flash_records.h"
#include "kernel/kernel_alloc.h"
#include "pu/pu_mem_tracker.h"
#include "support/case_name.h"

namespace rn8209_test {
namespace {

using FlashOp = DriverHarness::FlashOp;

// A second instance that loads the flash as it stands, as the system does after a restart.
struct Restarted {
    // The sector count is replaced after bind() and before the load, because the load derives the
    // ring from it. It must match the ring that was written. The default of 256 gives (256 - 4) *
    // 16 = 4032 slots.
    explicit Restarted(uint32_t sector_count = 256) {
        DriverHarness::bind(inst);
        inst.flash_sector_count = sector_count;
        loaded = rn8209_load_pulse_cnt(&inst);
    }
    ~Restarted() { release_bitmap(inst); }
    // The destructor releases the bitmap arrays of inst, so a copy would release the same arrays a
    // second time.
    Restarted(const Restarted &) = delete;
    Restarted &operator=(const Restarted &) = delete;

    rn8209_t inst{};
    // The result is kept for the test to check, since GoogleTest's ASSERT macros cannot be used in
    // a constructor.
    bool loaded = false;
};

// The harness holds both the simulated flash and the instance under test. Tests lay out records in
// that flash, run the driver on h.inst, then look at the bytes, at the logged flash operations, or
// at what a Restarted instance loads from them.
class PersistenceTest : public ::testing::Test {
  protected:
    void TearDown() override { release_bitmap(h.inst); }

    // Loads what the flash holds into a ready instance and takes the save baseline, as
    // start-up leaves it.
    void start() {
        // The load does not make the instance ready, so the state is set by hand. With
        // stash_pending set, the first save only notes the current counters as the baseline;
        // without this step, the first save of a test would write nothing. A failed ASSERT here
        // leaves only this helper, not the calling test.
        ASSERT_TRUE(rn8209_load_pulse_cnt(&h.inst));
        h.inst.state = RN8209_STATE_READY;
        h.inst.stash_pending = 1;
        ASSERT_TRUE(rn8209_save_pulse_cnt(&h.inst));
    }

    // Sets the same two counters as make_record(forward_active), the second being three times the
    // first. A saved slot can therefore be compared whole with make_record, as long as the other
    // fields still come from such a record.
    bool save_counts(uint32_t forward_active) {
        h.inst.record.pulses[0].forward_active = forward_active;
        h.inst.record.pulses[1].reverse_reactive = forward_active * 3;
        return rn8209_save_pulse_cnt(&h.inst);
    }

    // Picks the logged operations of one kind, 'r', 'w' or 'e', and keeps their order, which
    // several tests rely on.
    std::vector<FlashOp> ops_of(char kind) const {
        std::vector<FlashOp> out;
        for (const FlashOp &op : h.flash_ops)
            if (op.kind == kind)
                out.push_back(op);
        return out;
    }

    // The argument copy is the flash address of a bitmap copy, kBitmapA or kBitmapB. The byte is
    // taken straight from memory, so looking at it adds nothing to flash_ops.
    uint8_t bitmap_byte(uint32_t copy, uint32_t index) const {
        return h.flash.memory[copy + index];
    }

    DriverHarness h;
};

TEST_F(PersistenceTest, FreshFlashWalksTheRingDownFromItsEndAndFails) {
    EXPECT_FALSE(rn8209_load_pulse_cnt(&h.inst));
    EXPECT_EQ(h.inst.state, RN8209_STATE_PULSE_ERROR);
    std::vector<uint32_t> slot_reads;
    // Record reads are told from bitmap reads by their length of 256 bytes.
    for (const FlashOp &op : ops_of('r'))
        if (op.length == 256)
            slot_reads.push_back(op.address);
    // Neither copy marks a slot: the newest record could only be the last one of a pass.
    ASSERT_EQ(slot_reads.size(), kSlotCount);
    EXPECT_EQ(slot_reads[0], slot_address(kSlotCount - 1));
    EXPECT_EQ(slot_reads[1], slot_address(kSlotCount - 2));
    EXPECT_EQ(slot_reads.back(), slot_address(0));
    const auto reads = ops_of('r');
    ASSERT_GE(reads.size(), 2u);
    EXPECT_EQ(reads[0].address, kBitmapA);
    EXPECT_EQ(reads[0].length, kBitmapBytes);
    EXPECT_EQ(reads[1].address, kBitmapB);
}

TEST_F(PersistenceTest, ClearLaysAFreshRingAndTheNextSaveTakesSlotOne) {
    // lay_ring(h, n) fills slots 0 to n - 1, and slot k counts k + 1. Here the newest record is in
    // slot 39 and counts 40.
    lay_ring(h, 40);
    h.inst.state = RN8209_STATE_READY;
    ASSERT_TRUE(rn8209_load_pulse_cnt(&h.inst));
    ASSERT_EQ(h.inst.record.pulses[0].forward_active, 40u);

    ASSERT_TRUE(rn8209_clear_energy(&h.inst));
    for (uint32_t copy : {kBitmapA, kBitmapB}) {
        // A cleared bit means a used slot, starting from the top bit of each byte, so 0x7F marks
        // slot 0 alone.
        EXPECT_EQ(bitmap_byte(copy, 0), 0x7F);
        EXPECT_TRUE(std::all_of(h.flash.memory + copy + 1, h.flash.memory + copy + kSectorSize,
                                [](uint8_t b) { return b == 0xFF; }));
    }
    const rn8209_energy_record_t fresh = read_slot(h, 0);
    EXPECT_EQ(fresh.check, kFreshRecordCrc);
    EXPECT_TRUE(same_record(fresh, make_record(0)));
    // The clear must erase the record sectors too. Any old record left behind slot 0 would show up
    // here.
    EXPECT_TRUE(std::all_of(h.flash.memory + slot_address(1), h.flash.memory + FLASH_TOTAL_SIZE,
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(same_record(h.inst.record, fresh));

    // The energy was reset, so the baseline of the earlier counters now differs.
    ASSERT_TRUE(save_counts(7));
    // Slot 1 adds the next bit: 0x7F becomes 0x3F.
    EXPECT_EQ(bitmap_byte(kBitmapA, 0), 0x3F);
    EXPECT_EQ(bitmap_byte(kBitmapB, 0), 0x3F);
    EXPECT_TRUE(same_record(read_slot(h, 1), make_record(7)));
}

TEST_F(PersistenceTest, EachSaveTakesTheNextSlotAndClearsItsBitInBothCopies) {
    lay_ring(h, 1);
    start();
    struct Case {
        uint32_t slot;
        uint32_t byte;
        uint8_t value;
    };
    // Slot k belongs to byte k / 8, whose value becomes 0xFF >> (k % 8 + 1). Slot 3 gives 0xFF >>
    // 4 = 0x0F, and slot 8 opens byte 1 with 0x7F.
    const Case cases[] = {{1, 0, 0x3F}, {2, 0, 0x1F}, {3, 0, 0x0F}, {4, 0, 0x07}, {5, 0, 0x03},
                          {6, 0, 0x01}, {7, 0, 0x00}, {8, 1, 0x7F}, {9, 1, 0x3F}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        // The log is emptied in each round, so the counts below belong to a single save.
        h.flash_ops.clear();
        ASSERT_TRUE(save_counts(100 + c.slot));
        EXPECT_EQ(bitmap_byte(kBitmapA, c.byte), c.value);
        EXPECT_EQ(bitmap_byte(kBitmapB, c.byte), c.value);
        EXPECT_TRUE(same_record(read_slot(h, c.slot), make_record(100 + c.slot)));
        // Copy A's byte, the record, copy B's byte, in this order; no erase.
        const auto writes = ops_of('w');
        ASSERT_EQ(writes.size(), 3u);
        // The order tells the load how far a save got: a slot marked in copy A but not in copy B
        // is the save that was in flight when power went.
        EXPECT_EQ(writes[0].address, kBitmapA + c.byte);
        EXPECT_EQ(writes[0].length, 1u);
        EXPECT_EQ(writes[1].address, slot_address(c.slot));
        EXPECT_EQ(writes[1].length, 256u);
        EXPECT_EQ(writes[2].address, kBitmapB + c.byte);
        EXPECT_TRUE(ops_of('e').empty());
    }
    const Restarted other;
    ASSERT_TRUE(other.loaded);
    EXPECT_EQ(other.inst.record.pulses[0].forward_active, 109u);
}

TEST_F(PersistenceTest, UnchangedSaveAndFirstSaveAfterStartTouchNoFlash) {
    lay_ring(h, 3);
    ASSERT_TRUE(rn8209_load_pulse_cnt(&h.inst));
    h.inst.state = RN8209_STATE_READY;
    h.inst.stash_pending = 1;
    h.flash_ops.clear();
    h.inst.record.pulses[0].forward_active = 999;  // moved since the load
    // This call takes 999 as the new baseline without storing it. The second call then finds
    // nothing changed. Both report success.
    EXPECT_TRUE(rn8209_save_pulse_cnt(&h.inst));
    EXPECT_EQ(h.inst.stash_pending, 0);
    EXPECT_TRUE(rn8209_save_pulse_cnt(&h.inst));
    EXPECT_TRUE(h.flash_ops.empty());
    // Slot 3 is the next free one after the three records laid, so a stray save would have landed
    // there.
    const uint8_t *slot = h.flash.memory + slot_address(3);
    EXPECT_TRUE(std::all_of(slot, slot + 256, [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(PersistenceTest, SaveRunsOnlyWhenReadyAndClearOnlyWhenRunning) {
    lay_ring(h, 2);
    ASSERT_TRUE(rn8209_load_pulse_cnt(&h.inst));
    for (uint32_t state : {0u, 2u, 3u, 8u, 9u}) {
        SCOPED_TRACE(state);
        h.inst.state = state;
        // The counter moves in every round, so the save always has something to store and its
        // refusal comes from the state.
        h.inst.record.pulses[0].forward_active += 1;
        EXPECT_FALSE(rn8209_save_pulse_cnt(&h.inst));
    }
    // The log is emptied after the refused saves, so the check below speaks for the refused clears
    // only.
    h.flash_ops.clear();
    for (uint32_t state : {0u, 2u, 8u, 9u}) {
        h.inst.state = state;
        EXPECT_FALSE(rn8209_clear_energy(&h.inst));
    }
    EXPECT_TRUE(h.flash_ops.empty());
    h.inst.state = RN8209_STATE_CALIBRATING;
    EXPECT_TRUE(rn8209_clear_energy(&h.inst));
}

TEST_F(PersistenceTest, SaveWithoutALoadedBitmapIsRefusedWithoutFlashAccess) {
    h.inst.state = RN8209_STATE_READY;  // forced ready although no load ran
    h.inst.record.pulses[0].forward_active = 5;
    EXPECT_FALSE(rn8209_save_pulse_cnt(&h.inst));
    // The same refusal must hold on the path that only takes the baseline, which would otherwise
    // succeed without touching flash.
    h.inst.stash_pending = 1;
    EXPECT_FALSE(rn8209_save_pulse_cnt(&h.inst));
    EXPECT_TRUE(h.flash_ops.empty());
}

TEST_F(PersistenceTest, FullRingWrapsToSlotZeroAndErasesEachSectorOncePerPass) {
    // All 4032 slots are used, so the next save has to wrap to slot 0.
    lay_ring(h, kSlotCount);
    start();
    EXPECT_EQ(h.inst.record.pulses[0].forward_active, kSlotCount);

    h.flash_ops.clear();
    ASSERT_TRUE(save_counts(50000));
    const auto erases = ops_of('e');
    ASSERT_EQ(erases.size(), 3u);
    EXPECT_EQ(erases[0].address, slot_address(0));  // the oldest records go first
    EXPECT_EQ(erases[1].address, kBitmapB);         // copy A marks the ring until the last
    EXPECT_EQ(erases[2].address, kBitmapA);
    EXPECT_EQ(bitmap_byte(kBitmapA, 0), 0x7F);
    EXPECT_EQ(bitmap_byte(kBitmapB, 0), 0x7F);
    // Byte 1 covers slots 8 to 15. It is blank again because the bitmap was erased, not merely
    // programmed further.
    EXPECT_EQ(bitmap_byte(kBitmapA, 1), 0xFF);
    EXPECT_TRUE(same_record(read_slot(h, 0), make_record(50000)));

    // The rest of sector 4 is blank now; sector 5 still holds the old pass and is erased
    // once, when its first slot is taken.
    h.flash_ops.clear();
    // These saves take slots 1 to 17. Slots 1 to 15 finish sector 4, and slot 16 is the first of
    // sector 5, which accounts for the single erase.
    for (uint32_t k = 1; k <= 17; ++k)
        ASSERT_TRUE(save_counts(50000 + k));
    const auto later = ops_of('e');
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].address, 5 * kSectorSize);
    EXPECT_TRUE(same_record(read_slot(h, 16), make_record(50016)));
    EXPECT_TRUE(same_record(read_slot(h, 17), make_record(50017)));

    const Restarted other;
    ASSERT_TRUE(other.loaded);
    EXPECT_EQ(other.inst.record.pulses[0].forward_active, 50017u);
}

TEST_F(PersistenceTest, FullRingWhoseCopyAWillNotEraseGoesOnWithCopyB) {
    lay_ring(h, kSlotCount);
    start();
    h.flash.bad_blocks[1] = 1;  // bitmap copy A refuses to erase and to program
    // The fault counters are shared by all instances and outlive a test, so only the difference
    // from this copy counts.
    const rn8209_flash_faults_t before = rn8209_flash_faults;
    for (uint32_t n = 0; n < 20; ++n)
        ASSERT_TRUE(save_counts(50000 + n));
    // Twenty saves add only one failure, because the bitmap erase is attempted at the wrap and not
    // again for each save.
    EXPECT_EQ(rn8209_flash_faults.bitmap_erase_failures, before.bitmap_erase_failures + 1);
    EXPECT_EQ(bitmap_byte(kBitmapA, 0), 0x00);  // copy A still marks the whole old pass
    // Byte 2 covers slots 16 to 23. With 16 to 19 used, its upper four bits are cleared, which
    // leaves 0x0F.
    EXPECT_EQ(bitmap_byte(kBitmapB, 2), 0x0F);  // slots 0 to 19 in copy B

    // Copy A still claims a full ring, so the load must find slot 19 through copy B.
    const Restarted other;
    ASSERT_TRUE(other.loaded);
    EXPECT_EQ(other.inst.record.pulses[0].forward_active, 50019u);
}

TEST_F(PersistenceTest, ClearCutAtItsFirstOperationKeepsTheOldEnergy) {
    lay_ring(h, 40);
    h.inst.state = RN8209_STATE_READY;
    ASSERT_TRUE(rn8209_load_pulse_cnt(&h.inst));
    h.flash_ops.clear();
    // A budget of 0 lets no flash operation through; -1 lifts the limit again for the restart.
    h.flash_ops_left = 0;
    EXPECT_FALSE(rn8209_clear_energy(&h.inst));
    h.flash_ops_left = -1;

    const Restarted other;
    ASSERT_TRUE(other.loaded);
    EXPECT_EQ(other.inst.record.pulses[0].forward_active, 40u);
}

TEST_F(PersistenceTest, DirtyFreeSlotInASectorInUseIsSteppedOverNotErased) {
    lay_ring(h, 1);
    const std::vector<uint8_t> leftover(256, 0x00);  // slot 1 free in the bitmap, yet written
    put(h, slot_address(1), leftover.data(), leftover.size());
    start();
    h.flash_ops.clear();
    ASSERT_TRUE(save_counts(5));
    EXPECT_TRUE(ops_of('e').empty());  // sector 4 holds the newest record
    EXPECT_TRUE(same_record(read_slot(h, 2), make_record(5)));
    // Slots 0, 1 and 2 are marked. The skipped slot 1 is marked as used as well, so later saves do
    // not try it again.
    EXPECT_EQ(bitmap_byte(kBitmapA, 0), 0x1F);
    EXPECT_EQ(bitmap_byte(kBitmapB, 0), 0x1F);

    const Restarted other;
    ASSERT_TRUE(other.loaded);
    EXPECT_EQ(other.inst.record.pulses[0].forward_active, 5u);
}

TEST_F(PersistenceTest, RecordSectorThatWillNotEraseIsSteppedOver) {
    lay_ring(h, kSlotCount);
    start();
    // Saves 0 to 15 fill sector 4. Sector 5 cannot be erased, so save 16 goes to slot 32 and save
    // 19 to slot 35.
    h.flash.bad_blocks[5] = 1;  // slots 16 to 31 keep the old pass
    const rn8209_flash_faults_t before = rn8209_flash_faults;
    for (uint32_t n = 0; n < 20; ++n)
        ASSERT_TRUE(save_counts(60000 + n));
    EXPECT_EQ(rn8209_flash_faults.skipped_sectors, before.skipped_sectors + 1);
    EXPECT_EQ(rn8209_flash_faults.last_skipped_sector, 5u);
    EXPECT_TRUE(same_record(read_slot(h, 15), make_record(60015)));
    EXPECT_TRUE(same_record(read_slot(h, 32), make_record(60016)));
    EXPECT_TRUE(same_record(read_slot(h, 35), make_record(60019)));

    const Restarted other;
    ASSERT_TRUE(other.loaded);
    EXPECT_EQ(other.inst.record.pulses[0].forward_active, 60019u);
}

TEST_F(PersistenceTest, FlashThatReadsNothingNeverLosesTheNewestRecordsSector) {
    // Slot 19 lies in sector 4 + 19 / 16 = 5. Erasing that sector in search of a usable slot would
    // destroy the only copy of the latest counts.
    lay_ring(h, 20);  // the newest record in slot 19, sector 5
    start();
    h.flash_reads_fail = true;  // every slot looks dirty, every erase unverified
    EXPECT_FALSE(save_counts(77));
    h.flash_reads_fail = false;
    // The log has not been emptied since the test began, so this covers every erase requested so
    // far.
    for (const FlashOp &op : ops_of('e'))
        EXPECT_NE(op.address, 5 * kSectorSize);
    const Restarted other;
    ASSERT_TRUE(other.loaded);
    EXPECT_EQ(other.inst.record.pulses[0].forward_active, 20u);
}

TEST_F(PersistenceTest, WholeRecordMarkedInCopyAOnlyIsTheSaveInFlightAndTaken) {
    lay_ring(h, 5);
    // Setting a bit makes the slot look unused: copy B goes from 0x07 to 0x0F. The byte is changed
    // directly in memory because programming NOR flash can only clear bits.
    h.flash.memory[kBitmapB] |= 0x80 >> 4;  // slot 4 written in copy A only
    ASSERT_TRUE(rn8209_load_pulse_cnt(&h.inst));
    EXPECT_EQ(h.inst.record.pulses[0].forward_active, 5u);
}

TEST_F(PersistenceTest, CopyBLaggingBySeveralSlotsStillFindsTheNewestRecord) {
    lay_ring(h, 5);
    // Copy B goes from 0x07 to 0x7F and marks slot 0 alone, while copy A still marks slots 0 to 4.
    h.flash.memory[kBitmapB] |= 0x78;  // slots 1 to 4
    h.inst.state = RN8209_STATE_READY;
    ASSERT_TRUE(rn8209_load_pulse_cnt(&h.inst));
    // A successful load leaves the state it found; the failing loads in these tests end in
    // RN8209_STATE_PULSE_ERROR when the flash holds no usable record.
    EXPECT_EQ(h.inst.state, RN8209_STATE_READY);
    EXPECT_EQ(h.inst.record.pulses[0].forward_active, 5u);
}

struct DamageCase {
    std::vector<uint32_t> damaged_slots;
    // Zero can serve as the failure mark because the records from lay_ring count from 1.
    uint32_t expected_forward;  // 0: the load fails
};

void PrintTo(const DamageCase &c, std::ostream *os) {
    *os << "damaged:";
    for (uint32_t k : c.damaged_slots)
        *os << ' ' << k;
}

class DamagedRecordTest : public PersistenceTest,
                          public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedRecordTest, LoadTakesTheNewestUndamagedRecord) {
    lay_ring(h, 10);
    // One flipped bit is enough to make the check word disagree. The bit is toggled, so a slot
    // listed twice would be whole again.
    for (uint32_t k : GetParam().damaged_slots)
        h.flash.memory[slot_address(k) + 4] ^= 0x01;
    const bool loaded = rn8209_load_pulse_cnt(&h.inst);
    if (GetParam().expected_forward == 0) {
        EXPECT_FALSE(loaded);
        EXPECT_EQ(h.inst.state, RN8209_STATE_PULSE_ERROR);
        // A failed load must not leave part of a damaged record in the instance.
        EXPECT_EQ(h.inst.record.marker, 0u);
    } else {
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(same_record(h.inst.record, make_record(GetParam().expected_forward)));
    }
}

// The walk goes down from slot 9 and stops at the first whole record. With 9, 7 and 5 damaged it
// stops at slot 8, which counts 9, and the other damage does not matter. Damage in slot 8 alone is
// never reached.
INSTANTIATE_TEST_SUITE_P(Walk, DamagedRecordTest,
                         ::testing::Values(DamageCase{{}, 10}, DamageCase{{9}, 9},
                                           DamageCase{{9, 8}, 8}, DamageCase{{9, 8, 7}, 7},
                                           DamageCase{{9, 7, 5}, 9}, DamageCase{{8}, 10},
                                           DamageCase{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0}),
                         rn8209_test::CaseName());

TEST_F(PersistenceTest, MatchingRecordWithAnotherMarkerIsSteppedOverAndCounted) {
    lay_ring(h, 4);
    const rn8209_energy_record_t odd = make_record(77, true, 2);  // not written by this driver
    put(h, slot_address(3), &odd, sizeof odd);
    const rn8209_flash_faults_t before = rn8209_flash_faults;
    ASSERT_TRUE(rn8209_load_pulse_cnt(&h.inst));
    EXPECT_TRUE(same_record(h.inst.record, make_record(3)));
    EXPECT_EQ(rn8209_flash_faults.foreign_records, before.foreign_records + 1);
}

// ---- bitmap copies damaged beyond what one save can mend ----
//
// Whatever the copies show, a save reports success only when it is the record the next load
// returns; the saved counts need not cover the older records'.

// Slots 0 .. 9 hold the counts 1 .. 10, copy B is blank, and copy A also marks slot 20, which
// holds an older record of 6. The load takes slot 9 (it covers slot 20's counts) and the next
// save goes to slot 10, below copy A's stray mark.
void lay_stray_mark(DriverHarness &h) {
    lay_ring(h, 10);
    std::memset(h.flash.memory + kBitmapB, 0xFF, kBitmapBytes);
    const rn8209_energy_record_t older = make_record(6);
    put(h, slot_address(20), &older, sizeof older);
    h.flash.memory[kBitmapA + 20 / 8] &= static_cast<uint8_t>(~(0x80u >> (20 % 8)));
}

TEST_F(PersistenceTest, ASaveBelowAStrayMarkIsWhatTheNextLoadReturns) {
    lay_stray_mark(h);
    start();
    ASSERT_EQ(h.inst.record.pulses[0].forward_active, 10u);
    const rn8209_flash_faults_t before = rn8209_flash_faults;
    ASSERT_TRUE(save_counts(5));  // lower than the stray record's
    EXPECT_EQ(rn8209_flash_faults.bitmap_rewrites, before.bitmap_rewrites + 1);
    const Restarted other;
    ASSERT_TRUE(other.loaded);
    EXPECT_TRUE(same_record(other.inst.record, make_record(5)));
    ASSERT_TRUE(save_counts(4));  // and saving goes on from there
    const Restarted again;
    ASSERT_TRUE(again.loaded);
    EXPECT_TRUE(same_record(again.inst.record, make_record(4)));
}

TEST_F(PersistenceTest, AForeignRecordAtTheRingEndNeitherFailsTheLoadNorHidesTheSave) {
    lay_stray_mark(h);
    const rn8209_energy_record_t odd = make_record(77, true, 2);
    put(h, slot_address(kSlotCount - 1), &odd, sizeof odd);
    start();
    ASSERT_TRUE(save_counts(5));
    const Restarted other;
    ASSERT_TRUE(other.loaded);
    EXPECT_TRUE(same_record(other.inst.record, make_record(5)));
}

// Copy A will not erase and marks the whole ring; copy B is blank and will not program: no copy
// can show a new pass, so the wrap's save fails and the last record stays the newest.
TEST_F(PersistenceTest, AWrapNoCopyCanShowIsReportedFailed) {
    lay_ring(h, kSlotCount);
    std::memset(h.flash.memory + kBitmapB, 0xFF, kBitmapBytes);
    start();
    h.flash.bad_blocks[1] = 1;
    h.flash.bad_blocks[3] = 1;
    EXPECT_FALSE(save_counts(50000));
    EXPECT_FALSE(save_counts(50001)) << "nor a second try";
    const Restarted other;
    ASSERT_TRUE(other.loaded);
    EXPECT_TRUE(same_record(other.inst.record, make_record(kSlotCount)));
}

TEST(PersistenceNoCrcTest, RecordsCarryTheFixedCheckWordAndAreTakenOver) {
    DriverHarness h;
    // Rebinding with false leaves the instance without a CRC function. Its records then carry a
    // fixed check word, which make_record(..., false) reproduces.
    DriverHarness::bind(h.inst, false);
    lay_ring(h, 3, false);
    // A record checked by CRC is not one this instance wrote.
    const rn8209_energy_record_t foreign = make_record(99, true);
    put(h, slot_address(3), &foreign, sizeof foreign);
    // 0x0F marks slots 0 to 3, so the foreign record is the first one the load tries.
    put(h, kBitmapA, "\x0F", 1);
    put(h, kBitmapB, "\x0F", 1);
    ASSERT_TRUE(rn8209_load_pulse_cnt(&h.inst));  // slot 3 fails, slot 2 is the one before it
    EXPECT_TRUE(same_record(h.inst.record, make_record(3, false)));

    h.inst.state = RN8209_STATE_READY;
    h.inst.stash_pending = 1;
    ASSERT_TRUE(rn8209_save_pulse_cnt(&h.inst));
    h.inst.record.pulses[0].forward_active = 5;
    h.inst.record.pulses[1].reverse_reactive = 15;
    ASSERT_TRUE(rn8209_save_pulse_cnt(&h.inst));
    // The save goes on after slot 3, although the loaded record came from slot 2. The position
    // follows the bitmap, not the record taken.
    EXPECT_TRUE(same_record(read_slot(h, 4), make_record(5, false)));

    ASSERT_TRUE(rn8209_clear_energy(&h.inst));
    const uint8_t *tail = h.flash.memory + slot_address(0) + 252;
    // The check word fills the last four bytes of the 256-byte record. It is compared byte by
    // byte, which also fixes its order in flash.
    EXPECT_EQ(std::vector<uint8_t>(tail, tail + 4), (std::vector<uint8_t>{0xAA, 0x55, 0x55, 0xAA}));
    EXPECT_EQ(h.inst.record.pulses[0].forward_active, 0u);
    release_bitmap(h.inst);
}

TEST_F(PersistenceTest, AllocationFailureKeepsStateAndTheEarlierBitmap) {
    lay_ring(h, 3);
    ASSERT_TRUE(rn8209_load_pulse_cnt(&h.inst));
    // This copies the array pointers, not the arrays, so it can show whether the instance still
    // holds the same ones.
    const pu_doublecheck_bitmap_t loaded = h.inst.slot_bitmap;
    const long live = kernel_alloc_live_blocks();
    h.inst.state = RN8209_STATE_READY;
    h.inst.stash_pending = 1;
    ASSERT_TRUE(rn8209_save_pulse_cnt(&h.inst));
    for (long allowed : {0L, 2L}) {  // the first array fails, or the second one
        SCOPED_TRACE(allowed);
        kernel_alloc_fail_after(allowed);
        EXPECT_FALSE(rn8209_load_pulse_cnt(&h.inst));
        // Allocation is restored before the checks, so that neither they nor the save below run
        // under the limit.
        kernel_alloc_fail_after(-1);
        // Lack of memory says nothing about the flash, so the state must not change to the pulse
        // error.
        EXPECT_EQ(h.inst.state, RN8209_STATE_READY);
        EXPECT_EQ(h.inst.slot_bitmap.copy_a, loaded.copy_a);
        // In the second round the first array was already allocated; an unchanged block count
        // shows that it was given back.
        EXPECT_EQ(kernel_alloc_live_blocks(), live);
    }
    EXPECT_TRUE(save_counts(9));  // the earlier arrays still serve the save
    EXPECT_TRUE(same_record(read_slot(h, 3), make_record(9)));
}

TEST_F(PersistenceTest, ANewLoadReleasesTheArraysOfTheEarlierOne) {
    lay_ring(h, 3);
    ASSERT_TRUE(rn8209_load_pulse_cnt(&h.inst));
    const uint64_t usage = pu_mem_get_current_usage();
    ASSERT_TRUE(rn8209_load_pulse_cnt(&h.inst));
    ASSERT_TRUE(rn8209_load_pulse_cnt(&h.inst));
    // Unchanged usage after two more loads means that each one released the arrays it replaced.
    EXPECT_EQ(pu_mem_get_current_usage(), usage);
}

TEST(PersistenceGeometryTest, GeometriesWithoutASlotAreRefusedWithoutFlashAccess) {
    struct Geometry {
        uint32_t sector_size;
        uint32_t sector_count;
    };
    // Four sectors are kept apart from the records, so a count of 4 or 0 leaves none for them. A
    // sector of 100 bytes cannot hold a 256-byte record, and 4096 + 128 is not a multiple of 256.
    for (const Geometry g : {Geometry{4096, 4}, Geometry{4096, 0}, Geometry{100, 256},
                             Geometry{0, 256}, Geometry{4096 + 128, 256}}) {
        SCOPED_TRACE(::testing::Message() << g.sector_size << " x " << g.sector_count);
        DriverHarness h;
        h.inst.flash_sector_size = g.sector_size;
        h.inst.flash_sector_count = g.sector_count;
        EXPECT_FALSE(rn8209_load_pulse_cnt(&h.inst));
        EXPECT_EQ(h.inst.state, RN8209_STATE_PULSE_ERROR);
        // The state is forced to ready so that the refusals below do not come from the error
        // state.
        h.inst.state = RN8209_STATE_READY;
        EXPECT_FALSE(rn8209_clear_energy(&h.inst));
        EXPECT_FALSE(rn8209_save_pulse_cnt(&h.inst));
        EXPECT_TRUE(h.flash_ops.empty());
    }
}

TEST(PersistenceGeometryTest, SmallestRingOfOneSectorWorks) {
    DriverHarness h;
    h.inst.flash_sector_count = 5;  // 16 slots
    h.inst.state = RN8209_STATE_READY;
    // The clear works without a load before it and sets up the bitmap that the saves need.
    ASSERT_TRUE(rn8209_clear_energy(&h.inst));
    h.inst.stash_pending = 1;
    ASSERT_TRUE(rn8209_save_pulse_cnt(&h.inst));
    // The clear took slot 0, so counts 1 to 15 fill slots 1 to 15. Count 16 wraps to slot 0, and
    // count 20 ends in slot 4.
    for (uint32_t n = 1; n <= 20; ++n) {
        h.inst.record.pulses[0].forward_active = n;
        ASSERT_TRUE(rn8209_save_pulse_cnt(&h.inst));
    }
    const Restarted other(5);
    ASSERT_TRUE(other.loaded);
    EXPECT_EQ(other.inst.record.pulses[0].forward_active, 20u);
    release_bitmap(h.inst);
}

// ---- power cuts ----

enum class Scenario { next_slot, reused_sector, ring_wrap };

void PrintTo(Scenario s, std::ostream *os) {
    *os << static_cast<int>(s);
}

// The two records a restart may find: the last one stored before the save under test, and the one
// that save writes.
struct Prepared {
    rn8209_energy_record_t before;
    rn8209_energy_record_t after;
};

// Brings the flash to the moment before the save under test; the instance is ready.
Prepared prepare(DriverHarness &h, Scenario scenario) {
    lay_ring(h, scenario == Scenario::next_slot ? 5 : kSlotCount);
    // The function returns a value, so GoogleTest's ASSERT macros cannot be used here and EXPECT
    // takes their place.
    EXPECT_TRUE(rn8209_load_pulse_cnt(&h.inst));
    h.inst.state = RN8209_STATE_READY;
    h.inst.stash_pending = 1;
    EXPECT_TRUE(rn8209_save_pulse_cnt(&h.inst));
    uint32_t last = h.inst.record.pulses[0].forward_active;
    if (scenario == Scenario::reused_sector) {
        // A second pass up to the last slot of sector 4: the next save reuses sector 5.
        for (uint32_t k = 0; k < kSlotsPerSector; ++k) {
            // The sixteen saves take slots 0 to 15 and count 60000 to 60015. The next one needs
            // slot 16, whose sector still holds the first pass.
            last = 60000 + k;
            h.inst.record = make_record(last);
            EXPECT_TRUE(rn8209_save_pulse_cnt(&h.inst));
        }
    }
    // The new record is only placed in the instance. Saving it is left to the caller, who may cut
    // it short.
    h.inst.record = make_record(70000);
    return {make_record(last), make_record(70000)};
}

class PowerCutTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(PowerCutTest, LoadAfterACutFindsTheNewOrThePreviousRecord) {
    size_t operations = 0;
    {
        // A first run without a cut counts the flash operations of this save, reads included, and
        // so sets the range of the sweep.
        DriverHarness h;
        prepare(h, GetParam());
        h.flash_ops.clear();
        ASSERT_TRUE(rn8209_save_pulse_cnt(&h.inst));
        operations = h.flash_ops.size();
        release_bitmap(h.inst);
    }
    // A plain save needs at least the blank check and three writes. A smaller count would mean
    // that the sweep tests almost nothing.
    ASSERT_GE(operations, 4u);
    for (size_t cut = 0; cut <= operations; ++cut) {
        SCOPED_TRACE(::testing::Message() << "cut after operation " << cut);
        // Each cut starts from a new harness, so no flash damage carries over from the previous
        // round.
        DriverHarness h;
        const Prepared p = prepare(h, GetParam());
        h.flash_ops_left = static_cast<long>(cut);
        // The result is ignored because a cut save may well report failure. What counts is what
        // the flash holds afterwards.
        rn8209_save_pulse_cnt(&h.inst);
        h.flash_ops_left = -1;

        release_bitmap(h.inst);
        const Restarted restarted;
        ASSERT_TRUE(restarted.loaded);
        const bool is_before = same_record(restarted.inst.record, p.before);
        const bool is_after = same_record(restarted.inst.record, p.after);
        EXPECT_TRUE(is_before || is_after) << restarted.inst.record.pulses[0].forward_active;
        // The two ends of the sweep are strict: with every operation done the new record must
        // load, and with none done the previous one. Between them either is acceptable, but never
        // a failed load or a third record.
        if (cut == operations) {
            EXPECT_TRUE(is_after);
        }
        if (cut == 0) {
            EXPECT_TRUE(is_before);
        }
    }
}

std::string scenario_name(const ::testing::TestParamInfo<Scenario> &info) {
    switch (info.param) {
        case Scenario::next_slot:
            return "NextSlot";
        case Scenario::reused_sector:
            return "ReusedSector";
        case Scenario::ring_wrap:
            // The last enumerator leaves the switch and gets its name from the final return, so
            // the function returns a string on every path without a default label.
            break;
    }
    return "RingWrap";
}

INSTANTIATE_TEST_SUITE_P(Saves, PowerCutTest,
                         ::testing::Values(Scenario::next_slot, Scenario::reused_sector,
                                           Scenario::ring_wrap),
                         scenario_name);

}  // namespace
}  // namespace rn8209_test
