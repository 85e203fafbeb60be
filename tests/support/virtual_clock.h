// Runs the kernel clock in virtual time for the lifetime of the object: sleeps return at once.
#pragma once

#include <cstdint>

#include "kernel/kernel_time.h"

namespace rn8209_test {

class VirtualClock {
  public:
    VirtualClock() { kernel_clock_set_virtual(1); }
    ~VirtualClock() { kernel_clock_set_virtual(0); }
    VirtualClock(const VirtualClock &) = delete;
    VirtualClock &operator=(const VirtualClock &) = delete;

    uint64_t now_ms() const { return kernel_clock_ns() / 1000000u; }
};

}  // namespace rn8209_test
