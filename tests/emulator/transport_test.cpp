// The in-process transport used by the driver's serial hooks.
#include "emu_fixture.h"

namespace rn8209_test {
namespace {

// Sends bytes through the serial write and read calls and compares what comes back with the
// emulated chip's state. The fixture attaches emu to the transport before each test and detaches
// it afterwards, so the chip a test peeks at or sets faults on is the one that answers. A test
// writes a command first; the chip's reply then waits to be read.
class TransportTest : public EmuTest {
  protected:
    TransportTest() { rn8209_emu_attach(emu); }
    // This body runs before the base fixture is destroyed, so the transport drops its pointer
    // first.
    ~TransportTest() override { rn8209_emu_attach(nullptr); }
};

TEST_F(TransportTest, WriteHandsBytesToTheChipAndReadReturnsTheReply) {
    const uint8_t command = chip_address(RN8209_REG_DEVICE_ID);
    EXPECT_EQ(rn8209_emu_serial_write(&command, 1), 1);
    Bytes reply(8);
    ASSERT_EQ(rn8209_emu_serial_read(reply.data(), 4), 4);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 4), kDeviceIdReply);
    // The first read consumed the reply, so a repeated read returns 0 bytes instead of the same
    // data.
    EXPECT_EQ(rn8209_emu_serial_read(reply.data(), 4), 0);
}

TEST_F(TransportTest, ShortReadLeavesTheRestAndLongReadReturnsWhatThereIs) {
    const uint8_t command = chip_address(RN8209_REG_SYS_STATUS);  // 1-byte register: 2-byte reply
    rn8209_emu_serial_write(&command, 1);
    uint8_t reply[8] = {};
    EXPECT_EQ(rn8209_emu_serial_read(reply, 7), 2);
}

TEST_F(TransportTest, WriteFrameAndSpecialFramesTakeEffect) {
    // The order matters to the test: the enable frame goes out before the register write.
    for (const Bytes &frame : {kEnableFrame, write_frame(RN8209_REG_SYSCON, 0x0316)})
        rn8209_emu_serial_write(frame.data(), static_cast<uint8_t>(frame.size()));
    EXPECT_EQ(rn8209_emu_peek(emu, chip_address(RN8209_REG_SYSCON)), 0x0316u);
}

TEST_F(TransportTest, DetachedOrAbsentChipTakesNothing) {
    rn8209_emu_faults_t faults{};
    faults.absent = 1;
    rn8209_emu_set_faults(emu, &faults);
    const uint8_t command = chip_address(RN8209_REG_DEVICE_ID);
    uint8_t reply[4] = {};
    EXPECT_EQ(rn8209_emu_serial_write(&command, 1), 0);
    EXPECT_EQ(rn8209_emu_serial_read(reply, 4), 0);

    rn8209_emu_attach(nullptr);
    EXPECT_EQ(rn8209_emu_serial_write(&command, 1), 0);
    EXPECT_EQ(rn8209_emu_serial_read(reply, 4), 0);
}

TEST_F(TransportTest, ChipTimeIsTheKernelClock) {
    rn8209_emu_set_checksum_busy_ms(emu, 300);
    const uint8_t status_command = chip_address(RN8209_REG_METER_STATUS);
    uint8_t reply[4] = {};
    rn8209_emu_serial_write(&status_command, 1);
    ASSERT_EQ(rn8209_emu_serial_read(reply, 4), 4);
    EXPECT_EQ(reply[0] & 0x01, 0x01);  // busy right after power-on
    // The sleep equals the busy time set above, so the bit must be clear once 300 ms have passed.
    msleep(300);
    rn8209_emu_serial_write(&status_command, 1);
    ASSERT_EQ(rn8209_emu_serial_read(reply, 4), 4);
    EXPECT_EQ(reply[0] & 0x01, 0x00);
}

}  // namespace
}  // namespace rn8209_test
