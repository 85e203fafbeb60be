// The parts a site runs, started for a test as a user starts them: a mosquitto broker on a free
// loopback port, rn8209-emu on a pseudo-terminal, rn8209d on it, a mosquitto_sub subscriber, and
// the bridges. Each is stopped when its object goes away.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/child_process.h"
#include "support/file_contents.h"
#include "support/temp_dir.h"
#include "tools/client/rn8209_client.h"

namespace rn8209_test {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

inline bool port_accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

inline bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// mosquitto on 127.0.0.1:PORT without persistence; CONFIG_LINES are added to its configuration
// (a password file, for example). Anonymous clients are allowed unless the lines say otherwise.
class Broker {
  public:
    Broker(const TempDir &dir, int port, std::vector<std::string> config_lines = {})
        : dir_(dir), port_(port), lines_(std::move(config_lines)) {}

    bool start() {
        const std::string conf = dir_.file("mosquitto-" + std::to_string(port_) + ".conf");
        std::ofstream out(conf);
        out << "listener " << port_ << " 127.0.0.1\npersistence false\n";
        // As root mosquitto would switch to its own user, who cannot read the test's directory.
        if (geteuid() == 0)
            out << "user root\n";
        bool anonymous_set = false;
        for (const std::string &line : lines_) {
            out << line << "\n";
            anonymous_set = anonymous_set || line.rfind("allow_anonymous", 0) == 0;
        }
        if (!anonymous_set)
            out << "allow_anonymous true\n";
        out.close();
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{MOSQUITTO_PROGRAM, "-c", conf},
            dir_.file("mosquitto-" + std::to_string(port_) + ".log"));
        return wait_until([this] { return port_accepts(port_); }, 10s);
    }
    void stop() {
        if (process_) {
            process_->signal(SIGTERM);
            process_->wait(10s);
            process_.reset();
        }
    }
    int port() const { return port_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }

  private:
    const TempDir &dir_;
    int port_;
    std::vector<std::string> lines_;
    std::unique_ptr<ChildProcess> process_;
};

struct Message {
    bool retained = false;
    std::string topic;
    std::string payload;
};

// mosquitto_sub on TOPIC (wildcards allowed), every message with its retain flag.
class Subscriber {
  public:
    Subscriber(const TempDir &dir, int port, const std::string &topic,
               std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {MOSQUITTO_SUB_PROGRAM,
                                         "-h",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(port),
                                         "-t",
                                         topic,
                                         "-F",
                                         "%r %t %p"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        static int count = 0;
        process_ = std::make_unique<ChildProcess>(
            argv, dir.file("mosquitto_sub-" + std::to_string(++count) + ".log"));
    }

    std::optional<Message> next(std::chrono::milliseconds limit) {
        const std::optional<std::string> line = process_->read_line(limit);
        if (!line)
            return std::nullopt;
        Message m;
        const auto first = line->find(' ');
        const auto second = line->find(' ', first + 1);
        m.retained = line->substr(0, first) == "1";
        m.topic = line->substr(first + 1, second - first - 1);
        m.payload = second == std::string::npos ? "" : line->substr(second + 1);
        return m;
    }

    // The next message on TOPIC whose payload satisfies ACCEPT, skipping others.
    std::optional<Message> next_on(
        const std::string &topic, std::chrono::milliseconds limit,
        const std::function<bool(const Message &)> &accept = [](const Message &) { return true; }) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto m = next(left);
            if (!m)
                return std::nullopt;
            if (m->topic == topic && accept(*m))
                return m;
        }
    }

  private:
    std::unique_ptr<ChildProcess> process_;
};

// The meter: rn8209-emu at 220 V, 5 A, PF 1 on a pseudo-terminal and rn8209d on it, with the
// flash files in DIR. A flash calibrated by calibrated_flash() makes it ready at once.
// DAEMON_OPTIONS go to rn8209d before its parameters (e.g. --tariffs).
class Meter {
  public:
    Meter(const TempDir &dir, std::string name, std::vector<std::string> daemon_options = {})
        : dir_(dir), name_(std::move(name)), daemon_options_(std::move(daemon_options)) {}

    std::string socket() const { return dir_.file(name_ + ".sock"); }
    std::string flash_data() const { return dir_.file(name_ + "-flash_data.bin"); }
    std::string flash_meta() const { return dir_.file(name_ + "-flash_meta.bin"); }
    const std::string &name() const { return name_; }

    // Starts the chip (unless it runs already) and the daemon; true once the daemon answers.
    bool start() {
        return launch() && wait_until([this] { return answers(); }, 30s);
    }

    // Starts the chip (unless it runs already) and the daemon without waiting for it.
    bool launch() {
        if (!chip_) {
            chip_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{RN8209_EMU_PROGRAM, "--voltage", "220", "--current", "5"},
                dir_.file(name_ + "-emu.log"));
            const std::optional<std::string> pty = chip_->read_line(10s);
            if (!pty)
                return false;
            pty_ = *pty;
        }
        std::vector<std::string> command{RN8209D_PROGRAM,
                                         "--name",
                                         name_,
                                         "--socket",
                                         socket(),
                                         "--history",
                                         dir_.file(name_ + "-history.db")};
        command.insert(command.end(), daemon_options_.begin(), daemon_options_.end());
        for (const std::string &parameter : {"uart_dev=" + pty_, "flash_data_file=" + flash_data(),
                                             "flash_meta_file=" + flash_meta()})
            command.push_back(parameter);
        daemon_ = std::make_unique<ChildProcess>(command, dir_.file(name_ + "-daemon.log"));
        return daemon_->started();
    }
    void stop(int sig = SIGTERM) {
        if (daemon_) {
            daemon_->signal(sig);
            daemon_->wait(30s);
            daemon_.reset();
        }
    }
    bool answers() const {
        try {
            rn8209_client::Connection c(socket());
            c.call({{"cmd", "version"}}, 2s);
            return true;
        } catch (const rn8209_client::Error &) {
            return false;
        }
    }
    std::optional<nlohmann::json> status() const {
        try {
            rn8209_client::Connection c(socket());
            return c.call({{"cmd", "status"}}, 5s)["snapshot"];
        } catch (const rn8209_client::Error &) {
            return std::nullopt;
        }
    }
    // Ready, and a first rotation done since the start (before it the values are still null).
    bool wait_ready(std::chrono::milliseconds limit) const {
        return wait_until(
            [this] {
                const auto s = status();
                return s && (*s)["state"]["code"] == 4 && (*s)["voltage_v"].is_number();
            },
            limit);
    }
    std::string log() const { return read_text(dir_.file(name_ + "-daemon.log")); }
    ChildProcess *daemon() { return daemon_.get(); }
    ChildProcess *chip() { return chip_.get(); }

  private:
    const TempDir &dir_;
    std::string name_;
    std::vector<std::string> daemon_options_;
    std::string pty_;
    std::unique_ptr<ChildProcess> chip_;
    std::unique_ptr<ChildProcess> daemon_;
};

// Makes DIR/flash_data.bin and DIR/flash_meta.bin hold the calibration of the emulated chip: a
// run of rn8209d --simulate calibrates a blank flash against its emulated chip (at the emulator's
// default front end, which rn8209-emu shares) and saves it at SIGTERM. WHY gets the daemon's log
// when it fails.
inline bool make_calibrated_flash(const std::string &dir, std::string *why) {
    const std::string data = dir + "/flash_data.bin";
    const std::string meta = dir + "/flash_meta.bin";
    std::filesystem::remove(data);
    std::filesystem::remove(meta);
    const std::string socket = dir + "/calibrating.sock";
    const std::string log = dir + "/calibrating.log";
    ChildProcess daemon({RN8209D_PROGRAM, "--simulate", "--name", "calibrating", "--socket", socket,
                         "flash_data_file=" + data, "flash_meta_file=" + meta},
                        log);
    bool ok = wait_until(
        [&socket] {
            try {
                rn8209_client::Connection c(socket);
                return c.call({{"cmd", "status"}}, 2s)["snapshot"]["state"]["code"] == 4;
            } catch (const rn8209_client::Error &) {
                return false;
            }
        },
        300s);
    daemon.signal(SIGTERM);
    const std::optional<int> status = daemon.wait(30s);
    ok = ok && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    if (!ok)
        *why = read_text(log);
    return ok;
}

// The calibrated flash shared by the tests of one build: made by the CTest fixture
// tools_calibrated_flash before them, or here under a lock when a test program runs alone.
class CalibratedFlash {
  public:
    static const CalibratedFlash &once() {
        static const CalibratedFlash kFlash;
        return kFlash;
    }
    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }
    bool copy_to(const Meter &meter) const {
        return copy_to(meter.flash_data(), meter.flash_meta());
    }
    bool copy_to(const std::string &data, const std::string &meta) const {
        std::error_code e;
        std::filesystem::copy_file(dir_ + "/flash_data.bin", data,
                                   std::filesystem::copy_options::overwrite_existing, e);
        if (!e)
            std::filesystem::copy_file(dir_ + "/flash_meta.bin", meta,
                                       std::filesystem::copy_options::overwrite_existing, e);
        return !e;
    }

  private:
    CalibratedFlash() : dir_(RN8209_CALIBRATED_FLASH_DIR) {
        std::filesystem::create_directories(dir_);
        const int lock = open((dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        flock(lock, LOCK_EX);
        ok_ = std::filesystem::exists(dir_ + "/flash_data.bin") &&
              std::filesystem::exists(dir_ + "/flash_meta.bin");
        if (!ok_)
            ok_ = make_calibrated_flash(dir_, &why_);
        close(lock);
    }
    std::string dir_;
    bool ok_ = false;
    std::string why_;
};

}  // namespace rn8209_test
