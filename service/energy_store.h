// The meter's energy: the driver's pulse-count record, saved to the flash and made durable in
// the image files (at the save interval when it changed, at stop, around a calibration and on
// request), kept in memory while the driver starts again and put back afterwards, and the
// health of the flash for the snapshot. The daemon's one user of the driver's energy calls: the
// counters and their kWh come from the driver (rn8209_get_energy_counters), and go back into it
// only through rn8209_restore_pulse_counts. Runs on the chip thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "driver/rn8209_driver.h"
#include "service/meter_events.h"
#include "service/meter_settings.h"
#include "service/snapshot.h"

namespace rn8209_service {

// The eight pulse counters of every tariff block (block 0 all tariffs, 1-4 per tariff).
using PulseCounts = std::array<rn8209_pulse_counts_t, RN8209_TARIFF_BLOCKS>;

// The energies the driver worked out from its counters, in kWh and kvarh.
rn8209_api::Energies energies_of(const rn8209_energy_counters_t &counters);

class EnergyStore {
  public:
    EnergyStore(rn8209_t &inst, const MeterSettings &settings, const MeterPlatform &platform,
                MeterEvents &events);

    // After a start of the driver that ended ready: the counters it loaded are the meter's
    // energy and the baseline of the next saves; the save interval starts again.
    void take_loaded_counters();
    // Before the driver starts again (it loads the last saved counters): keeps the counters
    // counted in memory, unless some are kept already.
    void keep_counted();
    // After a start that ended ready: puts the kept counters back and saves them.
    // chip_was_reset: the chip's counter started again from zero with default settings, so what
    // it counted before this start is not taken; otherwise its next reading continues from its
    // last one.
    void put_back_kept(bool chip_was_reset);
    // Puts counters back after the driver started afresh (a calibration wrote fresh ones) and
    // saves them; nothing unless the driver is ready.
    void restore(const PulseCounts &counts);
    // The counters counted now (all zero before the driver loaded any).
    PulseCounts counted() const;

    // Saves the energy when it changed since the last save; false when that failed or the
    // meter holds no energy (state not ready).
    bool save();
    // Saves when the save interval has passed since the last one (due or not, from now_ms).
    void save_when_due(uint64_t now_ms);
    std::optional<int64_t> saved_at_ms() const { return saved_at_ms_; }
    // Clears every energy counter and saves; false when the driver refused.
    bool clear();
    // Makes what the driver wrote to the flash durable (the image files); logs a failure.
    bool persist();
    // Throws away what the driver wrote to the flash since the last persist: the meter counts
    // on the record the next start loads from the images.
    void revert();

    // The pulse counters with their kWh as the driver works them out; nothing while it reports
    // no energy (not running, or uncalibrated).
    std::optional<rn8209_energy_counters_t> counters() const;
    // The energies of those counters.
    std::optional<rn8209_api::Energies> energy() const;
    // The flash's health for the snapshot; logs each kind of trouble the first time it appears.
    FlashReport flash_report();

  private:
    rn8209_t &inst_;
    const MeterSettings &settings_;
    const MeterPlatform &platform_;
    MeterEvents &events_;
    // The instance's counters are the meter's energy (taken at a ready start, not reverted
    // since).
    bool holds_energy_ = false;
    // The counters of the last save, to tell whether they changed since.
    PulseCounts saved_{};
    std::optional<int64_t> saved_at_ms_;
    uint64_t last_save_ms_ = 0;
    // Counted in memory while the driver started again.
    std::optional<PulseCounts> kept_;
    // The driver's flash counters when this store was made, as last reported, and which kinds
    // were logged.
    rn8209_flash_faults_t faults_at_start_ = rn8209_flash_faults;
    rn8209_flash_faults_t faults_reported_ = rn8209_flash_faults;
    std::array<bool, 4> fault_logged_{};
};

}  // namespace rn8209_service
