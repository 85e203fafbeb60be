// Logging: exact kernel-log bytes of messages and hex dumps, the level filter, the 255-character
// cut; and the crash report over the fault record.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pu/pu_util.h"
#include "support/log_capture.h"

namespace {

using Texts = std::vector<std::string>;

// Ends messages and hex dumps alike: the escape sequence restores the terminal's colour, and it
// arrives with its line feed as one log record.
const std::string kResetLine = "\x1b[0m\n";

// The fault record is zero when the program starts: a hosted program clears the section too.
// (Declared first, so it runs before any test writes the record.)
TEST(BacktraceContext, StartsZeroFilled) {
    // The record is compared as raw bytes, so all its fields are covered without naming them.
    std::array<uint8_t, sizeof g_backtrace_context> bytes;
    std::memcpy(bytes.data(), &g_backtrace_context, bytes.size());
    for (uint8_t b : bytes) {
        EXPECT_EQ(b, 0);
    }
}

// The log level is global and outlasts a test, so it is set to INFO both before and after each
// one. The capture is a member and therefore exists before SetUp runs.
class Log : public ::testing::Test {
  protected:
    void SetUp() override { pu_set_log_level(PU_LOG_INFO); }
    void TearDown() override { pu_set_log_level(PU_LOG_INFO); }

    rn8209_test::LogCapture log_;
};

TEST_F(Log, LevelNames) {
    // 5 is the first value past the named levels, and UINT32_MAX shows that even the largest value
    // gets a name and does not index past the table.
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0, "DEBUG"}, {1, "INFO"},    {2, "WARN"},    {3, "ERROR"},
        {4, "FATAL"}, {5, "UNKNOWN"}, {9, "UNKNOWN"}, {UINT32_MAX, "UNKNOWN"},
    };
    for (const auto &[level, name] : cases) {
        EXPECT_STREQ(pu_get_level_str(level), name.c_str()) << level;
    }
}

TEST_F(Log, EachMessageIsFiveKernelWrites) {
    struct Case {
        uint32_t level;
        Texts expected;
    };
    // The writes are colour, header, text, line feed and reset, each a record of its own. Levels 1
    // and 2 have a bare tag; from 3 upwards the header adds file and line and ends with a line
    // feed, so the text starts on a new line. Level 9 is unknown but is still written.
    const std::vector<Case> cases = {
        {1, {"\x1b[32m", "[INFO]", "x", "\n", kResetLine}},
        {2, {"\x1b[33m", "[WARN]", "x", "\n", kResetLine}},
        {3, {"\x1b[1;31m", "File: a Line: 7\n[ERROR]\n", "x", "\n", kResetLine}},
        {4, {"\x1b[31m", "File: a Line: 7\n[FATAL]\n", "x", "\n", kResetLine}},
        {9, {"\x1b[37m", "File: a Line: 7\n[UNKNOWN]\n", "x", "\n", kResetLine}},
    };
    for (const auto &c : cases) {
        // The capture accumulates, so without this the records of the previous case would be
        // compared too.
        log_.clear();
        pu_log_printf(c.level, "a", 7, "x");
        EXPECT_EQ(log_.texts(), c.expected) << "level " << c.level;
        for (const auto &record : log_.records()) {
            EXPECT_EQ(record.level, LOGLEVEL_DEFAULT) << "no level prefix is written";
        }
    }
}

TEST_F(Log, LevelFilterDropsLowerLevels) {
    pu_log_printf(PU_LOG_DEBUG, "a", 1, "hidden");
    EXPECT_TRUE(log_.records().empty());

    pu_set_log_level(PU_LOG_DEBUG);
    EXPECT_EQ(pu_get_log_level(), PU_LOG_DEBUG);
    pu_log_printf(PU_LOG_DEBUG, "a", 1, "shown");
    EXPECT_EQ(log_.texts(), (Texts{"\x1b[36m", "[DEBUG]", "shown", "\n", kResetLine}));

    log_.clear();
    // FATAL is 4, which is below the new threshold of 5.
    pu_set_log_level(5);  // stored unchecked: now even FATAL is dropped
    EXPECT_EQ(pu_get_log_level(), 5U);
    pu_log_printf(PU_LOG_FATAL, "a", 1, "hidden");
    pu_log_hex(PU_LOG_FATAL, "a", 1, reinterpret_cast<const uint8_t *>("ab"), 2);
    EXPECT_TRUE(log_.records().empty());
    // The filter compares plain numbers, so the unnamed level 9 still passes a threshold of 5.
    pu_log_printf(9, "a", 1, "y");
    EXPECT_EQ(log_.records().size(), 5U);
}

TEST_F(Log, MessageFormatsItsArguments) {
    pu_log_printf(PU_LOG_INFO, "f.c", 3, "%d-%s-%02X", 42, "ok", 0xB);
    ASSERT_EQ(log_.records().size(), 5U);
    // Index 2 is the text, after the colour and the header.
    EXPECT_EQ(log_.texts()[2], "42-ok-0B");
    EXPECT_EQ(log_.joined(), "\x1b[32m[INFO]42-ok-0B\n\x1b[0m\n");
}

TEST_F(Log, TextIsCutAt255CharactersAndTheFullLengthReturned) {
    const std::string long_text(300, 'q');
    // The stream argument may be null, since the text goes to the kernel log. The return value is
    // the length before the cut, 300, so a caller can detect lost characters by comparing it with
    // 255.
    EXPECT_EQ(pu_fprintf(nullptr, "%s", long_text.c_str()), 300);
    ASSERT_EQ(log_.records().size(), 1U);
    EXPECT_EQ(log_.texts()[0], std::string(255, 'q'));

    struct Case {
        size_t length;
        size_t written;
    };
    // The lengths on both sides of the limit: 255 characters survive whole and 256 lose one.
    // Length 0 still writes one record, which is empty.
    for (Case c : {Case{0, 0}, Case{254, 254}, Case{255, 255}, Case{256, 255}}) {
        log_.clear();
        EXPECT_EQ(pu_fprintf(nullptr, "%s", std::string(c.length, 'r').c_str()),
                  static_cast<int32_t>(c.length));
        EXPECT_EQ(log_.texts(), Texts{std::string(c.written, 'r')}) << c.length;
    }

    log_.clear();
    pu_log_printf(PU_LOG_INFO, "a", 1, "%s", long_text.c_str());
    ASSERT_EQ(log_.records().size(), 5U);
    // Only the text is cut. The line feed and the colour reset are separate writes, so a long
    // message cannot push them out.
    EXPECT_EQ(log_.texts()[2], std::string(255, 'q'));
}

TEST_F(Log, FlushAndLogTimeDoNothingVisible) {
    EXPECT_EQ(pu_fflush(nullptr), 0);
    std::array<char, 4> buffer{'a', 'b', 'c', '\0'};
    // With size 0 the buffer must not be touched at all. With size 4 only the first byte becomes a
    // terminator, which makes the string empty and leaves the 'b' behind it.
    pu_get_log_time(buffer.data(), 0);
    EXPECT_EQ(buffer[0], 'a');
    pu_get_log_time(buffer.data(), static_cast<int32_t>(buffer.size()));
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'b');
    pu_get_log_time(nullptr, 4);
    EXPECT_TRUE(log_.records().empty());
    EXPECT_EQ(pu_log_file_name[0], '\0');
    EXPECT_EQ(pu_log_file_fd, 0);
}

// ---- Hex dumps ----

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t k = 0; k < n; ++k) {
        // Each byte holds its own offset, so a dump shows its position: byte 16 prints as 10.
        out[k] = static_cast<uint8_t>(k);
    }
    return out;
}

TEST_F(Log, HexDumpWritesLinesOfSixteen) {
    const std::string full_line = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n";
    // Sixteen pairs of digits, fifteen spaces between them and one line feed: 32 + 15 + 1 = 48.
    ASSERT_EQ(full_line.size(), 48U);
    struct Case {
        size_t count;
        Texts lines;
    };
    // 16 and 32 bytes end exactly on a full line and must not be followed by an empty one; 17
    // bytes start a second line with a single pair.
    const std::vector<Case> cases = {
        {0, {}},
        {1, {"00\n"}},
        {16, {full_line}},
        {17, {full_line, "10\n"}},
        {32, {full_line, "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F\n"}},
    };
    for (const auto &c : cases) {
        log_.clear();
        const std::vector<uint8_t> bytes = counting(c.count);
        pu_log_hex(PU_LOG_INFO, "h.c", 5, bytes.data(), bytes.size());
        // The frame has no separate line feed before the reset, unlike that of pu_log_printf,
        // because each dumped line brings its own.
        Texts expected = {"\x1b[32m", "[INFO]"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        expected.push_back(kResetLine);
        EXPECT_EQ(log_.texts(), expected) << c.count << " bytes";
    }
}

TEST_F(Log, HexDumpHeaderOfHighLevelsHasNoLineFeed) {
    const std::array<uint8_t, 3> bytes{0xAB, 0xCD, 0xEF};
    pu_log_hex(PU_LOG_ERROR, "h.c", 9, bytes.data(), bytes.size());
    // The first bytes follow the tag on the same line, whereas pu_log_printf puts a line feed
    // after the tag at this level. A short line ends without a trailing space.
    EXPECT_EQ(log_.texts(),
              (Texts{"\x1b[1;31m", "File: h.c Line: 9\n[ERROR]", "AB CD EF\n", kResetLine}));
    log_.clear();
    pu_log_hex(12, "h.c", 9, bytes.data(), 1);
    EXPECT_EQ(log_.texts(),
              (Texts{"\x1b[37m", "File: h.c Line: 9\n[UNKNOWN]", "AB\n", kResetLine}));
}

TEST_F(Log, HexDumpOfNullBytesWritesOnlyTheFrame) {
    // The count of 5 is ignored when the pointer is null, and the output equals that of a dump of
    // no bytes.
    pu_log_hex(PU_LOG_INFO, "h.c", 1, nullptr, 5);
    EXPECT_EQ(log_.texts(), (Texts{"\x1b[32m", "[INFO]", kResetLine}));
}

TEST_F(Log, HexDumpsDoNotCarryBytesOver) {
    // Sixteen bytes fill a whole line, so anything left of it would show up behind the single byte
    // of the second dump.
    const std::array<uint8_t, 16> first{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t second = 0x01;
    pu_log_hex(PU_LOG_INFO, "h.c", 1, first.data(), first.size());
    log_.clear();
    pu_log_hex(PU_LOG_INFO, "h.c", 1, &second, 1);
    EXPECT_EQ(log_.texts()[2], "01\n");
}

// ---- Crash report ----

class CrashReport : public Log {
  protected:
    // The fault record is global, so it is zeroed before and after each test; otherwise a record
    // left by one test could be reported in the next.
    void SetUp() override {
        Log::SetUp();
        std::memset(&g_backtrace_context, 0, sizeof g_backtrace_context);
    }
    void TearDown() override {
        std::memset(&g_backtrace_context, 0, sizeof g_backtrace_context);
        Log::TearDown();
    }

    static void leave_fault(uint32_t reason, const char *message) {
        for (uint32_t k = 0; k < 6; ++k) {
            // Each field gets a value of its own, so a report that printed the wrong one would not
            // match the expected text.
            g_backtrace_context.handler_words[k] = 0x1000U + k;
        }
        g_backtrace_context.lr = 0x0800ABCDU;
        g_backtrace_context.pc = 0x00001234U;
        g_backtrace_context.handler_word = 0x2000U;
        g_backtrace_context.reason = reason;
        g_backtrace_context.magic = PU_BACKTRACE_MAGIC;
        // strncpy fills the rest of the field with zeros, which removes any longer message left
        // from an earlier case. It adds no terminator when the message fills the field, so
        // messages passed here must be shorter than that.
        std::strncpy(g_backtrace_context.message, message, sizeof g_backtrace_context.message);
    }

    // True only when every byte of the record is 0xAA, the magic number and the reason included,
    // so nothing of the old fault is left to report.
    static bool wiped() {
        const auto *bytes = reinterpret_cast<const uint8_t *>(&g_backtrace_context);
        for (size_t k = 0; k < sizeof g_backtrace_context; ++k) {
            if (bytes[k] != 0xAA) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(CrashReport, InvalidRecordPrintsNothingAndIsWiped) {
    leave_fault(3, "x");
    // Flips a single bit of the magic number. The rest describes a reportable fault with reason 3,
    // so the silence can only come from this check.
    g_backtrace_context.magic = PU_BACKTRACE_MAGIC ^ 1U;
    pu_crash_info(nullptr);
    EXPECT_TRUE(log_.records().empty());
    EXPECT_TRUE(wiped());
}

TEST_F(CrashReport, NoFaultIsReportedAndKept) {
    leave_fault(0, "ignored");
    // Taken before the call to show that reason 0 with a valid magic number leaves the record as
    // it was. That is why the second call prints the same line again.
    const pu_backtrace_context_t before = g_backtrace_context;
    pu_crash_info(nullptr);
    EXPECT_EQ(log_.texts(), Texts{"未发生异常\n"});
    EXPECT_EQ(std::memcmp(&before, &g_backtrace_context, sizeof before), 0);
    pu_crash_info(nullptr);
    EXPECT_EQ(log_.texts(), (Texts{"未发生异常\n", "未发生异常\n"}));
}

TEST_F(CrashReport, FaultIsReportedOnceThenWiped) {
    struct Case {
        uint32_t reason;
        std::string line;
    };
    // Reasons 4 and 5 share one line, and 6 shares its line with the larger values tested, up to
    // UINT32_MAX.
    const std::vector<Case> cases = {
        {1, "内存管理异常\n"}, {2, "总线故障异常\n"},
        {3, "指令异常\n"},     {4, "硬件异常\n"},
        {5, "硬件异常\n"},     {6, "未知原因复位\n"},
        {7, "未知原因复位\n"}, {UINT32_MAX, "未知原因复位\n"},
    };
    for (const auto &c : cases) {
        log_.clear();
        leave_fault(c.reason, "stack overflow");
        pu_crash_info(nullptr);
        // The addresses are padded to eight digits, so 0x1234 appears as 0x00001234. The handler
        // words are stored in the record but do not appear in the report.
        EXPECT_EQ(log_.texts(),
                  (Texts{c.line, "LR: 0x0800ABCD (返回地址)\n", "PC: 0x00001234 (故障指令地址)\n",
                         "异常信息: stack overflow\n"}))
            << "reason " << c.reason;
        EXPECT_TRUE(wiped());
        log_.clear();
        // The first report wiped the record, so this call finds no valid magic number and writes
        // nothing.
        pu_crash_info(nullptr);
        EXPECT_TRUE(log_.records().empty()) << "the same fault is reported once";
    }
}

TEST_F(CrashReport, EmptyMessageIsNotPrinted) {
    leave_fault(7, "");
    pu_crash_info(nullptr);
    // Three records, not four: the message line is left out entirely, label included.
    EXPECT_EQ(log_.texts(), (Texts{"未知原因复位\n", "LR: 0x0800ABCD (返回地址)\n",
                                   "PC: 0x00001234 (故障指令地址)\n"}));
}

TEST_F(CrashReport, UnterminatedMessageIsReadNoFurtherThanItsField) {
    leave_fault(2, "");
    // Overwrites the whole field, terminator included. The report must stop after its 64
    // characters by the size of the field, as no zero byte inside it marks the end.
    std::memset(g_backtrace_context.message, 'm', sizeof g_backtrace_context.message);
    pu_crash_info(nullptr);
    ASSERT_EQ(log_.records().size(), 4U);
    EXPECT_EQ(log_.texts()[3], "异常信息: " + std::string(64, 'm') + "\n");
}

TEST_F(CrashReport, StashClearsOnlyTheMessage) {
    leave_fault(3, "left behind");
    // The expected state is the old record with only its message zeroed. Comparing all bytes shows
    // that the addresses, the reason and the magic number survive the call.
    pu_backtrace_context_t expected = g_backtrace_context;
    std::memset(expected.message, 0, sizeof expected.message);
    pu_stash_thread_info();
    EXPECT_EQ(std::memcmp(&expected, &g_backtrace_context, sizeof expected), 0);
}

}  // namespace
