// The meter's history as the chip thread makes it: a MeterObserver that feeds the load profile's
// aggregator at every completed rotation and hands the rows it closes to the history store and
// to the day and month energies, watches the voltage and the current against their limits, and
// writes every event of the meter's life to the event log and the daemon's log (journal). Each
// snapshot gets the energy of today, yesterday, this month and last month and the database's
// health. Without a store (no history kept) the events and the limits still go to the log.
//
// Runs on the chip thread, and never waits there for the disk (the store's writer thread
// writes); start and finish run on the main thread before the chip thread starts and after it
// ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/energy_periods.h"
#include "service/history_store.h"
#include "service/limit_watch.h"
#include "service/meter.h"
#include "service/profile_aggregator.h"

namespace rn8209_service {

struct RecorderSettings {
    std::string name = "meter";                 // in log lines
    std::chrono::seconds profile_interval{60};  // valid for the aggregator
    double voltage_low_v = 198;
    double voltage_high_v = 242;
    std::optional<double> current_limit_a;  // nothing: the current is not watched
    // Wall clock (UTC ms) of the start and stop; empty: the system clock.
    std::function<int64_t()> wall_clock_ms;
};

class HistoryRecorder final : public MeterObserver {
  public:
    // store: the history database, or null when the daemon keeps none. Takes the day and month
    // energies the store holds (a query, which opens the store's read connection).
    HistoryRecorder(Meter &meter, HistoryStore *store, RecorderSettings settings);

    // Before the chip thread runs: the start event with its details.
    void start(json details);
    // After the chip thread ended: the open profile row, the excursions in progress and the
    // stop event with its details.
    void finish(json details);

    void rotation_completed(const Snapshot &snapshot) override;
    void meter_event(const HistoryEvent &event) override;
    void counters_replaced(const rn8209_energy_counters_t &before,
                           const rn8209_energy_counters_t &after) override;
    void complete_snapshot(Snapshot &snapshot) override;

  private:
    int64_t now_ms() const;
    // Into the log and the event log.
    void record(const HistoryEvent &event);
    // The rows the aggregator closed, to the store and the day and month energies.
    void hand_over_rows();

    Meter &meter_;
    HistoryStore *store_;
    RecorderSettings settings_;
    std::vector<LimitWatch> limits_;
    // With a store only.
    std::optional<ProfileAggregator> aggregator_;
    std::optional<EnergyPeriods> periods_;
    std::vector<ProfileRow> closed_;  // the aggregator's output, reused
};

}  // namespace rn8209_service
