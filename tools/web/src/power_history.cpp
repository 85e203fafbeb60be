// The ring of five-second power steps.
#include "tools/web/power_history.h"

#include <chrono>

namespace rn8209_web {
namespace {

// Averages power readings over fixed time steps, in a ring that holds the last kSteps of them. A
// time gives a step index, and that index modulo kSteps gives the slot. Each slot remembers its
// index, so leftovers from an earlier round are overwritten by add and skipped by hour, with no
// clearing pass. Indexes round down below zero too: -1 ms belongs to step -1, not 0.
std::int64_t step_index(std::int64_t time_ms) {
    const std::int64_t steps = time_ms / PowerHistory::kStepMs;
    return time_ms < 0 && time_ms % PowerHistory::kStepMs != 0 ? steps - 1 : steps;
}

std::size_t slot_of(std::int64_t index) {
    const auto count = static_cast<std::int64_t>(PowerHistory::kSteps);
    return static_cast<std::size_t>(((index % count) + count) % count);
}

}  // namespace

std::int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void PowerHistory::add(std::int64_t time_ms, double watts) {
    const std::int64_t index = step_index(time_ms);
    Step &step = steps_[slot_of(index)];
    if (step.index != index)
        step = Step{index, 0, 0};
    step.sum += watts;
    ++step.count;
}

std::int64_t PowerHistory::hour_start_ms(std::int64_t now_ms) {
    // The start of the step that hour() returns first for the same NOW_MS.
    return (step_index(now_ms) - static_cast<std::int64_t>(kSteps) + 1) * kStepMs;
}

std::vector<std::optional<double>> PowerHistory::hour(std::int64_t now_ms) const {
    std::vector<std::optional<double>> out;
    out.reserve(kSteps);
    const std::int64_t last = step_index(now_ms);
    for (std::int64_t index = last - static_cast<std::int64_t>(kSteps) + 1; index <= last;
         ++index) {
        const Step &step = steps_[slot_of(index)];
        if (step.index == index && step.count > 0)
            out.emplace_back(step.sum / step.count);
        else
            out.emplace_back(std::nullopt);
    }
    return out;
}

}  // namespace rn8209_web
