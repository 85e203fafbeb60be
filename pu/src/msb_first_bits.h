// Bit access and searches shared by the bitmaps: bit i lives in byte i / 8 at bit position
// 7 - (i mod 8), so bit 0 is the most significant bit of byte 0.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

namespace rn8209_pu::bits {

constexpr uint64_t bytes_for(uint64_t bit_count) {
    return bit_count / 8 + (bit_count % 8 != 0);
}

// Whether the bytes of bit_count bits fit the address space (at most SIZE_MAX bytes: on a 32-bit
// target, 4 GiB of bytes cannot describe a buffer). The bitmaps make and lay only such counts, so
// their byte_count converts to size_t exactly.
constexpr bool addressable(uint64_t bit_count) {
    return std::in_range<size_t>(bytes_for(bit_count));
}

constexpr uint8_t mask_of(uint64_t index) {
    return static_cast<uint8_t>(0x80U >> (index % 8));
}

inline bool test(const uint8_t *bytes, uint64_t index) {
    return (bytes[index / 8] & mask_of(index)) != 0;
}

inline void set(uint8_t *bytes, uint64_t index) {
    bytes[index / 8] |= mask_of(index);
}

inline void clear(uint8_t *bytes, uint64_t index) {
    bytes[index / 8] = static_cast<uint8_t>(bytes[index / 8] & ~mask_of(index));
}

// Mask of the bits of the last byte that hold valid indexes (the spare low bits are 0).
constexpr uint8_t last_byte_mask(uint64_t bit_count) {
    return bit_count % 8 == 0 ? uint8_t{0xFF} : static_cast<uint8_t>(0xFF00U >> (bit_count % 8));
}
static_assert(last_byte_mask(8) == 0xFF && last_byte_mask(1) == 0x80 && last_byte_mask(7) == 0xFE);

// Set bits among indexes 0 .. bit_count - 1; the spare bits of the last byte are not counted.
inline uint64_t count_set(std::span<const uint8_t> bytes, uint64_t bit_count) {
    if (bytes.empty())
        return 0;
    const auto body = bytes.first(bytes.size() - 1);
    uint64_t count = 0;
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= body.size(); i += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, body.data() + i, sizeof word);
        count += static_cast<uint64_t>(std::popcount(word));
    }
    for (; i < body.size(); ++i)
        count += static_cast<uint64_t>(std::popcount(body[i]));
    const auto last = static_cast<uint8_t>(bytes.back() & last_byte_mask(bit_count));
    return count + static_cast<uint64_t>(std::popcount(last));
}

// Up to 4 bytes as one word, the first byte most significant, missing bytes taken from `pad`.
inline uint32_t big_endian_group(std::span<const uint8_t> bytes, uint32_t pad) {
    uint32_t group = 0;
    for (size_t i = 0; i < 4; ++i) {
        const uint32_t byte = i < bytes.size() ? bytes[i] : (pad & 0xFFU);
        group = (group << 8) | byte;
    }
    return group;
}

// Search results are signed 32-bit; an index that does not fit is reported as not found.
constexpr int32_t to_search_result(uint64_t index) {
    return index <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
               ? static_cast<int32_t>(index)
               : -1;
}

// Lowest index 0 .. bit_count - 1 whose bit equals `wanted`, or -1. Walks the bytes in groups of
// 32 bits: a group holding no candidate (all 0x00 for a set search, all 0xFF for a clear search)
// costs one comparison. A short last group is padded with the neutral value, so nothing past
// the last byte is read; a hit among the spare bits means there is no hit at all.
template <bool wanted>
int32_t find_first(std::span<const uint8_t> bytes, uint64_t bit_count) {
    constexpr uint32_t kNeutral = wanted ? 0x00000000U : 0xFFFFFFFFU;
    const auto first_hit = [bit_count](uint64_t offset, uint32_t group) {
        const auto candidates = wanted ? group : ~group;
        const uint64_t hit = offset * 8 + static_cast<uint64_t>(std::countl_zero(candidates));
        return hit < bit_count ? to_search_result(hit) : -1;
    };
    const size_t full_end = bytes.size() - bytes.size() % 4;
    for (size_t offset = 0; offset < full_end; offset += 4) {
        uint32_t raw;
        std::memcpy(&raw, bytes.data() + offset, sizeof raw);
        if (raw == kNeutral)
            continue;
        return first_hit(offset, big_endian_group(bytes.subspan(offset, 4), kNeutral));
    }
    if (full_end == bytes.size())
        return -1;
    const uint32_t tail = big_endian_group(bytes.subspan(full_end), kNeutral);
    return tail == kNeutral ? -1 : first_hit(full_end, tail);
}

}  // namespace rn8209_pu::bits
