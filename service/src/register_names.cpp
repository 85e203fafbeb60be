// The driver's register rows by the API's names (api/registers.h lists them in identifier order).
#include "service/register_names.h"

#include <charconv>

#include "api/registers.h"

namespace rn8209_service {

namespace {

using rn8209_api::kRegisterRoles;

// Translates between the driver's register identifiers, names and addresses, with a register's
// position in kRegisterRoles serving as its identifier. The assertions compare the table's size
// and sample positions with the driver's identifiers, so that a shifted table does not compile.
// register_by_text() sorts its input into name or hexadecimal address and hands it to the matching
// lookup.
static_assert(kRegisterRoles.size() == RN8209_REG_COUNT);
static_assert(kRegisterRoles[RN8209_REG_SYSCON].name == "SYSCON");
static_assert(kRegisterRoles[RN8209_REG_PULSE_CONST].name == "PULSE_CONST");
static_assert(kRegisterRoles[RN8209_REG_CURRENT_RMS_OFFSET_B].name == "CURRENT_RMS_OFFSET_B");
static_assert(kRegisterRoles[RN8209_REG_CFG_10].name == "CFG_10");
static_assert(kRegisterRoles[RN8209_REG_VOLTAGE_RMS].name == "VOLTAGE_RMS");
static_assert(kRegisterRoles[RN8209_REG_REACTIVE_POWER].name == "REACTIVE_POWER");
static_assert(kRegisterRoles[RN8209_REG_DEVICE_ID].name == "DEVICE_ID");
static_assert(kRegisterRoles[RN8209_REG_SYS_7E].name == "SYS_7E");

// The calibration registers are those the parameter block holds: PULSE_CONST to CFG_10.
constexpr bool calibration_roles_match_the_parameter_block() {
    for (uint32_t r = 0; r < RN8209_REG_COUNT; ++r) {
        const bool in_block = r >= RN8209_REG_PULSE_CONST && r <= RN8209_REG_CFG_10;
        // Catches both mismatches: a register in the block without a calibration role, and one
        // outside it that has a role.
        if (kRegisterRoles[r].calibration.empty() == in_block)
            return false;
    }
    return true;
}
static_assert(calibration_roles_match_the_parameter_block());

}  // namespace

// The index is not checked, so id must be below RN8209_REG_COUNT.
std::string_view register_name(rn8209_reg_id_t id) {
    return kRegisterRoles[id].name;
}

std::optional<rn8209_reg_id_t> register_by_name(std::string_view name) {
    const rn8209_api::RegisterRole *role = rn8209_api::find_register(name);
    if (role == nullptr)
        return std::nullopt;
    // The lookup returns a pointer into the table, so its distance from the start is the
    // identifier.
    return static_cast<rn8209_reg_id_t>(role - kRegisterRoles.data());
}

std::optional<rn8209_reg_id_t> register_by_address(unsigned address) {
    // Tested before the cast, which would otherwise turn 0x102 into 0x02.
    if (address > 0x7F)
        return std::nullopt;
    const uint8_t id = rn8209_get_reg_name_by_address(static_cast<uint8_t>(address));
    if (id >= RN8209_REG_COUNT)
        return std::nullopt;
    return static_cast<rn8209_reg_id_t>(id);
}

std::optional<rn8209_reg_id_t> register_by_text(std::string_view text) {
    // A bare "0x" has no digit and is looked up as a name.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return register_by_name(text);
    // from_chars takes no sign, space or second prefix; it must take every digit.
    unsigned address = 0;
    const char *end = text.data() + text.size();
    const auto [stop, problem] = std::from_chars(text.data() + 2, end, address, 16);
    // "0x7E" gives 126; "0x7G" stops at the G and is refused, as is a number too large for
    // unsigned.
    if (problem != std::errc() || stop != end)
        return std::nullopt;
    return register_by_address(address);
}

}  // namespace rn8209_service
