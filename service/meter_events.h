// What the chip thread tells an observer besides its snapshots: every completed rotation and each
// event in the meter's life (a chip reset, a lost chip or port and its return, a calibration, a
// register write, a clear, energy put back, flash trouble). An event log or a load profile
// follows the meter through it.
#pragma once

#include <cstdint>
#include <string>

#include "service/meter_settings.h"
#include "service/snapshot.h"

namespace rn8209_service {

enum class MeterEventKind {
    chip_reset,            // the chip reported a reset; it is programmed again
    checksum_changed,      // the chip's register checksum changed; it is programmed again
    chip_lost,             // the chip stopped answering
    chip_back,             // the chip answers again after a loss of the chip or the port
    port_lost,             // the port vanished or cannot be opened
    port_back,             // the port opened again
    calibration_begun,     // a client opened a calibration session
    calibration_finished,  // the session's calibration is stored and in force
    calibration_aborted,   // the calibration from before the session is put back
    register_written,      // a client wrote a register; detail "NAME=VALUE"
    energy_cleared,        // every energy counter was set to zero and saved
    energy_restored,       // counted energy was put back after the driver started again
    flash_fault,           // the flash needed a workaround or its images could not be written
};

struct MeterEvent {
    MeterEventKind kind;
    int64_t time_ms = 0;  // wall clock, milliseconds since the epoch (UTC)
    std::string detail;   // what the event concerns, when its kind does not say it all
};

// Called on the chip thread; it must not block it for long (a rotation step waits meanwhile).
class MeterObserver {
  public:
    virtual ~MeterObserver() = default;
    // After each full rotation, with the snapshot it published.
    virtual void rotation_completed(const Snapshot &snapshot) = 0;
    virtual void meter_event(const MeterEvent &event) = 0;
};

// The chip thread's side: stamps each event with the wall clock and hands it on.
class MeterEvents {
  public:
    explicit MeterEvents(const MeterPlatform &platform) : platform_(platform) {}

    // Set before the chip thread runs; null: nobody follows.
    void set_observer(MeterObserver *observer) { observer_ = observer; }
    void emit(MeterEventKind kind, std::string detail = {});
    void rotation_completed(const Snapshot &snapshot);

  private:
    const MeterPlatform &platform_;
    MeterObserver *observer_ = nullptr;
};

}  // namespace rn8209_service
