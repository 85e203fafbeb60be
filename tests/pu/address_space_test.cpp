// Sizes the utility library takes as uint64_t but that a 32-bit target cannot address (a block
// past 4 GiB) are refused, not cut to their low 32 bits: cut, 2^32 + 16 bytes became a 16-byte
// block that its owner took for 4 GiB. On a 64-bit target every such size is addressable, and
// these cases are skipped.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "pu/pu_bitmap.h"
#include "pu/pu_doublecheck_bitmap.h"
#include "pu/pu_mem_tracker.h"
#include "pu/pu_util.h"
#include "tracked_memory_fixture.h"

namespace {

// 16 bytes past what 32 bits address; its low 32 bits are 16.
constexpr uint64_t kPastFourGiB = (uint64_t{1} << 32) + 16;

class AddressSpace : public rn8209_test::TrackedMemoryTest {
  protected:
    void SetUp() override {
        if (sizeof(size_t) >= sizeof(uint64_t))
            GTEST_SKIP() << "a 64-bit target addresses every size";
        TrackedMemoryTest::SetUp();
    }
    void TearDown() override {
        if (sizeof(size_t) < sizeof(uint64_t))
            TrackedMemoryTest::TearDown();
        pu_mem_tracker_init();
    }

    static inline int hook_calls = 0;
    static void *counting_calloc(uint64_t size) {
        ++hook_calls;
        return pu_default_calloc(size);
    }
};

TEST_F(AddressSpace, AllocationsAreRefusedBeforeAnyHookIsAsked) {
    EXPECT_EQ(pu_default_calloc(kPastFourGiB), nullptr);
    EXPECT_EQ(PU_CALLOC(kPastFourGiB), nullptr);
    hook_calls = 0;
    pu_mem_set_custom_allocator(counting_calloc, nullptr);
    EXPECT_EQ(PU_CALLOC(kPastFourGiB), nullptr);
    EXPECT_EQ(hook_calls, 0);
    EXPECT_EQ(pu_mem_get_total_allocated(), 0u);
    EXPECT_EQ(pu_mem_get_current_usage(), 0u);
}

TEST_F(AddressSpace, ACopyOfARecordTooLargeToHoldIsRefused) {
    std::array<uint8_t, 32> bytes{};
    const pu_data_t record{kPastFourGiB, bytes.data()};
    EXPECT_EQ(pu_data_copy(&record), nullptr);
    EXPECT_EQ(pu_data_reverse(&record), nullptr);
}

// 2^35 + 8 bits take 2^32 + 1 bytes: cut, a 1-byte bitmap whose bit 2^35 lands on byte 0.
TEST_F(AddressSpace, BitmapsOfMoreBytesThanTheAddressSpaceAreNeitherMadeNorLaid) {
    constexpr uint64_t kBits = (uint64_t{1} << 35) + 8;
    EXPECT_EQ(pu_bitmap_create(kBits), nullptr);
    EXPECT_EQ(pu_doublecheck_bitmap_create(kBits), nullptr);

    std::array<uint8_t, 1> a{0x0F};
    std::array<uint8_t, 1> b{0x0F};
    pu_bitmap_t plain{};
    pu_bitmap_load(&plain, 8, a.data());
    pu_bitmap_load(&plain, kBits, b.data());
    EXPECT_EQ(plain.bits, a.data());
    EXPECT_EQ(plain.bit_count, 8u);
    EXPECT_EQ(plain.byte_count, 1u);

    pu_doublecheck_bitmap_t twin{};
    pu_doublecheck_bitmap_load(&twin, 8, a.data(), b.data());
    pu_doublecheck_bitmap_load(&twin, kBits, b.data(), a.data());
    EXPECT_EQ(twin.copy_a, a.data());
    EXPECT_EQ(twin.bit_count, 8u);
    EXPECT_EQ(twin.byte_count, 1u);
}

}  // namespace
