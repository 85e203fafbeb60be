// Checks of what the operator typed.
#include "tools/rn8209ctl/src/usage.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "api/registers.h"

namespace rn8209_ctl {
namespace {

// Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap inside
// operator+(const char *, std::string &&) (GCC bug 105329).
std::string quoted(std::string_view text) {
    std::string out(1, '\'');
    out.append(text).push_back('\'');
    return out;
}

// The whole text as an unsigned number, or nullopt.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    int base = 10;
    std::string digits(text);
    // A bare "0x" stays in base 10 and then fails the digit check on its 'x'. A leading zero does
    // not mean octal: "010" is ten.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    // strtoull alone would skip leading spaces and accept a sign, turning "-1" into a huge value,
    // so every character must be a digit of the base first.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [base](unsigned char c) {
            return base == 16 ? std::isxdigit(c) != 0 : std::isdigit(c) != 0;
        })) {
        return std::nullopt;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE would
    // reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, base);
    if (errno == ERANGE) {
        return std::nullopt;
    }
    return value;
}

// TEXT is a decimal number: a sign or none, digits with or without a point (a digit on one side
// of it at least), then an exponent or none. strtod takes more: spaces, hex, inf and nan.
bool decimal_form(std::string_view text) {
    std::size_t i = 0;
    const auto sign = [&] {
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
    };
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
            ++i;
        }
        return i - from;
    };
    sign();
    std::size_t count = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        count += digits();
    }
    if (count == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        sign();
        if (digits() == 0) {
            return false;
        }
    }
    return i == text.size();
}

}  // namespace

double parse_number(std::string_view text, const std::string &what, double low, double high) {
    const std::string copy(text);
    errno = 0;
    const double value = decimal_form(copy) ? std::strtod(copy.c_str(), nullptr) : 0.0;
    if (!decimal_form(copy) || errno == ERANGE || !std::isfinite(value)) {
        throw UsageError(what + " needs a number, not " + quoted(text));
    }
    if (value < low || value > high) {
        char range[96];
        std::snprintf(range, sizeof range, "%.10g to %.10g", low, high);
        throw UsageError(what + " must be " + range + ", not " + quoted(text));
    }
    return value;
}

std::uint64_t parse_unsigned(std::string_view text, const std::string &what, std::uint64_t low,
                             std::uint64_t high) {
    const auto value = whole_number(text);
    if (!value) {
        throw UsageError(what + " needs a whole number (decimal or 0x hex), not " + quoted(text));
    }
    if (*value < low || *value > high) {
        throw UsageError(what + " must be " + std::to_string(low) + " to " + std::to_string(high) +
                         ", not " + quoted(text));
    }
    return *value;
}

rn8209_api::Json register_reference(std::string_view text) {
    if (text.empty()) {
        throw UsageError("a register needs a name or an address");
    }
    // An address in hex goes as the text typed, which the daemon reads as well and names back
    // as it was typed when no register lives there.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (const auto address = whole_number(text); address && !hex) {
        return *address;
    }
    return std::string(text);
}

std::optional<std::string_view> calibration_register_role(std::string_view name) {
    const rn8209_api::RegisterRole *role = rn8209_api::find_register(name);
    if (role == nullptr || role->calibration.empty()) {
        return std::nullopt;
    }
    return role->calibration;
}

}  // namespace rn8209_ctl
