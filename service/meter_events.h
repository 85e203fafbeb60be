// What the chip thread tells an observer besides its snapshots: every completed rotation and each
// event in the meter's life, as an entry of the event log (history_event.h): a chip reset, a lost
// chip or port and its return, a calibration begun, finished or aborted, a register write, a
// clear, energy put back, flash trouble. The history database follows the meter through it.
#pragma once

#include <optional>
#include <utility>

#include "driver/rn8209_driver.h"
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
    // The counters were set on purpose (a clear): before is what the driver held up to that
    // moment, after what it holds since.
    virtual void counters_replaced(const rn8209_energy_counters_t & /*before*/,
                                   const rn8209_energy_counters_t & /*after*/) {}
    // Adds what the observer keeps to a snapshot about to be published (the day and month
    // energies and the history's health).
    virtual void complete_snapshot(Snapshot & /*snapshot*/) {}
};

// The chip thread's side: stamps each event with the wall clock and hands it on.
class MeterEvents {
  public:
    explicit MeterEvents(const MeterPlatform &platform) : platform_(platform) {}

    // Set before the chip thread runs; null: nobody follows.
    void set_observer(MeterObserver *observer) { observer_ = observer; }
    // An event, carrying the client whose request is running (see CausedBy).
    void emit(EventKind kind, json details = json::object());
    void rotation_completed(const Snapshot &snapshot);
    void counters_replaced(const rn8209_energy_counters_t &before,
                           const rn8209_energy_counters_t &after);
    void complete_snapshot(Snapshot &snapshot);

  private:
    friend class CausedBy;

    const MeterPlatform &platform_;
    MeterObserver *observer_ = nullptr;
    std::optional<ClientIdentity> client_;
};

// While it lives, the events the chip thread emits carry the client whose request it runs.
class CausedBy {
  public:
    CausedBy(MeterEvents &events, ClientIdentity client) : events_(events) {
        events_.client_ = std::move(client);
    }
    ~CausedBy() { events_.client_.reset(); }
    CausedBy(const CausedBy &) = delete;
    CausedBy &operator=(const CausedBy &) = delete;

  private:
    MeterEvents &events_;
};

}  // namespace rn8209_service
