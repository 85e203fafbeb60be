// The link to the chip: the port, the driver's start-up, the link's status with its back-off
// after a lost port or a silent chip, and the supervision (a reset or a changed register
// checksum is programmed again). Register access and the rotation's steps go through it, so that
// a failed step is seen as a lost chip. Runs on the chip thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "driver/rn8209_driver.h"
#include "service/energy_store.h"
#include "service/meter_events.h"
#include "service/meter_settings.h"
#include "service/snapshot.h"

namespace rn8209_service {

class ChipLink {
  public:
    // publish: publishes a snapshot of the present state (called when the chip was lost and
    // when a retry brought it back).
    ChipLink(rn8209_t &inst, const MeterSettings &settings, const MeterPlatform &platform,
             EnergyStore &store, MeterEvents &events, std::function<void()> publish);

    rn8209_t &instance() { return inst_; }
    const rn8209_t &instance() const { return inst_; }
    ChipStatus status() const { return status_; }
    // The chip's identity; nothing before it was first read.
    std::optional<uint32_t> device_id() const { return device_id_; }
    // The register checksum as the last supervision found it; nothing before the first check.
    std::optional<bool> checksum_ok() const { return checksum_ok_; }
    // The driver is ready and the chip answers: the rotation may run.
    bool ready() const { return inst_.state == RN8209_STATE_READY && status_ == ChipStatus::ok; }
    // The port or the chip is lost: a retry is pending.
    bool lost() const {
        return status_ == ChipStatus::no_port || status_ == ChipStatus::not_answering;
    }
    // A whole rotation ran since the driver last started: its values are the chip's.
    bool values_fresh() const { return values_fresh_; }

    // Clears and binds the instance (get_tariff becomes its tariff hook), opens the port and
    // starts the driver (blank flash: uncalibrated).
    void start_up(uint32_t (*get_tariff)(rn8209_t *inst));
    // Starts the driver again (rn8209_init) and takes what it loaded: the energy baseline, the
    // chip's identity; a chip that fails to start is lost.
    void restart();
    // restart, keeping the pulses counted in memory (see EnergyStore::put_back_kept);
    // false when the driver did not end ready.
    bool restart_keeping_energy(bool chip_was_reset);
    // Takes the driver out of service (rn8209_stop) until the next retry starts it again from
    // the flash (after the flash was reverted).
    void restart_later();
    // Closes the port (at stop).
    void close();

    // Runs step `index` of the rotation; false when it failed (the chip is then lost).
    bool step(int index);
    void rotation_completed() { values_fresh_ = true; }
    // How long until the next retry of a lost link.
    std::chrono::milliseconds until_retry(uint64_t now_ms) const;
    // Tries the lost port or chip again when its back-off has passed.
    void retry_when_due(uint64_t now_ms);
    // Checks the chip for a reset and its register checksum when the supervision interval
    // has passed.
    void supervise_when_due(uint64_t now_ms);

    // Register access by row, value as an unsigned integer.
    bool read_register(rn8209_reg_id_t id, uint32_t *value);
    // A written programmable register becomes part of the checksum the supervision expects. The
    // write is an event with the register's old and new value.
    bool write_register(rn8209_reg_id_t id, uint32_t value);

  private:
    void after_start();
    void chip_lost();
    void retry();
    void supervise();
    void set_status(ChipStatus status);
    void schedule_retry();

    rn8209_t &inst_;
    const MeterSettings &settings_;
    const MeterPlatform &platform_;
    EnergyStore &store_;
    MeterEvents &events_;
    std::function<void()> publish_;

    ChipStatus status_ = ChipStatus::starting;
    bool port_open_ = false;
    bool values_fresh_ = false;
    std::optional<uint32_t> device_id_;
    std::optional<bool> checksum_ok_;
    uint64_t last_supervision_ms_ = 0;
    uint64_t next_retry_ms_ = 0;
    std::chrono::milliseconds retry_delay_{0};
};

}  // namespace rn8209_service
