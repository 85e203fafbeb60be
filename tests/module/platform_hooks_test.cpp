// The hooks the module binds into the driver: CRC-32, sleep and the flash.
#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "module_bench.h"

namespace {

using rn8209_test::ModuleBench;

// Checks the CRC against published CRC-32 vectors: "123456789" is the customary check string, with
// 0xCBF43926 as its result. Every input goes in as pointer and length, so no terminator is
// counted.
TEST(CrcHook, IsTheStandardCrc32) {
    struct Case {
        std::string input;
        uint32_t crc;
    };
    const std::vector<Case> cases = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kernel_crc_cb(reinterpret_cast<const uint8_t *>(c.input.data()),
                                static_cast<uint32_t>(c.input.size())),
                  c.crc)
            << c.input;
    }
    // A zero byte does alter a CRC-32, so the result 0 here shows that the length argument, not
    // the buffer, decides what is read.
    const std::array<uint8_t, 256> zeros{};
    EXPECT_EQ(kernel_crc_cb(zeros.data(), 0), 0u);
}

TEST(SleepHook, SleepsTheGivenMilliseconds) {
    // The clock has to exist before the first sleep. It is read once at the end, so 65885 proves
    // all three calls together: 0 adds nothing, and 65535, the largest 16-bit value, is not cut
    // short.
    rn8209_test::VirtualClock clock;
    kernel_sleep_cb(350);
    kernel_sleep_cb(0);
    kernel_sleep_cb(65535);
    EXPECT_EQ(clock.now_ms(), 350u + 65535u);
}

// A plain TEST skips the load() that FlashHooks::SetUp runs, which is why the pointer can still be
// null; the assertion stops the test if that precondition does not hold.
TEST(FlashHooksWithoutFlash, AnswerMinusOne) {
    ASSERT_EQ(meter_flash, nullptr);
    std::array<uint8_t, 4> buf{};
    EXPECT_EQ(flash_read_cb(0, buf.data(), 4), -1);
    EXPECT_EQ(flash_write_cb(0, buf.data(), 4), -1);
    // With a flash present a write of length 0 succeeds, so this -1 shows that the missing flash
    // outranks the empty length.
    EXPECT_EQ(flash_write_cb(0, buf.data(), 0), -1);
    EXPECT_EQ(flash_erase_cb(0), -1);
}

class FlashHooks : public ModuleBench {
  protected:
    void SetUp() override {
        ModuleBench::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so the failure must
        // be asked for here before going on.
        if (HasFatalFailure())
            return;
        load();
        ASSERT_NE(meter_flash, nullptr);
        // The tests need every byte erased, because programming can only clear bits and untouched
        // bytes are recognised by 0xFF.
        std::memset(meter_flash->memory, 0xFF, FLASH_TOTAL_SIZE);  // whatever the start wrote
    }
    // Counts up from 1 and wraps after 255, so the byte at index 255 is 0. Shifted or swapped
    // pages therefore show up within any 256 bytes.
    static std::vector<uint8_t> pattern(size_t length) {
        std::vector<uint8_t> data(length);
        std::iota(data.begin(), data.end(), uint8_t{1});
        return data;
    }
    // Copies straight from the flash memory, bypassing flash_read_cb; the caller must keep address
    // + length within FLASH_TOTAL_SIZE.
    static std::vector<uint8_t> flash_bytes(uint32_t address, size_t length) {
        return {meter_flash->memory + address, meter_flash->memory + address + length};
    }
};

TEST_F(FlashHooks, WriteSplitsAtPageBoundariesAndStopsAtTheFirstFailure) {
    struct Case {
        const char *name;
        uint32_t address;
        uint16_t length;
        int bad_sector;  // -1: none
        int32_t result;
        uint16_t written;  // leading bytes that must hold the data
    };
    // From 0x0FF0 only 16 bytes fit below 0x1000, where sector 1 begins, so a bad sector 1 leaves
    // 16 bytes written. From 0xFFFF0, 16 bytes remain below the top at 0x100000.
    const std::vector<Case> cases = {
        {"within one page", 0x0010, 0x20, -1, 0, 0x20},
        {"three pages", 0x00F0, 0x120, -1, 0, 0x120},
        {"across a sector", 0x0FF0, 300, -1, 0, 300},
        {"into a bad sector", 0x0FF0, 300, 1, -1, 16},
        {"into a bad first sector", 0x0FF0, 300, 0, -1, 0},
        {"whole sector", 0x3000, 4096, -1, 0, 4096},
        {"past the top", 0xFFFF0, 0x20, -1, -1, 16},
    };
    for (const Case &c : cases) {
        // Several cases share address 0x0FF0, so both the data and the bad-sector marks of the
        // previous case have to go first.
        std::memset(meter_flash->memory, 0xFF, FLASH_TOTAL_SIZE);
        std::memset(meter_flash->bad_blocks, 0, FLASH_SECTOR_COUNT);
        if (c.bad_sector >= 0)
            meter_flash->bad_blocks[c.bad_sector] = 1;
        const std::vector<uint8_t> data = pattern(c.length);
        EXPECT_EQ(flash_write_cb(c.address, data.data(), c.length), c.result) << c.name;
        // Clips the range so that the case past the top does not make flash_bytes read outside the
        // memory.
        const size_t in_range = std::min<size_t>(c.length, FLASH_TOTAL_SIZE - c.address);
        const std::vector<uint8_t> after = flash_bytes(c.address, in_range);
        const std::vector<uint8_t> expected_written(data.begin(), data.begin() + c.written);
        EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + c.written), expected_written)
            << c.name;
        EXPECT_TRUE(std::all_of(after.begin() + c.written, after.end(),
                                [](uint8_t b) { return b == 0xFF; }))
            << c.name << ": bytes after the failure were written";
        // The byte just below the start must stay erased; no address in the table is 0, so the
        // subtraction cannot wrap.
        EXPECT_EQ(meter_flash->memory[c.address - 1], 0xFF) << c.name;
    }
    std::memset(meter_flash->bad_blocks, 0, FLASH_SECTOR_COUNT);
}

TEST_F(FlashHooks, WriteOfNothingSucceedsAndWritesNothing) {
    const std::vector<uint8_t> data = pattern(4);
    EXPECT_EQ(flash_write_cb(0x100, data.data(), 0), 0);
    EXPECT_EQ(flash_bytes(0x100, 4), std::vector<uint8_t>(4, 0xFF));
}

TEST_F(FlashHooks, ReadAndEraseForwardToTheFlash) {
    const std::vector<uint8_t> data = pattern(300);
    ASSERT_EQ(flash_write_cb(0x2080, data.data(), 300), 0);
    std::vector<uint8_t> back(300);
    EXPECT_EQ(flash_read_cb(0x2080, back.data(), 300), 0);
    EXPECT_EQ(back, data);
    const uint8_t all_ones = 0xFF;
    // The byte at 0x2080 holds 1, so writing 0xFF would have to raise seven cleared bits.
    EXPECT_EQ(flash_write_cb(0x2080, &all_ones, 1), -1) << "programming cannot set bits";
    // 0x2FFF is the last byte of sector 2, yet the whole range from 0x2000 is erased: any address
    // inside a sector selects it.
    EXPECT_EQ(flash_erase_cb(0x2FFF), 0);
    EXPECT_EQ(flash_bytes(0x2000, 4096), std::vector<uint8_t>(4096, 0xFF));
    EXPECT_EQ(flash_read_cb(0x100000, back.data(), 4), -1);
    // The marks are indexed by sector number: 0x2000 / 4096 = 2.
    meter_flash->bad_blocks[2] = 1;
    EXPECT_EQ(flash_erase_cb(0x2000), -1);
    meter_flash->bad_blocks[2] = 0;
}

}  // namespace
