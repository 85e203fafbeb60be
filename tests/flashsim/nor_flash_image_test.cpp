// The flash image files: creation, load and save of the data and metadata files byte for byte,
// damaged and odd-sized files, and saves that are cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flashsim/nor_flash_simulator.h"
#include "kernel/kernel_alloc.h"
#include "kernel/kernel_file.h"
#include "support/case_name.h"
#include "support/file_contents.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using rn8209_test::read_bytes;
using rn8209_test::write_bytes;

// Works in another directory for its lifetime, so that relative image paths land there; the
// previous working directory comes back even when a test stops early.
class WorkingDirectory {
  public:
    // The error_code overloads keep a failed change from throwing; it shows up in ok() instead,
    // which a test asserts before it uses a relative path.
    explicit WorkingDirectory(const std::string &path) {
        std::error_code error;
        previous_ = std::filesystem::current_path(error);
        std::filesystem::current_path(path, error);
        ok_ = !error;
    }
    // Errors are dropped because a destructor must not throw. As a local of the test body the
    // object dies before the fixture, so the process has left the temporary directory before `dir`
    // is destroyed.
    ~WorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    // A copy would change the working directory back a second time when it is destroyed.
    WorkingDirectory(const WorkingDirectory &) = delete;
    WorkingDirectory &operator=(const WorkingDirectory &) = delete;

    bool ok() const { return ok_; }

  private:
    std::filesystem::path previous_;
    bool ok_ = false;
};

// Thirteen characters, stored in the file without a terminating NUL, which is why the first erase
// counter sits at offset 13 in the tests below.
const std::string kMagic = "FLASH_META_v1";

// The metadata file of a device never erased: the magic, then zeros for the 256 counters, the 256
// bad-block flags and the total, 1297 bytes in all.
std::vector<uint8_t> fresh_metadata() {
    std::vector<uint8_t> meta(kMagic.begin(), kMagic.end());
    meta.resize(FLASH_META_FILE_SIZE, 0);
    return meta;
}

// Stores the low byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02 01. The
// caller must leave four bytes from `offset` on, as nothing here checks the size.
void put_le32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Owns at most one device, in `flash`. A test that calls flash_deinit() on it must then set the
// pointer to null, or TearDown() would release it a second time.
class FlashImage : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    // Runs after a failed ASSERT too. The write limit is global and is lifted first, since
    // flash_deinit() saves both files and a limit left behind would also reach the next test. A
    // null device is accepted.
    void TearDown() override {
        kernel_file_fail_writes_after(-1);
        flash_deinit(flash);
    }
    // Overwrites `flash` without releasing the old device, so a restart within a test has to
    // deinit first.
    nor_flash_t *init() {
        flash = flash_init(data_path.c_str(), meta_path.c_str());
        return flash;
    }
    // Declared before the two paths because their initializers call it, and members are
    // initialized in the order of declaration.
    rn8209_test::TempDir dir{"flashsim-"};
    std::string data_path = dir.file("data.bin");
    std::string meta_path = dir.file("meta.bin");
    nor_flash_t *flash = nullptr;
};

TEST_F(FlashImage, FreshStartWritesErasedImages) {
    rn8209_test::LogCapture log;
    ASSERT_NE(init(), nullptr);
    // Comparing the whole list also shows that a first start logs no line about loading an
    // existing file.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "nor_flash: Flash initialized: 1024 KB, 256 sectors\n",
                               "nor_flash: Data file: " + data_path + "\n",
                               "nor_flash: Metadata file: " + meta_path + "\n",
                           }));
    for (const auto &r : log.records())
        EXPECT_EQ(r.level, 6);
    EXPECT_EQ(read_bytes(data_path), std::vector<uint8_t>(FLASH_TOTAL_SIZE, 0xFF));
    EXPECT_EQ(read_bytes(meta_path), fresh_metadata());
    EXPECT_EQ(flash->initialized, 1u);
    EXPECT_EQ(flash->total_erase_count, 0u);
    EXPECT_STREQ(flash->data_file_path, data_path.c_str());
    EXPECT_STREQ(flash->meta_file_path, meta_path.c_str());
    EXPECT_EQ(dir.names().size(), 2u) << "no temporary file stays behind";
}

TEST_F(FlashImage, ContentsAndWearSurviveARestart) {
    ASSERT_NE(init(), nullptr);
    // A sector is 4096 bytes, so 0x3000 is the start of sector 3. Erasing it twice gives a count
    // of 2, which a mere "was erased" flag could not pass for.
    ASSERT_EQ(flash_erase_sector(flash, 0x3000), FLASH_OK);
    ASSERT_EQ(flash_erase_sector(flash, 0x3000), FLASH_OK);
    ASSERT_EQ(flash_write_byte(flash, 0x3001, 0x42), FLASH_OK);
    // These fields are set directly, with four different bytes in each number, so that a swapped
    // byte order or a wrong offset would show in the file.
    flash->erase_counts[255] = 0x01020304;
    flash->bad_blocks[7] = 1;
    flash->total_erase_count = 0xA0B0C0D0;
    flash_deinit(flash);
    flash = nullptr;

    std::vector<uint8_t> want_data(FLASH_TOTAL_SIZE, 0xFF);
    want_data[0x3001] = 0x42;
    EXPECT_EQ(read_bytes(data_path), want_data);
    std::vector<uint8_t> want_meta = fresh_metadata();
    // The counter of sector s is at 13 + 4 * s. The flags follow the 1024 counter bytes at 1037,
    // one byte each, and the total follows the 256 flags at 1293.
    put_le32(want_meta, 13 + 3 * 4, 2);
    put_le32(want_meta, 13 + 255 * 4, 0x01020304);
    want_meta[1037 + 7] = 1;
    put_le32(want_meta, 1293, 0xA0B0C0D0);
    EXPECT_EQ(read_bytes(meta_path), want_meta);

    rn8209_test::LogCapture log;
    ASSERT_NE(init(), nullptr);
    // Stops here if lines are missing, since the next checks index the list. Five lines are
    // expected: these two, then the three of a fresh start.
    ASSERT_GE(log.texts().size(), 2u);
    EXPECT_EQ(log.texts()[0], "nor_flash: Loading existing data file: " + data_path + "\n");
    EXPECT_EQ(log.texts()[1], "nor_flash: Loading existing metadata file: " + meta_path + "\n");
    EXPECT_EQ(log.texts().size(), 5u);
    EXPECT_EQ(flash->memory[0x3001], 0x42);
    EXPECT_EQ(flash_get_sector_erase_count(flash, 3), 2u);
    EXPECT_EQ(flash_get_sector_erase_count(flash, 255), 0x01020304u);
    EXPECT_EQ(flash_is_bad_block(flash, 7), 1);
    EXPECT_EQ(flash->total_erase_count, 0xA0B0C0D0u);
}

TEST_F(FlashImage, ShortDataFileFillsTheStartAndIsExtended) {
    const std::vector<uint8_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    write_bytes(data_path, ten);
    ASSERT_NE(init(), nullptr);
    EXPECT_TRUE(std::equal(ten.begin(), ten.end(), flash->memory));
    EXPECT_TRUE(std::all_of(flash->memory + 10, flash->memory + FLASH_TOTAL_SIZE,
                            [](uint8_t b) { return b == 0xFF; }));
    // flash_init() itself has already written the image back at full size; no save was asked for.
    EXPECT_EQ(read_bytes(data_path).size(), FLASH_TOTAL_SIZE);
    write_bytes(data_path, ten);
    // A short data file counts as a successful load, unlike a short metadata file, which gives
    // FLASH_ERR_FILE.
    EXPECT_EQ(flash_load_data(flash), FLASH_OK);
}

// An image is exactly 1 MiB: a larger file is some other file, which a save must neither cut to
// 1 MiB nor give another mode. A direct load still takes its first mebibyte.
TEST_F(FlashImage, OversizedDataFileIsRefusedAndLeftAlone) {
    // 1048576 + 100 bytes gives the 1048676 expected in the log line.
    std::vector<uint8_t> big(FLASH_TOTAL_SIZE + 100);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    write_bytes(data_path, big);
    std::filesystem::permissions(
        data_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    rn8209_test::LogCapture log;
    ASSERT_NE(init(), nullptr);
    EXPECT_NE(log.joined().find("nor_flash: Not using the data file " + data_path +
                                ": it holds 1048676 bytes, more than an image of 1048576"),
              std::string::npos)
        << log.joined();
    EXPECT_TRUE(std::all_of(flash->memory, flash->memory + FLASH_TOTAL_SIZE, [](uint8_t b) {
        return b == 0xFF;
    })) << "the file is not loaded";
    // The refusal made at start stays in force, although the file's mode would let its owner write
    // it.
    EXPECT_EQ(flash_save_data(flash), FLASH_ERR_FILE);
    EXPECT_EQ(flash_load_data(flash), FLASH_OK);
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + FLASH_TOTAL_SIZE, flash->memory));
    // Deinit tries to save as well, so the file is compared only after it.
    flash_deinit(flash);
    flash = nullptr;
    EXPECT_EQ(read_bytes(data_path), big);
    EXPECT_EQ(std::filesystem::status(data_path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(read_bytes(meta_path), fresh_metadata()) << "the other image is saved as usual";
}

TEST_F(FlashImage, WrongMagicIsIgnoredAndReplaced) {
    std::vector<uint8_t> meta = fresh_metadata();
    // Changes the last of the 13 magic bytes, so a comparison that stops one byte early would
    // accept the file.
    meta[12] = '2';  // "FLASH_META_v2"
    // Sector 0 gets a count of 55 and a bad-block flag, values that would be visible if the rest
    // of the file were used despite its magic.
    put_le32(meta, 13, 55);
    meta[1037] = 1;
    write_bytes(meta_path, meta);
    ASSERT_NE(init(), nullptr);
    EXPECT_EQ(flash_get_sector_erase_count(flash, 0), 0u);
    EXPECT_EQ(flash_is_bad_block(flash, 0), 0);
    EXPECT_EQ(read_bytes(meta_path), fresh_metadata());
    // The start replaced the file, so it is put back for the direct load, which reports the error
    // that flash_init() got past.
    write_bytes(meta_path, meta);
    EXPECT_EQ(flash_load_metadata(flash), FLASH_ERR_FILE);
    EXPECT_EQ(flash_get_sector_erase_count(flash, 0), 0u);
}

// One place to cut the file, and how many bytes of each section lie before it: the file size less
// the section's offset, held between zero and the section's length.
struct CutCase {
    const char *name;
    size_t file_size;
    // For a file of 500 bytes this is 500 - 13 = 487, which is 121 whole counters and three bytes
    // of the next.
    size_t counter_bytes_kept;  // leading bytes of erase_counts taken from the file
    size_t flag_bytes_kept;
    size_t total_bytes_kept;
};

class FlashMetadataCut : public FlashImage, public ::testing::WithParamInterface<CutCase> {};

// A file cut short leaves the parts read before the cut in the device.
TEST_P(FlashMetadataCut, KeepsWhatWasRead) {
    const CutCase &c = GetParam();
    std::vector<uint8_t> meta = fresh_metadata();
    // The values run from 1 to 251 and are never zero, so a byte taken from the file cannot be
    // mistaken for one left cleared.
    for (size_t i = 13; i < FLASH_META_FILE_SIZE; ++i)
        meta[i] = static_cast<uint8_t>(i % 251 + 1);
    meta.resize(c.file_size);
    write_bytes(meta_path, meta);
    ASSERT_NE(init(), nullptr);
    // Viewed as bytes because a cut may fall inside a counter. This matches the file's order only
    // on a host that stores the low byte first.
    const auto *counters = reinterpret_cast<const uint8_t *>(flash->erase_counts);
    for (size_t i = 0; i < 1024; ++i) {
        // The bound is tested before `meta` is indexed, as the vector was cut to the file's size
        // and has no bytes beyond it.
        ASSERT_EQ(counters[i], i < c.counter_bytes_kept ? meta[13 + i] : 0) << i;
    }
    for (size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(flash->bad_blocks[i], i < c.flag_bytes_kept ? meta[1037 + i] : 0) << i;
    }
    // Missing high bytes count as zero. With 1295 bytes, the two kept are 39 and 40, which gives
    // 0x2827.
    uint32_t want_total = 0;
    for (size_t i = 0; i < c.total_bytes_kept; ++i)
        want_total |= uint32_t{meta[1293 + i]} << (8 * i);
    EXPECT_EQ(flash->total_erase_count, want_total);
    // The cut file is written again so that the direct load meets it, whatever the start left at
    // that path.
    write_bytes(meta_path, meta);
    EXPECT_EQ(flash_load_metadata(flash), FLASH_ERR_FILE);
}

INSTANTIATE_TEST_SUITE_P(Table, FlashMetadataCut,
                         ::testing::Values(CutCase{"InsideCounters", 500, 487, 0, 0},
                                           CutCase{"InsideFlags", 1100, 1024, 63, 0},
                                           CutCase{"InsideTotal", 1295, 1024, 256, 2},
                                           CutCase{"InsideMagic", 10, 0, 0, 0}),
                         rn8209_test::CaseName());

TEST_F(FlashImage, SaveAllReportsTheDataFileFailureFirst) {
    ASSERT_NE(init(), nullptr);
    // The directory "missing" does not exist, so no file can be created there and this save has to
    // fail.
    snprintf(flash->data_file_path, FLASH_PATH_SIZE, "%s", dir.file("missing/data.bin").c_str());
    // Makes the metadata differ from what the start wrote, so an unchanged file cannot pass for a
    // saved one.
    flash->erase_counts[1] = 3;
    EXPECT_EQ(flash_save_all(flash), FLASH_ERR_FILE);
    std::vector<uint8_t> want = fresh_metadata();
    put_le32(want, 13 + 4, 3);
    EXPECT_EQ(read_bytes(meta_path), want) << "the metadata is saved all the same";
    // Now only the metadata path is bad, which shows that either failure alone reaches the result.
    // Both paths are put back before the last save and TearDown().
    snprintf(flash->data_file_path, FLASH_PATH_SIZE, "%s", data_path.c_str());
    snprintf(flash->meta_file_path, FLASH_PATH_SIZE, "%s", dir.file("missing/meta.bin").c_str());
    EXPECT_EQ(flash_save_all(flash), FLASH_ERR_FILE);
    snprintf(flash->meta_file_path, FLASH_PATH_SIZE, "%s", meta_path.c_str());
    EXPECT_EQ(flash_save_all(flash), FLASH_OK);
}

// A save cut short (a full disk, a crash) must leave the previous image whole.
TEST_F(FlashImage, InterruptedSavesKeepThePreviousImages) {
    ASSERT_NE(init(), nullptr);
    ASSERT_EQ(flash_write_byte(flash, 0, 0x00), FLASH_OK);
    ASSERT_EQ(flash_save_all(flash), FLASH_OK);
    const std::vector<uint8_t> data_before = read_bytes(data_path);
    const std::vector<uint8_t> meta_before = read_bytes(meta_path);

    // The device now differs from both files: byte 0 is 0xFF again and the erase counts went up. A
    // save that got through would therefore be seen.
    ASSERT_EQ(flash_erase_sector(flash, 0), FLASH_OK);
    // From no byte at all to one byte short of the whole image. The limit is set anew for each
    // save and lifted before the file is read back.
    for (long long limit : {0LL, 1LL, 4096LL, FLASH_TOTAL_SIZE - 1LL}) {
        SCOPED_TRACE(limit);
        kernel_file_fail_writes_after(limit);
        EXPECT_EQ(flash_save_data(flash), FLASH_ERR_FILE);
        kernel_file_fail_writes_after(-1);
        EXPECT_EQ(read_bytes(data_path), data_before);
    }
    // Cuts before anything, right after the magic, among the counters, and just before the last
    // byte.
    for (long long limit : {0LL, 13LL, 600LL, FLASH_META_FILE_SIZE - 1LL}) {
        SCOPED_TRACE(limit);
        kernel_file_fail_writes_after(limit);
        EXPECT_EQ(flash_save_metadata(flash), FLASH_ERR_FILE);
        kernel_file_fail_writes_after(-1);
        EXPECT_EQ(read_bytes(meta_path), meta_before);
    }
    EXPECT_EQ(dir.names().size(), 2u) << "the failed temporary files are removed";

    // The same device saves once the limit is gone, so the failed attempts lost none of its
    // unsaved changes.
    EXPECT_EQ(flash_save_all(flash), FLASH_OK);
    EXPECT_EQ(read_bytes(data_path), std::vector<uint8_t>(FLASH_TOTAL_SIZE, 0xFF));
    EXPECT_NE(read_bytes(meta_path), meta_before);
}

TEST_F(FlashImage, MissingDeviceOrPath) {
    EXPECT_EQ(flash_load_data(nullptr), FLASH_ERR_PARAM);
    EXPECT_EQ(flash_save_data(nullptr), FLASH_ERR_PARAM);
    EXPECT_EQ(flash_load_metadata(nullptr), FLASH_ERR_PARAM);
    EXPECT_EQ(flash_save_metadata(nullptr), FLASH_ERR_PARAM);
    EXPECT_EQ(flash_save_all(nullptr), FLASH_ERR_PARAM);
    flash_deinit(nullptr);

    ASSERT_NE(init(), nullptr);
    // The start created this file; a direct load reports its absence and does not fall back to an
    // erased image.
    std::remove(data_path.c_str());
    EXPECT_EQ(flash_load_data(flash), FLASH_ERR_FILE);
    // An empty path in the device is an error for each of these calls, whereas flash_init()
    // replaces an empty argument with its default name.
    flash->data_file_path[0] = '\0';
    flash->meta_file_path[0] = '\0';
    EXPECT_EQ(flash_load_data(flash), FLASH_ERR_FILE);
    EXPECT_EQ(flash_save_data(flash), FLASH_ERR_FILE);
    EXPECT_EQ(flash_load_metadata(flash), FLASH_ERR_FILE);
    EXPECT_EQ(flash_save_metadata(flash), FLASH_ERR_FILE);
}

TEST_F(FlashImage, DefaultPathsAndLongPaths) {
    // The default names are relative, so without this the images would land wherever the tests
    // were started.
    const WorkingDirectory inside(dir.file(""));
    ASSERT_TRUE(inside.ok());
    nor_flash_t *defaults = flash_init(nullptr, "");
    ASSERT_NE(defaults, nullptr);
    EXPECT_STREQ(defaults->data_file_path, "flash_data.bin");
    EXPECT_STREQ(defaults->meta_file_path, "flash_meta.bin");
    EXPECT_EQ(read_bytes("flash_data.bin").size(), FLASH_TOTAL_SIZE);
    EXPECT_EQ(read_bytes("flash_meta.bin"), fresh_metadata());
    flash_deinit(defaults);

    const std::string long_name(300, 'x');
    // Both names are cut to the same 254 characters and so name one file; only the stored paths
    // are checked here, not what is saved.
    nor_flash_t *cut = flash_init(long_name.c_str(), long_name.c_str());
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(std::string(cut->data_file_path), long_name.substr(0, 254));
    EXPECT_EQ(std::string(cut->meta_file_path), long_name.substr(0, 254));
    flash_deinit(cut);
}

// A file name of the longest kept length is a valid name; the temporary file beside it must not
// need a longer one.
TEST_F(FlashImage, LongestFileNamesAreSaved) {
    const WorkingDirectory inside(dir.file(""));
    ASSERT_TRUE(inside.ok());
    // File names are commonly limited to 255 bytes, and 254 plus ".tmp" would be 258. The two
    // letters keep the images in separate files.
    const std::string data_name(254, 'd');
    const std::string meta_name(254, 'm');
    nor_flash_t *longest = flash_init(data_name.c_str(), meta_name.c_str());
    ASSERT_NE(longest, nullptr);
    EXPECT_EQ(read_bytes(data_name).size(), FLASH_TOTAL_SIZE);
    EXPECT_EQ(read_bytes(meta_name), fresh_metadata());
    // The start has already created both files, so this change takes the save over an existing
    // image as well.
    EXPECT_EQ(flash_write_byte(longest, 3, 0x00), FLASH_OK);
    EXPECT_EQ(flash_save_all(longest), FLASH_OK);
    flash_deinit(longest);
    const std::vector<uint8_t> data = read_bytes(data_name);
    ASSERT_EQ(data.size(), FLASH_TOTAL_SIZE);
    EXPECT_EQ(data[3], 0x00);
    EXPECT_EQ(dir.names().size(), 2u) << "no temporary file stays behind";
}

TEST_F(FlashImage, DeinitSavesBothFiles) {
    ASSERT_NE(init(), nullptr);
    // The last byte of the 1 MiB image, in a different sector from the one erased next.
    ASSERT_EQ(flash_write_byte(flash, 0xFFFFF, 0x5A), FLASH_OK);
    ASSERT_EQ(flash_erase_sector(flash, 0x1000), FLASH_OK);
    flash_deinit(flash);
    flash = nullptr;
    EXPECT_EQ(read_bytes(data_path).back(), 0x5A);
    // The low byte of sector 1's counter, then that of the total, each 1 after a single erase.
    EXPECT_EQ(read_bytes(meta_path)[13 + 4], 1);
    EXPECT_EQ(read_bytes(meta_path)[1293], 1);
}

// Each of the six allocations (the device, its three arrays, what its files hold) may fail;
// nothing stays allocated and no file is written.
TEST_F(FlashImage, AllocationFailureYieldsNullAndFreesEverything) {
    // Measured first, so that blocks already live are not counted as leaks.
    const long live_before = kernel_alloc_live_blocks();
    // With n allowed, allocation n + 1 is the one that fails, so 0 to 5 covers each of the six in
    // turn.
    for (long allowed = 0; allowed < 6; ++allowed) {
        SCOPED_TRACE(allowed);
        kernel_alloc_fail_after(allowed);
        EXPECT_EQ(flash_init(data_path.c_str(), meta_path.c_str()), nullptr);
        kernel_alloc_fail_after(-1);
        EXPECT_EQ(kernel_alloc_live_blocks(), live_before);
    }
    // Checked after all the rounds: even a failure at the last allocation comes before any image
    // or temporary file is created.
    EXPECT_TRUE(dir.names().empty());
}

}  // namespace
