// A meter on the test bench: the real rn8209-emu on a pseudo-terminal and the real rn8209d
// serving a socket in a temporary directory, as an operator runs them, plus the programs a test
// starts and talks to (through pipes or a pseudo-terminal of their own).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/exec_program.h"
#include "support/temp_dir.h"
#include "tools/run_program.h"

namespace rn8209_test {

using namespace std::chrono_literals;

// A program that runs while the test talks to it: its standard input is a pipe (or, with
// on_pty, a pseudo-terminal that is also its standard output and error); otherwise its standard
// output is a pipe and its standard error goes to a file. Killed when the object goes away.
class Program {
  public:
    struct Options {
        bool on_pty = false;
        std::string stderr_path = "/dev/null";
        std::function<void()> before_exec;
    };

    Program(const std::vector<std::string> &argv, const Options &options) {
        signal(SIGPIPE, SIG_IGN);
        if (options.on_pty) {
            winsize size{40, 120, 0, 0};
            int master = -1;
            pid_ = forkpty(&master, nullptr, nullptr, &size);
            if (pid_ == 0)
                exec(argv, options);
            in_ = master;
            out_ = master;
            return;
        }
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            const int err = open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            exec(argv, options);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Program() {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0)
            close(in_);
        if (out_ >= 0 && out_ != in_)
            close(out_);
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    pid_t pid() const { return pid_; }
    bool running() { return pid_ > 0 && !exit_status(0ms); }
    void signal_it(int sig) const {
        if (pid_ > 0 && !status_)
            kill(pid_, sig);
    }
    void type(const std::string &text) const {
        if (write(in_, text.data(), text.size()) < 0) {
            // the program is gone; the test sees it in its output or exit code
        }
    }
    void close_input() {
        if (in_ >= 0 && in_ != out_) {
            close(in_);
            in_ = -1;
        }
    }

    // Reads until TEXT appears after what earlier waits consumed; true when it did in LIMIT.
    bool wait_for(const std::string &text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto at = output_.find(text, consumed_); at != std::string::npos) {
                consumed_ = at + text.size();
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline || !read_some(100ms))
                return false;
        }
    }
    // Everything read so far, and what comes until the program closes its output or LIMIT.
    const std::string &drain(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && read_some(100ms)) {
        }
        return output_;
    }
    const std::string &output() const { return output_; }

    // The exit code once ended (-1 for a signal), or nothing while it still runs after LIMIT.
    std::optional<int> exit_status(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_ && pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            else if (std::chrono::steady_clock::now() >= deadline)
                break;
            else
                std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

  private:
    [[noreturn]] static void exec(const std::vector<std::string> &argv, const Options &options) {
        if (!options.on_pty)
            setsid();
        if (options.before_exec)
            options.before_exec();
        exec_program(argv);
    }
    // False when the output is closed (the program ended).
    bool read_some(std::chrono::milliseconds wait) {
        pollfd p{out_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(wait.count()));
        if (ready == 0)
            return true;
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        output_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string output_;
    size_t consumed_ = 0;
    std::optional<int> status_;
};

inline std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A front end as it comes off the line: factors a few percent off the nominal, phase errors in
// both paths, power offsets, noise floors and a little reading noise.
inline std::vector<std::string> front_end_with_errors() {
    return {"--vf",
            "0.206",
            "--cf-a",
            "0.00102",
            "--phase-error-a",
            "0.3",
            "--reactive-phase-error",
            "0.002",
            "--power-offset-a",
            "300",
            "--reactive-offset",
            "-250",
            "--noise-floor-a",
            "150",
            "--reading-noise",
            "5"};
}

// rn8209-emu and rn8209d on it, the daemon's socket open to every user so that a test can show
// what the daemon itself refuses to a user without the right (unless daemon_options give the
// socket a group: then it keeps the rights the daemon gave it). The daemon reads each reply as
// soon as it is complete (link_pacing=reply), as with --simulate, so that a calibration takes
// less time.
class MeterBench {
  public:
    explicit MeterBench(const std::vector<std::string> &front_end = {},
                        std::vector<std::string> daemon_options = {})
        : dir_("ctl_bench_"), daemon_options_(std::move(daemon_options)) {
        chmod(dir_.path().c_str(), 0755);
        socket_ = dir_.file("meter.sock");
        std::vector<std::string> emu = {
            RN8209_EMU_PROGRAM, "--link", dir_.file("tty"), "--voltage", "220", "--current", "0"};
        emu.insert(emu.end(), front_end.begin(), front_end.end());
        chip_.emplace(emu, Program::Options{false, dir_.file("emu.log"), {}});
        for (int i = 0; i < 100 && access(dir_.file("tty").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(20ms);
        start_daemon();
    }

    const std::string &socket() const { return socket_; }
    const TempDir &dir() const { return dir_; }
    std::string daemon_log() const { return file_text(dir_.file("daemon.log")); }
    Program &daemon() { return *daemon_; }

    // Sets the emulated operating point ("current", "5"), as the bench's source would.
    void set(const std::string &name, const std::string &value) {
        chip_->type("set " + name + " " + value + "\n");
        std::this_thread::sleep_for(50ms);
    }
    void load(double current_a, double phi_deg) {
        set("current", std::to_string(current_a));
        set("phi", std::to_string(phi_deg));
    }

    void start_daemon() {
        daemon_.reset();
        std::vector<std::string> argv = {RN8209D_PROGRAM,
                                         "uart_dev=" + dir_.file("tty"),
                                         "flash_data_file=" + dir_.file("flash_data.bin"),
                                         "flash_meta_file=" + dir_.file("flash_meta.bin"),
                                         "link_pacing=reply",
                                         "--socket",
                                         socket_,
                                         "--name",
                                         "bench"};
        argv.insert(argv.end(), daemon_options_.begin(), daemon_options_.end());
        daemon_.emplace(argv, Program::Options{false, dir_.file("daemon.log"), {}});
        for (int i = 0; i < 200; ++i) {
            if (access(socket_.c_str(), F_OK) == 0 &&
                run_program({RN8209CTL_PROGRAM, "--socket", socket_, "version"}).exit_code == 0)
                break;
            std::this_thread::sleep_for(50ms);
        }
        if (std::find(daemon_options_.begin(), daemon_options_.end(), "--socket-group") ==
            daemon_options_.end())
            chmod(socket_.c_str(), 0666);
        // Up once the chip's start-up is through, whatever it found.
        for (int i = 0; i < 300; ++i) {
            const auto snapshot =
                nlohmann::json::parse(ctl({"--json", "status"}).out, nullptr, false);
            if (snapshot.is_object() && snapshot["chip"].is_object() &&
                snapshot["chip"]["status"] != "starting")
                break;
            std::this_thread::sleep_for(100ms);
        }
    }

    // rn8209ctl --socket S ARGS..., run to its end.
    ProgramRun ctl(const std::vector<std::string> &args, const std::string &input = "",
                   const std::function<void()> &before_exec = {}) const {
        std::vector<std::string> argv = {RN8209CTL_PROGRAM, "--socket", socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, input, std::chrono::seconds(300), before_exec);
    }

    // A snapshot of a rotation that began after now: the values of the present load.
    std::string fresh_status_json() const {
        const auto first = ctl({"--json", "status"});
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(200ms);
            const auto now = ctl({"--json", "status"});
            if (now.exit_code != 0)
                return now.out;
            // Two rotations past the first: the load set before the first is fully read.
            if (rotation_of(now.out) >= rotation_of(first.out) + 2)
                return now.out;
        }
        return "";
    }

    // The whole calibration sequence with rn8209ctl's steps on standard input, setting the load
    // of each step before sending it; the emulator's true operating point is the reference.
    ProgramRun calibrate_by_script() {
        Program ctl_run({RN8209CTL_PROGRAM, "--socket", socket_, "calibrate"},
                        Program::Options{false, dir_.file("calibrate.log"), {}});
        struct Step {
            double current;
            double phi;
            const char *line;
            const char *done;  // the text rn8209ctl writes when the step is through
        };
        const Step steps[] = {
            {0, 0, "config_param --rated-current 5 --pulses-per-kwh 3200", "  config_param:"},
            {0, 0, "effective_value", "  effective_value:"},
            {5, 0, "active_power_gain --voltage 220 --current 5", "  active_power_gain:"},
            {5, 60, "active_power_phase --power 550", "  active_power_phase:"},
            {5, 30, "reactive_power_phase --reactive-power 550", "  reactive_power_phase:"},
            {0.25, 0, "active_power_offset --power 55", "  active_power_offset:"},
            {0.25, 30, "reactive_power_offset --reactive-power 27.5", "  reactive_power_offset:"},
            {5, 60, "active_power_phase --power 550", "  active_power_phase:"},
            {0.25, 0, "active_power_offset --power 55", "  active_power_offset:"},
        };
        ctl_run.wait_for("calibration session open", 60s);
        for (const Step &step : steps) {
            load(step.current, step.phi);
            ctl_run.type(std::string(step.line) + "\n");
            // The step's own report, not the daemon's progress lines (indented deeper).
            if (!ctl_run.wait_for(std::string("\n") + step.done + " ", 120s))
                break;
        }
        ctl_run.close_input();
        ProgramRun result;
        result.out = ctl_run.drain(180s);
        result.exit_code = ctl_run.exit_status(10s).value_or(-1);
        result.err = file_text(dir_.file("calibrate.log"));
        load(5, 0);
        return result;
    }

    // The rotation count of a snapshot as rn8209ctl --json status prints it, -1 for none.
    static long rotation_of(const std::string &snapshot_json) {
        const auto snapshot = nlohmann::json::parse(snapshot_json, nullptr, false);
        if (!snapshot.is_object() || !snapshot.contains("rotation") ||
            !snapshot["rotation"].is_object() || !snapshot["rotation"]["count"].is_number())
            return -1;
        return snapshot["rotation"]["count"].get<long>();
    }

  private:
    TempDir dir_;
    std::vector<std::string> daemon_options_;
    std::string socket_;
    std::optional<Program> chip_;
    std::optional<Program> daemon_;
};

}  // namespace rn8209_test
