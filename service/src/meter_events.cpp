// Hands the chip thread's events and rotations to the observer.
#include "service/meter_events.h"

#include <utility>

#include "service/src/meter_clock.h"

namespace rn8209_service {

// Passes events, completed rotations and counter replacements to the observer and lets it complete
// a snapshot; without an observer these calls do nothing. emit() stamps the event with the
// platform's wall clock and with the client held in client_ at that moment, so client_ must be set
// before the event is emitted.
void MeterEvents::emit(EventKind kind, json details) {
    if (observer_ == nullptr)
        return;
    HistoryEvent event = make_event(wall_ms(platform_), kind, std::move(details));
    event.client = client_;
    observer_->meter_event(event);
}

void MeterEvents::rotation_completed(const Snapshot &snapshot) {
    if (observer_ != nullptr)
        observer_->rotation_completed(snapshot);
}

void MeterEvents::counters_replaced(const rn8209_energy_counters_t &before,
                                    const rn8209_energy_counters_t &after) {
    if (observer_ != nullptr)
        observer_->counters_replaced(before, after);
}

void MeterEvents::complete_snapshot(Snapshot &snapshot) {
    if (observer_ != nullptr)
        observer_->complete_snapshot(snapshot);
}

}  // namespace rn8209_service
