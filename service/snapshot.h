// A snapshot as the meter publishes it: the API's record (api/snapshot.h) of one rotation,
// immutable once published, with its sequence number and its JSON text, made once for every
// reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "api/snapshot.h"
#include "driver/rn8209_driver.h"

namespace rn8209_service {

using rn8209_api::chip_status_text;
using rn8209_api::ChipStatus;
using rn8209_api::EnergyBlock;
using rn8209_api::FlashReport;
using rn8209_api::iso_time;
using rn8209_api::state_text;

// The value of each register a rotation read, by register; nothing for one it did not read.
using RegisterReadings = std::array<std::optional<uint32_t>, RN8209_REG_COUNT>;

struct Snapshot : rn8209_api::Snapshot {
    // Counts the published snapshots (not part of the JSON form).
    uint64_t sequence = 0;
    // The registers the rotation behind the values read (not part of the JSON form): a client's
    // read of one of them is answered from here, not from the chip.
    RegisterReadings readings{};
    // The snapshot object as one line of JSON (no newline).
    std::string json;
};

// Fills snapshot.json from the record.
inline void render_json(Snapshot &snapshot) {
    snapshot.json =
        rn8209_api::dump(rn8209_api::Json(static_cast<const rn8209_api::Snapshot &>(snapshot)));
}

}  // namespace rn8209_service
