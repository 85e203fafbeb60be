// The meter's energy: the driver's pulse-count record, saved to the flash and made durable in
// the image files (at the save interval when it changed, right after start-up, at stop, around a
// calibration and on request), kept in memory while the driver starts again and put back
// afterwards, and the health of the flash for the snapshot. Beside each save it keeps the
// readings of the chip's counters that the save goes with (the meter's state file), so that a
// daemon started again on a chip that was not reset counts on from there and loses no pulse.
// Readers are shown the energy of the last save only: what a client has seen is durable, so no
// kill, stop, chip reset or power cut makes it go down; only a clear does, and it is counted.
// The daemon's one user of the driver's energy calls: the counters and their kWh come from the
// driver (rn8209_get_energy_counters), and go back into it only through
// rn8209_restore_pulse_counts and rn8209_set_counter_readings. Runs on the chip thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "driver/rn8209_driver.h"
#include "service/meter_events.h"
#include "service/meter_settings.h"
#include "service/meter_state_file.h"
#include "service/snapshot.h"

namespace rn8209_service {

// The energies the driver worked out from its counters, in kWh and kvarh.
rn8209_api::Energies energies_of(const rn8209_energy_counters_t &counters);

// What the chip showed before the driver programmed it at a start: whether its counters can have
// gone on since the last save.
struct ChipBefore {
    bool reset = true;                 // a reset indication, or the chip could not be read
    std::optional<uint16_t> checksum;  // its register checksum, when it had one ready
};

class EnergyStore {
  public:
    EnergyStore(rn8209_t &inst, const MeterSettings &settings, const MeterPlatform &platform,
                MeterEvents &events);

    // After a start of the driver that ended ready: the counters it loaded are the meter's
    // energy and the baseline of the next saves; the save interval starts again. At the
    // process's first start, when the chip went on counting since the save the flash holds (no
    // reset, the same register checksum), its next readings add what it counted since.
    void take_loaded_counters(const ChipBefore &before);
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

    // Around a rotation: its counter readings are taken back when a check after it finds the chip
    // without its calibration (the readings may be a reset chip's).
    void begin_rotation();
    void discard_rotation();
    // After a rotation whose readings stand: the first after the process started logs what the
    // start restored and saves at once.
    void rotation_verified();

    // Saves the energy when it changed since the last save; false when that failed or the
    // meter holds no energy (state not ready).
    bool save();
    // Saves when the save interval has passed since the last one (due or not, from now_ms).
    void save_when_due(uint64_t now_ms);
    std::optional<int64_t> saved_at_ms() const { return saved_at_ms_; }
    // Clears every energy counter and saves; false when the driver refused.
    bool clear();
    rn8209_api::EnergyClears clears() const { return state_.clears; }
    // Makes what the driver wrote to the flash durable (the image files); logs a failure.
    bool persist();
    // Throws away what the driver wrote to the flash since the last persist: the meter counts
    // on the record the next start loads from the images.
    void revert();

    // The pulse counters of the last save with their kWh as the driver works them out (the
    // counters counted now when no save can reach the disk); nothing while the driver reports no
    // energy (not running, or uncalibrated).
    std::optional<rn8209_energy_counters_t> counters() const;
    // The pulse counters as the driver counts them now, saved or not (the load profile's
    // readings); nothing while the driver reports no energy.
    std::optional<rn8209_energy_counters_t> counted_counters() const;
    // The energies of the saved counters.
    std::optional<rn8209_api::Energies> energy() const;
    // The flash's health for the snapshot; logs each kind of trouble the first time it appears.
    FlashReport flash_report();

  private:
    // What the first start took from the flash, logged once the first rotation shows what the
    // chip added.
    struct Restored {
        PulseCounts loaded{};
        std::string from;     // where the counters came from
        std::string why_not;  // why the chip's count since was not taken; empty: it was
    };
    void recover(const ChipBefore &before);
    // Writes the state file with ENTRY as the latest save; logs a failure once.
    void keep_entry(const SaveEntry &entry);
    SaveEntry entry_now(const PulseCounts &counts) const;
    void committed(const SaveEntry &entry);

    rn8209_t &inst_;
    const MeterSettings &settings_;
    const MeterPlatform &platform_;
    MeterEvents &events_;
    // The instance's counters are the meter's energy (taken at a ready start, not reverted
    // since).
    bool holds_energy_ = false;
    // The process has not yet started the driver ready.
    bool first_start_ = true;
    // The counters of the last save, to tell whether they changed since.
    PulseCounts saved_{};
    std::optional<int64_t> saved_at_ms_;
    uint64_t last_save_ms_ = 0;
    // What readers are shown: the counters of the last save that reached the images.
    std::optional<rn8209_energy_counters_t> published_;
    // Counted in memory while the driver started again.
    std::optional<PulseCounts> kept_;
    // The counters and readings at the start of the rotation in progress.
    PulseCounts rotation_counts_{};
    rn8209_counter_readings_t rotation_readings_{};
    // The state file's contents, and the save entry of the record the images hold.
    MeterStateFile state_;
    std::optional<SaveEntry> committed_;
    bool state_problem_logged_ = false;
    std::optional<Restored> restored_;
    // The driver's flash counters when this store was made, as last reported, and which kinds
    // were logged.
    rn8209_flash_faults_t faults_at_start_ = rn8209_flash_faults;
    rn8209_flash_faults_t faults_reported_ = rn8209_flash_faults;
    std::array<bool, 4> fault_logged_{};
};

}  // namespace rn8209_service
