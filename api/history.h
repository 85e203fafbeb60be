// The answers of the history and events commands (docs/local-api.md): the load profile's rows
// and the event log's entries as the daemon writes them and every tool reads them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "api/snapshot.h"

namespace rn8209_api {

// Rows one history answer holds at most; "next" says where the rest starts.
inline constexpr size_t kHistoryPageRows = 200;
// Events one answer holds at most, and without "limit".
inline constexpr size_t kEventsMostLimit = 1000;
inline constexpr size_t kEventsDefaultLimit = 100;

// The resolutions of the history command: the stored rows, or one row per local hour, day or
// month of the daemon's time zone.
inline constexpr std::array<std::string_view, 4> kResolutions{"interval", "hour", "day", "month"};
// The orders of the events command.
inline constexpr std::string_view kOldestFirst = "oldest_first";
inline constexpr std::string_view kNewestFirst = "newest_first";

// The minimum, mean and maximum of a measured value over a row's valid rotations.
struct ValueRange {
    double min = 0;
    double mean = 0;
    double max = 0;

    bool operator==(const ValueRange &) const = default;
};

// What a row's "flags" may hold besides the gap: the counters were cleared or set back within
// it, it is the first after a restart (its increments hold what was counted while the daemon
// was down), it starts after the wall clock stepped back, rows were merged into it while the
// disk refused writes, or it is a 15-minute roll-up of older rows.
inline constexpr std::array<std::string_view, 6> kRowFlags{"cleared",    "rebased", "resumed",
                                                           "clock_back", "merged",  "rolled_up"};

struct HistoryRow {
    int64_t start_ms = 0;  // UTC
    int64_t end_ms = 0;
    bool gap = false;  // no valid rotation: the daemon was stopped or the chip out
    std::vector<std::string> flags;
    double valid_s = 0;  // the time valid rotations cover
    // Pulses per kWh of the counters and increments; nothing where there are none.
    std::optional<uint16_t> meter_constant;
    std::optional<Energies> counters;    // at the row's end
    std::optional<Energies> increments;  // the growth of each counter within the row
    std::optional<ValueRange> voltage_v, current_a, active_power_w, frequency_hz;

    bool operator==(const HistoryRow &) const = default;
};

// The statistics of a row, in the order of the JSON text.
struct RowValue {
    std::string_view key;
    std::optional<ValueRange> HistoryRow::*member;
    int decimals;  // as the snapshot writes the value
};

inline constexpr std::array<RowValue, 4> kRowValues{{
    {"voltage_v", &HistoryRow::voltage_v, 3},
    {"current_a", &HistoryRow::current_a, 4},
    {"active_power_w", &HistoryRow::active_power_w, 2},
    {"frequency_hz", &HistoryRow::frequency_hz, 3},
}};

// The history command's answer beside "ok".
struct HistoryAnswer {
    std::string resolution;
    std::vector<HistoryRow> rows;
    std::optional<int64_t> next_ms;  // more rows: ask again from here, with the same "to"

    bool operator==(const HistoryAnswer &) const = default;
};

// Who caused an event: the client's credentials as the kernel gave them, and its process name.
struct EventClient {
    uint32_t uid = 0;
    uint32_t gid = 0;
    int32_t pid = 0;
    std::string process;  // empty when it could not be read

    bool operator==(const EventClient &) const = default;
};

struct EventEntry {
    int64_t id = 0;  // the order in which the log took it
    int64_t time_ms = 0;
    std::string kind;                   // "start", "write", "voltage_high", ...
    std::optional<std::string> phase;   // "begin" or "end" for an event that lasts
    Json details = Json::object();      // kind-specific: {"register": ..., "old": ..., "new": ...}
    std::optional<EventClient> client;  // for an event a client caused

    bool operator==(const EventEntry &) const = default;
};

// The events command's answer beside "ok".
struct EventsAnswer {
    std::vector<EventEntry> events;
    std::optional<int64_t> next;  // more events: ask again with "after" set to this id

    bool operator==(const EventsAnswer &) const = default;
};

void to_json(Json &j, const HistoryRow &row);
void from_json(const Json &j, Parsed<HistoryRow> &out);
void to_json(Json &j, const HistoryAnswer &answer);
void from_json(const Json &j, Parsed<HistoryAnswer> &out);
void to_json(Json &j, const EventEntry &event);
void from_json(const Json &j, Parsed<EventEntry> &out);
void to_json(Json &j, const EventsAnswer &answer);
void from_json(const Json &j, Parsed<EventsAnswer> &out);

}  // namespace rn8209_api
