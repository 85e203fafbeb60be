// The event log's stable names.
#include "service/history_event.h"

#include <array>
#include <cstdio>

namespace rn8209_service {

namespace {

// Indexed by the numeric value of EventKind, so the order here must follow the enum exactly; two
// swapped entries would still compile but label events with each other's name. A new kind needs
// its text at the same position.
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
// Ties kEventKindCount to the last enumerator, so a kind added after events_dropped stops the
// build here. It does not compare the texts with the enumerators.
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

// When /proc has no readable entry for pid, for example because the process has already ended,
// process stays empty while uid, gid and pid are still returned.
ClientIdentity identify_client(uint32_t uid, uint32_t gid, int32_t pid) {
    ClientIdentity client{uid, gid, pid, ""};
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    if (FILE *file = std::fopen(path.c_str(), "r"); file != nullptr) {
        std::array<char, 64> name{};
        if (std::fgets(name.data(), name.size(), file) != nullptr) {
            client.process = name.data();
            // The kernel ends comm with a newline, which fgets keeps.
            while (!client.process.empty() && client.process.back() == '\n')
                client.process.pop_back();
        }
        std::fclose(file);
    }
    return client;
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
