// The pseudo-terminal transport, in process: a serial user on the slave, the chip on the master.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>

#include "emu_fixture.h"

namespace rn8209_test {
namespace {

class PtyTest : public EmuTest {
  protected:
    PtyTest() {
        master = rn8209_emu_pty_open(path.data(), path.size());
        if (master >= 0)
            slave = open(path.data(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    }
    ~PtyTest() override {
        if (slave >= 0)
            close(slave);
        rn8209_emu_pty_close(master);
    }
    // Reads what the chip sent, pumping it until want bytes arrived or nothing more comes.
    Bytes exchange(const Bytes &out, size_t want) {
        EXPECT_EQ(::write(slave, out.data(), out.size()), static_cast<ssize_t>(out.size()));
        Bytes in;
        for (int tries = 0; tries < 200 && in.size() < want; ++tries) {
            rn8209_emu_pty_pump(emu, master);
            pollfd p{slave, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            std::array<uint8_t, 16> buf{};
            const ssize_t n = ::read(slave, buf.data(), buf.size());
            if (n > 0)
                in.insert(in.end(), buf.begin(), buf.begin() + n);
        }
        return in;
    }

    std::array<char, 128> path{};
    int master = -1;
    int slave = -1;
};

TEST_F(PtyTest, ReadCommandIsAnsweredOnTheSlave) {
    ASSERT_GE(master, 0);
    ASSERT_GE(slave, 0);
    EXPECT_EQ(exchange(read_frame(RN8209_REG_DEVICE_ID), 4), kDeviceIdReply);
}

TEST_F(PtyTest, BytesPassUnchangedInBothDirections) {
    ASSERT_GE(slave, 0);
    // 0x0A and 0x0D must not be translated, 0x03 must not raise a signal, nothing is echoed:
    // START_THRESHOLD_1 holds 0x0D0A, and its read command is 0x03, the interrupt character.
    static_assert(chip_address(RN8209_REG_START_THRESHOLD_1) == 0x03);
    EXPECT_EQ(exchange(kEnableFrame, 1), Bytes{});
    EXPECT_EQ(exchange(write_frame(RN8209_REG_START_THRESHOLD_1, 0x0D0A), 1), Bytes{});
    EXPECT_EQ(exchange(read_frame(RN8209_REG_START_THRESHOLD_1), 3),
              reply_frame(RN8209_REG_START_THRESHOLD_1, 0x0D0A));
}

TEST_F(PtyTest, CommandsInOneChunkAreAnsweredInOrder) {
    ASSERT_GE(slave, 0);
    EXPECT_EQ(
        exchange(joined({read_frame(RN8209_REG_PULSE_CONST), read_frame(RN8209_REG_DEVICE_ID)}), 7),
        joined({reply_frame(RN8209_REG_PULSE_CONST, 0x1000), kDeviceIdReply}));
}

TEST_F(PtyTest, SlaveCanBeClosedAndReopened) {
    ASSERT_GE(slave, 0);
    close(slave);
    rn8209_emu_pty_pump(emu, master);
    slave = open(path.data(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    EXPECT_EQ(exchange(read_frame(RN8209_REG_DEVICE_ID), 4), kDeviceIdReply);
}

TEST(PtyOpenTest, RejectsAPathBufferTooSmall) {
    std::array<char, 4> tiny{};
    EXPECT_LT(rn8209_emu_pty_open(tiny.data(), tiny.size()), 0);
    EXPECT_EQ(rn8209_emu_pty_open(nullptr, 64), -EINVAL);
}

}  // namespace
}  // namespace rn8209_test
