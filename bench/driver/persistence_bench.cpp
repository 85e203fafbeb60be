// Pulse-count persistence: the unchanged save, the effective save with its flash traffic per
// pass over the ring, and the load of a full ring.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "driver_harness.h"
#include "flash_records.h"

namespace {

using rn8209_test::DriverHarness;

// A ready instance over a freshly cleared ring, with the save baseline taken.
void start_cleared(DriverHarness &h) {
    h.inst.state = RN8209_STATE_READY;
    rn8209_clear_energy(&h.inst);
    h.inst.stash_pending = 1;
    rn8209_save_pulse_cnt(&h.inst);
    h.flash_ops.clear();
}

bool save_next(DriverHarness &h) {
    ++h.inst.record.pulses[0].forward_active;
    return rn8209_save_pulse_cnt(&h.inst);
}

void BM_UnchangedSave(benchmark::State &state) {
    DriverHarness h;
    start_cleared(h);
    save_next(h);
    h.flash_ops.clear();
    for (auto _ : state)
        benchmark::DoNotOptimize(rn8209_save_pulse_cnt(&h.inst));
    state.counters["flash_ops"] = static_cast<double>(h.flash_ops.size());
    rn8209_test::release_bitmap(h.inst);
}
BENCHMARK(BM_UnchangedSave);

void BM_EffectiveSave(benchmark::State &state) {
    DriverHarness h;
    start_cleared(h);
    // One whole pass to fill the ring, then the flash traffic of the next full pass: it wraps,
    // reuses every record sector and erases both bitmap copies.
    for (uint32_t i = 1; i < rn8209_test::kSlotCount; ++i)
        save_next(h);
    h.flash_ops.clear();
    uint64_t programmed = 0;
    uint64_t read = 0;
    uint64_t erased = 0;
    for (uint32_t i = 0; i < rn8209_test::kSlotCount; ++i) {
        save_next(h);
        for (const auto &op : h.flash_ops) {
            programmed += op.kind == 'w' ? op.length : 0;
            read += op.kind == 'r' ? op.length : 0;
            erased += op.kind == 'e';
        }
        h.flash_ops.clear();
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(save_next(h));
        h.flash_ops.clear();
    }
    const double saves = rn8209_test::kSlotCount;
    state.counters["bytes_per_save"] = static_cast<double>(programmed) / saves;
    state.counters["ideal_bytes_per_save"] = 258;
    // The blank checks, the marks' bytes and the read-back of the bitmap copies and the record
    // that confirms each save (erase checks of a reused sector spread over the pass).
    state.counters["bytes_read_per_save"] = static_cast<double>(read) / saves;
    state.counters["sectors_erased_per_pass"] = static_cast<double>(erased);
    state.counters["ideal_sectors_erased_per_pass"] = (256 - 4) + 2;
    rn8209_test::release_bitmap(h.inst);
}
BENCHMARK(BM_EffectiveSave);

void BM_LoadFullRing(benchmark::State &state) {
    DriverHarness h;
    rn8209_test::lay_ring(h, rn8209_test::kSlotCount);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rn8209_load_pulse_cnt(&h.inst));
        h.flash_ops.clear();
    }
    rn8209_test::release_bitmap(h.inst);
}
BENCHMARK(BM_LoadFullRing);

}  // namespace
