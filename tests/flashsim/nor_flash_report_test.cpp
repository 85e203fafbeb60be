// The flash reports: their exact kernel log lines, one log call each, at information level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flashsim/nor_flash_simulator.h"
#include "support/erased_flash.h"
#include "support/log_capture.h"

namespace {

// Runs the dump functions on an in-memory device while a log capture is active, then compares the
// captured lines with the full expected text. Tests set the device's fields and arrays directly,
// call one report, and read the result through texts(), which also checks the log level.
class FlashReport : public ::testing::Test {
  protected:
    // Checks the level of each record on the way, so a test that compares the text need not do it
    // separately.
    std::vector<std::string> texts() const {
        for (const auto &r : log.records())
            EXPECT_EQ(r.level, 6) << r.text;
        return log.texts();
    }
    rn8209_test::ErasedFlash f;
    rn8209_test::LogCapture log;
};

TEST_F(FlashReport, InfoNamesSizeFilesWearAndBadSectors) {
    snprintf(f.flash.data_file_path, FLASH_PATH_SIZE, "%s", "d.bin");
    snprintf(f.flash.meta_file_path, FLASH_PATH_SIZE, "%s", "m.bin");
    // Larger than a signed 32-bit integer can hold, so printing it as signed would give a negative
    // number.
    f.flash.total_erase_count = 4000000000U;
    f.bad_blocks[3] = 1;
    // A flag other than 1 still counts as bad, which makes the expected number two.
    f.bad_blocks[200] = 7;
    flash_dump_info(&f.flash);
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "nor_flash: Flash Info: Size=1024KB, Sectors=256\n",
                           "nor_flash: Data File: d.bin\n",
                           "nor_flash: Meta File: m.bin\n",
                           "nor_flash: Total Erase Count: 4000000000\n",
                           "nor_flash: Bad Blocks: 2/256\n",
                       }));
}

TEST_F(FlashReport, SectorDumpWritesRowsOfSixteen) {
    f.memory[0x2000] = 0x00;
    f.memory[0x2011] = 0xAB;
    f.erase_counts[2] = 9;
    f.bad_blocks[2] = 1;
    // Eighteen bytes make one full row and a second row of two. The range in the heading includes
    // its last byte: 0x2000 + 18 - 1 = 0x2011.
    flash_dump_sector(&f.flash, 2, 18);
    std::vector<std::string> want = {
        "nor_flash: Sector 2 (0x00002000-0x00002011)\n",
        "nor_flash: Erase Count: 9, Bad Block: YES\n",
        "nor_flash: 0x00002000: ",
        "nor_flash: 00 ",
    };
    for (int i = 1; i < 16; ++i)
        want.push_back("nor_flash: FF ");
    want.push_back("nor_flash: \n");
    want.push_back("nor_flash: 0x00002010: ");
    want.push_back("nor_flash: FF ");
    want.push_back("nor_flash: AB ");
    want.push_back("nor_flash: \n");
    EXPECT_EQ(texts(), want);
}

TEST_F(FlashReport, SectorDumpCutsTheLengthToOneSector) {
    flash_dump_sector(&f.flash, 255, 100000);
    const auto lines = texts();
    // Two heading lines, then 4096 / 16 = 256 rows. A row takes 18 log calls: its address, sixteen
    // bytes and the line end.
    ASSERT_EQ(lines.size(), 2u + 256u * 18u);
    EXPECT_EQ(lines[0], "nor_flash: Sector 255 (0x000FF000-0x000FFFFF)\n");
    EXPECT_EQ(lines[1], "nor_flash: Erase Count: 0, Bad Block: NO\n");
    // Skips the heading and 255 rows to reach the address of the last row.
    EXPECT_EQ(lines[2 + 255 * 18], "nor_flash: 0x000FFFF0: ");
}

TEST_F(FlashReport, SectorDumpOfLengthZeroHasNoRows) {
    flash_dump_sector(&f.flash, 1, 0);
    // The end address is start + length - 1, so with length zero it lies one below the start.
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "nor_flash: Sector 1 (0x00001000-0x00000FFF)\n",
                           "nor_flash: Erase Count: 0, Bad Block: NO\n",
                       }));
}

TEST_F(FlashReport, NothingForAMissingDeviceOrSector) {
    flash_dump_info(nullptr);
    flash_dump_sector(nullptr, 0, 16);
    // Sectors are numbered 0 to 255, so 256 is the first one out of range.
    flash_dump_sector(&f.flash, 256, 16);
    EXPECT_TRUE(log.records().empty());
}

}  // namespace
