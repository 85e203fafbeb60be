// rn8209d: runs one RN8209 meter and serves its local API. Threads: the chip thread (the
// meter), the API thread (the socket), and the main thread (signals, the terminal's live line,
// the service manager's notifications).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/simulated/simulated_chip.h"
#include "flashsim/nor_flash_simulator.h"
#include "kernel/kernel_log.h"
#include "module/rn8209_platform_hooks.h"
#include "serial/meter_uart.h"
#include "service/api_server.h"
#include "service/daemon_options.h"
#include "service/history_queries.h"
#include "service/history_recorder.h"
#include "service/history_store.h"
#include "service/meter.h"
#include "service/simulated_calibration.h"

#include <systemd/sd-daemon.h>

namespace {

using namespace rn8209_service;

// The main loop wakes about once a second, so a line appears at the first wake after it is due.
constexpr auto kLiveLineInterval = std::chrono::seconds(5);

struct Paths {
    meter_uart_pacing_t pacing = METER_UART_PACING_FIXED;
    meter_uart_line_t line = meter_uart_line();
    std::string uart_dev = "/dev/ttyAMA1";
    std::string flash_data_file = FLASH_DEFAULT_DATA_FILE;
    std::string flash_meta_file = FLASH_DEFAULT_META_FILE;
};

// Exit status 2 marks a wrong command line; failures at run time end with 1.
int usage_error(const std::string &reason) {
    std::fprintf(stderr, "rn8209d: %s (see --help)\n", reason.c_str());
    return 2;
}

// The parameters' names and values are checked already (parse_daemon_options).
bool apply_parameters(const DaemonOptions &options, Paths *paths, std::string *error) {
    for (const auto &[name, value] : options.parameters) {
        if (name == "uart_dev") {
            if (options.simulate) {
                *error = "--simulate provides uart_dev itself";
                return false;
            }
            paths->uart_dev = value;
        } else if (name == "flash_data_file") {
            paths->flash_data_file = value;
        } else if (name == "flash_meta_file") {
            paths->flash_meta_file = value;
        } else if (name == "link_pacing") {
            meter_uart_parse_pacing(value.c_str(), &paths->pacing);
        } else if (name == "uart_baud") {
            meter_uart_parse_baud(value.c_str(), &paths->line.baud);
        } else if (name == "uart_parity") {
            meter_uart_parse_parity(value.c_str(), &paths->line.parity);
        }
    }
    return true;
}

// The socket's group when none is given: rn8209 where that group exists and this process may
// give a file to it (root, or a member); else the socket keeps the daemon's own group.
std::optional<gid_t> default_socket_group() {
    const std::optional<gid_t> readers = existing_group("rn8209");
    if (!readers || geteuid() == 0 || getegid() == *readers)
        return readers;
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
    if (count > 0 && getgroups(count, groups.data()) == count &&
        std::find(groups.begin(), groups.end(), *readers) != groups.end())
        return readers;
    return std::nullopt;
}

// Tells the service manager, when one started the daemon (NOTIFY_SOCKET); nothing otherwise.
void notify(const char *what) {
    // The 0 keeps NOTIFY_SOCKET in the environment, so later calls still reach the service
    // manager.
    sd_notify(0, what);
}

// Interval at which the service manager wants the watchdog fed; zero without one.
std::chrono::microseconds watchdog_interval() {
    uint64_t usec = 0;
    // A result of zero or below, whether no watchdog or an error, counts as none.
    if (sd_watchdog_enabled(0, &usec) > 0)
        return std::chrono::microseconds(usec);
    return std::chrono::microseconds(0);
}

// A missing value becomes a dash. The format must take exactly one double, and text longer than 31
// characters is cut.
std::string number(const std::optional<double> &value, const char *format) {
    if (!value)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, *value);
    return text;
}

// The short line of live values a person at the terminal sees every few seconds.
std::string live_line(const Snapshot &s) {
    std::string line = s.name + ": " + state_text(s.state);
    if (s.chip_status != ChipStatus::ok)
        line += std::string(" (chip ") + chip_status_text(s.chip_status) + ")";
    // Missing values show as dashes, so the line keeps its shape when the chip is away. The import
    // figure is that of energy block 0.
    line += "  " + number(s.voltage_v, "%.2f") + " V  " + number(s.current_a, "%.4f") + " A  " +
            number(s.active_power_w, "%.1f") + " W  PF " + number(s.power_factor, "%.3f") + "  " +
            number(s.frequency_hz, "%.2f") + " Hz  import " +
            number(s.energy ? std::optional<double>((*s.energy)[0].import_active) : std::nullopt,
                   "%.4f") +
            " kWh";
    if (s.tariff)
        line += "  tariff " + std::to_string(*s.tariff);
    return line;
}

// The daemon's log: the kernel layer's standard error sink, with a message that repeats the one
// before it (a port that stays away, retried with back-off) written once and counted, as
// syslog does. Only the chip thread logs while the meter runs; the mutex covers the rest.
struct RepeatFolding {
    std::mutex mutex;
    int level = 0;
    std::string last;
    int repeats = 0;
};
// Has static lifetime because the log layer keeps a pointer to it as the sink's context.
RepeatFolding log_state;

// Writes a message only if its text or level differs from the one before. Of three equal messages
// the first is written and two are counted; the next different one is preceded by a note of 2
// repeats.
void folding_sink(void *context, int level, const char *text, size_t length) {
    auto *state = static_cast<RepeatFolding *>(context);
    const std::lock_guard lock(state->mutex);
    const std::string message(text, length);
    if (message == state->last && level == state->level) {
        ++state->repeats;
        return;
    }
    if (state->repeats > 0) {
        const std::string note =
            "the message before was repeated " + std::to_string(state->repeats) + " times\n";
        // Uses the stored level, that of the repeated message, so it must run before the new level
        // is taken over.
        kernel_log_stderr_sink(nullptr, state->level, note.c_str(), note.size());
    }
    state->repeats = 0;
    state->last = message;
    state->level = level;
    kernel_log_stderr_sink(nullptr, level, text, length);
}

// The history database without --history: history.db in the folder of the flash data file
// (the daemon's state directory under its unit).
std::string default_history_path(const std::string &flash_data_file) {
    const size_t slash = flash_data_file.rfind('/');
    return slash == std::string::npos ? "history.db"
                                      : flash_data_file.substr(0, slash + 1) + "history.db";
}

// One daemon to a database: meters whose flash files share a folder would otherwise mix their
// rows and events in its default history.db. An exclusive lock on PATH.lock, held until exit
// (the kernel drops it with the process, whatever way it ends). A lock file that cannot be made
// does not stop the meter.
bool hold_history(const std::string &path) {
    const std::string lock_path = path + ".lock";
    const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
        // A folder the daemon cannot write: the store reports the database as it finds it.
        pr_warn("rn8209d: cannot open %s: %s\n", lock_path.c_str(), std::strerror(errno));
        return true;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;  // the descriptor stays open: the lock lasts as long as the daemon
    const int why = errno;
    close(fd);
    if (why != EWOULDBLOCK) {
        pr_warn("rn8209d: cannot lock %s: %s\n", lock_path.c_str(), std::strerror(why));
        return true;
    }
    pr_err(
        "rn8209d: the history database %s is another daemon's (%s is locked); give each "
        "meter a --history of its own\n",
        path.c_str(), lock_path.c_str());
    return false;
}

// Creates only the last directory: for "/run/meter/a.sock" that is /run/meter, and /run must
// exist. An existing directory is fine, and a path with no directory or directly under the root
// needs none.
bool prepare_socket_directory(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    const std::string directory = path.substr(0, slash);
    if (mkdir(directory.c_str(), 0750) != 0 && errno != EEXIST) {
        pr_err("rn8209d: cannot create %s: %s\n", directory.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    DaemonOptions options;
    std::string error;
    if (!parse_daemon_options(argc - 1, argv + 1, &options, &error))
        return usage_error(error);
    if (options.help) {
        std::fputs(daemon_usage().c_str(), stdout);
        return 0;
    }
    Paths paths;
    if (!apply_parameters(options, &paths, &error))
        return usage_error(error);
    if (options.check_config) {
        std::printf("rn8209d: the settings are valid\n");
        return 0;
    }
    if (!options.admin_group)
        options.admin_group = existing_group("rn8209-admin");
    if (!options.socket_group)
        options.socket_group = default_socket_group();
    kernel_log_set_sink(&folding_sink, &log_state);
    // One zone for the whole daemon: the tariff table's local time follows --timezone too.
    if (!options.timezone.empty()) {
        setenv("TZ", options.timezone.c_str(), 1);
        tzset();
    }
    std::string zone_error;
    std::optional<TimeZone> zone = TimeZone::load(options.timezone, &zone_error);
    if (!zone) {
        pr_warn("rn8209d: the local time zone cannot be read (%s); the history's days follow UTC\n",
                zone_error.c_str());
        zone = TimeZone();
    }
    const meter_uart_pacing_t pacing = paths.pacing;
    meter_uart_set_pacing(pacing);
    meter_uart_set_line(paths.line);
    const std::string socket_path =
        options.socket_path.empty() ? default_socket_path(options.name) : options.socket_path;

    // Signals are taken by the main thread alone; the threads started below inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    pr_info("rn8209d %s: meter '%s', flash %s + %s, link pacing %s\n", RN8209_VERSION,
            options.name.c_str(), paths.flash_data_file.c_str(), paths.flash_meta_file.c_str(),
            pacing == METER_UART_PACING_REPLY ? "reply" : "fixed");
    const std::string history_path =
        options.history_path.value_or(default_history_path(paths.flash_data_file));
    if (!history_path.empty() && !hold_history(history_path))
        return 1;
    rn8209_sim::SimulatedChip chip;
    if (options.simulate) {
        if (!chip.start(kSimulatedPoint, "rn8209d",
                        {paths.line.baud, static_cast<rn8209_emu_parity_t>(paths.line.parity)}))
            return 1;
        paths.uart_dev = chip.port();
        pr_info("rn8209d: emulated chip on %s (%s)\n", chip.port(),
                rn8209_sim::describe(rn8209_sim::kSimulatedPoint).c_str());
    }
    meter_flash = flash_init(paths.flash_data_file.c_str(), paths.flash_meta_file.c_str());
    if (meter_flash == nullptr) {
        pr_err("rn8209d: cannot create the flash\n");
        return 1;
    }
    const bool store_refused = meter_flash->data_file_refused || meter_flash->meta_file_refused;
    if (store_refused)
        pr_err(
            "rn8209d: the energy store cannot be saved: the %s image file was refused; what "
            "is counted from now on does not survive a stop\n",
            meter_flash->data_file_refused ? "data" : "metadata");

    MeterSettings settings;
    settings.name = options.name;
    settings.config = default_meter_config();
    settings.save_interval = options.save_interval;
    settings.tariffs = options.tariffs;
    MeterPlatform platform;
    platform.bind = &rn8209_bind_platform_hooks;
    platform.open_port = [&paths] { return meter_uart_open(paths.uart_dev.c_str()); };
    platform.close_port = [] { meter_uart_close(); };
    platform.port_lost = [] { return meter_uart_state() == METER_UART_LOST; };
    platform.persist = [] { return flash_save_all(meter_flash) == FLASH_OK; };
    platform.store_refused = [store_refused] { return store_refused; };
    platform.revert = [] {
        flash_load_data(meter_flash);
        flash_load_metadata(meter_flash);
    };
    Meter meter(settings, platform);

    // The history database is opened before the API server listens, so that the server's
    // connection cap leaves room for SQLite's descriptors.
    std::optional<HistoryStore> store;
    if (!history_path.empty()) {
        HistorySettings history;
        history.path = history_path;
        history.name = options.name;
        history.zone = *zone;
        store.emplace(std::move(history));
        pr_info("rn8209d: history in %s (profile interval %lld s, days and months in %s)\n",
                history_path.c_str(), static_cast<long long>(options.profile_interval.count()),
                zone->name().c_str());
    } else {
        pr_info("rn8209d: no history is kept (--history is empty)\n");
    }
    RecorderSettings recording;
    recording.name = options.name;
    recording.profile_interval = options.profile_interval;
    recording.voltage_low_v = options.voltage_low_v;
    recording.voltage_high_v = options.voltage_high_v;
    recording.current_limit_a = options.current_limit_a;
    HistoryRecorder recorder(meter, store ? &*store : nullptr, recording);
    meter.set_observer(&recorder);
    std::optional<HistoryQueries> queries;
    if (store)
        queries.emplace(*store);

    if (!prepare_socket_directory(socket_path))
        return 1;
    ApiServer server(meter, ServerSettings{socket_path, options.admin_group, options.socket_group,
                                           queries ? &*queries : nullptr});
    if (!server.listen(&error)) {
        pr_err("rn8209d: %s\n", error.c_str());
        flash_deinit(meter_flash);
        return 1;
    }
    meter.set_publish_listener([&server] { server.snapshot_published(); });
    recorder.start(json{{"version", RN8209_VERSION}, {"pid", getpid()}});
    pr_info("rn8209d: serving the local API on %s (port %s)\n", socket_path.c_str(),
            paths.uart_dev.c_str());
    if (options.tariffs)
        pr_info("rn8209d: tariff table in force\n");

    if (options.simulate) {
        // Queued before the chip thread starts: it runs right after the start-up.
        meter.post([&chip, pacing](Meter &m) {
            if (m.instance().state != RN8209_STATE_PARAM_BAD)
                return;
            // The emulated chip answers at once: its first calibration reads each reply as soon
            // as it is complete, so that the meter measures within a minute; the meter then runs
            // at the pacing asked for.
            meter_uart_set_pacing(METER_UART_PACING_REPLY);
            calibrate_simulated_chip(
                m, [&chip](const rn8209_emu_operating_point_t &p) { chip.set_operating_point(p); });
            meter_uart_set_pacing(pacing);
        });
    }
    std::thread api_thread([&server] { server.run(); });
    std::thread chip_thread([&meter] { meter.run(); });
    notify("READY=1");

    const bool terminal = isatty(STDOUT_FILENO) == 1;
    const auto watchdog = watchdog_interval();
    auto next_line = std::chrono::steady_clock::now() + kLiveLineInterval;
    uint64_t last_heartbeat = meter.heartbeat();
    int stop_signal = 0;
    for (;;) {
        const timespec wait{1, 0};
        const int got = sigtimedwait(&signals, nullptr, &wait);
        if (got == SIGTERM || got == SIGINT || got == SIGHUP) {
            pr_info("rn8209d: stopping (%s)\n", strsignal(got));
            stop_signal = got;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (watchdog.count() > 0 && meter.heartbeat() != last_heartbeat) {
            // Fed only while the chip thread makes progress; a hung chip thread lets it expire.
            last_heartbeat = meter.heartbeat();
            notify("WATCHDOG=1");
        }
        if (now >= next_line) {
            next_line = now + kLiveLineInterval;
            const std::string line = live_line(*meter.snapshot());
            if (terminal) {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            }
            notify(("STATUS=" + line).c_str());
        }
    }
    notify("STOPPING=1");
    meter.request_stop();
    chip_thread.join();
    recorder.finish(json{{"signal", sigabbrev_np(stop_signal) != nullptr
                                        ? std::string("SIG") + sigabbrev_np(stop_signal)
                                        : std::to_string(stop_signal)}});
    server.stop();
    api_thread.join();
    queries.reset();  // before the server goes: a query in progress answers through it
    const int closed = flash_close(meter_flash);
    meter_flash = nullptr;
    chip.stop();
    if (closed != FLASH_OK) {
        pr_err(
            "rn8209d: the final save of the flash images failed (error %d); the images on disk "
            "may hold less energy than was counted\n",
            closed);
        return 1;
    }
    return 0;
}
