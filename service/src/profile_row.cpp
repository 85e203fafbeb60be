// Profile rows: the counters of a driver record, and the merge that roll-ups, the write queue
// and the resolution queries share.
#include "service/profile_row.h"

#include <algorithm>

namespace rn8209_service {

// Puts the counters of the tariff blocks into one flat array, merges profile rows and turns pulse
// counts into energy. Counter c of block b sits at b * kCountersPerBlock + c, the index that
// increments and PulseEnergy parts must share. merge_into() does not compare meter constants, so
// can_merge() has to be asked first. PulseEnergy accepts mixed constants by keeping a separate
// part for each.
PulseCounters counters_of(const rn8209_pulse_counts_t (&blocks)[RN8209_TARIFF_BLOCKS]) {
    PulseCounters counters{};
    for (size_t b = 0; b < RN8209_TARIFF_BLOCKS; ++b) {
        const rn8209_pulse_counts_t &p = blocks[b];
        const std::array<uint32_t, kCountersPerBlock> block{
            p.forward_active,       p.reverse_active,       p.forward_reactive,
            p.reverse_reactive,     p.quadrant_reactive[0], p.quadrant_reactive[1],
            p.quadrant_reactive[2], p.quadrant_reactive[3]};
        std::copy(block.begin(), block.end(), counters.begin() + b * kCountersPerBlock);
    }
    return counters;
}

bool can_merge(const ProfileRow &into, const ProfileRow &next) {
    return !into.has_counters || !next.has_counters || into.meter_constant == next.meter_constant;
}

// next must be the later row, because its counters replace those of into.
void merge_into(ProfileRow &into, const ProfileRow &next) {
    const int64_t total_valid = into.valid_ms + next.valid_ms;
    for (size_t q = 0; q < kQuantityCount; ++q) {
        std::optional<ValueStats> &a = into.values[q];
        const std::optional<ValueStats> &b = next.values[q];
        if (!b)
            continue;
        if (!a) {
            a = b;
            continue;
        }
        a->min = std::min(a->min, b->min);
        a->max = std::max(a->max, b->max);
        // Weighted by valid time: 230 over 60 s and 236 over 30 s give 20880 / 90 = 232. Without
        // valid time in either row the plain average avoids a division by zero.
        a->mean = total_valid > 0 ? (a->mean * static_cast<double>(into.valid_ms) +
                                     b->mean * static_cast<double>(next.valid_ms)) /
                                        static_cast<double>(total_valid)
                                  : (a->mean + b->mean) / 2;
    }
    // Changed only after the loop, which needs the old value as a weight.
    into.valid_ms = total_valid;
    into.start_ms = std::min(into.start_ms, next.start_ms);
    into.end_ms = std::max(into.end_ms, next.end_ms);
    // The result is a gap only if both rows are; a flag in kRowSummedFlags survives from either
    // one.
    into.flags =
        (into.flags & next.flags & kRowGap) | ((into.flags | next.flags) & kRowSummedFlags);
    if (next.has_counters) {
        for (size_t i = 0; i < kCounterCount; ++i)
            into.increments[i] += next.increments[i];
        into.counters = next.counters;
        into.meter_constant = next.meter_constant;
        into.has_counters = true;
    }
}

void PulseEnergy::add(uint16_t meter_constant, const PulseIncrements &pulses) {
    auto part = std::find_if(parts.begin(), parts.end(),
                             [&](const Part &p) { return p.meter_constant == meter_constant; });
    if (part == parts.end())
        part = parts.insert(parts.end(), Part{meter_constant, {}});
    for (size_t i = 0; i < kCounterCount; ++i)
        part->pulses[i] += pulses[i];
}

double PulseEnergy::kwh(size_t counter) const {
    double sum = 0;
    for (const Part &p : parts) {
        // Parts with constant 0 are left out, as they cannot be divided. 1600 pulses at 3200 and
        // 500 at 1000 give 0.5 + 0.5 = 1 kWh.
        if (p.meter_constant != 0)
            sum += static_cast<double>(p.pulses[counter]) / p.meter_constant;
    }
    return sum;
}

}  // namespace rn8209_service
