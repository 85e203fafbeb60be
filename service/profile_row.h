// One row of the load profile: a span of time, the meter's pulse counters at its end, what each
// counter grew by within it, and the statistics of the measured values. Energies stay integer
// pulses everywhere; kWh (or kvarh) is pulses / meter_constant, taken only when a row is shown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "driver/rn8209_driver.h"

namespace rn8209_service {

// The driver's 40 pulse counters in the order of its energy record: five tariff blocks (0 all
// tariffs, 1-4 per tariff) of eight counters each.
inline constexpr size_t kCountersPerBlock = 8;
inline constexpr size_t kCounterCount = RN8209_TARIFF_BLOCKS * kCountersPerBlock;
static_assert(sizeof(rn8209_pulse_counts_t) == kCountersPerBlock * sizeof(uint32_t));

// A counter's place within its block, as in rn8209_pulse_counts_t.
enum class CounterField : size_t {
    import_active,  // forward_active
    export_active,  // reverse_active
    import_reactive,
    export_reactive,
    quadrant_1_reactive,
    quadrant_2_reactive,
    quadrant_3_reactive,
    quadrant_4_reactive,
};
constexpr size_t counter_index(size_t block, CounterField field) {
    return block * kCountersPerBlock + static_cast<size_t>(field);
}

using PulseCounters = std::array<uint32_t, kCounterCount>;
// Growth of each counter; 64 bits, so that sums over years stay exact.
using PulseIncrements = std::array<uint64_t, kCounterCount>;

// The counters of a driver record's five blocks.
PulseCounters counters_of(const rn8209_pulse_counts_t (&blocks)[RN8209_TARIFF_BLOCKS]);

// Measured values whose minimum, mean and maximum a row keeps.
enum class Quantity : size_t { voltage, current, active_power, frequency };
inline constexpr size_t kQuantityCount = 4;

struct ValueStats {
    double min = 0;
    double mean = 0;
    double max = 0;
};

// What a row's flags say.
inline constexpr uint32_t kRowGap = 1u << 0;      // no valid rotation: no statistics
inline constexpr uint32_t kRowCleared = 1u << 1;  // the counters were cleared within it
// The counters were set back within it (a revert to an older save, or a step back seen at a
// restart): its increments count from the lower value, so the counters' growth across it is
// smaller than its increments.
inline constexpr uint32_t kRowRebased = 1u << 2;
// The first row after a restart: its increments run from the counters of the last row stored
// before it, so they hold what the meter counted while the daemon was down.
inline constexpr uint32_t kRowResumed = 1u << 3;
inline constexpr uint32_t kRowClockBack = 1u << 4;  // starts after the wall clock stepped back
inline constexpr uint32_t kRowMerged = 1u << 5;     // rows merged because the write queue was full
inline constexpr uint32_t kRowRolledUp = 1u << 6;   // rows of a 15-minute slot rolled into one
// Rows that a merge marks when any of its parts is so marked.
inline constexpr uint32_t kRowSummedFlags =
    kRowCleared | kRowRebased | kRowResumed | kRowClockBack | kRowMerged | kRowRolledUp;

struct ProfileRow {
    int64_t start_ms = 0;  // UTC, milliseconds since the epoch
    int64_t end_ms = 0;
    uint32_t flags = 0;
    // Time covered by valid rotations; the weight of the means when rows are merged.
    int64_t valid_ms = 0;
    // Counters and increments are known: false only for the span a daemon was down (and a row
    // before the meter ever reported energy).
    bool has_counters = false;
    uint16_t meter_constant = 0;  // pulses per kWh of the counters and increments
    PulseCounters counters{};     // at the end of the row (its last reading)
    PulseIncrements increments{};
    std::array<std::optional<ValueStats>, kQuantityCount> values;

    bool gap() const { return (flags & kRowGap) != 0; }
    std::optional<ValueStats> &value(Quantity q) { return values[static_cast<size_t>(q)]; }
    const std::optional<ValueStats> &value(Quantity q) const {
        return values[static_cast<size_t>(q)];
    }
};

// Whether next (the row that follows) can be merged into into: pulses of one meter constant.
bool can_merge(const ProfileRow &into, const ProfileRow &next);
// Merges next into into, which then spans both: increments summed, counters of the later,
// minimum and maximum over both, means weighted by valid time (by row when neither has any),
// gap only when both are, and the flags of kRowSummedFlags of either. Needs can_merge.
void merge_into(ProfileRow &into, const ProfileRow &next);

// Energy of a period in pulses. A calibration can change the meter constant: a period around
// it keeps one part per constant, so that each part converts to kWh exactly.
struct PulseEnergy {
    struct Part {
        uint16_t meter_constant = 0;
        PulseIncrements pulses{};
    };
    std::vector<Part> parts;  // usually one; none for a period without energy

    void add(uint16_t meter_constant, const PulseIncrements &pulses);
    // kWh (or kvarh) of one counter: the sum over the parts of pulses / constant.
    double kwh(size_t counter) const;
};

}  // namespace rn8209_service
