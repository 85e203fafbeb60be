// The emulated chip's pump thread: it alone uses the emulator once started.
#include "emulator/simulated/simulated_chip.h"

#include <poll.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace rn8209_sim {

namespace {

constexpr int kPollMs = 2;

void pause_ms(int ms) {
    const timespec wait{0, static_cast<long>(ms) * 1000000L};
    nanosleep(&wait, nullptr);
}

}  // namespace

SimulatedChip::~SimulatedChip() {
    stop();
}

bool SimulatedChip::start(const rn8209_emu_operating_point_t &point, const char *program) {
    std::array<char, 128> path{};
    const int master = rn8209_emu_pty_open(path.data(), path.size());
    if (master < 0) {
        std::fprintf(stderr, "%s: cannot open a pseudo-terminal for the emulated chip: %s\n",
                     program, std::strerror(-master));
        return false;
    }
    rn8209_emu_t *emu = rn8209_emu_create();
    if (emu == nullptr) {
        std::fprintf(stderr, "%s: cannot create the emulated chip\n", program);
        rn8209_emu_pty_close(master);
        return false;
    }
    rn8209_emu_set_operating_point(emu, &point);
    point_ = point;
    master_fd_ = master;
    port_ = path.data();
    stopping_ = false;
    // From here on the emulator belongs to the pump thread.
    thread_ = std::thread([this, emu] { pump_until_stopped(emu); });
    return true;
}

void SimulatedChip::stop() {
    if (!thread_.joinable())
        return;
    stopping_ = true;
    thread_.join();
    rn8209_emu_pty_close(master_fd_);
    master_fd_ = -1;
}

void SimulatedChip::set_operating_point(const rn8209_emu_operating_point_t &point) {
    const std::lock_guard lock(point_mutex_);
    point_ = point;
    pending_point_ = point;
}

rn8209_emu_operating_point_t SimulatedChip::operating_point() {
    const std::lock_guard lock(point_mutex_);
    return point_;
}

void SimulatedChip::pump_until_stopped(rn8209_emu_t *emu) {
    while (!stopping_) {
        {
            const std::lock_guard lock(point_mutex_);
            if (pending_point_) {
                rn8209_emu_set_operating_point(emu, &*pending_point_);
                pending_point_.reset();
            }
        }
        pollfd p{master_fd_, POLLIN, 0};
        const int ready = poll(&p, 1, kPollMs);
        rn8209_emu_pty_pump(emu, master_fd_);
        // A hung-up line makes poll return at once; keep the thread from spinning on it.
        if (ready > 0 && (p.revents & POLLIN) == 0)
            pause_ms(kPollMs);
    }
    rn8209_emu_destroy(emu);
}

}  // namespace rn8209_sim
