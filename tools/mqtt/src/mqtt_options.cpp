// Command-line parsing of rn8209-mqtt with CLI11.
#include "tools/mqtt/mqtt_options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "tools/common/command_line.h"

namespace rn8209_mqtt {
namespace {

// Returned for every command line that cannot be used, whether the parser refuses it or one of the
// checks after parsing does. A settings check that passes returns 0 instead.
constexpr int kUsageExitCode = 2;
// The port when --broker names none: this one without --cafile, kMqttTlsPort with it.
constexpr std::uint16_t kMqttPort = 1883;
constexpr std::uint16_t kMqttTlsPort = 8883;

// In seconds, so 86400. The bound also keeps the conversion to milliseconds small: at most
// 86400000.
constexpr double kLongestInterval = 24 * 60 * 60;

// A prefix is one or more topic levels: no wildcard, no empty level.
bool valid_prefix(const std::string &prefix) {
    // A '/' at either end makes an empty level just as "//" does: "/home" has an empty first
    // level, "home/" an empty last one.
    if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/' ||
        prefix.find("//") != std::string::npos)
        return false;
    // '+' and '#' are the wildcards of subscription filters; MQTT does not allow them in a topic
    // that is published to.
    return prefix.find_first_of("+#") == std::string::npos;
}

// SECONDS as --interval takes them: digits, with a point and more digits or without, at most a
// day; nothing for anything else (a sign, spaces, an exponent, hex, nan).
std::optional<std::chrono::milliseconds> interval_of(const std::string &text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Without a point, find gives npos and substr takes the whole text. A second point lands in
    // the fraction and fails the digit test there: "1.2.3" splits into "1" and "2.3".
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    // Digits are required on both sides of a point, so ".5" and "5." are refused, as is an empty
    // text.
    if (whole.empty() || !std::all_of(whole.begin(), whole.end(), digit) ||
        (point != std::string::npos &&
         (fraction.empty() || !std::all_of(fraction.begin(), fraction.end(), digit))))
        return std::nullopt;
    // Only digits and at most one point get here. A number too long for a double becomes infinity,
    // which the limit below refuses before it can reach llround.
    const double seconds = std::strtod(text.c_str(), nullptr);
    if (seconds > kLongestInterval)
        return std::nullopt;
    // Rounded to the nearest millisecond: "2.5" gives 2500, while "0.0004" gives 0 and so means
    // the same as "0".
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// The password is the file's first line, without its line end.
std::optional<std::string> read_password(const std::string &path, std::string &problem) {
    // Only a file that cannot be opened is a problem. An empty file gives an empty password, and
    // spaces in the line are kept.
    std::ifstream in(path);
    if (!in) {
        problem = "--password-file: cannot read " + path;
        return std::nullopt;
    }
    std::string line;
    std::getline(in, line);
    // getline removes the '\n' but leaves the '\r' of a file with CRLF line ends.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace

// Collects the options, lets the common parser judge them, then checks what it cannot: endpoint,
// prefixes, password file and interval. The first failed check returns at once, without options
// and with the text and exit code main is to use.
ParseOutcome parse_options(const std::vector<std::string> &args) {
    CLI::App app{
        "Publishes the readings of an rn8209d meter to an MQTT broker, with Home Assistant "
        "discovery. Read-only: it takes no commands over MQTT.",
        "rn8209-mqtt"};
    BridgeOptions options;
    std::string broker;
    std::string password_file;
    // Whole seconds in the default (30 s) keep the help's "default 30".
    std::string interval = std::to_string(options.interval.count() / 1000);
    bool no_reactive_energy_class = false;

    app.add_option("--socket", options.socket,
                   "the daemon's socket (default: the daemon's "
                   "default path for the meter's name)");
    app.add_option("--broker", broker,
                   "the MQTT broker, HOST[:PORT] (port 1883, 8883 with --cafile)")
        ->required();
    app.add_option("--discovery-prefix", options.discovery_prefix,
                   "topic prefix of Home Assistant discovery")
        ->capture_default_str();
    app.add_option("--topic-prefix", options.topic_prefix,
                   "topic prefix of the state and availability topics")
        ->capture_default_str();
    auto *username = app.add_option("--username", options.username, "login name at the broker");
    app.add_option("--password-file", password_file,
                   "file whose first line is the password (needs --username)")
        ->needs(username);
    app.add_option("--cafile", options.cafile,
                   "CA certificate (PEM) to check the broker's; turns TLS on")
        ->check(CLI::ExistingFile);
    app.add_option("--interval", interval,
                   "seconds between state messages, at most 86400 (default 30; 0: after every "
                   "rotation)")
        ->type_name("SECONDS");
    app.add_flag("--no-reactive-energy-class", no_reactive_energy_class,
                 "leave out the device class reactive_energy, which Home Assistant knows from "
                 "2025.2 on (an older one refuses those sensors): the reactive energies keep their "
                 "unit kvarh");
    app.add_option("--name", options.name,
                   "the meter's name in topics and in Home Assistant (default: the daemon's)");

    // A stop ends the run here with its own text and exit code; main prints that text to standard
    // output when the code is 0 and to standard error otherwise.
    const rn8209_tools::ParsedCommandLine parsed =
        rn8209_tools::parse_command_line(app, args, kUsageExitCode);
    if (parsed.stop)
        return {std::nullopt, parsed.stop->exit_code, parsed.stop->text};
    const auto usage_error = [&](const std::string &text) {
        const rn8209_tools::CommandLineStop stop = parsed.usage_error(app, text, kUsageExitCode);
        return ParseOutcome{std::nullopt, stop.exit_code, stop.text};
    };

    const auto where =
        rn8209_tools::parse_endpoint(broker, options.cafile.empty() ? kMqttPort : kMqttTlsPort);
    if (!where)
        return usage_error("--broker " + broker + ": not HOST or HOST:PORT with a port 1-65535");
    options.broker = *where;
    if (!valid_prefix(options.discovery_prefix))
        return usage_error("--discovery-prefix " + options.discovery_prefix +
                           ": not a topic prefix (no '+', '#' or empty level)");
    if (!valid_prefix(options.topic_prefix))
        return usage_error("--topic-prefix " + options.topic_prefix +
                           ": not a topic prefix (no '+', '#' or empty level)");
    if (!password_file.empty()) {
        std::string problem;
        const auto password = read_password(password_file, problem);
        if (!password)
            return usage_error(problem);
        options.password = *password;
    }
    // The default passes through the same check as a typed value, as the text "30".
    const auto every = interval_of(interval);
    if (!every)
        return usage_error("--interval " + interval +
                           ": not seconds from 0 to 86400 (digits, a decimal point allowed)");
    options.interval = *every;
    options.reactive_energy_class = !no_reactive_energy_class;
    // Comes after all the checks, so a settings check reports the same errors as a real start, an
    // unreadable password file among them.
    if (parsed.check_only)
        return {std::nullopt, 0, "rn8209-mqtt: the settings are valid\n"};
    return {options, 0, {}};
}

}  // namespace rn8209_mqtt
