// Command-line parsing of rn8209-web with CLI11.
#include "tools/web/web_options.h"

#include <algorithm>

#include "tools/client/rn8209_client.h"
#include "tools/common/command_line.h"

namespace rn8209_web {
namespace {

// Turns the command line into WebOptions, or into a text and exit code for main to print and
// return. CLI11 fills in the plain options; the listen address and the meters are then checked
// here, and the first problem ends the parsing. On success there is at least one meter, and each
// has a valid, unique name and a socket path that is not empty.
constexpr int kUsageExitCode = 2;
constexpr std::size_t kLongestName = 64;
constexpr const char *kDefaultMeterName = "meter";

}  // namespace

bool valid_meter_name(const std::string &name) {
    // "." and ".." would pass the character test below, but in a URL such as /api/meters/.. a
    // browser resolves them away before asking.
    if (name.empty() || name.size() > kLongestName || name == "." || name == "..")
        return false;
    // Plain ranges do not depend on the locale, as isalnum would, and they turn down the bytes of
    // non-ASCII letters.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

ParseOutcome parse_options(const std::vector<std::string> &args,
                           const std::string &default_assets) {
    CLI::App app{
        "Serves a web page with the live readings of rn8209d meters, and the same data as JSON. "
        "Read-only: it never changes a meter.",
        "rn8209-web"};
    WebOptions options;
    options.assets = default_assets;
    std::vector<std::string> meters;
    // The default goes through text so that the help can show it; it is parsed back below like a
    // given one.
    std::string listen = rn8209_tools::endpoint_text(options.listen);
    app.add_option("--meter", meters,
                   "the meters to show, NAME=SOCKET (or NAME: the socket of rn8209d@NAME, else "
                   "the daemon's default for that name); repeat, or separate them with commas "
                   "(default: meter)")
        ->delimiter(',')
        ->envname("RN8209_WEB_METER");
    app.add_option("--listen", listen,
                   "address and port to serve, ADDR:PORT ([ADDR]:PORT for IPv6)")
        ->capture_default_str();
    app.add_option("--password-file", options.password_file,
                   "users allowed in (HTTP basic): USER:HASH lines, HASH in crypt(3) form as "
                   "'mkpasswd' or 'openssl passwd -6' make it");
    auto *cert = app.add_option("--tls-cert", options.tls_cert,
                                "certificate chain (PEM) to serve HTTPS with (needs --tls-key)");
    auto *key = app.add_option("--tls-key", options.tls_key, "private key (PEM) of --tls-cert");
    // Each needs the other, so later code can tell from tls_cert alone whether HTTPS is wanted.
    cert->needs(key);
    key->needs(cert);
    app.add_option("--assets", options.assets, "folder of the page's files")->capture_default_str();

    const rn8209_tools::ParsedCommandLine parsed =
        rn8209_tools::parse_command_line(app, args, kUsageExitCode);
    if (parsed.stop)
        return {std::nullopt, parsed.stop->exit_code, parsed.stop->text};
    const auto usage_error = [&](const std::string &text) {
        const rn8209_tools::CommandLineStop stop = parsed.usage_error(app, text, kUsageExitCode);
        return ParseOutcome{std::nullopt, stop.exit_code, stop.text};
    };

    const auto where = rn8209_tools::parse_endpoint(listen);
    if (!where)
        return usage_error("--listen " + listen + ": not ADDR:PORT with a port 1-65535");
    options.listen = *where;
    // Added only after parsing, so the default never stands beside meters that were given.
    if (meters.empty())
        meters.push_back(kDefaultMeterName);
    for (std::string meter : meters) {
        // "a=/x, b=/y": the spaces after the commas are not part of the names.
        meter.erase(0, meter.find_first_not_of(' '));
        // A text of spaces only is already empty here: npos + 1 wraps to 0, the erase does
        // nothing, and the name check below turns it down.
        meter.erase(meter.find_last_not_of(' ') + 1);
        // The first '=' splits: "a=/x=y" is the name a with the socket /x=y. Without one, substr
        // up to npos takes the whole text as the name.
        const auto equals = meter.find('=');
        MeterSource source{meter.substr(0, equals), {}};
        if (!valid_meter_name(source.name))
            return usage_error("--meter " + meter +
                               ": the name takes 1 to 64 letters, digits, '-', '_' or '.'");
        source.socket = equals == std::string::npos
                            ? rn8209_client::default_socket_path(source.name)
                            : meter.substr(equals + 1);
        if (source.socket.empty())
            return usage_error("--meter " + meter + ": no socket after '='");
        // The server's paths pick a meter by name alone, so two meters of one name could not be
        // told apart.
        for (const MeterSource &earlier : options.meters) {
            if (earlier.name == source.name)
                return usage_error("--meter " + meter + ": a meter named \"" + source.name +
                                   "\" is given twice");
        }
        options.meters.push_back(std::move(source));
    }
    options.check_only = parsed.check_only;
    return {options, 0, {}};
}

}  // namespace rn8209_web
