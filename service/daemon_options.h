// The rn8209d command line: the module's name=value parameters and the daemon's own options.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/tariff_schedule.h"

namespace rn8209_service {

struct DaemonOptions {
    bool help = false;
    bool check_config = false;  // parse and check everything, then stop
    bool simulate = false;
    std::string name = "meter";
    std::string socket_path;  // empty: the default place
    std::chrono::seconds save_interval{60};
    std::optional<TariffSchedule> tariffs;
    std::optional<gid_t> admin_group;   // nothing: rn8209-admin when that group exists
    std::optional<gid_t> socket_group;  // nothing: rn8209 when that group exists
    // The history database (load profile and event log); nothing: history.db beside the flash
    // data file; empty: no history is kept.
    std::optional<std::string> history_path;
    std::chrono::seconds profile_interval{60};  // as ProfileAggregator::valid_interval takes it
    std::string timezone;                       // IANA name of the days and months; empty: local
    double voltage_low_v = 198;                 // an excursion below or above is an event
    double voltage_high_v = 242;
    std::optional<double> current_limit_a;  // an excursion above is an event; nothing: no limit
    // name=value parameters in order (uart_dev, flash_data_file, flash_meta_file, ...), each
    // name one of kDaemonParameters and each value checked.
    std::vector<std::pair<std::string, std::string>> parameters;
};

// The module's parameters the daemon takes as name=value.
inline constexpr std::string_view kDaemonParameters[] = {
    "uart_dev", "flash_data_file", "flash_meta_file", "link_pacing", "uart_baud", "uart_parity"};

// Parses the arguments after the program name ("--opt value" or "--opt=value"). With
// "--config FILE" the settings of the file's [rn8209d] section come first, so the command line
// wins. False, with a sentence in *error (for a setting of the file: "FILE:LINE: ..."), for an
// unknown option or parameter, a missing or bad value, a tariff table that does not check, an
// unknown group or an argument that is not name=value.
bool parse_daemon_options(int argc, const char *const *argv, DaemonOptions *options,
                          std::string *error);

// The group of that name, or nothing when there is none.
std::optional<gid_t> existing_group(const char *name);

// Where the socket goes without --socket: $RUNTIME_DIRECTORY/rn8209.sock under systemd, else
// /run/rn8209/<name>.sock for root, else $XDG_RUNTIME_DIR/rn8209-<name>.sock (/tmp without one).
std::string default_socket_path(const std::string &name);

std::string daemon_usage();

}  // namespace rn8209_service
