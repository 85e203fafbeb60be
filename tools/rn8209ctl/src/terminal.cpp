// What rn8209ctl needs from the terminal.
#include "tools/rn8209ctl/src/terminal.h"

#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>

namespace rn8209_ctl {

// Turns stop signals into a flag, and reads and writes the terminal with plain system calls. The
// handler only sets stop_requested; ask looks at it between short waits and throws, which needs
// catch_stop_signals to have run. Input beyond the line returned stays in typed for the next ask.
volatile std::sig_atomic_t stop_requested = 0;

namespace {

void on_stop_signal(int) {
    stop_requested = 1;
}

// Bytes typed after the last complete line (a pasted block may hold several answers).
std::string typed;

}  // namespace

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &action, nullptr);
    }
}

bool is_terminal(int fd) {
    return isatty(fd) == 1;
}

bool utf8_terminal() {
    // Comes first because nl_langinfo describes the current locale, and a program starts in the
    // "C" locale.
    std::setlocale(LC_CTYPE, "");
    const char *codeset = nl_langinfo(CODESET);
    return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

void put(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal can interrupt the write before a byte went out, so it is tried again. Other
        // errors end the loop without a report to the caller.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> ask(int fd, const std::string &prompt) {
    put(fd, prompt);
    for (;;) {
        // Buffered lines come before the stop check and the read: after a pasted "1\n2\n" the
        // second call returns "2" without waiting.
        if (const auto end = typed.find('\n'); end != std::string::npos) {
            std::string line = typed.substr(0, end);
            typed.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        if (stop_requested) {
            throw Interrupted{};
        }
        // A bounded wait, so that a signal caught just before it is seen soon after.
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, 250);
        if (ready == 0) {
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        char chunk[512];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of input or a read error; typed text without a closing newline is not returned.
        if (n <= 0) {
            return std::nullopt;
        }
        typed.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace rn8209_ctl
