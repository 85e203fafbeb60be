// Byte reversal, white-space removal, Base64, hexadecimal and IPv4 text.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kernel/kernel_string.h"
#include "pu/pu_mem_tracker.h"
#include "pu/pu_util.h"

namespace {

// Going through a local word with memcpy allows bytes at any alignment. The caller must provide
// sizeof(T) bytes.
template <typename T>
void byteswap_in_place(uint8_t *bytes) {
    T word;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (sizeof(T) == 2) {
        word = __builtin_bswap16(word);
    } else if constexpr (sizeof(T) == 4) {
        word = __builtin_bswap32(word);
    } else {
        static_assert(sizeof(T) == 8);
        word = __builtin_bswap64(word);
    }
    std::memcpy(bytes, &word, sizeof word);
}

constexpr std::array<char, 65> kBase64Alphabet{
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"};

// Alphabet position of every byte; bytes outside the alphabet (and "=") count as 0.
constexpr std::array<uint8_t, 256> kBase64Positions = [] {
    // Value-initialisation supplies the 0 for every byte that the loop does not reach, so a
    // decoder using this table cannot tell "A" from a foreign character.
    std::array<uint8_t, 256> table{};
    for (uint8_t k = 0; k < 64; ++k) {
        table[static_cast<unsigned char>(kBase64Alphabet[k])] = k;
    }
    return table;
}();
static_assert(kBase64Positions['A'] == 0 && kBase64Positions['/'] == 63);
static_assert(kBase64Positions['='] == 0 && kBase64Positions['*'] == 0);

constexpr std::array<char, 17> kHexDigits{"0123456789ABCDEF"};

// Value of a hexadecimal digit of either case, or -1.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// One byte from two characters read as a hexadecimal number of at most two digits: a pair that
// does not start with a digit gives 0, a pair with one leading digit gives that digit's value.
constexpr uint8_t hex_pair_value(char first, char second) {
    const int high = hex_value(first);
    if (high < 0) {
        return 0;
    }
    const int low = hex_value(second);
    return static_cast<uint8_t>(low < 0 ? high : high * 16 + low);
}
static_assert(hex_pair_value('0', 'G') == 0x00 && hex_pair_value('a', 'B') == 0xAB);
static_assert(hex_pair_value('7', ' ') == 0x07 && hex_pair_value('x', '1') == 0x00);

// One byte as the kernel's scan with "%02x" reads it from the text at `at`: white space is
// skipped first, even beyond the pair, then at most two digits are read as above.
uint8_t scan_hex_byte(const char *at) {
    while (*at != '\0' && kernel_isspace(static_cast<unsigned char>(*at))) {
        ++at;
    }
    // Reading at[1] stays within the string, since at[0] is known not to be the terminator. If
    // at[1] is the terminator, the single digit counts alone.
    return *at == '\0' ? 0 : hex_pair_value(at[0], at[1]);
}

// A tracked record that owns data; on failure the data is released and the result is null.
pu_data_t *wrap_in_record(uint8_t *data, uint64_t size) {
    auto *record = static_cast<pu_data_t *>(PU_CALLOC(sizeof(pu_data_t)));
    if (record == nullptr) {
        PU_FREE(data);
        return nullptr;
    }
    record->size = size;
    record->data = data;
    return record;
}

}  // namespace

extern "C" {

// Lengths 2, 4 and 8 take a single word swap; others exchange bytes from both ends inwards,
// leaving the middle byte of an odd length in place. The early return for lengths below 2 also
// keeps length - 1 from wrapping at 0.
void pu_reverse_byte_array(uint8_t *bytes, uint64_t length) {
    if (bytes == nullptr || length < 2) {
        return;
    }
    switch (length) {
        case 2:
            byteswap_in_place<uint16_t>(bytes);
            return;
        case 4:
            byteswap_in_place<uint32_t>(bytes);
            return;
        case 8:
            byteswap_in_place<uint64_t>(bytes);
            return;
        default:
            for (uint64_t front = 0, back = length - 1; front < back; ++front, --back) {
                const uint8_t kept = bytes[front];
                bytes[front] = bytes[back];
                bytes[back] = kept;
            }
    }
}

// Any value other than PU_LITTLE_ENDIAN causes the reversal, not just one particular constant.
void pu_reverse_byte_array_by_endian(uint8_t *bytes, uint16_t length, int endian) {
    if (endian != PU_LITTLE_ENDIAN) {
        pu_reverse_byte_array(bytes, length);
    }
}

int pu_get_current_endian(void) {
    return PU_LITTLE_ENDIAN;
}

void pu_print_endian_info(void) {}

// Compacts the text in place. The write position never passes the read position, so no character
// is overwritten before it has been read.
void pu_remove_spaces(char *text) {
    if (text == nullptr) {
        return;
    }
    char *kept = text;
    for (const char *c = text; *c != '\0'; ++c) {
        if (!kernel_isspace(static_cast<unsigned char>(*c))) {
            *kept++ = *c;
        }
    }
    *kept = '\0';
}

pu_data_t *pu_base64_encode(const uint8_t *bytes, uint16_t length) {
    if (bytes == nullptr) {
        return nullptr;
    }
    // Rounds up to whole groups of three bytes: a length of 4 gives 4 * (6 / 3) = 8 characters.
    // The allocation has one more byte for a terminator, which the record's size does not include.
    const uint64_t text_length = 4U * ((length + 2U) / 3U);
    auto *text = static_cast<uint8_t *>(PU_CALLOC(text_length + 1));
    if (text == nullptr) {
        return nullptr;
    }
    uint8_t *out = text;
    for (uint32_t k = 0; k < length; k += 3) {
        // Bytes missing from the last group stay 0. The single byte 0x4D makes the group 0x4D0000,
        // which is written as "TQAA" before the padding turns it into "TQ==".
        uint32_t group = static_cast<uint32_t>(bytes[k]) << 16;
        if (k + 1U < length) {
            group |= static_cast<uint32_t>(bytes[k + 1]) << 8;
        }
        if (k + 2U < length) {
            group |= bytes[k + 2];
        }
        for (int shift = 18; shift >= 0; shift -= 6) {
            *out++ = static_cast<uint8_t>(kBase64Alphabet[(group >> shift) & 0x3FU]);
        }
    }
    // The outer modulo turns 3 into 0 for complete groups: length 4 gives 2 padding characters,
    // length 3 gives none.
    const uint32_t fill = (3U - length % 3U) % 3U;
    std::memset(text + text_length - fill, '=', fill);
    return wrap_in_record(text, text_length);
}

// Checks only for null, an empty text and a length that is not a multiple of 4. Characters outside
// the alphabet are not rejected but decode as zero bits, so a non-null result does not prove valid
// input.
pu_data_t *pu_base64_decode(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    const uint64_t text_length = std::strlen(text);
    if (text_length == 0 || text_length % 4 != 0) {
        return nullptr;
    }
    uint64_t size = text_length / 4 * 3;
    // Each "=" in the last two places takes one byte off: 8 characters ending in "==" give 6 - 2 =
    // 4 bytes. With at least 4 characters, the size cannot fall below 1.
    size -= text[text_length - 1] == '=' ? 1 : 0;
    size -= text[text_length - 2] == '=' ? 1 : 0;
    auto *bytes = static_cast<uint8_t *>(PU_CALLOC(size));
    if (bytes == nullptr) {
        return nullptr;
    }
    uint64_t stored = 0;
    for (uint64_t k = 0; k < text_length; k += 4) {
        uint32_t group = 0;
        for (uint64_t j = 0; j < 4; ++j) {
            group = group << 6 | kBase64Positions[static_cast<unsigned char>(text[k + j])];
        }
        // The size check drops the filler bytes of the last group: "TQ==" yields the group
        // 0x4D0000 and size 1, so 0x4D is stored and the two zeros are not.
        for (int shift = 16; shift >= 0 && stored < size; shift -= 8) {
            bytes[stored++] = static_cast<uint8_t>(group >> shift);
        }
    }
    return wrap_in_record(bytes, size);
}

pu_data_t *pu_byte_array_to_hex_string(const pu_data_t *bytes) {
    // The upper limit keeps 2 * size + 1 from wrapping around in 64 bits.
    if (bytes == nullptr || (bytes->data == nullptr && bytes->size != 0) ||
        bytes->size > (UINT64_MAX - 1) / 2) {
        return nullptr;
    }
    auto *record = static_cast<pu_data_t *>(PU_CALLOC(sizeof(pu_data_t)));
    if (record == nullptr) {
        return nullptr;
    }
    // Here the size includes the terminating zero, unlike that of Base64 text: 3 bytes give size
    // 7. The loop below leaves the last byte alone, so the terminator comes from the zeroed
    // allocation.
    record->size = 2 * bytes->size + 1;
    record->data = static_cast<uint8_t *>(PU_CALLOC(record->size));
    if (record->data == nullptr) {
        PU_FREE(record);
        return nullptr;
    }
    for (uint64_t k = 0; k < bytes->size; ++k) {
        record->data[2 * k] = static_cast<uint8_t>(kHexDigits[bytes->data[k] >> 4]);
        record->data[2 * k + 1] = static_cast<uint8_t>(kHexDigits[bytes->data[k] & 0xFU]);
    }
    return record;
}

// Measures the text up to its terminating zero and ignores text->size, so the buffer must be
// terminated. The output of pu_byte_array_to_hex_string is, and can be passed in as it stands.
pu_data_t *pu_hex_string_to_byte_array(const pu_data_t *text) {
    if (text == nullptr || text->data == nullptr) {
        return nullptr;
    }
    const char *digits = reinterpret_cast<const char *>(text->data);
    const uint64_t text_length = std::strlen(digits);
    if (text_length % 2 != 0) {
        return nullptr;
    }
    auto *record = static_cast<pu_data_t *>(PU_CALLOC(sizeof(pu_data_t)));
    if (record == nullptr) {
        return nullptr;
    }
    record->size = text_length / 2;
    record->data = static_cast<uint8_t *>(PU_CALLOC(record->size));
    if (record->data == nullptr) {
        PU_FREE(record);
        return nullptr;
    }
    for (uint64_t k = 0; k < record->size; ++k) {
        record->data[k] = scan_hex_byte(digits + 2 * k);
    }
    return record;
}

const char *pu_inet_ntoa(uint32_t address) {
    static char buffer[16];
    scnprintf(buffer, sizeof buffer, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFFU,
              (address >> 8) & 0xFFU, address & 0xFFU);
    return buffer;
}

uint32_t pu_inet_aton(const char *text) {
    if (text == nullptr) {
        return 0;
    }
    std::array<int, 4> parts{};
    std::sscanf(text, "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]);
    // Parts are not range-checked: one above 255 or below 0 spills into its neighbours.
    return static_cast<uint32_t>(parts[0]) << 24 | static_cast<uint32_t>(parts[1]) << 16 |
           static_cast<uint32_t>(parts[2]) << 8 | static_cast<uint32_t>(parts[3]);
}

// A length of 0 counts as all zero and gives 1, but a null pointer gives 0 whatever the length.
int check_memory_is_zero(const uint8_t *bytes, uint16_t length) {
    if (bytes == nullptr) {
        return 0;
    }
    for (uint16_t k = 0; k < length; ++k) {
        if (bytes[k] != 0) {
            return 0;
        }
    }
    return 1;
}

}  // extern "C"
