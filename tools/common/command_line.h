// The bridges' CLI11 parse and its report: help text, or a usage error prefixed with the program.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace rn8209_tools {

// Why a program stops instead of running: the exit code and the text to print.
struct CommandLineStop {
    int exit_code = 0;
    std::string text;
};

// Parses ARGS (without the program's name) into APP. Nothing when they parse; else exit code 0
// with the help text for --help, or USAGE_EXIT_CODE with "PROGRAM: " and CLI11's error text.
std::optional<CommandLineStop> parse_command_line(CLI::App &app,
                                                  const std::vector<std::string> &args,
                                                  int usage_exit_code);

}  // namespace rn8209_tools
