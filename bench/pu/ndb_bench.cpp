// The record store's load reads every slot of its area for the record of the highest serial,
// so no state of the slot map can hide the newest record: its cost grows with the area. Figures
// for a small area (3 sectors, 256 slots of 32 bytes) and for one laid out like the driver's
// pulse-count ring (253 sectors, 4032 slots of 255 bytes), both full, over the simulated flash;
// and a save, for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "module/rn8209_platform_hooks.h"
#include "pu/pu_ndb.h"
#include "support/erased_flash.h"

namespace {

rn8209_test::ErasedFlash *bench_flash = nullptr;

int32_t read_hook(uint32_t address, uint8_t *buffer, uint32_t length) {
    return flash_read(&bench_flash->flash, address, buffer, length) == FLASH_OK ? 0 : -1;
}
int32_t write_hook(uint32_t address, const uint8_t *buffer, uint32_t length) {
    return flash_write_page(&bench_flash->flash, address, buffer, length) == FLASH_OK ? 0 : -1;
}
int32_t erase_hook(uint32_t address) {
    return flash_erase_sector(&bench_flash->flash, address) == FLASH_OK ? 0 : -1;
}
// The module's table CRC-32, the checksum the meter's store runs with.
uint32_t checksum(const uint8_t *bytes, uint32_t length) {
    return kernel_crc_cb(bytes, length);
}

// A store over a fresh flash whose ring has every slot written once.
struct FullRing {
    FullRing(uint32_t sectors, uint32_t length) : data(length, 0x5A) {
        bench_flash = &erased;
        ndb.sector_size = FLASH_SECTOR_SIZE;
        ndb.sector_count = sectors;
        ndb.base_address = 0;
        ndb.read_hook = &read_hook;
        ndb.write_hook = &write_hook;
        ndb.erase_hook = &erase_hook;
        ndb.crc_hook = &checksum;
        pu_ndb_load_data(&ndb, data.data(), length);
        const uint32_t slots = (sectors - 1) * (FLASH_SECTOR_SIZE / (length + 12));
        for (uint32_t i = 0; i < slots; ++i)
            pu_ndb_save_data(&ndb, data.data(), length);
    }
    ~FullRing() { pu_ndb_release(&ndb); }
    rn8209_test::ErasedFlash erased;
    pu_ndb_t ndb{};
    std::vector<uint8_t> data;
};

void BM_LoadFullRing(benchmark::State &state) {
    const auto sectors = static_cast<uint32_t>(state.range(0));
    const auto length = static_cast<uint32_t>(state.range(1));
    FullRing ring(sectors, length);
    for (auto _ : state)
        benchmark::DoNotOptimize(pu_ndb_load_data(&ring.ndb, ring.data.data(), length));
    state.counters["slots"] = static_cast<double>(ring.ndb.slot_map.bit_count);
}
BENCHMARK(BM_LoadFullRing)->Args({3, 20})->Args({253, 243})->Unit(benchmark::kMicrosecond);

void BM_SaveInFullRing(benchmark::State &state) {
    const auto sectors = static_cast<uint32_t>(state.range(0));
    const auto length = static_cast<uint32_t>(state.range(1));
    FullRing ring(sectors, length);
    for (auto _ : state)
        benchmark::DoNotOptimize(pu_ndb_save_data(&ring.ndb, ring.data.data(), length));
}
BENCHMARK(BM_SaveInFullRing)->Args({3, 20})->Args({253, 243})->Unit(benchmark::kMicrosecond);

}  // namespace
