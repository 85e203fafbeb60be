// A terminal as an operator has it: a tmux server of its own with one window running a plain
// shell, typed into with send-keys and read with capture-pane.
#pragma once

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/run_program.h"

namespace rn8209_test {

class TmuxScreen {
  public:
    // SOCKET: the tmux server's own socket file; the window is COLUMNS x ROWS.
    explicit TmuxScreen(const std::string &socket, int columns = 110, int rows = 32)
        : socket_(socket) {
        run({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows), "env",
             "-i", "PATH=/usr/bin:/bin", "TERM=xterm-256color", "LANG=C", "PS1=$ ", "bash",
             "--norc", "--noprofile"});
        run({"set-option", "-g", "history-limit", "20000"});
    }
    ~TmuxScreen() { run({"kill-server"}); }
    TmuxScreen(const TmuxScreen &) = delete;
    TmuxScreen &operator=(const TmuxScreen &) = delete;

    ProgramRun run(std::vector<std::string> args) const {
        args.insert(args.begin(), {TMUX_PROGRAM, "-S", socket_});
        return rn8209_test::run_program(args);
    }
    // Types TEXT as it is, or presses the key NAME ("Enter", "C-c").
    void type(const std::string &keys) const { run({"send-keys", "-l", keys}); }
    void key(const std::string &name) const { run({"send-keys", name}); }
    // The visible screen, and everything the window showed since it started.
    std::string screen() const { return run({"capture-pane", "-p", "-J"}).out; }
    std::string history() const { return run({"capture-pane", "-p", "-J", "-S", "-"}).out; }
    std::string format(const std::string &what) const {
        std::string out = run({"display-message", "-p", what}).out;
        return out.substr(0, out.find('\n'));
    }
    // Waits until the screen matches PATTERN; the screen last seen.
    std::pair<bool, std::string> wait_screen(const std::regex &pattern,
                                             std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string seen;
        while (std::chrono::steady_clock::now() < deadline) {
            seen = screen();
            if (std::regex_search(seen, pattern))
                return {true, seen};
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return {false, seen};
    }
    // Waits until the last line of the screen is PROMPT with nothing typed after it; the screen
    // last seen.
    std::pair<bool, std::string> wait_prompt(const std::string &prompt,
                                             std::chrono::seconds limit) const {
        const std::string wanted = prompt.substr(0, prompt.find_last_not_of(' ') + 1);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string seen;
        while (std::chrono::steady_clock::now() < deadline) {
            seen = screen();
            const auto end = seen.find_last_not_of(" \n");
            if (end != std::string::npos) {
                const auto start = seen.rfind('\n', end);
                const std::string last =
                    seen.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start + 1));
                if (last.size() >= wanted.size() &&
                    last.compare(last.size() - wanted.size(), wanted.size(), wanted) == 0)
                    return {true, seen};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {false, seen};
    }

  private:
    std::string socket_;
};

}  // namespace rn8209_test
