// The event log's stable names.
#include "service/history_event.h"

#include <array>

namespace rn8209_service {

namespace {

constexpr std::array<const char *, kEventKindCount> kEventKindTexts{
    "start",
    "stop",
    "chip_reset",
    "chip_lost",
    "chip_back",
    "port_lost",
    "port_back",
    "calibration_begin",
    "calibration_finish",
    "calibration_abort",
    "write",
    "clear_energy",
    "energy_restored",
    "flash_fault",
    "voltage_high",
    "voltage_low",
    "current_high",
    "clock_step",
    "database_moved_aside",
    "events_dropped",
};
static_assert(static_cast<size_t>(EventKind::events_dropped) + 1 == kEventKindCount);

}  // namespace

const char *event_kind_text(EventKind kind) {
    return kEventKindTexts[static_cast<size_t>(kind)];
}

const char *event_phase_text(EventPhase phase) {
    switch (phase) {
        case EventPhase::begin:
            return "begin";
        case EventPhase::end:
            return "end";
        case EventPhase::none:
            break;
    }
    return "";
}

HistoryEvent make_event(int64_t time_ms, EventKind kind, json details, EventPhase phase) {
    HistoryEvent event;
    event.time_ms = time_ms;
    event.kind = event_kind_text(kind);
    event.phase = phase;
    event.details = std::move(details);
    return event;
}

}  // namespace rn8209_service
