// Parsing of the rn8209d command line.
#include "service/daemon_options.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "config/settings_file.h"
#include "serial/meter_uart.h"
#include "service/profile_aggregator.h"
#include "service/time_zone.h"

#include "emulator/simulated/simulated_chip.h"

namespace rn8209_service {

namespace {

constexpr uint64_t kLongestSaveInterval = 24 * 60 * 60;
constexpr uint64_t kShortestRotationPeriodMs = 100;
constexpr uint64_t kLongestRotationPeriodMs = 60000;

// A plain decimal number: digits only (no sign, no spaces), at most what 64 bits hold.
std::optional<uint64_t> plain_number(const std::string &text) {
    uint64_t value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, problem] = std::from_chars(text.data(), end, value);
    if (text.empty() || text[0] < '0' || text[0] > '9' || problem != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// A plain decimal number above zero: digits with at most one point (no sign, no exponent).
std::optional<double> positive_decimal(const std::string &text) {
    bool point = false;
    bool digit = false;
    for (char c : text) {
        if (c == '.' && !point)
            point = true;
        else if (c >= '0' && c <= '9')
            digit = true;
        else
            return std::nullopt;
    }
    if (!digit || text.size() > 32)
        return std::nullopt;
    const double value = std::strtod(text.c_str(), nullptr);
    return value > 0 ? std::optional<double>(value) : std::nullopt;
}

// Seconds with up to three decimals ("0.5", "2"), in milliseconds; nothing for other text.
std::optional<uint64_t> decimal_seconds_ms(const std::string &text) {
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    if (fraction.size() > 3 || (point != std::string::npos && fraction.empty()))
        return std::nullopt;
    const std::optional<uint64_t> seconds = plain_number(whole);
    fraction.resize(3, '0');
    const std::optional<uint64_t> millis = plain_number(fraction);
    if (!seconds || !millis || *seconds > 24 * 60 * 60)
        return std::nullopt;
    return *seconds * 1000 + *millis;
}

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

// A group by name, or by number (decimal digits, 0 to 4294967294: the largest gid_t is no
// group, it means "unchanged" to chown).
std::optional<gid_t> group_id(const std::string &group) {
    if (const std::optional<gid_t> named = existing_group(group.c_str()))
        return named;
    const std::optional<uint64_t> number = plain_number(group);
    if (!number || *number >= std::numeric_limits<gid_t>::max())
        return std::nullopt;
    return static_cast<gid_t>(*number);
}

// The option's value when it names a group; else the reason in *error.
std::optional<gid_t> group_option(const std::string &option, const std::string &value,
                                  std::string *error) {
    const std::optional<gid_t> gid = group_id(value);
    if (!gid)
        *error =
            option + ": '" + value + "' is neither a group nor a group number from 0 to 4294967294";
    return gid;
}

// A module parameter's value checked as the serial link will take it.
bool check_parameter(const std::string &name, const std::string &value, std::string *error) {
    if (std::find(std::begin(kDaemonParameters), std::end(kDaemonParameters), name) ==
        std::end(kDaemonParameters)) {
        *error = "unknown parameter '" + name + "'";
        return false;
    }
    meter_uart_pacing_t pacing{};
    uint32_t baud = 0;
    meter_uart_parity_t parity{};
    if (name == "link_pacing" && meter_uart_parse_pacing(value.c_str(), &pacing) != 0)
        *error = "link_pacing=" + value + " is neither fixed nor reply";
    else if (name == "uart_baud" && meter_uart_parse_baud(value.c_str(), &baud) != 0)
        *error =
            "uart_baud=" + value + " is no baud rate the port can run (1200, 9600, 19200, ...)";
    else if (name == "uart_parity" && meter_uart_parse_parity(value.c_str(), &parity) != 0)
        *error = "uart_parity=" + value + " is neither none, even nor odd";
    else
        return true;
    return false;
}

// A flag given as --flag, or --flag=true|false as a settings file writes it.
bool flag_value(const std::string &option, const std::optional<std::string> &value, bool *flag,
                std::string *error) {
    if (!value || *value == "true") {
        *flag = true;
    } else if (*value == "false") {
        *flag = false;
    } else {
        *error = option + " is true or false, not '" + *value + "'";
        return false;
    }
    return true;
}

bool takes_value(const std::string &option) {
    return option == "--socket" || option == "--save-interval" || option == "--rotation-period" ||
           option == "--tariffs" || option == "--name" || option == "--admin-group" ||
           option == "--socket-group" || option == "--config" || option == "--history" ||
           option == "--profile-interval" || option == "--timezone" ||
           option == "--voltage-limits" || option == "--current-limit";
}

// One argument, args[i], with the value after it when it takes one (i moves past it).
bool parse_argument(const std::vector<std::string> &args, size_t &i, DaemonOptions *options,
                    std::string *error) {
    std::string arg = args[i];
    if (arg == "-h") {
        options->help = true;
        return true;
    }
    if (arg.rfind("--", 0) != 0) {
        const size_t equals = arg.find('=');
        if (equals == std::string::npos || equals == 0) {
            *error = "'" + arg + "' is neither an option nor a name=value parameter";
            return false;
        }
        const std::string name = arg.substr(0, equals);
        const std::string value = arg.substr(equals + 1);
        if (!check_parameter(name, value, error))
            return false;
        options->parameters.emplace_back(name, value);
        return true;
    }
    std::optional<std::string> value;
    if (const size_t equals = arg.find('='); equals != std::string::npos) {
        value = arg.substr(equals + 1);
        arg = arg.substr(0, equals);
    } else if (takes_value(arg)) {
        if (i + 1 >= args.size()) {
            *error = "the option " + arg + " needs a value";
            return false;
        }
        value = args[++i];
    }
    if (arg == "--help")
        return flag_value(arg, value, &options->help, error);
    if (arg == "--simulate")
        return flag_value(arg, value, &options->simulate, error);
    if (arg == "--check-config")
        return flag_value(arg, value, &options->check_config, error);
    if (!takes_value(arg)) {
        *error = "unknown option " + arg;
        return false;
    }
    if (arg == "--socket") {
        options->socket_path = *value;
    } else if (arg == "--save-interval") {
        const std::optional<uint64_t> seconds = plain_number(*value);
        if (!seconds || *seconds < 1 || *seconds > kLongestSaveInterval) {
            *error = "--save-interval takes whole seconds from 1 to 86400, not '" + *value + "'";
            return false;
        }
        options->save_interval = std::chrono::seconds(*seconds);
    } else if (arg == "--rotation-period") {
        const std::optional<uint64_t> ms = decimal_seconds_ms(*value);
        if (!ms || *ms < kShortestRotationPeriodMs || *ms > kLongestRotationPeriodMs) {
            *error =
                "--rotation-period takes seconds from 0.1 to 60 (at most three decimals), "
                "not '" +
                *value + "'";
            return false;
        }
        options->rotation_period = std::chrono::milliseconds(*ms);
    } else if (arg == "--tariffs" && value->empty()) {
        options->tariffs.reset();  // an empty table: no tariffs
    } else if (arg == "--tariffs") {
        std::string why;
        options->tariffs = TariffSchedule::parse(*value, &why);
        if (!options->tariffs) {
            *error = "--tariffs: " + why;
            return false;
        }
    } else if (arg == "--name") {
        if (!valid_name(*value)) {
            *error = "--name takes 1 to 64 letters, digits, '-', '_' or '.', not '" + *value + "'";
            return false;
        }
        options->name = *value;
    } else if (arg == "--admin-group") {
        options->admin_group = group_option(arg, *value, error);
        return options->admin_group.has_value();
    } else if (arg == "--socket-group") {
        options->socket_group = group_option(arg, *value, error);
        return options->socket_group.has_value();
    } else if (arg == "--history") {
        options->history_path = *value;
    } else if (arg == "--profile-interval") {
        const std::optional<uint64_t> seconds = plain_number(*value);
        std::string why = "'" + *value + "' is no whole number of seconds";
        if (!seconds || *seconds > 86400 ||
            !ProfileAggregator::valid_interval(std::chrono::seconds(*seconds), &why)) {
            *error = "--profile-interval: " + why;
            return false;
        }
        options->profile_interval = std::chrono::seconds(*seconds);
    } else if (arg == "--timezone") {
        std::string why;
        if (!TimeZone::load(*value, &why)) {
            *error = "--timezone: " + why;
            return false;
        }
        options->timezone = *value;
    } else if (arg == "--voltage-limits") {
        const size_t colon = value->find(':');
        const std::optional<double> low =
            colon != std::string::npos ? positive_decimal(value->substr(0, colon)) : std::nullopt;
        const std::optional<double> high =
            colon != std::string::npos ? positive_decimal(value->substr(colon + 1)) : std::nullopt;
        if (!low || !high || *low >= *high) {
            *error = "--voltage-limits takes LOW:HIGH in volts, LOW below HIGH (198:242), not '" +
                     *value + "'";
            return false;
        }
        options->voltage_low_v = *low;
        options->voltage_high_v = *high;
    } else if (arg == "--current-limit" && value->empty()) {
        options->current_limit_a.reset();  // no limit
    } else if (arg == "--current-limit") {
        options->current_limit_a = positive_decimal(*value);
        if (!options->current_limit_a) {
            *error = "--current-limit takes amperes above 0 (60, 7.5), not '" + *value + "'";
            return false;
        }
    }
    // --config: its file is read before the command line (parse_daemon_options).
    return true;
}

}  // namespace

std::optional<gid_t> existing_group(const char *name) {
    std::array<char, 16384> buffer{};
    struct group entry {};
    struct group *found = nullptr;
    if (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->gr_gid;
    return std::nullopt;
}

bool parse_daemon_options(int argc, const char *const *argv, DaemonOptions *options,
                          std::string *error) {
    const std::vector<std::string> args(argv, argv + argc);
    if (const std::optional<std::string> path = rn8209_config::config_option(args)) {
        if (path->empty()) {
            *error = "the option --config needs a value";
            return false;
        }
        const auto file = rn8209_config::read_settings(*path, "rn8209d", error);
        if (!file)
            return false;
        for (const rn8209_config::Argument &argument :
             rn8209_config::settings_arguments(*file, args, kDaemonParameters)) {
            const std::vector<std::string> one{argument.text};
            size_t i = 0;
            if (!parse_argument(one, i, options, error)) {
                *error = file->where(*argument.setting) + ": " + *error;
                return false;
            }
        }
    }
    for (size_t i = 0; i < args.size(); ++i) {
        if (!parse_argument(args, i, options, error))
            return false;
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

std::string daemon_usage() {
    return R"(Usage: rn8209d [OPTION]... [NAME=VALUE]...
Runs one RN8209 energy meter: samples the chip, counts and saves the energy, and serves the
local API (JSON lines on a Unix socket) to rn8209ctl and the bridges.

Parameters (as rn8209-sample takes them):
  uart_dev=PATH          the chip's serial port (default /dev/ttyAMA1)
  flash_data_file=PATH   flash image file (default flash_data.bin)
  flash_meta_file=PATH   flash wear file (default flash_meta.bin)
  link_pacing=reply|fixed  reply: each reply is read as soon as it is complete, so that a
                         rotation is read in one burst of about 60 ms at 9600 baud (the
                         default); fixed: a 100 ms pause after every frame
  uart_baud=RATE         the line's baud rate (default 9600)
  uart_parity=none|even|odd  the line's parity bit (default none)

Options:
  --socket PATH          the API socket (default: $RUNTIME_DIRECTORY/rn8209.sock under systemd,
                         /run/rn8209/NAME.sock as root, else $XDG_RUNTIME_DIR/rn8209-NAME.sock)
  --save-interval SECONDS  save the energy this often when it changed (default 60); the
                         snapshot's energy is that of the last save
  --rotation-period SECONDS  read the chip this often (default 1, from 0.1 to 60); clients'
                         requests to the chip run in the rest of each period
  --tariffs SCHEDULE     time-of-use table in local time, first matching rule wins:
                           "[DAYS] [HH:MM-HH:MM]=TARIFF, ..."  DAYS: mon ... sun, a range
                           (mon-fri) or *; TARIFF 1-4; every minute of the week needs one.
                           Example: "mon-fri 07:00-23:00=1, *=2"; empty: no table
  --name NAME            the meter's name in every output (default meter)
  --admin-group GROUP    members may write registers, calibrate and clear the energy
                         (root and the daemon's own user always may; default rn8209-admin
                         when that group exists)
  --socket-group GROUP   the socket's group, whose members may read the meter (default rn8209
                         when that group exists and the daemon may give the socket to it)
  --history FILE         the history database: load profile and event log (default
                         history.db beside flash_data_file; empty: no history is kept);
                         one daemon's alone: FILE.lock keeps a second one out
  --profile-interval SECONDS  one load-profile row per interval, aligned to the clock: 10 to
                         3600, dividing 15 minutes or 1800 or 3600 (default 60)
  --timezone ZONE        the IANA zone of the history's days and months and of the tariff
                         table (Europe/Berlin; default the system's local zone)
  --voltage-limits LOW:HIGH  volts outside which the voltage is an event (default 198:242,
                         220 V +-10 %)
  --current-limit AMPERES  amperes above which the current is an event (default none: set it
                         to the meter's maximum current, 60 for a 5(60) A meter)
  --config FILE          settings of the file's [rn8209d] section, one "name = value" per
                         line for each option or parameter above; the command line wins
  --check-config         check the settings and the command line, then stop
  --simulate             run an emulated chip on a pseudo-terminal ()" +
           rn8209_sim::describe(rn8209_sim::kSimulatedPoint) + R"();
                         a blank flash is calibrated against it first (about 45 s)
  --help                 show this text
)";
}

}  // namespace rn8209_service
