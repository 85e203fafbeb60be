// Parsing of the rn8209d command line.
#include "service/daemon_options.h"

#include <grp.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "emulator/simulated/simulated_chip.h"

namespace rn8209_service {

namespace {

// 86400 seconds; the error message and the range check for --save-interval must agree on it.
constexpr long kLongestSaveInterval = 24 * 60 * 60;

// The name becomes part of the socket's file name in default_socket_path(), so a slash or a space
// must not get through.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name) {
        // The cast is needed because std::isalnum is undefined for negative values, which a plain
        // char can have for bytes above 127.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    }
    return true;
}

// Looks the text up as a group name first and then takes it as a number, so a group whose name is
// made of digits wins over the id. A numeric id is accepted without checking that such a group
// exists.
std::optional<gid_t> group_id(const std::string &group) {
    // getgrnam_r puts the entry's strings here. If an entry does not fit, the call fails and the
    // text is tried as a number.
    std::array<char, 16384> buffer{};
    struct group entry {};
    struct group *found = nullptr;
    if (getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr)
        return found->gr_gid;
    char *end = nullptr;
    const unsigned long number = std::strtoul(group.c_str(), &end, 10);
    // The whole text must be digits: "100x" leaves end at the x and is refused. The
    // first-character test is needed because strtoul would also accept "-1", "+5" or leading
    // spaces.
    if (!group.empty() && end != nullptr && *end == '\0' &&
        std::isdigit(static_cast<unsigned char>(group[0])))
        return static_cast<gid_t>(number);
    return std::nullopt;
}

}  // namespace

// Reading starts at index 0, so the caller must pass the arguments without the program's name,
// which would be refused as a parameter. On failure *options may already hold the values read so
// far.
bool parse_daemon_options(int argc, const char *const *argv, DaemonOptions *options,
                          std::string *error) {
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after --help, so a later bad argument still makes the call fail.
            options->help = true;
            continue;
        }
        if (arg == "--simulate") {
            options->simulate = true;
            continue;
        }
        if (arg.rfind("--", 0) == 0) {
            std::string value;
            // Splitting at the first equals sign keeps later ones in the value: "--tariffs=*=2"
            // gives the option --tariffs and the value "*=2".
            const size_t equals = arg.find('=');
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
                arg = arg.substr(0, equals);
            } else if (arg == "--socket" || arg == "--save-interval" || arg == "--tariffs" ||
                       arg == "--name" || arg == "--admin-group") {
                if (i + 1 >= argc) {
                    *error = "the option " + arg + " needs a value";
                    return false;
                }
                // The next argument is taken as it stands, even if it starts with dashes, and the
                // loop then skips it.
                value = argv[++i];
            } else {
                *error = "unknown option " + arg;
                return false;
            }
            if (arg == "--socket") {
                options->socket_path = value;
            } else if (arg == "--save-interval") {
                char *end = nullptr;
                const long seconds = std::strtol(value.c_str(), &end, 10);
                // "60s" is refused because *end is the s, and an empty value needs its own test
                // because *end is then the terminator. A number too large for long comes back as
                // LONG_MAX and fails the upper bound.
                if (value.empty() || *end != '\0' || seconds < 1 ||
                    seconds > kLongestSaveInterval) {
                    *error =
                        "--save-interval takes whole seconds from 1 to 86400, not '" + value + "'";
                    return false;
                }
                options->save_interval = std::chrono::seconds(seconds);
            } else if (arg == "--tariffs" && value.empty()) {
                options->tariffs.reset();  // an empty table: no tariffs
            } else if (arg == "--tariffs") {
                std::string why;
                options->tariffs = TariffSchedule::parse(value, &why);
                // An empty result from the parser means the schedule was refused, with the reason
                // in why.
                if (!options->tariffs) {
                    *error = "--tariffs: " + why;
                    return false;
                }
            } else if (arg == "--name") {
                if (!valid_name(value)) {
                    *error = "--name takes 1 to 64 letters, digits, '-', '_' or '.', not '" +
                             value + "'";
                    return false;
                }
                options->name = value;
            } else if (arg == "--admin-group") {
                options->admin_group = group_id(value);
                if (!options->admin_group) {
                    *error = "--admin-group: no group '" + value + "'";
                    return false;
                }
            } else {
                *error = "unknown option " + arg;
                // Reached by the NAME=VALUE form of an option that takes no value or does not
                // exist, such as "--simulate=1", since the split above does not check the name.
                return false;
            }
            continue;
        }
        const size_t equals = arg.find('=');
        // The name must not be empty, but the value may be: "uart_dev=" is accepted here with an
        // empty string.
        if (equals == std::string::npos || equals == 0) {
            *error = "'" + arg + "' is neither an option nor a name=value parameter";
            return false;
        }
        options->parameters.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
    }
    return true;
}

// The first location that applies wins, and a variable set to an empty string counts as unset. The
// meter's name is left out under RUNTIME_DIRECTORY, so there the directory alone keeps several
// meters apart.
std::string default_socket_path(const std::string &name) {
    if (const char *runtime = std::getenv("RUNTIME_DIRECTORY"); runtime != nullptr && *runtime)
        return std::string(runtime) + "/rn8209.sock";
    if (geteuid() == 0)
        return "/run/rn8209/" + name + ".sock";
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    // For the name "meter" and no XDG_RUNTIME_DIR this gives /tmp/rn8209-meter.sock.
    return std::string(xdg != nullptr && *xdg ? xdg : "/tmp") + "/rn8209-" + name + ".sock";
}

// The emulator's description is inserted between two pieces of the text, so the help follows the
// simulated operating point. The defaults and limits are plain text and must be changed by hand
// along with the code.
std::string daemon_usage() {
    return R"(Usage: rn8209d [OPTION]... [NAME=VALUE]...
Runs one RN8209 energy meter: samples the chip, counts and saves the energy, and serves the
local API (JSON lines on a Unix socket) to rn8209ctl and the bridges.

Parameters (as rn8209-sample takes them):
  uart_dev=PATH          the chip's serial port (default /dev/ttyAMA1)
  flash_data_file=PATH   flash image file (default flash_data.bin)
  flash_meta_file=PATH   flash wear file (default flash_meta.bin)
  link_pacing=fixed|reply  fixed: a 100 ms pause after every frame (the default); reply: each
                         reply is read as soon as it is complete (--simulate calibrates a blank
                         flash with it, then runs at the pacing given here)

Options:
  --socket PATH          the API socket (default: $RUNTIME_DIRECTORY/rn8209.sock under systemd,
                         /run/rn8209/NAME.sock as root, else $XDG_RUNTIME_DIR/rn8209-NAME.sock)
  --save-interval SECONDS  save the energy this often when it changed (default 60)
  --tariffs SCHEDULE     time-of-use table in local time, first matching rule wins:
                           "[DAYS] [HH:MM-HH:MM]=TARIFF, ..."  DAYS: mon ... sun, a range
                           (mon-fri) or *; TARIFF 1-4; every minute of the week needs one.
                           Example: "mon-fri 07:00-23:00=1, *=2"; empty: no table
  --name NAME            the meter's name in every output (default meter)
  --admin-group GROUP    members may write registers, calibrate and clear the energy
                         (root and the daemon's own user always may)
  --simulate             run an emulated chip on a pseudo-terminal ()" +
           rn8209_sim::describe(rn8209_sim::kSimulatedPoint) + R"();
                         a blank flash is calibrated against it first (about 40 s)
  --help                 show this text
)";
}

}  // namespace rn8209_service
