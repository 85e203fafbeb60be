// What the meter measured at the end of one rotation, immutable once published, with its JSON
// form (schema 1 of the local API) made once for every reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace rn8209_service {

inline constexpr int kSnapshotSchema = 1;

// What the daemon knows about the link to the chip.
enum class ChipStatus { starting, ok, no_port, not_answering };
const char *chip_status_text(ChipStatus status);
// The state text of a driver state code ("ready", "uncalibrated", ...).
const char *state_text(uint32_t state);

// The energy counters of one tariff block in kWh and kvarh.
struct EnergyBlock {
    double import_active = 0;
    double export_active = 0;
    double import_reactive = 0;
    double export_reactive = 0;
    std::array<double, 4> quadrant_reactive{};
};

// The energy store's health: whether the images can be saved, and the flash trouble the driver
// worked around since the daemon started.
struct FlashReport {
    bool can_save = true;
    uint32_t skipped_sectors = 0;
    std::optional<uint32_t> last_skipped_sector;
    uint32_t erase_retries = 0;
    uint32_t bitmap_erase_failures = 0;
    uint32_t bitmap_write_failures = 0;
};

struct Snapshot {
    std::string name;
    int64_t time_ms = 0;  // end of the rotation, milliseconds since the epoch (UTC)
    uint32_t state = 0;
    std::optional<uint32_t> device_id;
    ChipStatus chip_status = ChipStatus::starting;
    std::optional<bool> checksum_ok;
    uint64_t link_failures = 0;
    std::optional<double> voltage_v, current_a, frequency_hz, active_power_w, reactive_power_var,
        apparent_power_va, power_factor;
    std::optional<uint8_t> tariff;
    // All tariffs (index 0) and tariffs 1-4; nothing while the driver reports no energy.
    std::optional<std::array<EnergyBlock, 5>> energy;
    std::optional<int64_t> saved_at_ms;
    FlashReport flash;
    uint64_t rotation_count = 0;
    double rotation_ms = 0;

    // Counts the published snapshots (not part of the JSON form).
    uint64_t sequence = 0;
    // The snapshot object as one line of JSON (no newline).
    std::string json;
};

// Fills snapshot.json from the fields.
void render_json(Snapshot &snapshot);
// ISO 8601 UTC with milliseconds: "2026-12-21T10:15:30.250Z".
std::string iso_time(int64_t ms_since_epoch);

}  // namespace rn8209_service
