// BCD conversions: the byte-string form the value getters use, and the fixed-width words.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "pu/pu_util.h"

namespace {

// Values spread over the range of n bytes, so every digit position is exercised.
uint32_t next_value(uint32_t value, uint32_t limit) {
    // 7919 shares no factor with a power of ten, so every value up to the limit comes up before
    // one repeats. With limit 99 the step is 19: 0, 19, 38, 57, 76, 95, 14.
    return (value + 7919U) % (limit + 1U);
}

void BM_ConvertToBcd(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    // Indexed by byte count: n bytes hold 2n digits, so 2 bytes reach 9999. Entry 0 only fills the
    // place, as n starts at 1.
    constexpr std::array<uint32_t, 5> kLimits{0, 99, 9999, 999999, 99999999};
    std::array<uint8_t, 4> out{};
    uint32_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pu_convert_to_bcd(value, out.data(), n));
        benchmark::DoNotOptimize(out);
        value = next_value(value, kLimits[n]);
    }
}
BENCHMARK(BM_ConvertToBcd)->ArgName("bytes")->DenseRange(1, 4);

void BM_HexToBcd32(benchmark::State &state) {
    uint32_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hex_to_bcd32(value));
        value = next_value(value, 99999999U);
    }
}
BENCHMARK(BM_HexToBcd32);

void BM_BcdToHex32(benchmark::State &state) {
    uint32_t value = 0;
    for (auto _ : state) {
        // The input has to be valid BCD, so the time includes the encoding that BM_HexToBcd32
        // measures alone.
        benchmark::DoNotOptimize(bcd_to_hex32(hex_to_bcd32(value)));
        value = next_value(value, 99999999U);
    }
}
BENCHMARK(BM_BcdToHex32);

void BM_HexToBcd16(benchmark::State &state) {
    uint16_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hex_to_bcd16(value));
        value = static_cast<uint16_t>((value + 97U) % 10000U);
    }
}
BENCHMARK(BM_HexToBcd16);

}  // namespace
