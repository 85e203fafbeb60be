// Writing and reading through the meter serial port: pacing, the read loop and its errors.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kernel_file.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_time.h"
#include "serial/meter_uart.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

namespace {

using rn8209_test::LogCapture;
using rn8209_test::TempDir;
using rn8209_test::VirtualClock;

// A pipe in packet mode: every write on its input end is read back by one read of its own, so a
// test decides exactly how a reply is split across reads. The port opens the output end.
class PacketPipe {
  public:
    PacketPipe() { ok_ = pipe2(fds_.data(), O_DIRECT | O_NONBLOCK | O_CLOEXEC) == 0; }
    ~PacketPipe() {
        if (ok_) {
            close(fds_[0]);
            close(fds_[1]);
        }
    }
    PacketPipe(const PacketPipe &) = delete;
    PacketPipe &operator=(const PacketPipe &) = delete;

    bool ok() const { return ok_; }
    std::string port_path() const { return "/proc/self/fd/" + std::to_string(fds_[0]); }
    bool send(const std::vector<uint8_t> &packet) const {
        return write(fds_[1], packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
    }

  private:
    std::array<int, 2> fds_{-1, -1};
    bool ok_ = false;
};

class MeterUartIo : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    void TearDown() override {
        meter_uart_close();
        kernel_file_fail_writes_after(-1);
    }
    std::string make_file(const std::string &content) const {
        const std::string path = dir_.file("port");
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    size_t warnings_of_read_errors() const {
        const auto &records = log_.records();
        return static_cast<size_t>(std::count_if(records.begin(), records.end(), [](const auto &r) {
            return r.level == 4 && r.text == "meter_uart: read err=-5\n";
        }));
    }

    VirtualClock clock_;
    LogCapture log_;
    TempDir dir_{"meter_uart_io."};
    const meter_uart_io_t io_ = meter_uart_io();
};

TEST_F(MeterUartIo, WritePausesAfterEveryFrameButNotForNothing) {
    struct Case {
        const char *name;
        bool open;
        bool fail_writes;
        uint8_t count;
        uint8_t result;
        uint64_t pause_ms;
    };
    const std::array<Case, 4> cases = {{
        {"frame", true, false, 3, 3, 100},
        {"failed write", true, true, 3, 0, 100},
        {"count 0", true, false, 0, 0, 0},
        {"closed port", false, false, 3, 0, 0},
    }};
    const std::array<uint8_t, 3> frame = {0xEA, 0xE5, 0x30};
    for (const Case &c : cases) {
        if (c.open) {
            ASSERT_EQ(meter_uart_open(make_file("").c_str()), 0);
        }
        kernel_file_fail_writes_after(c.fail_writes ? 0 : -1);
        const uint64_t before = clock_.now_ms();
        EXPECT_EQ(io_.write(frame.data(), c.count), c.result) << c.name;
        EXPECT_EQ(clock_.now_ms() - before, c.pause_ms) << c.name;
        kernel_file_fail_writes_after(-1);
        meter_uart_close();
    }
}

TEST_F(MeterUartIo, EachWriteSendsTheWholeFrameInOrder) {
    const std::string path = make_file("");
    ASSERT_EQ(meter_uart_open(path.c_str()), 0);
    const std::array<uint8_t, 4> first = {0x80, 0x03, 0x16, 0x66};
    const std::array<uint8_t, 1> second = {0x43};
    EXPECT_EQ(io_.write(first.data(), 4), 4);
    EXPECT_EQ(io_.write(second.data(), 1), 1);
    EXPECT_EQ(clock_.now_ms(), 200u);
    std::ifstream in(path, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(written, std::string("\x80\x03\x16\x66\x43", 5));
}

TEST_F(MeterUartIo, ReadGathersShortPiecesAndPausesOnlyWhenTheLineRunsDry) {
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> packets;
        uint8_t request;
        std::vector<uint8_t> expected;
        uint64_t pause_ms;
    };
    const std::vector<Case> cases = {
        {"1 then 3 bytes", {{0x12}, {0x34, 0x56, 0xE4}}, 4, {0x12, 0x34, 0x56, 0xE4}, 0},
        {"whole reply", {{0x10, 0xAC}}, 2, {0x10, 0xAC}, 0},
        {"2 of 4, then no data", {{0x12, 0x34}}, 4, {0x12, 0x34}, 10},
        {"no data at all", {}, 4, {}, 10},
        {"1, 1, then no data", {{0x01}, {0x02}}, 3, {0x01, 0x02}, 10},
    };
    for (const Case &c : cases) {
        PacketPipe pipe;
        ASSERT_TRUE(pipe.ok());
        for (const auto &packet : c.packets)
            ASSERT_TRUE(pipe.send(packet));
        ASSERT_EQ(meter_uart_open(pipe.port_path().c_str()), 0) << c.name;
        std::array<uint8_t, 8> buf{};
        const uint64_t before = clock_.now_ms();
        const uint8_t got = io_.read(buf.data(), c.request);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + got), c.expected) << c.name;
        EXPECT_EQ(clock_.now_ms() - before, c.pause_ms) << c.name;
        meter_uart_close();
    }
}

TEST_F(MeterUartIo, ReadStopsAtEndOfDataWithoutPause) {
    ASSERT_EQ(meter_uart_open(make_file("\x01\x02").c_str()), 0);
    std::array<uint8_t, 4> buf{};
    EXPECT_EQ(io_.read(buf.data(), 4), 2);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x02);
    EXPECT_EQ(io_.read(buf.data(), 4), 0);
    EXPECT_EQ(clock_.now_ms(), 0u);
    EXPECT_TRUE(log_.records().size() == 1u) << "only the open line is expected";
}

TEST_F(MeterUartIo, ReadOfNothingOrOnAClosedPortReturnsAtOnce) {
    std::array<uint8_t, 4> buf{};
    EXPECT_EQ(io_.read(buf.data(), 4), 0);
    PacketPipe pipe;
    ASSERT_TRUE(pipe.ok());
    ASSERT_TRUE(pipe.send({0x01}));
    ASSERT_EQ(meter_uart_open(pipe.port_path().c_str()), 0);
    EXPECT_EQ(io_.read(buf.data(), 0), 0);
    EXPECT_EQ(clock_.now_ms(), 0u);
    EXPECT_EQ(io_.read(buf.data(), 1), 1) << "a read of 0 bytes must not consume input";
}

TEST_F(MeterUartIo, ReadErrorsAreLoggedAtMostTenTimesInFiveSeconds) {
    // Reading the process's own memory at address 0 fails with -EIO every time.
    kernel_clock_advance_ns(6'000'000'000ull);
    ASSERT_EQ(meter_uart_open("/proc/self/mem"), 0);
    std::array<uint8_t, 4> buf{};
    const uint64_t before = clock_.now_ms();
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(io_.read(buf.data(), 4), 0);
    EXPECT_EQ(clock_.now_ms(), before) << "an error other than -11 costs no pause";
    EXPECT_EQ(warnings_of_read_errors(), 10u);

    kernel_clock_advance_ns(4'000'000'000ull);
    EXPECT_EQ(io_.read(buf.data(), 4), 0);
    EXPECT_EQ(warnings_of_read_errors(), 10u) << "still inside the same window";

    kernel_clock_advance_ns(1'100'000'000ull);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(io_.read(buf.data(), 4), 0);
    EXPECT_EQ(warnings_of_read_errors(), 13u);
}

}  // namespace
