// Home Assistant's rules for an MQTT discovery config of a sensor or binary sensor, as its
// documentation of the MQTT sensor, the MQTT binary sensor and the sensor device classes gives
// them (Home Assistant 2025.2), written down as tables: the keys a config may hold (Home
// Assistant drops others without a word, so a misspelt key would be lost), the keys it must hold,
// the device classes with the units each allows and the state classes they take. ha_faults says
// what in a config breaks them.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace rn8209_test {

// ha_faults holds one discovery config against the tables here and returns a sentence for each
// rule it finds broken. It goes from the keys to the identity and the availability, then to the
// classes and units, where a binary sensor leaves early and a sensor's device class is looked up
// in ha_sensor_classes. ha_in does the exact match for keys, units and state classes. The faults
// gather in one vector, so a config with several of them reports them together, except that an
// unknown device class ends the check, as there is no row to compare with.
inline constexpr std::array<std::string_view, 27> kHaConfigKeys{"availability",
                                                                "availability_mode",
                                                                "availability_topic",
                                                                "device",
                                                                "device_class",
                                                                "enabled_by_default",
                                                                "encoding",
                                                                "entity_category",
                                                                "entity_picture",
                                                                "expire_after",
                                                                "force_update",
                                                                "icon",
                                                                "json_attributes_template",
                                                                "json_attributes_topic",
                                                                "last_reset_value_template",
                                                                "name",
                                                                "object_id",
                                                                "options",
                                                                "origin",
                                                                "payload_available",
                                                                "payload_not_available",
                                                                "qos",
                                                                "state_class",
                                                                "state_topic",
                                                                "suggested_display_precision",
                                                                "unique_id",
                                                                "unit_of_measurement"};
// The same with value_template, payload_on and payload_off; a binary sensor takes no
// state_class, unit or options.
inline constexpr std::array<std::string_view, 3> kHaTemplateKeys{"value_template", "payload_on",
                                                                 "payload_off"};

// The views point at string literals, which live as long as the program. A row built from a
// temporary string would be left dangling.
struct HaDeviceClass {
    std::string_view name;
    // ha_faults reads a missing unit as an empty string, so a class without "" in this list
    // demands a unit: voltage without one is a fault, power_factor without one is not.
    std::vector<std::string_view> units;  // "" stands for no unit
    std::vector<std::string_view> state_classes;
};

// The table is built on the first call and kept, so the reference and iterators into it stay
// valid. It is a function's static because the vectors in the rows cannot be constexpr globals.
inline const std::vector<HaDeviceClass> &ha_sensor_classes() {
    static const std::vector<HaDeviceClass> kClasses{
        {"voltage", {"V", "mV", "µV", "kV", "MV"}, {"measurement"}},
        {"current", {"A", "mA"}, {"measurement"}},
        {"frequency", {"Hz", "kHz", "MHz", "GHz"}, {"measurement"}},
        {"power", {"W", "kW", "MW", "GW", "TW"}, {"measurement"}},
        {"reactive_power", {"var"}, {"measurement"}},
        {"apparent_power", {"VA"}, {"measurement"}},
        {"power_factor", {"", "%"}, {"measurement"}},
        {"energy",
         {"Wh", "kWh", "MWh", "GWh", "TWh", "J", "kJ", "MJ", "GJ"},
         {"total", "total_increasing"}},
        {"reactive_energy", {"varh", "kvarh"}, {"total", "total_increasing"}},
        {"enum", {""}, {""}},  // and options, the values it takes
    };
    return kClasses;
}

// The size is written out and must match the list: too small does not compile, and too large
// leaves empty views at the end, which ha_in would then match with an empty string.
inline constexpr std::array<std::string_view, 3> kHaStateClasses{"measurement", "total",
                                                                 "total_increasing"};
inline constexpr std::array<std::string_view, 3> kHaBinaryClasses{"problem", "connectivity",
                                                                  "running"};

// Takes the arrays and the vectors alike. The match is exact, case included: "kwh" is not "kWh".
inline bool ha_in(std::string_view value, const auto &allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// What in CONFIG, the discovery config of COMPONENT ("sensor", "binary_sensor"), Home Assistant
// would refuse, drop or read otherwise than meant; empty when nothing.
inline std::vector<std::string> ha_faults(const std::string &component,
                                          const nlohmann::json &config) {
    std::vector<std::string> faults;
    const auto fault = [&faults](std::string text) { faults.push_back(std::move(text)); };
    const bool binary = component == "binary_sensor";
    for (const auto &[key, value] : config.items()) {
        // A key passes when either table has it, whatever the component; what a binary sensor may
        // not have is tested next.
        if (!ha_in(key, kHaConfigKeys) && !ha_in(key, kHaTemplateKeys))
            fault("unknown key " + key);
        // Tested key by key, so a binary sensor with both a state_class and options gets two
        // faults.
        if (binary && (key == "state_class" || key == "unit_of_measurement" || key == "options"))
            fault("a binary sensor takes no " + key);
    }
    // Turns an absent key and a value that is not a string into the same empty string, so a
    // numeric state_topic counts as missing. contains has to come first, because operator[] with
    // an absent key is undefined on a const object.
    const auto text = [&](const char *key) {
        return config.contains(key) && config[key].is_string() ? config[key].get<std::string>()
                                                               : std::string();
    };
    if (text("state_topic").empty())
        fault("state_topic (required) missing");
    if (text("unique_id").empty())
        fault("unique_id missing: a device needs it");
    // The order of the tests guards the lookups: device is read only when it is there, and
    // identifiers only when device has them.
    if (!config.contains("device") || !config["device"].contains("identifiers") ||
        config["device"]["identifiers"].empty())
        fault("device without identifiers");
    if (config.contains("origin") && text("origin").empty() &&
        (!config["origin"].is_object() || !config["origin"].contains("name")))
        fault("origin without name");
    if (config.contains("availability")) {
        for (const auto &a : config["availability"]) {
            if (!a.contains("topic"))
                fault("availability entry without topic");
        }
    }
    // A mode that is not a string reads as empty, is not among the three and so is a fault too.
    if (config.contains("availability_mode") &&
        !ha_in(text("availability_mode"), std::array<std::string_view, 3>{"all", "any", "latest"}))
        fault("availability_mode " + text("availability_mode"));
    if (config.contains("entity_category") && text("entity_category") != "diagnostic")
        fault("entity_category " + text("entity_category") + " (a sensor may only be diagnostic)");
    // The type is tested before get<int>, which would throw on a string and cut 1.5 to 1. So 60
    // passes, while 0, 1.5 and "60" are faults.
    if (config.contains("expire_after") &&
        !(config["expire_after"].is_number_integer() && config["expire_after"].get<int>() > 0))
        fault("expire_after must be a positive whole number of seconds");
    if (config.contains("enabled_by_default") && !config["enabled_by_default"].is_boolean())
        fault("enabled_by_default must be true or false");
    const std::string device_class = text("device_class");
    const std::string state_class = text("state_class");
    const std::string unit = text("unit_of_measurement");
    // Done ahead of the device class so that sensors without one are covered. A misspelt state
    // class on an energy sensor is reported here and again against its device class.
    if (!state_class.empty() && !ha_in(state_class, kHaStateClasses))
        fault("state_class " + state_class);
    if (binary) {
        if (!device_class.empty() && !ha_in(device_class, kHaBinaryClasses))
            fault("binary device_class " + device_class);
        return faults;
    }
    // Without a device class there is no list to hold the unit against, so any unit passes.
    if (device_class.empty())
        return faults;
    const auto &classes = ha_sensor_classes();
    const auto c = std::find_if(classes.begin(), classes.end(),
                                [&](const HaDeviceClass &d) { return d.name == device_class; });
    // Has to return, since c is the end iterator and the checks below read through it.
    if (c == classes.end()) {
        fault("device_class " + device_class);
        return faults;
    }
    if (!ha_in(unit, c->units))
        fault("unit '" + unit + "' for device_class " + device_class);
    // Leaving the state class out is accepted, giving a wrong one is not: voltage passes with none
    // or "measurement" and fails with "total". An enum passes only with none.
    if (!ha_in(state_class, c->state_classes) && !(state_class.empty() && device_class != "enum"))
        fault("state_class '" + state_class + "' for device_class " + device_class);
    // An empty list of options is as much a fault as none.
    if (device_class == "enum" && (!config.contains("options") || config["options"].empty()))
        fault("device_class enum without options");
    return faults;
}

}  // namespace rn8209_test
