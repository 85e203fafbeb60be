// An emulated RN8209 chip on a pseudo-terminal, served by a thread of its own.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "emulator/rn8209_emulator.h"

namespace rn8209_host {

class SimulatedChip {
  public:
    SimulatedChip() = default;
    ~SimulatedChip();
    SimulatedChip(const SimulatedChip &) = delete;
    SimulatedChip &operator=(const SimulatedChip &) = delete;

    // Opens the pty and starts the chip at the operating point. False, with the reason on
    // standard error, when that fails.
    bool start(const rn8209_emu_operating_point_t &point);
    // Stops the thread and closes the pty.
    void stop();

    // The terminal the serial link opens; stays valid until stop.
    char *port() { return port_.data(); }

  private:
    void pump_until_stopped(rn8209_emu_t *emu);

    std::string port_;
    int master_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace rn8209_host
