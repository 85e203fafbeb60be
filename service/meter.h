// The meter: one driver instance run by one thread. The thread runs the sampling rotation step
// after step, executes the jobs that clients queued between two steps, publishes an immutable
// snapshot after every rotation, saves the energy, supervises the chip and brings it back after
// a lost port or a silent chip.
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
#include <string>

#include "driver/rn8209_driver.h"
#include "service/snapshot.h"
#include "service/tariff_schedule.h"
#include "service/wall_clock.h"

namespace rn8209_service {

class CalibrationSession;

// How the meter reaches its platform.
struct MeterPlatform {
    // Binds the serial, sleep, CRC and flash hooks and the flash geometry into a cleared instance.
    void (*bind)(rn8209_t *inst) = nullptr;
    // Opens the chip's port: 0 or a negative error number. Called again after a loss.
    std::function<int()> open_port;
    std::function<void()> close_port;
    // True when the port itself vanished (not just a silent chip); may be empty.
    std::function<bool()> port_lost;
    // Makes what the driver wrote to the flash durable (the image files); false when that failed.
    std::function<bool()> persist;
    // Throws away what the driver wrote to the flash since the last persist (the images are
    // read again).
    std::function<void()> revert;
    // True when an image file was refused at start, so that no save reaches the disk; may be
    // empty (the images can be saved).
    std::function<bool()> store_refused;
    // Wall-clock time, for the snapshot's time stamps and the tariff table.
    std::function<std::chrono::system_clock::time_point()> wall_clock = wall_clock_now;
};

struct MeterSettings {
    std::string name = "meter";
    rn8209_config_t config{};
    std::chrono::milliseconds save_interval{60000};
    std::optional<TariffSchedule> tariffs;
    std::chrono::milliseconds supervision_interval{30000};
    std::chrono::milliseconds idle_snapshot_interval{1000};
    std::chrono::milliseconds first_retry{1000};
    std::chrono::milliseconds longest_retry{30000};
};

// The start-up configuration for the nominal front end (voltage gain 2, current gain 8, 0.2 V of
// voltage signal at 220 V, 1 mV of current signal per ampere).
rn8209_config_t default_meter_config();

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

    rn8209_t &instance() { return inst_; }
    const MeterSettings &settings() const { return settings_; }
    ChipStatus chip_status() const { return chip_status_; }
    // Saves the energy when it changed since the last save; false when that failed or the
    // meter holds no energy (state not ready).
    bool save();
    std::optional<int64_t> saved_at_ms() const { return saved_at_ms_; }
    // The energies of the pulse counters; nothing while the driver reports none.
    std::optional<std::array<EnergyBlock, 5>> energy() const;
    // Clears every energy counter and saves; false when the driver refused.
    bool clear_energy();
    // Register access by row, value as an unsigned integer.
    bool read_register(rn8209_reg_id_t id, uint32_t *value);
    bool write_register(rn8209_reg_id_t id, uint32_t value);
    // Publishes a snapshot of the present state now.
    void publish();
    // Re-reads the pulse counters' energies into the instance (after the record was replaced).
    void refresh_energy_values();
    // Starts the driver again, keeping the pulses counted in memory. chip_was_reset: its
    // counter started again from zero with default settings, so what it counted before this
    // start is not taken.
    bool restart_keeping_energy(bool chip_was_reset);
    // Calls the platform's persist; logs a failure.
    bool persist();
    // Calls the platform's revert and starts the chip again from the reverted flash.
    void revert_flash();
    // Puts a record's counters back after the driver started afresh (a calibration wrote a
    // fresh record) and saves them.
    void restore_energy(const rn8209_energy_record_t &record);
    // A calibration session is open: the rotation pauses.
    void set_calibrating(bool calibrating) { calibrating_ = calibrating; }
    bool calibrating() const { return calibrating_; }
    // Takes the driver's state after rn8209_init: the energy baseline, the chip's identity.
    void after_start();
    CalibrationSession &calibration() { return *calibration_; }

  private:
    void run_jobs();
    void wait_for_jobs(std::chrono::milliseconds limit);
    void rotation();
    void supervise();
    void chip_lost();
    void retry_chip();
    void set_chip_status(ChipStatus status);
    // The driver's flash trouble for the snapshot; logs a counter the first time it moves.
    FlashReport flash_report();
    uint64_t now_ms() const;
    int64_t wall_ms() const;
    uint8_t tariff_now() const;

    MeterSettings settings_;
    MeterPlatform platform_;
    rn8209_t inst_{};

    mutable std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::deque<Job> jobs_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> heartbeat_{0};
    std::function<void()> listener_;
    std::shared_ptr<const Snapshot> snapshot_;

    ChipStatus chip_status_ = ChipStatus::starting;
    bool port_open_ = false;
    bool calibrating_ = false;
    std::optional<uint32_t> device_id_;
    std::optional<bool> checksum_ok_;
    rn8209_energy_record_t persisted_{};
    bool energy_loaded_ = false;
    std::optional<int64_t> saved_at_ms_;
    uint64_t rotation_count_ = 0;
    double rotation_ms_ = 0;
    uint64_t last_save_ms_ = 0;
    uint64_t last_supervision_ms_ = 0;
    uint64_t last_publish_ms_ = 0;
    uint64_t next_retry_ms_ = 0;
    std::chrono::milliseconds retry_delay_{0};
    uint64_t published_ = 0;
    bool values_fresh_ = false;                      // a whole rotation ran since the last start
    std::optional<rn8209_energy_record_t> carried_;  // counted in memory when the chip was lost
    std::unique_ptr<CalibrationSession> calibration_;
    // The driver's flash counters when this meter was made, and which of them were logged.
    rn8209_flash_faults_t faults_at_start_ = rn8209_flash_faults;
    std::array<bool, 4> fault_logged_{};
};

}  // namespace rn8209_service
