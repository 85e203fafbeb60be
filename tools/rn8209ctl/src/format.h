// Texts of rn8209ctl built from the daemon's answers: the status block, the one-line form of a
// snapshot, the energy table and register rows. Pure functions of JSON, so tests feed them
// answers directly; a value the daemon reports as null prints as "n/a".
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace rn8209_ctl {

// NUMBER with DECIMALS digits after the point, or "n/a" when it is missing, null or not a number.
std::string fixed(const nlohmann::json &number, int decimals);
// The same followed by a space and UNIT ("220.01 V"); "n/a" alone for no value.
std::string with_unit(const nlohmann::json &number, int decimals, const char *unit);

// The snapshot as a readable block of "label  value" lines, newline-terminated.
std::string status_block(const nlohmann::json &snapshot);
// The snapshot on one line: time, V, A, Hz, W, var, VA, PF, imported and exported energy.
std::string snapshot_line(const nlohmann::json &snapshot);
// The state in words with its code: "ready (4)".
std::string state_text(const nlohmann::json &snapshot);

// Every energy register by direction and quadrant: a column for all tariffs and one per tariff,
// or only TARIFF's column (1 to 4) when given. BCD, when present, adds the BCD forms.
std::string energy_table(const nlohmann::json &energy, const nlohmann::json &bcd,
                         std::optional<int> tariff);

// One register as a table row, and the table's heading.
std::string register_heading();
std::string register_row(const nlohmann::json &reg);
// A register value as hex of the register's width: 0x00AB12 for a 3-byte register.
std::string register_hex(const nlohmann::json &value, const nlohmann::json &width);

}  // namespace rn8209_ctl
