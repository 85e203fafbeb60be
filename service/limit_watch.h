// A measured value watched against a limit, rotation by rotation: an excursion begins at the
// first value beyond the limit and ends at the first one back within it by the hysteresis (1 % of
// the limit), so that a value wavering at the limit makes one excursion, not one per rotation.
// Both ends are events of the log (phase begin and end); the end carries the extreme value and
// how long the excursion lasted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/history_event.h"

namespace rn8209_service {

struct Limit {
    EventKind kind;    // voltage_high, voltage_low or current_high
    double limit;      // in the value's unit
    bool above;        // an excursion is a value above the limit; else one below it
    std::string key;   // the value's key and unit, as in the snapshot: "voltage_v"
    std::string unit;  // the unit's suffix of the keys: "v" gives "limit_v" and "extreme_v"
};

class LimitWatch {
  public:
    explicit LimitWatch(Limit limit) : limit_(std::move(limit)) {}

    const Limit &limit() const { return limit_; }
    // The value of a rotation at time_ms; an event when an excursion begins or ends. Nothing
    // (a rotation without the value) changes nothing.
    std::optional<HistoryEvent> take(int64_t time_ms, std::optional<double> value);
    // Ends an excursion in progress (the daemon stops); nothing when none is.
    std::optional<HistoryEvent> finish(int64_t time_ms);

  private:
    bool beyond(double value, double limit) const {
        return limit_.above ? value > limit : value < limit;
    }
    HistoryEvent end(int64_t time_ms, json details);

    Limit limit_;
    bool in_excursion_ = false;
    int64_t began_ms_ = 0;
    double extreme_ = 0;
};

}  // namespace rn8209_service
