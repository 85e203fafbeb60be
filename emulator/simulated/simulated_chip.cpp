// The emulated chip's pump thread: it alone uses the emulator once started.
#include "emulator/simulated/simulated_chip.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace rn8209_sim {

// Only channel A is described. The phase angle is shown as its cosine, so 60 and -60 degrees both
// read "PF 0.5" and lead or lag is lost.
std::string describe(const rn8209_emu_operating_point_t &point) {
    char text[96];
    std::snprintf(text, sizeof text, "%g V, %g A, PF %g, %g Hz", point.voltage, point.current_a,
                  std::cos(point.phi_deg * std::numbers::pi / 180.0), point.frequency);
    return text;
}

SimulatedChip::~SimulatedChip() {
    stop();
}

bool SimulatedChip::start(const rn8209_emu_operating_point_t &point, const char *program,
                          ChipLine line) {
    std::array<char, 128> path{};
    const int master = rn8209_emu_pty_open(path.data(), path.size());
    if (master < 0) {
        // A failed open returns the negated errno, hence the sign change before strerror.
        std::fprintf(stderr, "%s: cannot open a pseudo-terminal for the emulated chip: %s\n",
                     program, std::strerror(-master));
        return false;
    }
    rn8209_emu_t *emu = rn8209_emu_create();
    // The pipe is made only once the emulator exists, and both its ends are non-blocking, so
    // neither draining it nor waking the pump can hang.
    if (emu == nullptr || pipe2(wake_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "%s: cannot create the emulated chip\n", program);
        rn8209_emu_destroy(emu);
        rn8209_emu_pty_close(master);
        return false;
    }
    rn8209_emu_set_operating_point(emu, &point);
    // The line runs at the serial link's rate, so bytes take their real time.
    rn8209_emu_set_baud(emu, line.baud);
    rn8209_emu_set_parity(emu, line.parity);
    point_ = point;
    master_fd_ = master;
    port_ = path.data();
    // Cleared so that a chip that was stopped can be started again.
    stopping_ = false;
    // From here on the emulator belongs to the pump thread.
    thread_ = std::thread([this, emu] { pump_until_stopped(emu); });
    return true;
}

void SimulatedChip::stop() {
    // A thread that never started or was already joined leaves nothing to do, so the destructor
    // may follow an explicit stop.
    if (!thread_.joinable())
        return;
    // The flag is set before the wake byte, so the pump sees it once it wakes. The descriptors are
    // closed only after the join, because the pump polls and reads them until it ends.
    stopping_ = true;
    wake_pump();
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    wake_ = {-1, -1};
    rn8209_emu_pty_close(master_fd_);
    master_fd_ = -1;
}

void SimulatedChip::set_operating_point(const rn8209_emu_operating_point_t &point) {
    {
        const std::lock_guard lock(point_mutex_);
        point_ = point;
        pending_point_ = point;
    }
    wake_pump();
}

rn8209_emu_operating_point_t SimulatedChip::operating_point() {
    const std::lock_guard lock(point_mutex_);
    return point_;
}

void SimulatedChip::wake_pump() {
    const uint8_t wake = 1;
    // Only an interrupted write is retried. If the pipe is full the byte may be dropped, since
    // those already in it will wake the pump.
    while (write(wake_[1], &wake, 1) < 0 && errno == EINTR) {
    }
}

// Sleeps until the serial link writes, a reply byte comes due or a wake byte arrives.
void SimulatedChip::pump_until_stopped(rn8209_emu_t *emu) {
    while (!stopping_) {
        {
            const std::lock_guard lock(point_mutex_);
            if (pending_point_) {
                rn8209_emu_set_operating_point(emu, &*pending_point_);
                pending_point_.reset();
            }
        }
        // The -1 sets no limit of its own; the wait still ends when the next queued byte is due.
        const int ready = rn8209_emu_pty_wait(emu, master_fd_, wake_[0], -1);
        std::array<uint8_t, 16> wakes{};
        if (ready > 0) {
            // Draining comes before the loop rechecks the flag and the pending point, so a request
            // made after the drain leaves its byte in the pipe and the next wait returns at once.
            while (read(wake_[0], wakes.data(), wakes.size()) > 0) {
            }
        }
        rn8209_emu_pty_pump(emu, master_fd_);
    }
    rn8209_emu_destroy(emu);
}

}  // namespace rn8209_sim
