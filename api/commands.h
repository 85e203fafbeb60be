// The commands of the local API (docs/local-api.md): each one's name, the right it needs, the
// fields of its request and the member of its answer that carries the result. The daemon
// dispatches by this table and checks the fields' types from it; the tools build their requests
// from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/json.h"

namespace rn8209_api {

// The members every request and answer line may carry.
inline constexpr std::string_view kCommandKey = "cmd";
inline constexpr std::string_view kIdKey = "id";  // any JSON value, copied into every answer line
inline constexpr std::string_view kOkKey = "ok";
inline constexpr std::string_view kErrorKey = "error";  // a stable code
inline constexpr std::string_view kMessageKey = "message";
inline constexpr std::string_view kProgressKey = "progress";  // a line while calibrate runs
inline constexpr std::string_view kDoneKey = "done";          // calibrate's last line
inline constexpr std::string_view kBcdKey = "bcd";            // the energy command's BCD forms

// The longest answer line a client takes. Today's longest are the 50 register rows (about
// 5 KiB) and a snapshot (about 1.6 KiB); a page of the load profile, up to 1,000 rows of 40
// energy counters, their increments and the statistics, with every key named, is about 2.5 MiB.
// 8 MiB holds such a page three times over, with an echoed "id" (at most a request line).
inline constexpr size_t kLongestAnswerLine = size_t{8} << 20;

// Who may run a command.
enum class Right {
    anyone,  // whoever can connect to the socket
    admin,   // root, the daemon's own user and the members of its --admin-group
};

// What a request field holds.
enum class FieldKind {
    register_ref,  // a register's name ("VOLTAGE_RMS", any case) or address (36 or "0x24")
    whole_number,  // an integer from 0 to RequestField::most
    text,          // a string
    yes,           // true: the caller confirms
};

struct RequestField {
    std::string_view name;
    FieldKind kind;
    bool required;
    uint64_t most = std::numeric_limits<uint64_t>::max();  // the largest whole number it takes
    uint64_t least = 0;                                    // the smallest
};

inline constexpr RequestField kRegisterField{"register", FieldKind::register_ref, true};
// What write writes: at most what the register's width holds.
inline constexpr RequestField kValueField{"value", FieldKind::whole_number, true};
inline constexpr RequestField kBcdDecimalsField{"bcd_decimals", FieldKind::whole_number, false, 4};
// The procedure's own references follow it (api/calibration.h).
inline constexpr RequestField kProcedureField{"procedure", FieldKind::text, true};
inline constexpr RequestField kConfirmField{"confirm", FieldKind::yes, true};
// The span of history and events commands: an ISO 8601 UTC time ("2027-03-28T22:00:00Z") or a
// local date ("2027-03-28": its first instant in the daemon's time zone). "to" is exclusive.
inline constexpr RequestField kFromField{"from", FieldKind::text, true};
inline constexpr RequestField kToField{"to", FieldKind::text, true};
// "interval" (the default), "hour", "day" or "month" (api/history.h).
inline constexpr RequestField kResolutionField{"resolution", FieldKind::text, false};
inline constexpr RequestField kEventsFromField{"from", FieldKind::text, false};
inline constexpr RequestField kEventsToField{"to", FieldKind::text, false};
inline constexpr RequestField kLimitField{"limit", FieldKind::whole_number, false, 1000, 1};
// "oldest_first" (the default) or "newest_first".
inline constexpr RequestField kOrderField{"order", FieldKind::text, false};
// An event's id: the events that follow it in the answer's order.
inline constexpr RequestField kAfterField{"after", FieldKind::whole_number, false,
                                          std::numeric_limits<int64_t>::max()};

// What is wrong with a request's FIELD, VALUE being its member (nullptr when absent), as the
// sentence of a bad_request answer ("the field 'value' must be a non-negative integer"); nothing
// when it is right.
std::optional<std::string> field_fault(const RequestField &field, const Json *value);

struct Command {
    std::string_view name;
    Right right;
    std::span<const RequestField> fields;  // besides "cmd" and "id"
    // The answer's member that carries the result ("snapshot"); empty for version, whose
    // answer holds VersionInfo's members.
    std::string_view answer;
};

inline constexpr std::array<RequestField, 1> kRegisterFields{kRegisterField};
inline constexpr std::array<RequestField, 2> kWriteFields{kRegisterField, kValueField};
inline constexpr std::array<RequestField, 1> kEnergyFields{kBcdDecimalsField};
inline constexpr std::array<RequestField, 1> kCalibrateFields{kProcedureField};
inline constexpr std::array<RequestField, 1> kClearEnergyFields{kConfirmField};
inline constexpr std::array<RequestField, 3> kHistoryFields{kFromField, kToField, kResolutionField};
inline constexpr std::array<RequestField, 5> kEventsFields{kEventsFromField, kEventsToField,
                                                           kLimitField, kOrderField, kAfterField};

inline constexpr Command kStatusCommand{"status", Right::anyone, {}, "snapshot"};
// Answered now and after every rotation until the client closes.
inline constexpr Command kWatchCommand{"watch", Right::anyone, {}, "snapshot"};
inline constexpr Command kReadCommand{"read", Right::anyone, kRegisterFields, "register"};
inline constexpr Command kWriteCommand{"write", Right::admin, kWriteFields, "register"};
inline constexpr Command kRegistersCommand{"registers", Right::anyone, {}, "registers"};
inline constexpr Command kEnergyCommand{"energy", Right::anyone, kEnergyFields, "energy"};
// Progress lines, then a line with "done" and the result.
inline constexpr Command kCalibrateCommand{"calibrate", Right::admin, kCalibrateFields, "result"};
inline constexpr Command kClearEnergyCommand{"clear_energy", Right::admin, kClearEnergyFields,
                                             "snapshot"};
inline constexpr Command kSaveCommand{"save", Right::anyone, {}, "saved_at"};
inline constexpr Command kVersionCommand{"version", Right::anyone, {}, {}};
// The parameter block the meter runs on, as a calibrate result's "params" shows it; null while
// the meter is uncalibrated.
inline constexpr Command kCalibrationCommand{"calibration", Right::anyone, {}, "calibration"};
// The load profile and the event log (api/history.h): HistoryAnswer's and EventsAnswer's
// members beside "ok".
inline constexpr Command kHistoryCommand{"history", Right::anyone, kHistoryFields, "rows"};
inline constexpr Command kEventsCommand{"events", Right::anyone, kEventsFields, "events"};

inline constexpr std::array<const Command *, 13> kCommands{
    &kStatusCommand,    &kWatchCommand,   &kReadCommand,        &kWriteCommand,
    &kRegistersCommand, &kEnergyCommand,  &kCalibrateCommand,   &kClearEnergyCommand,
    &kSaveCommand,      &kVersionCommand, &kCalibrationCommand, &kHistoryCommand,
    &kEventsCommand,
};

constexpr const Command *find_command(std::string_view name) {
    for (const Command *command : kCommands) {
        if (command->name == name)
            return command;
    }
    return nullptr;
}

constexpr bool names_unique() {
    for (size_t i = 0; i < kCommands.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (kCommands[j]->name == kCommands[i]->name)
                return false;
        }
    }
    return true;
}
static_assert(names_unique());

// "status, watch, read, ...": the commands for an error message.
std::string command_list();

// A request of COMMAND, its fields still to add: {"cmd": NAME}.
Json request(const Command &command);

// The version command's answer, beside "ok".
struct VersionInfo {
    std::string version;  // the daemon's
    int schema = 0;       // of its snapshot
    std::string name;     // the meter's --name

    bool operator==(const VersionInfo &) const = default;
};

void to_json(Json &j, const VersionInfo &info);
void from_json(const Json &j, Parsed<VersionInfo> &out);

}  // namespace rn8209_api
