// CPU cost of register transactions through the in-process emulated chip, with no pauses.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "driver/rn8209_driver.h"
#include "emulator/rn8209_emulator.h"
#include "kernel/kernel_time.h"

namespace {

void no_delay(uint16_t /*ms*/) {}

// An instance whose serial hooks talk straight to the attached chip, in virtual time.
class EmulatedChip {
  public:
    EmulatedChip() {
        kernel_clock_set_virtual(1);
        emu_ = rn8209_emu_create();
        rn8209_emu_attach(emu_);
        std::memset(&inst, 0, sizeof inst);
        inst.delay_ms = &no_delay;
        inst.serial_write = &rn8209_emu_serial_write;
        inst.serial_read = &rn8209_emu_serial_read;
    }
    ~EmulatedChip() {
        rn8209_emu_attach(nullptr);
        rn8209_emu_destroy(emu_);
        kernel_clock_set_virtual(0);
    }
    EmulatedChip(const EmulatedChip &) = delete;
    EmulatedChip &operator=(const EmulatedChip &) = delete;

    rn8209_t inst{};

  private:
    rn8209_emu_t *emu_ = nullptr;
};

void BM_ReadRegister(benchmark::State &state) {
    EmulatedChip chip;
    std::array<uint8_t, 4> value{};
    for (auto _ : state) {
        const bool ok =
            rn8209_read_register_by_name(&chip.inst, RN8209_REG_VOLTAGE_RMS, value.data());
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadRegister);

void BM_ProtectedWrite(benchmark::State &state) {
    EmulatedChip chip;
    std::array<uint8_t, 4> value{};
    uint16_t pulse_const = 0x1000;
    for (auto _ : state) {
        ++pulse_const;  // every write changes the register, as a calibration would
        value[0] = static_cast<uint8_t>(pulse_const);
        value[1] = static_cast<uint8_t>(pulse_const >> 8);
        const bool ok =
            rn8209_write_register_by_name(&chip.inst, RN8209_REG_PULSE_CONST, value.data());
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProtectedWrite);

}  // namespace
