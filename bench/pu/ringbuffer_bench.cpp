// The ring buffer's byte path: storing and taking single bytes, with and without lock hooks,
// and the array forms built on it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "pu/pu_ringbuffer.h"

namespace {

std::mutex bench_lock;
void lock_bench() {
    bench_lock.lock();
}
void unlock_bench() {
    bench_lock.unlock();
}

// One byte in, one byte out per iteration; state.range(0) selects the lock hooks.
void BM_RingBufferBytePath(benchmark::State &state) {
    std::vector<uint8_t> storage(1024);
    pu_ringbuffer_t *rb = pu_ringbuffer_create_static(storage.data(), storage.size());
    if (state.range(0) != 0) {
        pu_ringbuffer_config_lock(rb, lock_bench, unlock_bench);
    }
    uint8_t value = 0;
    for (auto _ : state) {
        pu_ringbuffer_enqueue_byte(rb, value);
        pu_ringbuffer_dequeue_byte(rb, &value);
        ++value;
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
    pu_ringbuffer_destroy(rb);
}
BENCHMARK(BM_RingBufferBytePath)->ArgName("locked")->Arg(0)->Arg(1);

// A burst of state.range(0) bytes stored as an array and taken back as an array.
void BM_RingBufferArrayBurst(benchmark::State &state) {
    const auto burst = static_cast<uint64_t>(state.range(0));
    std::vector<uint8_t> storage(4096);
    std::vector<uint8_t> in(burst, 0x5A);
    std::vector<uint8_t> out(burst);
    pu_ringbuffer_t *rb = pu_ringbuffer_create_static(storage.data(), storage.size());
    for (auto _ : state) {
        pu_ringbuffer_enqueue_array(rb, in.data(), burst);
        benchmark::DoNotOptimize(pu_ringbuffer_dequeue_array(rb, out.data(), burst));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * burst));
    pu_ringbuffer_destroy(rb);
}
BENCHMARK(BM_RingBufferArrayBurst)->Arg(16)->Arg(256)->Arg(2048);

// Finding a frame head behind state.range(0) bytes of noise.
void BM_RingBufferSearchHead(benchmark::State &state) {
    const auto noise = static_cast<uint64_t>(state.range(0));
    std::vector<uint8_t> storage(4096);
    std::vector<uint8_t> frame(noise, 0x00);
    frame.push_back(0x68);
    pu_ringbuffer_t *rb = pu_ringbuffer_create_static(storage.data(), storage.size());
    for (auto _ : state) {
        pu_ringbuffer_enqueue_array(rb, frame.data(), frame.size());
        benchmark::DoNotOptimize(pu_ringbuffer_search_head(rb, 0x68));
        pu_ringbuffer_drop_byte(rb);
    }
    pu_ringbuffer_destroy(rb);
}
BENCHMARK(BM_RingBufferSearchHead)->Arg(0)->Arg(64)->Arg(1024);

}  // namespace
