// Memory tracker: counters, the live list, replaceable hooks, lazy start, cleanup and failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/kernel_alloc.h"
#include "pu/pu_mem_tracker.h"
#include "support/log_capture.h"
#include "tracked_memory_fixture.h"

namespace {

using rn8209_test::TrackedMemoryTest;

// A custom allocator that hands out dirty memory, can fail a chosen call and logs releases.
struct FakeHeap {
    // Counts failed calls too, so its value is the zero-based index of the next call.
    static inline int calls = 0;
    // An index to compare with calls; -1 matches none, because calls starts at 0 and only grows
    // until it is reset.
    static inline int fail_call = -1;
    static inline long live = 0;
    static inline std::vector<void *> released;

    static void reset() {
        calls = 0;
        fail_call = -1;
        live = 0;
        released.clear();
    }
    static void *allocate(uint64_t size) {
        // The index is compared before it is incremented: with fail_call 1 and calls 0, the first
        // call succeeds and the second returns null.
        if (calls++ == fail_call) {
            return nullptr;
        }
        // The tracker asks no hook for more than SIZE_MAX.
        void *block = std::malloc(static_cast<size_t>(size));
        // The non-zero fill means that zeros seen later in a block must have been written by the
        // tracker, not left there by malloc.
        std::memset(block, 0xCD, static_cast<size_t>(size));
        ++live;
        return block;
    }
    static void release(void *block) {
        // Null is logged as well, so an empty list proves that the hook was not called at all, not
        // even with null.
        released.push_back(block);
        if (block != nullptr) {
            --live;
            std::free(block);
        }
    }
};

// Forwards to the default allocator, but is not it, so the tracker zero-fills its blocks.
void *forwarding_calloc(uint64_t size) {
    return pu_default_calloc(size);
}

// Notes each release and forwards it to the default release.
std::vector<void *> forwarded_releases;
void recording_free(void *block) {
    forwarded_releases.push_back(block);
    pu_default_free(block);
}

class MemTracker : public TrackedMemoryTest {
  protected:
    void SetUp() override {
        TrackedMemoryTest::SetUp();
        FakeHeap::reset();
    }
    // Init drops records without releasing their blocks, so it cannot bring the live count back to
    // 0. Every block taken from FakeHeap must have gone back through its release before the check
    // here.
    void TearDown() override {
        TrackedMemoryTest::TearDown();
        pu_mem_tracker_init();
        EXPECT_EQ(FakeHeap::live, 0) << "custom-allocator blocks leaked";
    }

    static void use_fake_heap() {
        pu_mem_set_custom_allocator(FakeHeap::allocate, FakeHeap::release);
    }

    // Total only adds up the requested sizes, current also falls on release, and peak is the
    // highest value current has reached. The sizes of the tracker's own records are not counted.
    static void expect_counters(uint64_t total, uint64_t current, uint64_t peak) {
        EXPECT_EQ(pu_mem_get_total_allocated(), total);
        EXPECT_EQ(pu_mem_get_current_usage(), current);
        EXPECT_EQ(pu_mem_get_peak_usage(), peak);
    }

    static size_t live_records() {
        size_t count = 0;
        for (const pu_mem_record_t *r = pu_tracker.head; r != nullptr; r = r->next) {
            ++count;
        }
        return count;
    }
};

TEST_F(MemTracker, CountersFollowAllocationsAndReleases) {
    void *a = PU_CALLOC(10);
    void *b = PU_CALLOC(20);
    void *c = PU_CALLOC(30);
    ASSERT_TRUE(a && b && c);
    expect_counters(60, 60, 60);
    PU_FREE(b);
    expect_counters(60, 40, 60);
    // Total grows from 60 to 65 and current from 40 to 45. Peak stays at 60 because 45 does not
    // exceed it.
    void *d = PU_CALLOC(5);
    expect_counters(65, 45, 60);
    PU_FREE(a);
    PU_FREE(c);
    PU_FREE(d);
    expect_counters(65, 0, 60);
    EXPECT_EQ(pu_tracker.head, nullptr);
}

TEST_F(MemTracker, RecordsNameTheirOriginNewestFirst) {
    static const char kOlderFile[] = "older.c";
    static const char kNewerFile[] = "newer.c";
    void *older = pu_mem_calloc_debug(3, kOlderFile, 11);
    void *newer = pu_mem_calloc_debug(4, kNewerFile, 22);
    ASSERT_EQ(live_records(), 2U);
    const pu_mem_record_t *first = pu_tracker.head;
    EXPECT_EQ(first->ptr, newer);
    EXPECT_EQ(first->size, 4U);
    // This compares addresses, not text: the record must hold the very pointer it was given. The
    // static arrays have distinct addresses that stay valid as long as the record.
    EXPECT_EQ(first->file, kNewerFile);
    EXPECT_EQ(first->line, 22);
    EXPECT_EQ(first->next->ptr, older);
    EXPECT_EQ(first->next->file, kOlderFile);
    EXPECT_EQ(first->next->line, 11);
    EXPECT_EQ(first->next->next, nullptr);

    PU_FREE(newer);  // unlinking the head
    ASSERT_EQ(live_records(), 1U);
    EXPECT_EQ(pu_tracker.head->ptr, older);
    // Puts a new record in front of the older one, so the next release has to unlink a record that
    // has a predecessor.
    void *third = PU_CALLOC(5);
    PU_FREE(older);  // unlinking behind the head
    ASSERT_EQ(live_records(), 1U);
    EXPECT_EQ(pu_tracker.head->ptr, third);
    PU_FREE(third);
}

TEST_F(MemTracker, DefaultBlocksAreZeroedAndComeFromTheKernel) {
    const long kernel_blocks = kernel_alloc_live_blocks();
    auto *block = static_cast<uint8_t *>(PU_CALLOC(64));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(kernel_alloc_live_blocks(), kernel_blocks + 2) << "the block and its record";
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(block[k], 0);
    }
    PU_FREE(block);
    EXPECT_EQ(kernel_alloc_live_blocks(), kernel_blocks);
}

TEST_F(MemTracker, ZeroBytesYieldNullAndStartTheTracker) {
    // A zeroed tracker has null hooks, the state before any start. The checks below show that even
    // a request for 0 bytes installs the defaults.
    pu_tracker = pu_mem_tracker_t{};
    EXPECT_EQ(PU_CALLOC(0), nullptr);
    EXPECT_EQ(pu_tracker.calloc_hook, &pu_default_calloc);
    EXPECT_EQ(pu_tracker.free_hook, &pu_default_free);
    expect_counters(0, 0, 0);
    EXPECT_EQ(pu_tracker.head, nullptr);
}

TEST_F(MemTracker, ReleasingNullOrAForeignBlock) {
    use_fake_heap();
    void *tracked = PU_CALLOC(8);
    PU_FREE(nullptr);
    EXPECT_TRUE(FakeHeap::released.empty());

    // Taken straight from the hook, so the tracker has no record of it. Its release reaches the
    // hook once, where a tracked block causes two calls, and the counters keep the 8 bytes of the
    // tracked block.
    void *foreign = FakeHeap::allocate(16);
    PU_FREE(foreign);
    ASSERT_EQ(FakeHeap::released.size(), 1U);
    EXPECT_EQ(FakeHeap::released[0], foreign);
    expect_counters(8, 8, 8);
    EXPECT_EQ(live_records(), 1U);
    PU_FREE(tracked);
}

TEST_F(MemTracker, CustomHookMemoryIsZeroFilled) {
    use_fake_heap();
    auto *block = static_cast<uint8_t *>(PU_CALLOC(32));
    ASSERT_NE(block, nullptr);
    for (int k = 0; k < 32; ++k) {
        EXPECT_EQ(block[k], 0) << "byte " << k;
    }
    PU_FREE(block);
    // Released through the hook: first the record, then the block.
    ASSERT_EQ(FakeHeap::released.size(), 2U);
    EXPECT_EQ(FakeHeap::released[1], block);
}

TEST_F(MemTracker, FailedBlockOrRecordAllocationCountsNothing) {
    use_fake_heap();
    void *kept = PU_CALLOC(7);
    const pu_mem_record_t *head = pu_tracker.head;
    for (int failing : {0, 1}) {  // the block, then its record
        // Restarting the count makes index 0 the block and index 1 its record in both passes,
        // whatever was allocated before.
        FakeHeap::calls = 0;
        FakeHeap::fail_call = failing;
        EXPECT_EQ(PU_CALLOC(100), nullptr) << "failing call " << failing;
        expect_counters(7, 7, 7);
        EXPECT_EQ(pu_tracker.head, head);
        EXPECT_EQ(live_records(), 1U);
    }
    // The two are the kept block and its record. In the second pass the count rises to 3 with the
    // new block, then returns to 2 when its record cannot be allocated.
    EXPECT_EQ(FakeHeap::live, 2) << "the block whose record failed was given back";
    PU_FREE(kept);
}

TEST_F(MemTracker, KernelAllocationFailureReachesTheTracker) {
    const long kernel_blocks = kernel_alloc_live_blocks();
    for (long allowed : {0L, 1L}) {
        kernel_alloc_fail_after(allowed);
        EXPECT_EQ(PU_CALLOC(10), nullptr) << allowed;
        kernel_alloc_fail_after(-1);
        EXPECT_EQ(kernel_alloc_live_blocks(), kernel_blocks);
        expect_counters(0, 0, 0);
    }
}

TEST_F(MemTracker, CleanupReleasesEverythingAndKeepsTotals) {
    use_fake_heap();
    void *a = PU_CALLOC(10);
    void *b = PU_CALLOC(20);
    PU_FREE(a);
    void *c = PU_CALLOC(30);
    // The record addresses must be read before cleanup releases them; afterwards they are only
    // compared, never followed. The block of 10 is already gone, so the record after the head
    // belongs to the block of 20.
    const pu_mem_record_t *record_c = pu_tracker.head;
    const pu_mem_record_t *record_b = record_c->next;
    // Drops the two releases caused by freeing the first block, leaving only those made by
    // cleanup.
    FakeHeap::released.clear();

    pu_mem_tracker_cleanup();
    // Total is 10 + 20 + 30 = 60. Usage went 10, 30, 20, 50, so the peak is 50, and cleanup brings
    // only current to 0.
    expect_counters(60, 0, 50);
    EXPECT_EQ(pu_tracker.head, nullptr);
    EXPECT_EQ(pu_tracker.calloc_hook, &FakeHeap::allocate);
    EXPECT_EQ(pu_tracker.free_hook, &FakeHeap::release);
    // Cleanup releases a block before its record, the reverse of the order in a single PU_FREE.
    const std::vector<void *> order = {c, const_cast<pu_mem_record_t *>(record_c), b,
                                       const_cast<pu_mem_record_t *>(record_b)};
    EXPECT_EQ(FakeHeap::released, order) << "newest first, each block before its record";

    void *d = PU_CALLOC(4);  // counting goes on over the kept totals
    expect_counters(64, 4, 50);
    PU_FREE(d);
    pu_mem_tracker_init();
    expect_counters(0, 0, 0);
}

TEST_F(MemTracker, InitForgetsRecordsAndTheirBlocksReleaseUncounted) {
    void *before_restart = PU_CALLOC(12);
    // Init clears the head, so this is the last chance to keep the record's address for the manual
    // release at the end.
    pu_mem_record_t *forgotten = pu_tracker.head;
    pu_mem_tracker_init();
    expect_counters(0, 0, 0);
    EXPECT_EQ(pu_tracker.head, nullptr);
    void *after = PU_CALLOC(3);
    PU_FREE(before_restart);  // not in the list: released, counters stay
    // Had the 12 bytes been subtracted from the current 3, the unsigned counter would have wrapped
    // around.
    expect_counters(3, 3, 3);
    PU_FREE(after);
    kfree(forgotten);  // the restart forgot it; give it back by hand
}

TEST_F(MemTracker, SetCustomAllocatorReplacesOnlyGivenHooks) {
    pu_mem_set_custom_allocator(nullptr, nullptr);
    EXPECT_EQ(pu_tracker.calloc_hook, &pu_default_calloc);
    EXPECT_EQ(pu_tracker.free_hook, &pu_default_free);
    pu_mem_set_custom_allocator(FakeHeap::allocate, nullptr);
    EXPECT_EQ(pu_tracker.calloc_hook, &FakeHeap::allocate);
    EXPECT_EQ(pu_tracker.free_hook, &pu_default_free);
    pu_mem_set_custom_allocator(nullptr, FakeHeap::release);
    EXPECT_EQ(pu_tracker.calloc_hook, &FakeHeap::allocate);
    EXPECT_EQ(pu_tracker.free_hook, &FakeHeap::release);
}

TEST_F(MemTracker, ReleaseUsesTheHookCurrentAtRelease) {
    void *block = PU_CALLOC(8);  // taken while the default release was installed
    // This list is a global that the fixture does not reset, so entries from earlier use must go
    // first.
    forwarded_releases.clear();
    // Blocks do not remember the hook in force when they were taken. Replacing it here is valid
    // because recording_free hands the memory on to the default release, which matches the default
    // allocation.
    pu_mem_set_custom_allocator(nullptr, recording_free);
    PU_FREE(block);
    ASSERT_EQ(forwarded_releases.size(), 2U) << "the record and the block";
    EXPECT_EQ(forwarded_releases[1], block);
}

TEST_F(MemTracker, AllocationHookBeforeTheFirstAllocationSuppressesTheLazyStart) {
    pu_tracker = pu_mem_tracker_t{};
    // The lazy start depends on the allocation hook being null. With one installed it is skipped,
    // so both custom hooks survive the first allocation.
    pu_mem_set_custom_allocator(FakeHeap::allocate, FakeHeap::release);
    void *block = PU_CALLOC(6);
    EXPECT_EQ(pu_tracker.calloc_hook, &FakeHeap::allocate);
    EXPECT_EQ(pu_tracker.free_hook, &FakeHeap::release);
    expect_counters(6, 6, 6);
    PU_FREE(block);
}

TEST_F(MemTracker, ReleaseHookAloneIsReplacedByTheLazyStart) {
    pu_tracker = pu_mem_tracker_t{};
    pu_mem_set_custom_allocator(nullptr, FakeHeap::release);
    // The allocation hook is still null, so the lazy start runs and sets both hooks, overwriting
    // the release hook installed just before.
    void *block = PU_CALLOC(6);
    EXPECT_EQ(pu_tracker.calloc_hook, &pu_default_calloc);
    EXPECT_EQ(pu_tracker.free_hook, &pu_default_free);
    PU_FREE(block);
    EXPECT_TRUE(FakeHeap::released.empty());
}

TEST_F(MemTracker, ReleaseWithoutAnyReleaseHookFallsBackToTheDefault) {
    pu_tracker = pu_mem_tracker_t{};
    // The allocation hook suppresses the lazy start, so the release hook stays null. Forwarding to
    // the default allocator keeps the blocks suitable for the default release used as fallback.
    pu_mem_set_custom_allocator(forwarding_calloc, nullptr);
    ASSERT_EQ(pu_tracker.free_hook, nullptr);
    const long kernel_blocks = kernel_alloc_live_blocks();
    void *block = PU_CALLOC(9);
    ASSERT_NE(block, nullptr);
    PU_FREE(block);
    EXPECT_EQ(kernel_alloc_live_blocks(), kernel_blocks);
    // The fallback applies to the call only and is not stored as the hook.
    EXPECT_EQ(pu_tracker.free_hook, nullptr);
}

TEST_F(MemTracker, DumpChangesNothingAndPrintsNothing) {
    void *block = PU_CALLOC(5);
    // A shallow copy: the comparison below covers the counters, the hooks and the head pointer,
    // but not the contents of the records behind it.
    const pu_mem_tracker_t before = pu_tracker;
    rn8209_test::LogCapture log;
    pu_mem_tracker_dump();
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(std::memcmp(&before, &pu_tracker, sizeof before), 0);
    PU_FREE(block);
}

}  // namespace
