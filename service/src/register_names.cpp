// Names of the driver's register rows, in identifier order.
#include "service/register_names.h"

#include <array>
#include <cctype>

namespace rn8209_service {

namespace {

// The position is the register identifier, so a new name must go in at the place its identifier
// has. A name too few would leave an empty entry at the end without a compile error.
constexpr std::array<std::string_view, RN8209_REG_COUNT> kNames{
    "SYSCON",
    "CFG_01",
    "PULSE_CONST",
    "START_THRESHOLD_1",
    "START_THRESHOLD_2",
    "ACTIVE_POWER_GAIN_A",
    "ACTIVE_POWER_GAIN_B",
    "ACTIVE_POWER_PHASE_A",
    "ACTIVE_POWER_PHASE_B",
    "REACTIVE_POWER_PHASE",
    "ACTIVE_POWER_OFFSET_A",
    "ACTIVE_POWER_OFFSET_B",
    "REACTIVE_POWER_OFFSET_A",
    "REACTIVE_POWER_OFFSET_B",
    "CURRENT_RMS_OFFSET_A",
    "CURRENT_RMS_OFFSET_B",
    "CFG_10",
    "CFG_11",
    "CFG_12",
    "CFG_13",
    "CFG_14",
    "CFG_15",
    "CFG_16",
    "CFG_17",
    "CFG_20",
    "CFG_21",
    "CURRENT_RMS_A",
    "CURRENT_RMS_B",
    "VOLTAGE_RMS",
    "FREQUENCY",
    "ACTIVE_POWER_A",
    "ACTIVE_POWER_B",
    "REACTIVE_POWER",
    "ACTIVE_ENERGY",
    "MEAS_2A",
    "REACTIVE_ENERGY",
    "MEAS_2C",
    "METER_STATUS",
    "MEAS_30",
    "MEAS_31",
    "MEAS_32",
    "MEAS_35",
    "SYS_40",
    "INT_FLAG",
    "SYS_42",
    "SYS_STATUS",
    "SYS_44",
    "SYS_45",
    "DEVICE_ID",
    "SYS_7E",
};
// These checks pin four positions: a name added or dropped ahead of one of them shifts it and
// stops the build.
static_assert(kNames[RN8209_REG_VOLTAGE_RMS] == "VOLTAGE_RMS");
static_assert(kNames[RN8209_REG_DEVICE_ID] == "DEVICE_ID");
static_assert(kNames[RN8209_REG_SYS_7E] == "SYS_7E");
static_assert(kNames[RN8209_REG_CURRENT_RMS_OFFSET_B] == "CURRENT_RMS_OFFSET_B");

// Only the first argument is raised to upper case, so the second must already be, as the table is:
// "cfg_01" matches "CFG_01".
bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i]))
            return false;
    }
    return true;
}

}  // namespace

// There is no range check; the identifier must be below RN8209_REG_COUNT.
std::string_view register_name(rn8209_reg_id_t id) {
    return kNames[id];
}

// The index of the matching name is the identifier. An unknown name gives an empty result.
std::optional<rn8209_reg_id_t> register_by_name(std::string_view name) {
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (same_ignoring_case(name, kNames[i]))
            return static_cast<rn8209_reg_id_t>(i);
    }
    return std::nullopt;
}

std::optional<rn8209_reg_id_t> register_by_address(unsigned address) {
    // Checked before the narrowing cast, which would turn 0x101 into 0x01.
    if (address > 0x7F)
        return std::nullopt;
    const uint8_t id = rn8209_get_reg_name_by_address(static_cast<uint8_t>(address));
    // A result outside the table means that no register has this address.
    if (id >= RN8209_REG_COUNT)
        return std::nullopt;
    return static_cast<rn8209_reg_id_t>(id);
}

}  // namespace rn8209_service
