// Frames in and out: replies and checksums, write frames, write protection, special frames,
// resynchronisation.
#include "emu_fixture.h"

namespace rn8209_test {
namespace {

// One row of the reset table: a register and the value a fresh chip must return for it.
struct ResetCase {
    rn8209_reg_id_t reg;
    uint32_t value;
};

// Adds nothing to the fixture. Each test starts with a newly created chip that has writes disabled
// and its reset bits set.
class FramingTest : public EmuTest {};

// A frame whose checksum is off by one.
Bytes with_wrong_checksum(Bytes frame) {
    if (frame.empty())  // back() of an empty frame would write before its storage
        return frame;
    frame.back() = static_cast<uint8_t>(frame.back() + 1);
    return frame;
}

// The frames the tests build by name are the chip's documented bytes.
TEST(ChipFramesTest, AreTheChipsDocumentedBytes) {
    EXPECT_EQ(read_frame(RN8209_REG_DEVICE_ID), Bytes{0x7F});
    // The checksum is the inverted low byte of the sum of the address and the data, although the
    // reply itself does not carry the address: 0x7F + 0x82 + 0x09 + 0x00 = 0x10A, and 0x0A
    // inverted is 0xF5. The extra parentheses keep the commas from splitting the macro's
    // arguments.
    EXPECT_EQ(reply_frame(RN8209_REG_DEVICE_ID, 0x820900), (Bytes{0x82, 0x09, 0x00, 0xF5}));
    EXPECT_EQ(reply_frame(RN8209_REG_SYS_STATUS, 0x10), (Bytes{0x10, 0xAC}));
    // A write frame opens with the register address with its top bit set, so address 0x00 becomes
    // 0x80. That byte counts in the checksum: 0x80 + 0x03 + 0x16 = 0x99, inverted 0x66.
    EXPECT_EQ(write_frame(RN8209_REG_SYSCON, 0x0316), (Bytes{0x80, 0x03, 0x16, 0x66}));
    // Special frames follow the same checksum rule: 0xEA + 0xE5 = 0x1CF, and 0xCF inverted is
    // 0x30.
    EXPECT_EQ(kEnableFrame, (Bytes{0xEA, 0xE5, 0x30}));
    EXPECT_EQ(kDisableFrame, (Bytes{0xEA, 0xDC, 0x39}));
    EXPECT_EQ(kResetFrame, (Bytes{0xEA, 0xFA, 0x1B}));
}

TEST_F(FramingTest, DeviceIdReplyIsDataMostSignificantFirstThenChecksum) {
    EXPECT_EQ(reply_to(RN8209_REG_DEVICE_ID), reply_frame(RN8209_REG_DEVICE_ID, 0x820900));
}

TEST_F(FramingTest, RegistersReadTheirResetValuesWithTheirWidths) {
    const ResetCase cases[] = {
        {RN8209_REG_SYSCON, 0x0000},
        {RN8209_REG_CFG_01, 0x0000},
        {RN8209_REG_PULSE_CONST, 0x1000},
        {RN8209_REG_START_THRESHOLD_1, 0x0060},
        {RN8209_REG_START_THRESHOLD_2, 0x0120},
        {RN8209_REG_ACTIVE_POWER_PHASE_A, 0x00},
        {RN8209_REG_ACTIVE_POWER_PHASE_B, 0x00},
        {RN8209_REG_CFG_17, 0x0000},
        {RN8209_REG_CFG_21, 0x0000},
        {RN8209_REG_ACTIVE_ENERGY, 0x000000},
        {RN8209_REG_MEAS_2C, 0},
        {RN8209_REG_MEAS_30, 0},
        {RN8209_REG_MEAS_35, 0},
        {RN8209_REG_SYS_40, 0},
        {RN8209_REG_SYS_42, 0},
        {RN8209_REG_SYS_44, 0},
        {RN8209_REG_SYS_45, 0},
        {RN8209_REG_SYS_7E, 0},
        {RN8209_REG_DEVICE_ID, 0x820900},
    };
    // The read helper also compares the length of each reply with the register's width and
    // rebuilds its checksum, so this loop checks more than the values.
    for (const auto &c : cases)
        EXPECT_EQ(read(c.reg), c.value) << "address 0x" << std::hex << int{chip_address(c.reg)};
}

TEST_F(FramingTest, AddressWithoutRegisterGetsNoReply) {
    // The elements are typed uint8_t so that reply_to takes them as raw addresses and not as
    // register ids.
    for (uint8_t address : std::to_array<uint8_t>({0x18, 0x1F, 0x2E, 0x33, 0x46, 0x7D})) {
        EXPECT_TRUE(reply_to(address).empty()) << int{address};
    }
    EXPECT_EQ(rn8209_emu_frames_served(emu), 0u);
}

TEST_F(FramingTest, ProtectedWriteTakesOnlyWhileWritesAreEnabled) {
    // No enable frame has been sent yet, so this write has a valid form and must still have no
    // effect.
    write(RN8209_REG_SYSCON, 0x0316);
    EXPECT_EQ(read(RN8209_REG_SYSCON), 0x0000u);
    send(kEnableFrame);
    write(RN8209_REG_SYSCON, 0x0316);
    EXPECT_EQ(read(RN8209_REG_SYSCON), 0x0316u);
    send(kDisableFrame);
    // Uses a new value, since repeating 0x0316 could not show whether the write was refused.
    write(RN8209_REG_SYSCON, 0x0001);
    EXPECT_EQ(read(RN8209_REG_SYSCON), 0x0316u);
}

TEST_F(FramingTest, OneByteAndControlRegistersAreWritable) {
    send(kEnableFrame);
    // This register is one byte wide, so its write frame is shorter. The chip has to derive the
    // frame length from the register, or it would wait for a byte that never comes.
    write(RN8209_REG_ACTIVE_POWER_PHASE_A, 0xF6);
    write(RN8209_REG_SYS_40, 0x5A);
    EXPECT_EQ(read(RN8209_REG_ACTIVE_POWER_PHASE_A), 0xF6u);
    EXPECT_EQ(read(RN8209_REG_SYS_40), 0x5Au);
}

TEST_F(FramingTest, WriteWithWrongChecksumIsIgnored) {
    send(kEnableFrame);
    send(with_wrong_checksum(write_frame(RN8209_REG_PULSE_CONST, 0x1234)));
    EXPECT_EQ(read(RN8209_REG_PULSE_CONST), 0x1000u);
    // The chip is back in sync at the next frame.
    write(RN8209_REG_PULSE_CONST, 0x1234);
    EXPECT_EQ(read(RN8209_REG_PULSE_CONST), 0x1234u);
}

TEST_F(FramingTest, WriteToReadOnlyRegisterIsIgnored) {
    send(kEnableFrame);
    // Writes are enabled and the checksums are right, so being read-only is the one reason left
    // for these writes to fail.
    write(RN8209_REG_DEVICE_ID, 0x123456);
    write(RN8209_REG_ACTIVE_ENERGY, 0x000100);
    write(RN8209_REG_SYS_STATUS, 0x00);
    EXPECT_EQ(read(RN8209_REG_DEVICE_ID), 0x820900u);
    EXPECT_EQ(read(RN8209_REG_ACTIVE_ENERGY), 0u);
    // The 0x00 written to SYS_STATUS must not switch write enable off; only the disable frame or a
    // reset does that in these tests.
    EXPECT_EQ(read(RN8209_REG_SYS_STATUS) & 0x10u, 0x10u);
}

TEST_F(FramingTest, SysStatusShowsWriteEnableAndClearsResetBitsOnRead) {
    EXPECT_EQ(read(RN8209_REG_SYS_STATUS), 0x03u);  // power-on
    // The first read returned the reset bits and cleared them, so the second one finds zero with
    // no other command in between.
    EXPECT_EQ(read(RN8209_REG_SYS_STATUS), 0x00u);
    send(kEnableFrame);
    EXPECT_EQ(read(RN8209_REG_SYS_STATUS), 0x10u);
    send(kDisableFrame);
    EXPECT_EQ(read(RN8209_REG_SYS_STATUS), 0x00u);
}

TEST_F(FramingTest, SpecialFrameWithWrongChecksumOrUnknownCommandIsIgnored) {
    send(with_wrong_checksum(kEnableFrame));
    // Only bit 0x10 is looked at, because this first status read still carries the reset bits of
    // power-on.
    EXPECT_EQ(read(RN8209_REG_SYS_STATUS) & 0x10u, 0u);
    send(special_frame(0x11));  // no command of the chip
    EXPECT_EQ(read(RN8209_REG_SYS_STATUS) & 0x10u, 0u);
    // Writes are enabled first so that the damaged disable frame has something to undo; on a
    // disabled chip its effect could not be seen.
    send(kEnableFrame);
    send(with_wrong_checksum(kDisableFrame));
    EXPECT_EQ(read(RN8209_REG_SYS_STATUS) & 0x10u, 0x10u);
}

TEST_F(FramingTest, ResetFrameRestoresResetValuesAndDisablesWrites) {
    send(kEnableFrame);
    write(RN8209_REG_PULSE_CONST, 0x0ABC);
    write(RN8209_REG_CURRENT_RMS_OFFSET_A, 0xFFD8);
    (void)read(RN8209_REG_SYS_STATUS);
    // The status was read just before, which cleared the power-on bits, so 0x03 afterwards is the
    // mark of this reset.
    send(kResetFrame);
    EXPECT_EQ(read(RN8209_REG_PULSE_CONST), 0x1000u);
    EXPECT_EQ(read(RN8209_REG_CURRENT_RMS_OFFSET_A), 0x0000u);
    EXPECT_EQ(read(RN8209_REG_SYS_STATUS), 0x03u);  // reset bits set, writes disabled
}

TEST_F(FramingTest, PauseOfMoreThan20msInsideAFrameDiscardsIt) {
    send(kEnableFrame);
    // 0x22, a data byte of 0x2222, is the read command of CURRENT_RMS_A.
    static_assert(chip_address(RN8209_REG_CURRENT_RMS_A) == 0x22);
    const Bytes frame = write_frame(RN8209_REG_PULSE_CONST, 0x2222);
    // Sends the address byte and the first data byte, then stops inside the frame.
    send({frame.begin(), frame.begin() + 2});
    sleep_ms(21);
    send({frame.begin() + 2, frame.end()});  // 0x22 then the checksum: taken as new frames
    // The length also shows that the orphaned checksum byte drew no reply of its own: there is
    // just one answer on the line.
    EXPECT_EQ(take_reply().size(), chip_width(RN8209_REG_CURRENT_RMS_A) + 1u)
        << "0x22 was answered as a read of CURRENT_RMS_A";
    EXPECT_EQ(read(RN8209_REG_PULSE_CONST), 0x1000u);

    send({frame.begin(), frame.begin() + 2});
    sleep_ms(20);  // exactly 20 ms is still within the frame
    send({frame.begin() + 2, frame.end()});
    EXPECT_EQ(read(RN8209_REG_PULSE_CONST), 0x2222u);
}

TEST_F(FramingTest, ResynchronisesAfterNoiseOnTheLine) {
    send(kEnableFrame);
    // Noise: the start of a write frame that never completes.
    const Bytes frame = write_frame(RN8209_REG_ACTIVE_POWER_GAIN_A, 0x1234);
    // Leaves the chip in the middle of a write frame, waiting for the remaining bytes.
    send({frame.begin(), frame.begin() + 2});
    // 25 ms exceeds the 20 ms limit, so the fragment is dropped. Without this pause the first
    // bytes of the next write would be taken as the rest of the old frame, and that write would be
    // lost.
    sleep_ms(25);
    write(RN8209_REG_ACTIVE_POWER_GAIN_A, 0x0123);
    EXPECT_EQ(read(RN8209_REG_ACTIVE_POWER_GAIN_A), 0x0123u);
}

TEST_F(FramingTest, UnreadReplyBytesStayOnTheLineAcrossTheNextCommand) {
    send(read_frame(RN8209_REG_DEVICE_ID));
    Bytes first(2);
    // Fetches only half of the four-byte reply. A new command must not flush the remainder, so a
    // reader that gives up early finds old bytes in front of the next answer.
    ASSERT_EQ(rn8209_emu_transmit(emu, first.data(), first.size(), now()), 2u);
    // Two bytes of the device-id reply are left; the next reply follows them.
    send(read_frame(RN8209_REG_PULSE_CONST));
    EXPECT_EQ(take_reply(), joined({Bytes(kDeviceIdReply.begin() + 2, kDeviceIdReply.end()),
                                    reply_frame(RN8209_REG_PULSE_CONST, 0x1000)}));
}

// At a baud rate every byte takes 10 bit times: the command is taken when its byte is complete
// and the reply's bytes become readable one by one after it.
TEST_F(FramingTest, WireTimingGivesEveryByteItsTimeOnTheLine) {
    // Ten bit times at 10000 baud are 1 ms, so whole milliseconds in the loop below match whole
    // bytes.
    rn8209_emu_set_baud(emu, 10000);  // 1 ms per byte
    send(read_frame(RN8209_REG_DEVICE_ID));
    EXPECT_EQ(rn8209_emu_next_event_ns(emu), now() + 1000000u) << "the command byte completes";
    EXPECT_TRUE(take_reply().empty());
    Bytes line;
    // The command byte is complete after 1 ms, and the four reply bytes follow at 2, 3, 4 and 5
    // ms. The first pass therefore reads nothing and each later one reads a single byte.
    for (int ms = 1; ms <= 5; ++ms) {
        sleep_ms(1);
        const Bytes got = take_reply();
        EXPECT_EQ(got.size(), ms == 1 ? 0u : 1u) << ms << " ms after the command";
        line.insert(line.end(), got.begin(), got.end());
    }
    EXPECT_EQ(line, kDeviceIdReply);
    // The largest value means that no event is pending: the command was taken and the reply is out
    // in full.
    EXPECT_EQ(rn8209_emu_next_event_ns(emu), UINT64_MAX);
}

// A parity bit makes every byte 11 bit times long, in both directions.
TEST_F(FramingTest, WireTimingCountsTheParityBit) {
    rn8209_emu_set_baud(emu, 11000);  // 1 ms per byte with a parity bit
    rn8209_emu_set_parity(emu, RN8209_EMU_PARITY_EVEN);
    send(read_frame(RN8209_REG_DEVICE_ID));
    EXPECT_EQ(rn8209_emu_next_event_ns(emu), now() + 1000000u) << "the command byte completes";
    sleep_ms(4);
    EXPECT_EQ(take_reply().size(), 3u) << "three reply bytes 4 ms after the command";
    sleep_ms(1);
    EXPECT_EQ(take_reply().size(), 1u);
}

TEST_F(FramingTest, ReplyIsReadInPiecesUntilExhausted) {
    send(read_frame(RN8209_REG_DEVICE_ID));
    Bytes b(4);
    EXPECT_EQ(rn8209_emu_transmit(emu, b.data(), 1, now()), 1u);
    EXPECT_EQ(rn8209_emu_transmit(emu, b.data() + 1, 3, now()), 3u);
    // The third call finds the line empty and returns 0 without touching the buffer, which still
    // holds the four bytes pieced together by the first two calls.
    EXPECT_EQ(rn8209_emu_transmit(emu, b.data(), 4, now()), 0u);
    EXPECT_EQ(b, kDeviceIdReply);
}

TEST_F(FramingTest, FramesServedCountsValidFramesOnly) {
    send(kEnableFrame);                                                 // 1
    (void)reply_to(RN8209_REG_DEVICE_ID);                               // 2
    send(with_wrong_checksum(write_frame(RN8209_REG_PULSE_CONST, 1)));  // ignored
    (void)reply_to(0x18);                                               // no register
    write(RN8209_REG_PULSE_CONST, 0x0001);                              // 3
    // The count is checked before any register is read back, since such a read would be a valid
    // frame and raise it.
    EXPECT_EQ(rn8209_emu_frames_served(emu), 3u);
}

TEST_F(FramingTest, DriverWriteSequenceIsConfirmedByReadBack) {
    // The order of frames the driver uses for one protected write.
    send(kEnableFrame);
    // Write and special frames draw no reply, so reading back is the only evidence that they took:
    // first the enable bit, then the value, then the cleared enable bit.
    EXPECT_EQ(read(RN8209_REG_SYS_STATUS) & 0x10u, 0x10u);
    write(RN8209_REG_SYSCON, 0x0316);
    EXPECT_EQ(read(RN8209_REG_SYSCON), 0x0316u);
    send(kDisableFrame);
    EXPECT_EQ(read(RN8209_REG_SYS_STATUS) & 0x10u, 0u);
}

}  // namespace
}  // namespace rn8209_test
