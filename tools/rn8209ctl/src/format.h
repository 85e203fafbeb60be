// Texts of rn8209ctl built from the daemon's answers, read into the API's records: the status
// block, the one-line form of a snapshot, the energy table and register rows. Pure functions, so
// tests feed them records directly; a value the daemon reports as null prints as "n/a".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <vector>

#include "api/history.h"
#include "api/registers.h"
#include "api/snapshot.h"

namespace rn8209_ctl {

// NUMBER with DECIMALS digits after the point, or "n/a" when it is missing or not finite.
std::string fixed(std::optional<double> number, int decimals);
// The same followed by a space and UNIT ("220.01 V"); "n/a" alone for no value.
std::string with_unit(std::optional<double> number, int decimals, std::string_view unit);

// Where a time is shown: the local time (the default) or UTC (--utc).
enum class Zone { local, utc };
constexpr Zone zone_of(bool utc) {
    return utc ? Zone::utc : Zone::local;
}
// A time in milliseconds since the epoch: "2026-12-21 11:15:30 CET" in the local time (its zone's
// abbreviation as the system's time zone gives it), the snapshot's own "2026-12-21T10:15:30.250Z"
// in UTC.
std::string time_text(int64_t ms_since_epoch, Zone zone);

// The snapshot as a readable block of "label  value" lines, newline-terminated.
std::string status_block(const rn8209_api::Snapshot &snapshot, Zone zone);
// The snapshot on one line: time, V, A, Hz, W, var, VA, PF, imported and exported energy.
std::string snapshot_line(const rn8209_api::Snapshot &snapshot, Zone zone);
// A state in words with its code: "ready (4)".
std::string state_words(uint32_t state);
// The energy store's health in words: "can save, no faults", or what is wrong; "not reported"
// for a daemon older than its flash report.
std::string flash_words(const std::optional<rn8209_api::FlashReport> &flash);

// Every energy register by direction and quadrant: a column for all tariffs and one per tariff,
// or only TARIFF's column (1 to 4) when given. BCD, when present, adds the BCD forms.
std::string energy_table(const std::optional<rn8209_api::Energies> &energy,
                         const std::optional<rn8209_api::BcdEnergies> &bcd,
                         std::optional<int> tariff);

// The history database's health in words: "ok, /var/lib/rn8209/ttyAMA1/history.db", what is
// wrong, "not kept" (off), or "not reported" for a daemon older than its history.
std::string history_words(const std::optional<rn8209_api::HistoryReport> &history);
// The energy of today, yesterday, this month and last month: the four directions and the
// quadrants of the block (0 all tariffs, 1-4 a tariff) in a column per period; over all tariffs
// also each tariff's import and export active energy.
std::string periods_table(const rn8209_api::PeriodEnergies &periods, int block);

// A time in the tool's local time zone: "2027-03-28 14:05:00" (with_date false: "14:05:00").
std::string local_time(int64_t ms_since_epoch, bool with_date = true);
// Profile rows as a table, one line each, with a line of the totals.
std::string history_table(const std::vector<rn8209_api::HistoryRow> &rows);
// The same as comma-separated values with a heading line: times in ISO 8601 UTC, energies in
// kWh and kvarh, empty fields for what a row does not have.
std::string history_csv(const std::vector<rn8209_api::HistoryRow> &rows);
// Events as a table, one line each: time, kind and phase, details, and the client.
std::string events_table(const std::vector<rn8209_api::EventEntry> &events);

// One register as a table row, and the table's heading.
std::string register_heading();
std::string register_row(const rn8209_api::RegisterRow &reg);
// A register's value as the chip holds it in hex and, for a register of a signed role
// (api/registers.h), as the two's complement number of its width: "0xFFFC (-4)"; unsigned in
// decimal: "0x1C99 (7321)"; "n/a" for no value.
std::string register_value_text(const rn8209_api::RegisterRow &reg);
// A register value as hex of the register's width in bytes (0x00AB12 for 3 bytes; width 0: as
// many digits as it needs); "n/a" for no value.
std::string register_hex(std::optional<uint64_t> value, uint32_t width);

}  // namespace rn8209_ctl
