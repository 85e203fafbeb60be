// Plain bitmap: bit numbering, counters, searches, whole-map operations and walks, against
// tables of edge cases and against a std::vector<bool> reference over random operations.
#include "pu/pu_bitmap.h"
#include "support/case_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// A bitmap laid over a buffer the test owns.
struct LoadedBitmap {
    // The bitmap keeps a pointer into bytes, so the vector is filled before the load and must not
    // be resized afterwards. It needs at least (bits + 7) / 8 bytes: 12 bits need two.
    LoadedBitmap(uint64_t bits, std::vector<uint8_t> initial) : bytes(std::move(initial)) {
        pu_bitmap_load(&bm, bits, bytes.data());
    }
    // Bitmap writes land here directly, which lets a test compare raw bytes after an operation
    // without going through the library.
    std::vector<uint8_t> bytes;
    pu_bitmap_t bm{};
};

// Expands packed bytes into one bool per bit, bit 0 being the top bit of byte 0. Index 9 reads
// byte 1 shifted right by 7 - 1 = 6, which is mask 0x40. Only the first bits positions are read,
// so spare bits in the last byte never reach the reference.
std::vector<bool> to_bools(const std::vector<uint8_t> &bytes, size_t bits) {
    std::vector<bool> out(bits);
    for (size_t i = 0; i < bits; ++i)
        out[i] = (bytes[i / 8] >> (7 - i % 8)) & 1;
    return out;
}

// Scans upwards, so the first match is the lowest index; -1 means no match, the same answer the
// library's searches give.
int32_t ref_find(const std::vector<bool> &ref, bool wanted) {
    for (size_t i = 0; i < ref.size(); ++i) {
        if (ref[i] == wanted)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// Tries every start position in turn, slow but plain enough to trust as a yardstick. For 0x91
// (1001 0001) and n = 3, start 1 fails at bit 3 and start 4 succeeds with bits 4 to 6.
int32_t ref_find_run(const std::vector<bool> &ref, uint64_t n) {
    // Without the n == 0 check the inner loop would not run and start 0 would count as a match,
    // while the library answers -1 for an empty run.
    if (n == 0 || n > ref.size())
        return -1;
    for (size_t start = 0; start + n <= ref.size(); ++start) {
        bool all_clear = true;
        for (size_t i = start; i < start + n && all_clear; ++i)
            all_clear = !ref[i];
        if (all_clear)
            return static_cast<int32_t>(start);
    }
    return -1;
}

// Each bool adds 0 or 1. The result covers valid bits only, because the vector has no spare ones.
uint64_t ref_count(const std::vector<bool> &ref) {
    uint64_t n = 0;
    for (bool b : ref)
        n += b;
    return n;
}

// Collects the indexes in the order the library visits them. The visitor is passed as a plain
// function, so the lambda captures nothing and reaches the vector through the context pointer.
std::vector<uint64_t> walk(pu_bitmap_t *bm, bool set_bits) {
    std::vector<uint64_t> seen;
    auto visit = [](uint64_t index, void *context) {
        static_cast<std::vector<uint64_t> *>(context)->push_back(index);
    };
    if (set_bits) {
        pu_bitmap_foreach_set(bm, visit, &seen);
    } else {
        pu_bitmap_foreach_free(bm, visit, &seen);
    }
    return seen;
}

TEST(BitmapCreate, ZeroBitsYieldsNull) {
    EXPECT_EQ(pu_bitmap_create(0), nullptr);
}

// Ten bits round up to two bytes, leaving six spare bits in byte 1. Filling writes those too, so
// the byte reads 0xFF and not 0xC0, yet the counters stop at 10 and the search for a free bit must
// not offer index 10 or above.
TEST(BitmapCreate, TenBitsTakeTwoClearBytes) {
    pu_bitmap_t *bm = pu_bitmap_create(10);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bm->byte_count, 2u);
    EXPECT_EQ(bm->bits[0] | bm->bits[1], 0);
    EXPECT_EQ(pu_bitmap_count_set(bm), 0u);
    EXPECT_EQ(pu_bitmap_count_unset(bm), 10u);
    EXPECT_EQ(pu_bitmap_get_max_bits(bm), 10u);
    pu_bitmap_set_all(bm);
    EXPECT_EQ(bm->bits[1], 0xFF) << "spare bits are filled too";
    EXPECT_EQ(pu_bitmap_count_set(bm), 10u);
    EXPECT_EQ(pu_bitmap_count_unset(bm), 0u);
    EXPECT_EQ(pu_bitmap_find_unset_bit(bm), -1);
    pu_bitmap_clear_all(bm);
    EXPECT_EQ(bm->bits[0] | bm->bits[1], 0);
    EXPECT_EQ(pu_bitmap_count_set(bm), 0u);
    pu_bitmap_destroy(bm);
}

// 0x7F is 0111 1111, so under most-significant-first numbering only bit 0 is clear.
TEST(BitmapBits, NumberingAndCounting) {
    LoadedBitmap m(8, {0x7F});
    EXPECT_EQ(pu_bitmap_test_bit(&m.bm, 0), 0);
    EXPECT_EQ(pu_bitmap_test_bit(&m.bm, 1), 1);
    EXPECT_EQ(pu_bitmap_find_set_bit(&m.bm), 1);
    EXPECT_EQ(pu_bitmap_find_unset_bit(&m.bm), 0);
    EXPECT_EQ(m.bm.set_count, 7u);
    EXPECT_EQ(m.bm.unset_count, 1u);

    EXPECT_EQ(pu_bitmap_set_bit(&m.bm, 0), 1);
    // The return value reports a change, not the final state: setting a bit that is already set
    // answers 0.
    EXPECT_EQ(pu_bitmap_set_bit(&m.bm, 0), 0);
    EXPECT_EQ(m.bytes[0], 0xFF);
    EXPECT_EQ(pu_bitmap_count_set(&m.bm), 8u);
    // Bit 7 is the lowest bit of the byte, mask 0x01, so 0xFF becomes 0xFE.
    EXPECT_EQ(pu_bitmap_clear_bit(&m.bm, 7), 1);
    EXPECT_EQ(m.bytes[0], 0xFE);
    // Index 8 is the first one past the end. The refusal gives the same 0 as a set that changes
    // nothing.
    EXPECT_EQ(pu_bitmap_set_bit(&m.bm, 8), 0);
    EXPECT_EQ(pu_bitmap_test_bit(&m.bm, 8), 0);
}

// The buffer holds sixteen ones but only twelve are valid. Counting whole bytes would give 16.
TEST(BitmapBits, LoadCountsWithoutSpareBits) {
    LoadedBitmap m(12, {0xFF, 0xFF});
    EXPECT_EQ(m.bm.set_count, 12u);
    EXPECT_EQ(m.bm.unset_count, 0u);
    EXPECT_EQ(pu_bitmap_find_unset_bit(&m.bm), -1);
    EXPECT_EQ(pu_bitmap_find_unset_bits(&m.bm, 1), -1);
}

// A refused load must leave the pointer, size and counters together as they were; taking over just
// the new size of 16 would describe more bits than the one-byte buffer holds.
TEST(BitmapBits, LoadWithNullBufferChangesNothing) {
    LoadedBitmap m(8, {0x0F});
    pu_bitmap_load(&m.bm, 16, nullptr);
    EXPECT_EQ(m.bm.bits, m.bytes.data());
    EXPECT_EQ(m.bm.bit_count, 8u);
    EXPECT_EQ(m.bm.set_count, 4u);
}

// One search: the map's size and bytes, the length of the clear run wanted, and the index where
// the lowest such run starts, or -1 if there is none.
struct RunCase {
    const char *name;
    uint64_t bits;
    std::vector<uint8_t> bytes;
    uint64_t run;
    int32_t expected;
};

class BitmapRunSearch : public ::testing::TestWithParam<RunCase> {};

TEST_P(BitmapRunSearch, FindsTheLowestRun) {
    const RunCase &c = GetParam();
    LoadedBitmap m(c.bits, c.bytes);
    EXPECT_EQ(pu_bitmap_find_unset_bits(&m.bm, c.run), c.expected);
}

// In the byte boundary case 0xFE leaves bit 7 clear and 0x7F leaves bit 8 clear, so the run of two
// starts at 7. In the two 10-bit cases bit 9 is the only valid clear bit: a run of one fits there,
// but a run of two would need spare bit 10, which is clear in storage and still must not count.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, BitmapRunSearch,
    ::testing::Values(RunCase{"RunOfThree", 8, {0x91}, 3, 4},  // 1 0 0 1 0 0 0 1
                      RunCase{"RunOfTwoFirstFits", 8, {0x91}, 2, 1},
                      RunCase{"RunTooLongForGaps", 8, {0x91}, 4, -1},
                      RunCase{"ZeroLength", 8, {0x00}, 0, -1},
                      RunCase{"LongerThanMap", 8, {0x00}, 9, -1},
                      RunCase{"WholeMap", 8, {0x00}, 8, 0},
                      RunCase{"AcrossByteBoundary", 16, {0xFE, 0x7F}, 2, 7},
                      RunCase{"SpareBitsDoNotExtendARun", 10, {0xFF, 0x80}, 2, -1},
                      RunCase{"EndsAtLastValidBit", 10, {0xFF, 0x80}, 1, 9}),
    rn8209_test::CaseName());

// The source comes first and the destination second. Sizes of 16 and 17 bits differ, so the copy
// is refused and the destination keeps its bytes and counters. A successful copy must also bring
// the counters along: 0xA5 and 0x5A hold four ones each, giving 8. Copying a map onto itself
// succeeds and changes nothing.
TEST(BitmapWhole, CopyNeedsEqualSizes) {
    LoadedBitmap sixteen(16, {0xA5, 0x5A});
    LoadedBitmap seventeen(17, {0x00, 0x00, 0x00});
    EXPECT_EQ(pu_bitmap_copy(&sixteen.bm, &seventeen.bm), 0);
    EXPECT_EQ(seventeen.bytes, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(seventeen.bm.set_count, 0u);

    LoadedBitmap other(16, {0x00, 0x00});
    EXPECT_EQ(pu_bitmap_copy(&sixteen.bm, &other.bm), 1);
    EXPECT_EQ(other.bytes, sixteen.bytes);
    EXPECT_EQ(other.bm.set_count, 8u);
    EXPECT_EQ(pu_bitmap_copy(&sixteen.bm, &sixteen.bm), 1);
    EXPECT_EQ(sixteen.bytes, (std::vector<uint8_t>{0xA5, 0x5A}));
}

// The AND gives 0x30 and 0x0F. Bits 2 and 3 are valid, while the four ones in the second byte all
// lie beyond bit 11, hence a count of 2. The OR gives 0xFC and 0xFF: six ones plus four valid ones
// make 10.
TEST(BitmapWhole, AndOrCombineBytesAndRecountWithoutSpareBits) {
    LoadedBitmap a(12, {0xF0, 0xFF});
    LoadedBitmap b(12, {0x3C, 0x0F});
    LoadedBitmap result(12, {0x00, 0x00});
    EXPECT_EQ(pu_bitmap_and(&result.bm, &a.bm, &b.bm), 1);
    EXPECT_EQ(result.bytes, (std::vector<uint8_t>{0x30, 0x0F}));
    EXPECT_EQ(result.bm.set_count, 2u) << "the spare low nibble is not counted";
    EXPECT_EQ(pu_bitmap_or(&a.bm, &a.bm, &b.bm), 1) << "the result may be an operand";
    EXPECT_EQ(a.bytes, (std::vector<uint8_t>{0xFC, 0xFF}));
    EXPECT_EQ(a.bm.set_count, 10u);

    // A size mismatch is refused whether the odd one out is an operand or the result, and a
    // refused result map keeps its bytes.
    LoadedBitmap small(8, {0xFF});
    EXPECT_EQ(pu_bitmap_and(&result.bm, &a.bm, &small.bm), 0);
    EXPECT_EQ(pu_bitmap_or(&small.bm, &a.bm, &b.bm), 0);
    EXPECT_EQ(small.bytes[0], 0xFF);
}

// 0x81 sets bits 0 and 7. In 0x7F bit 8 is clear and bit 9 is set; its remaining ones are spare
// and appear in neither walk.
TEST(BitmapWalk, VisitsSetAndFreeBitsInOrderWithoutSpareBits) {
    LoadedBitmap m(10, {0x81, 0x7F});
    EXPECT_EQ(walk(&m.bm, true), (std::vector<uint64_t>{0, 7, 9}));
    EXPECT_EQ(walk(&m.bm, false), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 8}));
}

// The walk has to read each bit at the moment it gets there. If it worked from a copy of the byte
// taken beforehand, bit 1 would still be visited after the visit to bit 0 had cleared it.
TEST(BitmapWalk, SeesChangesMadeByTheCallback) {
    LoadedBitmap m(16, {0xFF, 0xFF});
    std::vector<uint64_t> seen;
    struct Context {
        pu_bitmap_t *bm;
        std::vector<uint64_t> *seen;
    } context{&m.bm, &seen};
    // Each visited bit clears the next one, so only every second bit is visited.
    pu_bitmap_foreach_set(
        &m.bm,
        [](uint64_t index, void *p) {
            auto *c = static_cast<Context *>(p);
            c->seen->push_back(index);
            pu_bitmap_clear_bit(c->bm, index + 1);
        },
        &context);
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 2, 4, 6, 8, 10, 12, 14}));
}

// The calls without a result only have to return. The others answer 0 for changes, tests and
// counts, and -1 for searches. Operations on several maps are tried with the null in different
// positions, and a walk is also tried with a real map but no callback.
TEST(BitmapNull, EveryOperationAnswersWithItsFailureValue) {
    uint8_t byte = 0;
    pu_bitmap_load(nullptr, 8, &byte);
    pu_bitmap_calc_bit_count(nullptr);
    pu_bitmap_destroy(nullptr);
    pu_bitmap_clear_all(nullptr);
    pu_bitmap_set_all(nullptr);
    pu_bitmap_foreach_set(
        nullptr, [](uint64_t, void *) {}, nullptr);
    LoadedBitmap m(8, {0xFF});
    pu_bitmap_foreach_set(&m.bm, nullptr, nullptr);
    EXPECT_EQ(pu_bitmap_set_bit(nullptr, 0), 0);
    EXPECT_EQ(pu_bitmap_clear_bit(nullptr, 0), 0);
    EXPECT_EQ(pu_bitmap_test_bit(nullptr, 0), 0);
    EXPECT_EQ(pu_bitmap_find_set_bit(nullptr), -1);
    EXPECT_EQ(pu_bitmap_find_unset_bit(nullptr), -1);
    EXPECT_EQ(pu_bitmap_find_unset_bits(nullptr, 1), -1);
    EXPECT_EQ(pu_bitmap_count_set(nullptr), 0u);
    EXPECT_EQ(pu_bitmap_count_unset(nullptr), 0u);
    EXPECT_EQ(pu_bitmap_get_max_bits(nullptr), 0u);
    EXPECT_EQ(pu_bitmap_copy(nullptr, &m.bm), 0);
    EXPECT_EQ(pu_bitmap_copy(&m.bm, nullptr), 0);
    EXPECT_EQ(pu_bitmap_and(nullptr, &m.bm, &m.bm), 0);
    EXPECT_EQ(pu_bitmap_or(&m.bm, nullptr, &m.bm), 0);
}

// Indexes are answered as signed 32-bit values: a hit beyond that range must not come back as
// a negative number that looks like a slot.
TEST(BitmapLimits, HitBeyondThirtyOneBitsIsNotFound) {
    // The size is a multiple of 8, so the division is exact: 2^28 + 1 bytes, the last of which
    // holds bits 2^31 to 2^31 + 7.
    const uint64_t bits = (uint64_t{1} << 31) + 8;
    auto *buffer = static_cast<uint8_t *>(calloc(static_cast<size_t>(bits / 8), 1));
    ASSERT_NE(buffer, nullptr);
    pu_bitmap_t bm{};
    pu_bitmap_load(&bm, bits, buffer);
    // This is the only set bit. Cast to int32_t, its index would become -2147483648, so the search
    // has to answer -1, while the search for a clear bit still finds index 0.
    ASSERT_EQ(pu_bitmap_set_bit(&bm, uint64_t{1} << 31), 1);
    EXPECT_EQ(pu_bitmap_find_set_bit(&bm), -1);
    EXPECT_EQ(pu_bitmap_find_unset_bit(&bm), 0);
    free(buffer);
}

// The fixed seed repeats the same sequence on every run, so a failure can be reproduced. Adding or
// removing an rng() call shifts everything that follows it.
TEST(BitmapDifferential, MatchesAPlainReference) {
    std::mt19937_64 rng(5172026);
    for (int round = 0; round < 200; ++round) {
        const size_t bits = 1 + static_cast<size_t>(rng() % 130);
        const size_t bytes = (bits + 7) / 8;
        auto random_bytes = [&] {
            std::vector<uint8_t> v(bytes);
            for (auto &b : v) {
                // A third of the bytes are empty, a third are full and the rest are random, which
                // produces long uniform stretches as well as ragged ones.
                const uint64_t kind = rng() % 3;
                b = kind == 0 ? 0x00 : kind == 1 ? 0xFF : static_cast<uint8_t>(rng());
            }
            return v;
        };
        LoadedBitmap m(bits, random_bytes());
        LoadedBitmap other(bits, random_bytes());
        std::vector<bool> ref = to_bools(m.bytes, bits);
        ASSERT_EQ(m.bm.set_count, ref_count(ref));
        for (int step = 0; step < 80; ++step) {
            // Two indexes past the end, bits and bits + 1, can also come up, so refusals are
            // exercised along with real changes.
            const auto index = static_cast<size_t>(rng() % (bits + 2));
            const bool in_range = index < bits;
            switch (rng() % 6) {
                case 0:
                    // A set answers 1 only when the index is valid and the bit was clear. The
                    // reference is updated after the comparison, because the expected answer
                    // depends on the old state.
                    ASSERT_EQ(pu_bitmap_set_bit(&m.bm, index), in_range && !ref[index] ? 1 : 0);
                    if (in_range)
                        ref[index] = true;
                    break;
                case 1:
                    ASSERT_EQ(pu_bitmap_clear_bit(&m.bm, index), in_range && ref[index] ? 1 : 0);
                    if (in_range)
                        ref[index] = false;
                    break;
                case 2:
                    ASSERT_EQ(pu_bitmap_test_bit(&m.bm, index), in_range && ref[index] ? 1 : 0);
                    break;
                case 3: {
                    const uint64_t n = rng() % 6;
                    ASSERT_EQ(pu_bitmap_find_unset_bits(&m.bm, n), ref_find_run(ref, n));
                    break;
                }
                case 4: {
                    // The first map is both operand and result here, so the in-place form is what
                    // gets tested. The second map is never modified during the round.
                    const auto other_ref = to_bools(other.bytes, bits);
                    const bool use_and = rng() % 2 == 0;
                    ASSERT_EQ(use_and ? pu_bitmap_and(&m.bm, &m.bm, &other.bm)
                                      : pu_bitmap_or(&m.bm, &m.bm, &other.bm),
                              1);
                    for (size_t i = 0; i < bits; ++i) {
                        ref[i] = use_and ? (ref[i] && other_ref[i]) : (ref[i] || other_ref[i]);
                    }
                    break;
                }
                default: {
                    std::vector<uint64_t> want_set, want_free;
                    for (size_t i = 0; i < bits; ++i)
                        (ref[i] ? want_set : want_free).push_back(i);
                    ASSERT_EQ(walk(&m.bm, true), want_set);
                    ASSERT_EQ(walk(&m.bm, false), want_free);
                }
            }
            // Running these after each step ties a wrong counter or search to the operation that
            // caused it.
            ASSERT_EQ(pu_bitmap_find_set_bit(&m.bm), ref_find(ref, true));
            ASSERT_EQ(pu_bitmap_find_unset_bit(&m.bm), ref_find(ref, false));
            ASSERT_EQ(pu_bitmap_count_set(&m.bm), ref_count(ref));
            ASSERT_EQ(pu_bitmap_count_unset(&m.bm), bits - ref_count(ref));
        }
        // The counters have been maintained step by step so far; a full recount must arrive at the
        // same numbers.
        pu_bitmap_calc_bit_count(&m.bm);
        ASSERT_EQ(m.bm.set_count, ref_count(ref));
        ASSERT_EQ(m.bm.unset_count, bits - ref_count(ref));
    }
}

}  // namespace
