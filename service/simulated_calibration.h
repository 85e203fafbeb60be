// The first run of a simulated meter: the full calibration sequence against the emulated
// chip's true operating point, so that a blank flash shows real values at once.
#pragma once

#include <functional>

#include "emulator/rn8209_emulator.h"
#include "emulator/simulated/simulated_chip.h"
#include "service/meter.h"

namespace rn8209_service {

inline constexpr double kSimulatedVolts = 220.0;
inline constexpr double kSimulatedRatedAmps = 5.0;
inline constexpr uint32_t kSimulatedPulsesPerKwh = 3200;
// The operating point a simulated meter runs at after its calibration.
using rn8209_sim::kSimulatedPoint;

// The client id the daemon itself holds the calibration session with.
inline constexpr uint64_t kDaemonClient = 1;

using ApplyPoint = std::function<void(const rn8209_emu_operating_point_t &)>;

// Runs on the chip thread: begin, every procedure at the load it needs (apply sets the emulated
// chip's operating point) with the true values as references, finish; the chip is left at
// kSimulatedPoint. False, logged, when a step failed (the session is then aborted).
bool calibrate_simulated_chip(Meter &meter, const ApplyPoint &apply);

}  // namespace rn8209_service
