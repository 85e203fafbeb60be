// CPU cost of register transactions through the in-process emulated chip, with no pauses.
#include <benchmark/benchmark.h>

#include <array>

#include "driver/rn8209_driver.h"
#include "driver_harness.h"

namespace {

// Points the harness's serial hooks straight at the attached chip, so nothing is recorded.
void talk_directly(rn8209_test::DriverHarness &h) {
    h.inst.serial_write = &rn8209_emu_serial_write;
    h.inst.serial_read = &rn8209_emu_serial_read;
}

void BM_ReadRegister(benchmark::State &state) {
    rn8209_test::DriverHarness h;
    talk_directly(h);
    std::array<uint8_t, 4> value{};
    for (auto _ : state) {
        const bool ok = rn8209_read_register_by_name(&h.inst, RN8209_REG_VOLTAGE_RMS, value.data());
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadRegister);

void BM_ProtectedWrite(benchmark::State &state) {
    rn8209_test::DriverHarness h;
    talk_directly(h);
    std::array<uint8_t, 4> value{};
    uint16_t pulse_const = 0x1000;
    for (auto _ : state) {
        ++pulse_const;  // every write changes the register, as a calibration would
        value[0] = static_cast<uint8_t>(pulse_const);
        value[1] = static_cast<uint8_t>(pulse_const >> 8);
        const bool ok =
            rn8209_write_register_by_name(&h.inst, RN8209_REG_PULSE_CONST, value.data());
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProtectedWrite);

}  // namespace
