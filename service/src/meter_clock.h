// The two clocks of the chip thread: the kernel layer's monotonic clock for intervals (virtual in
// tests) and the platform's wall clock for time stamps.
#pragma once

#include <chrono>
#include <cstdint>

#include "kernel/kernel_time.h"
#include "service/meter_settings.h"

namespace rn8209_service {

inline uint64_t monotonic_ms() {
    return kernel_clock_ns() / 1000000u;
}

// Milliseconds since the epoch (UTC).
inline int64_t wall_ms(const MeterPlatform &platform) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               platform.wall_clock().time_since_epoch())
        .count();
}

// True when at least `interval` passed from `since` to `now`.
inline bool interval_passed(uint64_t since, uint64_t now, std::chrono::milliseconds interval) {
    return now - since >= static_cast<uint64_t>(interval.count());
}

}  // namespace rn8209_service
