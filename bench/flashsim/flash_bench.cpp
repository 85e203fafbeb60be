// The simulated flash: page program and read against memcpy of the same size (bytes per second),
// and the save of the 1 MiB data image (written beside the old one, flushed, renamed over).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "flashsim/nor_flash_simulator.h"
#include "support/erased_flash.h"
#include "support/temp_dir.h"

namespace {

using rn8209_test::ErasedFlash;

std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 37);
    return data;
}

// Programming the bytes a page already holds passes every check, so the same page can be
// programmed again and again.
void BM_FlashWritePage(benchmark::State &state) {
    ErasedFlash f;
    const auto size = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> data = pattern(size);
    for (auto _ : state) {
        if (flash_write_page(&f.flash, 0x1000, data.data(), size) != FLASH_OK) {
            state.SkipWithError("write failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_FlashWritePage)->Arg(256)->Arg(4096);

void BM_FlashRead(benchmark::State &state) {
    ErasedFlash f;
    const auto size = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> out(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(flash_read(&f.flash, 0x1000, out.data(), size));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_FlashRead)->Arg(256)->Arg(4096);

void BM_MemcpyReference(benchmark::State &state) {
    const auto size = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> in = pattern(size);
    std::vector<uint8_t> out(size);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_MemcpyReference)->Arg(256)->Arg(4096);

void BM_FlashSaveDataImage(benchmark::State &state) {
    const rn8209_test::TempDir dir("flashsim-bench-");
    if (!dir.ok()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    nor_flash_t *flash = flash_init(dir.file("data.bin").c_str(), dir.file("meta.bin").c_str());
    for (auto _ : state) {
        if (flash == nullptr || flash_save_data(flash) != FLASH_OK) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FLASH_TOTAL_SIZE);
    flash_deinit(flash);
}
BENCHMARK(BM_FlashSaveDataImage)->Unit(benchmark::kMillisecond);

}  // namespace
