// Cost of the emulated chip per served frame: a read with its reply, a protected write with its
// handshakes, and a read that also integrates energy over elapsed chip time.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "emulator/rn8209_emulator.h"

namespace {

constexpr uint64_t ms = 1000000u;

rn8209_emu_t *loaded_chip() {
    rn8209_emu_t *emu = rn8209_emu_create();
    const std::array<uint8_t, 7> setup{0xEA, 0xE5, 0x30, 0x80, 0x03, 0x16, 0x66};
    rn8209_emu_receive(emu, setup.data(), setup.size(), 0);
    const rn8209_emu_operating_point_t op{220, 5, 0, 30, 50};
    rn8209_emu_set_operating_point(emu, &op);
    return emu;
}

void BM_ReadFrame(benchmark::State &state) {
    rn8209_emu_t *emu = loaded_chip();
    const auto address = static_cast<uint8_t>(state.range(0));
    std::array<uint8_t, 8> reply{};
    for (auto _ : state) {
        rn8209_emu_receive(emu, &address, 1, 0);
        benchmark::DoNotOptimize(rn8209_emu_transmit(emu, reply.data(), reply.size(), 0));
    }
    state.SetItemsProcessed(state.iterations());
    rn8209_emu_destroy(emu);
}
BENCHMARK(BM_ReadFrame)->Arg(0x7F)->Arg(0x24)->Arg(0x26)->Arg(0x2D);

void BM_ProtectedWrite(benchmark::State &state) {
    rn8209_emu_t *emu = loaded_chip();
    const std::array<uint8_t, 10> frames{0xEA, 0xE5, 0x30, 0x85, 0x01,
                                         0x23, 0x56, 0xEA, 0xDC, 0x39};
    for (auto _ : state)
        rn8209_emu_receive(emu, frames.data(), frames.size(), 0);
    state.SetItemsProcessed(state.iterations() * 3);
    rn8209_emu_destroy(emu);
}
BENCHMARK(BM_ProtectedWrite);

void BM_ReadWithEnergyAdvance(benchmark::State &state) {
    rn8209_emu_t *emu = loaded_chip();
    const uint8_t command = 0x29;
    std::array<uint8_t, 8> reply{};
    uint64_t now = 0;
    for (auto _ : state) {
        now += 100 * ms;
        rn8209_emu_receive(emu, &command, 1, now);
        benchmark::DoNotOptimize(rn8209_emu_transmit(emu, reply.data(), reply.size(), now));
    }
    state.SetItemsProcessed(state.iterations());
    rn8209_emu_destroy(emu);
}
BENCHMARK(BM_ReadWithEnergyAdvance);

}  // namespace

BENCHMARK_MAIN();
