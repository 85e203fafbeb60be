// Command line of the module host.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace rn8209_host {

struct HostOptions {
    bool help = false;
    bool simulate = false;
    std::string mount_dir = "rn8209-sys";
    // name=value arguments in order; each value points into argv, which lives for the whole run.
    std::vector<std::pair<std::string, char *>> parameters;
};

// Parses the arguments after the program name. False, with the reason in *error, for an
// unknown option, a missing option value or an argument that is not name=value.
bool parse_host_options(int argc, char **argv, HostOptions *options, std::string *error);

// The --help text, listing the module's registered parameters with their descriptions.
std::string host_usage();

}  // namespace rn8209_host
