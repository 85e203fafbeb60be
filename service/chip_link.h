// The link to the chip: the port, the driver's start-up, the link's status with its back-off
// after a lost port or a silent chip, and the chip's supervision: after every rotation a check
// of the chip's reset indication and register checksum decides whether the rotation's values
// stand; a reset or a changed checksum is programmed again, with the values null and the state
// saying why until a rotation reads the chip with its calibration in force. Register access and
// the rotation's steps go through it, so that a failed step is seen as a lost chip, and every
// frame passes its tap (line_tap.h), so that a reset indication is seen whichever read met it.
// Runs on the chip thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "driver/rn8209_driver.h"
#include "service/energy_store.h"
#include "service/line_tap.h"
#include "service/meter_events.h"
#include "service/meter_settings.h"
#include "service/snapshot.h"

namespace rn8209_service {

class ChipLink {
  public:
    // Why a ready driver shows no values yet: what the snapshot's state says.
    enum class Pending { starting, chip_reset, registers_changed };
    // What the check after a rotation found.
    enum class Verdict { intact, reset, changed };

    // publish: publishes a snapshot of the present state (called when the chip was lost, when a
    // retry brought it back, and when a check found it without its calibration).
    ChipLink(rn8209_t &inst, const MeterSettings &settings, const MeterPlatform &platform,
             EnergyStore &store, MeterEvents &events, std::function<void()> publish);

    rn8209_t &instance() { return inst_; }
    const rn8209_t &instance() const { return inst_; }
    ChipStatus status() const { return status_; }
    // The chip's identity; nothing before it was first read.
    std::optional<uint32_t> device_id() const { return device_id_; }
    // The register checksum as the last check found it; nothing before the first check.
    std::optional<bool> checksum_ok() const { return checksum_ok_; }
    // The driver is ready and the chip answers: the rotation may run.
    bool ready() const { return inst_.state == RN8209_STATE_READY && status_ == ChipStatus::ok; }
    // The port or the chip is lost: a retry is pending.
    bool lost() const {
        return status_ == ChipStatus::no_port || status_ == ChipStatus::not_answering;
    }
    // A rotation whose check passed ran since the driver last started: its values are the
    // calibrated chip's.
    bool values_fresh() const { return values_fresh_; }
    // Why there are no values while the driver is ready.
    Pending pending() const { return pending_; }
    // The registers the last rotation whose check passed read, with the values read.
    const RegisterReadings &readings() const { return readings_; }

    // Clears and binds the instance (get_tariff becomes its tariff hook), opens the port and
    // starts the driver (blank flash: uncalibrated).
    void start_up(uint32_t (*get_tariff)(rn8209_t *inst));
    // Starts the driver again (rn8209_init), programming it once more when the chip was reset
    // meanwhile, and takes what it loaded: the energy baseline, the chip's identity; a chip that
    // fails to start is lost. chip_was_reset: a reset the caller saw already.
    void restart(bool chip_was_reset = false);
    // restart, keeping the pulses counted in memory (see EnergyStore::put_back_kept);
    // false when the driver did not end ready.
    bool restart_keeping_energy(bool chip_was_reset);
    // Takes the driver out of service (rn8209_stop) until the next retry starts it again from
    // the flash (after the flash was reverted).
    void restart_later();
    // Closes the port (at stop).
    void close();

    // A rotation: begin_readings, the steps, verify, then rotation_completed or reprogram.
    void begin_readings() { tap_.clear_values(); }
    // Runs step `index` of the rotation; false when it failed (the chip is then lost).
    bool step(int index);
    // The check after a rotation's readings: the chip's reset indication (read now, or met by any
    // read since the last check) and its register checksum against the one programmed.
    Verdict verify();
    void rotation_completed();
    // After a check that failed: logs it, publishes the values null with the reason, and
    // programs the chip again, keeping the energy.
    void reprogram(Verdict verdict);

    // How long until the next retry of a lost link.
    std::chrono::milliseconds until_retry(uint64_t now_ms) const;
    // Tries the lost port or chip again when its back-off has passed.
    void retry_when_due(uint64_t now_ms);

    // Register access by row, value as an unsigned integer.
    bool read_register(rn8209_reg_id_t id, uint32_t *value);
    // A written programmable register becomes part of the checksum the check expects. The write
    // is an event with the register's old and new value.
    bool write_register(rn8209_reg_id_t id, uint32_t value);

  private:
    // What the chip shows before the driver programs it.
    ChipBefore examine();
    void after_start(const ChipBefore &before);
    void chip_lost();
    void retry();
    void set_status(ChipStatus status);
    void schedule_retry();

    rn8209_t &inst_;
    const MeterSettings &settings_;
    const MeterPlatform &platform_;
    EnergyStore &store_;
    MeterEvents &events_;
    std::function<void()> publish_;

    LineTap tap_;
    ChipStatus status_ = ChipStatus::starting;
    bool port_open_ = false;
    bool values_fresh_ = false;
    Pending pending_ = Pending::starting;
    // The latest start found the chip reset (before it, or during it).
    bool reset_at_start_ = false;
    RegisterReadings readings_{};
    std::optional<uint32_t> device_id_;
    std::optional<bool> checksum_ok_;
    uint64_t next_retry_ms_ = 0;
    std::chrono::milliseconds retry_delay_{0};
};

}  // namespace rn8209_service
