// Makes the meter's snapshots from the link, the energy store and the rotation: every measured
// value only while the chip answers, the driver is ready and a whole rotation ran since it
// started; the energy only while the driver reports it and no calibration holds the meter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "service/chip_link.h"
#include "service/energy_store.h"
#include "service/meter_events.h"
#include "service/meter_settings.h"
#include "service/snapshot.h"

namespace rn8209_service {

// The rotations the chip thread completed.
struct RotationCount {
    uint64_t count = 0;
    double last_duration_ms = 0;
};

// What the scheduler (Meter) knows beside the link and the store when it publishes.
struct SchedulerState {
    bool calibrating = false;       // a calibration session is open
    std::optional<uint8_t> tariff;  // the tariff in force; nothing without a tariff table
    RotationCount rotations;
};

class SnapshotBuilder {
  public:
    SnapshotBuilder(const MeterSettings &settings, const MeterPlatform &platform)
        : settings_(settings), platform_(platform) {}

    // The snapshot before the start-up: the meter's name and the time, nothing measured.
    std::shared_ptr<const Snapshot> initial() const;
    // The next snapshot (its sequence number one above the last one's), completed by the
    // observer of the events.
    std::shared_ptr<const Snapshot> build(const ChipLink &link, EnergyStore &store,
                                          const SchedulerState &scheduler, MeterEvents &events);

  private:
    const MeterSettings &settings_;
    const MeterPlatform &platform_;
    uint64_t sequence_ = 0;
};

}  // namespace rn8209_service
