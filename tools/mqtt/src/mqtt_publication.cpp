// Topics, Home Assistant discovery configs and the state payload of rn8209-mqtt.
#include "tools/mqtt/mqtt_publication.h"

#include <array>
#include <string_view>

namespace rn8209_mqtt {
namespace {

constexpr int kReadyStateCode = 4;

struct MeasuredValue {
    std::string_view key;  // the snapshot's key
    std::string_view name;
    std::string_view device_class;
    std::string_view unit;
};

constexpr std::array<MeasuredValue, 7> kMeasuredValues{{
    {"voltage_v", "Voltage", "voltage", "V"},
    {"current_a", "Current", "current", "A"},
    {"frequency_hz", "Frequency", "frequency", "Hz"},
    {"active_power_w", "Active power", "power", "W"},
    {"reactive_power_var", "Reactive power", "reactive_power", "var"},
    {"apparent_power_va", "Apparent power", "apparent_power", "VA"},
    {"power_factor", "Power factor", "power_factor", ""},
}};

struct EnergyValue {
    std::string_view key;  // the key inside the snapshot's energy objects
    std::string_view name;
    std::string_view device_class;
    std::string_view unit;
};

constexpr std::array<EnergyValue, 4> kEnergyValues{{
    {"import_active_kwh", "Import active energy", "energy", "kWh"},
    {"export_active_kwh", "Export active energy", "energy", "kWh"},
    {"import_reactive_kvarh", "Import reactive energy", "reactive_energy", "kvarh"},
    {"export_reactive_kvarh", "Export reactive energy", "reactive_energy", "kvarh"},
}};

constexpr int kQuadrants = 4;
constexpr int kTariffs = 4;

// The sensors of one energy object: the four directions and the four quadrants. PREFIX goes in
// front of every key and name, PATH is the object's place in the state payload.
void add_energy_sensors(std::vector<Sensor> &out, const std::string &key_prefix,
                        const std::string &name_prefix, const std::string &path) {
    for (const EnergyValue &e : kEnergyValues) {
        out.push_back({key_prefix + std::string(e.key), name_prefix + std::string(e.name),
                       "{{ " + path + "." + std::string(e.key) + " }}", std::string(e.device_class),
                       "total_increasing", std::string(e.unit)});
    }
    for (int q = 1; q <= kQuadrants; ++q) {
        const std::string n = std::to_string(q);
        out.push_back({key_prefix + "q" + n + "_reactive_kvarh",
                       name_prefix + "Quadrant " + n + " reactive energy",
                       "{{ " + path + ".quadrant_reactive_kvarh[" + std::to_string(q - 1) + "] }}",
                       "reactive_energy", "total_increasing", "kvarh"});
    }
}

std::vector<Sensor> build_sensors() {
    std::vector<Sensor> out;
    for (const MeasuredValue &v : kMeasuredValues) {
        out.push_back({std::string(v.key), std::string(v.name),
                       "{{ value_json." + std::string(v.key) + " }}", std::string(v.device_class),
                       "measurement", std::string(v.unit)});
    }
    add_energy_sensors(out, "", "", "value_json.energy");
    for (int t = 1; t <= kTariffs; ++t) {
        const std::string n = std::to_string(t);
        add_energy_sensors(out, "t" + n + "_", "Tariff " + n + " ",
                           "value_json.energy.tariffs[" + std::to_string(t - 1) + "]");
    }
    out.push_back({"state", "State", "{{ value_json.state.text }}", "", "", "", true});
    out.push_back({"tariff", "Tariff",
                   "{{ value_json.tariff if value_json.tariff is not none else 'none' }}", "", "",
                   "", true});
    out.push_back({"link_failures", "Link failures", "{{ value_json.chip.link_failures }}", "",
                   "total_increasing", "", true});
    return out;
}

bool topic_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

nlohmann::json device_block(const PublicationSettings &settings) {
    nlohmann::json device = {{"identifiers", {"rn8209_" + topic_id(settings.meter_name)}},
                             {"name", settings.meter_name},
                             {"model", "RN8209"}};
    if (!settings.daemon_version.empty())
        device["sw_version"] = settings.daemon_version;
    return device;
}

// Null in place of every number of an energy object, the structure kept.
void null_numbers(nlohmann::json &value) {
    if (value.is_number()) {
        value = nullptr;
    } else if (value.is_structured()) {
        for (auto &item : value)
            null_numbers(item);
    }
}

}  // namespace

std::string topic_id(std::string_view meter_name) {
    std::string id(meter_name);
    for (char &c : id) {
        if (!topic_char(c))
            c = '_';
    }
    return id.empty() ? std::string("_") : id;
}

std::string availability_topic(const PublicationSettings &settings) {
    return settings.topic_prefix + "/" + topic_id(settings.meter_name) + "/availability";
}

std::string state_topic(const PublicationSettings &settings) {
    return settings.topic_prefix + "/" + topic_id(settings.meter_name) + "/state";
}

const std::vector<Sensor> &sensors() {
    static const std::vector<Sensor> kAll = build_sensors();
    return kAll;
}

std::vector<Message> discovery_messages(const PublicationSettings &settings) {
    const std::string id = topic_id(settings.meter_name);
    const nlohmann::json device = device_block(settings);
    const nlohmann::json bridge_available = {{"topic", availability_topic(settings)}};
    // A measured value or an energy is available only while the meter is ready: its null
    // otherwise must show as unavailable, never as a number.
    const nlohmann::json meter_ready = {
        {"topic", state_topic(settings)},
        {"value_template", "{{ 'online' if value_json.state.code == " +
                               std::to_string(kReadyStateCode) + " else 'offline' }}"}};

    std::vector<Message> out;
    for (const Sensor &s : sensors()) {
        nlohmann::json config = {
            {"name", s.name},
            {"unique_id", "rn8209_" + id + "_" + s.key},
            {"state_topic", state_topic(settings)},
            {"value_template", s.value_template},
            {"device", device},
        };
        if (s.diagnostic) {
            config["entity_category"] = "diagnostic";
            config["availability"] = nlohmann::json::array({bridge_available});
        } else {
            config["availability"] = nlohmann::json::array({bridge_available, meter_ready});
            config["availability_mode"] = "all";
        }
        if (!s.device_class.empty())
            config["device_class"] = s.device_class;
        if (!s.state_class.empty())
            config["state_class"] = s.state_class;
        if (!s.unit.empty())
            config["unit_of_measurement"] = s.unit;
        out.push_back({settings.discovery_prefix + "/sensor/" + id + "/" + s.key + "/config",
                       config.dump(), true});
    }
    return out;
}

bool snapshot_ready(const nlohmann::json &snapshot) {
    if (!snapshot.is_object())
        return false;
    const auto state = snapshot.find("state");
    if (state == snapshot.end() || !state->is_object())
        return false;
    const auto code = state->find("code");
    return code != state->end() && code->is_number_integer() &&
           code->get<long long>() == kReadyStateCode;
}

std::string state_payload(const nlohmann::json &snapshot) {
    if (snapshot_ready(snapshot))
        return snapshot.dump();
    nlohmann::json copy = snapshot;
    if (copy.is_object()) {
        if (const auto energy = copy.find("energy"); energy != copy.end())
            null_numbers(*energy);
    }
    return copy.dump();
}

}  // namespace rn8209_mqtt
