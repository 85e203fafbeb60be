// A program started for a test, with its standard output on a pipe and its standard error in a
// file; killed when the object goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rn8209_test {

class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string> &argv, const std::string &stderr_path) {
        std::array<int, 2> out{};
        if (pipe2(out.data(), O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        stdout_fd_ = out[0];
    }
    ~ChildProcess() {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_fd_ >= 0)
            close(stdout_fd_);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }
    void signal(int sig) const {
        if (running())
            kill(pid_, sig);
    }

    // The first line the program writes to standard output (without its newline), or nothing
    // when none comes within the time limit.
    std::optional<std::string> read_line(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdout_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char c = 0;
            if (read(stdout_fd_, &c, 1) != 1)
                return std::nullopt;
            if (c == '\n')
                return line;
            line += c;
        }
        return std::nullopt;
    }

    // Everything the program writes to standard output until it closes it or the limit passes.
    std::string read_all(std::chrono::milliseconds limit) {
        std::string text;
        for (std::optional<std::string> line; (line = read_line(limit));)
            text += *line + "\n";
        return text;
    }

    // The exit status (as waitpid reports it) once the program has ended, or nothing when it
    // is still running after the time limit.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_ && pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
            } else if (std::chrono::steady_clock::now() >= deadline) {
                break;
            } else {
                const timespec pause{0, 10'000'000};
                nanosleep(&pause, nullptr);
            }
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::optional<int> status_;
};

}  // namespace rn8209_test
