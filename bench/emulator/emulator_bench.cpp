// Cost of the emulated chip per served frame: a read with its reply, a protected write with its
// handshakes, and a read that also integrates energy over elapsed chip time.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "emulator/rn8209_emulator.h"
#include "support/chip_frames.h"

namespace {

using rn8209_test::Bytes;

// Feeds prebuilt byte frames to an emulated chip and collects its replies, passing chip time in
// nanoseconds as an argument. Each benchmark makes its own chip, sends the same bytes in every
// iteration and destroys the chip at the end. A read is two calls in a fixed order: the command is
// received first, then the reply is taken. Time stays at 0 except where energy has to build up.
constexpr uint64_t kNsPerMs = 1000000u;

void receive(rn8209_emu_t *emu, const Bytes &bytes, uint64_t now) {
    rn8209_emu_receive(emu, bytes.data(), bytes.size(), now);
}

// The caller owns the returned chip and must destroy it.
rn8209_emu_t *loaded_chip() {
    rn8209_emu_t *emu = rn8209_emu_create();
    receive(emu,
            rn8209_test::joined(
                {rn8209_test::kEnableFrame, rn8209_test::write_frame(RN8209_REG_SYSCON, 0x0316)}),
            0);
    const rn8209_emu_operating_point_t op{220, 5, 0, 30, 50};
    rn8209_emu_set_operating_point(emu, &op);
    return emu;
}

void BM_ReadFrame(benchmark::State &state, rn8209_reg_id_t reg) {
    rn8209_emu_t *emu = loaded_chip();
    const Bytes command = rn8209_test::read_frame(reg);
    // Larger than the longest reply, which is 4 data bytes and a checksum.
    std::array<uint8_t, 8> reply{};
    for (auto _ : state) {
        receive(emu, command, 0);
        benchmark::DoNotOptimize(rn8209_emu_transmit(emu, reply.data(), reply.size(), 0));
    }
    state.SetItemsProcessed(state.iterations());
    rn8209_emu_destroy(emu);
}
BENCHMARK_CAPTURE(BM_ReadFrame, device_id, RN8209_REG_DEVICE_ID);
BENCHMARK_CAPTURE(BM_ReadFrame, voltage_rms, RN8209_REG_VOLTAGE_RMS);
BENCHMARK_CAPTURE(BM_ReadFrame, active_power_a, RN8209_REG_ACTIVE_POWER_A);
BENCHMARK_CAPTURE(BM_ReadFrame, meter_status, RN8209_REG_METER_STATUS);

void BM_ProtectedWrite(benchmark::State &state) {
    rn8209_emu_t *emu = loaded_chip();
    const Bytes frames =
        rn8209_test::joined({rn8209_test::kEnableFrame,
                             rn8209_test::write_frame(RN8209_REG_ACTIVE_POWER_GAIN_A, 0x0123),
                             rn8209_test::kDisableFrame});
    for (auto _ : state)
        receive(emu, frames, 0);
    // One iteration delivers three frames (enable, write, disable), so the rate is per frame, not
    // per write.
    state.SetItemsProcessed(state.iterations() * 3);
    rn8209_emu_destroy(emu);
}
BENCHMARK(BM_ProtectedWrite);

void BM_ReadWithEnergyAdvance(benchmark::State &state) {
    rn8209_emu_t *emu = loaded_chip();
    const Bytes command = rn8209_test::read_frame(RN8209_REG_ACTIVE_ENERGY);
    std::array<uint8_t, 8> reply{};
    uint64_t now = 0;
    for (auto _ : state) {
        // Ten iterations make one second of chip time. With a constant time there would be no
        // interval to integrate.
        now += 100 * kNsPerMs;
        receive(emu, command, now);
        benchmark::DoNotOptimize(rn8209_emu_transmit(emu, reply.data(), reply.size(), now));
    }
    state.SetItemsProcessed(state.iterations());
    rn8209_emu_destroy(emu);
}
BENCHMARK(BM_ReadWithEnergyAdvance);

}  // namespace

BENCHMARK_MAIN();
