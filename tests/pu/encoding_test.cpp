// Byte reversal, white-space removal, Base64, hexadecimal and IPv4 text, data records, streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/kernel_alloc.h"
#include "pu/pu_mem_tracker.h"
#include "pu/pu_util.h"
#include "tracked_memory_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using rn8209_test::TrackedMemoryTest;

// Converts each character to an unsigned byte, so "\xff" becomes 0xFF even where char is signed.
// The string's terminator is not copied.
Bytes bytes_of(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

// Takes size bytes from data, so a terminator that lies beyond size is not seen. The record is
// dereferenced without a check, so it must not be null.
Bytes contents(const pu_data_t *record) {
    return Bytes(record->data, record->data + record->size);
}

// Bytes of every value, in an order that is not sorted, for round trips.
Bytes sample_bytes(size_t length) {
    Bytes out(length);
    for (size_t k = 0; k < length; ++k) {
        // The cast keeps the low eight bits: the first bytes are 7, 158 and 53 (309 - 256).
        // Because 151 is odd, 256 consecutive positions give 256 different values, after which the
        // sequence repeats.
        out[k] = static_cast<uint8_t>(k * 151 + 7);
    }
    return out;
}

// ---- Byte order ----

TEST(ReverseByteArray, ReversesEveryLength) {
    // Covers the empty array, even lengths and odd lengths, where the middle byte stays in place:
    // for length 3, 7, 158, 53 becomes 53, 158, 7.
    for (size_t length = 0; length <= 17; ++length) {
        Bytes bytes = sample_bytes(length);
        // Built before the call, because the reversal works in place and destroys the input order.
        Bytes expected(bytes.rbegin(), bytes.rend());
        pu_reverse_byte_array(bytes.data(), bytes.size());
        EXPECT_EQ(bytes, expected) << "length " << length;
    }
}

TEST(ReverseByteArray, NullAndSingleByteAreLeftAlone) {
    // The length of 4 shows that the null check comes before the length is trusted for a swap.
    pu_reverse_byte_array(nullptr, 4);
    uint8_t one = 0x5A;
    pu_reverse_byte_array(&one, 1);
    EXPECT_EQ(one, 0x5A);
}

// Little-endian data is already in the target's order and must stay as it is. The value 7 is
// neither constant, yet it reverses too, so the function does not reject unknown endian values.
TEST(ReverseByteArray, ByEndianReversesOnlyForBigEndianData) {
    struct Case {
        int endian;
        Bytes input;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {PU_LITTLE_ENDIAN, {0x01, 0x02}, {0x01, 0x02}},
        {PU_BIG_ENDIAN, {0x01, 0x02}, {0x02, 0x01}},
        {7, {0x01, 0x02, 0x03}, {0x03, 0x02, 0x01}},
        {PU_BIG_ENDIAN, {0x01}, {0x01}},
    };
    // Each case is copied, not bound by reference, because the function writes into input and the
    // table is const.
    for (Case c : cases) {
        pu_reverse_byte_array_by_endian(c.input.data(), static_cast<uint16_t>(c.input.size()),
                                        c.endian);
        EXPECT_EQ(c.input, c.expected) << "endian " << c.endian;
    }
    pu_reverse_byte_array_by_endian(nullptr, 2, PU_BIG_ENDIAN);
}

TEST(Endian, TargetIsLittleEndian) {
    EXPECT_EQ(pu_get_current_endian(), PU_LITTLE_ENDIAN);
    const uint16_t probe = 1;
    uint8_t first;
    // Copies the byte at the lowest address. The value 1 is stored as 01 00 on a little-endian
    // host and as 00 01 on a big-endian one, so the first byte tells them apart.
    std::memcpy(&first, &probe, 1);
    EXPECT_EQ(first, 1) << "the code reports little-endian; the host must be one";
}

// ---- White space ----

TEST(RemoveSpaces, RemovesKernelWhiteSpaceKeepingOrder) {
    // Besides the space itself, the codes 0x09 to 0x0D and 0xA0 are removed. The last case holds
    // 0x08 and 0x0E, the codes just outside that range on both sides.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" a b\tc\n", "abc"},
        {"", ""},
        {"   ", ""},
        {"abc", "abc"},
        {"\xA0x\x0By\rz\f", "xyz"},
        {"a\x08\x0e", "a\x08\x0e"},  // neighbours of the space range stay
    };
    for (const auto &[input, expected] : cases) {
        // The function edits the characters in place and cannot change the string object's own
        // length. " a b\tc\n" still has size() 7 afterwards although its text is "abc", so the
        // comparison goes through c_str() and stops at the terminator.
        std::string text = input;
        pu_remove_spaces(text.data());
        EXPECT_STREQ(text.c_str(), expected.c_str()) << "input \"" << input << "\"";
    }
    pu_remove_spaces(nullptr);
}

// ---- Base64 and hexadecimal ----

class Encodings : public TrackedMemoryTest {};

// One table drives both directions, so the encoder and the decoder are each held to fixed text and
// not merely to each other.
struct Base64Vector {
    std::string plain;
    std::string encoded;
};

// RFC 4648 section 10, and the cases of single bytes.
const std::vector<Base64Vector> kBase64Vectors = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"abc", "YWJj"},
    {"A", "QQ=="},
    {"AB", "QUI="},
    {"ABCD", "QUJDRA=="},
};

TEST_F(Encodings, Base64EncodesTheRfcVectors) {
    for (const auto &v : kBase64Vectors) {
        const Bytes plain = bytes_of(v.plain);
        // An empty vector may return a null data() pointer, and the encoder refuses null. The
        // empty case therefore passes the address of a real byte with length 0 and expects a
        // record, not null.
        const uint8_t none = 0;
        pu_data_t *text = pu_base64_encode(plain.empty() ? &none : plain.data(),
                                           static_cast<uint16_t>(plain.size()));
        ASSERT_NE(text, nullptr) << v.plain;
        // The size leaves out the terminator: "f" gives 4. The string comparison on the next line
        // still needs a zero byte after those characters. The hexadecimal encoder differs, as its
        // size includes the terminator.
        EXPECT_EQ(text->size, v.encoded.size()) << v.plain;
        EXPECT_STREQ(reinterpret_cast<const char *>(text->data), v.encoded.c_str());
        pu_data_free(text);
    }
}

TEST_F(Encodings, Base64DecodesTheRfcVectors) {
    for (const auto &v : kBase64Vectors) {
        if (v.encoded.empty()) {
            continue;  // the empty text is refused, see below
        }
        pu_data_t *plain = pu_base64_decode(v.encoded.c_str());
        ASSERT_NE(plain, nullptr) << v.encoded;
        // Each trailing "=" drops one byte from the last group of three. "Zg==" has Z=25 and g=32,
        // the bits 011001 100000, whose first eight are 0x66, the letter f; the other two bytes
        // are not produced.
        EXPECT_EQ(contents(plain), bytes_of(v.plain)) << v.encoded;
        pu_data_free(plain);
    }
}

TEST_F(Encodings, Base64RoundTripsForEveryLengthRemainder) {
    // The lengths leave remainders 0, 1 and 2 when divided by three, which give no, two and one
    // padding characters. 254 to 256 cross the limit of an eight-bit length.
    for (size_t length : {1U, 2U, 3U, 4U, 5U, 6U, 254U, 255U, 256U, 1000U}) {
        const Bytes plain = sample_bytes(length);
        pu_data_t *text = pu_base64_encode(plain.data(), static_cast<uint16_t>(length));
        ASSERT_NE(text, nullptr);
        // Every started group of three bytes becomes four characters: 256 bytes make 86 groups and
        // 344 characters, 1000 bytes make 334 groups and 1336.
        EXPECT_EQ(text->size, 4 * ((length + 2) / 3));
        pu_data_t *back = pu_base64_decode(reinterpret_cast<const char *>(text->data));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(contents(back), plain) << "length " << length;
        pu_data_free(text);
        pu_data_free(back);
    }
}

TEST_F(Encodings, Base64RefusesBadLengthsAndNull) {
    // The lengths are 0, 3, 5 and 1. The decoder accepts only a positive multiple of four
    // characters, and the empty text yields null, not an empty record.
    for (const char *text : {"", "QUJ", "QUJDR", "Q"}) {
        EXPECT_EQ(pu_base64_decode(text), nullptr) << "\"" << text << "\"";
    }
    EXPECT_EQ(pu_base64_decode(nullptr), nullptr);
    EXPECT_EQ(pu_base64_encode(nullptr, 3), nullptr);
}

// A foreign character still fills its six-bit place; it is neither skipped nor an error. "QU*D" is
// 16, 20, 0, 3, the bits 010000 010100 000000 000011, which regroup as 0x41 0x40 0x03. In "QU\n="
// the line feed likewise counts towards the length of four, and only the final "=" shortens the
// result to two bytes.
TEST_F(Encodings, Base64CountsCharactersOutsideTheAlphabetAsZero) {
    struct Case {
        std::string text;
        Bytes expected;
    };
    // Q=16, U=20, D=3; "*", bytes above 0x7F and "=" in the middle contribute nothing.
    const std::vector<Case> cases = {
        {"QU*D", {0x41, 0x40, 0x03}},
        {"\xff\x80\xfe\x81", {0x00, 0x00, 0x00}},
        {"Q=UD", {0x40, 0x05, 0x03}},
        {"QU\n=", {0x41, 0x40}},
    };
    for (const auto &c : cases) {
        pu_data_t *plain = pu_base64_decode(c.text.c_str());
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(contents(plain), c.expected);
        pu_data_free(plain);
    }
}

TEST_F(Encodings, HexTextOfBytes) {
    struct Case {
        Bytes bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{0x01, 0xAB}, "01AB"},
        {{}, ""},
        {{0x00, 0x0F, 0xF0, 0xFF, 0x5A}, "000FF0FF5A"},
    };
    for (const auto &c : cases) {
        // A record on the stack that borrows the case's bytes. It must not go to pu_data_free,
        // which would try to release memory it does not own. The cast is needed because the data
        // field is not const.
        pu_data_t bytes{c.bytes.size(), const_cast<uint8_t *>(c.bytes.data())};
        pu_data_t *text = pu_byte_array_to_hex_string(&bytes);
        ASSERT_NE(text, nullptr);
        // Two digits per byte plus the terminator, which this size includes: two bytes give 5, and
        // no bytes give 1 with an empty string.
        EXPECT_EQ(text->size, c.text.size() + 1);
        EXPECT_EQ(text->data[text->size - 1], 0);
        EXPECT_STREQ(reinterpret_cast<const char *>(text->data), c.text.c_str());
        pu_data_free(text);
    }
    EXPECT_EQ(pu_byte_array_to_hex_string(nullptr), nullptr);
    // A size of 4 without bytes is refused, while the empty case above, whose pointer may also be
    // null, succeeds because there is nothing to read.
    pu_data_t dangling{4, nullptr};
    EXPECT_EQ(pu_byte_array_to_hex_string(&dangling), nullptr);
}

TEST_F(Encodings, BytesOfHexText) {
    struct Case {
        std::string text;
        bool ok;
        Bytes bytes;
    };
    // The result has half as many bytes as the text has characters, whatever the pairs hold. In "
    // 12 " the first scan starts at offset 0, skips the space and reads "12" as 0x12; the second
    // starts at offset 2 and reads the lone "2" as 0x02. An odd length is refused outright.
    const std::vector<Case> cases = {
        {"01ab", true, {0x01, 0xAB}},
        {"01AB", true, {0x01, 0xAB}},
        {"0G", true, {0x00}},  // only the first character is a digit
        {"7 ", true, {0x07}},
        {"G0", true, {0x00}},  // a pair that cannot be read gives 0
        {"zz10", true, {0x00, 0x10}},
        {"1", false, {}},
        // The scan skips white space, even past its pair, before it reads up to two digits.
        {" 12 ", true, {0x12, 0x02}},
        {" \t3f", true, {0x3F, 0x3F}},
        {"  ", true, {0x00}},
        {"0x1f", true, {0x00, 0x1F}},  // "0x" fills the whole field: no digit is left for it
        {"abc", false, {}},
        {"", false, {}},  // nothing to allocate
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        // The size is 0 on purpose: the bytes are still converted, so the function finds the end
        // of the text by its terminator and not by this field.
        pu_data_t record{0, reinterpret_cast<uint8_t *>(text.data())};
        pu_data_t *bytes = pu_hex_string_to_byte_array(&record);
        ASSERT_EQ(bytes != nullptr, c.ok) << "\"" << c.text << "\"";
        if (bytes != nullptr) {
            EXPECT_EQ(contents(bytes), c.bytes) << "\"" << c.text << "\"";
            pu_data_free(bytes);
        }
    }
    EXPECT_EQ(pu_hex_string_to_byte_array(nullptr), nullptr);
}

TEST_F(Encodings, HexRoundTripsEveryByteValue) {
    Bytes all(256);
    for (size_t k = 0; k < all.size(); ++k) {
        all[k] = static_cast<uint8_t>(255 - k);
    }
    pu_data_t bytes{all.size(), all.data()};
    pu_data_t *text = pu_byte_array_to_hex_string(&bytes);
    ASSERT_NE(text, nullptr);
    // The text record has size 513, an odd number, because it counts the terminator. It can be
    // passed on unchanged since the decoder measures the 512 characters itself.
    pu_data_t *back = pu_hex_string_to_byte_array(text);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(contents(back), all);
    pu_data_free(text);
    pu_data_free(back);
}

// Every producer, made to fail at each of its allocations in turn, yields null and leaves
// nothing allocated; with enough allocations it succeeds.
TEST_F(Encodings, ProducersYieldNullAndLeakNothingWhenAllocationFails) {
    // Static storage lets the lambdas below use these without capturing them. The hexadecimal text
    // is not const because its record needs a pointer to writable bytes.
    static const Bytes kPlain = {0x41, 0x42, 0x43, 0x44};
    static std::string hex = "01ab";
    struct Producer {
        const char *name;
        std::function<pu_data_t *()> make;
    };
    const std::vector<Producer> producers = {
        {"base64_encode", [] { return pu_base64_encode(kPlain.data(), 4); }},
        {"base64_decode", [] { return pu_base64_decode("QUJDRA=="); }},
        {"byte_array_to_hex_string",
         [] {
             pu_data_t bytes{kPlain.size(), const_cast<uint8_t *>(kPlain.data())};
             return pu_byte_array_to_hex_string(&bytes);
         }},
        {"hex_string_to_byte_array",
         [] {
             pu_data_t text{0, reinterpret_cast<uint8_t *>(hex.data())};
             return pu_hex_string_to_byte_array(&text);
         }},
        {"data_copy",
         [] {
             pu_data_t bytes{kPlain.size(), const_cast<uint8_t *>(kPlain.data())};
             return pu_data_copy(&bytes);
         }},
        {"data_reverse",
         [] {
             pu_data_t bytes{kPlain.size(), const_cast<uint8_t *>(kPlain.data())};
             return pu_data_reverse(&bytes);
         }},
    };
    for (const auto &p : producers) {
        const long blocks_before = kernel_alloc_live_blocks();
        long failures = 0;
        pu_data_t *result = nullptr;
        // Each round permits one more allocation than the last. The limit of 16 ends the loop if a
        // producer never succeeds, and the assertion after it then names that producer.
        for (long allowed = 0; result == nullptr && allowed < 16; ++allowed) {
            kernel_alloc_fail_after(allowed);
            result = p.make();
            // Failure is switched off straight after the call, so that it cannot reach allocations
            // made outside the producer.
            kernel_alloc_fail_after(-1);
            if (result == nullptr) {
                ++failures;
                // The tracker must be back at zero, while kernel blocks are compared with the
                // count taken before the loop. Both are needed: a block could be released in one
                // account and remain in the other.
                EXPECT_EQ(pu_mem_get_current_usage(), 0U) << p.name << " after " << allowed;
                EXPECT_EQ(kernel_alloc_live_blocks(), blocks_before) << p.name;
            }
        }
        ASSERT_NE(result, nullptr) << p.name;
        // Two tracked blocks, each with its tracking record: four kernel allocations, each of
        // which fails in one round.
        EXPECT_EQ(failures, 4) << p.name;
        pu_data_free(result);
    }
}

// ---- IPv4 text ----

TEST(Inet, DottedTextOfAnAddress) {
    // The first number is the most significant octet: in 0xC0A80001, C0 is 192, A8 is 168, 00 is 0
    // and 01 is 1. Each pair is checked in both directions.
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0xC0A80001U, "192.168.0.1"},
        {0x0A010000U, "10.1.0.0"},
        {0, "0.0.0.0"},
        {0xFFFFFFFFU, "255.255.255.255"},
    };
    for (const auto &[address, text] : cases) {
        EXPECT_STREQ(pu_inet_ntoa(address), text.c_str());
        EXPECT_EQ(pu_inet_aton(text.c_str()), address) << text;
    }
}

TEST(Inet, ReadsPartialAndUncheckedParts) {
    // Parts that are absent or unreadable count as 0, so "10.1" fills only the two high octets.
    // Parts are not limited to 255: 256 is 0x100 and sets the lowest bit of the third octet. The
    // parts are combined by OR, so -1, with all bits set, makes the whole address 0xFFFFFFFF.
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"10.1", 0x0A010000U},
        {"1.2.0.256", 0x01020100U},  // 256 spills into the third octet
        {"1.2.3.-1", 0xFFFFFFFFU},
        {"", 0},
        {"x.1.2.3", 0},
    };
    for (const auto &[text, address] : cases) {
        EXPECT_EQ(pu_inet_aton(text.c_str()), address) << text;
    }
    EXPECT_EQ(pu_inet_aton(nullptr), 0U);
}

// Both calls return the same buffer, so the text of the first address is gone after the second
// call. A caller that needs two addresses must copy the first before asking for the next.
TEST(Inet, ResultIsOverwrittenByTheNextCall) {
    const char *first = pu_inet_ntoa(0x01020304U);
    const char *second = pu_inet_ntoa(0x05060708U);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "5.6.7.8");
}

// ---- Zero test ----

TEST(CheckMemoryIsZero, AllZeroOrNot) {
    // An empty range counts as zero. The nonzero byte stands first in one case and last in
    // another, and 0x80 has only its top bit set, so the test must cover both ends and all bits.
    const std::vector<std::pair<Bytes, int>> cases = {
        {{}, 1}, {{0}, 1}, {{0, 0, 0, 0, 0}, 1}, {{1}, 0}, {{0, 0, 0x80}, 0}, {{0x01, 0}, 0},
    };
    for (const auto &[bytes, expected] : cases) {
        // Supplies a valid address for the empty case, since a null pointer yields 0, the answer
        // for memory that is not zero.
        const uint8_t none = 0;
        EXPECT_EQ(check_memory_is_zero(bytes.empty() ? &none : bytes.data(),
                                       static_cast<uint16_t>(bytes.size())),
                  expected);
    }
    EXPECT_EQ(check_memory_is_zero(nullptr, 4), 0);
}

// ---- Data records ----

class DataRecords : public TrackedMemoryTest {
  protected:
    // A tracked record holding a tracked copy of bytes, as a producer makes it.
    static pu_data_t *tracked(const Bytes &bytes) {
        // Only a view for the copy to read; the returned record owns its own bytes and is released
        // with pu_data_free. An empty argument would yield null, as pu_data_copy does for size 0.
        pu_data_t plain{bytes.size(), const_cast<uint8_t *>(bytes.data())};
        return pu_data_copy(&plain);
    }
};

TEST_F(DataRecords, CopyIsIndependentOfTheOriginal) {
    pu_data_t *original = tracked({1, 2, 3});
    ASSERT_NE(original, nullptr);
    pu_data_t *copy = pu_data_copy(original);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->data, original->data);
    EXPECT_EQ(contents(copy), (Bytes{1, 2, 3}));
    // Writing through the copy proves that the bytes were duplicated and not merely the record
    // that points to them.
    copy->data[0] = 9;
    EXPECT_EQ(original->data[0], 1);
    pu_data_free(copy);
    pu_data_free(original);
}

TEST_F(DataRecords, CopyOfEmptyOrNullIsNull) {
    // A null result therefore does not by itself mean that an allocation failed; an empty source
    // gives the same answer.
    pu_data_t empty{0, nullptr};
    EXPECT_EQ(pu_data_copy(&empty), nullptr);
    EXPECT_EQ(pu_data_copy(nullptr), nullptr);
    EXPECT_EQ(pu_data_reverse(nullptr), nullptr);
}

TEST_F(DataRecords, ReverseCopiesReversed) {
    pu_data_t *original = tracked({1, 2, 3, 4, 5});
    pu_data_t *reversed = pu_data_reverse(original);
    ASSERT_NE(reversed, nullptr);
    EXPECT_EQ(contents(reversed), (Bytes{5, 4, 3, 2, 1}));
    // The source must keep its order, as pu_data_reverse, unlike pu_reverse_byte_array, works on a
    // copy.
    EXPECT_EQ(contents(original), (Bytes{1, 2, 3, 4, 5}));
    pu_data_free(reversed);
    pu_data_free(original);
}

TEST_F(DataRecords, MoveHandsTheBytesOverAndReleasesTheSourceRecord) {
    pu_data_t *source = tracked({7, 8});
    // The pointer is saved first because the move releases the source record, after which source
    // must not be read.
    uint8_t *bytes = source->data;
    const uint64_t usage_with_source = pu_mem_get_current_usage();
    pu_data_t destination{0, nullptr};
    pu_data_move(&destination, source);
    EXPECT_EQ(destination.size, 2U);
    EXPECT_EQ(destination.data, bytes);
    // Usage falls by the record alone. The two bytes stay allocated and now belong to destination,
    // which lives on the stack, so only its bytes are released at the end.
    EXPECT_EQ(pu_mem_get_current_usage(), usage_with_source - sizeof(pu_data_t));
    pu_data_t_free(destination);
}

TEST_F(DataRecords, MoveOntoItselfOrNullChangesNothing) {
    pu_data_t *record = tracked({1});
    // Going through with a move onto itself would release the very record that is meant to receive
    // the bytes. The record stays valid through all three calls and is freed once at the end.
    pu_data_move(record, record);
    EXPECT_EQ(contents(record), (Bytes{1}));
    pu_data_move(record, nullptr);
    pu_data_move(nullptr, record);
    EXPECT_EQ(contents(record), (Bytes{1}));
    pu_data_free(record);
}

TEST_F(DataRecords, ValueFreeReleasesOnlyTheBytes) {
    pu_data_t *record = tracked({1, 2, 3});
    const uint64_t usage = pu_mem_get_current_usage();
    pu_data_t_free(*record);
    EXPECT_EQ(pu_mem_get_current_usage(), usage - 3);
    // pu_data_t_free receives the record by value and cannot clear the caller's pointer. Without
    // this line pu_data_free would release the same bytes a second time.
    record->data = nullptr;
    pu_data_free(record);
    pu_data_free(nullptr);
    pu_data_t_free(pu_data_t{0, nullptr});
    pu_data_dump(nullptr);
}

// ---- Write stream ----

struct StreamTest : ::testing::Test {
    std::array<uint8_t, 8> buffer{};
    // Capacity 8, position 6, nothing requested yet, writable: two bytes of room are left, so the
    // limits are reached with very short writes.
    pu_stream_t stream{buffer.data(), 8, 6, 0, 1};
};

TEST_F(StreamTest, WriteBeyondCapacityIsRefusedButCounted) {
    const std::array<uint8_t, 3> bytes{0xA1, 0xA2, 0xA3};
    // A write is all or nothing: three bytes do not fit in two, so none is stored and the position
    // stays. The request is counted all the same, and the later write of 2 brings the total to 3 +
    // 2 = 5.
    EXPECT_EQ(pu_write_stream(&stream, bytes.data(), 3), 0);
    EXPECT_EQ(stream.position, 6U);
    EXPECT_EQ(stream.requested, 3U);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));

    EXPECT_EQ(pu_write_stream(&stream, bytes.data(), 2), 2);
    EXPECT_EQ(stream.position, 8U);
    EXPECT_EQ(stream.requested, 5U);
    EXPECT_EQ(buffer[6], 0xA1);
    EXPECT_EQ(buffer[7], 0xA2);
    EXPECT_EQ(pu_seek_stream(&stream, 1), -1);
    EXPECT_EQ(stream.position, 8U);
}

TEST_F(StreamTest, SeekMovesWithinCapacity) {
    EXPECT_EQ(pu_get_stream_position_pointer(&stream), buffer.data() + 6);
    EXPECT_EQ(pu_seek_stream(&stream, 2), 0);
    EXPECT_EQ(stream.position, 8U);
    // A position equal to the capacity is valid and yields the address one past the last byte,
    // which may be compared but not read. Seeking is relative, so 6 + 2 = 8 is still allowed.
    EXPECT_EQ(pu_get_stream_position_pointer(&stream), buffer.data() + 8);
    EXPECT_EQ(pu_seek_stream(&stream, 0), 0);
    stream.position = 0;
    EXPECT_EQ(pu_seek_stream(&stream, 9), -1);
    EXPECT_EQ(pu_seek_stream(&stream, 0xFFFF), -1);
    EXPECT_EQ(stream.position, 0U);
}

TEST_F(StreamTest, RefusedWritesThatAreNotCounted) {
    const uint8_t byte = 1;
    stream.writable = 0;
    EXPECT_EQ(pu_write_stream(&stream, &byte, 1), 0);
    // Made writable again so that the null source and the zero length are each refused on their
    // own account. A request is counted only once it has passed these checks.
    stream.writable = 1;
    EXPECT_EQ(pu_write_stream(&stream, nullptr, 1), 0);
    EXPECT_EQ(pu_write_stream(&stream, &byte, 0), 0);
    EXPECT_EQ(stream.requested, 0U);
    EXPECT_EQ(stream.position, 6U);
    EXPECT_EQ(pu_write_stream(nullptr, &byte, 1), 0);
    EXPECT_EQ(pu_seek_stream(nullptr, 1), -1);
    EXPECT_EQ(pu_get_stream_position_pointer(nullptr), nullptr);
}

TEST(Le32, ReadsAndWritesTheLeastSignificantByteFirst) {
    const std::array<uint8_t, 4> bytes{0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(pu_get_le32(bytes.data()), 0x12345678u);
    // The bytes of 0xEE on either side show that exactly four bytes are written. Starting at
    // offset 1 also means that the address need not be a multiple of four.
    std::array<uint8_t, 6> out{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    pu_put_le32(out.data() + 1, 0xA1B2C3D4u);
    EXPECT_EQ(out, (std::array<uint8_t, 6>{0xEE, 0xD4, 0xC3, 0xB2, 0xA1, 0xEE}));
    EXPECT_EQ(pu_get_le32(out.data() + 1), 0xA1B2C3D4u);
}

}  // namespace
