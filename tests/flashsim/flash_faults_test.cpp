// The power-loss layer the persistence suites stand on: a cut stops exactly at the operation it
// names, a torn program lands only bit clears it asked for, a torn erase only sets bits, a seed
// repeats a tear, and a snapshot brings the device back.
#include "support/flash_faults.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/erased_flash.h"

namespace {

using rn8209_test::ErasedFlash;
using rn8209_test::FlashFaults;
using rn8209_test::Tear;

// Arms a power cut, runs flash operations through FlashFaults and then looks at the bytes in
// erased.memory directly. The first argument of cut_after is the number of operations that still
// succeed; the next one returns -1 and may be torn, and later ones fail until restore_power or
// restore. The work happens in sector 5, which a fixture helper can fill with a pattern and copy
// out for comparison.
constexpr uint32_t kAt = 5 * FLASH_SECTOR_SIZE;

class FlashFaultsTest : public ::testing::Test {
  protected:
    // A sector that holds a pattern, so that an erase has bits to set.
    void fill_pattern() {
        constexpr uint32_t kPageBytes = 64;
        std::array<uint8_t, kPageBytes> pattern{};
        for (uint32_t page = 0; page < FLASH_SECTOR_SIZE; page += kPageBytes) {
            // The byte at sector offset n becomes 0x35 + n modulo 256: offset 0 gets 0x35 and
            // offset 64, the start of the second page, gets 0x75.
            for (size_t i = 0; i < pattern.size(); ++i)
                pattern[i] = static_cast<uint8_t>(0x35 + i + page);
            // Programming cannot set bits, so a second fill needs an erase first. A failed
            // ASSERT_EQ leaves only this helper, not the test that called it.
            ASSERT_EQ(faults.program(kAt + page, pattern.data(), pattern.size()), 0);
        }
    }
    // Returns a copy, so a result taken before an operation stays as it was for the later
    // comparison.
    std::vector<uint8_t> sector() const {
        return {erased.memory.begin() + kAt, erased.memory.begin() + kAt + FLASH_SECTOR_SIZE};
    }

    ErasedFlash erased;
    // Must stay below erased: members are constructed in declaration order, and this one is built
    // from erased.flash.
    FlashFaults faults{erased.flash};
};

TEST_F(FlashFaultsTest, CutLetsTheNamedNumberOfOperationsThroughAndNoneAfter) {
    faults.cut_after(2);
    const uint8_t value = 0x00;
    uint8_t back = 0xAA;
    // The hooks are called without an object, yet they act on the fixture's faults: its cut, count
    // and trace all follow them.
    EXPECT_EQ(FlashFaults::program_hook<uint16_t>(kAt, &value, 1), 0);
    EXPECT_EQ(FlashFaults::read_hook<uint32_t>(kAt, &back, 1), 0);
    EXPECT_EQ(back, 0x00);
    // Using up the allowance is not a power loss yet; the next attempted operation triggers it.
    EXPECT_FALSE(faults.power_lost());
    // The program was operation 0 and the read operation 1, so with cut_after(2) this is the one
    // that fails.
    EXPECT_EQ(FlashFaults::erase_hook(kAt), -1);
    EXPECT_TRUE(faults.power_lost());
    EXPECT_EQ(erased.memory[kAt], 0x00) << "the cut erase did nothing";
    EXPECT_EQ(FlashFaults::program_hook<uint32_t>(kAt + 1, &value, 1), -1);
    EXPECT_EQ(erased.memory[kAt + 1], 0xFF) << "nothing lands after the cut";
    // Refused operations are counted and traced too: program, read, erase, program makes 4, with
    // the programs at 0 and 3.
    EXPECT_EQ(faults.operations(), 4);
    EXPECT_EQ(faults.indices_of('w'), (std::vector<long>{0, 3}));

    faults.restore_power();
    EXPECT_EQ(faults.erase(kAt), 0);
    EXPECT_EQ(erased.memory[kAt], 0xFF);
    // restore_power keeps the trace, so the erase above is the fifth entry.
    EXPECT_EQ(faults.trace().size(), 5u);
}

struct TearCase {
    const char *name;
    Tear tear;
};

class FlashFaultsProgramTear : public FlashFaultsTest,
                               public ::testing::WithParamInterface<TearCase> {};

TEST_P(FlashFaultsProgramTear, LandsSomeOfItsClearsAndNothingElse) {
    std::array<uint8_t, 300> wanted{};  // crosses a page boundary
    for (size_t i = 0; i < wanted.size(); ++i)
        wanted[i] = static_cast<uint8_t>(i * 7);
    // The program covers sector offsets 100 to 399, so it and the neighbouring bytes checked at
    // both ends lie inside one sector.
    const uint32_t at = kAt + 100;
    faults.cut_after(0, GetParam().tear, 42);
    EXPECT_EQ(faults.program(at, wanted.data(), wanted.size()), -1);
    size_t landed = 0, missed = 0;
    for (size_t i = 0; i < wanted.size(); ++i) {
        const uint8_t stored = erased.memory[at + i];
        // A bit that is 1 in wanted must still be 1. With wanted 0x07, a stored 0xF7 passes, while
        // 0xFE gives 0x06 and fails.
        EXPECT_EQ(stored & wanted[i], wanted[i]) << "a bit cleared that was not asked for";
        // The flash was erased, so each 0 bit is a clear that landed, and each 1 bit where wanted
        // has 0 is one that did not. For wanted 0x07 and stored 0xF7 that is 1 landed and 4
        // missed.
        landed += static_cast<size_t>(std::popcount(static_cast<uint8_t>(~stored)));
        missed += static_cast<size_t>(std::popcount(static_cast<uint8_t>(stored & ~wanted[i])));
    }
    EXPECT_GT(landed, 0u);
    EXPECT_GT(missed, 0u);
    EXPECT_EQ(erased.memory[at - 1], 0xFF);
    EXPECT_EQ(erased.memory[at + wanted.size()], 0xFF);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FlashFaultsProgramTear,
                         ::testing::Values(TearCase{"ProgramBits", Tear::kProgramBits},
                                           TearCase{"EitherKindBits", Tear::kBits}),
                         rn8209_test::CaseName());

class FlashFaultsEraseTear : public FlashFaultsTest,
                             public ::testing::WithParamInterface<TearCase> {};

TEST_P(FlashFaultsEraseTear, OnlySetsBitsLeavesWorkUndoneAndRepeatsWithItsSeed) {
    fill_pattern();
    const std::vector<uint8_t> before = sector();
    faults.cut_after(0, GetParam().tear, 7);
    EXPECT_EQ(faults.erase(kAt), -1);
    const std::vector<uint8_t> torn = sector();
    size_t erased_bytes = 0;
    for (size_t i = 0; i < torn.size(); ++i) {
        EXPECT_EQ(torn[i] & before[i], before[i]) << "an erase only sets bits";
        erased_bytes += torn[i] == 0xFF;
    }
    EXPECT_GT(erased_bytes, 0u);
    EXPECT_LT(erased_bytes, torn.size()) << "a torn erase leaves part of the sector";

    ASSERT_EQ(faults.erase(kAt), -1) << "the power stays off";
    faults.restore_power();
    ASSERT_EQ(faults.erase(kAt), 0);
    // The tear is repeated from the same starting bytes, so its kind and seed alone must reproduce
    // the result, although more operations and an extra erase have gone before.
    fill_pattern();
    faults.cut_after(0, GetParam().tear, 7);
    faults.erase(kAt);
    EXPECT_EQ(sector(), torn) << "the same seed tears the same way";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FlashFaultsEraseTear,
                         ::testing::Values(TearCase{"RandomBits", Tear::kEraseBits},
                                           TearCase{"LeadingPart", Tear::kErasePrefix},
                                           TearCase{"EitherKindBits", Tear::kBits}),
                         rn8209_test::CaseName());

TEST_F(FlashFaultsTest, TearOfAnotherKindIsACleanCut) {
    fill_pattern();
    const std::vector<uint8_t> before = sector();
    // A program tear does not apply to the erase that meets the cut, so that erase fails without
    // touching a byte.
    faults.cut_after(0, Tear::kProgramBits);
    EXPECT_EQ(faults.erase(kAt), -1);
    EXPECT_EQ(sector(), before);
}

TEST_F(FlashFaultsTest, RestoreBringsBackTheSnapshotAndThePower) {
    fill_pattern();
    const std::vector<uint8_t> before = sector();
    const uint32_t counts_before = erased.erase_counts[kAt / FLASH_SECTOR_SIZE];
    faults.snapshot();
    // The first erase succeeds and raises the erase count; the second is torn. Restore thus has
    // contents, wear and power to put back.
    faults.cut_after(1, Tear::kEraseBits, 3);
    EXPECT_EQ(faults.erase(kAt), 0);
    EXPECT_EQ(faults.erase(kAt), -1);
    // This changes a byte two sectors further on, so the check also covers memory outside the
    // erased sector.
    faults.flip_bit(kAt + 2 * FLASH_SECTOR_SIZE, 4);
    erased.bad_blocks[kAt / FLASH_SECTOR_SIZE] = 1;

    faults.restore();
    EXPECT_EQ(sector(), before);
    EXPECT_EQ(erased.memory[kAt + 2 * FLASH_SECTOR_SIZE], 0xFF);
    EXPECT_EQ(erased.erase_counts[kAt / FLASH_SECTOR_SIZE], counts_before);
    EXPECT_EQ(erased.bad_blocks[kAt / FLASH_SECTOR_SIZE], 0);
    EXPECT_FALSE(faults.power_lost());
    // Unlike restore_power, restore also resets the operation count and empties the trace.
    EXPECT_EQ(faults.operations(), 0);
    EXPECT_TRUE(faults.trace().empty());
    EXPECT_EQ(faults.erase(kAt), 0) << "the power is back";
}

}  // namespace
