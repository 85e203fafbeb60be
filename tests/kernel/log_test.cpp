// Kernel log: level prefixes, message formatting, the default stderr sink and the rate limiter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kernel/kernel_log.h"
#include "kernel/kernel_time.h"
#include "support/case_name.h"
#include "support/log_capture.h"
#include "support/virtual_clock.h"

#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

using rn8209_test::LogCapture;
using rn8209_test::VirtualClock;

// Checks how a kernel-style message is split into level and text, where it goes, and how repeated
// messages are limited. Most tests put a LogCapture in place and look at its records, while the
// default sink is tested by redirecting descriptor 2 into a pipe. The rate limiter tests run on a
// virtual clock, so windows of several seconds pass without waiting. A row here holds a raw format
// string with the level and text expected from it.
struct PrefixCase {
    const char *format;
    int level;
    std::string text;
    friend std::ostream &operator<<(std::ostream &os, const PrefixCase &c) {
        return os << "level " << c.level << " " << c.text;
    }
};

class PrintkPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PrintkPrefix, SplitsLevelFromText) {
    const PrefixCase &row = GetParam();
    LogCapture log;
    const int length = _printk(row.format);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, row.level);
    EXPECT_EQ(log.records()[0].text, row.text);
    // The returned length counts the text without the two prefix bytes.
    EXPECT_EQ(length, static_cast<int>(row.text.size()));
}

// A prefix is the byte \001 followed by a level digit. When the digit is not a level, or nothing
// follows, the bytes stay in the text and the default level applies.
INSTANTIATE_TEST_SUITE_P(
    Levels, PrintkPrefix,
    ::testing::Values(PrefixCase{KERN_ERR "meter_uart: error\n", 3, "meter_uart: error\n"},
                      PrefixCase{KERN_WARNING "w", 4, "w"}, PrefixCase{KERN_INFO "i\n", 6, "i\n"},
                      PrefixCase{KERN_EMERG "", 0, ""}, PrefixCase{KERN_DEBUG "d", 7, "d"},
                      PrefixCase{"no prefix", LOGLEVEL_DEFAULT, "no prefix"},
                      PrefixCase{"\001"
                                 "9 not a level",
                                 LOGLEVEL_DEFAULT,
                                 "\001"
                                 "9 not a level"},
                      PrefixCase{"\001", LOGLEVEL_DEFAULT, "\001"}),
    rn8209_test::CaseName());

TEST(Printk, FormatsArgumentsAndKeepsLongMessagesWhole) {
    LogCapture log;
    // The result is 3000 + 3 characters, so formatting into a smaller fixed buffer would show up
    // as a cut.
    const std::string long_text(3000, 'x');
    pr_info("hello: rn8209 init OK, DeviceID=0x%06X\n", 0x820900u);
    pr_err("%s|%d", long_text.c_str(), 42);
    ASSERT_EQ(log.records().size(), 2u);
    EXPECT_EQ(log.records()[0].text, "hello: rn8209 init OK, DeviceID=0x820900\n");
    EXPECT_EQ(log.records()[1].level, 3);
    EXPECT_EQ(log.records()[1].text, long_text + "|42");
}

TEST(Printk, PercentSFormatWithoutLevelUsesDefault) {
    LogCapture log;
    // The level is looked for in the format, not in the expanded arguments, so the prefix bytes
    // arrive as ordinary text.
    printk("%s", KERN_ERR "inner prefix is text");
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, LOGLEVEL_DEFAULT);
    EXPECT_EQ(log.records()[0].text, KERN_ERR "inner prefix is text");
}

// Runs fn with standard error sent into a pipe and returns what was written there.
template <typename Fn>
std::string capture_stderr(Fn fn) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Flushes text buffered earlier, which would otherwise end up in the pipe and in the result.
    fflush(stderr);
    const int saved = dup(2);
    dup2(fds[1], 2);
    // Descriptor 2 is now the only write end in this process. Restoring it below closes that end,
    // which lets the read loop reach end of file instead of blocking.
    close(fds[1]);
    // Nothing drains the pipe while fn runs, so its output has to fit into the pipe's buffer.
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    char chunk[256];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);
    return out;
}

TEST(DefaultSink, WritesLevelTaggedLines) {
    const std::string out = capture_stderr([] {
        _printk(KERN_ERR "with newline\n");
        _printk("no newline");
        _printk(KERN_INFO "");
    });
    // A newline is added only where the message lacks one, so even the empty message yields a
    // line. The message without a prefix is tagged 4.
    EXPECT_EQ(out, "<3>with newline\n<4>no newline\n<6>\n");
}

TEST(DefaultSink, NullSinkRestoresDefault) {
    LogCapture log;
    // The capture object is still alive here, so its empty record list proves that the message
    // went past it.
    kernel_log_set_sink(nullptr, nullptr);
    const std::string out = capture_stderr([] { pr_warn("back on stderr"); });
    EXPECT_EQ(out, "<4>back on stderr\n");
    EXPECT_TRUE(log.records().empty());
}

class RateLimit : public ::testing::Test {
  protected:
    // Counts how many of n calls at the current time may print.
    int allowed(int n) {
        int count = 0;
        for (int i = 0; i < n; ++i) {
            count += __ratelimit(&state) != 0 ? 1 : 0;
        }
        return count;
    }
    static void advance_ms(uint64_t ms) { kernel_clock_advance_ns(ms * 1000000u); }

    VirtualClock clock;
    LogCapture log;
    DEFINE_RATELIMIT_STATE(state, DEFAULT_RATELIMIT_INTERVAL_MS, DEFAULT_RATELIMIT_BURST);
};

TEST_F(RateLimit, AllowsBurstPerWindowAndReportsSuppressed) {
    // Ten of 15 calls pass and five are missed; the call at 4999 ms makes six. The report comes
    // when the next window opens, so the two calls refused in that window are not in it.
    EXPECT_EQ(allowed(15), 10);
    advance_ms(4999);
    EXPECT_EQ(allowed(1), 0);
    EXPECT_TRUE(log.records().empty());
    advance_ms(2);  // the window that began at time 0 is over
    EXPECT_EQ(allowed(12), 10);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].level, 4);
    EXPECT_EQ(log.records()[0].text, "allowed: 6 callbacks suppressed\n");
}

TEST_F(RateLimit, WindowStartsAtFirstCallAndDoesNotSlide) {
    advance_ms(3000);
    EXPECT_EQ(allowed(9), 9);
    advance_ms(4000);  // 4 s into the window that began at 3 s
    // Nine of the ten were used at 3 s, so one of these three passes and two are missed.
    EXPECT_EQ(allowed(3), 1);
    advance_ms(1001);  // 5.001 s after the first call: a fresh window
    EXPECT_EQ(allowed(10), 10);
    EXPECT_EQ(allowed(1), 0);
    EXPECT_EQ(state.printed, 10);
    // Only the last refusal counts: the two from the previous window were cleared when the new one
    // began.
    EXPECT_EQ(state.missed, 1);
}

TEST_F(RateLimit, QuietWindowRollsOverWithoutReport) {
    EXPECT_EQ(allowed(3), 3);
    // Nothing was refused in the first window, so its end produces no message.
    advance_ms(6000);
    EXPECT_EQ(allowed(10), 10);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(RateLimit, ZeroIntervalNeverLimits) {
    state.interval_ms = 0;
    EXPECT_EQ(allowed(100), 100);
}

}  // namespace
