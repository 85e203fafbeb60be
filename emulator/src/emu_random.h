// Small seeded generator (splitmix64): the same seed gives the same fault sequence everywhere.
#pragma once

#include <cstdint>

namespace rn8209_emu_impl {

class Random {
  public:
    explicit Random(uint64_t seed = 0) : state_(seed) {}

    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Uniform in [0, n); n > 0.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    // True with probability p.
    bool chance(double p) { return p > 0.0 && uniform() < p; }

  private:
    uint64_t state_;
};

}  // namespace rn8209_emu_impl
