// The meter: one driver instance run by one thread, the chip thread. Meter is its scheduler: it
// runs the sampling rotation step after step, executes the jobs that clients queued between two
// steps, publishes an immutable snapshot after every rotation, and gives the energy store and
// the chip link their turn (saves, supervision, retries of a lost chip). What each part owns:
// ChipLink the port, the driver's start-up and the link's status; EnergyStore the energy and
// its saves; SnapshotBuilder the snapshots' contents; CalibrationSession the calibration.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "driver/rn8209_driver.h"
#include "service/calibration_session.h"
#include "service/chip_link.h"
#include "service/energy_store.h"
#include "service/meter_events.h"
#include "service/meter_settings.h"
#include "service/snapshot.h"
#include "service/snapshot_builder.h"

namespace rn8209_service {

class Meter {
  public:
    using Job = std::function<void(Meter &)>;

    Meter(MeterSettings settings, MeterPlatform platform);
    ~Meter();
    Meter(const Meter &) = delete;
    Meter &operator=(const Meter &) = delete;

    // ---- From any thread ----

    // Queues a job for the chip thread; it runs between two steps of the rotation.
    void post(Job job);
    // The latest snapshot; never waits for the chip.
    std::shared_ptr<const Snapshot> snapshot() const { return std::atomic_load(&snapshot_); }
    // Called on the chip thread after every published snapshot.
    void set_publish_listener(std::function<void()> listener) { listener_ = std::move(listener); }
    // Follows every rotation and event on the chip thread; set before run (null: nobody).
    void set_observer(MeterObserver *observer) { events_.set_observer(observer); }
    // Asks run() to return after the step in progress.
    void request_stop();
    // Bumped by the chip thread as it makes progress (for a watchdog).
    uint64_t heartbeat() const { return heartbeat_.load(); }

    // ---- The chip thread ----

    // Start-up, then ticks until request_stop, then shut_down.
    void run();
    // Opens the port and starts the driver (blank flash: uncalibrated).
    void start_up();
    // One unit of work: a rotation when ready, else a wait for jobs and a due retry; then the
    // save and the supervision when due.
    void tick();
    // Saves the energy and ends a calibration session (putting back the calibration in force).
    void shut_down();

    // ---- Jobs (run on the chip thread) ----

    const MeterSettings &settings() const { return settings_; }
    // The driver instance, to read; its parts change it.
    const rn8209_t &instance() const { return inst_; }
    ChipLink &link() { return link_; }
    EnergyStore &store() { return store_; }
    CalibrationSession &calibration() { return calibration_; }
    // What the observer is told; a job's events carry its client through CausedBy.
    MeterEvents &events() { return events_; }
    // A calibration session is open: the rotation pauses.
    bool calibrating() const { return calibration_.open(); }
    // The counters a reader may see now, with their kWh: nothing while calibrating or while the
    // driver reports no energy.
    std::optional<rn8209_energy_counters_t> energy_counters() const;
    // Publishes a snapshot of the present state now.
    void publish();

  private:
    // The rotation may run: no calibration, the driver ready and the chip answering.
    bool measuring() const { return !calibrating() && link_.ready(); }
    void run_jobs();
    void wait_for_jobs(std::chrono::milliseconds limit);
    void rotation();
    uint8_t tariff_now() const;

    MeterSettings settings_;
    MeterPlatform platform_;
    rn8209_t inst_{};
    MeterEvents events_{platform_};
    EnergyStore store_{inst_, settings_, platform_, events_};
    ChipLink link_{inst_, settings_, platform_, store_, events_, [this] { publish(); }};
    SnapshotBuilder snapshots_{settings_, platform_};
    CalibrationSession calibration_{settings_, link_, store_, events_, [this] { publish(); }};

    mutable std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::deque<Job> jobs_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> heartbeat_{0};
    std::function<void()> listener_;
    std::shared_ptr<const Snapshot> snapshot_;

    RotationCount rotations_;
    uint64_t last_publish_ms_ = 0;
};

}  // namespace rn8209_service
