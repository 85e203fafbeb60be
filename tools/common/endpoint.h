// HOST:PORT as the bridges take it on their command lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rn8209_tools {

struct Endpoint {
    std::string host;  // a name, an IPv4 address or an IPv6 address (without brackets)
    std::uint16_t port = 0;
};

// "host:port", "[v6-address]:port", or the host alone when DEFAULT_PORT is given. Nothing when
// the text is not such an address or the port is not 1-65535.
std::optional<Endpoint> parse_endpoint(std::string_view text,
                                       std::optional<std::uint16_t> default_port = std::nullopt);

// The endpoint as parse_endpoint reads it back ("[::1]:9100" for an IPv6 address).
std::string endpoint_text(const Endpoint &where);

}  // namespace rn8209_tools
