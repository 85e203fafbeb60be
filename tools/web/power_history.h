// The last hour of a meter's active power, as the page plots it: the mean of the readings in each
// clock-aligned five-second step. Fixed memory, whatever the rotation rate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace rn8209_web {

// Milliseconds since the epoch, now.
std::int64_t wall_clock_ms();

class PowerHistory {
  public:
    static constexpr std::int64_t kStepMs = 5000;
    static constexpr std::size_t kSteps = 720;  // an hour

    // A reading of WATTS at TIME_MS (milliseconds since the epoch).
    void add(std::int64_t time_ms, double watts);

    // The steps of the hour that ends with the step holding NOW_MS, oldest first: each step's
    // mean, or nothing for a step without a reading.
    std::vector<std::optional<double>> hour(std::int64_t now_ms) const;

    // The start of the first step hour(NOW_MS) returns, in milliseconds since the epoch.
    static std::int64_t hour_start_ms(std::int64_t now_ms);

  private:
    struct Step {
        std::int64_t index = -1;  // time_ms / kStepMs of the readings summed; -1 for none
        double sum = 0;
        std::uint32_t count = 0;
    };
    std::array<Step, kSteps> steps_{};
};

}  // namespace rn8209_web
