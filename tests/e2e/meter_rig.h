// rn8209d on rn8209-emu (a pseudo-terminal) for the reliability tests and the soak, in real
// time: a chip driven through its standard input, a daemon started, stopped, killed and started
// again on calibrated images, and a watcher that records every snapshot the daemon publishes,
// across its restarts, so that a test can judge all a client has seen.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/snapshot.h"
#include "api_client.h"
#include "calibrated_images.h"
#include "child_process.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"

namespace rn8209_test {

using namespace std::chrono_literals;

// The operating point the chip runs at, and how close a ready snapshot's values must be to it.
struct OperatingPoint {
    double volts = 220.0;
    double amps = 40.0;
};

class MeterRig {
  public:
    static constexpr double kMeterConstant = 3200.0;

    explicit MeterRig(const std::string &name) : dir_("rn8209d-" + name + "-") {
        write_calibrated_image(dir_.file("flash_data.bin"));
    }
    ~MeterRig() {
        watching_ = false;
        if (watcher_.joinable())
            watcher_.join();
    }
    MeterRig(const MeterRig &) = delete;
    MeterRig &operator=(const MeterRig &) = delete;

    std::string file(const std::string &name) const { return dir_.file(name); }
    std::string socket() const { return dir_.file("api.sock"); }

    // The emulated chip at the operating point, with its line's settings.
    bool start_chip(const OperatingPoint &point, const std::vector<std::string> &extra = {}) {
        point_ = point;
        amps_ = point.amps;
        currents_.emplace_back(now_ms(), point.amps);  // the snapshots before keep theirs
        std::vector<std::string> argv{
            RN8209_EMU_PROGRAM,          "--link",    dir_.file("tty"),          "--voltage",
            std::to_string(point.volts), "--current", std::to_string(point.amps)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        chip_.reset();  // a chip started again: the port goes away first
        chip_ = std::make_unique<ChildProcess>(argv, dir_.file("emu.log"), true);
        return chip_->read_line(5s).has_value();
    }
    // A command typed at the chip ("reset", "fault split 600").
    void to_chip(const std::string &command) { chip_->write_stdin(command + "\n"); }
    // The chip's load current from now on.
    void set_current(double amps) {
        amps_ = amps;
        apply_current(amps);
    }
    // The active pulses the chip counted since it started.
    uint64_t chip_pulses() {
        chip_->write_stdin("show\n");
        uint64_t pulses = 0;
        for (int i = 0; i < 60; ++i) {
            const auto line = chip_->read_line(2s);
            if (!line)
                break;
            if (line->rfind("active pulses", 0) == 0)
                pulses = std::stoull(line->substr(line->find_last_of(' ') + 1));
            if (line->rfind("true active energy", 0) == 0)
                break;
        }
        return pulses;
    }

    // Starts rn8209d (options after the defaults: socket, ports, images).
    void start_daemon(const std::vector<std::string> &options = {}) {
        std::vector<std::string> argv{RN8209D_PROGRAM,
                                      "--socket",
                                      socket(),
                                      "uart_dev=" + dir_.file("tty"),
                                      "flash_data_file=" + dir_.file("flash_data.bin"),
                                      "flash_meta_file=" + dir_.file("flash_meta.bin")};
        argv.insert(argv.end(), options.begin(), options.end());
        options_ = options;
        daemon_ = std::make_unique<ChildProcess>(shell_appending(argv), "/dev/null");
        if (!watcher_.joinable()) {
            watching_ = true;
            watcher_ = std::thread([this] { watch(); });
        }
    }
    void start_daemon_again() { start_daemon(options_); }
    // Sends the signal and waits until the daemon has ended.
    void end_daemon(int sig) {
        daemon_->signal(sig);
        daemon_->wait(30s);
    }
    pid_t daemon_pid() const { return daemon_->pid(); }

    // The latest snapshot, or null when the daemon does not answer.
    nlohmann::json status() const {
        ApiClient client(socket());
        if (!client.connected())
            return nullptr;
        const auto line = client.ask(R"({"cmd":"status"})", 5s);
        return line ? nlohmann::json::parse(*line, nullptr, false)["snapshot"]
                    : nlohmann::json(nullptr);
    }
    // An answer to one request, or null.
    nlohmann::json ask(const std::string &request) const {
        ApiClient client(socket());
        const auto line = client.ask(request, 30s);
        return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json(nullptr);
    }
    static bool measuring(const nlohmann::json &s) {
        return member(member(s, "state"), "text") == "ready" && member(s, "voltage_v").is_number();
    }
    // Polls until the daemon shows values; the last snapshot.
    nlohmann::json wait_for_values(std::chrono::milliseconds limit = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        nlohmann::json s;
        while (std::chrono::steady_clock::now() < deadline) {
            s = status();
            if (measuring(s))
                return s;
            std::this_thread::sleep_for(20ms);
        }
        return s;
    }
    // The import energy in pulses, once every pulse the chip counted is in a save: the chip
    // stops counting, a rotation reads its last count, and a save is asked for.
    std::optional<double> settled_import_pulses() {
        apply_current(0);
        std::this_thread::sleep_for(2500ms);
        ask(R"({"cmd":"save"})");
        const nlohmann::json s = status();
        apply_current(amps_);
        if (!s.is_object() || !s["energy"]["import_active_kwh"].is_number())
            return std::nullopt;
        return s["energy"]["import_active_kwh"].get<double>() * kMeterConstant;
    }

    std::string log() const { return read_text(dir_.file("daemon.log")); }
    size_t log_count(const std::string &part) const {
        const std::string text = log();
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    // Every snapshot the watcher saw so far.
    std::vector<nlohmann::json> seen() const {
        const std::lock_guard lock(seen_mutex_);
        return seen_;
    }
    // How many snapshots marked ready with values the watcher saw.
    size_t ready_seen() const {
        size_t n = 0;
        for (const nlohmann::json &s : seen())
            n += measuring(s) ? 1 : 0;
        return n;
    }
    // Snapshots marked ready whose values are not the operating point's (voltage within 0.5 %;
    // current within 0.5 % of one the chip ran at when they were read, or up to 3 s before, as
    // its readings settle; power factor 1 within 0.01 under load): what a chip without its
    // calibration shows.
    std::vector<nlohmann::json> wrong_while_ready() const {
        std::vector<nlohmann::json> wrong;
        for (const nlohmann::json &s : seen()) {
            if (!measuring(s))
                continue;
            const double v = s["voltage_v"].get<double>();
            const nlohmann::json &current = member(s, "current_a");
            const nlohmann::json &power_factor = member(s, "power_factor");
            const double a = current.is_number() ? current.get<double>() : -1;
            const double pf = power_factor.is_number() ? power_factor.get<double>() : -1;
            bool current_right = false;
            for (const double amps : currents_at(read_at_ms(s)))
                current_right = current_right || (std::abs(a - amps) <= 0.005 * amps + 0.001 &&
                                                  (amps == 0 || std::abs(pf - 1.0) <= 0.01));
            if (std::abs(v - point_.volts) > 0.005 * point_.volts || !current_right)
                wrong.push_back(s);
        }
        return wrong;
    }
    // Where the import energy a client saw went down, other than across a clear (the snapshot's
    // clear count went up): the pair of energies, in kWh.
    std::vector<std::pair<double, double>> energy_decreases() const {
        std::vector<std::pair<double, double>> down;
        double highest = -1;  // nothing seen since the last clear
        uint64_t clears = 0;
        for (const nlohmann::json &s : seen()) {
            const nlohmann::json &e = member(member(s, "energy"), "import_active_kwh");
            if (!e.is_number())
                continue;
            const uint64_t count =
                s.contains("energy_cleared") ? s["energy_cleared"]["count"].get<uint64_t>() : 0;
            if (count > clears) {
                clears = count;
                highest = -1;
            }
            const double kwh = e.get<double>();
            if (kwh < highest)
                down.emplace_back(highest, kwh);
            highest = std::max(highest, kwh);
        }
        return down;
    }
    // The largest spread of a snapshot's readings, first to last, in ms.
    int64_t widest_spread_ms() const {
        int64_t widest = 0;
        for (const nlohmann::json &s : seen()) {
            const nlohmann::json &first = member(member(s, "rotation"), "first_reading");
            const nlohmann::json &last = member(member(s, "rotation"), "last_reading");
            if (!first.is_string() || !last.is_string())
                continue;
            widest =
                std::max(widest, ms_of(last.get<std::string>()) - ms_of(first.get<std::string>()));
        }
        return widest;
    }

  private:
    // J's member KEY, or null where J has none (a snapshot without values has no reading times).
    static const nlohmann::json &member(const nlohmann::json &j, const char *key) {
        static const nlohmann::json none;
        const auto found = j.find(key);  // end() for a J that is no object
        return found != j.end() ? *found : none;
    }
    static int64_t now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    // When a snapshot's values were read (its time, for a daemon that does not say).
    static int64_t read_at_ms(const nlohmann::json &s) {
        const nlohmann::json &first = member(member(s, "rotation"), "first_reading");
        const std::string at = first.is_string() ? first.get<std::string>() : s.value("time", "");
        return rn8209_api::parse_iso_time(at).value_or(0);
    }
    void apply_current(double amps) {
        to_chip("set current " + std::to_string(amps));
        currents_.emplace_back(now_ms(), amps);
    }
    // The currents the chip ran at from 3 s before AT_MS to AT_MS.
    std::vector<double> currents_at(int64_t at_ms) const {
        std::vector<double> amps;
        for (size_t i = 0; i < currents_.size(); ++i) {
            const bool later_one_before =
                i + 1 < currents_.size() && currents_[i + 1].first <= at_ms - 3000;
            if (currents_[i].first <= at_ms && !later_one_before)
                amps.push_back(currents_[i].second);
        }
        return amps.empty() ? std::vector<double>{point_.amps} : amps;
    }
    static int64_t ms_of(const std::string &iso) {
        int h = 0, m = 0;
        double sec = 0;
        std::sscanf(iso.c_str() + 11, "%d:%d:%lfZ", &h, &m, &sec);
        return (h * 3600 + m * 60) * 1000LL + std::llround(sec * 1000);
    }
    // The daemon started by a shell that appends its log to the one file of every start.
    std::vector<std::string> shell_appending(const std::vector<std::string> &argv) const {
        std::vector<std::string> sh{"/bin/sh", "-c",
                                    "exec \"$@\" 2>>'" + dir_.file("daemon.log") + "'", "sh"};
        for (const std::string &arg : command_for(argv))
            sh.push_back(arg);
        return sh;
    }
    // Follows the daemon with a watch connection, again after every restart.
    void watch() {
        while (watching_) {
            ApiClient client(socket());
            if (!client.connected() || !client.send_line(R"({"cmd":"watch"})")) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            // A snapshot comes every rotation: a connection silent for 3 s, or closed, is left.
            for (int silent = 0; watching_ && silent < 6;) {
                const auto asked = std::chrono::steady_clock::now();
                const auto line = client.read_line(500ms);
                if (!line) {
                    if (std::chrono::steady_clock::now() - asked < 400ms)
                        break;  // closed
                    ++silent;
                    continue;
                }
                silent = 0;
                const nlohmann::json answer = nlohmann::json::parse(*line, nullptr, false);
                const nlohmann::json &snapshot = member(answer, "snapshot");
                if (!snapshot.is_object())
                    break;
                const std::lock_guard lock(seen_mutex_);
                seen_.push_back(snapshot);
            }
        }
    }
    TempDir dir_;
    OperatingPoint point_;
    double amps_ = 0;
    // Each current the chip was set to, from when (wall clock, ms since the epoch).
    std::vector<std::pair<int64_t, double>> currents_;
    std::vector<std::string> options_;
    std::unique_ptr<ChildProcess> chip_;
    std::unique_ptr<ChildProcess> daemon_;
    std::atomic<bool> watching_{false};
    std::thread watcher_;
    mutable std::mutex seen_mutex_;
    std::vector<nlohmann::json> seen_;
};

}  // namespace rn8209_test
