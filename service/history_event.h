// An entry of the meter's event log: what happened, when, its details, and who caused it when a
// client did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/json.h"

namespace rn8209_service {

// The kinds of event; their texts are the log's stable names.
enum class EventKind {
    start,                 // the daemon started
    stop,                  // the daemon stopped
    chip_reset,            // the chip was reset (power returned) and was programmed again
    chip_lost,             // the chip stopped answering
    chip_back,             // the chip answers again
    port_lost,             // the chip's port vanished
    port_back,             // the port is back
    calibration_begin,     // a client opened a calibration session
    calibration_finish,    // the session was stored
    calibration_abort,     // the session was aborted; the calibration in force before is back
    write,                 // a client wrote a register (register, old and new value)
    clear_energy,          // a client cleared every energy counter (the counters before)
    energy_restored,       // counters carried over a restart or a lost chip (how much)
    flash_fault,           // the flash store worked around a fault (which counter)
    voltage_high,          // voltage above the upper limit: begin, and end with the extreme
    voltage_low,           // voltage below the lower limit: begin, and end with the extreme
    current_high,          // current above its limit: begin, and end with the extreme
    clock_step,            // the wall clock stepped (from, to)
    database_moved_aside,  // the history database was damaged and was renamed (from, to, why)
    events_dropped,        // the write queue was full: how many events were lost, and when
};
inline constexpr size_t kEventKindCount = 20;
const char *event_kind_text(EventKind kind);

// An event that lasts (a limit exceeded) is logged twice: at its begin and at its end.
enum class EventPhase { none, begin, end };
const char *event_phase_text(EventPhase phase);  // "" for none

// The client that caused an event, from its socket's credentials (SO_PEERCRED) and
// /proc/PID/comm.
struct ClientIdentity {
    uint32_t uid = 0;
    uint32_t gid = 0;
    int32_t pid = 0;
    std::string process;
};

// A socket peer's identity: its credentials and the process name in /proc/PID/comm (empty when
// the process is gone or its name cannot be read).
ClientIdentity identify_client(uint32_t uid, uint32_t gid, int32_t pid);

struct HistoryEvent {
    int64_t id = 0;  // given by the store; 0 until stored
    int64_t time_ms = 0;
    std::string kind;  // event_kind_text of its kind (a newer daemon's kind reads back as is)
    EventPhase phase = EventPhase::none;
    json details =
        json::object();  // kind-specific, e.g. {"register": "CFG_21", "old": 0, "new": 17}
    std::optional<ClientIdentity> client;
};

HistoryEvent make_event(int64_t time_ms, EventKind kind, json details = json::object(),
                        EventPhase phase = EventPhase::none);

}  // namespace rn8209_service
