// The image files under a cut save, with the real driver keeping its pulse counts on a flash that
// lives in them (bound through the power-loss layer of the driver tests): a save writes only what
// changed; a save cut after any byte, and a saving process killed at any moment, leave files that
// load the last completed save or the one in flight; a cut save's data file is the flash as it
// was after some of the save's operations, the one in flight torn.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/rn8209_driver.h"
#include "driver_harness.h"
#include "flash_records.h"
#include "flashsim/nor_flash_simulator.h"
#include "kernel/kernel_file.h"
#include "support/file_contents.h"
#include "support/flash_faults.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using rn8209_test::FlashFaults;
using rn8209_test::make_record;
using rn8209_test::read_bytes;
using rn8209_test::write_bytes;

constexpr uint32_t kSmallRing = 8;   // sectors: 64 slots, wrapping within a short test
constexpr uint32_t kFullRing = 256;  // the meter's 4032 slots

// The driver's pulse counts on a device, reached through the power-loss layer (the newest
// FlashFaults built is the one the hooks reach).
class Ring {
  public:
    Ring(nor_flash_t *flash, uint32_t sectors) : faults_(*flash), sectors_(sectors) { bind(); }
    ~Ring() { rn8209_test::release_bitmap(inst_); }
    Ring(const Ring &) = delete;
    Ring &operator=(const Ring &) = delete;

    // Start-up: the load and the baseline save. The value of the loaded record, or -1 when the
    // load failed or found a damaged record.
    int64_t load() {
        rn8209_test::release_bitmap(inst_);
        bind();
        if (!rn8209_load_pulse_cnt(&inst_))
            return -1;
        const uint32_t value = inst_.record.pulses[0].forward_active;
        if (!rn8209_test::same_record(inst_.record, make_record(value)))
            return -1;
        inst_.state = RN8209_STATE_READY;
        inst_.stash_pending = 1;
        return rn8209_save_pulse_cnt(&inst_) ? value : -1;
    }
    bool clear() {
        inst_.state = RN8209_STATE_READY;
        return rn8209_clear_energy(&inst_);
    }
    bool save(uint32_t value) {
        inst_.record = make_record(value);
        return rn8209_save_pulse_cnt(&inst_);
    }

  private:
    void bind() {
        std::memset(&inst_, 0, sizeof inst_);
        inst_.crc32 = &rn8209_test::standard_crc32;
        inst_.flash_page_size = FlashFaults::kPageSize;
        inst_.flash_sector_size = FLASH_SECTOR_SIZE;
        inst_.flash_sector_count = sectors_;
        inst_.flash_top_address = FLASH_MAX_ADDRESS;
        inst_.read_flash = &FlashFaults::read_hook<uint16_t>;
        inst_.write_flash = &FlashFaults::program_hook<uint16_t>;
        inst_.erase_flash = &FlashFaults::erase_hook;
    }

    FlashFaults faults_;
    uint32_t sectors_;
    rn8209_t inst_{};
};

// A counter of this process's /proc/self/io.
uint64_t io_counter(const std::string &name) {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == name + ":")
            return value;
    }
    return 0;
}

class ImagePowerLoss : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    void TearDown() override { kernel_file_fail_writes_after(-1); }

    // The value the image files load now, as a meter starting from them would (-1: none).
    int64_t value_on_disk(uint32_t sectors) const {
        nor_flash_t *probe = flash_init(data_path.c_str(), meta_path.c_str());
        if (probe == nullptr)
            return -1;
        int64_t value = -1;
        {
            Ring ring(probe, sectors);
            value = ring.load();
        }
        flash_close(probe);
        return value;
    }

    rn8209_test::TempDir dir{"image-power-loss-"};
    std::string data_path = dir.file("data.bin");
    std::string meta_path = dir.file("meta.bin");
    rn8209_test::LogCapture log;  // no save below should log; a failure shows here
};

// The daemon's save: one record and its two bitmap marks, 258 bytes, nothing of the metadata;
// one that starts a record sector erases it first (4096 bytes more, and its erase counter); the
// wrap of the ring erases slot 0's sector and both bitmap copies.
TEST_F(ImagePowerLoss, ASaveWritesOnlyWhatChanged) {
    nor_flash_t *flash = flash_init(data_path.c_str(), meta_path.c_str());
    ASSERT_NE(flash, nullptr);
    uint64_t largest_plain = 0;
    uint64_t largest = 0;
    uint64_t disk_bytes = 0;
    const int saves = 70;
    {
        Ring ring(flash, kSmallRing);
        ASSERT_TRUE(ring.clear());
        ASSERT_EQ(flash_save_all(flash), FLASH_OK);
        ASSERT_EQ(ring.load(), 0);
        const uint64_t disk_before = io_counter("write_bytes");
        for (int i = 1; i <= saves; ++i) {
            const uint32_t erases_before = flash->total_erase_count;
            ASSERT_TRUE(ring.save(static_cast<uint32_t>(i)));
            const uint64_t written_before = io_counter("wchar");
            ASSERT_EQ(flash_save_all(flash), FLASH_OK);
            const uint64_t written = io_counter("wchar") - written_before;
            if (flash->total_erase_count == erases_before) {
                EXPECT_EQ(written, 258u) << "save " << i;
                largest_plain = std::max(largest_plain, written);
            }
            largest = std::max(largest, written);
        }
        disk_bytes = io_counter("write_bytes") - disk_before;
    }
    EXPECT_EQ(read_bytes(data_path),
              std::vector<uint8_t>(flash->memory, flash->memory + FLASH_TOTAL_SIZE));
    EXPECT_LE(largest, 3 * FLASH_SECTOR_SIZE + 258 + FLASH_META_FILE_SIZE);
    std::printf(
        "bytes written per save: %llu (record and marks), at most %llu (the wrap); ; the "
        "kernel wrote %.0f per save to the disk (its write_bytes)\n",
        static_cast<unsigned long long>(largest_plain), static_cast<unsigned long long>(largest),
        static_cast<double>(disk_bytes) / saves);
    EXPECT_EQ(flash_close(flash), FLASH_OK);
    EXPECT_TRUE(log.texts().size() == 3u) << log.joined();  // the three start-up lines
}

// A cut save (here a short write and then failing ones, as a full disk or a killed process
// leaves it) leaves the data file as the flash was after some of the save's operations, the one
// in flight cut short; the next save brings the whole file up to date.
TEST_F(ImagePowerLoss, ACutSaveLeavesTheFlashAsItWasAfterSomeOperations) {
    nor_flash_t *flash = flash_init(data_path.c_str(), meta_path.c_str());
    ASSERT_NE(flash, nullptr);
    const std::vector<uint8_t> base(flash->memory, flash->memory + FLASH_TOTAL_SIZE);
    flash_close(flash);
    struct Operation {
        uint32_t address;
        std::vector<uint8_t> bytes;  // empty: an erase of the sector
    };
    std::vector<uint8_t> record(256);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<uint8_t>(i * 7);
    const std::vector<Operation> operations = {
        {0x5000, {}}, {0x1000, {0x7F}}, {0x5000, record}, {0x3000, {0x7F}}, {0x5000, {0x00}}};
    // The flash after each prefix of the operations, and every cut point of the save.
    std::vector<std::vector<uint8_t>> states = {base};
    for (const Operation &op : operations) {
        std::vector<uint8_t> next = states.back();
        if (op.bytes.empty())
            std::fill_n(next.begin() + op.address, FLASH_SECTOR_SIZE, 0xFF);
        else
            for (size_t i = 0; i < op.bytes.size(); ++i)
                next[op.address + i] &= op.bytes[i];
        states.push_back(next);
    }
    for (long long cut = 0;; cut += cut < 300 || (cut > 4000 && cut < 4400) ? 1 : 61) {
        write_bytes(data_path, base);
        flash = flash_init(data_path.c_str(), meta_path.c_str());
        ASSERT_NE(flash, nullptr);
        for (const Operation &op : operations) {
            if (op.bytes.empty())
                ASSERT_EQ(flash_erase_sector(flash, op.address), FLASH_OK);
            else
                ASSERT_EQ(flash_write_page(flash, op.address, op.bytes.data(),
                                           static_cast<uint32_t>(op.bytes.size())),
                          FLASH_OK);
        }
        kernel_file_fail_writes_after(cut);
        const int saved = flash_save_data(flash);
        kernel_file_fail_writes_after(-1);
        const std::vector<uint8_t> file = read_bytes(data_path);
        ASSERT_EQ(file.size(), FLASH_TOTAL_SIZE);
        // Some prefix of the operations landed; the next one landed its first bytes only.
        bool explained = false;
        for (size_t k = 0; k + 1 <= states.size() && !explained; ++k) {
            if (file == states[k]) {
                explained = true;
                break;
            }
            if (k + 1 == states.size())
                break;
            const Operation &op = operations[k];
            const size_t length = op.bytes.empty() ? FLASH_SECTOR_SIZE : op.bytes.size();
            std::vector<uint8_t> torn = states[k];
            for (size_t landed = 0; landed < length && !explained; ++landed) {
                torn[op.address + landed] = states[k + 1][op.address + landed];
                explained = file == torn;
            }
        }
        EXPECT_TRUE(explained) << "cut after " << cut << " bytes";
        ASSERT_EQ(flash_close(flash), FLASH_OK);
        EXPECT_EQ(read_bytes(data_path), states.back()) << "the save after the cut completes it";
        if (saved == FLASH_OK)
            break;
    }
}

// The cut points of one save: around every sector's worth of bytes (an erase is written as one)
// and around a record and its marks after it.
std::vector<long long> cut_points() {
    std::vector<long long> cuts;
    for (long long sector = 0; sector <= 4; ++sector) {
        for (long long offset : {0, 1, 2, 100, 255, 256, 257, 258, 259, 1000})
            cuts.push_back(sector * FLASH_SECTOR_SIZE + offset);
    }
    return cuts;
}

// Over two passes of a small ring (every sector start and both wraps), each image save is cut
// at many points in a child process; the files it leaves must load the save before it or this
// one, whole.
TEST_F(ImagePowerLoss, EveryCutSaveLoadsTheLastSaveOrTheOneInFlight) {
    nor_flash_t *flash = flash_init(data_path.c_str(), meta_path.c_str());
    ASSERT_NE(flash, nullptr);
    uint32_t completed = 0;
    {
        Ring ring(flash, kSmallRing);
        ASSERT_TRUE(ring.clear());
    }
    ASSERT_EQ(flash_save_all(flash), FLASH_OK);
    int cut_saves = 0;
    for (uint32_t value = 1; value <= 2 * 64 + 4; ++value) {
        {
            Ring ring(flash, kSmallRing);
            ASSERT_EQ(ring.load(), completed);
            ASSERT_TRUE(ring.save(value));
        }
        const std::vector<uint8_t> data_before = read_bytes(data_path);
        const std::vector<uint8_t> meta_before = read_bytes(meta_path);
        for (long long cut : cut_points()) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                kernel_file_fail_writes_after(cut);
                _exit(flash_save_all(flash) == FLASH_OK ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            if (WEXITSTATUS(status) == 0)
                break;  // the save needed fewer bytes
            ++cut_saves;
            const int64_t loaded = value_on_disk(kSmallRing);
            EXPECT_TRUE(loaded == completed || loaded == value)
                << "save of " << value << " cut after " << cut << " bytes loads " << loaded;
            write_bytes(data_path, data_before);
            write_bytes(meta_path, meta_before);
        }
        ASSERT_EQ(flash_save_all(flash), FLASH_OK);
        completed = value;
    }
    EXPECT_EQ(value_on_disk(kSmallRing), completed);
    EXPECT_GT(cut_saves, 1000);
    std::printf("%d cut saves, each loading the last save or the one in flight\n", cut_saves);
    flash_close(flash);
}

// A process that saves in a loop, killed at a random moment 1,000 times; after each kill the
// files load the last save it reported or the one it was making, and the next process goes on
// from there.
TEST_F(ImagePowerLoss, SigkillAtAnyMomentOfASaveLoadsTheLastSaveOrTheOneInFlight) {
    {
        nor_flash_t *flash = flash_init(data_path.c_str(), meta_path.c_str());
        ASSERT_NE(flash, nullptr);
        {
            Ring ring(flash, kFullRing);
            ASSERT_TRUE(ring.clear());
        }
        ASSERT_EQ(flash_close(flash), FLASH_OK);
    }
    std::mt19937 random(23);
    uint32_t completed = 0;
    for (int round = 0; round < 1000; ++round) {
        int reports[2];
        ASSERT_EQ(pipe(reports), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(reports[0]);
            nor_flash_t *flash = flash_init(data_path.c_str(), meta_path.c_str());
            Ring ring(flash, kFullRing);
            int64_t value = ring.load();
            if (value < 0)
                _exit(3);
            for (;;) {
                ++value;
                const auto saved = static_cast<uint32_t>(value);
                if (!ring.save(saved) || flash_save_all(flash) != FLASH_OK)
                    _exit(4);
                if (write(reports[1], &saved, sizeof saved) != sizeof saved)
                    _exit(5);
            }
        }
        close(reports[1]);
        // The kill waits for the first save, so that it lands in the saving loop and not in a
        // start-up that is slow under an emulator.
        uint32_t reported = 0;
        ASSERT_EQ(read(reports[0], &reported, sizeof reported), sizeof reported);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 15000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process ended by itself, status " << status;
        completed = reported;
        while (read(reports[0], &reported, sizeof reported) == sizeof reported)
            completed = reported;
        close(reports[0]);
        const int64_t loaded = value_on_disk(kFullRing);
        ASSERT_TRUE(loaded == completed || loaded == completed + 1)
            << "round " << round << ": loads " << loaded << ", last reported save " << completed;
        completed = static_cast<uint32_t>(loaded);
    }
    std::printf("1000 kills, %u saves in all\n", completed);
}

}  // namespace
