// An emulated RN8209 chip on a pseudo-terminal, served by a thread of its own: the chip behind
// the --simulate option of the programs.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "emulator/rn8209_emulator.h"

namespace rn8209_sim {

// The operating point of the programs' --simulate: 220 V, 5 A, power factor 1, 50 Hz.
inline constexpr rn8209_emu_operating_point_t kSimulatedPoint = {220.0, 5.0, 0.0, 0.0, 50.0};

// An operating point as the programs show it: "220 V, 5 A, PF 1, 50 Hz".
std::string describe(const rn8209_emu_operating_point_t &point);

// The chip's line: the rate and parity the serial link is set to (9600, none by default).
struct ChipLine {
    uint32_t baud = 9600;
    rn8209_emu_parity_t parity = RN8209_EMU_PARITY_NONE;
};

class SimulatedChip {
  public:
    SimulatedChip() = default;
    ~SimulatedChip();
    SimulatedChip(const SimulatedChip &) = delete;
    SimulatedChip &operator=(const SimulatedChip &) = delete;

    // Opens the pty and starts the chip at the operating point on that line. False, with the
    // reason on standard error after "program: ", when that fails.
    bool start(const rn8209_emu_operating_point_t &point, const char *program, ChipLine line = {});
    // Stops the thread and closes the pty.
    void stop();

    // The terminal the serial link opens; stays valid until stop.
    char *port() { return port_.data(); }

    // Applies a new operating point; the pump thread hands it to the chip before its next
    // frame. Safe from any thread.
    void set_operating_point(const rn8209_emu_operating_point_t &point);
    // The operating point in force.
    rn8209_emu_operating_point_t operating_point();

  private:
    void pump_until_stopped(rn8209_emu_t *emu);
    void wake_pump();

    std::string port_;
    int master_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex point_mutex_;
    rn8209_emu_operating_point_t point_{};
    std::optional<rn8209_emu_operating_point_t> pending_point_;
    std::array<int, 2> wake_{-1, -1};  // a pipe whose bytes wake the pump thread (stop, new point)
    std::thread thread_;
};

}  // namespace rn8209_sim
