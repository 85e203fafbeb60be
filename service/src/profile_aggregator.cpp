// The profile rows of a run of rotations.
#include "service/profile_aggregator.h"

#include <algorithm>
#include <cmath>

#include "service/time_zone.h"

namespace rn8209_service {

namespace {

// Gathers rotation samples into profile rows whose ends lie on a fixed grid of intervals. add()
// closes the open row when a sample passes its slot end, fills spans without samples with a gap
// row, and then adds the sample's counter growth and values. base_ holds the counters from which
// growth is measured and carries over from row to row, while pending_flags_ waits for the next row
// that takes counters. finish() leaves a resume point from which a later add() continues.
constexpr int64_t kShortestIntervalS = 10;
constexpr int64_t kLongestIntervalS = 3600;
constexpr int64_t kSlotS = 900;
// A modular growth this large is a step back: no interval's energy comes near it.
constexpr uint32_t kStepBack = 1u << 31;

}  // namespace

bool ProfileAggregator::valid_interval(std::chrono::seconds interval, std::string *why) {
    const int64_t s = interval.count();
    // 300 passes because it divides 900, and 1800 as a multiple of 900. 600 fails, as 900 % 600 is
    // 300; 2700 is a multiple too but does not divide 3600.
    const bool fits = s >= kShortestIntervalS && s <= kLongestIntervalS &&
                      (kSlotS % s == 0 || s % kSlotS == 0) && kLongestIntervalS % s == 0;
    if (!fits)
        *why =
            "the profile interval must be 10 to 3600 seconds and divide 15 minutes, or be "
            "1800 or 3600 seconds; " +
            std::to_string(s) + " is not";
    return fits;
}

ProfileAggregator::ProfileAggregator(std::chrono::seconds interval,
                                     std::optional<ResumePoint> resume)
    : interval_ms_(interval.count() * 1000), resume_(resume) {}

int64_t ProfileAggregator::slot_end(int64_t t) const {
    // Lies strictly after t: with 900 s intervals, 899999 gives 900000, but 900000 gives 1800000.
    return (floor_div(t, interval_ms_) + 1) * interval_ms_;
}

void ProfileAggregator::open(int64_t start_ms, uint32_t flags) {
    open_ = ProfileRow{};
    open_.start_ms = start_ms;
    open_.flags = flags;
    open_slot_end_ = slot_end(start_ms);
    open_has_samples_ = false;
    valid_samples_ = 0;
    sums_.fill(0);
    counts_.fill(0);
}

void ProfileAggregator::close(int64_t end_ms, std::vector<ProfileRow> &out) {
    open_.end_ms = end_ms;
    // Counters alone do not prevent the gap flag; it takes a valid sample.
    if (valid_samples_ == 0)
        open_.flags |= kRowGap;
    for (size_t q = 0; q < kQuantityCount; ++q) {
        if (counts_[q] > 0)
            open_.values[q]->mean = sums_[q] / counts_[q];
    }
    out.push_back(open_);
}

void ProfileAggregator::start(int64_t t, std::vector<ProfileRow> &out) {
    started_ = true;
    uint32_t flags = 0;
    if (resume_) {
        // Time missing since the resume point becomes a gap row. A clock that is now behind that
        // point only flags the first row, since a gap cannot end before it starts.
        if (t > resume_->end_ms) {
            ProfileRow gap;
            gap.start_ms = resume_->end_ms;
            gap.end_ms = t;
            gap.flags = kRowGap;
            out.push_back(gap);
        } else if (t < resume_->end_ms) {
            flags = kRowClockBack;
        }
        base_.reset();
        // With the old counters as base, growth since the resume point lands in the first row that
        // takes counters, marked as resumed.
        if (resume_->has_counters) {
            base_ = resume_->counters;
            base_constant_ = resume_->meter_constant;
            pending_flags_ |= kRowResumed;
        }
        resume_.reset();
    }
    open(t, flags);
    last_sample_ms_ = t;
    last_valid_ = false;
}

void ProfileAggregator::credit_valid(int64_t from_ms, int64_t to_ms) {
    // Clipped to the open row: a pair from 890 s to 905 s around a slot end at 900 s credits 10 s
    // to the old row and 5 s to the new one.
    const int64_t from = std::max(from_ms, open_.start_ms);
    const int64_t to = std::min(to_ms, open_slot_end_);
    if (to > from)
        open_.valid_ms += to - from;
}

void ProfileAggregator::add_growth(const PulseCounters &now) {
    for (size_t i = 0; i < kCounterCount; ++i) {
        // Unsigned arithmetic carries over a wrap: from 0xFFFFFFFE to 5 the growth is 7. From 120
        // to 100 it is 0xFFFFFFEC, which counts as a step back and is flagged, not added.
        const uint32_t growth = now[i] - (*base_)[i];
        if (growth >= kStepBack)
            open_.flags |= kRowRebased;
        else
            open_.increments[i] += growth;
    }
    base_ = now;
}

void ProfileAggregator::take_counters(const RotationSample &sample, std::vector<ProfileRow> &out) {
    // base_ stays as it is, so the next sample with counters brings the whole growth since.
    if (!sample.counters)
        return;
    // One meter constant per row: a calibration that changed it ends the row here.
    if (open_.has_counters && sample.meter_constant != open_.meter_constant) {
        close(sample.time_ms, out);
        open(sample.time_ms, 0);
    }
    if (base_)
        add_growth(*sample.counters);
    else
        base_ = *sample.counters;
    base_constant_ = sample.meter_constant;
    open_.counters = *sample.counters;
    open_.meter_constant = sample.meter_constant;
    open_.has_counters = true;
    open_.flags |= pending_flags_;
    pending_flags_ = 0;
}

void ProfileAggregator::add(const RotationSample &sample, std::vector<ProfileRow> &out) {
    const int64_t t = sample.time_ms;
    if (!started_) {
        start(t, out);
    } else if (t < open_.start_ms) {
        // The clock went back before the row's start, so the row ends at its last sample instead
        // of t. A row that took nothing is dropped.
        if (open_has_samples_ || open_.has_counters)
            close(std::max(last_sample_ms_, open_.start_ms), out);
        open(t, kRowClockBack);
        last_valid_ = false;
    }
    const bool valid_pair = last_valid_ && sample.valid && t > last_sample_ms_ &&
                            t - last_sample_ms_ <= kLongestSampleGapMs;
    const int64_t pair_from = last_sample_ms_;
    while (t >= open_slot_end_) {
        if (valid_pair)
            credit_valid(pair_from, t);
        const int64_t end = open_slot_end_;
        close(end, out);
        // The start of the slot that holds t. With 900 s intervals, a row ending at 900 s and a
        // sample at 2800 s, this is 2700 s: one gap row covers 900 s to 2700 s, and the loop ends
        // after this pass.
        const int64_t slot_start = slot_end(t) - interval_ms_;
        if (slot_start > end) {
            // Whole intervals without a single sample.
            ProfileRow gap;
            gap.start_ms = end;
            gap.end_ms = slot_start;
            gap.flags = kRowGap;
            out.push_back(gap);
        }
        open(slot_start, 0);
    }
    if (valid_pair)
        credit_valid(pair_from, t);

    // Comes after the slot handling, so growth since the last counters goes to the row that holds
    // this sample and is not divided at a slot end.
    take_counters(sample, out);
    if (sample.valid) {
        ++valid_samples_;
        for (size_t q = 0; q < kQuantityCount; ++q) {
            // A single NaN would spoil the sum, and with it the mean of the whole row.
            if (!sample.values[q] || !std::isfinite(*sample.values[q]))
                continue;
            const double v = *sample.values[q];
            std::optional<ValueStats> &stats = open_.values[q];
            if (counts_[q] == 0) {
                stats = ValueStats{v, v, v};
            } else {
                stats->min = std::min(stats->min, v);
                stats->max = std::max(stats->max, v);
            }
            sums_[q] += v;
            ++counts_[q];
        }
    }
    open_has_samples_ = true;
    last_sample_ms_ = t;
    last_valid_ = sample.valid;
}

void ProfileAggregator::replace_counters(const PulseCounters &before, const PulseCounters &after,
                                         uint32_t flag) {
    if (!started_) {
        // Before the first sample: the next row starts from after.
        pending_flags_ |= flag;
        base_ = after;
        if (resume_) {
            resume_->has_counters = true;
            resume_->counters = after;
        }
        return;
    }
    // Growth up to before is real energy and is credited; the jump to after is not. With a base of
    // 480, before 500 and after 0, the row gains 20 and counting goes on from 0.
    if (base_)
        add_growth(before);
    base_ = after;
    open_.flags |= flag;
    if (open_.has_counters)
        open_.counters = after;
}

void ProfileAggregator::finish(int64_t now_ms, std::vector<ProfileRow> &out) {
    if (!started_)
        return;
    // Keeps the end within the slot; a clock behind the row's start gives a row of zero length.
    const int64_t end = std::clamp(now_ms, open_.start_ms, open_slot_end_);
    close(end, out);
    ResumePoint resume;
    resume.end_ms = end;
    resume.has_counters = base_.has_value();
    resume.meter_constant = base_constant_;
    if (base_)
        resume.counters = *base_;
    resume_ = resume;
    started_ = false;
}

}  // namespace rn8209_service
