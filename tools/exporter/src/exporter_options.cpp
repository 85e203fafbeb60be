// Command-line parsing of rn8209-exporter with CLI11.
#include "tools/exporter/exporter_options.h"

#include "tools/common/command_line.h"

namespace rn8209_exporter {
namespace {

// Turns the argument list into either options to run with or an exit code and a text to print,
// handing CLI11's parsing to the shared command-line helper and checking the listen address only
// after that helper has found no reason to stop.
constexpr int kUsageExitCode = 2;

}  // namespace

ParseOutcome parse_options(const std::vector<std::string> &args) {
    CLI::App app{"Serves the readings of an rn8209d meter as Prometheus metrics at /metrics.",
                 "rn8209-exporter"};
    ExporterOptions options;
    // CLI11 fills a plain string, so the default endpoint is written out as text here and parsed
    // back below just like one that was typed.
    std::string listen = rn8209_tools::endpoint_text(options.listen);
    app.add_option("--socket", options.socket,
                   "the daemon's socket (default: the daemon's default path for the meter's name)");
    app.add_option("--listen", listen,
                   "address and port to serve, ADDR:PORT ([ADDR]:PORT for IPv6)")
        ->capture_default_str();
    app.add_option("--name", options.name,
                   "the value of the meter label (default: the daemon's name)");

    const rn8209_tools::ParsedCommandLine parsed =
        rn8209_tools::parse_command_line(app, args, kUsageExitCode);
    if (parsed.stop)
        return {std::nullopt, parsed.stop->exit_code, parsed.stop->text};
    const auto where = rn8209_tools::parse_endpoint(listen);
    if (!where) {
        const rn8209_tools::CommandLineStop stop = parsed.usage_error(
            app, "--listen " + listen + ": not ADDR:PORT with a port 1-65535", kUsageExitCode);
        return {std::nullopt, stop.exit_code, stop.text};
    }
    options.listen = *where;
    // Tested after --listen has been parsed, so that a check of the settings reports a bad address
    // too.
    if (parsed.check_only)
        return {std::nullopt, 0, "rn8209-exporter: the settings are valid\n"};
    return {options, 0, {}};
}

}  // namespace rn8209_exporter
