// Writing and reading through the meter serial port: pacing, the read loop and its errors.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kernel_file.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_time.h"
#include "pty_pair.h"
#include "serial/meter_uart.h"
#include "support/chip_frames.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

namespace {

using rn8209_test::Bytes;
using rn8209_test::joined;
using rn8209_test::LogCapture;
using rn8209_test::PtyPair;
using rn8209_test::read_frame;
using rn8209_test::reply_frame;
using rn8209_test::TempDir;
using rn8209_test::VirtualClock;
using rn8209_test::write_frame;

// The chip frames these tests put on the line, by register name.
const Bytes kDeviceIdRead = read_frame(RN8209_REG_DEVICE_ID);
const Bytes kDeviceIdReply = reply_frame(RN8209_REG_DEVICE_ID, 0x820900);
const Bytes kStatusRead = read_frame(RN8209_REG_SYS_STATUS);
const Bytes kStatusReply = reply_frame(RN8209_REG_SYS_STATUS, 0x10);  // writes enabled
const Bytes kSysconWrite = write_frame(RN8209_REG_SYSCON, 0x0316);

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
        meter_uart_set_pacing(METER_UART_PACING_FIXED);
        kernel_file_fail_writes_after(-1);
        kernel_file_fail_reads_with(0);
    }
    size_t count_logged(int level, const std::string &text) const {
        const auto &records = log_.records();
        return static_cast<size_t>(
            std::count_if(records.begin(), records.end(),
                          [&](const auto &r) { return r.level == level && r.text == text; }));
    }
    size_t warnings_of_read_errors() const { return count_logged(4, "meter_uart: read err=-22\n"); }

    VirtualClock clock_;
    LogCapture log_;
    TempDir dir_{"meter_uart_io."};
    const meter_uart_io_t io_ = meter_uart_io();
};

TEST_F(MeterUartIo, WritePausesAfterEveryFrameButNotForNothing) {
    enum class Port { open, full, lost, closed };
    struct Case {
        const char *name;
        Port port;
        uint8_t count;
        uint8_t result;
        uint64_t pause_ms;
    };
    const std::array<Case, 5> cases = {{
        {"frame", Port::open, 3, 3, 100},
        {"failed write (line full)", Port::full, 3, 0, 100},
        {"lost port", Port::lost, 3, 0, 0},
        {"count 0", Port::open, 0, 0, 0},
        {"closed port", Port::closed, 3, 0, 0},
    }};
    const Bytes &frame = rn8209_test::kEnableFrame;
    for (const Case &c : cases) {
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        if (c.port != Port::closed) {
            ASSERT_EQ(meter_uart_open(pty.slave_path().c_str()), 0);
        }
        if (c.port == Port::full)
            pty.fill_towards_master();
        if (c.port == Port::lost)
            pty.close_master();
        const uint64_t before = clock_.now_ms();
        EXPECT_EQ(io_.write(frame.data(), c.count), c.result) << c.name;
        EXPECT_EQ(clock_.now_ms() - before, c.pause_ms) << c.name;
        meter_uart_close();
    }
}

TEST_F(MeterUartIo, EachWriteSendsTheWholeFrameInOrder) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(meter_uart_open(pty.slave_path().c_str()), 0);
    EXPECT_EQ(io_.write(kSysconWrite.data(), 4), 4);
    EXPECT_EQ(io_.write(kStatusRead.data(), 1), 1);
    EXPECT_EQ(clock_.now_ms(), 200u);
    EXPECT_EQ(pty.drain_master(5, 2000), joined({kSysconWrite, kStatusRead}));
}

TEST_F(MeterUartIo, ReadGathersShortPiecesAndPausesOnlyWhenTheLineRunsDry) {
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> packets;
        uint8_t request;
        std::vector<uint8_t> expected;
        uint64_t pause_ms;
    };
    const Bytes reply = reply_frame(RN8209_REG_VOLTAGE_RMS, 0x123456);
    const Bytes first_byte(reply.begin(), reply.begin() + 1);
    const Bytes first_two(reply.begin(), reply.begin() + 2);
    const Bytes last_three(reply.begin() + 1, reply.end());
    const std::vector<Case> cases = {
        {"1 then 3 bytes", {first_byte, last_three}, 4, reply, 0},
        {"whole reply", {kStatusReply}, 2, kStatusReply, 0},
        {"2 of 4, then no data", {first_two}, 4, first_two, 10},
        {"no data at all", {}, 4, {}, 10},
        {"1, 1, then no data", {{0x01}, {0x02}}, 3, {0x01, 0x02}, 10},  // any bytes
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
    ASSERT_EQ(meter_uart_open("/dev/null"), 0);
    std::array<uint8_t, 4> buf{};
    EXPECT_EQ(io_.read(buf.data(), 4), 0);
    EXPECT_EQ(clock_.now_ms(), 0u);
    EXPECT_EQ(meter_uart_state(), METER_UART_OPEN) << "end of data alone is no loss";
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
    kernel_clock_advance_ns(6'000'000'000ull);
    ASSERT_EQ(meter_uart_open("/dev/null"), 0);
    kernel_file_fail_reads_with(-EINVAL);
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
    EXPECT_EQ(meter_uart_state(), METER_UART_OPEN) << "such errors do not lose the port";
}

// The line holds stale bytes (a late reply, noise): the next frame discards and counts them,
// and the reply read after it is the one that followed the frame.
TEST_F(MeterUartIo, EveryFrameStartsOnAnEmptyLine) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(meter_uart_open(pty.slave_path().c_str()), 0);
    const uint64_t discarded_before = meter_uart_stats().discarded_bytes;
    ASSERT_TRUE(pty.send({kDeviceIdReply.begin() + 1, kDeviceIdReply.end()}));  // a late rest
    EXPECT_EQ(io_.write(kDeviceIdRead.data(), 1), 1);
    EXPECT_EQ(meter_uart_stats().discarded_bytes - discarded_before, 3u);
    EXPECT_EQ(pty.drain_master(1, 2000), kDeviceIdRead);

    ASSERT_TRUE(pty.send(kDeviceIdReply));
    Bytes reply(4);
    EXPECT_EQ(io_.read(reply.data(), 4), 4);
    EXPECT_EQ(reply, kDeviceIdReply);
}

// More bytes than the reply asked for: one of them does not belong to it, and nobody can say
// which. The reply is refused and nothing of it is left for the next transaction.
TEST_F(MeterUartIo, AReplyWithExtraBytesIsRefusedAndLeavesNothingBehind) {
    struct Case {
        const char *name;
        meter_uart_pacing_t pacing;
    };
    for (const Case &c : {Case{"fixed pacing", METER_UART_PACING_FIXED},
                          Case{"reply pacing", METER_UART_PACING_REPLY}}) {
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        meter_uart_set_pacing(c.pacing);
        ASSERT_EQ(meter_uart_open(pty.slave_path().c_str()), 0) << c.name;
        const meter_uart_stats_t before = meter_uart_stats();
        ASSERT_EQ(io_.write(kDeviceIdRead.data(), 1), 1);
        ASSERT_TRUE(pty.send(joined({{0x00}, kDeviceIdReply})));  // a noise byte, then the reply
        kernel_clock_advance_ns(200'000'000ull);  // long after the wire could carry it all
        std::array<uint8_t, 4> reply{};
        EXPECT_EQ(io_.read(reply.data(), 4), 0) << c.name;
        const meter_uart_stats_t after = meter_uart_stats();
        EXPECT_EQ(after.refused_replies - before.refused_replies, 1u) << c.name;
        EXPECT_EQ(after.discarded_bytes - before.discarded_bytes, 5u) << c.name;
        ASSERT_EQ(io_.write(kDeviceIdRead.data(), 1), 1);
        EXPECT_EQ(meter_uart_stats().discarded_bytes, after.discarded_bytes) << c.name;
        meter_uart_close();
    }
}

// A reply that fails its sum check may be shifted by a byte still on its way: the next frame
// waits until the line has been quiet for 200 ms and drops what came meanwhile. One that stops
// short still owes the rest of its bytes: the next frame waits for them, up to 3 s of quiet.
TEST_F(MeterUartIo, AfterABrokenReplyTheNextFrameWaitsForAQuietLine) {
    struct Case {
        const char *name;
        Bytes reply;  // to the read of DEVICE_ID
        uint8_t asked;
        uint64_t quiet_wait_ms;
    };
    Bytes flipped = kDeviceIdReply;
    flipped[0] ^= 0x01;
    const std::vector<Case> cases = {
        {"sound reply", kDeviceIdReply, 4, 0},
        {"sum check fails", flipped, 4, 200},
        {"reply stops short", {kDeviceIdReply.begin(), kDeviceIdReply.begin() + 2}, 4, 3000},
    };
    for (const Case &c : cases) {
        PtyPair pty;
        ASSERT_TRUE(pty.ok());
        ASSERT_EQ(meter_uart_open(pty.slave_path().c_str()), 0) << c.name;
        ASSERT_EQ(io_.write(kDeviceIdRead.data(), 1), 1);
        ASSERT_TRUE(pty.send(c.reply));
        std::array<uint8_t, 4> reply{};
        io_.read(reply.data(), c.asked);
        const uint64_t before = clock_.now_ms();
        ASSERT_EQ(io_.write(kDeviceIdRead.data(), 1), 1);
        EXPECT_EQ(clock_.now_ms() - before, c.quiet_wait_ms + 100) << c.name;
        meter_uart_close();
    }
}

// With reply pacing a reply that is complete sooner after the command than the wire can carry
// command and reply was sent before the command: a late answer to an earlier one.
TEST_F(MeterUartIo, ReplyPacingRefusesAReplyFasterThanTheWire) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    meter_uart_set_pacing(METER_UART_PACING_REPLY);
    ASSERT_EQ(meter_uart_open(pty.slave_path().c_str()), 0);
    const uint64_t refused_before = meter_uart_stats().refused_replies;
    ASSERT_EQ(io_.write(kStatusRead.data(), 1), 1);
    EXPECT_EQ(clock_.now_ms(), 0u) << "a read command is not paused";
    ASSERT_TRUE(pty.send(kStatusReply));
    Bytes reply(2);
    EXPECT_EQ(io_.read(reply.data(), 2), 0);  // 0 ms after the command: sooner than 3 bytes
    EXPECT_EQ(meter_uart_stats().refused_replies - refused_before, 1u);

    ASSERT_EQ(io_.write(kStatusRead.data(), 1), 1);
    kernel_clock_advance_ns(4'000'000ull);  // three bytes at 9600 baud take 3.1 ms
    ASSERT_TRUE(pty.send(kStatusReply));
    EXPECT_EQ(io_.read(reply.data(), 2), 2);
    EXPECT_EQ(reply, kStatusReply);
}

TEST_F(MeterUartIo, ReplyPacingWaitsForTheReplyUntilItsDeadline) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    meter_uart_set_pacing(METER_UART_PACING_REPLY);
    ASSERT_EQ(meter_uart_open(pty.slave_path().c_str()), 0);
    ASSERT_EQ(io_.write(kStatusRead.data(), 1), 1);
    std::array<uint8_t, 2> reply{};
    EXPECT_EQ(io_.read(reply.data(), 2), 0);
    EXPECT_EQ(clock_.now_ms(), 100u) << "no reply: the read gives up 100 ms after the command";

    const uint64_t before = clock_.now_ms();
    ASSERT_EQ(io_.write(kSysconWrite.data(), 4), 4);
    EXPECT_EQ(clock_.now_ms() - before, 6u) << "4 bytes on the wire (4.2 ms) and a 1 ms gap";
}

// A vanished device (here the other end of a pty closes, as when a USB adapter is pulled) is
// reported once as lost; reads and writes then fail at once until the port is reopened.
TEST_F(MeterUartIo, AVanishedPortIsReportedAndCanBeReopened) {
    auto pty = std::make_unique<PtyPair>();
    ASSERT_TRUE(pty->ok());
    const std::string link = dir_.file("ttyRN8209");
    ASSERT_EQ(symlink(pty->slave_path().c_str(), link.c_str()), 0);
    ASSERT_EQ(meter_uart_open(link.c_str()), 0);
    pty->close_slave();
    pty->close_master();

    const uint8_t *command = kDeviceIdRead.data();
    EXPECT_EQ(io_.write(command, 1), 0);
    EXPECT_EQ(meter_uart_state(), METER_UART_LOST);
    EXPECT_EQ(meter_uart_stats().lost_error, -EIO);
    EXPECT_EQ(count_logged(3, "meter_uart: " + link + " lost, err=-5; reopen the port\n"), 1u);
    const uint64_t before = clock_.now_ms();
    std::array<uint8_t, 4> reply{};
    EXPECT_EQ(io_.write(command, 1), 0);
    EXPECT_EQ(io_.read(reply.data(), 4), 0);
    EXPECT_EQ(clock_.now_ms(), before) << "a lost port costs no pause";
    EXPECT_EQ(count_logged(3, "meter_uart: " + link + " lost, err=-5; reopen the port\n"), 1u);

    // The adapter comes back under the same name.
    pty = std::make_unique<PtyPair>();
    ASSERT_TRUE(pty->ok());
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink(pty->slave_path().c_str(), link.c_str()), 0);
    ASSERT_EQ(meter_uart_reopen(), 0);
    EXPECT_EQ(meter_uart_state(), METER_UART_OPEN);
    EXPECT_EQ(meter_uart_stats().lost_error, 0);
    EXPECT_EQ(io_.write(command, 1), 1);
    EXPECT_EQ(pty->drain_master(1, 2000), kDeviceIdRead);
    ASSERT_TRUE(pty->send(kDeviceIdReply));
    EXPECT_EQ(io_.read(reply.data(), 4), 4);
}

TEST_F(MeterUartIo, PacingIsParsedFromItsTwoNames) {
    meter_uart_pacing_t pacing = METER_UART_PACING_REPLY;
    EXPECT_EQ(meter_uart_parse_pacing("fixed", &pacing), 0);
    EXPECT_EQ(pacing, METER_UART_PACING_FIXED);
    EXPECT_EQ(meter_uart_parse_pacing("reply", &pacing), 0);
    EXPECT_EQ(pacing, METER_UART_PACING_REPLY);
    for (const char *bad : {"", "Reply", "fast", "fixed "})
        EXPECT_EQ(meter_uart_parse_pacing(bad, &pacing), -EINVAL) << bad;
    EXPECT_EQ(pacing, METER_UART_PACING_REPLY);
}

}  // namespace
