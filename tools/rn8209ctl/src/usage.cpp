// Checks of what the operator typed.
#include "tools/rn8209ctl/src/usage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace rn8209_ctl {
namespace {

struct calibration_register {
    std::string_view name;
    std::string_view role;
};

// The registers that a calibration computes and seals into the parameter block, in table order.
constexpr std::array<calibration_register, 15> kCalibrationRegisters = {{
    {"PULSE_CONST", "the pulse constant, which sets how fast the energy counters run"},
    {"START_THRESHOLD_1", "the active-power start threshold, below which no energy counts"},
    {"START_THRESHOLD_2", "the reactive-power start threshold, below which no energy counts"},
    {"ACTIVE_POWER_GAIN_A", "the power gain of channel A"},
    {"ACTIVE_POWER_GAIN_B", "the power gain of channel B"},
    {"ACTIVE_POWER_PHASE_A", "the phase correction of channel A"},
    {"ACTIVE_POWER_PHASE_B", "the phase correction of channel B"},
    {"REACTIVE_POWER_PHASE", "the phase correction of the reactive power"},
    {"ACTIVE_POWER_OFFSET_A", "the active-power offset of channel A"},
    {"ACTIVE_POWER_OFFSET_B", "the active-power offset of channel B"},
    {"REACTIVE_POWER_OFFSET_A", "the reactive-power offset of channel A"},
    {"REACTIVE_POWER_OFFSET_B", "the reactive-power offset of channel B"},
    {"CURRENT_RMS_OFFSET_A", "the current RMS offset of channel A"},
    {"CURRENT_RMS_OFFSET_B", "the current RMS offset of channel B"},
    {"CFG_10", "a chip setting stored with the calibration"},
}};
static_assert(kCalibrationRegisters.front().name == "PULSE_CONST" &&
              kCalibrationRegisters.back().name == "CFG_10");

// Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap inside
// operator+(const char *, std::string &&) (GCC bug 105329).
std::string quoted(std::string_view text) {
    std::string out(1, '\'');
    out.append(text).push_back('\'');
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// The whole text as an unsigned number, or nullopt.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    int base = 10;
    std::string digits(text);
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [base](unsigned char c) {
            return base == 16 ? std::isxdigit(c) != 0 : std::isdigit(c) != 0;
        })) {
        return std::nullopt;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, base);
    if (errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

double parse_number(std::string_view text, const std::string &what, double low, double high) {
    const std::string copy(text);
    char *end = nullptr;
    errno = 0;
    const double value = copy.empty() ? 0.0 : std::strtod(copy.c_str(), &end);
    if (copy.empty() || end != copy.c_str() + copy.size() || errno == ERANGE ||
        !std::isfinite(value) || std::isspace(static_cast<unsigned char>(copy[0]))) {
        throw usage_error(what + " needs a number, not " + quoted(text));
    }
    if (value < low || value > high) {
        char range[96];
        std::snprintf(range, sizeof range, "%g to %g", low, high);
        throw usage_error(what + " must be " + range + ", not " + quoted(text));
    }
    return value;
}

std::uint64_t parse_unsigned(std::string_view text, const std::string &what, std::uint64_t low,
                             std::uint64_t high) {
    const auto value = whole_number(text);
    if (!value) {
        throw usage_error(what + " needs a whole number (decimal or 0x hex), not " + quoted(text));
    }
    if (*value < low || *value > high) {
        throw usage_error(what + " must be " + std::to_string(low) + " to " + std::to_string(high) +
                          ", not " + quoted(text));
    }
    return *value;
}

nlohmann::json register_reference(std::string_view text) {
    if (text.empty()) {
        throw usage_error("a register needs a name or an address");
    }
    if (const auto address = whole_number(text)) {
        return *address;
    }
    return std::string(text);
}

std::optional<std::string_view> calibration_register_role(std::string_view name) {
    const std::string wanted = upper(name);
    for (const auto &reg : kCalibrationRegisters) {
        if (reg.name == wanted) {
            return reg.role;
        }
    }
    return std::nullopt;
}

}  // namespace rn8209_ctl
