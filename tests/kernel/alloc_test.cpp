// Kernel allocation: zero fill, size 0, the failure switch and the live-block count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kernel/kernel_alloc.h"

namespace {

// Tests the allocation functions together with their two test aids, a counter of live blocks and a
// switch that makes allocations fail. The switch is global, so it is turned off after each test,
// even one that stopped early. Counts are compared with a value taken at the start, not with zero.
class KernelAlloc : public ::testing::Test {
  protected:
    void TearDown() override { kernel_alloc_fail_after(-1); }
};

TEST_F(KernelAlloc, ZeroedBlocksAreZero) {
    constexpr size_t kSize = 4096;
    // The heap may hand back a different block than the one just freed, so several rounds raise
    // the chance of meeting a dirty one.
    for (int round = 0; round < 4; ++round) {
        // Dirty the heap so a recycled block would show old bytes.
        auto *dirty = static_cast<unsigned char *>(kmalloc(kSize, GFP_KERNEL));
        ASSERT_NE(dirty, nullptr);
        std::memset(dirty, 0xa5, kSize);
        kfree(dirty);
        auto *a = static_cast<unsigned char *>(kzalloc(kSize, GFP_KERNEL));
        auto *b = static_cast<unsigned char *>(kvzalloc(kSize, GFP_KERNEL));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(std::all_of(a, a + kSize, [](unsigned char c) { return c == 0; }));
        EXPECT_TRUE(std::all_of(b, b + kSize, [](unsigned char c) { return c == 0; }));
        kfree(a);
        kvfree(b);
    }
}

TEST_F(KernelAlloc, LiveBlocksCountAllocationsAndReleases) {
    const long base = kernel_alloc_live_blocks();
    void *a = kmalloc(10, GFP_KERNEL);
    void *b = kvmalloc(1 << 20, GFP_KERNEL);
    EXPECT_EQ(kernel_alloc_live_blocks(), base + 2);
    // A request for zero bytes gives null and is not counted, so there is nothing to release.
    EXPECT_EQ(kmalloc(0, GFP_KERNEL), nullptr);
    EXPECT_EQ(kvzalloc(0, GFP_KERNEL), nullptr);
    EXPECT_EQ(kernel_alloc_live_blocks(), base + 2);
    // Releasing null is allowed and must not lower the count.
    kfree(nullptr);
    kvfree(nullptr);
    kfree(a);
    kvfree(b);
    EXPECT_EQ(kernel_alloc_live_blocks(), base);
}

TEST_F(KernelAlloc, FailureSwitchCountsBothAllocators) {
    // The budget of two is shared: one kmalloc and one kvmalloc use it up, and after that both
    // kinds fail.
    kernel_alloc_fail_after(2);
    void *a = kmalloc(8, GFP_KERNEL);
    void *b = kvmalloc(8, GFP_KERNEL);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(kzalloc(8, GFP_KERNEL), nullptr);
    EXPECT_EQ(kvmalloc(8, GFP_KERNEL), nullptr);
    kfree(a);  // releasing does not lift the switch
    EXPECT_EQ(kmalloc(8, GFP_KERNEL), nullptr);
    // A negative value turns the switch off, and allocation works again at once.
    kernel_alloc_fail_after(-1);
    void *c = kmalloc(8, GFP_KERNEL);
    EXPECT_NE(c, nullptr);
    kfree(c);
    kvfree(b);
}

TEST_F(KernelAlloc, ZeroBudgetFailsTheNextAllocation) {
    const long base = kernel_alloc_live_blocks();
    // A budget of zero means no allocation succeeds, unlike -1, which sets no limit.
    kernel_alloc_fail_after(0);
    EXPECT_EQ(kmalloc(1, GFP_KERNEL), nullptr);
    EXPECT_EQ(kernel_alloc_live_blocks(), base);
}

}  // namespace
