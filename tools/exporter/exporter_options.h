// The command line of rn8209-exporter.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/common/endpoint.h"

namespace rn8209_exporter {

inline constexpr std::uint16_t kDefaultPort = 9209;

struct ExporterOptions {
    std::string socket;  // the daemon's socket; empty: the default path for the meter's name
    rn8209_tools::Endpoint listen{"127.0.0.1", kDefaultPort};
    std::string name;  // the meter label; empty: the daemon's name
};

// Options to run with, or an exit code and the text to print (help on standard output for
// code 0, the error on standard error otherwise).
struct ParseOutcome {
    std::optional<ExporterOptions> options;
    int exit_code = 0;
    std::string text;
};

ParseOutcome parse_options(const std::vector<std::string> &args);

}  // namespace rn8209_exporter
