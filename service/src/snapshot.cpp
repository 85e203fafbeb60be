// The snapshot's JSON form: units in the key names, null for every value the driver refused.
#include "service/snapshot.h"

#include <cmath>
#include <ctime>

#include "service/json.h"

namespace rn8209_service {

namespace {

// A value rounded to a fixed number of decimals, so that the text shows what the meter resolves.
json rounded(const std::optional<double> &value, int decimals) {
    // JSON has no NaN or infinity, so both become null just as a missing value does.
    if (!value || !std::isfinite(*value))
        return nullptr;
    // With 3 decimals, 230.1234 becomes 230123.4, rounds to 230123 and comes back as 230.123.
    const double scale = std::pow(10.0, decimals);
    return std::round(*value * scale) / scale;
}

constexpr int kEnergyDecimals = 6;

json energy_block_json(const EnergyBlock &block) {
    json quadrants = json::array();
    for (double q : block.quadrant_reactive)
        quadrants.push_back(rounded(q, kEnergyDecimals));
    // null_energy_json spells out the same keys, so a key added or renamed here must change there
    // too.
    return json{{"import_active_kwh", rounded(block.import_active, kEnergyDecimals)},
                {"export_active_kwh", rounded(block.export_active, kEnergyDecimals)},
                {"import_reactive_kvarh", rounded(block.import_reactive, kEnergyDecimals)},
                {"export_reactive_kvarh", rounded(block.export_reactive, kEnergyDecimals)},
                {"quadrant_reactive_kvarh", quadrants}};
}

template <typename T>
json optional_json(const std::optional<T> &value) {
    // Both branches are wrapped in json because the conditional operator needs one common type.
    // Values pass unrounded, which suits flags and counts; measured values go through rounded.
    return value ? json(*value) : json(nullptr);
}

}  // namespace

const char *chip_status_text(ChipStatus status) {
    switch (status) {
        case ChipStatus::ok:
            return "ok";
        case ChipStatus::no_port:
            return "no_port";
        case ChipStatus::not_answering:
            return "not_answering";
        case ChipStatus::starting:
            // Leaves the switch for the shared return below, which also answers for a value
            // outside the enumerators. Without a default label the compiler can warn when a new
            // status is not handled.
            break;
    }
    return "starting";
}

// Takes the bare state number, so codes without a case, such as 1 or 5, are possible and read
// "unknown".
const char *state_text(uint32_t state) {
    switch (state) {
        case 0:
            return "idle";
        case 2:
            return "uncalibrated";
        case 3:
            return "calibrating";
        case 4:
            return "ready";
        case 8:
            return "chip error";
        case 9:
            return "energy store error";
        default:
            return "unknown";
    }
}

// Block 0 supplies the top-level keys and blocks 1 to 4 go into the tariffs array, so block t is
// found at index t - 1.
json energy_json(const std::array<EnergyBlock, 5> &energy) {
    json result = energy_block_json(energy[0]);
    json tariffs = json::array();
    for (size_t t = 1; t < energy.size(); ++t)
        tariffs.push_back(energy_block_json(energy[t]));
    result["tariffs"] = tariffs;
    return result;
}

// Gives the shape of energy_json with null in place of each number, so a reader finds the same
// keys whether or not there are energy values. The four tariff entries match blocks 1 to 4 there.
json null_energy_json() {
    json block{{"import_active_kwh", nullptr},
               {"export_active_kwh", nullptr},
               {"import_reactive_kvarh", nullptr},
               {"export_reactive_kvarh", nullptr},
               {"quadrant_reactive_kvarh", json{nullptr, nullptr, nullptr, nullptr}}};
    // A copy, so the tariffs key is added to the outer object only and the nested blocks stay
    // without one.
    json result = block;
    result["tariffs"] = json{block, block, block, block};
    return result;
}

std::string iso_time(int64_t ms_since_epoch) {
    const std::time_t seconds = static_cast<std::time_t>(ms_since_epoch / 1000);
    std::tm utc{};
    // Fills the local struct in UTC, which the Z at the end of the text promises; unlike gmtime it
    // uses no shared static buffer.
    gmtime_r(&seconds, &utc);
    char text[96];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. For example, 1500 ms splits
    // into 1 s and 500 ms and gives 1970-01-01T00:00:01.500Z.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms_since_epoch % 1000));
    return text;
}

// Builds the text from the other fields of s and stores it in s.json, so it must run after they
// are filled and again after any of them changes.
void render_json(Snapshot &s) {
    json j{
        {"schema", kSnapshotSchema},
        {"name", s.name},
        {"time", iso_time(s.time_ms)},
        {"state", {{"code", s.state}, {"text", state_text(s.state)}}},
        {"chip",
         {{"device_id", optional_json(s.device_id)},
          {"status", chip_status_text(s.chip_status)},
          {"checksum_ok", optional_json(s.checksum_ok)},
          {"link_failures", s.link_failures}}},
        {"voltage_v", rounded(s.voltage_v, 3)},
        {"current_a", rounded(s.current_a, 4)},
        {"frequency_hz", rounded(s.frequency_hz, 3)},
        {"active_power_w", rounded(s.active_power_w, 2)},
        {"reactive_power_var", rounded(s.reactive_power_var, 2)},
        {"apparent_power_va", rounded(s.apparent_power_va, 2)},
        {"power_factor", rounded(s.power_factor, 4)},
        {"tariff", optional_json(s.tariff)},
        {"energy", s.energy ? energy_json(*s.energy) : null_energy_json()},
        {"saved_at", s.saved_at_ms ? json(iso_time(*s.saved_at_ms)) : json(nullptr)},
        {"flash",
         {{"can_save", s.flash.can_save},
          {"skipped_sectors", s.flash.skipped_sectors},
          {"last_skipped_sector", optional_json(s.flash.last_skipped_sector)},
          {"erase_retries", s.flash.erase_retries},
          {"bitmap_erase_failures", s.flash.bitmap_erase_failures},
          {"bitmap_write_failures", s.flash.bitmap_write_failures}}},
        {"rotation", {{"count", s.rotation_count}, {"duration_ms", rounded(s.rotation_ms, 1)}}},
    };
    s.json = dump(j);
}

}  // namespace rn8209_service
