// Queue: bounded FIFO order, null elements, release of queued elements, allocation failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernel/kernel_alloc.h"
#include "pu/pu_mem_tracker.h"
#include "pu/pu_queue.h"
#include "tracked_memory_fixture.h"

namespace {

// Fixture that holds at most one queue per test. Tests read the queue's fields directly as well as
// through its functions, so a change to the layout of pu_queue_t or its nodes shows up here too.
class Queue : public rn8209_test::TrackedMemoryTest {
  protected:
    void TearDown() override {
        // The queue goes before the base teardown runs, so the base finds its memory already
        // released. queue_ may be null here, as in tests that never call make(); destroying null
        // is a permitted call.
        pu_queue_destroy(queue_);
        rn8209_test::TrackedMemoryTest::TearDown();
    }

    // ASSERT_NE needs a function returning void, so the new queue is handed over through queue_
    // and not as a result.
    void make(uint64_t capacity) {
        queue_ = pu_queue_create(capacity);
        ASSERT_NE(queue_, nullptr);
    }

    // The elements from head to tail, walking the nodes; checks the back links on the way.
    std::vector<void *> walk() const {
        std::vector<void *> elements;
        const pu_queue_node_t *previous = nullptr;
        for (const pu_queue_node_t *node = pu_queue_get_link_head(queue_); node != nullptr;
             node = node->next) {
            EXPECT_EQ(node->prev, previous);
            elements.push_back(node->data);
            previous = node;
        }
        // After the loop previous is the last node, or null if there was none, so one comparison
        // covers both a filled and an empty queue.
        EXPECT_EQ(queue_->tail, previous);
        EXPECT_EQ(elements.size(), queue_->count);
        return elements;
    }

    // Turns a small number into a recognisable pointer with no memory behind it. Clearing or
    // destroying a queue releases its elements, so tests must dequeue their tags before teardown.
    static void *tag(uintptr_t k) { return reinterpret_cast<void *>(k); }

    pu_queue_t *queue_ = nullptr;
};

TEST_F(Queue, CreatesEmpty) {
    make(5);
    EXPECT_EQ(queue_->head, nullptr);
    EXPECT_EQ(queue_->tail, nullptr);
    EXPECT_EQ(queue_->count, 0U);
    EXPECT_EQ(queue_->max_count, 5U);
    EXPECT_TRUE(pu_queue_is_empty(queue_));
    EXPECT_FALSE(pu_queue_is_not_empty(queue_));
    EXPECT_EQ(pu_queue_dequeue(queue_), nullptr);
}

TEST_F(Queue, DequeuesInEnqueueOrder) {
    make(4);
    // Counting starts at 1 because tag(0) would be null, which is also what dequeuing from an
    // empty queue returns.
    for (uintptr_t k = 1; k <= 4; ++k) {
        ASSERT_EQ(pu_queue_enqueue(queue_, tag(k)), 1);
    }
    EXPECT_EQ(walk(), (std::vector<void *>{tag(1), tag(2), tag(3), tag(4)}));
    EXPECT_TRUE(pu_queue_is_not_empty(queue_));
    for (uintptr_t k = 1; k <= 4; ++k) {
        EXPECT_EQ(pu_queue_dequeue(queue_), tag(k));
        // Called for its checks alone: links, tail and count must agree after each removal,
        // including the last.
        walk();
    }
    EXPECT_EQ(queue_->head, nullptr);
    EXPECT_EQ(queue_->tail, nullptr);
    EXPECT_EQ(queue_->count, 0U);
    EXPECT_TRUE(pu_queue_is_empty(queue_));
}

TEST_F(Queue, RefusesBeyondCapacity) {
    make(2);
    EXPECT_EQ(pu_queue_enqueue(queue_, tag(1)), 1);
    EXPECT_EQ(pu_queue_enqueue(queue_, tag(2)), 1);
    EXPECT_EQ(pu_queue_enqueue(queue_, tag(3)), 0);
    EXPECT_EQ(walk(), (std::vector<void *>{tag(1), tag(2)}));
    EXPECT_EQ(pu_queue_dequeue(queue_), tag(1));
    // The dequeue brought the count from 2 down to 1, so the element refused a moment ago now fits
    // behind tag(2).
    EXPECT_EQ(pu_queue_enqueue(queue_, tag(3)), 1);
    EXPECT_EQ(walk(), (std::vector<void *>{tag(2), tag(3)}));
    pu_queue_dequeue(queue_);
    pu_queue_dequeue(queue_);
}

TEST_F(Queue, CapacityZeroAcceptsNothing) {
    make(0);
    EXPECT_EQ(pu_queue_enqueue(queue_, tag(1)), 0);
    EXPECT_TRUE(pu_queue_is_empty(queue_));
}

TEST_F(Queue, NullElementIsStoredAndOnlyIsEmptyTellsItApart) {
    make(3);
    ASSERT_EQ(pu_queue_enqueue(queue_, nullptr), 1);
    EXPECT_TRUE(pu_queue_is_not_empty(queue_));
    // The same null comes back as from an empty queue, so a caller that stores nulls has to ask
    // pu_queue_is_empty() before dequeuing.
    EXPECT_EQ(pu_queue_dequeue(queue_), nullptr);
    EXPECT_TRUE(pu_queue_is_empty(queue_));
}

TEST_F(Queue, ClearReleasesQueuedBlocksAndNodes) {
    make(5);
    const uint64_t usage_before = pu_mem_get_current_usage();
    ASSERT_EQ(pu_queue_enqueue(queue_, PU_CALLOC(24)), 1);
    ASSERT_EQ(pu_queue_enqueue(queue_, nullptr), 1);
    ASSERT_EQ(pu_queue_enqueue(queue_, PU_CALLOC(40)), 1);
    // The blocks add 24 + 40 = 64 bytes. The null element adds no block but still takes a node,
    // hence three nodes. Tracking records are not part of the usage figure.
    EXPECT_EQ(pu_mem_get_current_usage(), usage_before + 64 + 3 * sizeof(pu_queue_node_t));
    pu_queue_clear(queue_);
    EXPECT_EQ(pu_mem_get_current_usage(), usage_before);
    EXPECT_TRUE(pu_queue_is_empty(queue_));
    EXPECT_EQ(queue_->head, nullptr);
    EXPECT_EQ(queue_->tail, nullptr);
    EXPECT_EQ(pu_queue_enqueue(queue_, tag(1)), 1) << "a cleared queue is usable again";
    pu_queue_dequeue(queue_);
}

TEST_F(Queue, DestroyReleasesQueuedElementsAndTheQueue) {
    make(2);
    ASSERT_EQ(pu_queue_enqueue(queue_, PU_CALLOC(8)), 1);
    pu_queue_destroy(queue_);
    // TearDown() destroys whatever queue_ points to, so it must be null once the test has
    // destroyed the queue itself.
    queue_ = nullptr;
    EXPECT_EQ(pu_mem_get_current_usage(), 0U);
}

TEST_F(Queue, DequeuedElementBelongsToTheCaller) {
    make(2);
    void *block = PU_CALLOC(16);
    ASSERT_EQ(pu_queue_enqueue(queue_, block), 1);
    EXPECT_EQ(pu_queue_dequeue(queue_), block);
    EXPECT_EQ(pu_mem_get_current_usage(), sizeof(pu_queue_t) + 16)
        << "the node went, not the block";
    PU_FREE(block);
}

TEST_F(Queue, FailedNodeAllocationLeavesTheQueueUnchanged) {
    make(3);
    ASSERT_EQ(pu_queue_enqueue(queue_, tag(1)), 1);
    const uint64_t usage = pu_mem_get_current_usage();
    for (long allowed : {0L, 1L}) {  // the node, then its tracking record
        kernel_alloc_fail_after(allowed);
        EXPECT_EQ(pu_queue_enqueue(queue_, tag(2)), 0);
        kernel_alloc_fail_after(-1);
        EXPECT_EQ(walk(), (std::vector<void *>{tag(1)}));
        // With one allocation allowed the node itself is obtained and only its record fails, yet
        // usage must end where it started.
        EXPECT_EQ(pu_mem_get_current_usage(), usage);
    }
    pu_queue_dequeue(queue_);
}

TEST_F(Queue, CreateFailsWhenAllocationFails) {
    kernel_alloc_fail_after(0);
    EXPECT_EQ(pu_queue_create(4), nullptr);
}

TEST(QueueNull, NullQueueAnswersWithFailureValues) {
    EXPECT_EQ(pu_queue_enqueue(nullptr, nullptr), 0);
    EXPECT_EQ(pu_queue_dequeue(nullptr), nullptr);
    EXPECT_EQ(pu_queue_get_link_head(nullptr), nullptr);
    EXPECT_TRUE(pu_queue_is_empty(nullptr));
    EXPECT_FALSE(pu_queue_is_not_empty(nullptr));
    pu_queue_clear(nullptr);
    pu_queue_destroy(nullptr);
}

}  // namespace
