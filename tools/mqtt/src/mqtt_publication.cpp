// Topics, Home Assistant discovery configs and the state payload of rn8209-mqtt.
#include "tools/mqtt/mqtt_publication.h"

#include <array>
#include <cmath>
#include <string_view>

#include "api/snapshot.h"

namespace rn8209_mqtt {
namespace {

using rn8209_api::Json;
using rn8209_api::Snapshot;

// Home Assistant's classes of the measured values, in the order of the API's table.
struct MeasuredSensor {
    std::optional<double> Snapshot::*member;
    std::string_view name;
    std::string_view device_class;
};

constexpr std::array<MeasuredSensor, 7> kMeasuredSensors{{
    {&Snapshot::voltage_v, "Voltage", "voltage"},
    {&Snapshot::current_a, "Current", "current"},
    {&Snapshot::frequency_hz, "Frequency", "frequency"},
    {&Snapshot::active_power_w, "Active power", "power"},
    {&Snapshot::reactive_power_var, "Reactive power", "reactive_power"},
    {&Snapshot::apparent_power_va, "Apparent power", "apparent_power"},
    {&Snapshot::power_factor, "Power factor", "power_factor"},
}};

static_assert(rn8209_api::follows_measured_values(kMeasuredSensors));

// The same for the energies by direction (rn8209_api::kEnergyDirections).
struct EnergySensor {
    std::string_view name;
    std::string_view device_class;
};

constexpr std::array<EnergySensor, 4> kEnergySensors{{
    {"Import active energy", "energy"},
    {"Export active energy", "energy"},
    {"Import reactive energy", "reactive_energy"},
    {"Export reactive energy", "reactive_energy"},
}};
static_assert(kEnergySensors.size() == rn8209_api::kEnergyDirections.size());

// A Jinja expression of the value at PATH in the state payload.
std::string value_at(std::string_view path) {
    return "{{ value_json." + std::string(path) + " }}";
}

// NAME to follow a prefix in the middle of a sentence-case name: "Import active energy" after
// "Tariff 1 " becomes "import active energy".
std::string after_prefix(const std::string &prefix, std::string_view name) {
    std::string out(name);
    if (!prefix.empty() && !out.empty() && out[0] >= 'A' && out[0] <= 'Z')
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
    return prefix + out;
}

// The sensors of one energy object: the four directions and the four quadrants. PREFIX goes in
// front of every key and name, PATH is the object's place in the state payload.
void add_energy_sensors(std::vector<Sensor> &out, const std::string &key_prefix,
                        const std::string &name_prefix, const std::string &path, bool per_tariff) {
    for (size_t d = 0; d < kEnergySensors.size(); ++d) {
        const auto &direction = rn8209_api::kEnergyDirections[d];
        Sensor sensor{key_prefix + std::string(direction.key),
                      after_prefix(name_prefix, kEnergySensors[d].name),
                      value_at(rn8209_api::key_path(path, direction.key)),
                      std::string(kEnergySensors[d].device_class),
                      "total_increasing",
                      std::string(direction.unit)};
        sensor.per_tariff = per_tariff;
        out.push_back(std::move(sensor));
    }
    for (size_t q = 0; q < rn8209_api::kQuadrants; ++q) {
        const std::string n = std::to_string(q + 1);
        Sensor sensor{key_prefix + "q" + n + "_reactive_kvarh",
                      after_prefix(name_prefix, "Quadrant " + n + " reactive energy"),
                      value_at(rn8209_api::key_path(
                          path, rn8209_api::index_path(rn8209_api::kQuadrantReactiveKey, q))),
                      "reactive_energy",
                      "total_increasing",
                      std::string(rn8209_api::kQuadrantReactiveUnit)};
        sensor.per_tariff = per_tariff;
        out.push_back(std::move(sensor));
    }
}

// The state texts a meter may report, for the enum sensor of its state.
std::vector<std::string> state_options() {
    std::vector<std::string> options;
    for (const rn8209_api::MeterState &state : rn8209_api::kMeterStates)
        options.emplace_back(state.text);
    options.emplace_back(rn8209_api::state_text(~0u));  // a code no state has: "unknown"
    return options;
}

// The import and export active energy of today, yesterday, this month and last month, over all
// tariffs and per tariff. Today's and this month's grow and start again at the period's start
// (total_increasing); yesterday's and last month's are fixed for a whole period (no state
// class, so that no statistics are made of them).
void add_period_sensors(std::vector<Sensor> &out) {
    for (const rn8209_api::EnergyPeriod &period : rn8209_api::kEnergyPeriods) {
        const bool running = period.member == &rn8209_api::PeriodEnergies::today ||
                             period.member == &rn8209_api::PeriodEnergies::this_month;
        const std::string path = rn8209_api::key_path(rn8209_api::kEnergyPeriodsKey, period.key);
        for (size_t block = 0; block < rn8209_api::kEnergyBlocks; ++block) {
            const std::string block_path =
                block == 0 ? path
                           : rn8209_api::key_path(
                                 path, rn8209_api::index_path(rn8209_api::kTariffsKey, block - 1));
            const std::string tariff = block == 0 ? "" : "t" + std::to_string(block) + "_";
            const std::string tariff_name =
                block == 0 ? "" : "Tariff " + std::to_string(block) + " ";
            for (size_t d = 0; d < 2; ++d) {
                const auto &direction = rn8209_api::kEnergyDirections[d];
                Sensor sensor{std::string(period.key) + "_" + tariff + std::string(direction.key),
                              after_prefix(tariff_name, kEnergySensors[d].name) + " " +
                                  std::string(period.label),
                              value_at(rn8209_api::key_path(block_path, direction.key)),
                              "energy",
                              running ? "total_increasing" : "",
                              std::string(direction.unit)};
                sensor.per_tariff = block != 0;
                sensor.period = true;
                out.push_back(std::move(sensor));
            }
        }
    }
}

std::vector<Sensor> build_sensors() {
    std::vector<Sensor> out;
    for (size_t i = 0; i < kMeasuredSensors.size(); ++i) {
        const rn8209_api::MeasuredValue &value = rn8209_api::kMeasuredValues[i];
        out.push_back({std::string(value.key), std::string(kMeasuredSensors[i].name),
                       value_at(value.key), std::string(kMeasuredSensors[i].device_class),
                       "measurement", std::string(value.unit)});
    }
    add_energy_sensors(out, "", "", std::string(rn8209_api::kEnergyKey), false);
    for (size_t t = 0; t < rn8209_api::kTariffs; ++t) {
        const std::string n = std::to_string(t + 1);
        add_energy_sensors(out, "t" + n + "_", "Tariff " + n + " ",
                           rn8209_api::key_path(rn8209_api::kEnergyKey,
                                                rn8209_api::index_path(rn8209_api::kTariffsKey, t)),
                           true);
    }
    const std::string state =
        rn8209_api::key_path(rn8209_api::kStateKey, rn8209_api::kStateTextKey);
    const std::string tariff = "value_json." + std::string(rn8209_api::kTariffKey);
    Sensor state_sensor{
        std::string(rn8209_api::kStateKey), "State", value_at(state), "enum", "", "", true};
    state_sensor.options = state_options();
    out.push_back(std::move(state_sensor));
    out.push_back({std::string(rn8209_api::kTariffKey), "Tariff",
                   "{{ " + tariff + " if " + tariff + " is not none else 'none' }}", "", "", "",
                   true});
    out.push_back(
        {std::string(rn8209_api::kLinkFailuresKey), "Link failures",
         value_at(rn8209_api::key_path(rn8209_api::kChipKey, rn8209_api::kLinkFailuresKey)), "",
         "total_increasing", "", true});
    // The energy store's health: a problem while what is counted would not survive a stop, and
    // the flash trouble the driver worked around since the daemon started.
    const std::string flash = "value_json." + std::string(rn8209_api::kFlashKey);
    Sensor cannot_save{"flash_cannot_save",
                       "Flash cannot save",
                       "{{ 'ON' if " + flash + " is defined and not " + flash + "." +
                           std::string(rn8209_api::kCanSaveKey) + " else 'OFF' }}",
                       "problem",
                       "",
                       "",
                       true};
    cannot_save.component = "binary_sensor";
    out.push_back(std::move(cannot_save));
    for (const rn8209_api::FlashCounter &counter : rn8209_api::kFlashCounters) {
        out.push_back({"flash_" + std::string(counter.key), "Flash " + std::string(counter.label),
                       value_at(rn8209_api::key_path(rn8209_api::kFlashKey, counter.key)), "",
                       "total_increasing", "", true});
    }
    add_period_sensors(out);
    const std::string history = "value_json." + std::string(rn8209_api::kHistoryKey);
    out.push_back({std::string(rn8209_api::kHistoryKey), "History",
                   "{{ " + history + ".state if " + history + " else 'not reported' }}", "", "", "",
                   true});
    return out;
}

// Compares plain ASCII ranges, so the result does not depend on the locale, and each byte of a
// multi-byte UTF-8 character fails the test.
bool topic_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

Json device_block(const PublicationSettings &settings) {
    Json device = {{"identifiers", {"rn8209_" + topic_id(settings.meter_name)}},
                   {"name", settings.meter_name},
                   {"manufacturer", "Renergy"},
                   {"model", "RN8209"}};
    if (!settings.daemon_version.empty())
        device["sw_version"] = settings.daemon_version;
    return device;
}

}  // namespace

int expire_after_for(double interval_s) {
    constexpr int kShortest = 120;
    const double three = 3 * interval_s;
    return three > kShortest ? static_cast<int>(std::ceil(three)) : kShortest;
}

// "Main meter/1" becomes "Main_meter_1". Left alone, a '/' would add a topic level and '+' or '#'
// would be wildcards. An empty name gives "_", because an empty topic level would follow
// otherwise.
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

std::string event_topic(const PublicationSettings &settings) {
    return settings.topic_prefix + "/" + topic_id(settings.meter_name) + "/event";
}

const std::vector<Sensor> &sensors() {
    static const std::vector<Sensor> kAll = build_sensors();
    return kAll;
}

std::vector<Message> discovery_messages(const PublicationSettings &settings,
                                        std::optional<bool> tariffs) {
    const std::string id = topic_id(settings.meter_name);
    const Json device = device_block(settings);
    Json origin = {{"name", "rn8209-mqtt"}};
    if (!settings.bridge_version.empty())
        origin["sw_version"] = settings.bridge_version;
    const Json bridge_available = {{"topic", availability_topic(settings)}};
    // A measured value or an energy is available only while the meter is ready: its null
    // otherwise must show as unavailable, never as a number.
    // The day and month energies come from the daemon's history, whatever the meter's state;
    // a daemon that keeps none (or is older) reports none.
    const Json periods_reported = {
        {"topic", state_topic(settings)},
        {"value_template", "{{ 'online' if value_json." +
                               std::string(rn8209_api::kEnergyPeriodsKey) + " else 'offline' }}"}};
    const Json meter_ready = {
        {"topic", state_topic(settings)},
        {"value_template",
         "{{ 'online' if value_json." +
             rn8209_api::key_path(rn8209_api::kStateKey, rn8209_api::kStateCodeKey) +
             " == " + std::to_string(rn8209_api::kReadyStateCode) + " else 'offline' }}"}};

    std::vector<Message> out;
    for (const Sensor &s : sensors()) {
        if (s.per_tariff && !tariffs)
            continue;
        Json config = {
            {"name", s.name},
            {"unique_id", "rn8209_" + id + "_" + s.key},
            {"state_topic", state_topic(settings)},
            {"value_template", s.value_template},
            {"expire_after", settings.expire_after_s},
            {"device", device},
            {"origin", origin},
        };
        if (s.diagnostic) {
            config["entity_category"] = "diagnostic";
            config["availability"] = Json::array({bridge_available});
        } else if (s.period) {
            config["availability"] = Json::array({bridge_available, periods_reported});
            config["availability_mode"] = "all";
        } else {
            config["availability"] = Json::array({bridge_available, meter_ready});
            config["availability_mode"] = "all";
        }
        if (!s.device_class.empty() &&
            (settings.reactive_energy_class || s.device_class != "reactive_energy"))
            config["device_class"] = s.device_class;
        if (!s.state_class.empty())
            config["state_class"] = s.state_class;
        if (!s.unit.empty())
            config["unit_of_measurement"] = s.unit;
        if (!s.options.empty())
            config["options"] = s.options;
        if (s.per_tariff && !*tariffs)
            config["enabled_by_default"] = false;
        out.push_back(
            {settings.discovery_prefix + "/" + s.component + "/" + id + "/" + s.key + "/config",
             rn8209_api::dump(config), true});
    }
    return out;
}

std::vector<std::string> retired_discovery_topics(const PublicationSettings &settings) {
    // flash_can_save: a yes/no text sensor until the binary sensor flash_cannot_save took over.
    return {settings.discovery_prefix + "/sensor/" + topic_id(settings.meter_name) +
            "/flash_can_save/config"};
}

std::string state_payload(const Snapshot &snapshot) {
    if (snapshot.state == rn8209_api::kReadyStateCode)
        return rn8209_api::dump(Json(snapshot));
    Snapshot vouched = snapshot;
    vouched.energy.reset();
    return rn8209_api::dump(Json(vouched));
}

}  // namespace rn8209_mqtt
