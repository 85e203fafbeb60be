// Chip supervision against the emulated chip: reset detection and the reset command, the
// register checksum with its busy bit, the gain check, and the frame checksum.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/rn8209_driver.h"
#include "driver_harness.h"
#include "flash_records.h"
#include "reply_script.h"
#include "support/chip_frames.h"
#include "support/chip_register_map.h"

namespace {

using rn8209_test::chip_address;
using rn8209_test::DriverHarness;
using rn8209_test::kCommandRegister;
using rn8209_test::kDisableFrame;
using rn8209_test::kEnableFrame;
using rn8209_test::kResetCommand;
using rn8209_test::kResetFrame;
using rn8209_test::kWriteEnableCommand;
using rn8209_test::kWriteFlag;
using rn8209_test::kWriteProtectCommand;
using rn8209_test::read_frame;
using rn8209_test::ReplyScript;
using Frames = std::vector<std::vector<uint8_t>>;

// Emulator pokes and peeks take the chip's own address, while driver calls and the reply script
// take register ids, so the two status registers need both forms.
constexpr uint8_t kSysStatus = chip_address(RN8209_REG_SYS_STATUS);
constexpr uint8_t kMeterStatus = chip_address(RN8209_REG_METER_STATUS);
// Bit 16 of METER_STATUS marks a checksum still being computed; the checksum itself is the low 16
// bits, hence the 0xFFFF masks below.
constexpr uint32_t kBusy = 1u << 16;

class SupervisionTest : public testing::Test {
  protected:
    SupervisionTest() : script(h.inst) {}

    // Lets the chip finish computing its checksum after power-on.
    void settle() { msleep(400); }

    // Must stay declared before script: members are built in declaration order, and script's
    // constructor takes h.inst.
    DriverHarness h;
    ReplyScript script;
};

// The checksum is the complement of the byte sum modulo 256. For {0xFF, 0x01} the sum 0x100 wraps
// to 0x00, whose complement is 0xFF. An empty buffer sums to 0 and gives 0xFF too.
TEST(FrameChecksum, ComplementsTheByteSum) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint8_t expected;
    };
    const Case cases[] = {
        {{kCommandRegister, kWriteEnableCommand}, 0x30},
        {{kCommandRegister, kWriteProtectCommand}, 0x39},
        {{kCommandRegister, kResetCommand}, 0x1B},
        {{kWriteFlag | chip_address(RN8209_REG_SYSCON), 0x03, 0x16}, 0x66},
        {{0xFF, 0x01}, 0xFF},
        {{}, 0xFF},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rn8209_checksum(c.bytes.data(), static_cast<uint8_t>(c.bytes.size())),
                  c.expected);
    }
}

// ---- Reset detection and the reset command ----

TEST_F(SupervisionTest, ResetBitsReportAChipReset) {
    EXPECT_TRUE(rn8209_check_reboot(&h.inst));  // power-on sets them
    // A single read and nothing more: with the 0x10 bit clear there is no write access to close,
    // unlike in the next test.
    EXPECT_EQ(h.frames_written, (Frames{read_frame(RN8209_REG_SYS_STATUS)}));
    // Reading the status cleared them on the chip.
    EXPECT_FALSE(rn8209_check_reboot(&h.inst));
    // Either of the two low bits is enough to report a reset, and 0x13 shows that the write-enable
    // bit 0x10 does not mask them.
    for (uint32_t bits : {0x01u, 0x02u, 0x03u, 0x13u}) {
        script.answer(RN8209_REG_SYS_STATUS, bits);
        EXPECT_TRUE(rn8209_check_reboot(&h.inst)) << bits;
    }
    // Write enable alone is not a reset.
    script.answer(RN8209_REG_SYS_STATUS, 0x10);
    EXPECT_FALSE(rn8209_check_reboot(&h.inst));
}

TEST_F(SupervisionTest, AChipFoundOpenToWritesIsClosed) {
    ASSERT_TRUE(rn8209_check_reboot(&h.inst));  // power-on reset bits, read and cleared
    // The value leaves both reset bits clear, so the check below has to return false even though
    // it finds something to repair.
    rn8209_emu_poke(h.emu, kSysStatus, 0x10);   // a handshake lost on the line left it open
    h.frames_written.clear();
    EXPECT_FALSE(rn8209_check_reboot(&h.inst));
    // The order shows the repair: the status read finds 0x10 set, the disable frame closes the
    // chip, and a second status read confirms it.
    EXPECT_EQ(h.frames_written, (Frames{read_frame(RN8209_REG_SYS_STATUS), kDisableFrame,
                                        read_frame(RN8209_REG_SYS_STATUS)}));
    EXPECT_EQ(rn8209_emu_peek(h.emu, kSysStatus) & 0x10, 0u);
}

// A failed status read gives false, so false means either no reset or no answer; callers cannot
// tell the two apart from this result.
TEST_F(SupervisionTest, SilentChipShowsNoReset) {
    h.chip_connected = false;
    EXPECT_FALSE(rn8209_check_reboot(&h.inst));
}

TEST_F(SupervisionTest, ResetCommandRestoresTheResetValues) {
    // Differs from the reset value 0x1000, so finding 0x1000 afterwards proves that the chip
    // really was reset.
    const uint8_t pulse_const[4] = {0x34, 0x12, 0, 0};
    ASSERT_TRUE(rn8209_write_register_by_name(&h.inst, RN8209_REG_PULSE_CONST, pulse_const));
    // The register write above already read SYS_STATUS in its handshake, which cleared the
    // power-on reset bits. The true at the end of the test can therefore come only from the reset
    // command.
    ASSERT_FALSE(rn8209_check_reboot(&h.inst));
    h.frames_written.clear();

    ASSERT_TRUE(meter_chip_exec_reboot(&h.inst));
    // The reset frame goes out only after the status read has confirmed the write enable, and the
    // SYS_45 read then probes whether the chip answers again.
    EXPECT_EQ(h.frames_written, (Frames{kEnableFrame, read_frame(RN8209_REG_SYS_STATUS),
                                        kResetFrame, read_frame(RN8209_REG_SYS_45)}));
    EXPECT_EQ(rn8209_emu_peek(h.emu, chip_address(RN8209_REG_PULSE_CONST)), 0x1000u);
    EXPECT_TRUE(rn8209_check_reboot(&h.inst));
}

TEST_F(SupervisionTest, ResetCommandNeedsTheWriteEnable) {
    // Every status read shows bit 0x10 clear, so the enable never appears to take effect and the
    // reset frame must be held back.
    script.answer(RN8209_REG_SYS_STATUS, 0x00, ReplyScript::kForever);
    EXPECT_FALSE(meter_chip_exec_reboot(&h.inst));
    for (const auto &frame : h.frames_written)
        EXPECT_NE(frame, kResetFrame);
}

TEST_F(SupervisionTest, ResetCommandFailsWhenTheChipStaysSilent) {
    // Only the probe after the reset goes unanswered; the enable handshake still works, so each
    // attempt gets as far as sending the reset frame.
    script.lose(RN8209_REG_SYS_45, ReplyScript::kForever);
    EXPECT_FALSE(meter_chip_exec_reboot(&h.inst));
    int resets = 0;
    // The comparison adds 1 for each reset frame and 0 for the handshake and probe frames around
    // it.
    for (const auto &frame : h.frames_written)
        resets += frame == kResetFrame;
    EXPECT_EQ(resets, 5);
}

// ---- Register checksum ----

TEST_F(SupervisionTest, GetChecksumWaitsForTheBusyBitToClear) {
    // A marker value: a call that fails because of the busy bit must leave the caller's variable
    // untouched.
    uint16_t checksum = 0x1234;
    EXPECT_FALSE(rn8209_get_checksum(&h.inst, &checksum));  // still computing after power-on
    EXPECT_EQ(checksum, 0x1234);
    settle();
    ASSERT_TRUE(rn8209_get_checksum(&h.inst, &checksum));
    EXPECT_EQ(checksum, rn8209_emu_peek(h.emu, kMeterStatus) & 0xFFFF);
    h.chip_connected = false;
    EXPECT_FALSE(rn8209_get_checksum(&h.inst, &checksum));
}

TEST_F(SupervisionTest, CheckChecksumComparesOnlyWhenReady) {
    // In each of these states the check returns true without any serial traffic, even though
    // 0xDEAD is stored as the reference.
    for (uint32_t state : {RN8209_STATE_IDLE, RN8209_STATE_PARAM_BAD, RN8209_STATE_CALIBRATING,
                           RN8209_STATE_REG_ERROR, RN8209_STATE_PULSE_ERROR}) {
        h.inst.state = state;
        h.inst.checksum = 0xDEAD;
        EXPECT_TRUE(rn8209_check_checksum(&h.inst)) << state;
    }
    EXPECT_TRUE(h.frames_written.empty());
}

TEST_F(SupervisionTest, CheckChecksumComparesTheSettledValue) {
    // Without this wait the first read would find the busy bit set and the check would pass
    // without comparing anything.
    settle();
    h.inst.state = RN8209_STATE_READY;
    h.inst.checksum = static_cast<uint16_t>(rn8209_emu_peek(h.emu, kMeterStatus) & 0xFFFF);
    EXPECT_TRUE(rn8209_check_checksum(&h.inst));
    EXPECT_EQ(h.frames_written,
              (Frames{read_frame(RN8209_REG_METER_STATUS), read_frame(RN8209_REG_METER_STATUS)}));

    // Flipping one bit guarantees a mismatch whatever checksum the emulated chip computed.
    h.inst.checksum = static_cast<uint16_t>(h.inst.checksum ^ 0x0100);
    EXPECT_FALSE(rn8209_check_checksum(&h.inst));
}

// The first read serves only to test the busy bit; the second supplies the value to compare. Busy
// at the first read passes at once, but busy at the second fails even when the low 16 bits match.
// In the last case 0x64321 has bits 17 and 18 set but not bit 16, so it counts as settled and its
// low half 0x4321 matches.
TEST_F(SupervisionTest, CheckChecksumBusyBitCases) {
    h.inst.state = RN8209_STATE_READY;
    h.inst.checksum = 0x4321;
    struct Case {
        const char *name;
        std::vector<uint32_t> replies;  // successive METER_STATUS values
        bool expected;
        size_t reads;
    };
    const Case cases[] = {
        {"busy at first read passes", {kBusy | 0x1111}, true, 1},
        {"busy only at second read fails", {0x4321, kBusy | 0x4321}, false, 2},
        {"settled and equal", {0x1111, 0x4321}, true, 2},  // the second read decides
        {"settled and different", {0x4321, 0x4320}, false, 2},
        {"direction bits do not count", {0x4321, 0x64321}, true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        h.frames_written.clear();
        // Each case queues exactly as many replies as the check reads, so none is left over for
        // the next case.
        for (uint32_t reply : c.replies)
            script.answer(RN8209_REG_METER_STATUS, reply);
        EXPECT_EQ(rn8209_check_checksum(&h.inst), c.expected);
        EXPECT_EQ(h.frames_written.size(), c.reads);
    }
}

TEST_F(SupervisionTest, ChecksumTakenAtStartUpNoticesAChangedRegister) {
    const rn8209_param_block_t block = rn8209_test::sealed_block();
    rn8209_test::put_block(h, rn8209_test::kParamCopyA, block);
    rn8209_test::put_block(h, rn8209_test::kParamCopyB, block);
    rn8209_test::lay_ring(h, 1);
    const rn8209_config_t config = rn8209_test::nominal_config();
    ASSERT_TRUE(rn8209_init(&h.inst, &config));
    // The arrays handed over by start-up are not freed by the harness, so the test returns them
    // itself.
    rn8209_test::release_bitmap(h.inst);
    EXPECT_TRUE(rn8209_check_checksum(&h.inst));

    // A register rewritten behind the driver's back: busy at first, then a different checksum.
    const uint8_t gain[4] = {0x34, 0x12, 0, 0};
    ASSERT_TRUE(rn8209_write_register_by_name(&h.inst, RN8209_REG_ACTIVE_POWER_GAIN_A, gain));
    EXPECT_TRUE(rn8209_check_checksum(&h.inst));
    settle();
    // A false result also shows that start-up left the instance ready, since the other states skip
    // the comparison.
    EXPECT_FALSE(rn8209_check_checksum(&h.inst));
}

TEST_F(SupervisionTest, CheckChecksumWithStuckBusyBitPasses) {
    rn8209_emu_faults_t faults{};
    faults.checksum_busy_stuck = 1;
    rn8209_emu_set_faults(h.emu, &faults);
    // The wait does not clear a stuck bit, so the pass below comes from the busy path and not from
    // a matching checksum.
    settle();
    h.inst.state = RN8209_STATE_READY;
    EXPECT_TRUE(rn8209_check_checksum(&h.inst));
}

TEST_F(SupervisionTest, CheckChecksumFailsOnEitherFailedRead) {
    h.inst.state = RN8209_STATE_READY;
    // Five lost replies use up the attempts of one register read. The second half queues a settled
    // answer first, so there it is the second read that fails.
    script.lose(RN8209_REG_METER_STATUS, 5);
    EXPECT_FALSE(rn8209_check_checksum(&h.inst));
    script.answer(RN8209_REG_METER_STATUS, 0x4321);
    script.lose(RN8209_REG_METER_STATUS, 5);
    EXPECT_FALSE(rn8209_check_checksum(&h.inst));
}

// ---- Gain check ----

TEST_F(SupervisionTest, GainsFollowTheSystemControlBits) {
    struct Case {
        uint32_t syscon;
        uint8_t current_gain;
        uint8_t voltage_gain;
    };
    const Case cases[] = {{0x0316, 8, 2}, {0x0000, 1, 1}, {0x0001, 2, 1}, {0x0003, 16, 1},
                          {0x0008, 1, 4}, {0x000C, 1, 4}, {0xFFF6, 8, 2}};
    h.inst.state = RN8209_STATE_IDLE;  // outside the ready state nothing is remembered
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.syscon);
        rn8209_emu_poke(h.emu, chip_address(RN8209_REG_SYSCON), c.syscon);
        EXPECT_TRUE(rn8209_check_syscon(&h.inst));
        EXPECT_EQ(h.inst.gain_current_a, c.current_gain);
        EXPECT_EQ(h.inst.gain_voltage, c.voltage_gain);
        EXPECT_EQ(h.inst.gain_current_b, 0);
    }
}

TEST_F(SupervisionTest, GainCheckRemembersTheFirstReadyGains) {
    // The reference is module-wide and never reset, so this is the only test that takes it.
    // Checks outside the ready state do not take it.
    h.inst.state = RN8209_STATE_IDLE;
    // Gains 1 and 1. Had this idle check stored them as the reference, the first ready check with
    // gains 8 and 2 would fail.
    rn8209_emu_poke(h.emu, chip_address(RN8209_REG_SYSCON), 0x0000);
    EXPECT_TRUE(rn8209_check_syscon(&h.inst));
    h.inst.state = RN8209_STATE_READY;
    rn8209_emu_poke(h.emu, chip_address(RN8209_REG_SYSCON), 0x0316);
    EXPECT_TRUE(rn8209_check_syscon(&h.inst));
    EXPECT_TRUE(rn8209_check_syscon(&h.inst));
    rn8209_emu_poke(h.emu, chip_address(RN8209_REG_SYSCON),
                    0x0317);  // current gain 16
    EXPECT_FALSE(rn8209_check_syscon(&h.inst));
    // The gain fields follow the chip even when the check reports a mismatch.
    EXPECT_EQ(h.inst.gain_current_a, 16);
    rn8209_emu_poke(h.emu, chip_address(RN8209_REG_SYSCON), 0x031A);  // voltage gain 4
    EXPECT_FALSE(rn8209_check_syscon(&h.inst));
    rn8209_emu_poke(h.emu, chip_address(RN8209_REG_SYSCON),
                    0x0016);  // other bits do not count
    // Low bits 0110 again give gains 8 and 2. Passing here also shows that the two failed checks
    // did not replace the reference.
    EXPECT_TRUE(rn8209_check_syscon(&h.inst));
}

TEST_F(SupervisionTest, GainCheckFailsOnAFailedReadAndKeepsTheGains) {
    h.inst.gain_current_a = 2;
    h.inst.gain_voltage = 4;
    h.chip_connected = false;
    // The gain fields are updated only after a successful read, so the earlier values survive a
    // silent chip.
    EXPECT_FALSE(rn8209_check_syscon(&h.inst));
    EXPECT_EQ(h.inst.gain_current_a, 2);
    EXPECT_EQ(h.inst.gain_voltage, 4);
}

TEST_F(SupervisionTest, PrintRegisterDoesNothing) {
    rn8209_t before;
    // A bytewise copy carries the padding along, so memcmp over the whole struct cannot differ
    // merely because of padding.
    std::memcpy(&before, &h.inst, sizeof before);
    rn8209_print_register_by_name(&h.inst, RN8209_REG_VOLTAGE_RMS);
    EXPECT_EQ(std::memcmp(&before, &h.inst, sizeof before), 0);
    EXPECT_TRUE(h.frames_written.empty());
}

}  // namespace
