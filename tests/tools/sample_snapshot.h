// Snapshots as the daemon sends them, for the bridges' unit tests. Every number of the ready
// snapshot is distinct, so a value read from the wrong place shows.
#pragma once

#include <nlohmann/json.hpp>

namespace rn8209_test {

inline nlohmann::json energy_block(double base) {
    return {{"import_active_kwh", base + 0.1},
            {"export_active_kwh", base + 0.2},
            {"import_reactive_kvarh", base + 0.3},
            {"export_reactive_kvarh", base + 0.4},
            {"quadrant_reactive_kvarh", {base + 0.5, base + 0.6, base + 0.7, base + 0.8}}};
}

inline nlohmann::json ready_snapshot() {
    nlohmann::json energy = energy_block(100);
    energy["tariffs"] = {energy_block(10), energy_block(20), energy_block(30), energy_block(40)};
    return {
        {"schema", 1},
        {"name", "meter"},
        {"time", "2026-12-21T10:15:30.250Z"},
        {"state", {{"code", 4}, {"text", "ready"}}},
        {"chip",
         {{"device_id", 8521984}, {"status", "ok"}, {"checksum_ok", true}, {"link_failures", 3}}},
        {"voltage_v", 220.01},
        {"current_a", 5.0002},
        {"frequency_hz", 50.0},
        {"active_power_w", 1100.1},
        {"reactive_power_var", 1.25},
        {"apparent_power_va", 1100.2},
        {"power_factor", 0.99},
        {"tariff", 2},
        {"energy", energy},
        {"saved_at", "2026-12-21T10:15:00.000Z"},
        {"rotation", {{"count", 1234}, {"duration_ms", 1700.5}}}};
}

// The meter with a blank flash: no value it can vouch for.
inline nlohmann::json uncalibrated_snapshot() {
    nlohmann::json s = ready_snapshot();
    s["state"] = {{"code", 2}, {"text", "uncalibrated"}};
    for (const char *key : {"voltage_v", "current_a", "frequency_hz", "active_power_w",
                            "reactive_power_var", "apparent_power_va", "power_factor", "tariff"})
        s[key] = nullptr;
    nlohmann::json none = {{"import_active_kwh", nullptr},
                           {"export_active_kwh", nullptr},
                           {"import_reactive_kvarh", nullptr},
                           {"export_reactive_kvarh", nullptr},
                           {"quadrant_reactive_kvarh", {nullptr, nullptr, nullptr, nullptr}}};
    s["energy"] = none;
    s["energy"]["tariffs"] = {none, none, none, none};
    s["saved_at"] = nullptr;
    return s;
}

}  // namespace rn8209_test
