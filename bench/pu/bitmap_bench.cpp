// The double-check bitmap's free-slot search over the driver's 4032 record slots with only the
// last slot free: the group search costs one comparison per 32 bits. The bit-by-bit scan is the
// reference; the search benchmark also reports its speed-up over that scan.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "pu/pu_doublecheck_bitmap.h"

namespace {

// Times two searches for the only free slot of a map, placed at the far end so that both have to
// cross the whole map. The library's search is checked for the right answer after its timed loop.
// Both searches are then timed again by clock within the same benchmark, which gives the speed-up
// from one run.
constexpr uint64_t kSlots = 4032;

struct LastSlotFree {
    LastSlotFree() : a(kSlots / 8, 0x00), b(kSlots / 8, 0x00) {
        // A set bit means free, and slots run from a byte's top bit down: 0x01 in byte 503 is slot
        // 503 * 8 + 7 = 4031. Both copies get the same bit.
        a.back() = b.back() = 0x01;
        pu_doublecheck_bitmap_load(&bm, kSlots, a.data(), b.data());
    }
    std::vector<uint8_t> a, b;
    pu_doublecheck_bitmap_t bm{};
};

int32_t bit_by_bit_find_set(const pu_doublecheck_bitmap_t &bm) {
    for (uint64_t i = 0; i < bm.bit_count; ++i) {
        if (pu_doublecheck_bitmap_test_bit(&bm, i))
            return static_cast<int32_t>(i);
    }
    return -1;
}

template <typename Search>
double ns_per_call(Search search, int calls) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        benchmark::DoNotOptimize(search());
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / calls;
}

void BM_DoublecheckFindSetBitLastSlotFree(benchmark::State &state) {
    LastSlotFree map;
    const auto *bm = &map.bm;
    // Hides the pointer's origin from the optimizer, so the search cannot be worked out ahead from
    // known map contents.
    benchmark::DoNotOptimize(bm);
    for (auto _ : state)
        benchmark::DoNotOptimize(pu_doublecheck_bitmap_find_set_bit(bm));
    if (pu_doublecheck_bitmap_find_set_bit(bm) != kSlots - 1)
        state.SkipWithError("wrong slot");
    const double group_ns =
        ns_per_call([bm] { return pu_doublecheck_bitmap_find_set_bit(bm); }, 20000);
    // Fewer calls than for the group search, as each one may test 4032 bits singly.
    const double bit_ns = ns_per_call([bm] { return bit_by_bit_find_set(*bm); }, 2000);
    // 4032 / 32 = 126 groups, so 252 ns per call would be 2 ns per group.
    state.counters["ns_per_32_bits"] = group_ns / (kSlots / 32.0);
    state.counters["bit_scan_ns_per_call"] = bit_ns;
    state.counters["speedup_vs_bit_scan"] = bit_ns / group_ns;
}
BENCHMARK(BM_DoublecheckFindSetBitLastSlotFree);

void BM_BitByBitScanLastSlotFree(benchmark::State &state) {
    LastSlotFree map;
    const auto *bm = &map.bm;
    benchmark::DoNotOptimize(bm);
    for (auto _ : state)
        benchmark::DoNotOptimize(bit_by_bit_find_set(*bm));
}
BENCHMARK(BM_BitByBitScanLastSlotFree);

}  // namespace
