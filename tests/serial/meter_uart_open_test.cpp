// Opening and closing the meter serial port: results, log lines, and the port's line settings.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kernel_log.h"
#include "serial/meter_uart.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

namespace {

using rn8209_test::LogCapture;
using rn8209_test::TempDir;
using rn8209_test::VirtualClock;

const std::string kOpenedSuffix =
    " opened (波特率由 init_termios 决定, serial core 默认 9600 8N1)\n";

class MeterUartOpen : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    void TearDown() override { meter_uart_close(); }
    std::string make_file(const std::string &name, const std::string &content = "") {
        const std::string path = dir_.file(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string read_file(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    VirtualClock clock_;
    LogCapture log_;
    TempDir dir_{"meter_uart_open."};
};

TEST_F(MeterUartOpen, NullOrEmptyPathIsInvalidAndLogsNothing) {
    for (const char *path : {static_cast<const char *>(nullptr), ""}) {
        EXPECT_EQ(meter_uart_open(path), -EINVAL);
        EXPECT_FALSE(meter_uart_is_open());
    }
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(MeterUartOpen, FailureLogsPathAndErrorNumber) {
    struct Case {
        std::string path;
        int error;
    };
    const std::vector<Case> cases = {
        {dir_.file("missing/port"), -ENOENT},
        {dir_.path(), -EISDIR},
    };
    for (const Case &c : cases) {
        log_.clear();
        EXPECT_EQ(meter_uart_open(c.path.c_str()), c.error) << c.path;
        EXPECT_FALSE(meter_uart_is_open());
        ASSERT_EQ(log_.records().size(), 1u);
        EXPECT_EQ(log_.records()[0].level, 3);
        EXPECT_EQ(log_.records()[0].text,
                  "meter_uart: open " + c.path + " failed, err=" + std::to_string(c.error) + "\n");
    }
}

TEST_F(MeterUartOpen, OpenLogsOnceAndASecondOpenKeepsTheFirstPort) {
    const std::string first = make_file("first");
    const std::string second = make_file("second");
    ASSERT_EQ(meter_uart_open(first.c_str()), 0);
    EXPECT_TRUE(meter_uart_is_open());
    ASSERT_EQ(log_.records().size(), 1u);
    EXPECT_EQ(log_.records()[0].level, 6);
    EXPECT_EQ(log_.records()[0].text, "meter_uart: " + first + kOpenedSuffix);

    EXPECT_EQ(meter_uart_open(second.c_str()), 0);
    EXPECT_EQ(log_.records().size(), 1u);
    const uint8_t byte = 0x5A;
    EXPECT_EQ(meter_uart_io().write(&byte, 1), 1);
    EXPECT_EQ(read_file(first), "\x5A");
    EXPECT_EQ(read_file(second), "");
}

TEST_F(MeterUartOpen, CloseLogsOnlyWhenThePortWasOpen) {
    ASSERT_EQ(meter_uart_open(make_file("port").c_str()), 0);
    log_.clear();
    meter_uart_close();
    EXPECT_FALSE(meter_uart_is_open());
    ASSERT_EQ(log_.records().size(), 1u);
    EXPECT_EQ(log_.records()[0].level, 6);
    EXPECT_EQ(log_.records()[0].text, "meter_uart: closed\n");
    meter_uart_close();
    EXPECT_EQ(log_.records().size(), 1u);
}

TEST_F(MeterUartOpen, ReopeningStartsBothPositionsAtZero) {
    const std::string path = make_file("port", "abcd");
    ASSERT_EQ(meter_uart_open(path.c_str()), 0);
    std::array<uint8_t, 2> got{};
    EXPECT_EQ(meter_uart_io().read(got.data(), 2), 2);
    const std::array<uint8_t, 2> two = {'X', 'Y'};
    EXPECT_EQ(meter_uart_io().write(two.data(), 2), 2);
    meter_uart_close();
    EXPECT_EQ(read_file(path), "XYcd");

    ASSERT_EQ(meter_uart_open(path.c_str()), 0);
    EXPECT_EQ(meter_uart_io().read(got.data(), 2), 2);
    EXPECT_EQ(got[0], 'X');
    EXPECT_EQ(got[1], 'Y');
    const uint8_t z = 'Z';
    EXPECT_EQ(meter_uart_io().write(&z, 1), 1);
    EXPECT_EQ(read_file(path), "ZYcd");
}

TEST_F(MeterUartOpen, APathThatIsNoTerminalIsUsedAsItIs) {
    ASSERT_EQ(meter_uart_open("/dev/null"), 0);
    EXPECT_TRUE(meter_uart_is_open());
    const uint8_t byte = 1;
    EXPECT_EQ(meter_uart_io().write(&byte, 1), 1);
}

// A pseudo-terminal pair whose slave starts in the default cooked mode, as a real port does.
class CookedPty {
  public:
    CookedPty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            slave_path_ = ptsname(master_);
            // A second handle on the slave, to inspect its settings and wait for its input.
            slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        }
    }
    ~CookedPty() {
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
    }
    CookedPty(const CookedPty &) = delete;
    CookedPty &operator=(const CookedPty &) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    const std::string &slave_path() const { return slave_path_; }
    int master() const { return master_; }
    int slave() const { return slave_; }

    // Bytes that reach the master within wait_ms, up to want bytes.
    std::vector<uint8_t> drain_master(size_t want, int wait_ms) const {
        std::vector<uint8_t> out;
        pollfd p{master_, POLLIN, 0};
        while (out.size() < want && poll(&p, 1, wait_ms) > 0) {
            std::array<uint8_t, 64> chunk{};
            const ssize_t got = read(master_, chunk.data(), chunk.size());
            if (got <= 0)
                break;
            out.insert(out.end(), chunk.begin(), chunk.begin() + got);
        }
        return out;
    }
    bool wait_slave_input(int wait_ms) const {
        pollfd p{slave_, POLLIN, 0};
        return poll(&p, 1, wait_ms) > 0;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

TEST_F(MeterUartOpen, TerminalIsPutInRawModeAt9600Baud8N1) {
    CookedPty pty;
    ASSERT_TRUE(pty.ok());
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u) << "the slave must start cooked for this test";

    ASSERT_EQ(meter_uart_open(pty.slave_path().c_str()), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST_F(MeterUartOpen, ATerminalWithNothingWaitingSaysNoDataYet) {
    CookedPty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(meter_uart_open(pty.slave_path().c_str()), 0);
    std::array<uint8_t, 4> reply{};
    const uint64_t before = clock_.now_ms();
    EXPECT_EQ(meter_uart_io().read(reply.data(), 4), 0);
    EXPECT_EQ(clock_.now_ms() - before, 10u) << "no data yet (-11) costs the 10 ms pause";
}

TEST_F(MeterUartOpen, BinaryFramesCrossATerminalUnchangedAndUnechoed) {
    CookedPty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(meter_uart_open(pty.slave_path().c_str()), 0);
    const meter_uart_io_t io = meter_uart_io();

    // Line feed, carriage return and the control characters a cooked tty acts on.
    const std::vector<uint8_t> frame = {0x0A, 0x0D, 0x03, 0x04, 0x11, 0x13, 0x15, 0x7F, 0xEA, 0x00};
    ASSERT_EQ(write(pty.master(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(pty.wait_slave_input(2000));
    std::vector<uint8_t> got(frame.size());
    EXPECT_EQ(io.read(got.data(), static_cast<uint8_t>(got.size())), frame.size());
    EXPECT_EQ(got, frame);
    EXPECT_TRUE(pty.drain_master(1, 50).empty()) << "the port echoed its input";

    const std::vector<uint8_t> command = {0x0A, 0x0D, 0x8A, 0x7F};
    EXPECT_EQ(io.write(command.data(), static_cast<uint8_t>(command.size())), command.size());
    EXPECT_EQ(pty.drain_master(command.size(), 2000), command);
    EXPECT_TRUE(pty.drain_master(1, 50).empty()) << "the port rewrote its output";
}

}  // namespace
