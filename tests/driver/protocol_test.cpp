// Register access against the emulated chip: frames, the checksum rule, retries, the failure
// counter, read-back confirmation and the write-enable handshake.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "driver/rn8209_driver.h"
#include "driver_harness.h"
#include "reply_script.h"
#include "support/chip_frames.h"
#include "support/chip_register_map.h"

namespace {

using rn8209_test::chip_address;
using rn8209_test::chip_width;
using rn8209_test::DriverHarness;
using rn8209_test::kDisableFrame;
using rn8209_test::kEnableFrame;
using rn8209_test::read_frame;
using rn8209_test::reply_frame;
using rn8209_test::ReplyScript;
using rn8209_test::write_frame;
using Frames = std::vector<std::vector<uint8_t>>;

const std::vector<uint8_t> kStatusRead = read_frame(RN8209_REG_SYS_STATUS);

// Each test gets its own emulated chip and driver instance from the harness. The script is
// attached to that instance and can replace, damage or lose chosen replies. When nothing is queued
// for a register, the emulator's own answer goes through. Tests compare three things: the value or
// outcome returned, the exact frames sent, and the growth of the driver's failure counter.
class ProtocolTest : public testing::Test {
  protected:
    // The script binds to h.inst, so h has to stay declared before script, because members are
    // built in declaration order. The failure counter is a driver global that carries over from
    // earlier tests, so its value is noted here and only the difference is checked.
    ProtocolTest() : script(h.inst) { counter_before = communition_faild_counter; }

    uint64_t failures() const { return communition_faild_counter - counter_before; }
    // Joins the driver's least-significant-first bytes, so 00 09 82 00 becomes 0x820900. The cast
    // on the last byte matters: without it a byte of 0x80 or more would be shifted into the sign
    // bit of an int.
    static uint32_t word(const std::array<uint8_t, 4> &v) {
        return v[0] | v[1] << 8 | v[2] << 16 | static_cast<uint32_t>(v[3]) << 24;
    }

    DriverHarness h;
    ReplyScript script;
    uint64_t counter_before = 0;
    // The 0xA5 filler tells a buffer the driver left alone from one it cleared to zero.
    std::array<uint8_t, 4> value{0xA5, 0xA5, 0xA5, 0xA5};
};

// ---- Reads ----

TEST_F(ProtocolTest, ReadsTheDeviceIdentifier) {
    ASSERT_TRUE(
        rn8209_read_register_by_address(&h.inst, chip_address(RN8209_REG_DEVICE_ID), value.data()));
    // The fourth byte must be 0x00 and not the 0xA5 filler: a three-byte register still fills the
    // whole four-byte buffer.
    EXPECT_EQ(value, (std::array<uint8_t, 4>{0x00, 0x09, 0x82, 0x00}));
    EXPECT_EQ(h.frames_written, (Frames{read_frame(RN8209_REG_DEVICE_ID)}));
    // One request for four bytes: three of data and the checksum.
    EXPECT_EQ(script.read_counts, (std::vector<uint8_t>{4}));
    EXPECT_EQ(failures(), 0u);
}

TEST_F(ProtocolTest, RepliesOfEveryWidthBecomeLittleEndianWords) {
    struct Case {
        rn8209_reg_id_t reg;
        uint32_t value;  // sent most significant byte first, then the checksum
    };
    // The values have no byte symmetry where it matters, so a wrong byte order shows. For example,
    // 0x123456 arrives as 12 34 56 and must be stored as 56 34 12 00. The last case sets the top
    // bit of all four-byte arithmetic.
    const Case cases[] = {
        {RN8209_REG_SYS_STATUS, 0x10},            // 1 byte
        {RN8209_REG_FREQUENCY, 0x22F5},           // 2 bytes
        {RN8209_REG_DEVICE_ID, 0x123456},         // 3 bytes
        {RN8209_REG_ACTIVE_POWER_A, 0xFFFFFF9C},  // 4 bytes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << chip_width(c.reg) << "-byte register");
        script.raw(c.reg, reply_frame(c.reg, c.value));
        // The counts pile up over the loop, so they are cleared to leave just this case's single
        // request.
        script.read_counts.clear();
        ASSERT_TRUE(rn8209_read_register_by_address(&h.inst, chip_address(c.reg), value.data()));
        EXPECT_EQ(word(value), c.value);
        EXPECT_EQ(script.read_counts, (std::vector<uint8_t>{uint8_t(chip_width(c.reg) + 1)}));
    }
    EXPECT_EQ(failures(), 0u);
}

// Every reply is damaged, so the read uses up its five attempts. Each attempt sends the command
// again and adds one to the counter. The buffer ends as zero, not as the last damaged data.
TEST_F(ProtocolTest, ChecksumMismatchFiveTimesFails) {
    script.corrupt(RN8209_REG_VOLTAGE_RMS, ReplyScript::kForever);
    EXPECT_FALSE(rn8209_read_register_by_address(&h.inst, chip_address(RN8209_REG_VOLTAGE_RMS),
                                                 value.data()));
    EXPECT_EQ(word(value), 0u);
    EXPECT_EQ(failures(), 5u);
    EXPECT_EQ(h.frames_written, Frames(5, read_frame(RN8209_REG_VOLTAGE_RMS)));
}

TEST_F(ProtocolTest, SilentChipFailsAfterFiveCommands) {
    // With the chip unplugged no byte comes back at all. The result has to match that of a bad
    // checksum: five commands, five counted failures and a cleared buffer.
    h.chip_connected = false;
    EXPECT_FALSE(
        rn8209_read_register_by_address(&h.inst, chip_address(RN8209_REG_DEVICE_ID), value.data()));
    EXPECT_EQ(word(value), 0u);
    EXPECT_EQ(failures(), 5u);
    EXPECT_EQ(h.frames_written, Frames(5, read_frame(RN8209_REG_DEVICE_ID)));
}

// Each fault hits one reply only, so the second attempt gets the emulator's true answer. A full
// reply here is four bytes long, so both cuts leave it incomplete.
TEST_F(ProtocolTest, OneBadReplyIsRetried) {
    struct Case {
        const char *fault;
        // A plain function pointer is enough because the lambdas capture nothing; the script is
        // handed in as an argument.
        void (*inject)(ReplyScript &);
    };
    const Case cases[] = {
        {"lost", [](ReplyScript &s) { s.lose(RN8209_REG_DEVICE_ID); }},
        {"corrupted", [](ReplyScript &s) { s.corrupt(RN8209_REG_DEVICE_ID); }},
        {"short", [](ReplyScript &s) { s.cut(RN8209_REG_DEVICE_ID, 3); }},
        {"one byte", [](ReplyScript &s) { s.cut(RN8209_REG_DEVICE_ID, 1); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        h.frames_written.clear();
        // failures() counts from the start of the test and would reach 4 by the last case, so
        // every case takes its own starting point.
        const uint64_t before = communition_faild_counter;
        c.inject(script);
        ASSERT_TRUE(rn8209_read_register_by_address(&h.inst, chip_address(RN8209_REG_DEVICE_ID),
                                                    value.data()));
        EXPECT_EQ(word(value), 0x820900u);
        EXPECT_EQ(communition_faild_counter - before, 1u);
        EXPECT_EQ(h.frames_written, Frames(2, read_frame(RN8209_REG_DEVICE_ID)));
    }
}

TEST_F(ProtocolTest, ShortReplyIsNotCheckedAgainstStaleBytes) {
    // The first reply carries the checksum of data AA 34 56 but the data 12 34 56; the second
    // brings only AA. Together in the reply buffer they would pass the checksum.
    std::vector<uint8_t> stale = reply_frame(RN8209_REG_DEVICE_ID, 0xAA3456);
    // Only the first data byte changes and the checksum stays as computed for AA 34 56, so this
    // reply fails by itself while its remaining three bytes are exactly what a later AA would
    // need.
    stale[0] = 0x12;
    script.raw(RN8209_REG_DEVICE_ID, stale);
    script.raw(RN8209_REG_DEVICE_ID, {0xAA});
    ASSERT_TRUE(
        rn8209_read_register_by_address(&h.inst, chip_address(RN8209_REG_DEVICE_ID), value.data()));
    EXPECT_EQ(word(value), 0x820900u);  // the third, complete reply
    // The mismatch and the one-byte reply each count once.
    EXPECT_EQ(failures(), 2u);
}

// Taking loss and bit flip as independent chances of 0.3 per reply, an attempt succeeds with 0.7 *
// 0.7 = 0.49. Five failures in a row then have a chance of about 0.51^5 = 0.035, so about 48 of
// the 50 reads should succeed. The bound of 40 leaves room for spread, and the fixed seed makes
// runs repeatable.
TEST_F(ProtocolTest, EmulatorReplyFaultsAreRetried) {
    rn8209_emu_faults_t faults{};
    faults.reply_loss_p = 0.3;
    faults.reply_bitflip_p = 0.3;
    faults.seed = 7;
    rn8209_emu_set_faults(h.emu, &faults);
    int succeeded = 0;
    for (int i = 0; i < 50; ++i) {
        // A read that loses all five attempts is allowed here; what matters is that a read
        // reporting success has the right value.
        if (!rn8209_read_register_by_address(&h.inst, chip_address(RN8209_REG_DEVICE_ID),
                                             value.data()))
            continue;
        ++succeeded;
        EXPECT_EQ(word(value), 0x820900u);  // a flipped bit never slips through
    }
    EXPECT_GT(succeeded, 40);
    EXPECT_GT(failures(), 0u);
}

TEST_F(ProtocolTest, EmulatorCutRepliesNeverSucceed) {
    rn8209_emu_faults_t faults{};
    // The cut applies to every reply, unlike the single cuts made through the script, so retrying
    // cannot help.
    faults.reply_cut = 1;
    rn8209_emu_set_faults(h.emu, &faults);
    EXPECT_FALSE(
        rn8209_read_register_by_address(&h.inst, chip_address(RN8209_REG_DEVICE_ID), value.data()));
    EXPECT_EQ(word(value), 0u);
    EXPECT_EQ(failures(), 5u);
}

// The address is looked up before anything is sent, so a miss costs no frame and no failure count.
// The read still clears the buffer, unlike a read by an unknown identifier, which leaves it as it
// was.
TEST_F(ProtocolTest, AddressOutsideTheTableFailsWithoutTraffic) {
    EXPECT_FALSE(rn8209_read_register_by_address(&h.inst, 0x18, value.data()));
    EXPECT_EQ(word(value), 0u);
    EXPECT_TRUE(h.frames_written.empty());
    EXPECT_FALSE(rn8209_write_register_by_address(&h.inst, 0x18, value.data()));
    EXPECT_TRUE(h.frames_written.empty());
    EXPECT_EQ(failures(), 0u);
}

// ---- Writes ----

TEST_F(ProtocolTest, ProtectedWriteSendsTheHandshakesAroundTheFrame) {
    // Values to write are also given least significant byte first: 16 03 stands for 0x0316.
    const std::array<uint8_t, 4> syscon{0x16, 0x03, 0x00, 0x00};
    ASSERT_TRUE(rn8209_write_register_by_name(&h.inst, RN8209_REG_SYSCON, syscon.data()));
    // The enable frame is followed by a status read that confirms it, then come the write and its
    // read-back, and the disable frame gets a confirming status read too.
    EXPECT_EQ(h.frames_written,
              (Frames{kEnableFrame, kStatusRead, write_frame(RN8209_REG_SYSCON, 0x0316),
                      read_frame(RN8209_REG_SYSCON), kDisableFrame, kStatusRead}));
    EXPECT_EQ(rn8209_emu_peek(h.emu, chip_address(RN8209_REG_SYSCON)), 0x0316u);
    EXPECT_EQ(failures(), 0u);
    // The chip is left with writes disabled.
    ASSERT_TRUE(rn8209_read_register_by_name(&h.inst, RN8209_REG_SYS_STATUS, value.data()));
    // Bit 0x10 of the status is set while writes are enabled. This read comes after the frame list
    // was compared, so it does not disturb that check.
    EXPECT_EQ(value[0] & 0x10, 0);
}

TEST_F(ProtocolTest, WritesCarryTheRegisterWidth) {
    struct Case {
        rn8209_reg_id_t id;
        uint32_t value;
    };
    const Case cases[] = {
        {RN8209_REG_ACTIVE_POWER_PHASE_A, 0xF3},
        {RN8209_REG_PULSE_CONST, 0x1234},
        {RN8209_REG_SYS_40, 0x5A},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.id));
        h.frames_written.clear();
        // The 0xEE bytes lie above the register's width. They must neither go out in the frame nor
        // take part in the read-back comparison, or the write would fail.
        const std::array<uint8_t, 4> bytes{uint8_t(c.value), uint8_t(c.value >> 8), 0xEE, 0xEE};
        ASSERT_TRUE(rn8209_write_register_by_name(&h.inst, c.id, bytes.data()));
        // Stops the test before index 2 is used on a shorter list. Frames 0 and 1 are the enable
        // handshake, so the write frame is at 2.
        ASSERT_EQ(h.frames_written.size(), 6u);
        EXPECT_EQ(h.frames_written[2], write_frame(c.id, c.value));
        EXPECT_EQ(rn8209_emu_peek(h.emu, chip_address(c.id)), c.value);
    }
}

// Commands still work under this fault, so the handshakes succeed and only the data is dropped.
// Each of the five attempts writes 0x2000 and reads back 0x1000. After giving up, the driver must
// still disable writes.
TEST_F(ProtocolTest, WriteThatNeverTakesFailsAndStillClosesTheChip) {
    rn8209_emu_faults_t faults{};
    faults.writes_ignored = 1;
    rn8209_emu_set_faults(h.emu, &faults);
    const std::array<uint8_t, 4> bytes{0x00, 0x20, 0, 0};  // the chip keeps its 0x1000
    EXPECT_FALSE(rn8209_write_register_by_name(&h.inst, RN8209_REG_PULSE_CONST, bytes.data()));
    EXPECT_EQ(rn8209_emu_peek(h.emu, chip_address(RN8209_REG_PULSE_CONST)), 0x1000u);

    Frames expected{kEnableFrame, kStatusRead};
    for (int i = 0; i < 5; ++i) {
        expected.push_back(write_frame(RN8209_REG_PULSE_CONST, 0x2000));
        expected.push_back(read_frame(RN8209_REG_PULSE_CONST));
    }
    expected.push_back(kDisableFrame);
    expected.push_back(kStatusRead);
    EXPECT_EQ(h.frames_written, expected);
    EXPECT_EQ(failures(), 0u);  // the read-backs succeeded; they only differed
}

// The driver does not refuse a read-only register up front: it sends the write and relies on the
// read-back to show that it did not take.
TEST_F(ProtocolTest, WriteToReadOnlyRegisterFailsAfterFiveAttempts) {
    const std::array<uint8_t, 4> bytes{0x34, 0x12, 0, 0};
    EXPECT_FALSE(rn8209_write_register_by_name(&h.inst, RN8209_REG_FREQUENCY, bytes.data()));
    Frames expected;
    for (int i = 0; i < 5; ++i) {
        expected.push_back(write_frame(RN8209_REG_FREQUENCY, 0x1234));
        expected.push_back(read_frame(RN8209_REG_FREQUENCY));
    }
    EXPECT_EQ(h.frames_written, expected);  // no handshake for a read-only row
}

TEST_F(ProtocolTest, WriteConfirmedOnALaterAttempt) {
    // The scripted reply has a valid checksum, so the read-back itself succeeds and merely differs
    // from 0x2000. That leads to a second write but adds nothing to the failure counter.
    script.answer(RN8209_REG_PULSE_CONST, 0x0000);  // the first read-back still shows another value
    const std::array<uint8_t, 4> bytes{0x00, 0x20, 0, 0};
    EXPECT_TRUE(rn8209_write_register_by_name(&h.inst, RN8209_REG_PULSE_CONST, bytes.data()));
    EXPECT_EQ(h.frames_written.size(), 8u);  // enable pair, two write+read-back pairs, disable pair
    EXPECT_EQ(failures(), 0u);
}

TEST_F(ProtocolTest, FailedReadBacksAreCountedOnTopOfTheReads) {
    script.lose(RN8209_REG_PULSE_CONST, ReplyScript::kForever);
    const std::array<uint8_t, 4> bytes{0x00, 0x20, 0, 0};
    EXPECT_FALSE(rn8209_write_register_by_name(&h.inst, RN8209_REG_PULSE_CONST, bytes.data()));
    // Each of the five write attempts does a read-back that fails five times, giving 25, and the
    // write adds one more for each failed read-back, giving 30.
    EXPECT_EQ(failures(), 5u * 5u + 5u);
    // Even with no read-back ever answered, the last two frames are the disable command and its
    // status check.
    EXPECT_EQ(h.frames_written.back(), kStatusRead);
    EXPECT_EQ(h.frames_written[h.frames_written.size() - 2], kDisableFrame);
}

// Five enable attempts each see a well-formed status without the bit, and each counts one failure.
// The sixth status read reaches the emulator, which reports writes disabled, so the single disable
// attempt is confirmed.
TEST_F(ProtocolTest, FailedEnableSendsNoWriteFrameButClosesTheChip) {
    script.answer(RN8209_REG_SYS_STATUS, 0x00,
                  5);  // the first five status reads never show writes enabled
    const std::array<uint8_t, 4> bytes{0x16, 0x03, 0, 0};
    // The outcome starts with the opposite of what is expected, so a call that left it unset would
    // fail the checks below.
    rn8209_write_outcome_t outcome{true, false};
    EXPECT_FALSE(rn8209_write_register_checked(&h.inst, chip_address(RN8209_REG_SYSCON),
                                               bytes.data(), &outcome));
    Frames expected;
    for (int i = 0; i < 5; ++i) {
        expected.push_back(kEnableFrame);
        expected.push_back(kStatusRead);
    }
    // An enable frame may have taken unseen: the disable handshake closes the chip again.
    expected.push_back(kDisableFrame);
    expected.push_back(kStatusRead);
    EXPECT_EQ(h.frames_written, expected);
    EXPECT_EQ(failures(), 5u);
    EXPECT_EQ(rn8209_emu_peek(h.emu, chip_address(RN8209_REG_SYSCON)), 0u);
    EXPECT_FALSE(outcome.confirmed);
    EXPECT_TRUE(outcome.left_protected);
}

TEST_F(ProtocolTest, AChipThatNeverAnsweredGetsOneBlindDisableFrame) {
    script.lose(RN8209_REG_SYS_STATUS,
                ReplyScript::kForever);  // the chip hears but its answers are lost
    const std::array<uint8_t, 4> bytes{0x16, 0x03, 0, 0};
    rn8209_write_outcome_t outcome{true, true};
    EXPECT_FALSE(rn8209_write_register_checked(&h.inst, chip_address(RN8209_REG_SYSCON),
                                               bytes.data(), &outcome));
    EXPECT_EQ(h.frames_written.back(), kDisableFrame);
    // Five enable attempts, each one command plus five unanswered status reads, make 30 frames;
    // the lone disable frame is the 31st. No status read follows it.
    EXPECT_EQ(h.frames_written.size(), 5u * (1u + 5u) + 1u);
    EXPECT_FALSE(outcome.left_protected) << "nothing showed the chip protected";
    // Peeking looks straight into the emulator, past the script that drops the status replies, so
    // it shows the real state the driver could not see.
    EXPECT_EQ(rn8209_emu_peek(h.emu, chip_address(RN8209_REG_SYS_STATUS)) & 0x10, 0u)
        << "the blind frame took";
}

// Every status says writes are enabled, so the enable is confirmed at once but no disable can be.
// The call returns false although the value was confirmed, so callers need the outcome to tell a
// lost write from a chip left open.
TEST_F(ProtocolTest, FailedDisableIsRepeatedOnceAndReported) {
    script.answer(RN8209_REG_SYS_STATUS, 0x10,
                  ReplyScript::kForever);  // writes always show as enabled
    const std::array<uint8_t, 4> bytes{0x16, 0x03, 0, 0};
    rn8209_write_outcome_t outcome{false, true};
    EXPECT_FALSE(rn8209_write_register_checked(&h.inst, chip_address(RN8209_REG_SYSCON),
                                               bytes.data(), &outcome));
    EXPECT_EQ(rn8209_emu_peek(h.emu, chip_address(RN8209_REG_SYSCON)),
              0x0316u);  // the write itself took
    EXPECT_TRUE(outcome.confirmed);
    EXPECT_FALSE(outcome.left_protected);
    EXPECT_EQ(failures(), 10u);
    // Four frames for enable, write and read-back, then two disable handshakes of five attempts
    // with two frames each: 24 in all. The second handshake therefore starts at index 14.
    ASSERT_EQ(h.frames_written.size(), 4u + 10u + 10u);
    EXPECT_EQ(h.frames_written[4], kDisableFrame);
    EXPECT_EQ(h.frames_written[14], kDisableFrame);
}

TEST_F(ProtocolTest, ASecondDisableHandshakeThatTakesLeavesTheChipProtected) {
    script.answer(RN8209_REG_SYS_STATUS, 0x10,
                  1 + 5);  // the enable, then a whole disable handshake fail
    const std::array<uint8_t, 4> bytes{0x16, 0x03, 0, 0};
    rn8209_write_outcome_t outcome{};
    EXPECT_TRUE(rn8209_write_register_checked(&h.inst, chip_address(RN8209_REG_SYSCON),
                                              bytes.data(), &outcome));
    EXPECT_TRUE(outcome.confirmed);
    EXPECT_TRUE(outcome.left_protected);
    // The six scripted answers are used up by the first disable handshake, so the second is
    // confirmed by the emulator on its first attempt: 4 + 10 + 2 = 16 frames.
    EXPECT_EQ(h.frames_written.size(), 4u + 10u + 2u);
}

TEST_F(ProtocolTest, OutcomeOfWritesThatNeedNoHandshake) {
    const std::array<uint8_t, 4> bytes{0x34, 0x12, 0, 0};
    rn8209_write_outcome_t outcome{true, false};
    EXPECT_FALSE(rn8209_write_register_checked(&h.inst, chip_address(RN8209_REG_FREQUENCY),
                                               bytes.data(), &outcome));
    EXPECT_FALSE(outcome.confirmed) << "FREQUENCY is read-only";
    // Writes were never enabled for this register, so the chip counts as protected even though the
    // write failed.
    EXPECT_TRUE(outcome.left_protected);
    // The outcome pointer may be null, as here for an address outside the table.
    EXPECT_FALSE(rn8209_write_register_checked(&h.inst, 0x18, bytes.data(), nullptr));
}

// ---- Handshakes ----

TEST_F(ProtocolTest, HandshakesRetryUntilTheStatusShowsTheWantedBit) {
    script.answer(RN8209_REG_SYS_STATUS, 0x00, 2);  // enable takes on the third attempt
    EXPECT_TRUE(rn8209_write_enable(&h.inst));
    // A status that arrives but shows the wrong bit counts as a failure, once per attempt. The
    // total runs on across both handshakes, so the disable's single miss brings it to 3.
    EXPECT_EQ(failures(), 2u);
    script.answer(RN8209_REG_SYS_STATUS, 0x10, 1);  // disable takes on the second attempt
    EXPECT_TRUE(rn8209_write_disable(&h.inst));
    EXPECT_EQ(failures(), 3u);
}

TEST_F(ProtocolTest, HandshakeWithSilentChipFailsWithoutExtraCounting) {
    h.chip_connected = false;
    EXPECT_FALSE(rn8209_write_enable(&h.inst));
    // An attempt whose status read failed is not counted again by the handshake, so five attempts
    // with five failed reads give 25, not 30.
    EXPECT_EQ(failures(), 5u * 5u);  // only the status reads' own failures
    EXPECT_EQ(h.frames_written.size(), 5u * (1u + 5u));
}

// ---- By identifier ----

TEST_F(ProtocolTest, IdentifiersWithoutAnAddressFailWithoutTraffic) {
    // The second value equals a real identifier in its low byte only. Cutting it to eight bits
    // would wrongly reach the voltage register.
    for (uint32_t id : {50u, 0x100u + RN8209_REG_VOLTAGE_RMS, 0xFFFFFFFFu}) {
        SCOPED_TRACE(id);
        const auto reg = static_cast<rn8209_reg_id_t>(id);
        EXPECT_FALSE(rn8209_read_register_by_name(&h.inst, reg, value.data()));
        EXPECT_EQ(value, (std::array<uint8_t, 4>{0xA5, 0xA5, 0xA5, 0xA5}));
        EXPECT_FALSE(rn8209_write_register_by_name(&h.inst, reg, value.data()));
    }
    EXPECT_TRUE(h.frames_written.empty());
    EXPECT_EQ(failures(), 0u);
}

TEST_F(ProtocolTest, ByNameReadsTheTranslatedAddress) {
    ASSERT_TRUE(rn8209_read_register_by_name(&h.inst, RN8209_REG_DEVICE_ID, value.data()));
    EXPECT_EQ(word(value), 0x820900u);
    EXPECT_EQ(h.frames_written, (Frames{read_frame(RN8209_REG_DEVICE_ID)}));
}

}  // namespace
