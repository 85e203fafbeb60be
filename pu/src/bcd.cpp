// Conversions between binary integers and packed BCD.
#include <array>
#include <cstdint>
#include <limits>

#include "pu/pu_util.h"

namespace {

// The lowest `digits` decimal digits of value, one per half-byte, units in the lowest.
template <typename T, int digits>
constexpr T to_bcd(T value) {
    static_assert(digits * 4 <= std::numeric_limits<T>::digits);
    T result = 0;
    for (int k = 0; k < digits; ++k) {
        result = static_cast<T>(result | static_cast<T>((value % 10U) << (4 * k)));
        value = static_cast<T>(value / 10U);
    }
    return result;
}

// Half-bytes read as decimal digits from the most significant down, in the width of T.
// Half-bytes above 9 count with their value.
template <typename T>
constexpr T from_bcd(T bcd) {
    constexpr int kNibbles = std::numeric_limits<T>::digits / 4;
    T result = 0;
    for (int k = kNibbles - 1; k >= 0; --k) {
        result = static_cast<T>(result * 10U + ((bcd >> (4 * k)) & 0xFU));
    }
    return result;
}

static_assert(to_bcd<uint16_t, 4>(12345) == 0x2345);
static_assert(to_bcd<uint16_t, 4>(65535) == 0x5535);
static_assert(to_bcd<uint32_t, 8>(4294967295U) == 0x94967295U);
static_assert(from_bcd<uint16_t>(0xFFFF) == 16665);
static_assert(from_bcd<uint32_t>(0xFFFFFFFFU) == 166666665U);

// Largest value that fits into n bytes of BCD, indexed by n.
constexpr std::array<uint32_t, 5> kBcdLimit = {0, 99, 9999, 999999, 99999999};
static_assert(kBcdLimit[4] == 99999999U);

}  // namespace

extern "C" {

uint8_t hex_to_bcd8(uint8_t value) {
    // The tens are not reduced modulo 10, so input above 99 gives a high half-byte above 9:
    // 100 gives 0xA0.
    return static_cast<uint8_t>((value / 10U) * 16U + value % 10U);
}

uint8_t bcd_to_hex8(uint8_t bcd) {
    return from_bcd<uint8_t>(bcd);
}

uint16_t hex_to_bcd16(uint16_t value) {
    return to_bcd<uint16_t, 4>(value);
}

uint16_t bcd_to_hex16(uint16_t bcd) {
    return from_bcd<uint16_t>(bcd);
}

uint32_t hex_to_bcd32(uint32_t value) {
    return to_bcd<uint32_t, 8>(value);
}

uint32_t bcd_to_hex32(uint32_t bcd) {
    return from_bcd<uint32_t>(bcd);
}

int pu_convert_to_bcd(uint32_t value, uint8_t *out, int32_t n) {
    if (out == nullptr) {
        return 0;
    }
    for (int32_t k = 0; k < n; ++k) {
        out[k] = 0;
    }
    if (n < 1 || n >= static_cast<int32_t>(kBcdLimit.size()) || value > kBcdLimit[n]) {
        return 0;
    }
    for (int32_t k = 0; k < n; ++k) {
        const auto low = static_cast<uint8_t>(value % 10U);
        value /= 10U;
        const auto high = static_cast<uint8_t>(value % 10U);
        value /= 10U;
        out[k] = static_cast<uint8_t>(high << 4 | low);
    }
    return 1;
}

}  // extern "C"
