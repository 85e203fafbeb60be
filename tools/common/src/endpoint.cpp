// Parsing of HOST:PORT options.
#include "tools/common/endpoint.h"

#include <charconv>

namespace rn8209_tools {
namespace {

// Splits an address option into host and port and writes it back in the same form.
// parse_endpoint() separates the two by brackets or a single colon, has parse_port() check the
// digits, and falls back to the default port only when no port was written.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Stopping before the end rejects "80x"; 70000 fits in value but fails the range test, which
    // must precede the narrowing cast.
    if (text.empty() || error != std::errc() || stop != end || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text,
                                       std::optional<std::uint16_t> default_port) {
    std::string_view host;
    std::string_view port;
    bool has_port = false;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return std::nullopt;
            port = rest.substr(1);
            // Kept apart from port being empty, so "[::1]:" is refused instead of getting the
            // default port.
            has_port = true;
        }
    } else {
        const auto colon = text.rfind(':');
        if (colon != std::string_view::npos && text.find(':') != colon)
            return std::nullopt;  // an IPv6 address needs its brackets before a port
        // Without a colon the count is npos, which takes the whole text.
        host = text.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = text.substr(colon + 1);
            has_port = true;
        }
    }
    if (host.empty())
        return std::nullopt;
    Endpoint where{std::string(host), 0};
    if (has_port) {
        const auto value = parse_port(port);
        if (!value)
            return std::nullopt;
        where.port = *value;
    } else if (default_port) {
        where.port = *default_port;
    } else {
        return std::nullopt;
    }
    return where;
}

std::string endpoint_text(const Endpoint &where) {
    // Only an IPv6 host contains a colon here.
    const bool v6 = where.host.find(':') != std::string::npos;
    return (v6 ? "[" + where.host + "]" : where.host) + ":" + std::to_string(where.port);
}

}  // namespace rn8209_tools
