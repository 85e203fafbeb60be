// The snapshot, schema 1 of the local API: what the meter measured at the end of one rotation, as
// the record the daemon fills and every tool reads, and its JSON form (docs/local-api.md). Units
// are in the key names; a value the driver refused is null (nothing in the record), never a stale
// or invented number.
//
// A new field: its member in Snapshot (and its key below), its line in to_json and from_json
// (src/snapshot.cpp), its row in docs/local-api.md, then the tools that show it. A key added
// within schema 1 is optional in the record (std::optional, nothing when an older daemon sends
// none), so that every tool still reads an older daemon; changing or dropping a key needs a new
// schema.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/json.h"

namespace rn8209_api {

inline constexpr int kSnapshotSchema = 1;

// ---- The meter's state: the driver's state code and its text.

struct MeterState {
    uint32_t code;
    const char *text;
};

// The driver's states, then the daemon's own: the driver is ready, but no values are shown until
// a rotation read the chip with its calibration in force.
inline constexpr std::array<MeterState, 9> kMeterStates{{
    {0, "idle"},
    {2, "uncalibrated"},  // no valid parameter block: a blank flash or both copies damaged
    {3, "calibrating"},
    {4, "ready"},  // measures and counts energy
    {8, "chip error"},
    {9, "energy store error"},
    {1, "starting"},           // the chip is programmed; its first values follow
    {5, "chip reset"},         // the chip was reset; it is programmed again
    {6, "registers changed"},  // the chip's register checksum changed; it is programmed again
}};

inline constexpr uint32_t kReadyStateCode = 4;
inline constexpr uint32_t kStartingStateCode = 1;
inline constexpr uint32_t kChipResetStateCode = 5;
inline constexpr uint32_t kRegistersChangedStateCode = 6;

// The text of a state code; "unknown" for a code no state has.
constexpr const char *state_text(uint32_t code) {
    for (const MeterState &state : kMeterStates) {
        if (state.code == code)
            return state.text;
    }
    return "unknown";
}
static_assert(std::string_view(state_text(kReadyStateCode)) == "ready");

// ---- The link to the chip, as the daemon knows it.

enum class ChipStatus { starting, ok, no_port, not_answering };

// By ChipStatus.
inline constexpr std::array<const char *, 4> kChipStatusTexts{"starting", "ok", "no_port",
                                                              "not_answering"};
static_assert(std::string_view(kChipStatusTexts[static_cast<size_t>(ChipStatus::ok)]) == "ok");
static_assert(std::string_view(kChipStatusTexts[static_cast<size_t>(ChipStatus::not_answering)]) ==
              "not_answering");

constexpr const char *chip_status_text(ChipStatus status) {
    return kChipStatusTexts[static_cast<size_t>(status)];
}

// ---- Energy.

inline constexpr size_t kTariffs = 4;
inline constexpr size_t kQuadrants = 4;
// The blocks of counters: index 0 counts over all tariffs, 1 to 4 each tariff.
inline constexpr size_t kEnergyBlocks = 1 + kTariffs;

// One block of energy counters. Value is a number (kWh, kvarh) or the driver's BCD text.
template <typename Value>
struct EnergyBlockOf {
    Value import_active{};  // the driver's forward direction
    Value export_active{};  // its reverse
    Value import_reactive{};
    Value export_reactive{};
    std::array<Value, kQuadrants> quadrant_reactive{};  // quadrants I to IV

    bool operator==(const EnergyBlockOf &) const = default;
};

using EnergyBlock = EnergyBlockOf<double>;
// All tariffs, then tariffs 1 to 4.
using Energies = std::array<EnergyBlock, kEnergyBlocks>;

// The driver's 4-byte BCD form of an energy (hex text, least significant byte first), shaped as
// the energies; nothing where the value does not fit 8 digits (or from an older daemon, which
// gave none for the reactive energies by direction of tariffs 1 to 4).
using BcdBlock = EnergyBlockOf<std::optional<std::string>>;
using BcdEnergies = std::array<BcdBlock, kEnergyBlocks>;

// The four energies by direction, in the order of the JSON text and of the tools' tables.
template <typename Value>
struct EnergyDirection {
    std::string_view key;
    std::string_view unit;
    Value EnergyBlockOf<Value>::*member;
};

template <typename Value>
inline constexpr std::array<EnergyDirection<Value>, 4> kEnergyDirectionsOf{{
    {"import_active_kwh", "kWh", &EnergyBlockOf<Value>::import_active},
    {"export_active_kwh", "kWh", &EnergyBlockOf<Value>::export_active},
    {"import_reactive_kvarh", "kvarh", &EnergyBlockOf<Value>::import_reactive},
    {"export_reactive_kvarh", "kvarh", &EnergyBlockOf<Value>::export_reactive},
}};
inline constexpr const auto &kEnergyDirections = kEnergyDirectionsOf<double>;

inline constexpr std::string_view kQuadrantReactiveKey = "quadrant_reactive_kvarh";
inline constexpr std::string_view kQuadrantReactiveUnit = "kvarh";
inline constexpr std::string_view kTariffsKey = "tariffs";

// ---- The energy store's health: whether the images can be saved, and the flash trouble the
// driver worked around since the daemon started.

struct FlashReport {
    bool can_save = true;  // false: an image file was refused at start, so nothing counted since
                           // survives a stop
    uint32_t skipped_sectors = 0;  // record sectors stepped over (they would not erase)
    std::optional<uint32_t> last_skipped_sector;  // the latest of them
    uint32_t erase_retries = 0;                   // erases redone (the sector did not read blank)
    uint32_t bitmap_erase_failures = 0;           // slot-bitmap copies that would not erase
    uint32_t bitmap_write_failures = 0;           // slot-bitmap marks a copy refused

    bool operator==(const FlashReport &) const = default;
};

// The fault counters, in the order of the JSON text.
struct FlashCounter {
    std::string_view key;
    uint32_t FlashReport::*member;
    std::string_view label;  // what it counts, in the plural: "skipped sectors"
};

inline constexpr std::array<FlashCounter, 4> kFlashCounters{{
    {"skipped_sectors", &FlashReport::skipped_sectors, "skipped sectors"},
    {"erase_retries", &FlashReport::erase_retries, "erase retries"},
    {"bitmap_erase_failures", &FlashReport::bitmap_erase_failures, "bitmap erase failures"},
    {"bitmap_write_failures", &FlashReport::bitmap_write_failures, "bitmap write failures"},
}};

inline constexpr std::string_view kCanSaveKey = "can_save";
inline constexpr std::string_view kLastSkippedSectorKey = "last_skipped_sector";

// True when the images can be saved and the flash needed no work-around.
bool flash_healthy(const FlashReport &flash);

// ---- The history database: the energy of the local days and months, and the database's health.

// The energy of today, yesterday, this month and last month in the daemon's time zone, each
// shaped as the energies (all tariffs, then tariffs 1 to 4).
struct PeriodEnergies {
    Energies today{};
    Energies yesterday{};
    Energies this_month{};
    Energies last_month{};

    bool operator==(const PeriodEnergies &) const = default;
};

// The periods, in the order of the JSON text.
struct EnergyPeriod {
    std::string_view key;
    Energies PeriodEnergies::*member;
    std::string_view label;  // in words: "this month"
};

inline constexpr std::array<EnergyPeriod, 4> kEnergyPeriods{{
    {"today", &PeriodEnergies::today, "today"},
    {"yesterday", &PeriodEnergies::yesterday, "yesterday"},
    {"this_month", &PeriodEnergies::this_month, "this month"},
    {"last_month", &PeriodEnergies::last_month, "last month"},
}};

// What the daemon reports of its history database (the load profile and the event log).
struct HistoryReport {
    // "ok"; "moved_aside" (a damaged file was renamed, a fresh one works); "read_only" (queries
    // answer, nothing is added); "write_failing" (writes fail and are retried); "off" (the daemon
    // keeps no history).
    std::string state;
    std::string path;                     // the database file; empty when off
    std::optional<std::string> reason;    // why the state is not ok, in words
    std::optional<std::string> moved_to;  // the damaged file's new name
    uint64_t rows_written = 0;            // profile rows and events written since the start
    uint64_t events_written = 0;
    uint64_t rows_queued = 0;  // waiting for the disk
    uint64_t events_queued = 0;
    uint64_t rows_merged = 0;              // merged into their neighbour while the queue was full
    uint64_t events_dropped = 0;           // lost: their queue was full
    std::optional<int64_t> last_write_ms;  // the last committed write

    bool operator==(const HistoryReport &) const = default;
};

inline constexpr std::string_view kHistoryOff = "off";

// True while the database takes what the meter records ("ok" or "moved_aside").
bool history_writable(const HistoryReport &history);

// ---- Clears of the energy: every clear_energy the meter ran, so that a reader tells a clear from
// a fault (the energies go down only through a clear).

struct EnergyClears {
    uint64_t count = 0;            // clears since the meter's energy store was first made
    std::optional<int64_t> at_ms;  // the latest, milliseconds since the epoch; nothing before one

    bool operator==(const EnergyClears &) const = default;
};

inline constexpr std::string_view kEnergyClearedKey = "energy_cleared";
inline constexpr std::string_view kClearCountKey = "count";
inline constexpr std::string_view kClearedAtKey = "at";

// ---- The snapshot.

struct Snapshot {
    std::string name;     // the daemon's --name
    int64_t time_ms = 0;  // end of the rotation, milliseconds since the epoch (UTC)
    uint32_t state = 0;   // a code of kMeterStates

    // The chip.
    std::optional<uint32_t> device_id;  // nothing until read
    ChipStatus chip_status = ChipStatus::starting;
    std::optional<bool> checksum_ok;  // nothing until checked
    uint64_t link_failures = 0;       // failed serial attempts since the daemon started

    // The measured values (kMeasuredValues); nothing while the driver reports none.
    std::optional<double> voltage_v, current_a, frequency_hz, active_power_w, reactive_power_var,
        apparent_power_va, power_factor;
    std::optional<uint8_t> tariff;  // 1 to 4; nothing without a schedule or while not measuring

    std::optional<Energies> energy;      // nothing while the driver reports no energy
    std::optional<int64_t> saved_at_ms;  // the last successful save; nothing before the first
    std::optional<FlashReport> flash;    // added within schema 1: nothing from an older daemon
    // Added within schema 1: nothing from an older daemon, and no periods from one that keeps
    // no history.
    std::optional<PeriodEnergies> energy_periods;
    std::optional<HistoryReport> history;
    std::optional<EnergyClears> energy_cleared;  // added within schema 1

    uint64_t rotation_count = 0;  // sampling rotations since the daemon started
    double rotation_ms = 0;       // the last one's duration
    // When the measured values were read: the rotation's first and last reading, milliseconds
    // since the epoch; nothing without values (added within schema 1).
    std::optional<int64_t> first_reading_ms, last_reading_ms;

    bool operator==(const Snapshot &) const = default;
};

// The measured values, in the order of the JSON text.
struct MeasuredValue {
    std::string_view key;
    std::optional<double> Snapshot::*member;
    int decimals;           // what the meter resolves; the JSON text is rounded to it
    std::string_view unit;  // empty for the power factor
};

inline constexpr std::array<MeasuredValue, 7> kMeasuredValues{{
    {"voltage_v", &Snapshot::voltage_v, 3, "V"},
    {"current_a", &Snapshot::current_a, 4, "A"},
    {"frequency_hz", &Snapshot::frequency_hz, 3, "Hz"},
    {"active_power_w", &Snapshot::active_power_w, 2, "W"},
    {"reactive_power_var", &Snapshot::reactive_power_var, 2, "var"},
    {"apparent_power_va", &Snapshot::apparent_power_va, 2, "VA"},
    {"power_factor", &Snapshot::power_factor, 4, ""},
}};

// True when TABLE's rows (a tool's own table beside the API's: metric names, Home Assistant
// classes) hold the measured values' members in the order of kMeasuredValues.
template <typename Table>
constexpr bool follows_measured_values(const Table &table) {
    if (table.size() != kMeasuredValues.size())
        return false;
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].member != kMeasuredValues[i].member)
            return false;
    }
    return true;
}

// The key of a measured value's member ("voltage_v"); empty for a member the table lacks.
constexpr std::string_view measured_key(std::optional<double> Snapshot::*member) {
    for (const MeasuredValue &value : kMeasuredValues) {
        if (value.member == member)
            return value.key;
    }
    return {};
}
static_assert(measured_key(&Snapshot::power_factor) == "power_factor");

// The keys of the snapshot's other parts, for a reader that names a place in its JSON text (a
// Home Assistant template).
inline constexpr std::string_view kSchemaKey = "schema";
inline constexpr std::string_view kNameKey = "name";
inline constexpr std::string_view kTimeKey = "time";
inline constexpr std::string_view kStateKey = "state";
inline constexpr std::string_view kStateCodeKey = "code";
inline constexpr std::string_view kStateTextKey = "text";
inline constexpr std::string_view kChipKey = "chip";
inline constexpr std::string_view kDeviceIdKey = "device_id";
inline constexpr std::string_view kChipStatusKey = "status";
inline constexpr std::string_view kChecksumOkKey = "checksum_ok";
inline constexpr std::string_view kLinkFailuresKey = "link_failures";
inline constexpr std::string_view kTariffKey = "tariff";
inline constexpr std::string_view kEnergyKey = "energy";
inline constexpr std::string_view kSavedAtKey = "saved_at";
inline constexpr std::string_view kFlashKey = "flash";
inline constexpr std::string_view kEnergyPeriodsKey = "energy_periods";
inline constexpr std::string_view kHistoryKey = "history";
inline constexpr std::string_view kRotationKey = "rotation";
inline constexpr std::string_view kRotationCountKey = "count";
inline constexpr std::string_view kRotationDurationKey = "duration_ms";
inline constexpr std::string_view kFirstReadingKey = "first_reading";
inline constexpr std::string_view kLastReadingKey = "last_reading";

// Whether the meter counts per tariff: true while a schedule is in force (the snapshot names a
// tariff) or once some tariff has counted energy, false for a measuring meter without either;
// nothing while it cannot tell (not measuring, so no tariff is named, and nothing counted per
// tariff). Without a schedule only the all-tariff counters run, and the tariffs' stay 0.
std::optional<bool> counts_per_tariff(const Snapshot &snapshot);

// ISO 8601 UTC with milliseconds, as the snapshot writes times: "2026-12-21T10:15:30.250Z".
std::string iso_time(int64_t ms_since_epoch);
// Such a time in milliseconds since the epoch: a real date and time of the years 0000 to 9999
// written with every digit, its fraction of a second of any length (to the nearest millisecond)
// or none; nothing for any other text (no sign, space, exponent, leap second or other zone).
std::optional<int64_t> parse_iso_time(std::string_view text);

// The snapshot's JSON form (nlohmann's protocol: Json j = snapshot).
void to_json(Json &j, const Snapshot &snapshot);
// A JSON value read as a snapshot; a missing or mistyped key is an error naming it. Keys the
// record does not know are ignored.
void from_json(const Json &j, Parsed<Snapshot> &out);

// The energy object of the snapshot and of the energy command; nothing gives every value null.
Json energy_json(const std::optional<Energies> &energy);
// Every value a number, or every value null (nothing).
void from_json(const Json &j, Parsed<std::optional<Energies>> &out);

// The BCD object of the energy command.
Json bcd_json(const BcdEnergies &bcd);
void from_json(const Json &j, Parsed<BcdEnergies> &out);

}  // namespace rn8209_api
