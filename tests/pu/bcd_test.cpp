// BCD conversions: fixed-width words and little-endian BCD byte strings.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pu/pu_util.h"
#include "support/case_name.h"

namespace {

// One call of pu_convert_to_bcd: value and n go in, result is 1 for a conversion and 0 for a
// refusal. The length of bytes says how much of the output the call may touch, which is not always
// n.
struct ByteStringCase {
    uint32_t value;
    int32_t n;
    int result;
    std::vector<uint8_t> bytes;  // expected first n bytes
    // GoogleTest uses this operator to print the parameter when a case fails.
    friend std::ostream &operator<<(std::ostream &os, const ByteStringCase &c) {
        return os << c.value << " in " << c.n << " bytes";
    }
};

class ConvertToBcd : public ::testing::TestWithParam<ByteStringCase> {};

TEST_P(ConvertToBcd, WritesDigitPairsLeastSignificantFirst) {
    const ByteStringCase &c = GetParam();
    // Neither nibble of 0xEE is a decimal digit, so the sentinel can't be mistaken for converted
    // output.
    constexpr uint8_t kSentinel = 0xEE;
    std::array<uint8_t, 8> out;
    out.fill(kSentinel);
    EXPECT_EQ(pu_convert_to_bcd(c.value, out.data(), c.n), c.result);
    // The loops run on bytes.size() rather than n, because n may be 0 or -1. With an empty list
    // the second loop then demands that all eight bytes are still the sentinel.
    for (size_t k = 0; k < c.bytes.size(); ++k) {
        EXPECT_EQ(out[k], c.bytes[k]) << "byte " << k;
    }
    for (size_t k = c.bytes.size(); k < out.size(); ++k) {
        EXPECT_EQ(out[k], kSentinel) << "byte " << k << " lies outside the n bytes";
    }
}

// Each byte takes two decimal digits, lowest pair first: 1234 gives 34 and then 12, stored as
// 0x34, 0x12. So n bytes hold at most 10^(2n) - 1, and the table tests both sides of that limit:
// 99 fits in one byte, 100 does not.
INSTANTIATE_TEST_SUITE_P(
    Table, ConvertToBcd,
    ::testing::Values(ByteStringCase{1234, 2, 1, {0x34, 0x12}}, ByteStringCase{5, 1, 1, {0x05}},
                      ByteStringCase{0, 4, 1, {0, 0, 0, 0}},
                      ByteStringCase{2200, 3, 1, {0x00, 0x22, 0x00}},
                      ByteStringCase{99, 1, 1, {0x99}}, ByteStringCase{9999, 2, 1, {0x99, 0x99}},
                      ByteStringCase{999999, 3, 1, {0x99, 0x99, 0x99}},
                      ByteStringCase{99999999, 4, 1, {0x99, 0x99, 0x99, 0x99}},
                      ByteStringCase{12345678, 4, 1, {0x78, 0x56, 0x34, 0x12}},
                      ByteStringCase{7, 4, 1, {0x07, 0, 0, 0}},
                      // too large for n: zeros, result 0
                      ByteStringCase{100, 1, 0, {0x00}}, ByteStringCase{10000, 2, 0, {0, 0}},
                      ByteStringCase{1000000, 3, 0, {0, 0, 0}},
                      ByteStringCase{100000000, 4, 0, {0, 0, 0, 0}},
                      ByteStringCase{0xFFFFFFFFU, 4, 0, {0, 0, 0, 0}},
                      // bad byte counts: a positive one is still cleared, others write nothing
                      ByteStringCase{7, 5, 0, {0, 0, 0, 0, 0}}, ByteStringCase{7, 0, 0, {}},
                      ByteStringCase{7, -1, 0, {}}),
    rn8209_test::CaseName());

TEST(ConvertToBcdNull, NullOutputIsRefused) {
    EXPECT_EQ(pu_convert_to_bcd(12, nullptr, 2), 0);
}

TEST(ConvertToBcdAgreement, MatchesTheLittleEndianBytesOfTheThirtyTwoBitWord) {
    // The stride gives 1001 values, the last being 99991000, all within the eight digits that four
    // bytes can hold.
    for (uint32_t v = 0; v <= 99999999U; v += 99991U) {
        std::array<uint8_t, 4> out{};
        ASSERT_EQ(pu_convert_to_bcd(v, out.data(), 4), 1);
        // For 12345678 the word would be 0x12345678, and shifting it by 0, 8, 16 and 24 bits
        // yields 0x78, 0x56, 0x34, 0x12, the order the byte string uses.
        const uint32_t word = hex_to_bcd32(v);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(out[k], static_cast<uint8_t>(word >> (8 * k))) << v;
        }
    }
}

// Holds the converter as a pointer with one common signature, so a single table can cover all
// three widths in both directions.
struct WordCase {
    const char *what;
    uint32_t input;
    uint32_t expected;
    uint32_t (*convert)(uint32_t);
};

class FixedWidthBcd : public ::testing::TestWithParam<WordCase> {};

TEST_P(FixedWidthBcd, Converts) {
    const WordCase &c = GetParam();
    EXPECT_EQ(c.convert(c.input), c.expected) << c.what << "(" << c.input << ")";
}

// These adapters give the converters the signature that WordCase stores. The casts of the 8-bit
// and 16-bit ones drop high bits silently, so a table input must fit the width being tested.
uint32_t to8(uint32_t v) {
    return hex_to_bcd8(static_cast<uint8_t>(v));
}
uint32_t from8(uint32_t v) {
    return bcd_to_hex8(static_cast<uint8_t>(v));
}
uint32_t to16(uint32_t v) {
    return hex_to_bcd16(static_cast<uint16_t>(v));
}
uint32_t from16(uint32_t v) {
    return bcd_to_hex16(static_cast<uint16_t>(v));
}
uint32_t to32(uint32_t v) {
    return hex_to_bcd32(v);
}
uint32_t from32(uint32_t v) {
    return bcd_to_hex32(v);
}

// Besides plain values the table pins down what out-of-range input yields. In 8 bits, 100 puts a
// tens count of 10 in the high nibble, giving 0xA0, and 255 puts 25 there, which is cut to 9 and
// gives 0x95. The wider forms keep the lowest four or eight digits: 12345 becomes 0x2345.
// Backwards, a nibble counts with its full value, so 0x1F is 1 * 10 + 15 = 25.
INSTANTIATE_TEST_SUITE_P(
    Table, FixedWidthBcd,
    ::testing::Values(
        WordCase{"hex_to_bcd8", 0, 0x00, to8}, WordCase{"hex_to_bcd8", 42, 0x42, to8},
        WordCase{"hex_to_bcd8", 99, 0x99, to8}, WordCase{"hex_to_bcd8", 100, 0xA0, to8},
        WordCase{"hex_to_bcd8", 255, 0x95, to8}, WordCase{"bcd_to_hex8", 0x42, 42, from8},
        WordCase{"bcd_to_hex8", 0x1F, 25, from8}, WordCase{"bcd_to_hex8", 0xFF, 165, from8},
        WordCase{"hex_to_bcd16", 1234, 0x1234, to16}, WordCase{"hex_to_bcd16", 10000, 0x0000, to16},
        WordCase{"hex_to_bcd16", 12345, 0x2345, to16},
        WordCase{"hex_to_bcd16", 65535, 0x5535, to16},
        WordCase{"bcd_to_hex16", 0x1234, 1234, from16}, WordCase{"bcd_to_hex16", 0x0009, 9, from16},
        WordCase{"bcd_to_hex16", 0xFFFF, 16665, from16},
        WordCase{"hex_to_bcd32", 12345678, 0x12345678, to32},
        WordCase{"hex_to_bcd32", 100000000, 0, to32},
        WordCase{"hex_to_bcd32", 4294967295U, 0x94967295U, to32},
        WordCase{"bcd_to_hex32", 0x99999999U, 99999999, from32},
        WordCase{"bcd_to_hex32", 0x00000010U, 10, from32},
        WordCase{"bcd_to_hex32", 0xFFFFFFFFU, 166666665U, from32}),
    [](const ::testing::TestParamInfo<WordCase> &test) {
        // Decimal inputs in decimal, BCD inputs in hexadecimal: hex_to_bcd8_42, bcd_to_hex8_0x1F.
        const bool bcd_input = std::string_view(test.param.what).starts_with("bcd");
        // GoogleTest needs unique names made of letters, digits and underscores, so the input is
        // added to the function name. The prefix is written by hand because std::showbase together
        // with std::uppercase would print 0X.
        std::ostringstream name;
        name << test.param.what << '_' << (bcd_input ? "0x" : "") << std::uppercase
             << (bcd_input ? std::hex : std::dec) << test.param.input;
        return name.str();
    });

// The loops stop at the largest two-digit and four-digit values, since beyond them digits get
// lost: 10000 becomes 0x0000 and could not come back.
TEST(BcdRoundTrip, EveryEightAndSixteenBitValueInRange) {
    for (uint32_t v = 0; v <= 99; ++v) {
        EXPECT_EQ(bcd_to_hex8(hex_to_bcd8(static_cast<uint8_t>(v))), v);
    }
    for (uint32_t v = 0; v <= 9999; ++v) {
        EXPECT_EQ(bcd_to_hex16(hex_to_bcd16(static_cast<uint16_t>(v))), v);
    }
}

TEST(BcdRoundTrip, ThirtyTwoBitValuesAcrossTheRange) {
    std::vector<uint32_t> values;
    for (uint32_t v = 0; v < 100000; ++v) {
        values.push_back(v);
    }
    // Beyond the dense start the range is sampled. The stride shares no factor with 10, so the low
    // digits keep running through all their values.
    for (uint32_t v = 100000; v <= 99999999U; v += 7919U) {
        values.push_back(v);
    }
    // Adds both sides of each change in digit count, such as 999 and 1000. The last power is
    // 100000000, and the multiplication after it still fits in 32 bits.
    for (uint32_t power = 10; power <= 100000000U; power *= 10) {
        values.push_back(power - 1);
        values.push_back(power);
    }
    for (uint32_t v : values) {
        // Skips 100000000, the one collected value that needs nine digits.
        if (v <= 99999999U) {
            ASSERT_EQ(bcd_to_hex32(hex_to_bcd32(v)), v);
        }
    }
}

}  // namespace
