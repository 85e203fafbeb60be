// The system's wall clock (CLOCK_REALTIME), read through this build's own time_t.
#pragma once

#include <chrono>

namespace rn8209_service {

// Now, as a system_clock time point. Not std::chrono::system_clock::now(): on a 32-bit target
// whose libstdc++ was built with a 32-bit time_t (Debian 12 armhf) that reads the clock through
// the 32-bit clock_gettime, which fails from January 2038 on; this build's time_t has 64 bits.
std::chrono::system_clock::time_point wall_clock_now();

}  // namespace rn8209_service
