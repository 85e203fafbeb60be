// The load profile, the limits and the event log of the chip thread.
#include "service/history_recorder.h"

#include <chrono>
#include <utility>

#include "kernel/kernel_log.h"
#include "service/history_records.h"

namespace rn8209_service {

namespace {

// A modular growth this large is a counter set back, which counts nothing (as the aggregator).
constexpr uint32_t kStepBack = 1u << 31;

// " by uid 1000, gid 1000, pid 4242 (rn8209ctl)" for an event a client caused.
std::string cause_text(const HistoryEvent &event) {
    // An event without a client gives an empty text, so record() can print the result in every
    // case.
    if (!event.client)
        return {};
    const ClientIdentity &c = *event.client;
    std::string text = " by uid " + std::to_string(c.uid) + ", gid " + std::to_string(c.gid) +
                       ", pid " + std::to_string(c.pid);
    if (!c.process.empty())
        text += " (" + c.process + ")";
    return text;
}

}  // namespace

// The voltage limits are watched with or without a store. aggregator_ and periods_ are created
// together, and only when there is a store, so a check of one of the three covers the others.
HistoryRecorder::HistoryRecorder(Meter &meter, HistoryStore *store, RecorderSettings settings)
    : meter_(meter), store_(store), settings_(std::move(settings)) {
    limits_.emplace_back(
        Limit{EventKind::voltage_high, settings_.voltage_high_v, true, "voltage_v", "v"});
    limits_.emplace_back(
        Limit{EventKind::voltage_low, settings_.voltage_low_v, false, "voltage_v", "v"});
    if (settings_.current_limit_a)
        limits_.emplace_back(
            Limit{EventKind::current_high, *settings_.current_limit_a, true, "current_a", "a"});
    if (store_ == nullptr)
        return;
    aggregator_.emplace(settings_.profile_interval, store_->resume_point());
    periods_.emplace(store_->zone());
    // A failed load is only a warning: periods_ stays in use and counts from zero.
    QueryFailure failure;
    if (!periods_->load(*store_, now_ms(), &failure))
        pr_warn("%s: history: the energy of today and this month starts from zero: %s\n",
                settings_.name.c_str(), failure.message.c_str());
}

int64_t HistoryRecorder::now_ms() const {
    if (settings_.wall_clock_ms)
        return settings_.wall_clock_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void HistoryRecorder::start(json details) {
    record(make_event(now_ms(), EventKind::start, std::move(details)));
}

// One time is used for everything that ends here. The open row is closed and stored first, then
// each limit event still running gets its end, and the stop event is recorded last, so it follows
// all the others in the store's queue.
void HistoryRecorder::finish(json details) {
    const int64_t now = now_ms();
    if (aggregator_) {
        aggregator_->finish(now, closed_);
        hand_over_rows();
    }
    for (LimitWatch &watch : limits_) {
        if (const std::optional<HistoryEvent> end = watch.finish(now))
            record(*end);
    }
    record(make_event(now, EventKind::stop, std::move(details)));
}

// The log gets the event even when no store is configured. An empty phase text also drops its
// leading space, so the line has no double blank.
void HistoryRecorder::record(const HistoryEvent &event) {
    const char *phase = event_phase_text(event.phase);
    pr_info("%s: event %s%s%s %s%s\n", settings_.name.c_str(), event.kind.c_str(),
            *phase != '\0' ? " " : "", phase, dump(event.details).c_str(),
            cause_text(event).c_str());
    if (store_ != nullptr)
        store_->append_event(event);
}

// Callers check aggregator_ first, because store_ and periods_ are used here unchecked. closed_
// must be emptied afterwards, or the next call would store the same rows again and count their
// energy twice.
void HistoryRecorder::hand_over_rows() {
    for (const ProfileRow &row : closed_) {
        store_->append_row(row);
        periods_->add_row(row);
    }
    closed_.clear();
}

// The limits come before the check for an aggregator, so they also raise events when no history is
// kept. Of the watched kinds only current_high looks at the current; the voltage limits share the
// other branch.
void HistoryRecorder::rotation_completed(const Snapshot &snapshot) {
    for (LimitWatch &watch : limits_) {
        const std::optional<double> value =
            watch.limit().kind == EventKind::current_high ? snapshot.current_a : snapshot.voltage_v;
        if (const std::optional<HistoryEvent> event = watch.take(snapshot.time_ms, value))
            record(*event);
    }
    if (!aggregator_)
        return;
    RotationSample sample;
    sample.time_ms = snapshot.time_ms;
    // The voltage alone decides whether the rotation counts as valid; the other quantities may be
    // empty in a valid sample.
    sample.valid = snapshot.voltage_v.has_value();
    sample.value(Quantity::voltage) = snapshot.voltage_v;
    sample.value(Quantity::current) = snapshot.current_a;
    sample.value(Quantity::active_power) = snapshot.active_power_w;
    sample.value(Quantity::frequency) = snapshot.frequency_hz;
    if (const std::optional<rn8209_energy_counters_t> counters = meter_.energy_counters()) {
        sample.counters = counters_of(counters->pulses);
        sample.meter_constant = counters->meter_constant;
    }
    aggregator_->add(sample, closed_);
    hand_over_rows();
}

void HistoryRecorder::meter_event(const HistoryEvent &event) {
    record(event);
}

// The aggregator gets the counters from both sides of the replacement, so that the jump between
// them need not pass for consumption. Without an aggregator no row is open and nothing has to be
// adjusted.
void HistoryRecorder::counters_replaced(const rn8209_energy_counters_t &before,
                                        const rn8209_energy_counters_t &after) {
    if (aggregator_)
        aggregator_->replace_counters(counters_of(before.pulses), counters_of(after.pulses),
                                      kRowCleared);
}

void HistoryRecorder::complete_snapshot(Snapshot &snapshot) {
    if (store_ == nullptr) {
        snapshot.history = history_off();
        return;
    }
    snapshot.history = api_report(store_->health());
    const ProfileRow *open = aggregator_->open_row();
    PeriodEnergies periods = periods_->at(snapshot.time_ms, open);
    // What the driver counted since the aggregator's last reading belongs to the row of now:
    // with it the periods run to the snapshot's own counters.
    const std::optional<rn8209_energy_counters_t> counters = meter_.energy_counters();
    // Pulses can be added to the open row's only if both were counted under the same meter
    // constant; after a change the growth is left out here.
    if (open != nullptr && open->has_counters && counters &&
        counters->meter_constant == open->meter_constant) {
        const PulseCounters now = counters_of(counters->pulses);
        PulseIncrements since{};
        for (size_t i = 0; i < kCounterCount; ++i) {
            // The subtraction is modulo 2^32, so a counter that wraps still gives its true growth:
            // from 4294967290 to 10 is 16. A counter set back from 1000 to 0 gives 4294966296,
            // which is not below kStepBack and counts as 0.
            const uint32_t growth = now[i] - open->counters[i];
            since[i] = growth < kStepBack ? growth : 0;
        }
        // Only the two running periods grow; yesterday and last month are already complete.
        periods.today.add(open->meter_constant, since);
        periods.this_month.add(open->meter_constant, since);
    }
    snapshot.energy_periods = api_periods(periods);
}

}  // namespace rn8209_service
