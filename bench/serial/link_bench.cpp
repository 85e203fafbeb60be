// Wall time of the module's serial traffic in real time: the emulated chip on a pty with wire
// timing at 9600 baud, a full 17-step sampling rotation and a module load that starts the chip
// from a sealed parameter block, each with the fixed and the reply pacing. The counter
// floor_ratio is the wall time over the wire-time floor: the bytes that crossed the line (both
// directions) times 10 bits, at 9600 baud.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "emulator/simulated/simulated_chip.h"
#include "flash_records.h"
#include "kernel/kernel_module.h"
#include "module/rn8209_platform_hooks.h"
#include "module/rn8209_sample.h"
#include "serial/meter_uart.h"
#include "support/temp_dir.h"

namespace {

constexpr double kBaud = 9600.0;
constexpr rn8209_emu_operating_point_t kPoint = {220.0, 5.0, 0.0, 0.0, 50.0};

uint64_t wire_bytes() {
    const meter_uart_stats_t s = meter_uart_stats();
    return s.bytes_sent + s.bytes_received;
}

double floor_seconds(uint64_t bytes) {
    return static_cast<double>(bytes) * 10.0 / kBaud;
}

// The emulated chip, the module's parameters and flash files that hold a sealed parameter
// block and a pulse-count record, as a calibrated meter leaves them.
class CalibratedMeter {
  public:
    explicit CalibratedMeter(const char *pacing) {
        rn8209_sample_register_params();
        ok_ = dir_.ok() && chip_.start(kPoint, "bench_serial");
        data_ = dir_.file("data.bin");
        meta_ = dir_.file("meta.bin");
        pacing_ = pacing;
        kernel_param_set("uart_dev", chip_.port());
        kernel_param_set("flash_data_file", data_.data());
        kernel_param_set("flash_meta_file", meta_.data());
        kernel_param_set("link_pacing", pacing_.data());
        ok_ = ok_ && init_module() == 0;
        if (!ok_)
            return;
        const rn8209_param_block_t block = rn8209_test::sealed_block();
        const rn8209_energy_record_t record = rn8209_test::make_record(1);
        const uint8_t slot_used = 0x7F;
        auto put = [](uint32_t address, const void *bytes, size_t length) {
            return flash_write_cb(address, static_cast<const uint8_t *>(bytes),
                                  static_cast<uint16_t>(length)) == 0;
        };
        ok_ = put(rn8209_test::kParamCopyA, &block, sizeof block) &&
              put(rn8209_test::kParamCopyB, &block, sizeof block) &&
              put(rn8209_test::slot_address(0), &record, sizeof record) &&
              put(rn8209_test::kBitmapA, &slot_used, 1) &&
              put(rn8209_test::kBitmapB, &slot_used, 1);
        cleanup_module();  // saves the files
    }
    ~CalibratedMeter() { chip_.stop(); }
    CalibratedMeter(const CalibratedMeter &) = delete;
    CalibratedMeter &operator=(const CalibratedMeter &) = delete;

    bool ok() const { return ok_; }

  private:
    rn8209_test::TempDir dir_{"bench_serial."};
    rn8209_sim::SimulatedChip chip_;
    std::string data_;
    std::string meta_;
    std::string pacing_;
    bool ok_ = false;
};

uint32_t tariff_one(rn8209_t *) {
    return 1;
}

const char *pacing_name(int64_t arg) {
    return arg == 0 ? "fixed" : "reply";
}

void report(benchmark::State &state, double wall_s, uint64_t bytes, int64_t rounds) {
    state.counters["floor_s"] = floor_seconds(bytes) / static_cast<double>(rounds);
    state.counters["wall_s"] = wall_s / static_cast<double>(rounds);
    state.counters["floor_ratio"] = wall_s / floor_seconds(bytes);
}

void BM_Rotation(benchmark::State &state) {
    CalibratedMeter meter(pacing_name(state.range(0)));
    if (!meter.ok() || init_module() != 0) {
        state.SkipWithError("the meter did not start");
        return;
    }
    rn8209_inst.get_tariff = tariff_one;  // the embedding system's hook, as a meter has one
    uint64_t index = 0;
    double wall_s = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const uint64_t before = wire_bytes();
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t step = 0; step < rn8209_calc_functions_count; ++step)
            rn8209_calc_cycle(&rn8209_inst, index++);
        wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bytes += wire_bytes() - before;
    }
    if (rn8209_inst.state != RN8209_STATE_READY)
        state.SkipWithError("a step failed");
    report(state, wall_s, bytes, state.iterations());
    cleanup_module();
}
BENCHMARK(BM_Rotation)
    ->ArgName("reply")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ModuleLoadWithSealedBlock(benchmark::State &state) {
    CalibratedMeter meter(pacing_name(state.range(0)));
    if (!meter.ok()) {
        state.SkipWithError("the meter was not prepared");
        return;
    }
    double wall_s = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const uint64_t before = wire_bytes();
        const auto start = std::chrono::steady_clock::now();
        const int loaded = init_module();
        wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bytes += wire_bytes() - before;
        state.PauseTiming();
        if (loaded != 0 || rn8209_inst.state != RN8209_STATE_READY)
            state.SkipWithError("the load failed");
        cleanup_module();
        state.ResumeTiming();
    }
    report(state, wall_s, bytes, state.iterations());
}
BENCHMARK(BM_ModuleLoadWithSealedBlock)
    ->ArgName("reply")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
