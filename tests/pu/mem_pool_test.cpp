// Memory pool: creation checks, LIFO hand-out over caller memory, exhaustion and high-water mark.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pu/pu_mem_pool.h"
#include "support/case_name.h"

namespace {

// One row per create call. The two flags swap an argument for null, area_offset shifts the start
// address, and what labels a failed assertion.
struct CreateCase {
    const char *what;
    bool null_pool;
    bool null_area;
    uint64_t area_offset;
    uint32_t block_size;
    uint32_t block_count;
    int32_t expected;
};

class MemPoolCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(MemPoolCreate, ChecksArgumentsInOrder) {
    const CreateCase &c = GetParam();
    // The buffer is 8-aligned, so area_offset alone decides the alignment seen by create: 4 breaks
    // it, 0 and 8 keep it. The largest accepted row needs 8 * 32 = 256 bytes.
    alignas(8) static uint8_t area[256];
    pu_mem_pool_t pool{};
    pool.block_size = 0xDEAD;  // a refused create leaves the record alone
    const int32_t result = pu_mem_pool_create(c.null_pool ? nullptr : &pool,
                                              c.null_area ? nullptr : area + c.area_offset,
                                              c.block_size, c.block_count);
    EXPECT_EQ(result, c.expected) << c.what;
    if (result != PU_MEM_POOL_OK) {
        EXPECT_EQ(pool.block_size, 0xDEADU) << c.what;
    }
}

// Rows that break two rules at once pin the order of the checks. A null area with size 7 and count
// 0 must report the null, and offset 4 with size 7 must report the size, so the order is null,
// size, alignment.
INSTANTIATE_TEST_SUITE_P(
    Table, MemPoolCreate,
    ::testing::Values(
        CreateCase{"null area", false, true, 0, 16, 3, PU_MEM_POOL_ERR_NULL},
        CreateCase{"null pool", true, false, 0, 16, 3, PU_MEM_POOL_ERR_NULL},
        CreateCase{"null before size", false, true, 0, 7, 0, PU_MEM_POOL_ERR_NULL},
        CreateCase{"block size 7", false, false, 0, 7, 3, PU_MEM_POOL_ERR_SIZE},
        CreateCase{"block count 0", false, false, 0, 16, 0, PU_MEM_POOL_ERR_SIZE},
        CreateCase{"size before alignment", false, false, 4, 7, 3, PU_MEM_POOL_ERR_SIZE},
        CreateCase{"area at 4 mod 8", false, false, 4, 16, 3, PU_MEM_POOL_ERR_ALIGNMENT},
        CreateCase{"smallest blocks", false, false, 0, 8, 32, PU_MEM_POOL_OK},
        CreateCase{"odd block size", false, false, 8, 13, 5, PU_MEM_POOL_OK}),
    rn8209_test::CaseName());

// GoogleTest builds a new fixture for each test, so every test starts with a zeroed area and
// record. The largest layout used here takes 13 * 4 = 52 of the 64 bytes.
class MemPool : public ::testing::Test {
  protected:
    alignas(8) uint8_t area_[64]{};
    pu_mem_pool_t pool_{};

    // ASSERT_EQ leaves the enclosing function without a value, so this helper has to return void.
    void create(uint32_t block_size, uint32_t block_count) {
        ASSERT_EQ(pu_mem_pool_create(&pool_, area_, block_size, block_count), PU_MEM_POOL_OK);
    }
    void *take() {
        // The start value is neither null nor a block address, so a get that reports success
        // without storing a block shows up in the caller's address comparison.
        void *block = reinterpret_cast<void *>(0x1);
        EXPECT_EQ(pu_mem_pool_get(&pool_, &block), PU_MEM_POOL_OK);
        return block;
    }
    void expect_exhausted() {
        // Starts as a valid pointer, so the null check below proves that a refused get clears the
        // output instead of leaving it alone.
        void *block = area_;
        EXPECT_EQ(pu_mem_pool_get(&pool_, &block), PU_MEM_POOL_ERR_EMPTY);
        EXPECT_EQ(block, nullptr);
    }
};

TEST_F(MemPool, CreateFillsTheRecord) {
    create(16, 3);
    EXPECT_EQ(pool_.free_list, area_);
    EXPECT_EQ(pool_.base, area_);
    EXPECT_EQ(pool_.block_size, 16U);
    EXPECT_EQ(pool_.block_count, 3U);
    EXPECT_EQ(pool_.free_count, 3U);
    EXPECT_EQ(pool_.max_used, 0U);
}

TEST_F(MemPool, HandsOutBlocksInAddressOrderThenRunsOut) {
    create(16, 3);
    EXPECT_EQ(take(), area_);
    EXPECT_EQ(take(), area_ + 16);
    EXPECT_EQ(take(), area_ + 32);
    expect_exhausted();
    EXPECT_EQ(pool_.free_count, 0U);
    EXPECT_EQ(pool_.max_used, 3U);
}

TEST_F(MemPool, ReturnedBlocksComeBackLastInFirstOut) {
    create(16, 3);
    void *a = take();
    void *b = take();
    take();
    // b goes back first and a second, so a is on top of the free list and must come out first.
    EXPECT_EQ(pu_mem_pool_put(&pool_, b), PU_MEM_POOL_OK);
    EXPECT_EQ(pu_mem_pool_put(&pool_, a), PU_MEM_POOL_OK);
    EXPECT_EQ(pool_.free_count, 2U);
    EXPECT_EQ(take(), a);
    EXPECT_EQ(take(), b);
    EXPECT_EQ(pool_.max_used, 3U);
}

TEST_F(MemPool, HighWaterMarkKeepsTheHighestUse) {
    create(8, 4);
    void *a = take();
    void *b = take();
    pu_mem_pool_put(&pool_, a);
    pu_mem_pool_put(&pool_, b);
    // Both blocks are back, so this take raises the use from 0 to 1, below the earlier peak of 2.
    take();
    EXPECT_EQ(pool_.max_used, 2U);
}

TEST_F(MemPool, SingleBlockIsHandedOutOnceUntilReturned) {
    create(8, 1);
    void *only = take();
    EXPECT_EQ(only, area_);
    expect_exhausted();
    // Asked twice because a refused get must not disturb the pool: the second one is refused too,
    // and the block can still be returned and taken again.
    expect_exhausted();
    pu_mem_pool_put(&pool_, only);
    EXPECT_EQ(take(), area_);
}

TEST_F(MemPool, UsersOwnTheirBlocksEntirely) {
    create(13, 4);  // blocks at odd offsets: links are not aligned pointers
    std::vector<uint8_t *> blocks;
    // Each block is filled before the next one is taken, and the contents are compared after the
    // last take. Overlapping blocks, or a get that writes into a block already handed out, would
    // change an earlier pattern.
    for (int k = 0; k < 4; ++k) {
        blocks.push_back(static_cast<uint8_t *>(take()));
        // Block size 13 is not rounded up: the blocks start at 0, 13, 26 and 39.
        EXPECT_EQ(blocks.back(), area_ + 13 * k);
        for (int j = 0; j < 13; ++j) {
            blocks.back()[j] = static_cast<uint8_t>(0x40 + k);
        }
    }
    for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < 13; ++j) {
            EXPECT_EQ(blocks[k][j], 0x40 + k);
        }
    }
    for (uint8_t *block : blocks) {
        pu_mem_pool_put(&pool_, block);
    }
    // The blocks went back in the order 0 to 3, so number 3 is on top.
    EXPECT_EQ(take(), blocks[3]);
}

TEST(MemPoolNull, NullArgumentsAreRefused) {
    alignas(8) uint8_t area[16];
    pu_mem_pool_t pool{};
    ASSERT_EQ(pu_mem_pool_create(&pool, area, 8, 2), PU_MEM_POOL_OK);
    void *block = nullptr;
    EXPECT_EQ(pu_mem_pool_get(nullptr, &block), PU_MEM_POOL_ERR_NULL);
    EXPECT_EQ(pu_mem_pool_get(&pool, nullptr), PU_MEM_POOL_ERR_NULL);
    EXPECT_EQ(pu_mem_pool_put(nullptr, area), PU_MEM_POOL_ERR_NULL);
    EXPECT_EQ(pu_mem_pool_put(&pool, nullptr), PU_MEM_POOL_ERR_NULL);
    // None of the four refused calls took or returned a block, so both 8-byte blocks are still
    // free.
    EXPECT_EQ(pool.free_count, 2U);
}

}  // namespace
