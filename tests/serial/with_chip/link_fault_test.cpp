// The real driver on the real serial link, opened on a pseudo-terminal whose other end is the
// emulated chip, through every fault of the line: during a fault no read may accept a wrong
// value and no write may leave the chip open to writes; the first reads after it are right. A
// reply whose rest comes late is read over registers of every width, 252 reads a case: a
// rotation of a reply's bytes passes the 8-bit sum, so only the alignment keeps it out.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "driver/rn8209_driver.h"
#include "emulator/rn8209_emulator.h"
#include "kernel/kernel_time.h"
#include "serial/meter_uart.h"
#include "support/chip_register_map.h"
#include "support/log_capture.h"
#include "support/virtual_clock.h"

namespace {

using rn8209_test::chip_address;
using rn8209_test::LogCapture;
using rn8209_test::VirtualClock;

constexpr uint8_t kDeviceId = chip_address(RN8209_REG_DEVICE_ID);
constexpr uint8_t kVoltage = chip_address(RN8209_REG_VOLTAGE_RMS);
constexpr uint8_t kPulseConst = chip_address(RN8209_REG_PULSE_CONST);
constexpr uint8_t kSysStatus = chip_address(RN8209_REG_SYS_STATUS);
constexpr uint32_t kWriteEnabled = 0x10;

struct Fault {
    const char *name;
    rn8209_emu_faults_t faults;
};

rn8209_emu_faults_t with(void (*set)(rn8209_emu_faults_t &)) {
    rn8209_emu_faults_t f{};
    f.seed = 11;
    set(f);
    return f;
}

const Fault kFaults[] = {
    {"NoiseBefore5PercentOfReplies", with([](auto &f) { f.line_noise_p = 0.05; })},
    {"NoiseBeforeEveryReply", with([](auto &f) { f.line_noise_p = 1.0; })},
    {"Replies150msLate", with([](auto &f) { f.reply_delay_ms = 150; })},
    {"Replies1sLate", with([](auto &f) { f.reply_delay_ms = 1000; })},
    {"EveryReplyBitFlipped", with([](auto &f) { f.reply_bitflip_p = 1.0; })},
    {"EveryReplyCut", with([](auto &f) { f.reply_cut = 1; })},
    {"ThirdOfRepliesLost", with([](auto &f) { f.reply_loss_p = 0.33; })},
    {"GarbageBurstsAfterReplies", with([](auto &f) { f.garbage_burst_p = 0.3; })},
    {"RepliesSplitAcrossReads", with([](auto &f) { f.reply_split_ms = 30; })},
    {"RestOfEveryReply150msLate", with([](auto &f) { f.reply_split_ms = 150; })},
    {"RestOfEveryReply600msLate", with([](auto &f) { f.reply_split_ms = 600; })},
    {"RestOfEveryReply2sLate", with([](auto &f) { f.reply_split_ms = 2000; })},
    {"EverythingAtOnce", with([](auto &f) {
         f.line_noise_p = 0.2;
         f.reply_bitflip_p = 0.2;
         f.reply_loss_p = 0.2;
         f.garbage_burst_p = 0.2;
         f.reply_delay_ms = 60;
     })},
};

// The emulated chip behind a pty, pumped whenever the clock advances: the bytes the link wrote
// are taken from the master, the chip's due bytes written back, and the pump waits (briefly, in
// real time) until they have crossed the pty, so the link reads them when its pause ends.
class ChipOnPty {
  public:
    ChipOnPty() {
        emu_ = rn8209_emu_create();
        const rn8209_emu_operating_point_t point = {220.0, 5.0, 0.0, 0.0, 50.0};
        rn8209_emu_set_operating_point(emu_, &point);
        std::array<char, 128> path{};
        master_ = rn8209_emu_pty_open(path.data(), path.size());
        port_ = path.data();
        probe_ = open(port_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        listener_ = kernel_clock_add_listener(&ChipOnPty::pump, this);
    }
    ~ChipOnPty() {
        kernel_clock_remove_listener(listener_);
        if (probe_ >= 0)
            close(probe_);
        rn8209_emu_pty_close(master_);
        rn8209_emu_destroy(emu_);
    }
    ChipOnPty(const ChipOnPty &) = delete;
    ChipOnPty &operator=(const ChipOnPty &) = delete;

    bool ok() const { return emu_ != nullptr && master_ >= 0 && probe_ >= 0 && listener_ >= 0; }
    const std::string &port() const { return port_; }
    rn8209_emu_t *emu() const { return emu_; }

  private:
    static int unread_at_port(int fd) {
        int n = 0;
        return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
    }
    static bool wait_until(const auto &done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            usleep(100);
        }
        return true;
    }
    // Virtual time stands still between two advances, so bytes found now were written at the
    // time the previous advance ended: the chip takes them then, and its line timing holds.
    static void pump(void *context, uint64_t now) {
        auto *self = static_cast<ChipOnPty *>(context);
        // The bytes the link has written to the port and the chip has not taken yet.
        while (meter_uart_stats().bytes_sent > self->taken_) {
            pollfd p{self->master_, POLLIN, 0};
            if (poll(&p, 1, 2) <= 0)
                break;
            std::array<uint8_t, 64> in{};
            const ssize_t got = read(self->master_, in.data(), in.size());
            if (got <= 0)
                break;
            rn8209_emu_receive(self->emu_, in.data(), static_cast<size_t>(got), self->last_now_);
            self->taken_ += static_cast<uint64_t>(got);
        }
        self->last_now_ = now;
        std::array<uint8_t, 64> out{};
        const size_t due = rn8209_emu_transmit(self->emu_, out.data(), out.size(), now);
        if (due == 0)
            return;
        const int before = unread_at_port(self->probe_);
        if (write(self->master_, out.data(), due) != static_cast<ssize_t>(due))
            return;
        wait_until([&] { return unread_at_port(self->probe_) >= before + static_cast<int>(due); });
    }

    rn8209_emu_t *emu_ = nullptr;
    int master_ = -1;
    int probe_ = -1;
    int listener_ = -1;
    std::string port_;
    uint64_t taken_ = meter_uart_stats().bytes_sent;
    uint64_t last_now_ = kernel_clock_ns();
};

struct Tally {
    int right = 0;
    int wrong = 0;
    int failed = 0;
    int left_open = 0;
};

class LinkFaultTest : public ::testing::TestWithParam<std::tuple<meter_uart_pacing_t, Fault>> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(chip_.ok());
        meter_uart_set_pacing(std::get<0>(GetParam()));
        ASSERT_EQ(meter_uart_open(chip_.port().c_str()), 0);
        inst_.serial_read = meter_uart_io().read;
        inst_.serial_write = meter_uart_io().write;
        inst_.delay_ms = &LinkFaultTest::sleep_hook;
    }
    void TearDown() override {
        meter_uart_close();
        meter_uart_set_pacing(METER_UART_PACING_FIXED);
    }

    // One read of a register whose true value the chip knows.
    void read_and_judge(uint8_t address, Tally &tally) {
        const uint32_t truth = rn8209_emu_peek(chip_.emu(), address);
        std::array<uint8_t, 4> value{};
        if (!rn8209_read_register_by_address(&inst_, address, value.data())) {
            ++tally.failed;
            return;
        }
        const uint32_t got =
            value[0] | value[1] << 8 | value[2] << 16 | static_cast<uint32_t>(value[3]) << 24;
        if (got == truth) {
            ++tally.right;
        } else {
            ++tally.wrong;
            ADD_FAILURE() << "register 0x" << std::hex << int{address} << " read 0x" << got
                          << ", the chip holds 0x" << truth;
        }
    }
    // A protected write; a confirmed one must hold on the chip, and the chip must end closed.
    void write_and_judge(uint16_t pulse_const, Tally &tally) {
        const std::array<uint8_t, 4> value{static_cast<uint8_t>(pulse_const),
                                           static_cast<uint8_t>(pulse_const >> 8), 0, 0};
        rn8209_write_outcome_t outcome{};
        if (rn8209_write_register_checked(&inst_, kPulseConst, value.data(), &outcome)) {
            EXPECT_EQ(rn8209_emu_peek(chip_.emu(), kPulseConst), pulse_const);
            ++tally.right;
        } else {
            ++tally.failed;
        }
        const bool open = (rn8209_emu_peek(chip_.emu(), kSysStatus) & kWriteEnabled) != 0;
        if (open)
            ++tally.left_open;
        EXPECT_FALSE(open && outcome.left_protected) << "reported protected while open";
    }

    Tally run_transactions(int rounds) {
        Tally tally;
        for (int i = 0; i < rounds; ++i) {
            read_and_judge(kDeviceId, tally);
            read_and_judge(kVoltage, tally);
            if (i % 3 == 2)
                write_and_judge(static_cast<uint16_t>(0x1000 + i), tally);
        }
        return tally;
    }

    VirtualClock clock_;
    LogCapture log_;
    ChipOnPty chip_;
    rn8209_t inst_{};

  private:
    static void sleep_hook(uint16_t ms) { msleep(ms); }
};

TEST_P(LinkFaultTest, NoWrongValueDuringTheFaultAndEveryReadRightAfterIt) {
    rn8209_emu_set_faults(chip_.emu(), &std::get<1>(GetParam()).faults);
    const Tally during = run_transactions(12);
    EXPECT_EQ(during.wrong, 0);
    EXPECT_EQ(during.left_open, 0) << "a write left the chip open to writes";

    const rn8209_emu_faults_t none{};
    rn8209_emu_set_faults(chip_.emu(), &none);
    const Tally after = run_transactions(6);
    EXPECT_EQ(after.wrong, 0);
    EXPECT_EQ(after.failed, 0) << "the line is clean again";
    EXPECT_EQ(after.left_open, 0);
    std::printf("%-30s during: %2d right, %d wrong, %2d failed; after: %2d right\n",
                std::get<1>(GetParam()).name, during.right, during.wrong, during.failed,
                after.right);
}

// Registers of every width whose values the chip keeps while the test reads (no read side
// effects, no time dependence): the programmable ones poked to distinct values first.
constexpr std::array<rn8209_reg_id_t, 12> kSteadyRegisters = {
    RN8209_REG_DEVICE_ID,   RN8209_REG_VOLTAGE_RMS,           RN8209_REG_CURRENT_RMS_A,
    RN8209_REG_FREQUENCY,   RN8209_REG_ACTIVE_POWER_A,        RN8209_REG_SYSCON,
    RN8209_REG_PULSE_CONST, RN8209_REG_START_THRESHOLD_1,     RN8209_REG_ACTIVE_POWER_PHASE_A,
    RN8209_REG_CFG_17,      RN8209_REG_ACTIVE_POWER_OFFSET_A, RN8209_REG_CURRENT_RMS_OFFSET_A,
};

using LateTailTest = LinkFaultTest;

TEST_P(LateTailTest, NoRotatedReplyPassesAndTheLineRecovers) {
    uint32_t poked = 0x1234;
    for (rn8209_reg_id_t id : kSteadyRegisters) {
        if (register_list_init[id].access != 2)
            rn8209_emu_poke(chip_.emu(), chip_address(id), poked++ * 0x0101 & 0xFFFF);
    }
    rn8209_emu_set_faults(chip_.emu(), &std::get<1>(GetParam()).faults);
    Tally during;
    // Each register read again and again, as a caller retries a read that failed: a late rest
    // then meets a reply to the same command, the case a rotation passes.
    for (rn8209_reg_id_t id : kSteadyRegisters) {
        for (int read = 0; read < 21; ++read)
            read_and_judge(chip_address(id), during);
    }
    EXPECT_EQ(during.wrong, 0);
    const rn8209_emu_faults_t none{};
    rn8209_emu_set_faults(chip_.emu(), &none);
    Tally after;
    for (rn8209_reg_id_t id : kSteadyRegisters)
        read_and_judge(chip_address(id), after);
    EXPECT_EQ(after.right, static_cast<int>(kSteadyRegisters.size()));
    std::printf("%-30s %d reads: %d right, %d wrong, %d failed; longest late byte %u ms\n",
                std::get<1>(GetParam()).name, during.right + during.wrong + during.failed,
                during.right, during.wrong, during.failed, meter_uart_stats().longest_late_ms);
}

const Fault kLateTails[] = {
    {"RestOfEveryReply600msLate", with([](auto &f) { f.reply_split_ms = 600; })},
    {"RestOfEveryReply2sLate", with([](auto &f) { f.reply_split_ms = 2000; })},
};

std::string pacing_and_fault(const ::testing::TestParamInfo<LinkFaultTest::ParamType> &param_info) {
    const char *pacing =
        std::get<0>(param_info.param) == METER_UART_PACING_FIXED ? "FixedPacing" : "ReplyPacing";
    return std::string(pacing) + "_" + std::get<1>(param_info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Line, LateTailTest,
                         ::testing::Combine(::testing::Values(METER_UART_PACING_FIXED,
                                                              METER_UART_PACING_REPLY),
                                            ::testing::ValuesIn(kLateTails)),
                         pacing_and_fault);

INSTANTIATE_TEST_SUITE_P(Line, LinkFaultTest,
                         ::testing::Combine(::testing::Values(METER_UART_PACING_FIXED,
                                                              METER_UART_PACING_REPLY),
                                            ::testing::ValuesIn(kFaults)),
                         pacing_and_fault);

}  // namespace
