// CLI11 parsing with the settings file and the report the bridges share.
#include "tools/common/command_line.h"

#include <sstream>

namespace rn8209_tools {

// Merges the settings file with the command line, has CLI11 parse the result, and reports problems
// in one form. parse_command_line() fills a ParsedCommandLine, whose stop is set when the program
// must not go on. place_of() looks for a setting named in a message, so errors found during the
// parse and later ones sent through usage_error() both point to the file line.
std::string ParsedCommandLine::place_of(const std::string &message) const {
    if (!settings)
        return {};
    const rn8209_config::Setting *setting = rn8209_config::setting_named_in(*settings, message);
    return setting != nullptr ? settings->where(*setting) + ": " : std::string();
}

CommandLineStop ParsedCommandLine::usage_error(const CLI::App &app, const std::string &text,
                                               int usage_exit_code) const {
    return {usage_exit_code, app.get_name() + ": " + place_of(text) + text + "\n"};
}

ParsedCommandLine parse_command_line(CLI::App &app, const std::vector<std::string> &args,
                                     int usage_exit_code) {
    ParsedCommandLine parsed;
    // Registered so that CLI11 accepts the option and lists it in the help; the path itself is
    // taken from args below, because the settings must be known before the parse.
    std::string config_path;
    app.add_option("--config", config_path,
                   "settings file: its [" + app.get_name() +
                       "] section, one 'option = value' per line (option without its --); the "
                       "command line wins");
    app.add_flag("--check-config", parsed.check_only, "check the settings, then stop");

    std::vector<std::string> all;
    if (const std::optional<std::string> path = rn8209_config::config_option(args)) {
        std::string error;
        parsed.settings = rn8209_config::read_settings(*path, app.get_name(), &error);
        if (path->empty())
            error = "--config needs a file";
        // An empty path is refused whatever read_settings returned, and its message replaces the
        // reader's.
        if (!parsed.settings || path->empty()) {
            parsed.settings.reset();
            parsed.stop = CommandLineStop{usage_exit_code, app.get_name() + ": " + error + "\n"};
            return parsed;
        }
        for (const rn8209_config::Argument &argument :
             rn8209_config::settings_arguments(*parsed.settings, args))
            all.push_back(argument.text);
    }
    // The file's arguments stand in front of those typed by the user.
    all.insert(all.end(), args.begin(), args.end());
    // CLI11 takes a vector of arguments last-first.
    std::vector<std::string> reversed(all.rbegin(), all.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError &e) {
        std::ostringstream out;
        std::ostringstream err;
        // CLI11 reports help as an exception too, with code 0 and its text in out; other codes are
        // replaced by usage_exit_code.
        const int code = app.exit(e, out, err);
        parsed.stop =
            code == 0
                ? CommandLineStop{0, out.str()}
                : CommandLineStop{usage_exit_code,
                                  app.get_name() + ": " + parsed.place_of(err.str()) + err.str()};
    }
    return parsed;
}

}  // namespace rn8209_tools
