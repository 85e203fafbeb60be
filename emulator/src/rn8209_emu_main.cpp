// rn8209-emu: the emulated chip on a pseudo-terminal, configured from the command line and
// adjusted at run time through standard input.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "emu_cli.h"
#include "emulator/rn8209_emulator.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_signal(int) {
    stop_requested = 1;
}

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Replaces an old symbolic link at path, but never a regular file.
bool make_link(const char *target, const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        unlink(path.c_str());
    return symlink(target, path.c_str()) == 0;
}

void run_command(rn8209_emu_t *emu, rn8209_emu_cli::Settings &settings, const std::string &line) {
    using rn8209_emu_cli::CommandKind;
    const rn8209_emu_cli::Command c = rn8209_emu_cli::parse_command(line, settings);
    switch (c.kind) {
        case CommandKind::changed:
            rn8209_emu_cli::apply(emu, settings, c.group);
            break;
        case CommandKind::show:
            std::fputs(rn8209_emu_cli::show(emu).c_str(), stdout);
            break;
        case CommandKind::reset:
            rn8209_emu_reset(emu);
            break;
        case CommandKind::help:
            std::fputs(rn8209_emu_cli::usage().c_str(), stdout);
            break;
        case CommandKind::error:
            std::fprintf(stderr, "rn8209-emu: %s\n", c.message.c_str());
            break;
        case CommandKind::none:
            break;
    }
    std::fflush(stdout);
}

// Takes what stdin has and runs each complete line; false at end of input, where a last line
// without its line feed still runs.
bool read_commands(rn8209_emu_t *emu, rn8209_emu_cli::Settings &settings, std::string &pending) {
    std::array<char, 512> buf{};
    const ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        if (!pending.empty())
            run_command(emu, settings, pending);
        pending.clear();
        return false;
    }
    if (n < 0)
        return true;
    pending.append(buf.data(), static_cast<size_t>(n));
    for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
        run_command(emu, settings, pending.substr(0, eol));
        pending.erase(0, eol + 1);
    }
    return true;
}

bool stdin_ready() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

// Sleeps until the driver writes, the line has a byte due, a command arrives or a signal stops
// the program: an idle chip costs no CPU. The wait wakes at least once a second, in case the
// stop signal came just before it began.
int serve(rn8209_emu_t *emu, int master, rn8209_emu_cli::Settings &settings) {
    std::string pending;
    bool stdin_open = true;
    while (stop_requested == 0) {
        const int ready = rn8209_emu_pty_wait(emu, master, stdin_open ? STDIN_FILENO : -1, 1000);
        if (ready < 0 && ready != -EINTR) {
            std::fprintf(stderr, "rn8209-emu: poll: %s\n", std::strerror(-ready));
            return 1;
        }
        rn8209_emu_pty_pump(emu, master);
        if (stdin_open && ready > 0 && stdin_ready())
            stdin_open = read_commands(emu, settings, pending);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    rn8209_emu_cli::Options options;
    std::string error;
    if (!rn8209_emu_cli::parse_arguments(argc, argv, options, error)) {
        std::fprintf(stderr, "rn8209-emu: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(rn8209_emu_cli::usage().c_str(), stdout);
        return 0;
    }
    rn8209_emu_t *emu = rn8209_emu_create();
    if (emu == nullptr) {
        std::fputs("rn8209-emu: out of memory\n", stderr);
        return 1;
    }
    rn8209_emu_cli::apply_all(emu, options.settings);

    std::array<char, 128> slave{};
    const int master = rn8209_emu_pty_open(slave.data(), slave.size());
    if (master < 0) {
        std::fprintf(stderr, "rn8209-emu: cannot open a pseudo-terminal: %s\n",
                     std::strerror(-master));
        rn8209_emu_destroy(emu);
        return 1;
    }
    int result = 0;
    if (!options.link_path.empty() && !make_link(slave.data(), options.link_path)) {
        std::fprintf(stderr, "rn8209-emu: cannot link %s: %s\n", options.link_path.c_str(),
                     std::strerror(errno));
        result = 1;
    } else {
        install_signal_handlers();
        std::printf("%s\n", slave.data());
        std::fflush(stdout);
        result = serve(emu, master, options.settings);
        if (!options.link_path.empty())
            unlink(options.link_path.c_str());
    }
    rn8209_emu_pty_close(master);
    rn8209_emu_destroy(emu);
    return result;
}
