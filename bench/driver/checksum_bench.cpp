// The residual risk of the frame checksum on read replies of every width (1 to 4 data bytes):
// the share of corrupted replies that still pass the check. Counters: single_flip_pass (all
// single bit flips), double_flip_pass (all pairs of bit flips) and random_reply_pass (replies
// replaced by random bytes), each as a fraction of the cases tried.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "driver/rn8209_driver.h"

namespace {

using Frame = std::vector<uint8_t>;

bool passes(const Frame &f) {
    return rn8209_checksum(f.data(), static_cast<uint8_t>(f.size() - 1)) == f.back();
}

struct Rate {
    uint64_t passed = 0;
    uint64_t tried = 0;
    double fraction() const { return tried == 0 ? 0.0 : double(passed) / double(tried); }
};

void flip(Frame &f, size_t bit) {
    f[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
}

void BM_ChecksumResidual(benchmark::State &state) {
    std::mt19937 random(7);
    Rate single, pairs, replaced;
    for (auto _ : state) {
        for (unsigned width = 1; width <= 4; ++width) {
            Frame sound{static_cast<uint8_t>(random() & 0x7F)};
            for (unsigned i = 0; i < width; ++i)
                sound.push_back(static_cast<uint8_t>(random()));
            sound.push_back(rn8209_checksum(sound.data(), static_cast<uint8_t>(sound.size())));
            const size_t bits = sound.size() * 8;
            for (size_t a = 8; a < bits; ++a) {  // the command byte is not on the wire
                Frame one = sound;
                flip(one, a);
                single.passed += passes(one) ? 1 : 0;
                ++single.tried;
                for (size_t b = a + 1; b < bits; ++b) {
                    Frame two = one;
                    flip(two, b);
                    pairs.passed += passes(two) ? 1 : 0;
                    ++pairs.tried;
                }
            }
            for (int n = 0; n < 64; ++n) {
                Frame noise{sound[0]};
                for (size_t i = 1; i < sound.size(); ++i)
                    noise.push_back(static_cast<uint8_t>(random()));
                if (noise == sound)
                    continue;
                replaced.passed += passes(noise) ? 1 : 0;
                ++replaced.tried;
            }
        }
    }
    state.counters["single_flip_pass"] = single.fraction();
    state.counters["double_flip_pass"] = pairs.fraction();
    state.counters["random_reply_pass"] = replaced.fraction();
}
BENCHMARK(BM_ChecksumResidual)->Iterations(20000);

}  // namespace
