// Double-check bitmap: bit numbering, the counters, copy comparison and the group searches,
// checked against tables of edge cases and against a plain reference over random operations.
#include "pu/pu_doublecheck_bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "pu/pu_mem_tracker.h"
#include "support/case_name.h"

namespace {

// Owns a created bitmap for one test.
struct CreatedMap {
    // Creation may yield null, so a test that reads fields should assert on bm first. The
    // destructor passes on whatever it got, null included.
    explicit CreatedMap(uint64_t bits) : bm(pu_doublecheck_bitmap_create(bits)) {}
    ~CreatedMap() { pu_doublecheck_bitmap_destroy(bm); }
    // A copy would hold the same pointer, and both destructors would then destroy one bitmap.
    CreatedMap(const CreatedMap &) = delete;
    CreatedMap &operator=(const CreatedMap &) = delete;
    pu_doublecheck_bitmap_t *bm;
};

// A bitmap laid over two caller buffers.
struct LoadedMap {
    // Both vectors are filled before the load, since the bitmap keeps pointers into them. They
    // must not be resized afterwards, and each needs (bits + 7) / 8 bytes.
    LoadedMap(uint64_t bits, std::vector<uint8_t> a_bytes, std::vector<uint8_t> b_bytes)
        : a(std::move(a_bytes)), b(std::move(b_bytes)) {
        pu_doublecheck_bitmap_load(&bm, bits, a.data(), b.data());
    }
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
    pu_doublecheck_bitmap_t bm{};
};

TEST(DoublecheckBitmapCreate, ZeroBitsYieldsNull) {
    EXPECT_EQ(pu_doublecheck_bitmap_create(0), nullptr);
}

// Ten bits round up to two bytes in each copy. A fresh map has no set bit to find, and its first
// free index is 0.
TEST(DoublecheckBitmapCreate, StartsClearWithRoundedUpCopies) {
    CreatedMap m(10);
    ASSERT_NE(m.bm, nullptr);
    EXPECT_EQ(m.bm->byte_count, 2u);
    EXPECT_EQ(m.bm->bit_count, 10u);
    EXPECT_EQ(m.bm->copy_a[0] | m.bm->copy_a[1] | m.bm->copy_b[0] | m.bm->copy_b[1], 0);
    EXPECT_EQ(pu_doublecheck_bitmap_count_set(m.bm), 0u);
    EXPECT_EQ(pu_doublecheck_bitmap_count_unset(m.bm), 10u);
    EXPECT_EQ(pu_doublecheck_bitmap_find_set_bit(m.bm), -1);
    EXPECT_EQ(pu_doublecheck_bitmap_find_unset_bit(m.bm), 0);
    EXPECT_EQ(pu_doublecheck_bitmap_get_max_bits(m.bm), 10u);
}

// Each of the three allocations may fail; nothing stays allocated afterwards.
TEST(DoublecheckBitmapCreate, FailedAllocationReleasesEverything) {
    // The hooks are plain functions without a context argument, so their lambdas capture nothing
    // and the counters have to be static.
    static int calls_left;
    static int live;
    pu_mem_tracker_init();
    pu_mem_set_custom_allocator(
        [](uint64_t size) -> void * {
            // With calls_left at 2, two calls succeed and the third sees 0 and fails. Later calls
            // see negative values and keep failing, so nothing succeeds after the first refusal.
            if (calls_left-- <= 0)
                return nullptr;
            ++live;
            return calloc(1, static_cast<size_t>(size));
        },
        [](void *p) {
            // Freeing null released no block, so it must not lower the count of live ones.
            if (p != nullptr)
                --live;
            free(p);
        });
    // Three allocations with one record each make six allocator calls. Allowing 0 to 5 of them
    // makes each call in turn the first to fail; allowing all six would let the creation succeed.
    for (int allowed = 0; allowed < 6; ++allowed) {
        SCOPED_TRACE(allowed);
        calls_left = allowed;  // every tracked allocation also takes a record
        live = 0;
        EXPECT_EQ(pu_doublecheck_bitmap_create(64), nullptr);
        // The two checks cover different things: live counts blocks the hooks handed out, records
        // included, while the tracker reports its own view of current usage.
        EXPECT_EQ(live, 0);
        EXPECT_EQ(pu_mem_get_current_usage(), 0u);
    }
    pu_mem_tracker_init();
}

// Bit 0 is mask 0x80 of byte 0. Bit 9 is in byte 1, shifted by 7 - 1 = 6, which is mask 0x40. Each
// change has to show up in both copies.
TEST(DoublecheckBitmapBits, NumberingIsMostSignificantFirstInBothCopies) {
    CreatedMap m(10);
    EXPECT_EQ(pu_doublecheck_bitmap_set_bit(m.bm, 0), 1);
    EXPECT_EQ(m.bm->copy_a[0], 0x80);
    EXPECT_EQ(m.bm->copy_b[0], 0x80);
    EXPECT_EQ(pu_doublecheck_bitmap_set_bit(m.bm, 9), 1);
    EXPECT_EQ(m.bm->copy_a[1], 0x40);
    EXPECT_EQ(m.bm->copy_b[1], 0x40);
    // Index 10 has storage, mask 0x20 of byte 1, but it is a spare bit, so the set is refused and
    // the byte stays 0x40.
    EXPECT_EQ(pu_doublecheck_bitmap_set_bit(m.bm, 10), 0);
    EXPECT_EQ(m.bm->copy_a[1], 0x40);
    EXPECT_EQ(pu_doublecheck_bitmap_count_set(m.bm), 2u);
    EXPECT_EQ(pu_doublecheck_bitmap_clear_bit(m.bm, 0), 1);
    EXPECT_EQ(m.bm->copy_a[0] | m.bm->copy_b[0], 0);
    EXPECT_EQ(pu_doublecheck_bitmap_clear_bit(m.bm, 0), 0);
    EXPECT_EQ(pu_doublecheck_bitmap_count_set(m.bm), 1u);
}

// Copy A already has bit 0 set and bit 1 clear, so both changes count as already done and answer
// 0. The test of bit 1 also answers from A, although B has the bit set.
TEST(DoublecheckBitmapBits, ChangesDecideByCopyAAlone) {
    // Bit 0 set in A only, bit 1 set in B only.
    LoadedMap m(8, {0x80}, {0x40});
    EXPECT_EQ(pu_doublecheck_bitmap_set_bit(&m.bm, 0), 0);
    EXPECT_EQ(m.b[0], 0x40) << "copy B must not be repaired by a refused set";
    EXPECT_EQ(pu_doublecheck_bitmap_clear_bit(&m.bm, 1), 0);
    EXPECT_EQ(m.b[0], 0x40) << "copy B must not be touched by a refused clear";
    EXPECT_EQ(pu_doublecheck_bitmap_test_bit(&m.bm, 1), 0);
}

// Bit 0 is set in A only, so it was never counted, yet clearing it is a real change and answers 1.
// Lowering an unsigned count of 0 would wrap round to a huge value, so it has to stop at 0.
TEST(DoublecheckBitmapBits, ClearingAMismatchedBitNeverTakesTheCountBelowZero) {
    LoadedMap m(8, {0x80}, {0x00});
    ASSERT_EQ(pu_doublecheck_bitmap_count_set(&m.bm), 0u);
    EXPECT_EQ(pu_doublecheck_bitmap_clear_bit(&m.bm, 0), 1);
    EXPECT_EQ(pu_doublecheck_bitmap_count_set(&m.bm), 0u);
    EXPECT_EQ(pu_doublecheck_bitmap_count_unset(&m.bm), 8u);
}

// 0xF0 and 0xB0 share bits 0, 2 and 3; bit 1 is set in A only, and bits 4 to 7 are clear in both.
// The unset_count field holds the 4 bits clear in both copies, whereas the count_unset call gives
// 8 - 3 = 5, counting the mismatched bit as not set.
TEST(DoublecheckBitmapLoad, CountsSetOnlyWhenSetInBothCopies) {
    LoadedMap m(8, {0xF0}, {0xB0});
    EXPECT_EQ(m.bm.set_count, 3u);
    EXPECT_EQ(m.bm.mismatch_count, 1u);
    EXPECT_EQ(m.bm.unset_count, 4u);
    EXPECT_EQ(pu_doublecheck_bitmap_count_unset(&m.bm), 5u);
    EXPECT_EQ(pu_doublecheck_bitmap_check_consistency(&m.bm), 0);
    EXPECT_EQ(pu_doublecheck_bitmap_test_bit_consistency(&m.bm, 1), 0);
    EXPECT_EQ(pu_doublecheck_bitmap_test_bit_consistency(&m.bm, 0), 1);
    // An index past the end answers 0, the same as a mismatch.
    EXPECT_EQ(pu_doublecheck_bitmap_test_bit_consistency(&m.bm, 8), 0);
    EXPECT_EQ(pu_doublecheck_bitmap_find_set_bit(&m.bm), 0);
    // The answer is 4 and not 1, because the search follows copy A, where bit 1 is set.
    EXPECT_EQ(pu_doublecheck_bitmap_find_unset_bit(&m.bm), 4);
}

// A mismatch count of 0 therefore does not mean that the copies are equal: the counters look at
// the 12 valid bits, while the consistency check compares whole bytes.
TEST(DoublecheckBitmapLoad, SpareBitsAreNotCountedButAreCompared) {
    // 12 bits: the low 4 bits of byte 1 are spare. They differ between the copies.
    LoadedMap m(12, {0xFF, 0xFF}, {0xFF, 0xF0});
    EXPECT_EQ(m.bm.set_count, 12u);
    EXPECT_EQ(m.bm.mismatch_count, 0u);
    EXPECT_EQ(m.bm.unset_count, 0u);
    EXPECT_EQ(pu_doublecheck_bitmap_check_consistency(&m.bm), 0);
    EXPECT_EQ(pu_doublecheck_bitmap_find_unset_bit(&m.bm), -1);
}

// Each buffer is left out in turn, since a load that took over one pointer before checking the
// other would leave the copies pointing at different owners' memory.
TEST(DoublecheckBitmapLoad, NullBufferLeavesTheObjectAsItWas) {
    LoadedMap m(8, {0xF0}, {0xF0});
    uint8_t other = 0xFF;
    const pu_doublecheck_bitmap_t before = m.bm;
    pu_doublecheck_bitmap_load(&m.bm, 8, nullptr, &other);
    pu_doublecheck_bitmap_load(&m.bm, 8, &other, nullptr);
    EXPECT_EQ(m.bm.copy_a, before.copy_a);
    EXPECT_EQ(m.bm.copy_b, before.copy_b);
    EXPECT_EQ(m.bm.set_count, before.set_count);
    EXPECT_EQ(m.bm.bit_count, before.bit_count);
}

// Filling only the valid bits would give 0xF0 in byte 1. Both copies get the full 0xFF, so the
// whole-byte consistency check still passes, while the count is the 12 valid bits and not 16.
TEST(DoublecheckBitmapFill, FillsCoverSpareBitsAndSetTheCount) {
    CreatedMap m(12);
    pu_doublecheck_bitmap_set_all(m.bm);
    EXPECT_EQ(m.bm->copy_a[1], 0xFF);
    EXPECT_EQ(m.bm->copy_b[1], 0xFF);
    EXPECT_EQ(pu_doublecheck_bitmap_check_consistency(m.bm), 1);
    EXPECT_EQ(pu_doublecheck_bitmap_count_set(m.bm), 12u);
    EXPECT_EQ(pu_doublecheck_bitmap_find_unset_bit(m.bm), -1);
    pu_doublecheck_bitmap_clear_all(m.bm);
    EXPECT_EQ(m.bm->copy_a[0] | m.bm->copy_a[1] | m.bm->copy_b[0] | m.bm->copy_b[1], 0);
    EXPECT_EQ(pu_doublecheck_bitmap_count_set(m.bm), 0u);
}

// The bytes are used for both copies, so these cases test index arithmetic and not mismatches.
// Either expected index is -1 when no valid bit qualifies.
struct SearchCase {
    const char *name;
    uint64_t bits;
    std::vector<uint8_t> copy_a;
    int32_t first_set;
    int32_t first_unset;
};

class DoublecheckBitmapSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(DoublecheckBitmapSearch, FindsTheLowestValidIndex) {
    const SearchCase &c = GetParam();
    // The constructor takes its vectors by value, so the two copies get separate buffers even
    // though the same bytes are passed twice.
    LoadedMap m(c.bits, c.copy_a, c.copy_a);
    EXPECT_EQ(pu_doublecheck_bitmap_find_set_bit(&m.bm), c.first_set);
    EXPECT_EQ(pu_doublecheck_bitmap_find_unset_bit(&m.bm), c.first_unset);
}

// The sizes sit around the 32-bit mark and the short tail after it. 0x10 in byte 4 is bit 32 + 3 =
// 35, and the only zero in 0xEF in byte 5 is bit 40 + 3 = 43, the last valid one of 44. In a
// 30-bit map bits 30 and 31 are spare: 0xFC leaves them clear and 0x03 sets them, and neither may
// be reported.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, DoublecheckBitmapSearch,
    ::testing::Values(SearchCase{"BitInSecondGroup", 40, {0, 0, 0, 0, 0x10}, 35, 0},
                      SearchCase{"LastBitOfFirstGroup", 32, {0, 0, 0, 0x01}, 31, 0},
                      SearchCase{
                          "FirstUnsetInShortTail", 44, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF}, 0, 43},
                      SearchCase{"OnlySpareBitsSet", 12, {0x00, 0x0F}, -1, 0},
                      SearchCase{"OnlySpareBitsClear", 12, {0xFF, 0xF0}, 0, -1},
                      SearchCase{"SpareBitsInFullGroup", 30, {0xFF, 0xFF, 0xFF, 0xFC}, 0, -1},
                      SearchCase{"SpareBitsInFullGroupSet", 30, {0, 0, 0, 0x03}, -1, 0},
                      SearchCase{"SingleByte", 3, {0x20}, 2, 0},
                      SearchCase{"LastSlotOfLongMapFree", 4032,
                                 [] {
                                     // 4032 bits fill exactly 504 bytes, so the lowest bit of the
                                     // last byte is index 4031 and there are no spare bits.
                                     std::vector<uint8_t> v(504, 0x00);
                                     v.back() = 0x01;
                                     return v;
                                 }(),
                                 4031, 0}),
    rn8209_test::CaseName());

// Changes, tests, consistency checks and counts answer 0 and searches answer -1; the calls without
// a result only have to return.
TEST(DoublecheckBitmapNull, EveryOperationAnswersWithItsFailureValue) {
    pu_doublecheck_bitmap_load(nullptr, 8, nullptr, nullptr);
    pu_doublecheck_bitmap_destroy(nullptr);
    pu_doublecheck_bitmap_clear_all(nullptr);
    pu_doublecheck_bitmap_set_all(nullptr);
    EXPECT_EQ(pu_doublecheck_bitmap_check_consistency(nullptr), 0);
    EXPECT_EQ(pu_doublecheck_bitmap_set_bit(nullptr, 0), 0);
    EXPECT_EQ(pu_doublecheck_bitmap_clear_bit(nullptr, 0), 0);
    EXPECT_EQ(pu_doublecheck_bitmap_test_bit(nullptr, 0), 0);
    EXPECT_EQ(pu_doublecheck_bitmap_test_bit_consistency(nullptr, 0), 0);
    EXPECT_EQ(pu_doublecheck_bitmap_find_set_bit(nullptr), -1);
    EXPECT_EQ(pu_doublecheck_bitmap_find_unset_bit(nullptr), -1);
    EXPECT_EQ(pu_doublecheck_bitmap_count_set(nullptr), 0u);
    EXPECT_EQ(pu_doublecheck_bitmap_count_unset(nullptr), 0u);
    EXPECT_EQ(pu_doublecheck_bitmap_get_max_bits(nullptr), 0u);
}

// Random operations on both copies against two plain reference vectors.
TEST(DoublecheckBitmapDifferential, MatchesAPlainReference) {
    // The fixed seed makes a failing round repeatable, as long as the order and number of rng()
    // calls stay the same.
    std::mt19937_64 rng(20261220);
    for (int round = 0; round < 200; ++round) {
        const size_t bits = 1 + static_cast<size_t>(rng() % 150);
        const size_t bytes = (bits + 7) / 8;
        std::vector<uint8_t> a(bytes), b(bytes);
        for (size_t i = 0; i < bytes; ++i) {
            // Mostly full or mostly empty bytes, so whole groups get skipped too.
            const uint64_t kind = rng() % 3;
            a[i] = kind == 0 ? 0x00 : kind == 1 ? 0xFF : static_cast<uint8_t>(rng());
            // About a quarter of the bytes in B are drawn afresh, so most bytes agree and some
            // carry mismatched bits.
            b[i] = rng() % 4 == 0 ? static_cast<uint8_t>(rng()) : a[i];
        }
        std::vector<bool> ref_a(bits), ref_b(bits);
        // Counts bits set in both copies, as the load does. The searches further down go by copy A
        // alone, so the count and the search results can disagree: a bit set only in A is found
        // but not counted.
        uint64_t ref_set = 0;
        for (size_t i = 0; i < bits; ++i) {
            ref_a[i] = (a[i / 8] >> (7 - i % 8)) & 1;
            ref_b[i] = (b[i / 8] >> (7 - i % 8)) & 1;
            ref_set += ref_a[i] && ref_b[i];
        }
        pu_doublecheck_bitmap_t bm{};
        // The map writes into a and b from here on. The reference vectors were filled beforehand
        // and are changed only by the steps below.
        pu_doublecheck_bitmap_load(&bm, bits, a.data(), b.data());
        for (int step = 0; step < 100; ++step) {
            const auto index = static_cast<size_t>(rng() % (bits + 2));
            const bool in_range = index < bits;
            switch (rng() % 3) {
                case 0: {
                    // Copy A alone decides. A bit clear in A cannot have been counted, so adding
                    // one is right whatever B held, and afterwards the bit is set in both.
                    const bool changes = in_range && !ref_a[index];
                    ASSERT_EQ(pu_doublecheck_bitmap_set_bit(&bm, index), changes ? 1 : 0);
                    if (changes)
                        ref_a[index] = ref_b[index] = true, ++ref_set;
                    break;
                }
                case 1: {
                    const bool changes = in_range && ref_a[index];
                    ASSERT_EQ(pu_doublecheck_bitmap_clear_bit(&bm, index), changes ? 1 : 0);
                    if (changes) {
                        ref_a[index] = ref_b[index] = false;
                        // The count drops for any bit cleared in A, even one that B never had.
                        // With A = 0xC0 and B = 0x40 it starts at 1, and clearing bit 0 takes it
                        // to 0 although bit 1 is still set in both. The reference therefore
                        // follows a running counter, and a recount of the vectors would not match
                        // it.
                        if (ref_set > 0)
                            --ref_set;
                    }
                    break;
                }
                default:
                    ASSERT_EQ(pu_doublecheck_bitmap_test_bit(&bm, index),
                              in_range && ref_a[index] ? 1 : 0);
                    ASSERT_EQ(pu_doublecheck_bitmap_test_bit_consistency(&bm, index),
                              in_range && ref_a[index] == ref_b[index] ? 1 : 0);
            }
            // One pass finds the lowest set and lowest clear index in copy A; the checks for a
            // negative value keep the first hit of each.
            int32_t want_set = -1, want_unset = -1;
            for (size_t i = 0; i < bits; ++i) {
                if (want_set < 0 && ref_a[i])
                    want_set = static_cast<int32_t>(i);
                if (want_unset < 0 && !ref_a[i])
                    want_unset = static_cast<int32_t>(i);
            }
            ASSERT_EQ(pu_doublecheck_bitmap_find_set_bit(&bm), want_set);
            ASSERT_EQ(pu_doublecheck_bitmap_find_unset_bit(&bm), want_unset);
            ASSERT_EQ(pu_doublecheck_bitmap_count_set(&bm), ref_set);
            // Everything not counted as set is unset, so mismatched bits fall on this side.
            ASSERT_EQ(pu_doublecheck_bitmap_count_unset(&bm), bits - ref_set);
        }
    }
}

}  // namespace
