// The chip's registers as the local API names them, with their roles: which ones a calibration
// computes and stores, and which ones hold signed values. The chip's addresses, widths and access
// come from the driver's table (the daemon renders them into every register row); this table adds
// what a tool needs to judge a register by its name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/json.h"

namespace rn8209_api {

struct RegisterRole {
    std::string_view name;  // the driver's identifier without "RN8209_REG_"
    // For the fifteen registers a calibration computes and seals into the parameter block: what
    // the register sets. Empty for every other register.
    std::string_view calibration;
    bool is_signed;  // a two's complement number of the register's width
};

// Every register, in the driver's identifier order (the daemon checks the order against it).
inline constexpr std::array<RegisterRole, 50> kRegisterRoles{{
    {"SYSCON", {}, false},
    {"CFG_01", {}, false},
    {"PULSE_CONST", "the pulse constant, which sets how fast the energy counters run", false},
    {"START_THRESHOLD_1", "the active-power start threshold, below which no energy counts", false},
    {"START_THRESHOLD_2", "the reactive-power start threshold, below which no energy counts",
     false},
    {"ACTIVE_POWER_GAIN_A", "the power gain of channel A", true},
    {"ACTIVE_POWER_GAIN_B", "the power gain of channel B", true},
    {"ACTIVE_POWER_PHASE_A", "the phase correction of channel A", true},
    {"ACTIVE_POWER_PHASE_B", "the phase correction of channel B", true},
    {"REACTIVE_POWER_PHASE", "the phase correction of the reactive power", true},
    {"ACTIVE_POWER_OFFSET_A", "the active-power offset of channel A", true},
    {"ACTIVE_POWER_OFFSET_B", "the active-power offset of channel B", true},
    {"REACTIVE_POWER_OFFSET_A", "the reactive-power offset of channel A", true},
    {"REACTIVE_POWER_OFFSET_B", "the reactive-power offset of channel B", true},
    {"CURRENT_RMS_OFFSET_A", "the current RMS offset of channel A", true},
    {"CURRENT_RMS_OFFSET_B", "the current RMS offset of channel B", true},
    {"CFG_10", "a chip setting stored with the calibration", false},
    {"CFG_11", {}, false},
    {"CFG_12", {}, false},
    {"CFG_13", {}, false},
    {"CFG_14", {}, false},
    {"CFG_15", {}, false},
    {"CFG_16", {}, false},
    {"CFG_17", {}, false},
    {"CFG_20", {}, false},
    {"CFG_21", {}, false},
    {"CURRENT_RMS_A", {}, false},  // 24 bits; a reading with bit 23 set counts as 0
    {"CURRENT_RMS_B", {}, false},
    {"VOLTAGE_RMS", {}, false},
    {"FREQUENCY", {}, false},
    {"ACTIVE_POWER_A", {}, true},
    {"ACTIVE_POWER_B", {}, true},
    {"REACTIVE_POWER", {}, true},
    {"ACTIVE_ENERGY", {}, false},
    {"MEAS_2A", {}, false},
    {"REACTIVE_ENERGY", {}, false},
    {"MEAS_2C", {}, false},
    {"METER_STATUS", {}, false},
    {"MEAS_30", {}, false},
    {"MEAS_31", {}, false},
    {"MEAS_32", {}, false},
    {"MEAS_35", {}, false},
    {"SYS_40", {}, false},
    {"INT_FLAG", {}, false},
    {"SYS_42", {}, false},
    {"SYS_STATUS", {}, false},
    {"SYS_44", {}, false},
    {"SYS_45", {}, false},
    {"DEVICE_ID", {}, false},
    {"SYS_7E", {}, false},
}};

constexpr bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i]))
            return false;
    }
    return true;
}

// The register of a name, any letter case; nullptr when none has it.
constexpr const RegisterRole *find_register(std::string_view name) {
    for (const RegisterRole &role : kRegisterRoles) {
        if (same_ignoring_case(role.name, name))
            return &role;
    }
    return nullptr;
}

// True for one of the fifteen registers a calibration stores.
constexpr bool is_calibration_register(std::string_view name) {
    for (const RegisterRole &role : kRegisterRoles) {
        if (same_ignoring_case(role.name, name))
            return !role.calibration.empty();
    }
    return false;
}

constexpr size_t calibration_register_count() {
    size_t count = 0;
    for (const RegisterRole &role : kRegisterRoles)
        count += role.calibration.empty() ? 0 : 1;
    return count;
}
static_assert(calibration_register_count() == 15);
static_assert(is_calibration_register("cfg_10") && !is_calibration_register("CFG_11"));

// The widest register of the chip, in bytes.
inline constexpr uint32_t kLongestRegister = 4;

// One row of the read, write and registers answers.
struct RegisterRow {
    std::string name;
    uint32_t address = 0;
    uint32_t width = 0;  // bytes, 1 to kLongestRegister
    bool writable = false;
    bool write_protected = false;
    std::optional<uint32_t> value;  // nothing when it could not be read

    bool operator==(const RegisterRow &) const = default;
};

void to_json(Json &j, const RegisterRow &row);
void from_json(const Json &j, Parsed<RegisterRow> &out);

}  // namespace rn8209_api
