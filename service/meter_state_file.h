// The meter's state beside the flash images (FLASH_DATA_FILE.state): for the latest saves, the
// counters each wrote with the readings of the chip's counters they go with, so that a daemon
// started again on a chip that was not reset counts on from the save it loads; and the clears of
// the energy. A small JSON file, replaced whole and atomically (a temporary file beside it,
// flushed and renamed over it).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/snapshot.h"
#include "driver/rn8209_driver.h"

namespace rn8209_service {

// The eight pulse counters of every tariff block (block 0 all tariffs, 1-4 per tariff).
using PulseCounts = std::array<rn8209_pulse_counts_t, RN8209_TARIFF_BLOCKS>;

// One save: what it wrote to the flash and what the chip's counters read when it was made.
struct SaveEntry {
    PulseCounts pulses{};
    rn8209_counter_readings_t readings{};
    uint16_t checksum = 0;  // the chip's register checksum in force
    int64_t saved_at_ms = 0;
};

struct MeterStateFile {
    // The save before the latest one and the latest, which a load after a kill in the middle of a
    // save may return either of; at most two.
    std::vector<SaveEntry> saves;
    rn8209_api::EnergyClears clears;

    // The entry whose counters are these (the latest that is), or nothing.
    const SaveEntry *entry_for(const PulseCounts &pulses) const;
};

// The file at PATH; nothing, with the reason in *problem, when it is missing or unreadable (an
// empty *problem: it does not exist).
std::optional<MeterStateFile> read_meter_state(const std::string &path, std::string *problem);
// Replaces the file at PATH; false with the reason in *problem.
bool write_meter_state(const std::string &path, const MeterStateFile &state, std::string *problem);

}  // namespace rn8209_service
