// Bounded formatting, bounded copying and the kernel's white-space test.
#include <gtest/gtest.h>

#include <string>

#include "kernel/kernel_string.h"

namespace {

// Checks the bounded string helpers at the sizes where results start to be cut, plus the
// white-space test and the error names. The copy and format tests fill a larger buffer with '#'
// and look at the byte just past the given size, so a write beyond the limit is caught. Each row
// here gives a buffer size with the count and text expected.
struct FormatCase {
    size_t size;
    int stored;
    std::string text;
};

TEST(Scnprintf, ReturnsWhatWasStored) {
    // The full text has 13 characters, so size 14 just holds it with the terminator, and size 13
    // keeps 12. The count is what was stored, not what was wanted.
    const FormatCase cases[] = {
        {64, 13, "voltage raw=5"},
        {14, 13, "voltage raw=5"},
        {13, 12, "voltage raw="},
        {8, 7, "voltage"},
        {1, 0, ""},
    };
    for (const FormatCase &row : cases) {
        char buf[80];
        // Every size in the table is below 80, so the guard byte at buf[row.size] lies inside the
        // array.
        std::fill(std::begin(buf), std::end(buf), '#');
        EXPECT_EQ(scnprintf(buf, row.size, "%s raw=%d", "voltage", 5), row.stored) << row.size;
        EXPECT_EQ(std::string(buf), row.text) << row.size;
        EXPECT_EQ(buf[row.size], '#') << "wrote past the buffer, size " << row.size;
    }
}

TEST(Scnprintf, SizeZeroTouchesNothing) {
    char buf[2] = {'#', '#'};
    EXPECT_EQ(scnprintf(buf, 0, "abc"), 0);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(scnprintf(nullptr, 0, "abc"), 0);
}

struct CopyCase {
    const char *src;
    size_t size;
    ssize_t result;
    std::string copied;
};

TEST(Strscpy, CopiesAndReportsCuts) {
    // Six characters need size 7. At size 6 five are kept with a terminator and the result is
    // -E2BIG, so a cut copy is still a valid string.
    const CopyCase cases[] = {
        {"rn8209", 16, 6, "rn8209"},
        {"rn8209", 7, 6, "rn8209"},
        {"rn8209", 6, -E2BIG, "rn820"},
        {"rn8209", 1, -E2BIG, ""},
        {"", 4, 0, ""},
    };
    static_assert(E2BIG == 7);
    for (const CopyCase &row : cases) {
        char dst[32];
        std::fill(std::begin(dst), std::end(dst), '#');
        EXPECT_EQ(strscpy(dst, row.src, row.size), row.result) << row.size;
        EXPECT_EQ(std::string(dst), row.copied) << row.size;
        EXPECT_EQ(dst[row.size], '#') << "wrote past the buffer, size " << row.size;
    }
}

TEST(Strscpy, SizeZeroIsTooBigAndWritesNothing) {
    char dst[1] = {'#'};
    // With no room even for a terminator, the destination is left unterminated.
    EXPECT_EQ(strscpy(dst, "a", 0), -E2BIG);
    EXPECT_EQ(dst[0], '#');
}

TEST(KernelIsspace, MatchesTheKernelTable) {
    // Covers both signed and unsigned char values. Only the low byte counts: -96 & 0xff is 0xa0,
    // so it matches just as 160 does.
    for (int c = -128; c < 256; ++c) {
        const int byte = c & 0xff;
        const bool expected = (byte >= 0x09 && byte <= 0x0d) || byte == 0x20 || byte == 0xa0;
        EXPECT_EQ(kernel_isspace(c) != 0, expected) << c;
    }
    EXPECT_NE(kernel_isspace(static_cast<char>(0xa0)), 0);
    EXPECT_EQ(kernel_isspace(-1), 0);  // EOF is the byte 0xFF, not a space
}

TEST(Errname, NamesErrorsAsThePercentPeFormatDoes) {
    // The sign of the argument is kept in the name. Zero and numbers without a name give null, so
    // callers must check before printing.
    EXPECT_STREQ(errname(-EACCES), "-EACCES");
    EXPECT_STREQ(errname(EROFS), "EROFS");
    EXPECT_STREQ(errname(-EISDIR), "-EISDIR");
    EXPECT_EQ(errname(0), nullptr);
    EXPECT_EQ(errname(-4000), nullptr);
}

}  // namespace
