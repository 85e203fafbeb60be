// CLI11 parsing with the report the bridges share.
#include "tools/common/command_line.h"

#include <sstream>

namespace rn8209_tools {

std::optional<CommandLineStop> parse_command_line(CLI::App &app,
                                                  const std::vector<std::string> &args,
                                                  int usage_exit_code) {
    // CLI11 takes a vector of arguments last-first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError &e) {
        std::ostringstream out;
        std::ostringstream err;
        const int code = app.exit(e, out, err);
        if (code == 0)
            return CommandLineStop{0, out.str()};
        return CommandLineStop{usage_exit_code, app.get_name() + ": " + err.str()};
    }
    return std::nullopt;
}

}  // namespace rn8209_tools
