// The load profile's aggregation: fed with every rotation on the chip thread, it closes a row at
// the end of every profile interval. Pure and cheap (no I/O, no allocation but the caller's
// output vector): the chip thread hands the rows to the history store and the day and month
// energies.
//
// Exact to the pulse: a row's increments are the growth of the driver's counters since the
// previous row's last reading (modulo 2^32, so a counter's wrap is growth), and the increments of
// consecutive rows add up to the counters' growth over any run, across a tariff switch, a clear
// (replace_counters) and a restart (the resume point). A counter seen lower than before without
// being announced (a modular growth of 2^31 or more, which no interval's energy comes near)
// counts nothing and marks the row kRowRebased.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/profile_row.h"

namespace rn8209_service {

// One rotation as the chip thread saw it.
struct RotationSample {
    int64_t time_ms = 0;  // wall clock (UTC) when the rotation ended
    // The rotation measured (the snapshot's values are not null); only valid samples enter the
    // statistics and the valid time.
    bool valid = false;
    std::array<std::optional<double>, kQuantityCount> values;  // by Quantity
    // The driver's pulse counters; nothing while it reports no energy (not ready, calibrating).
    std::optional<PulseCounters> counters;
    uint16_t meter_constant = 0;  // of those counters

    std::optional<double> &value(Quantity q) { return values[static_cast<size_t>(q)]; }
};

// Where the stored profile ends: the last row's end, and the counters of the last row that had
// any.
struct ResumePoint {
    int64_t end_ms = 0;
    bool has_counters = false;
    uint16_t meter_constant = 0;
    PulseCounters counters{};
};

class ProfileAggregator {
  public:
    // Intervals divide 15 minutes or are 30 or 60 minutes, so that every 15-minute, hour and
    // day boundary is a row boundary: 10 s to 3600 s.
    static bool valid_interval(std::chrono::seconds interval, std::string *why);
    // Two valid samples further apart than this do not make the time between them valid.
    static constexpr int64_t kLongestSampleGapMs = 5000;

    // interval must be valid. resume: the end of the stored profile, when there is one; the
    // time from it to the first sample becomes one gap row, and the first row's increments
    // run from its counters (kRowResumed).
    ProfileAggregator(std::chrono::seconds interval, std::optional<ResumePoint> resume);

    // Takes one rotation and appends to out the rows it completes, oldest first: none while the
    // interval runs; at its end the row (and a gap row first for the span to the resume point,
    // or for intervals in which no sample came at all). A sample before the open row's start
    // (the wall clock stepped back) closes the open row at its last sample; the next row starts
    // at the sample and is marked kRowClockBack.
    void add(const RotationSample &sample, std::vector<ProfileRow> &out);
    // The counters were replaced on purpose between two samples: before is what the driver
    // held up to that moment, after what it holds since (zeros for a clear). The open row takes
    // the growth up to before and is marked with flag (kRowCleared, or kRowRebased for a
    // revert); later increments run from after.
    void replace_counters(const PulseCounters &before, const PulseCounters &after, uint32_t flag);
    // The daemon stops: the open row is closed at now and appended to out. A later add starts
    // again as after a restart, from that row's end.
    void finish(int64_t now_ms, std::vector<ProfileRow> &out);

    // The row in progress (its increments so far), nothing before the first sample.
    const ProfileRow *open_row() const { return started_ ? &open_ : nullptr; }

  private:
    int64_t slot_end(int64_t t) const;
    void start(int64_t t, std::vector<ProfileRow> &out);
    void open(int64_t start_ms, uint32_t flags);
    void close(int64_t end_ms, std::vector<ProfileRow> &out);
    void credit_valid(int64_t from_ms, int64_t to_ms);
    void take_counters(const RotationSample &sample, std::vector<ProfileRow> &out);
    void add_growth(const PulseCounters &now);

    int64_t interval_ms_;
    std::optional<ResumePoint> resume_;
    bool started_ = false;
    ProfileRow open_;
    int64_t open_slot_end_ = 0;
    bool open_has_samples_ = false;
    int valid_samples_ = 0;
    std::array<double, kQuantityCount> sums_{};
    std::array<int, kQuantityCount> counts_{};
    // The counters the next increments run from.
    std::optional<PulseCounters> base_;
    uint16_t base_constant_ = 0;
    uint32_t pending_flags_ = 0;  // for the next row that takes counters (kRowResumed)
    int64_t last_sample_ms_ = 0;
    bool last_valid_ = false;
};

}  // namespace rn8209_service
