// Checks of what the operator typed: numbers, register names and values. A wrong input is a
// UsageError whose text names the option and the value, and makes rn8209ctl exit with 2.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/json.h"

namespace rn8209_ctl {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A decimal number (sign, point and exponent allowed) within [LOW, HIGH]; WHAT names the value
// in the message ("--voltage").
double parse_number(std::string_view text, const std::string &what, double low, double high);
// A whole number, decimal or 0x hexadecimal, within [LOW, HIGH].
std::uint64_t parse_unsigned(std::string_view text, const std::string &what, std::uint64_t low,
                             std::uint64_t high);

// How the daemon is asked for a register: a decimal address as a number, anything else (a 0x hex
// address, a name) as the text typed. An empty text is a usage error.
rn8209_api::Json register_reference(std::string_view text);

// For a calibration register (one of the fifteen the calibration stores, api/registers.h): what
// it sets. nullopt for every other register.
std::optional<std::string_view> calibration_register_role(std::string_view name);

}  // namespace rn8209_ctl
