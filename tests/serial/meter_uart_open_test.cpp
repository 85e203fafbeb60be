// Opening and closing the meter serial port: results, log lines, and the port's line settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kernel_log.h"
#include "pty_pair.h"
#include "serial/meter_uart.h"
#include "support/file_contents.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

namespace {

using rn8209_test::LogCapture;
using rn8209_test::read_text;
using rn8209_test::TempDir;
using rn8209_test::VirtualClock;
using CookedPty = rn8209_test::PtyPair;

// Appended to the port's path and compared for equality, so the wording, the UTF-8 text and the
// final newline must match the logged line byte for byte. The Chinese part says that init_termios
// decides the baud rate.
const std::string kOpenedSuffix =
    " opened (波特率由 init_termios 决定, serial core 默认 9600 8N1)\n";

// The open functions take no handle: the port is shared by the whole process, so its state
// outlives a test unless the fixture closes it.
class MeterUartOpen : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    // Runs after a failed ASSERT too. A port left open would make the next test's open return 0
    // while keeping the old path. Closing a port that is already closed logs nothing.
    void TearDown() override { meter_uart_close(); }
    std::string make_file(const std::string &name, const std::string &content = "") {
        const std::string path = dir_.file(name);
        // The temporary stream is destroyed at the end of this statement, so the content is
        // flushed and the file closed before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    VirtualClock clock_;
    LogCapture log_;
    TempDir dir_{"meter_uart_open."};
};

TEST_F(MeterUartOpen, NullOrEmptyPathIsInvalidAndLogsNothing) {
    // The cast gives both list elements the type const char *; a bare nullptr beside "" would
    // leave the loop's list without a common type.
    for (const char *path : {static_cast<const char *>(nullptr), ""}) {
        EXPECT_EQ(meter_uart_open(path), -EINVAL);
        EXPECT_FALSE(meter_uart_is_open());
    }
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(MeterUartOpen, FailureLogsPathAndErrorNumber) {
    struct Case {
        const char *name;
        std::string path;
        int error;
        std::string reason;  // the line before the failure line; empty when there is none
    };
    const std::string regular = make_file("flash_data.bin", "calibration");
    const std::vector<Case> cases = {
        {"missing", dir_.file("missing/port"), -ENOENT, ""},
        {"directory", dir_.path(), -EISDIR,
         "meter_uart: " + dir_.path() + " is a directory, not a serial port\n"},
        {"regular file", regular, -EINVAL,
         "meter_uart: " + regular + " is a regular file, not a serial port\n"},
    };
    for (const Case &c : cases) {
        // Each case compares the complete log, so lines of the case before must go first.
        log_.clear();
        EXPECT_EQ(meter_uart_open(c.path.c_str()), c.error) << c.name;
        EXPECT_FALSE(meter_uart_is_open());
        std::vector<std::string> expected;
        if (!c.reason.empty())
            expected.push_back(c.reason);
        expected.push_back("meter_uart: open " + c.path +
                           " failed, err=" + std::to_string(c.error) + "\n");
        std::vector<std::string> logged;
        for (const auto &record : log_.records()) {
            EXPECT_EQ(record.level, 3) << c.name;
            logged.push_back(record.text);
        }
        // Comparing whole vectors fixes the number and the order of lines: the directory gives its
        // reason and then "failed, err=-21", the missing path only "failed, err=-2".
        EXPECT_EQ(logged, expected) << c.name;
    }
    EXPECT_EQ(read_text(regular), "calibration") << "a refused file is left as it was";
}

TEST_F(MeterUartOpen, CharacterDevicesAndFifosAreAccepted) {
    // Nobody holds the fifo's other end, so an open that waited for a peer would hang here.
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {std::string("/dev/null"), fifo}) {
        EXPECT_EQ(meter_uart_open(path.c_str()), 0) << path;
        EXPECT_EQ(meter_uart_state(), METER_UART_OPEN) << path;
        // Without this close the second pass would keep /dev/null open and get 0 whether or not a
        // fifo is accepted.
        meter_uart_close();
    }
}

TEST_F(MeterUartOpen, OpenLogsOnceAndASecondOpenKeepsTheFirstPort) {
    CookedPty first;
    CookedPty second;
    ASSERT_TRUE(first.ok() && second.ok());
    ASSERT_EQ(meter_uart_open(first.slave_path().c_str()), 0);
    EXPECT_TRUE(meter_uart_is_open());
    ASSERT_EQ(log_.records().size(), 2u);
    EXPECT_EQ(log_.records()[0].level, 6);
    EXPECT_EQ(log_.records()[0].text, "meter_uart: " + first.slave_path() + kOpenedSuffix);
    EXPECT_EQ(log_.records()[1].level, 6);
    EXPECT_EQ(log_.records()[1].text, "meter_uart: " + first.slave_path() + " line 9600 8N1\n");

    EXPECT_EQ(meter_uart_open(second.slave_path().c_str()), 0);
    EXPECT_EQ(log_.records().size(), 2u);
    const uint8_t byte = 0x5A;
    EXPECT_EQ(meter_uart_io().write(&byte, 1), 1);
    EXPECT_EQ(first.drain_master(1, 2000), std::vector<uint8_t>{0x5A});
    EXPECT_TRUE(second.drain_master(1, 50).empty());
}

TEST_F(MeterUartOpen, CloseLogsOnlyWhenThePortWasOpen) {
    ASSERT_EQ(meter_uart_open("/dev/null"), 0);
    // Drops the line logged by the open, so that record 0 below is the one from the close.
    log_.clear();
    meter_uart_close();
    EXPECT_FALSE(meter_uart_is_open());
    ASSERT_EQ(log_.records().size(), 1u);
    EXPECT_EQ(log_.records()[0].level, 6);
    EXPECT_EQ(log_.records()[0].text, "meter_uart: closed\n");
    meter_uart_close();
    EXPECT_EQ(log_.records().size(), 1u);
}

// /dev/null has no line settings: tcgetattr on it fails with ENOTTY. The open must succeed all the
// same and leave a port that takes writes.
TEST_F(MeterUartOpen, APathThatIsNoTerminalIsUsedAsItIs) {
    ASSERT_EQ(meter_uart_open("/dev/null"), 0);
    EXPECT_TRUE(meter_uart_is_open());
    const uint8_t byte = 1;
    EXPECT_EQ(meter_uart_io().write(&byte, 1), 1);
}

TEST_F(MeterUartOpen, TerminalIsPutInRawModeAt9600Baud8N1) {
    CookedPty pty;
    ASSERT_TRUE(pty.ok());
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    // On a slave that was already raw, most checks below would pass even if the open changed
    // nothing.
    ASSERT_NE(before.c_lflag & ICANON, 0u) << "the slave must start cooked for this test";

    ASSERT_EQ(meter_uart_open(pty.slave_path().c_str()), 0);
    termios t{};
    // Line settings belong to the terminal, not to a descriptor, so the test's own slave
    // descriptor shows what the open set through the path.
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    // With VMIN 0 and VTIME 0 a read of an idle line returns 0, which looks like end of data; with
    // VMIN 1 a non-blocking read reports -11 instead.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

// The line settings a board needs are what the port gets, read back from the terminal.
TEST_F(MeterUartOpen, TerminalGetsTheLineSettingsInForce) {
    struct Case {
        meter_uart_line_t line;
        speed_t code;
        tcflag_t parity_flags;
        const char *logged;
    };
    const Case cases[] = {
        {{19200, METER_UART_PARITY_EVEN}, B19200, PARENB, " line 19200 8E1\n"},
        {{4800, METER_UART_PARITY_ODD}, B4800, PARENB | PARODD, " line 4800 8O1\n"},
        {{115200, METER_UART_PARITY_NONE}, B115200, 0, " line 115200 8N1\n"},
    };
    const meter_uart_line_t before = meter_uart_line();
    EXPECT_EQ(before.baud, 9600u);
    EXPECT_EQ(before.parity, METER_UART_PARITY_NONE);
    for (const Case &c : cases) {
        CookedPty pty;
        ASSERT_TRUE(pty.ok());
        ASSERT_EQ(meter_uart_set_line(c.line), 0);
        log_.clear();
        ASSERT_EQ(meter_uart_open(pty.slave_path().c_str()), 0);
        termios t{};
        ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
        EXPECT_EQ(cfgetispeed(&t), c.code) << c.logged;
        EXPECT_EQ(cfgetospeed(&t), c.code) << c.logged;
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << c.logged;
        // A pty keeps PARODD but clears PARENB (it has no wire); parity checking of the input
        // shows that parity is on.
        EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB), c.parity_flags & PARODD) << c.logged;
        EXPECT_EQ(t.c_iflag & (INPCK | IGNPAR), c.parity_flags != 0 ? INPCK | IGNPAR : 0u)
            << c.logged;
        ASSERT_EQ(log_.records().size(), 2u);
        EXPECT_EQ(log_.records()[1].text, "meter_uart: " + pty.slave_path() + c.logged);
        meter_uart_close();
    }
    EXPECT_EQ(meter_uart_set_line({12345, METER_UART_PARITY_NONE}), -EINVAL);
    EXPECT_EQ(meter_uart_set_line({9600, static_cast<meter_uart_parity_t>(3)}), -EINVAL);
    EXPECT_EQ(meter_uart_line().baud, 115200u) << "a refused setting changes nothing";
    ASSERT_EQ(meter_uart_set_line(before), 0);
}

TEST(MeterUartLineText, BaudAndParityParseOnlyWhatThePortCanRun) {
    struct BaudCase {
        const char *text;
        int result;
        uint32_t baud;
    };
    const BaudCase bauds[] = {
        {"9600", 0, 9600},          {"115200", 0, 115200}, {"1200", 0, 1200},
        {"12345", -EINVAL, 0},      {"0", -EINVAL, 0},     {"09600", -EINVAL, 0},
        {"+9600", -EINVAL, 0},      {" 9600", -EINVAL, 0}, {"9600 ", -EINVAL, 0},
        {"4294976896", -EINVAL, 0}, {"", -EINVAL, 0}};
    for (const BaudCase &c : bauds) {
        uint32_t baud = 0;
        EXPECT_EQ(meter_uart_parse_baud(c.text, &baud), c.result) << c.text;
        EXPECT_EQ(baud, c.baud) << c.text;
    }
    struct ParityCase {
        const char *text;
        int result;
        meter_uart_parity_t parity;
    };
    const ParityCase parities[] = {{"none", 0, METER_UART_PARITY_NONE},
                                   {"even", 0, METER_UART_PARITY_EVEN},
                                   {"odd", 0, METER_UART_PARITY_ODD},
                                   {"EVEN", -EINVAL, METER_UART_PARITY_NONE},
                                   {"e", -EINVAL, METER_UART_PARITY_NONE}};
    for (const ParityCase &c : parities) {
        meter_uart_parity_t parity = METER_UART_PARITY_NONE;
        EXPECT_EQ(meter_uart_parse_parity(c.text, &parity), c.result) << c.text;
        EXPECT_EQ(parity, c.parity) << c.text;
    }
}

TEST_F(MeterUartOpen, ATerminalWithNothingWaitingSaysNoDataYet) {
    CookedPty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(meter_uart_open(pty.slave_path().c_str()), 0);
    std::array<uint8_t, 4> reply{};
    const uint64_t before = clock_.now_ms();
    EXPECT_EQ(meter_uart_io().read(reply.data(), 4), 0);
    // The read returns 0 both for an idle line and at end of data; only the pause on the virtual
    // clock tells them apart.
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
    // Input may cross a pty with a delay, and a read that finds the line dry gives up with what it
    // has, so reading at once could return too few bytes.
    ASSERT_TRUE(pty.wait_slave_input(2000));
    std::vector<uint8_t> got(frame.size());
    EXPECT_EQ(io.read(got.data(), static_cast<uint8_t>(got.size())), frame.size());
    // In cooked mode 0x0D would arrive as 0x0A, while 0x03 would raise a signal and never be
    // delivered.
    EXPECT_EQ(got, frame);
    EXPECT_TRUE(pty.drain_master(1, 50).empty()) << "the port echoed its input";

    // Line feed and carriage return, which output processing translates, then a line feed with
    // bit 7 set and DEL.
    const std::vector<uint8_t> outgoing = {0x0A, 0x0D, 0x8A, 0x7F};
    EXPECT_EQ(io.write(outgoing.data(), static_cast<uint8_t>(outgoing.size())), outgoing.size());
    // With newline translation on, 0x0A would leave as 0x0D 0x0A, making five bytes that start
    // with 0x0D. The second drain catches bytes added after the expected four.
    EXPECT_EQ(pty.drain_master(outgoing.size(), 2000), outgoing);
    EXPECT_TRUE(pty.drain_master(1, 50).empty()) << "the port rewrote its output";
}

}  // namespace
