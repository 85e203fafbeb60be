// The chip's registers by name: the driver's identifiers without "RN8209_REG_".
#pragma once

#include <optional>
#include <string_view>

#include "driver/rn8209_driver.h"

namespace rn8209_service {

// The name of a register row ("VOLTAGE_RMS").
std::string_view register_name(rn8209_reg_id_t id);
// The row of a name, any letter case; nothing when no register has it.
std::optional<rn8209_reg_id_t> register_by_name(std::string_view name);
// The row at a chip address; nothing when no register lives there.
std::optional<rn8209_reg_id_t> register_by_address(unsigned address);
// The row a request's text names: its name (any letter case) or "0x" and the hex digits of its
// address ("0x24"); nothing for any other text.
std::optional<rn8209_reg_id_t> register_by_text(std::string_view text);

}  // namespace rn8209_service
