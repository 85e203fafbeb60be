// Erase, program, read and fill of the simulated flash: the NOR programming rules, sector and
// range limits, the wear limit and bad sectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "flashsim/nor_flash_simulator.h"
#include "support/case_name.h"
#include "support/erased_flash.h"

namespace {

// Calls the simulator's functions on a freshly erased device and checks both the returned code and
// the arrays behind it. Tests also write to those arrays directly to set up wear, bad sectors or
// contents that the functions themselves would refuse or take long to reach. The addresses assume
// 256 sectors of 0x1000 bytes, so the last valid one is 0xFFFFF. A refused operation is expected
// to leave the contents unchanged, which is why several tests compare memory before and after.
class FlashDevice : public ::testing::Test {
  protected:
    nor_flash_t *dev() { return &f.flash; }
    // True when every byte of [address, address + length) holds value.
    bool holds(uint32_t address, uint32_t length, uint8_t value) const {
        // The iterators are not range-checked, so address + length must stay within memory. A
        // length of 0 gives true.
        return std::all_of(f.memory.begin() + address, f.memory.begin() + address + length,
                           [value](uint8_t b) { return b == value; });
    }
    rn8209_test::ErasedFlash f;
};

TEST_F(FlashDevice, ProgrammingOnlyClearsBits) {
    ASSERT_EQ(flash_write_byte(dev(), 0x100, 0xF0), FLASH_OK);
    // Going from 0xF0 to 0x0F would need the low four bits set again, which only an erase can do;
    // going to 0x30 below just clears bits 7 and 6.
    EXPECT_EQ(flash_write_byte(dev(), 0x100, 0x0F), FLASH_ERR_NOT_ERASED);
    EXPECT_EQ(f.memory[0x100], 0xF0);
    EXPECT_EQ(flash_write_byte(dev(), 0x100, 0x30), FLASH_OK);
    EXPECT_EQ(f.memory[0x100], 0x30);
    EXPECT_EQ(flash_write_byte(dev(), 0x100, 0x00), FLASH_OK);
    EXPECT_EQ(f.memory[0x100], 0x00);
    EXPECT_EQ(flash_get_sector_erase_count(dev(), 0), 0u) << "programming is not an erase";
}

TEST_F(FlashDevice, ProgrammingIsAllOrNothing) {
    ASSERT_EQ(flash_write_byte(dev(), 0x207, 0x00), FLASH_OK);
    const std::vector<uint8_t> data(16, 0x5A);  // byte 7 would need bits back to 1
    EXPECT_EQ(flash_write_page(dev(), 0x200, data.data(), 16), FLASH_ERR_NOT_ERASED);
    // These seven bytes could have taken the data on their own. They must stay 0xFF, because one
    // impossible byte refuses the whole write.
    EXPECT_TRUE(holds(0x200, 7, 0xFF));
    EXPECT_TRUE(holds(0x208, 8, 0xFF));
}

struct WriteCase {
    const char *name;
    uint32_t address;
    uint32_t length;
    int expected;
};

class FlashWriteLimits : public FlashDevice, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(FlashWriteLimits, ChecksRangeAndSector) {
    const WriteCase &c = GetParam();
    // The cap avoids allocating about 4 GB for the wrapping length. It is above the largest
    // accepted write of 4096 bytes, and longer ones must be refused before the buffer is read.
    const std::vector<uint8_t> data(std::min<uint32_t>(c.length, 8192), 0x00);
    const std::vector<uint8_t> before = f.memory;
    EXPECT_EQ(flash_write_page(dev(), c.address, data.data(), c.length), c.expected);
    if (c.expected != FLASH_OK) {
        EXPECT_EQ(f.memory, before) << "a refused write changes nothing";
    } else {
        EXPECT_TRUE(holds(c.address, c.length, 0x00));
    }
}

// The last address is address + length - 1. From 0xFFFF0, 16 bytes end at 0xFFFFF and fit; from
// 0xFFFF1 they end at 0x100000, one too far. For 0x100 with length 0xFFFFFF01 the 32-bit sum wraps
// to 0, which would look valid.
INSTANTIATE_TEST_SUITE_P(
    Table, FlashWriteLimits,
    ::testing::Values(WriteCase{"CrossesIntoSector1", 0x0FF8, 16, FLASH_ERR_PARAM},
                      WriteCase{"WholeSector", 0x1000, 4096, FLASH_OK},
                      WriteCase{"SectorPlusOne", 0x1000, 4097, FLASH_ERR_PARAM},
                      WriteCase{"EndsAtLastSectorEnd", 0xFFFF0, 16, FLASH_OK},
                      WriteCase{"EndsOneBeyondTheFlash", 0xFFFF1, 16, FLASH_ERR_RANGE},
                      WriteCase{"LastByte", 0xFFFFF, 1, FLASH_OK},
                      WriteCase{"StartBeyondTheFlash", 0x100000, 1, FLASH_ERR_RANGE},
                      // A length that would wrap the 32-bit last address back into the flash.
                      WriteCase{"WrappingLength", 0x100, 0xFFFFFF01U, FLASH_ERR_RANGE},
                      WriteCase{"ZeroLength", 0x100, 0, FLASH_ERR_PARAM}),
    rn8209_test::CaseName());

TEST_F(FlashDevice, ReadRangeEnds) {
    std::vector<uint8_t> out(16, 0);
    EXPECT_EQ(flash_read(dev(), 0xFFFF0, out.data(), 16), FLASH_OK);
    EXPECT_EQ(flash_read(dev(), 0xFFFF1, out.data(), 16), FLASH_ERR_RANGE);
    EXPECT_EQ(flash_read(dev(), 0x100, out.data(), 0xFFFFFF01U), FLASH_ERR_RANGE);
    // An empty read is a parameter error, not a success that copies nothing; writes follow the
    // same rule.
    EXPECT_EQ(flash_read(dev(), 0x100, out.data(), 0), FLASH_ERR_PARAM);
    EXPECT_EQ(flash_read(dev(), 0x100, nullptr, 1), FLASH_ERR_PARAM);
    uint8_t byte = 0;
    EXPECT_EQ(flash_read_byte(dev(), 0xFFFFF, &byte), FLASH_OK);
    EXPECT_EQ(byte, 0xFF);
    EXPECT_EQ(flash_read_byte(dev(), 0x100000, &byte), FLASH_ERR_RANGE);
    EXPECT_EQ(flash_read_byte(dev(), 0, nullptr), FLASH_ERR_PARAM);
}

TEST_F(FlashDevice, ReadReturnsWhatWasProgrammed) {
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(flash_write_page(dev(), 0x3000, data.data(), 8), FLASH_OK);
    std::vector<uint8_t> out(8);
    ASSERT_EQ(flash_read(dev(), 0x3000, out.data(), 8), FLASH_OK);
    EXPECT_EQ(out, data);
}

TEST_F(FlashDevice, EraseFillsTheWholeSectorOfTheAddress) {
    // Filling the array directly leaves the erase counts at 0, so the counts below come from the
    // one erase.
    std::fill(f.memory.begin(), f.memory.begin() + 0x3000, 0x00);
    // Address 0x1234 lies inside sector 1, so the erase must start at 0x1000, not at the address
    // given.
    ASSERT_EQ(flash_erase_sector(dev(), 0x1234), FLASH_OK);
    EXPECT_TRUE(holds(0x1000, 0x1000, 0xFF));
    EXPECT_TRUE(holds(0x0000, 0x1000, 0x00));
    EXPECT_TRUE(holds(0x2000, 0x1000, 0x00));
    EXPECT_EQ(flash_get_sector_erase_count(dev(), 1), 1u);
    EXPECT_EQ(flash_get_sector_erase_count(dev(), 0), 0u);
    EXPECT_EQ(f.flash.total_erase_count, 1u);
    EXPECT_EQ(flash_erase_sector(dev(), 0x100000), FLASH_ERR_RANGE);
}

TEST_F(FlashDevice, EraseRefusesAnUninitializedDevice) {
    f.flash.initialized = 0;
    // The 0 makes a wrongly performed erase visible, since it would turn the byte into 0xFF.
    f.memory[0] = 0;
    EXPECT_EQ(flash_erase_sector(dev(), 0), FLASH_ERR_PARAM);
    EXPECT_EQ(f.memory[0], 0x00);
}

TEST_F(FlashDevice, WearLimitMarksTheSectorBad) {
    // Two accepted erases take the count from here to 100,000, which puts the constant at 99,999:
    // a sector already at the constant may be erased once more, and the next attempt is refused.
    f.erase_counts[5] = FLASH_MAX_ERASE_COUNT - 1;
    EXPECT_EQ(flash_erase_sector(dev(), 5 * FLASH_SECTOR_SIZE), FLASH_OK);
    EXPECT_EQ(flash_erase_sector(dev(), 5 * FLASH_SECTOR_SIZE), FLASH_OK);  // the 100,000th
    EXPECT_EQ(flash_get_sector_erase_count(dev(), 5), 100000u);
    EXPECT_EQ(flash_is_bad_block(dev(), 5), 0);

    ASSERT_EQ(flash_write_byte(dev(), 5 * FLASH_SECTOR_SIZE, 0x12), FLASH_OK);
    // The attempt past the limit marks the sector bad and returns the wear error once; later
    // erases meet the bad mark first and return FLASH_ERR_BAD_BLOCK.
    EXPECT_EQ(flash_erase_sector(dev(), 5 * FLASH_SECTOR_SIZE), FLASH_ERR_WORN_OUT);
    EXPECT_EQ(flash_is_bad_block(dev(), 5), 1);
    EXPECT_EQ(f.memory[5 * FLASH_SECTOR_SIZE], 0x12) << "a worn-out sector keeps its contents";
    EXPECT_EQ(flash_get_sector_erase_count(dev(), 5), 100000u);
    // Only the two erases that took place are totalled; neither the count set by hand nor the
    // refused attempt adds to it.
    EXPECT_EQ(f.flash.total_erase_count, 2u);

    EXPECT_EQ(flash_erase_sector(dev(), 5 * FLASH_SECTOR_SIZE), FLASH_ERR_BAD_BLOCK);
    // The next byte is still 0xFF, so the bad mark is the only reason to refuse this write.
    EXPECT_EQ(flash_write_byte(dev(), 5 * FLASH_SECTOR_SIZE + 1, 0x00), FLASH_ERR_BAD_BLOCK);
    EXPECT_EQ(f.memory[5 * FLASH_SECTOR_SIZE + 1], 0xFF);
    uint8_t byte = 0;
    EXPECT_EQ(flash_read_byte(dev(), 5 * FLASH_SECTOR_SIZE, &byte), FLASH_OK);
    EXPECT_EQ(byte, 0x12) << "a bad sector still reads back";
}

TEST_F(FlashDevice, BadSectorCheckComesBeforeTheSectorCrossingCheck) {
    f.bad_blocks[0] = 1;
    const std::vector<uint8_t> data(16, 0);
    // This write breaks both rules: it starts in bad sector 0 and runs on into sector 1. The same
    // offset in good sector 1 then shows the crossing error alone.
    EXPECT_EQ(flash_write_page(dev(), 0x0FF8, data.data(), 16), FLASH_ERR_BAD_BLOCK);
    EXPECT_EQ(flash_write_page(dev(), 0x1FF8, data.data(), 16), FLASH_ERR_PARAM);
}

TEST_F(FlashDevice, SectorQueriesOutsideTheFlash) {
    f.erase_counts[255] = 7;
    f.bad_blocks[255] = 1;
    EXPECT_EQ(flash_get_sector_erase_count(dev(), 255), 7u);
    EXPECT_EQ(flash_is_bad_block(dev(), 255), 1);
    // Sector 255 is the last one. A number past it reads as unworn and good, so callers cannot
    // tell it from a fresh sector.
    EXPECT_EQ(flash_get_sector_erase_count(dev(), 256), 0u);
    EXPECT_EQ(flash_is_bad_block(dev(), 256), 0);
}

TEST_F(FlashDevice, FillClearsBitsOverARangeOfErasedSectors) {
    ASSERT_EQ(flash_write_byte(dev(), 0x1800, 0x0F), FLASH_OK);
    // Only the first byte of each touched sector has to be 0xFF, so the 0x0F at 0x1800 does not
    // stop the fill; that byte becomes 0x0F & 0x3C = 0x0C.
    flash_fill_pattern(dev(), 0x1700, 0x1000, 0x3C);  // sectors 1 and 2, both start erased
    EXPECT_TRUE(holds(0x1700, 0x100, 0x3C));
    EXPECT_EQ(f.memory[0x1800], 0x0C) << "fill ANDs with the stored byte";
    EXPECT_TRUE(holds(0x1801, 0xEFF, 0x3C));
    EXPECT_EQ(f.memory[0x16FF], 0xFF);
    EXPECT_EQ(f.memory[0x2700], 0xFF);
}

TEST_F(FlashDevice, FillRefusesWhenATouchedSectorDoesNotStartErased) {
    // One cleared bit in the first byte of sector 2 is enough. The range starts in sector 1, whose
    // part must stay untouched as well, so nothing may be written before both sectors are checked.
    ASSERT_EQ(flash_write_byte(dev(), 0x2000, 0xFE), FLASH_OK);
    const std::vector<uint8_t> before = f.memory;
    flash_fill_pattern(dev(), 0x1F00, 0x200, 0x00);
    EXPECT_EQ(f.memory, before);
}

TEST_F(FlashDevice, FillIgnoresBadSectorsAndRangesBeyondTheFlash) {
    // Unlike a page write, the fill does not look at the bad mark.
    f.bad_blocks[3] = 1;
    flash_fill_pattern(dev(), 0x3000, 4, 0x00);
    EXPECT_TRUE(holds(0x3000, 4, 0x00));
    const std::vector<uint8_t> before = f.memory;
    // One byte past the end refuses the whole fill instead of shortening it. The function returns
    // no code, so unchanged memory is the only sign.
    flash_fill_pattern(dev(), 0xFFFF0, 17, 0x00);
    flash_fill_pattern(dev(), 0x100, 0xFFFFFF01U, 0x00);
    flash_fill_pattern(dev(), 0x100000, 1, 0x00);
    EXPECT_EQ(f.memory, before);
}

TEST(FlashDeviceNull, MissingDeviceOrBuffer) {
    uint8_t byte = 0;
    EXPECT_EQ(flash_erase_sector(nullptr, 0), FLASH_ERR_PARAM);
    EXPECT_EQ(flash_write_page(nullptr, 0, &byte, 1), FLASH_ERR_PARAM);
    EXPECT_EQ(flash_write_byte(nullptr, 0, 0), FLASH_ERR_PARAM);
    EXPECT_EQ(flash_read(nullptr, 0, &byte, 1), FLASH_ERR_PARAM);
    EXPECT_EQ(flash_read_byte(nullptr, 0, &byte), FLASH_ERR_PARAM);
    // With no result to compare, this passes by returning without a crash.
    flash_fill_pattern(nullptr, 0, 1, 0);
    EXPECT_EQ(flash_get_sector_erase_count(nullptr, 0), 0u);
    EXPECT_EQ(flash_is_bad_block(nullptr, 0), 0);
    rn8209_test::ErasedFlash f;
    EXPECT_EQ(flash_write_page(&f.flash, 0, nullptr, 1), FLASH_ERR_PARAM);
}

}  // namespace
