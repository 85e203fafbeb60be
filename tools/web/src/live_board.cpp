// The board of live meter states and the event stream built on it.
#include "tools/web/live_board.h"

#include "api/commands.h"
#include "tools/web/meter_total.h"

namespace rn8209_web {
namespace {

using rn8209_api::Json;

// Keeps each meter's latest state with its JSON already rendered, and lets event streams wait for
// changes. take_snapshot and lose change a meter under mutex_, then changed_locked renders it
// anew, raises its version and wakes the waiting streams. A stream calls first_events once for the
// full state, which also sizes its cursor, then next_events repeatedly, which sends whatever has a
// version other than the one in the cursor. Methods ending in _locked, and view_of, expect the
// caller to hold mutex_; the constructor needs no lock. Event data must hold no line break, as it
// is written as a single data line.
std::string sse_event(std::string_view type, const std::string &data) {
    std::string out = "event: ";
    out.append(type).append("\ndata: ").append(data).append("\n\n");
    return out;
}

// Indexed by the numeric value of Status, so the texts must stay in the order of that enum.
const char *status_text(int status) {
    static constexpr const char *kTexts[] = {"connecting", "online", "offline"};
    return kTexts[status];
}

}  // namespace

// The texts are rendered here so that readers get valid JSON before the first snapshot arrives.
LiveBoard::LiveBoard(std::vector<std::string> names)
    : names_(std::move(names)), meters_(names_.size()) {
    for (std::size_t m = 0; m < meters_.size(); ++m)
        meters_[m].view = rn8209_api::dump(view_of(m));
    total_ = rn8209_api::dump(total_locked());
}

std::optional<std::size_t> LiveBoard::find(std::string_view name) const {
    for (std::size_t m = 0; m < names_.size(); ++m) {
        if (names_[m] == name)
            return m;
    }
    return std::nullopt;
}

Json LiveBoard::view_of(std::size_t meter) const {
    const Meter &m = meters_[meter];
    return {{"name", names_[meter]},
            {"status", status_text(static_cast<int>(m.status))},
            {"problem", m.problem.empty() ? Json() : Json(m.problem)},
            {rn8209_api::kWatchCommand.answer, m.snapshot ? Json(*m.snapshot) : Json()}};
}

Json LiveBoard::total_locked() const {
    if (meters_.size() < 2)
        return nullptr;
    // A null keeps the place of a meter without a snapshot, so that meter_total gives no sum that
    // leaves it out.
    std::vector<const rn8209_api::Snapshot *> snapshots;
    for (const Meter &m : meters_)
        snapshots.push_back(m.snapshot ? &*m.snapshot : nullptr);
    return meter_total(snapshots);
}

void LiveBoard::changed_locked(std::size_t meter) {
    Meter &m = meters_[meter];
    ++m.version;
    m.view = rn8209_api::dump(view_of(meter));
    if (meters_.size() > 1) {
        std::string total = rn8209_api::dump(total_locked());
        // The total has a version of its own, raised only when its text differs: when a second
        // meter goes away and the total was already null, streams get a "meter" event but no
        // "total" event.
        if (total != total_) {
            total_ = std::move(total);
            ++total_version_;
        }
    }
    change_.notify_all();
}

void LiveBoard::take_snapshot(std::size_t meter, rn8209_api::Snapshot snapshot,
                              std::int64_t time_ms) {
    std::lock_guard<std::mutex> hold(mutex_);
    Meter &m = meters_[meter];
    // Must come before the snapshot is moved into the meter below.
    if (snapshot.active_power_w)
        m.power.add(time_ms, *snapshot.active_power_w);
    m.status = Status::online;
    m.problem.clear();
    m.snapshot = std::move(snapshot);
    changed_locked(meter);
}

void LiveBoard::lose(std::size_t meter, std::string why) {
    std::lock_guard<std::mutex> hold(mutex_);
    Meter &m = meters_[meter];
    // Returning before changed_locked leaves the version as it is, so repeated failures send
    // nothing to the streams.
    if (m.status == Status::offline && m.problem == why)
        return;  // a retry that failed as the one before
    // No stale values: a meter whose daemon is away shows none.
    m.status = Status::offline;
    m.problem = std::move(why);
    m.snapshot.reset();
    changed_locked(meter);
}

std::string LiveBoard::meter_json(std::size_t meter) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return meters_[meter].view;
}

std::string LiveBoard::meters_json() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return meters_json_locked();
}

std::string LiveBoard::meters_json_locked() const {
    // Joined from the rendered texts without parsing them again: {"meters":[A,B],"total":T}, with
    // no total for a single meter.
    std::string out = "{\"meters\":[";
    for (std::size_t m = 0; m < meters_.size(); ++m)
        out.append(m ? "," : "").append(meters_[m].view);
    out += "]";
    if (meters_.size() > 1)
        out.append(",\"total\":").append(total_);
    return out + "}";
}

std::string LiveBoard::power_json(std::optional<std::size_t> meter, std::int64_t now_ms) const {
    std::lock_guard<std::mutex> hold(mutex_);
    Json out = {{"start_ms", PowerHistory::hour_start_ms(now_ms)},
                {"step_ms", PowerHistory::kStepMs},
                {"meters", Json::array()}};
    std::vector<std::vector<std::optional<double>>> series;
    for (std::size_t m = 0; m < meters_.size(); ++m) {
        series.push_back(meters_[m].power.hour(now_ms));
        if (meter && *meter != m)
            continue;
        Json steps = Json::array();
        for (const auto &step : series.back())
            steps.push_back(step ? Json(*step) : Json());
        out["meters"].push_back(
            {{"name", names_[m]},
             {rn8209_api::measured_key(&rn8209_api::Snapshot::active_power_w), std::move(steps)}});
    }
    if (!meter && meters_.size() > 1) {
        // A step has a total only when every meter has a reading in it.
        Json total = Json::array();
        for (std::size_t step = 0; step < PowerHistory::kSteps; ++step) {
            // Once a meter lacks the step, the sum stays empty for the meters after it: 400,
            // nothing, 250 gives null, while 400, 350, 250 gives 1000.
            std::optional<double> sum = 0;
            for (const auto &s : series)
                sum = sum && s[step] ? std::optional<double>(*sum + *s[step]) : std::nullopt;
            total.push_back(sum ? Json(*sum) : Json());
        }
        out["total"] = std::move(total);
    }
    return rn8209_api::dump(out);
}

std::string LiveBoard::first_events(Cursor &cursor) const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string all = meters_json_locked();
    // One slot per meter and a last one for the total. The versions are taken under the same lock
    // as the text, so a change right after it shows up in next_events.
    cursor.seen.assign(meters_.size() + 1, 0);
    for (std::size_t m = 0; m < meters_.size(); ++m)
        cursor.seen[m] = meters_[m].version;
    cursor.seen.back() = total_version_;
    return sse_event("meters", all);
}

std::optional<std::string> LiveBoard::next_events(Cursor &cursor, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    const auto anything_new = [&] {
        if (stopped_ || cursor.seen.back() != total_version_)
            return true;
        for (std::size_t m = 0; m < meters_.size(); ++m) {
            if (cursor.seen[m] != meters_[m].version)
                return true;
        }
        return false;
    };
    // The mutex is released while waiting. After LIMIT without a change the result is an empty
    // string, which the caller can tell from the nothing returned once stopped.
    change_.wait_for(hold, limit, anything_new);
    if (stopped_)
        return std::nullopt;
    std::string out;
    for (std::size_t m = 0; m < meters_.size(); ++m) {
        // Versions are compared, not queued: a slow stream that saw version 7 when the meter is at
        // 10 gets one event with the newest state.
        if (cursor.seen[m] != meters_[m].version) {
            out += sse_event("meter", meters_[m].view);
            cursor.seen[m] = meters_[m].version;
        }
    }
    if (cursor.seen.back() != total_version_) {
        out += sse_event("total", total_);
        cursor.seen.back() = total_version_;
    }
    return out;
}

void LiveBoard::stop() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set under the mutex, so that a stream between its check and its sleep cannot miss the
    // wake-up.
    stopped_ = true;
    change_.notify_all();
}

}  // namespace rn8209_web
