// The total of several meters (a three-phase installation is three chips): the powers and the
// energies added up. Voltage, current and frequency do not add and have no total. A total is only
// given when every meter reports the value: a sum that leaves a meter out would be a wrong number.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace rn8209_web {

// The active power of a snapshot, nothing while the meter reports none.
std::optional<double> active_power_of(const nlohmann::json &snapshot);

// The total of SNAPSHOTS (a null for a meter whose daemon is away): {"active_power_w",
// "reactive_power_var", "apparent_power_va", "power_factor" (the active over the apparent power
// sum), "energy"}, each null unless every meter gives it.
nlohmann::json meter_total(const std::vector<const nlohmann::json *> &snapshots);

}  // namespace rn8209_web
