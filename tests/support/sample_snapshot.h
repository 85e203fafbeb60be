// Snapshots as the daemon sends them, built from the API's record, for the unit tests of the API
// and the tools. Every number of the ready snapshot is distinct and at the resolution of its JSON
// text, so that a value read from the wrong place shows and a round trip gives it back exactly.
#pragma once

#include "api/snapshot.h"

namespace rn8209_test {

inline rn8209_api::EnergyBlock energy_block(double base) {
    return {base + 0.1,
            base + 0.2,
            base + 0.3,
            base + 0.4,
            {base + 0.5, base + 0.6, base + 0.7, base + 0.8}};
}

inline rn8209_api::Snapshot ready_snapshot() {
    rn8209_api::Snapshot s;
    s.name = "meter";
    s.time_ms = 1797848130250;  // 2026-12-21T10:15:30.250Z
    s.state = rn8209_api::kReadyStateCode;
    s.device_id = 8521984;
    s.chip_status = rn8209_api::ChipStatus::ok;
    s.checksum_ok = true;
    s.link_failures = 3;
    s.voltage_v = 220.01;
    s.current_a = 5.0002;
    s.frequency_hz = 50.0;
    s.active_power_w = 1100.1;
    s.reactive_power_var = 1.25;
    s.apparent_power_va = 1100.2;
    s.power_factor = 0.99;
    s.tariff = 2;
    s.energy = rn8209_api::Energies{energy_block(100), energy_block(10), energy_block(20),
                                    energy_block(30), energy_block(40)};
    s.saved_at_ms = 1797848100000;  // 2026-12-21T10:15:00.000Z
    s.flash = rn8209_api::FlashReport{true, 5, 77, 6, 7, 8};
    s.rotation_count = 1234;
    s.rotation_ms = 1700.5;
    return s;
}

// A ready meter of a daemon that keeps a history: the day and month energies (every value
// distinct from the others and from the snapshot's) and the database's health.
inline rn8209_api::Snapshot snapshot_with_history() {
    rn8209_api::Snapshot s = ready_snapshot();
    const auto energies = [](double base) {
        return rn8209_api::Energies{energy_block(base), energy_block(base + 1),
                                    energy_block(base + 2), energy_block(base + 3),
                                    energy_block(base + 4)};
    };
    s.energy_periods =
        rn8209_api::PeriodEnergies{energies(200), energies(210), energies(220), energies(230)};
    s.history =
        rn8209_api::HistoryReport{"moved_aside",
                                  "/var/lib/rn8209/ttyAMA1/history.db",
                                  "it is not a history database",
                                  "/var/lib/rn8209/ttyAMA1/history.db.damaged-20261221T101500Z",
                                  11,
                                  12,
                                  13,
                                  14,
                                  15,
                                  16,
                                  1797848125000};
    return s;
}

// The meter with a blank flash: no value it can vouch for.
inline rn8209_api::Snapshot uncalibrated_snapshot() {
    rn8209_api::Snapshot s = ready_snapshot();
    s.state = 2;
    for (const rn8209_api::MeasuredValue &value : rn8209_api::kMeasuredValues)
        s.*value.member = std::nullopt;
    s.tariff.reset();
    s.energy.reset();
    s.saved_at_ms.reset();
    return s;
}

}  // namespace rn8209_test
