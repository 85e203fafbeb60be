// Ring buffer: creation, capacity, wrap-round, peeking, head search, lock hooks, concurrency.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "kernel/kernel_alloc.h"
#include "pu/pu_mem_tracker.h"
#include "pu/pu_ringbuffer.h"
#include "support/case_name.h"
#include "tracked_memory_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using rn8209_test::TrackedMemoryTest;

// ---- Creation ----

struct SizeCase {
    // Creation accepts powers of two, 1 included. Zero has its own row because the usual bit test,
    // size & (size - 1), would let it through.
    size_t size;
    bool accepted;
    friend std::ostream &operator<<(std::ostream &os, const SizeCase &c) {
        return os << "size " << c.size;
    }
};

class RingBufferCreate : public TrackedMemoryTest,
                         public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RingBufferCreate, StaticTakesPowersOfTwoOverCallerStorage) {
    const SizeCase &c = GetParam();
    // The extra byte gives size 0 a real, non-null address, so that the size is what gets refused,
    // and it stands guard behind the buffer for the other sizes.
    std::vector<uint8_t> storage(c.size + 1, 0x5C);
    pu_ringbuffer_t *rb = pu_ringbuffer_create_static(storage.data(), c.size);
    ASSERT_EQ(rb != nullptr, c.accepted) << "size " << c.size;
    if (rb != nullptr) {
        EXPECT_EQ(rb->is_dynamic, 0U);
        EXPECT_EQ(rb->storage, storage.data());
        // Masking with size - 1 replaces a modulo and works for powers of two alone: for 1024 the
        // mask is 0x3FF.
        EXPECT_EQ(rb->mask, c.size - 1);
        EXPECT_EQ(rb->write_pos, 0U);
        EXPECT_EQ(rb->read_pos, 0U);
        EXPECT_EQ(rb->lock, nullptr);
        EXPECT_EQ(rb->unlock, nullptr);
        pu_ringbuffer_destroy(rb);
    }
    // Also holds after a successful create and destroy: the static variant neither clears the
    // storage nor frees it.
    EXPECT_EQ(storage, std::vector<uint8_t>(c.size + 1, 0x5C)) << "caller's storage untouched";
}

TEST_P(RingBufferCreate, DynamicOwnsZeroFilledStorage) {
    const SizeCase &c = GetParam();
    pu_ringbuffer_t *rb = pu_ringbuffer_create_dynamic(c.size);
    ASSERT_EQ(rb != nullptr, c.accepted) << "size " << c.size;
    if (rb != nullptr) {
        EXPECT_EQ(rb->is_dynamic, 1U);
        EXPECT_EQ(rb->mask, c.size - 1);
        // Storage and control object are both counted, but the tracker's own records are not. The
        // allocation test below therefore looks at the kernel's block count too.
        EXPECT_EQ(pu_mem_get_current_usage(), c.size + sizeof(pu_ringbuffer_t));
        for (uint64_t k = 0; k < c.size; ++k) {
            ASSERT_EQ(rb->storage[k], 0);
        }
        pu_ringbuffer_destroy(rb);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RingBufferCreate,
                         ::testing::Values(SizeCase{0, false}, SizeCase{3, false},
                                           SizeCase{6, false}, SizeCase{1023, false},
                                           SizeCase{1, true}, SizeCase{2, true}, SizeCase{8, true},
                                           SizeCase{1024, true}),
                         rn8209_test::CaseName());

class RingBufferAllocation : public TrackedMemoryTest {};

TEST_F(RingBufferAllocation, StaticRefusesNullStorageAndFailedAllocation) {
    uint8_t storage[8];
    EXPECT_EQ(pu_ringbuffer_create_static(nullptr, 8), nullptr);
    // Even over caller storage the control object is allocated, so creation can still fail here.
    kernel_alloc_fail_after(0);
    EXPECT_EQ(pu_ringbuffer_create_static(storage, 8), nullptr);
}

TEST_F(RingBufferAllocation, DynamicFailsAtEveryAllocationWithoutLeaking) {
    const long blocks_before = kernel_alloc_live_blocks();
    // Storage and object, each a block with its tracking record: four kernel allocations.
    for (long allowed = 0; allowed < 4; ++allowed) {
        // Lets this many allocations succeed and fails the next, so the loop stops the creation at
        // each of its four steps in turn.
        kernel_alloc_fail_after(allowed);
        EXPECT_EQ(pu_ringbuffer_create_dynamic(16), nullptr) << allowed;
        kernel_alloc_fail_after(-1);
        // The usage figure covers the tracked bytes, the live block count also the tracking
        // records. A record left behind would show in the second figure alone.
        EXPECT_EQ(pu_mem_get_current_usage(), 0U);
        EXPECT_EQ(kernel_alloc_live_blocks(), blocks_before);
    }
    // With exactly four allocations allowed the creation succeeds, which confirms that the loop
    // above covered all of them.
    kernel_alloc_fail_after(4);
    pu_ringbuffer_t *rb = pu_ringbuffer_create_dynamic(16);
    kernel_alloc_fail_after(-1);
    ASSERT_NE(rb, nullptr);
    pu_ringbuffer_destroy(rb);
}

// ---- Byte operations over caller storage ----

class RingBuffer : public TrackedMemoryTest {
  protected:
    // The ring keeps a pointer into storage_, so the vector must not be resized afterwards. Call
    // this once per test: a second call would overwrite rb_ without destroying the first ring.
    void make(size_t size) {
        storage_.assign(size, 0);
        rb_ = pu_ringbuffer_create_static(storage_.data(), size);
        ASSERT_NE(rb_, nullptr);
    }
    void TearDown() override {
        // Runs before the base class's TearDown, so the control object has been given back by
        // then. rb_ is still null if a test made no ring, which destroy accepts.
        pu_ringbuffer_destroy(rb_);
        TrackedMemoryTest::TearDown();
    }
    void put(const Bytes &bytes) { pu_ringbuffer_enqueue_array(rb_, bytes.data(), bytes.size()); }
    Bytes take_all() {
        // Both lengths are bounded by the test's storage.
        Bytes out(static_cast<size_t>(pu_ringbuffer_get_valid_len(rb_)));
        // Cut to the count the dequeue reports, so a ring that hands out fewer bytes than it
        // announced makes the comparison fail.
        out.resize(static_cast<size_t>(pu_ringbuffer_dequeue_array(rb_, out.data(), out.size())));
        return out;
    }
    static Bytes counting(uint8_t first, size_t n) {
        Bytes out(n);
        std::iota(out.begin(), out.end(), first);
        return out;
    }

    std::vector<uint8_t> storage_;
    pu_ringbuffer_t *rb_ = nullptr;
};

TEST_F(RingBuffer, HoldsOneByteLessThanItsSize) {
    make(8);
    // One position stays unused, so a ring of 8 is full with 7 bytes.
    put(counting(1, 7));
    EXPECT_TRUE(pu_ringbuffer_is_full(rb_));
    EXPECT_EQ(pu_ringbuffer_get_valid_len(rb_), 7U);
    pu_ringbuffer_enqueue_byte(rb_, 99);
    EXPECT_EQ(pu_ringbuffer_get_valid_len(rb_), 7U);
    EXPECT_EQ(take_all(), counting(1, 7)) << "the eighth byte was dropped";
    EXPECT_TRUE(pu_ringbuffer_is_empty(rb_));
    EXPECT_FALSE(pu_ringbuffer_is_full(rb_));
}

TEST_F(RingBuffer, ArrayEnqueueDropsWhatDoesNotFit) {
    make(4);
    put({1, 2});
    // Capacity is 3 and two bytes are stored, so 3 still fits while 4 and 5 are dropped. What is
    // already in the ring is not overwritten.
    put({3, 4, 5});
    EXPECT_EQ(take_all(), (Bytes{1, 2, 3}));
    pu_ringbuffer_enqueue_array(rb_, nullptr, 3);
    EXPECT_TRUE(pu_ringbuffer_is_empty(rb_));
}

TEST_F(RingBuffer, SizeOneIsAlwaysFullAndStoresNothing) {
    // With one position kept unused nothing is left to store in, so the ring is full and empty at
    // once.
    make(1);
    EXPECT_TRUE(pu_ringbuffer_is_full(rb_));
    EXPECT_TRUE(pu_ringbuffer_is_empty(rb_));
    pu_ringbuffer_enqueue_byte(rb_, 7);
    uint8_t byte = 0;
    EXPECT_EQ(pu_ringbuffer_dequeue_byte(rb_, &byte), 0);
    EXPECT_EQ(pu_ringbuffer_get_valid_len(rb_), 0U);
    EXPECT_EQ(storage_[0], 0);
}

TEST_F(RingBuffer, DequeueTakesInOrderUntilEmpty) {
    make(16);
    put({10, 20, 30});
    uint8_t byte = 0;
    EXPECT_EQ(pu_ringbuffer_dequeue_byte(rb_, &byte), 1);
    EXPECT_EQ(byte, 10);
    // A null destination must not consume anything: 20 is still the next byte below.
    EXPECT_EQ(pu_ringbuffer_dequeue_byte(rb_, nullptr), 0);
    std::array<uint8_t, 5> out{};
    // Five are asked for and two are there; the count returned tells how much of the buffer is
    // valid.
    EXPECT_EQ(pu_ringbuffer_dequeue_array(rb_, out.data(), out.size()), 2U);
    EXPECT_EQ(out[0], 20);
    EXPECT_EQ(out[1], 30);
    EXPECT_EQ(pu_ringbuffer_dequeue_byte(rb_, &byte), 0);
    EXPECT_EQ(pu_ringbuffer_dequeue_array(rb_, out.data(), out.size()), 0U);
    put({1});
    EXPECT_EQ(pu_ringbuffer_dequeue_array(rb_, nullptr, 1), 0U);
    EXPECT_EQ(pu_ringbuffer_dequeue_array(rb_, out.data(), 0), 0U);
    EXPECT_EQ(pu_ringbuffer_get_valid_len(rb_), 1U);
}

TEST_F(RingBuffer, WrapsRoundAndHandsOutContiguousRuns) {
    make(8);
    // Six bytes in and five out leave the value 5 at position 5. The next four then take positions
    // 6, 7, 0 and 1, so the five stored bytes cross the end of the storage.
    put(counting(0, 6));
    std::array<uint8_t, 5> sink{};
    ASSERT_EQ(pu_ringbuffer_dequeue_array(rb_, sink.data(), 5), 5U);
    put(counting(6, 4));  // positions 6, 7, 0, 1
    EXPECT_EQ(pu_ringbuffer_get_valid_len(rb_), 5U);

    uint8_t *run = nullptr;
    ASSERT_EQ(pu_ringbuffer_get_contiguous_data(rb_, &run), 3U) << "up to the end of storage";
    EXPECT_EQ(run, storage_.data() + 5);
    EXPECT_EQ(Bytes(run, run + 3), (Bytes{5, 6, 7}));
    // The run points into the ring's own storage and is not consumed by asking for it. Dropping
    // its length afterwards moves on to the part that starts at position 0.
    EXPECT_EQ(pu_ringbuffer_drop_array(rb_, 3), 3);
    ASSERT_EQ(pu_ringbuffer_get_contiguous_data(rb_, &run), 2U);
    EXPECT_EQ(run, storage_.data());
    EXPECT_EQ(Bytes(run, run + 2), (Bytes{8, 9}));

    EXPECT_EQ(pu_ringbuffer_drop_array(rb_, 2), 2);
    uint8_t *untouched = &storage_[3];
    run = untouched;
    EXPECT_EQ(pu_ringbuffer_get_contiguous_data(rb_, &run), 0U);
    // On an empty ring the length is 0 and the pointer is not set, so a caller has to check the
    // length first.
    EXPECT_EQ(run, untouched);
}

TEST_F(RingBuffer, PeeksWithoutConsuming) {
    make(8);
    put({0xA0, 0xA1, 0xA2, 0xA3});
    std::array<uint8_t, 3> out{};
    // Two bytes lie behind offset 2 and three are wanted. The two are copied all the same, but the
    // result is 0, so a 0 does not mean that the buffer is unchanged.
    EXPECT_EQ(pu_ringbuffer_peek_array(rb_, out.data(), 2, 3), 0);
    EXPECT_EQ(out[0], 0xA2);
    EXPECT_EQ(out[1], 0xA3);
    EXPECT_EQ(out[2], 0x00) << "nothing copied beyond the stored bytes";
    out = {};
    EXPECT_EQ(pu_ringbuffer_peek_array(rb_, out.data(), 2, 2), 1);
    EXPECT_EQ(out[0], 0xA2);
    EXPECT_EQ(out[1], 0xA3);
    EXPECT_EQ(pu_ringbuffer_peek_array(rb_, out.data(), 0, 0), 0);
    EXPECT_EQ(pu_ringbuffer_peek_array(rb_, nullptr, 0, 1), 0);
    out = {};
    // In 64 bits UINT64_MAX + 2 wraps to 1, which would pass a simple test of offset plus length
    // against the 4 stored bytes.
    EXPECT_EQ(pu_ringbuffer_peek_array(rb_, out.data(), UINT64_MAX, 2), 0);
    EXPECT_EQ(out[0], 0x00) << "a huge offset must not wrap into the stored bytes";

    uint8_t byte = 0;
    EXPECT_EQ(pu_ringbuffer_peek_byte(rb_, &byte, 3), 1);
    EXPECT_EQ(byte, 0xA3);
    EXPECT_EQ(pu_ringbuffer_peek_byte(rb_, &byte, 4), 0);
    EXPECT_EQ(pu_ringbuffer_peek_byte(rb_, nullptr, 0), 0);
    EXPECT_EQ(pu_ringbuffer_check_peek(rb_, 0xA1, 1), 1);
    EXPECT_EQ(pu_ringbuffer_check_peek(rb_, 0xA1, 2), 0);
    // The storage was zeroed, so position 4 does contain 0x00. The answer is still 0, because the
    // length is checked before the value.
    EXPECT_EQ(pu_ringbuffer_check_peek(rb_, 0x00, 4), 0) << "offset beyond the stored bytes";
    EXPECT_EQ(take_all(), (Bytes{0xA0, 0xA1, 0xA2, 0xA3}));
}

TEST_F(RingBuffer, PeekAcrossTheWrap) {
    make(4);
    put({1, 2, 3});
    // Makes room first: with a capacity of 3 the next two bytes would be dropped otherwise.
    pu_ringbuffer_drop_array(rb_, 2);
    put({4, 5});  // stored: 3 at position 2, 4 at 3, 5 at 0
    std::array<uint8_t, 3> out{};
    EXPECT_EQ(pu_ringbuffer_peek_array(rb_, out.data(), 0, 3), 1);
    EXPECT_EQ(out, (std::array<uint8_t, 3>{3, 4, 5}));
    EXPECT_EQ(pu_ringbuffer_check_peek(rb_, 5, 2), 1);
}

TEST_F(RingBuffer, CopyArrayCopiesAtMostTheStoredBytes) {
    make(8);
    std::array<uint8_t, 10> out{};
    EXPECT_EQ(pu_ringbuffer_copy_array(rb_, out.data(), 10), 0U);
    put({1, 2, 3, 4});
    // Asking for too much is no failure here: the copy is cut to 4 and the count returned, where
    // peek_array reports 0.
    EXPECT_EQ(pu_ringbuffer_copy_array(rb_, out.data(), 10), 4U);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{1, 2, 3, 4, 0}));
    EXPECT_EQ(pu_ringbuffer_copy_array(rb_, out.data(), 2), 2U);
    EXPECT_EQ(pu_ringbuffer_copy_array(rb_, out.data(), 0), 0U);
    EXPECT_EQ(pu_ringbuffer_copy_array(rb_, nullptr, 4), 0U);
    EXPECT_EQ(pu_ringbuffer_get_valid_len(rb_), 4U);
}

TEST_F(RingBuffer, DropCountsModulo256) {
    make(512);
    put(Bytes(300, 0x11));
    // All 300 bytes go, but the count comes back modulo 256: 300 - 256 = 44. A caller that may
    // drop more than 255 bytes cannot rely on the result.
    EXPECT_EQ(pu_ringbuffer_drop_array(rb_, 300), 44);
    EXPECT_TRUE(pu_ringbuffer_is_empty(rb_));
    EXPECT_EQ(pu_ringbuffer_drop_array(rb_, 5), 0);
    EXPECT_EQ(pu_ringbuffer_drop_byte(rb_), 0);
    put({1, 2});
    EXPECT_EQ(pu_ringbuffer_drop_array(rb_, 0), 0);
    EXPECT_EQ(pu_ringbuffer_drop_byte(rb_), 1);
    EXPECT_EQ(take_all(), (Bytes{2}));
}

TEST_F(RingBuffer, SearchHeadDiscardsUpToTheHeadByte) {
    make(8);
    put({0x01, 0x02, 0x68, 0x10});
    // The result is the number of bytes discarded in front of the head byte, which itself stays in
    // the ring.
    EXPECT_EQ(pu_ringbuffer_search_head(rb_, 0x68), 2U);
    EXPECT_EQ(pu_ringbuffer_get_valid_len(rb_), 2U);
    EXPECT_EQ(pu_ringbuffer_check_peek(rb_, 0x68, 0), 1);
    EXPECT_EQ(pu_ringbuffer_search_head(rb_, 0x68), 0U) << "already at the head byte";
    // The ring holds 0x68 and 0x10. The current head is removed without being counted, then 0x10
    // is discarded and counted, so two bytes go and the result is 1.
    EXPECT_EQ(pu_ringbuffer_search_next_head(rb_, 0x68), 1U) << "no second head: rest discarded";
    EXPECT_TRUE(pu_ringbuffer_is_empty(rb_));
    EXPECT_EQ(pu_ringbuffer_search_head(rb_, 0x68), 0U);
    EXPECT_EQ(pu_ringbuffer_search_next_head(rb_, 0x68), 0U);
}

TEST_F(RingBuffer, SearchNextHeadFindsTheFollowingFrame) {
    make(16);
    put({0x68, 0xAA, 0xBB, 0x68, 0xCC});
    // The first 0x68 is skipped uncounted; 0xAA and 0xBB make the 2.
    EXPECT_EQ(pu_ringbuffer_search_next_head(rb_, 0x68), 2U);
    EXPECT_EQ(take_all(), (Bytes{0x68, 0xCC}));
}

TEST_F(RingBuffer, SearchHeadWithoutHeadDiscardsEverything) {
    make(8);
    put({1, 2, 3, 4, 5, 6});
    // Leaves 5 and 6 at positions 4 and 5, so 7, 8 and 9 go to positions 6, 7 and 0 and the search
    // has to follow the wrap. That makes the five bytes discarded below.
    pu_ringbuffer_drop_array(rb_, 4);
    put({7, 8, 9});  // wrapped
    EXPECT_EQ(pu_ringbuffer_search_head(rb_, 0x68), 5U);
    EXPECT_TRUE(pu_ringbuffer_is_empty(rb_));
    put({0x68});
    EXPECT_EQ(take_all(), (Bytes{0x68})) << "usable after the discard";
}

TEST_F(RingBuffer, ClearDiscardsEverything) {
    make(8);
    put({1, 2, 3});
    pu_ringbuffer_clear(rb_);
    EXPECT_TRUE(pu_ringbuffer_is_empty(rb_));
    put({4});
    EXPECT_EQ(take_all(), (Bytes{4}));
}

// ---- Lock hooks ----

// Logs every hook call: "L" for lock, "U" for an unlock with the positions as they were at the
// lock, "M" for an unlock after a position moved in between.
struct HookLog {
    // The hooks take no arguments, so the ring under watch and the log are static.
    static inline const pu_ringbuffer_t *watched = nullptr;
    static inline std::string calls;
    static inline int depth = 0;
    static inline int deepest = 0;
    static inline uint64_t write_at_lock = 0;
    static inline uint64_t read_at_lock = 0;

    static void lock() {
        calls += 'L';
        // Counts nested locks. A depth above 1 would deadlock with a mutex that cannot be locked
        // twice by the same thread.
        deepest = std::max(deepest, ++depth);
        // Read once the lock is held, to be compared at the unlock. This shows whether the
        // position moved inside the bracket.
        write_at_lock = watched->write_pos;
        read_at_lock = watched->read_pos;
    }
    static void unlock() {
        const bool moved = watched->write_pos != write_at_lock || watched->read_pos != read_at_lock;
        calls += moved ? 'M' : 'U';
        --depth;
    }
    // Has to run before the first operation on a hooked ring, because lock() reads the positions
    // through watched.
    static void reset(const pu_ringbuffer_t *rb) {
        watched = rb;
        calls.clear();
        depth = 0;
        deepest = 0;
    }
};

class RingBufferHooks : public RingBuffer {
  protected:
    void SetUp() override {
        RingBuffer::SetUp();
        make(8);
        pu_ringbuffer_config_lock(rb_, HookLog::lock, HookLog::unlock);
        HookLog::reset(rb_);
    }
};

TEST_F(RingBufferHooks, EveryByteAccessAndPositionMoveIsBracketed) {
    struct Step {
        const char *what;
        std::function<void(pu_ringbuffer_t *)> run;
        const char *calls;
    };
    // The steps share one ring and build on each other, so their order matters. The search step
    // drops 1 and 2 and leaves 0x68, which the dequeue takes, and the step after that needs the
    // ring empty.
    const std::vector<Step> steps = {
        {"enqueue 3",
         [](pu_ringbuffer_t *rb) {
             // The temporary vector lives until the end of the full expression, so its data is
             // valid for the whole call.
             pu_ringbuffer_enqueue_array(rb, Bytes{1, 2, 0x68}.data(), 3);
         },
         "LMLMLM"},
        {"peek 2",
         [](pu_ringbuffer_t *rb) {
             uint8_t o[2];
             pu_ringbuffer_peek_array(rb, o, 0, 2);
         },
         "LULU"},
        {"copy all",
         [](pu_ringbuffer_t *rb) {
             uint8_t o[8];
             pu_ringbuffer_copy_array(rb, o, 8);
         },
         "LULULU"},
        {"check peek", [](pu_ringbuffer_t *rb) { pu_ringbuffer_check_peek(rb, 1, 0); }, "LU"},
        {"tests take no lock",
         [](pu_ringbuffer_t *rb) {
             // These calls read the positions without the lock, and the contiguous run is handed
             // out unlocked as well. The hooks do not protect the bytes a caller then reads
             // through that pointer.
             pu_ringbuffer_is_empty(rb);
             pu_ringbuffer_is_full(rb);
             pu_ringbuffer_get_valid_len(rb);
             uint8_t *run;
             pu_ringbuffer_get_contiguous_data(rb, &run);
         },
         ""},
        {"search: 3 reads, 2 drops",
         [](pu_ringbuffer_t *rb) { pu_ringbuffer_search_head(rb, 0x68); }, "LULULULMLM"},
        {"dequeue 1",
         [](pu_ringbuffer_t *rb) {
             uint8_t o;
             pu_ringbuffer_dequeue_byte(rb, &o);
         },
         "LM"},
        {"dequeue empty",
         [](pu_ringbuffer_t *rb) {
             uint8_t o;
             pu_ringbuffer_dequeue_byte(rb, &o);
         },
         ""},
        {"search empty", [](pu_ringbuffer_t *rb) { pu_ringbuffer_search_head(rb, 0x68); }, ""},
        {"enqueue 2",
         [](pu_ringbuffer_t *rb) {
             pu_ringbuffer_enqueue_array(rb, Bytes{5, 6}.data(), 2);
         },
         "LMLM"},
        {"search, none found", [](pu_ringbuffer_t *rb) { pu_ringbuffer_search_head(rb, 0x68); },
         "LULULM"},
        {"enqueue 1", [](pu_ringbuffer_t *rb) { pu_ringbuffer_enqueue_byte(rb, 7); }, "LM"},
        {"clear", [](pu_ringbuffer_t *rb) { pu_ringbuffer_clear(rb); }, "LM"},
    };
    // A found head costs a locked read for each byte looked at and then a locked drop for each
    // byte before it, hence LULULU and LMLM. With no head in the ring, the whole rest goes in a
    // single move, the one LM after two reads.
    for (const auto &step : steps) {
        HookLog::reset(rb_);
        step.run(rb_);
        EXPECT_EQ(HookLog::calls, step.calls) << step.what;
        EXPECT_LE(HookLog::deepest, 1) << step.what;
    }
}

TEST_F(RingBufferHooks, FullBufferTakesNoLock) {
    put(counting(0, 7));
    HookLog::reset(rb_);
    // Seven bytes fill a ring of 8, and the full test comes before the lock, so a rejected byte
    // does not call the hooks.
    pu_ringbuffer_enqueue_byte(rb_, 1);
    EXPECT_EQ(HookLog::calls, "");
}

TEST_F(RingBufferHooks, HooksCanBeRemoved) {
    pu_ringbuffer_config_lock(rb_, nullptr, nullptr);
    put({1, 2});
    EXPECT_EQ(HookLog::calls, "");
    EXPECT_EQ(take_all(), (Bytes{1, 2}));
}

// One producer and one consumer on two threads, the hooks holding a mutex: every byte arrives
// once and in order.
std::mutex shared_lock;
// The hook type has no context argument, so the mutex is at namespace scope. It is not recursive,
// which works because the ring does not nest its locks.
void lock_shared() {
    shared_lock.lock();
}
void unlock_shared() {
    shared_lock.unlock();
}

TEST_F(RingBuffer, ProducerAndConsumerOnTwoThreads) {
    // Small against the 200000 bytes sent, so the positions wrap some 3000 times.
    make(64);
    // Set before the producer starts, so both threads see the same hooks from their first access.
    pu_ringbuffer_config_lock(rb_, lock_shared, unlock_shared);
    constexpr uint32_t kTotal = 200000;
    std::thread producer([this] {
        for (uint32_t k = 0; k < kTotal; ++k) {
            // Enqueueing into a full ring drops the byte silently, so the producer has to wait for
            // room. No other thread adds bytes, so the room it saw is still there when it
            // enqueues.
            while (pu_ringbuffer_is_full(rb_)) {
                std::this_thread::yield();
            }
            // The value follows from the index modulo 256, so the consumer can work out what to
            // expect without sharing data. A lost or doubled byte shifts the rest of the stream
            // against it.
            pu_ringbuffer_enqueue_byte(rb_, static_cast<uint8_t>(k * 7));
        }
    });
    uint32_t received = 0;
    uint32_t out_of_order = 0;
    while (received < kTotal) {
        uint8_t byte;
        if (pu_ringbuffer_dequeue_byte(rb_, &byte) == 1) {
            // Counted and asserted once after the loop, so that the consumer keeps draining and
            // the producer can finish even after a mismatch.
            out_of_order += byte != static_cast<uint8_t>(received * 7) ? 1 : 0;
            ++received;
        } else {
            std::this_thread::yield();
        }
    }
    // Joined before the final checks and before TearDown destroys the ring, which the thread uses
    // until its last enqueue.
    producer.join();
    EXPECT_EQ(out_of_order, 0U);
    EXPECT_TRUE(pu_ringbuffer_is_empty(rb_));
}

// ---- Null ring buffer ----

TEST(RingBufferNull, AnswersWithFailureValues) {
    uint8_t byte = 0;
    uint8_t *run = nullptr;
    pu_ringbuffer_enqueue_byte(nullptr, 1);
    pu_ringbuffer_enqueue_array(nullptr, &byte, 1);
    pu_ringbuffer_config_lock(nullptr, nullptr, nullptr);
    pu_ringbuffer_clear(nullptr);
    pu_ringbuffer_destroy(nullptr);
    EXPECT_EQ(pu_ringbuffer_dequeue_byte(nullptr, &byte), 0);
    EXPECT_EQ(pu_ringbuffer_dequeue_array(nullptr, &byte, 1), 0U);
    EXPECT_EQ(pu_ringbuffer_drop_byte(nullptr), 0);
    EXPECT_EQ(pu_ringbuffer_drop_array(nullptr, 1), 0);
    EXPECT_EQ(pu_ringbuffer_peek_byte(nullptr, &byte, 0), 0);
    EXPECT_EQ(pu_ringbuffer_check_peek(nullptr, 0, 0), 0);
    EXPECT_EQ(pu_ringbuffer_peek_array(nullptr, &byte, 0, 1), 0);
    EXPECT_EQ(pu_ringbuffer_copy_array(nullptr, &byte, 1), 0U);
    EXPECT_EQ(pu_ringbuffer_search_head(nullptr, 0), 0U);
    EXPECT_EQ(pu_ringbuffer_search_next_head(nullptr, 0), 0U);
    // A null ring is both empty and full, so code that tests before reading or writing leaves it
    // alone in either direction.
    EXPECT_TRUE(pu_ringbuffer_is_empty(nullptr));
    EXPECT_TRUE(pu_ringbuffer_is_full(nullptr));
    EXPECT_EQ(pu_ringbuffer_get_valid_len(nullptr), 0U);
    EXPECT_EQ(pu_ringbuffer_get_contiguous_data(nullptr, &run), 0U);
}

}  // namespace
