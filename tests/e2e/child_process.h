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

#include "support/exec_program.h"

namespace rn8209_test {

class ChildProcess {
  public:
    // with_stdin: the program reads a pipe that write_stdin feeds, instead of /dev/null.
    ChildProcess(const std::vector<std::string> &argv, const std::string &stderr_path,
                 bool with_stdin = false) {
        std::array<int, 2> out{};
        std::array<int, 2> in_pipe{-1, -1};
        if (pipe2(out.data(), O_CLOEXEC) != 0 ||
            (with_stdin && pipe2(in_pipe.data(), O_CLOEXEC) != 0))
            return;
        pid_ = fork();
        if (pid_ == 0) {
            const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = with_stdin ? in_pipe[0] : open("/dev/null", O_RDONLY);
            dup2(in, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            exec_program(argv);
        }
        close(out[1]);
        stdout_fd_ = out[0];
        if (with_stdin) {
            close(in_pipe[0]);
            stdin_fd_ = in_pipe[1];
        }
    }
    ~ChildProcess() {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_fd_ >= 0)
            close(stdout_fd_);
        if (stdin_fd_ >= 0)
            close(stdin_fd_);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Writes text to the program's standard input (with_stdin only).
    bool write_stdin(const std::string &text) const {
        return stdin_fd_ >= 0 &&
               write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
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
    int stdin_fd_ = -1;
    std::optional<int> status_;
};

}  // namespace rn8209_test
