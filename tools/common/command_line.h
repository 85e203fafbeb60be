// The bridges' CLI11 parse and its report: help text, or a usage error prefixed with the program.
// Each takes --config FILE (its [PROGRAM] section of the settings file, before the command line,
// so the command line wins) and --check-config (check, then stop).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "config/settings_file.h"

namespace rn8209_tools {

// Why a program stops instead of running: the exit code and the text to print.
struct CommandLineStop {
    int exit_code = 0;
    std::string text;
};

struct ParsedCommandLine {
    std::optional<CommandLineStop> stop;                  // nothing: the arguments parse
    std::optional<rn8209_config::SettingsFile> settings;  // the --config file
    bool check_only = false;                              // --check-config

    // "FILE:LINE: " when message is about a setting of the file, else nothing.
    std::string place_of(const std::string &message) const;
    // The stop for a problem the program found after the parse: "PROGRAM: [FILE:LINE: ]text".
    CommandLineStop usage_error(const CLI::App &app, const std::string &text,
                                int usage_exit_code) const;
};

// Parses ARGS (without the program's name) into APP, after the settings of --config. A stop
// with exit code 0 and the help text for --help; USAGE_EXIT_CODE with "PROGRAM: " and the
// reason (after "FILE:LINE: " for a setting of the file) for a bad argument or setting.
ParsedCommandLine parse_command_line(CLI::App &app, const std::vector<std::string> &args,
                                     int usage_exit_code);

}  // namespace rn8209_tools
