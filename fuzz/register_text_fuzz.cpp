// How a request names a register by text: its name in any letter case ("voltage_rms"), or "0x" and
// the hex digits of its address ("0x24"). The daemon finds a register exactly then, the one of
// that name or at that address of the driver's table.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "api/registers.h"
#include "fuzz_support.h"
#include "service/register_names.h"

namespace {

// The address "0x" and hex digits spell (past 0xFF: 0x100, no register's), or nothing.
std::optional<uint32_t> address_of(const std::string &text) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return std::nullopt;
    uint32_t value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        const char *digits = "0123456789abcdef";
        const char *digit = c != '\0' ? std::strchr(digits, c) : nullptr;
        if (digit == nullptr)
            return std::nullopt;
        value = std::min<uint32_t>(value * 16 + static_cast<uint32_t>(digit - digits), 0x100);
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(rn8209_fuzz::as_text(data, size));
    const std::optional<rn8209_reg_id_t> found = rn8209_service::register_by_text(text);
    const std::optional<uint32_t> address = address_of(text);
    std::string upper = text;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::optional<rn8209_reg_id_t> expected;
    for (uint32_t r = 0; r < RN8209_REG_COUNT; ++r) {
        if (address ? *address == register_list_init[r].address
                    : upper == rn8209_api::kRegisterRoles[r].name)
            expected = static_cast<rn8209_reg_id_t>(r);
    }
    if (found != expected)
        std::abort();
    return 0;
}
