// What the chip thread tells an observer besides its snapshots: every completed rotation and each
// event in the meter's life, as an entry of the event log (history_event.h): a chip reset, a lost
// chip or port and its return, a calibration begun, finished or aborted, a register write, a
// clear, energy put back, flash trouble. The history database follows the meter through it.
#pragma once

#include "service/history_event.h"
#include "service/json.h"
#include "service/meter_settings.h"
#include "service/snapshot.h"

namespace rn8209_service {

// Called on the chip thread; it must not block it for long (a rotation step waits meanwhile).
class MeterObserver {
  public:
    virtual ~MeterObserver() = default;
    // After each full rotation, with the snapshot it published.
    virtual void rotation_completed(const Snapshot &snapshot) = 0;
    virtual void meter_event(const HistoryEvent &event) = 0;
};

// The chip thread's side: stamps each event with the wall clock and hands it on.
class MeterEvents {
  public:
    explicit MeterEvents(const MeterPlatform &platform) : platform_(platform) {}

    // Set before the chip thread runs; null: nobody follows.
    void set_observer(MeterObserver *observer) { observer_ = observer; }
    void emit(EventKind kind, json details = json::object());
    void rotation_completed(const Snapshot &snapshot);

  private:
    const MeterPlatform &platform_;
    MeterObserver *observer_ = nullptr;
};

}  // namespace rn8209_service
