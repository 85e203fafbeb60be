// nlohmann::json as the service uses it: no exceptions (bad input is checked, never thrown) and
// text that is always valid UTF-8.
#pragma once

#define JSON_NOEXCEPTION 1
#include <nlohmann/json.hpp>

#include <array>
#include <string>

namespace rn8209_service {

using json = nlohmann::ordered_json;

// One line of JSON; invalid UTF-8 in a string is replaced rather than refused.
inline std::string dump(const json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json energy_json(const std::array<struct EnergyBlock, 5> &energy);
json null_energy_json();

}  // namespace rn8209_service
