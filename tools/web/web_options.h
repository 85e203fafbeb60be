// The command line of rn8209-web.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/endpoint.h"

namespace rn8209_web {

inline constexpr std::uint16_t kDefaultPort = 8209;

// One meter the page shows: its name on the page and in the URLs, and its daemon's socket.
struct MeterSource {
    std::string name;
    std::string socket;
};

struct WebOptions {
    std::vector<MeterSource> meters;  // in the order given, at least one
    rn8209_tools::Endpoint listen{"127.0.0.1", kDefaultPort};
    std::string password_file;  // empty: no login
    std::string tls_cert;       // with tls_key: HTTPS; both empty: plain HTTP
    std::string tls_key;
    std::string assets;       // the folder of the page's files
    bool check_only = false;  // --check-config: check everything, then stop
};

// Options to run with, or an exit code and the text to print (help on standard output for
// code 0, the error on standard error otherwise).
struct ParseOutcome {
    std::optional<WebOptions> options;
    int exit_code = 0;
    std::string text;
};

// DEFAULT_ASSETS: the folder the page's files are installed in.
ParseOutcome parse_options(const std::vector<std::string> &args, const std::string &default_assets);

// A meter's name: 1 to 64 letters, digits, '-', '_' or '.', and not "." or ".." (it stands in
// URLs), as the daemon's --name takes it.
bool valid_meter_name(const std::string &name);

}  // namespace rn8209_web
