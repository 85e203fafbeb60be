// The wall clock through clock_gettime with this build's 64-bit time_t.
#include "service/wall_clock.h"

#include <time.h>

#include <cstdint>

namespace rn8209_service {

static_assert(sizeof(time_t) == sizeof(int64_t), "a 32-bit target builds with -D_TIME_BITS=64");

std::chrono::system_clock::time_point wall_clock_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

}  // namespace rn8209_service
