// Injected faults: each one's effect, and reproducibility with a seed.
#include <algorithm>
#include <bitset>
#include <string>

#include "emu_fixture.h"

namespace rn8209_test {
namespace {

// Gives each test a fresh chip and a way to switch faults on. A test fills a zeroed fault
// structure, so that only the fault it names is active, injects it, and compares the bytes on the
// line with the known device-id reply.
class FaultsTest : public EmuTest {
  protected:
    // Replaces the whole set of faults and restarts the random sequence from the seed, so
    // injecting an unchanged structure replays the same outcomes.
    void inject(const rn8209_emu_faults_t &f) { rn8209_emu_set_faults(emu, &f); }
    // Which of n device-id reads came back intact, as a string of 0 and 1.
    std::string outcomes(int n) {
        std::string s;
        // Intact means equal in every byte, so a missing, shortened or altered reply counts as 0.
        // Each round drains the line before the next read.
        for (int k = 0; k < n; ++k)
            s += reply_to(RN8209_REG_DEVICE_ID) == kDeviceIdReply ? '1' : '0';
        return s;
    }
};

TEST_F(FaultsTest, AbsentChipAnswersNothingAndTakesNothing) {
    rn8209_emu_faults_t f{};
    f.absent = 1;
    inject(f);
    EXPECT_TRUE(reply_to(RN8209_REG_DEVICE_ID).empty());
    send(kEnableFrame);
    write(RN8209_REG_PULSE_CONST, 0x0001);
    // The chip comes back with its registers as they were. PULSE_CONST still holds its reset value
    // 0x1000, since the enable frame and the write were both sent while it was absent.
    f.absent = 0;
    inject(f);
    EXPECT_EQ(read(RN8209_REG_PULSE_CONST), 0x1000u);
}

TEST_F(FaultsTest, LossFollowsItsProbabilityReproduciblyPerSeed) {
    rn8209_emu_faults_t f{};
    f.reply_loss_p = 0.3;
    f.seed = 1234;
    inject(f);
    const std::string first = outcomes(2000);
    inject(f);  // same seed: the same sequence
    EXPECT_EQ(outcomes(2000), first);
    f.seed = 99;
    inject(f);
    EXPECT_NE(outcomes(2000), first);

    const auto lost = std::count(first.begin(), first.end(), '0');
    // 2000 reads at 0.3 should lose 600 on average, with a standard deviation of about 20. The
    // bounds lie almost five deviations away, and the fixed seed makes the count repeatable.
    EXPECT_GT(lost, 500);
    EXPECT_LT(lost, 700);
}

TEST_F(FaultsTest, CertainLossLosesEveryReply) {
    rn8209_emu_faults_t f{};
    f.reply_loss_p = 1.0;
    inject(f);
    EXPECT_EQ(outcomes(50), std::string(50, '0'));
}

TEST_F(FaultsTest, BitFlipChangesExactlyOneBit) {
    rn8209_emu_faults_t f{};
    f.reply_bitflip_p = 1.0;
    f.seed = 7;
    inject(f);
    for (int k = 0; k < 100; ++k) {
        const Bytes reply = reply_to(RN8209_REG_DEVICE_ID);
        // The sizes must match before the loop below indexes both replies, hence ASSERT and not
        // EXPECT.
        ASSERT_EQ(reply.size(), kDeviceIdReply.size());
        size_t flipped = 0;
        // XOR leaves a 1 wherever the bits differ. The sum runs over the full frame, so the one
        // flipped bit may also sit in the checksum byte.
        for (size_t i = 0; i < reply.size(); ++i)
            flipped += std::bitset<8>(reply[i] ^ kDeviceIdReply[i]).count();
        EXPECT_EQ(flipped, 1u);
    }
}

TEST_F(FaultsTest, CutReplyLosesTrailingBytes) {
    rn8209_emu_faults_t f{};
    for (int cut : {1, 3, 4, 9}) {
        f.reply_cut = cut;
        inject(f);
        const Bytes reply = reply_to(RN8209_REG_DEVICE_ID);
        // The reply has four bytes: a cut of 1 keeps three, 3 keeps one, and 4 or 9 keep none.
        // Without the case for 4 and above, the unsigned subtraction 4 - 9 would wrap to a huge
        // length.
        const size_t kept = cut >= 4 ? 0u : 4u - static_cast<size_t>(cut);
        EXPECT_EQ(reply, Bytes(kDeviceIdReply.begin(), kDeviceIdReply.begin() + kept)) << cut;
    }
}

TEST_F(FaultsTest, DelayedReplyBecomesReadableLater) {
    rn8209_emu_faults_t f{};
    f.reply_delay_ms = 50;
    inject(f);
    send(read_frame(RN8209_REG_DEVICE_ID));
    EXPECT_TRUE(take_reply().empty());
    // Probes both sides of the limit: nothing at 49 ms, the full reply at exactly 50 ms. Virtual
    // time moves only in sleep_ms, so the limit is sharp.
    sleep_ms(49);
    EXPECT_TRUE(take_reply().empty());
    sleep_ms(1);
    EXPECT_EQ(take_reply(), kDeviceIdReply);
}

TEST_F(FaultsTest, DelayedReplyStaysOnTheLineBeforeTheNextOne) {
    rn8209_emu_faults_t f{};
    f.reply_delay_ms = 50;
    inject(f);
    send(read_frame(RN8209_REG_DEVICE_ID));
    sleep_ms(10);
    send(read_frame(RN8209_REG_SYS_STATUS));
    // The first reply is due at 50 ms and the second, asked for at 10 ms, at 60 ms. The clock now
    // stands at 60 ms, so both are readable and must keep the order of their commands.
    sleep_ms(50);
    const Bytes status_reply = reply_frame(RN8209_REG_SYS_STATUS, 0x03);  // reset bits
    EXPECT_EQ(take_reply(), joined({kDeviceIdReply, status_reply}))
        << "both replies, the late one first";
}

TEST_F(FaultsTest, SplitReplyArrivesInTwoParts) {
    rn8209_emu_faults_t f{};
    f.reply_split_ms = 30;
    inject(f);
    send(read_frame(RN8209_REG_DEVICE_ID));
    // The first two of the four bytes come at once and the rest 30 ms later, so a reader that
    // stops at the first pause sees half a frame.
    EXPECT_EQ(take_reply(), Bytes(kDeviceIdReply.begin(), kDeviceIdReply.begin() + 2));
    sleep_ms(29);
    EXPECT_TRUE(take_reply().empty());
    sleep_ms(1);
    EXPECT_EQ(take_reply(), Bytes(kDeviceIdReply.begin() + 2, kDeviceIdReply.end()));
}

TEST_F(FaultsTest, GarbageBurstFollowsTheReply) {
    rn8209_emu_faults_t f{};
    f.garbage_burst_p = 1.0;
    f.seed = 3;
    inject(f);
    for (int i = 0; i < 20; ++i) {
        const Bytes line = reply_to(RN8209_REG_DEVICE_ID);
        // A burst is 2 to 8 bytes long, which makes 6 to 12 with the reply. That fits the 16 bytes
        // take_reply can fetch, so no garbage is left over for the next round.
        ASSERT_GE(line.size(), kDeviceIdReply.size() + 2);
        ASSERT_LE(line.size(), kDeviceIdReply.size() + 8);
        EXPECT_EQ(Bytes(line.begin(), line.begin() + 4), kDeviceIdReply);
    }
}

TEST_F(FaultsTest, IgnoredWritesDoNotTakeButHandshakesDo) {
    rn8209_emu_faults_t f{};
    f.writes_ignored = 1;
    inject(f);
    // The enable frame still works under this fault, and the status bit 0x10 checked below
    // confirms it. A sender that trusts that bit alone would miss the lost write; only reading the
    // register back shows it.
    send(kEnableFrame);
    write(RN8209_REG_PULSE_CONST, 0x0001);
    EXPECT_EQ(read(RN8209_REG_PULSE_CONST), 0x1000u);
    EXPECT_EQ(read(RN8209_REG_SYS_STATUS) & 0x10u, 0x10u);
}

TEST_F(FaultsTest, StuckBusyBitNeverClears) {
    rn8209_emu_faults_t f{};
    f.checksum_busy_stuck = 1;
    inject(f);
    sleep_ms(10000);
    EXPECT_NE(read(RN8209_REG_METER_STATUS) & 0x10000u, 0u);
    f.checksum_busy_stuck = 0;
    inject(f);
    // Once the fault is lifted the bit is clear without further waiting, because the normal busy
    // time ran out during the 10 s.
    EXPECT_EQ(read(RN8209_REG_METER_STATUS) & 0x10000u, 0u);
}

TEST_F(FaultsTest, ScheduledResetHappensOnceAtItsMoment) {
    send(kEnableFrame);
    write(RN8209_REG_SYSCON, 0x0316);
    rn8209_emu_operating_point_t op{220, 5, 0, 0, 50};
    rn8209_emu_set_operating_point(emu, &op);
    rn8209_emu_faults_t f{};
    f.reset_at_s = 10.0;
    inject(f);
    (void)read(RN8209_REG_SYS_STATUS);
    // One millisecond before the scheduled moment the configuration and the energy mirror are
    // still there. The status was read earlier to clear the power-on bits, so the 0x03 seen after
    // the reset can only come from the reset itself.
    sleep_ms(9999);
    EXPECT_EQ(read(RN8209_REG_SYSCON), 0x0316u);
    EXPECT_GT(read(RN8209_REG_MEAS_2A), 0u);
    sleep_ms(1);
    EXPECT_EQ(read(RN8209_REG_SYSCON), 0x0000u);
    EXPECT_EQ(read(RN8209_REG_MEAS_2A), 0u);
    EXPECT_EQ(read(RN8209_REG_SYS_STATUS), 0x03u);
    // The reset also disabled writes, so the handshake is needed again before SYSCON can be set.
    send(kEnableFrame);
    write(RN8209_REG_SYSCON, 0x0316);
    inject(f);  // the same moment again: it has passed and stays done
    sleep_ms(1000);
    EXPECT_EQ(read(RN8209_REG_SYSCON), 0x0316u);
}

TEST_F(FaultsTest, LineNoisePutsOneByteBeforeTheReply) {
    rn8209_emu_faults_t f{};
    f.line_noise_p = 1.0;
    f.seed = 3;
    inject(f);
    bool noise_varies = false;
    uint8_t first_noise = 0;
    for (int k = 0; k < 20; ++k) {
        const Bytes reply = reply_to(RN8209_REG_DEVICE_ID);
        // One noise byte and the four reply bytes. ASSERT stops the test here because the next
        // lines index into the reply.
        ASSERT_EQ(reply.size(), 5u);
        EXPECT_EQ(Bytes(reply.begin() + 1, reply.end()), kDeviceIdReply);
        if (k == 0)
            first_noise = reply[0];
        // Becomes true as soon as one later byte differs from the first, which rules out a
        // constant noise byte.
        noise_varies = noise_varies || reply[0] != first_noise;
    }
    EXPECT_TRUE(noise_varies);
}

}  // namespace
}  // namespace rn8209_test
