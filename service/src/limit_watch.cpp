// Excursions of a measured value beyond its limit.
#include "service/limit_watch.h"

#include <algorithm>
#include <cmath>

#include "api/snapshot.h"

namespace rn8209_service {

namespace {

// Turns a series of readings into a begin event when the value goes beyond its limit and an end
// event once it has come back by the hysteresis. take() opens an excursion and follows it, and
// finish() closes one that is still open when watching stops. Both close through end(), which uses
// the start time and the extreme that take() stored.
constexpr double kHysteresis = 0.01;  // of the limit

// A value at the resolution the snapshot gives it.
double as_shown(const std::string &key, double value) {
    for (const rn8209_api::MeasuredValue &measured : rn8209_api::kMeasuredValues) {
        if (measured.key == key) {
            const double scale = std::pow(10.0, measured.decimals);
            return std::round(value * scale) / scale;
        }
    }
    // A key that the table does not list keeps its full resolution.
    return value;
}

}  // namespace

std::optional<HistoryEvent> LimitWatch::take(int64_t time_ms, std::optional<double> value) {
    if (!value)
        return std::nullopt;
    const std::string limit_key = "limit_" + limit_.unit;
    if (!in_excursion_) {
        if (!beyond(*value, limit_.limit))
            return std::nullopt;
        in_excursion_ = true;
        began_ms_ = time_ms;
        extreme_ = *value;
        return make_event(
            time_ms, limit_.kind,
            json{{limit_key, limit_.limit}, {limit_.key, as_shown(limit_.key, *value)}},
            EventPhase::begin);
    }
    extreme_ = limit_.above ? std::max(extreme_, *value) : std::min(extreme_, *value);
    // The way back is longer than the way out, so that a value hovering at the limit does not give
    // a stream of events: an upper limit of 250 is left at 247.5, a lower limit of 200 at 202.
    const double back = limit_.limit * (limit_.above ? 1 - kHysteresis : 1 + kHysteresis);
    if (beyond(*value, back))
        return std::nullopt;
    return end(time_ms,
               json{{limit_key, limit_.limit}, {limit_.key, as_shown(limit_.key, *value)}});
}

std::optional<HistoryEvent> LimitWatch::finish(int64_t time_ms) {
    if (!in_excursion_)
        return std::nullopt;
    // No reading ended this excursion, so at_stop takes the place of the closing value.
    return end(time_ms, json{{"limit_" + limit_.unit, limit_.limit}, {"at_stop", true}});
}

HistoryEvent LimitWatch::end(int64_t time_ms, json details) {
    in_excursion_ = false;
    details["extreme_" + limit_.unit] = as_shown(limit_.key, extreme_);
    details["duration_s"] = static_cast<double>(time_ms - began_ms_) / 1000.0;
    return make_event(time_ms, limit_.kind, std::move(details), EventPhase::end);
}

}  // namespace rn8209_service
