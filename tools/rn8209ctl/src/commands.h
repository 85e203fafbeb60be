// The commands of rn8209ctl. Each talks to the daemon through the client library, writes its
// result to standard output and throws on failure (UsageError, rn8209_client::Error).
#pragma once

#include <optional>
#include <string>

namespace rn8209_ctl {

struct GlobalOptions {
    std::string socket;  // the daemon's socket
    bool json = false;   // machine-readable output
    bool utc = false;    // times in UTC rather than the local time
};

void run_status(const GlobalOptions &options);
void run_monitor(const GlobalOptions &options);
void run_energy(const GlobalOptions &options, std::optional<int> tariff,
                std::optional<int> bcd_decimals);
void run_registers(const GlobalOptions &options);
void run_read(const GlobalOptions &options, const std::string &reg);
void run_write(const GlobalOptions &options, const std::string &reg, const std::string &value,
               bool force);
void run_clear_energy(const GlobalOptions &options, bool yes);
void run_save(const GlobalOptions &options);

// The span and resolution of a history command as typed.
struct HistoryOptions {
    std::optional<std::string> day;    // YYYY-MM-DD
    std::optional<std::string> month;  // YYYY-MM
    std::optional<std::string> from;   // an ISO 8601 UTC time or a date
    std::optional<std::string> to;
    std::optional<std::string> resolution;
    bool csv = false;
};
void run_history(const GlobalOptions &options, const HistoryOptions &history);
void run_events(const GlobalOptions &options, const std::optional<std::string> &since,
                const std::optional<std::string> &limit);
void run_version(const GlobalOptions &options);

// The references of a calibration as typed; each one still text until a procedure needs it.
struct CalibrateOptions {
    std::optional<std::string> procedure;
    std::optional<std::string> channel;
    std::optional<std::string> rated_current;
    std::optional<std::string> pulses_per_kwh;
    std::optional<std::string> voltage;
    std::optional<std::string> current;
    std::optional<std::string> power;
    std::optional<std::string> reactive_power;
    std::optional<std::string> starting_current;
    std::optional<std::string> accuracy_class;  // sets the starting current (calibration_steps.h)
    std::optional<std::string> max_current;     // the guided walk's Imax
};
void run_calibrate(const GlobalOptions &options, const CalibrateOptions &calibrate);

}  // namespace rn8209_ctl
