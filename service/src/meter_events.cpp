// Hands the chip thread's events and rotations to the observer.
#include "service/meter_events.h"

#include <utility>

#include "service/src/meter_clock.h"

namespace rn8209_service {

void MeterEvents::emit(EventKind kind, json details) {
    if (observer_ != nullptr)
        observer_->meter_event(make_event(wall_ms(platform_), kind, std::move(details)));
}

void MeterEvents::rotation_completed(const Snapshot &snapshot) {
    if (observer_ != nullptr)
        observer_->rotation_completed(snapshot);
}

}  // namespace rn8209_service
