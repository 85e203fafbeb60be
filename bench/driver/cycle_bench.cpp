// CPU cost of one full 17-step sampling rotation through the in-process emulated chip.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "driver_harness.h"
#include "flash_records.h"

namespace {

// Drives the driver's calculation steps against an emulated chip, with a delay hook that returns
// at once and a constant tariff, so the timing holds computation and no waiting. The hooks,
// configuration and parameters must be in place before the loop starts.
void no_delay(uint16_t) {}
uint32_t tariff_one(rn8209_t *) {
    return 1;
}

void BM_FullRotation(benchmark::State &state) {
    rn8209_test::DriverHarness h;
    const rn8209_emu_operating_point_t op{230.0, 10.0, 0.0, 30.0, 50.0};
    rn8209_emu_set_operating_point(h.emu, &op);
    h.inst.delay_ms = no_delay;
    h.inst.serial_write = rn8209_emu_serial_write;  // straight to the chip, nothing recorded
    h.inst.serial_read = rn8209_emu_serial_read;
    h.inst.config = rn8209_test::nominal_config();
    h.inst.params = rn8209_test::sealed_block();
    h.inst.get_tariff = tariff_one;
    // Set by hand, as nothing here runs a start-up sequence to reach the ready state.
    h.inst.state = RN8209_STATE_READY;
    uint64_t index = 0;
    for (auto _ : state) {
        for (uint64_t step = 0; step < rn8209_calc_functions_count; ++step)
            rn8209_calc_cycle(&h.inst, index++);
    }
    if (h.inst.state != RN8209_STATE_READY)
        state.SkipWithError("a step failed");
}
BENCHMARK(BM_FullRotation);

}  // namespace
