// What rn8209-mqtt publishes: topics, Home Assistant discovery configs and the state payload.
#include "tools/mqtt/mqtt_publication.h"

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/sample_snapshot.h"
#include "tools/ha_discovery_schema.h"

namespace {

using rn8209_api::Json;
using rn8209_mqtt::discovery_messages;
using rn8209_mqtt::Message;
using rn8209_mqtt::PublicationSettings;
using rn8209_mqtt::sensors;
using rn8209_mqtt::state_payload;

PublicationSettings meter_settings(const std::string &name = "meter") {
    PublicationSettings s;
    s.meter_name = name;
    s.daemon_version = "0.1.0";
    s.bridge_version = "0.2.0";
    return s;
}

// The snapshot path a plain template "{{ value_json.a.b[2].c }}" reads, as a JSON pointer;
// nothing for a template that computes.
std::optional<Json::json_pointer> template_path(const std::string &value_template) {
    static const std::regex kPlain(R"(\{\{ value_json((?:\.[a-z_0-9]+|\[[0-9]+\])+) \}\})");
    std::smatch match;
    if (!std::regex_match(value_template, match, kPlain))
        return std::nullopt;
    std::string pointer;
    static const std::regex kStep(R"(\.([a-z_0-9]+)|\[([0-9]+)\])");
    const std::string path = match[1];
    for (std::sregex_iterator it(path.begin(), path.end(), kStep), end; it != end; ++it)
        pointer += "/" + ((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    return Json::json_pointer(pointer);
}

std::map<std::string, Json> configs_by_key(const std::vector<Message> &messages,
                                           const std::string &prefix) {
    std::map<std::string, Json> out;
    const std::regex topic("^" + prefix + "/(?:binary_)?sensor/([^/]+)/([^/]+)/config$");
    for (const Message &m : messages) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(m.topic, match, topic)) << m.topic;
        EXPECT_TRUE(m.retain) << m.topic;
        out[match[2]] = Json::parse(m.payload);
    }
    return out;
}

struct ExpectedSensor {
    const char *name;  // the sensor's key
    const char *device_class;
    const char *unit;  // "" for none
    const char *state_class;
};

void PrintTo(const ExpectedSensor &e, std::ostream *os) {
    *os << e.name;
}

class DiscoveryFields : public testing::TestWithParam<ExpectedSensor> {};

TEST_P(DiscoveryFields, NamesTheClassUnitAndStateClassHomeAssistantExpects) {
    const ExpectedSensor &e = GetParam();
    const auto configs =
        configs_by_key(discovery_messages(meter_settings(), true), "homeassistant");
    ASSERT_TRUE(configs.count(e.name)) << e.name;
    const Json &c = configs.at(e.name);
    EXPECT_EQ(c.at("device_class"), e.device_class);
    EXPECT_EQ(c.at("state_class"), e.state_class);
    if (*e.unit) {
        EXPECT_EQ(c.at("unit_of_measurement"), e.unit);
    } else {
        EXPECT_FALSE(c.contains("unit_of_measurement"));
    }
    EXPECT_EQ(c.at("unique_id"), std::string("rn8209_meter_") + e.name);
    EXPECT_EQ(c.at("state_topic"), "rn8209/meter/state");
}

INSTANTIATE_TEST_SUITE_P(
    Sensors, DiscoveryFields,
    testing::Values(
        ExpectedSensor{"voltage_v", "voltage", "V", "measurement"},
        ExpectedSensor{"current_a", "current", "A", "measurement"},
        ExpectedSensor{"frequency_hz", "frequency", "Hz", "measurement"},
        ExpectedSensor{"active_power_w", "power", "W", "measurement"},
        ExpectedSensor{"reactive_power_var", "reactive_power", "var", "measurement"},
        ExpectedSensor{"apparent_power_va", "apparent_power", "VA", "measurement"},
        ExpectedSensor{"power_factor", "power_factor", "", "measurement"},
        ExpectedSensor{"import_active_kwh", "energy", "kWh", "total_increasing"},
        ExpectedSensor{"export_active_kwh", "energy", "kWh", "total_increasing"},
        ExpectedSensor{"import_reactive_kvarh", "reactive_energy", "kvarh", "total_increasing"},
        ExpectedSensor{"export_reactive_kvarh", "reactive_energy", "kvarh", "total_increasing"},
        ExpectedSensor{"q3_reactive_kvarh", "reactive_energy", "kvarh", "total_increasing"},
        ExpectedSensor{"t2_import_active_kwh", "energy", "kWh", "total_increasing"},
        ExpectedSensor{"t4_q1_reactive_kvarh", "reactive_energy", "kvarh", "total_increasing"}),
    rn8209_test::CaseName());

// Every measured value and every energy of the snapshot has exactly one sensor reading it, and
// each sensor reads the number it claims (the ready sample's numbers are all distinct).
TEST(Discovery, CoversEveryValueOfTheSnapshotOnce) {
    const Json snapshot = rn8209_test::ready_snapshot();
    std::set<std::string> wanted;
    for (const char *key : {"voltage_v", "current_a", "frequency_hz", "active_power_w",
                            "reactive_power_var", "apparent_power_va", "power_factor"})
        wanted.insert(std::string("/") + key);
    const Json leaves = snapshot["energy"].flatten();
    for (const auto &[pointer, value] : leaves.items())
        wanted.insert("/energy" + pointer);
    ASSERT_EQ(wanted.size(), 7u + 8u * 5u);

    std::set<std::string> read;
    for (const auto &s : sensors()) {
        if (s.diagnostic || s.period)
            continue;
        const auto path = template_path(s.value_template);
        ASSERT_TRUE(path) << s.key << ": " << s.value_template;
        EXPECT_TRUE(snapshot.contains(*path)) << s.key << " reads " << path->to_string();
        EXPECT_TRUE(snapshot[*path].is_number()) << s.key;
        EXPECT_TRUE(read.insert(path->to_string()).second) << "two sensors read " << *path;
    }
    EXPECT_EQ(read, wanted);
}

// The energies of today, yesterday, this month and last month are sensors that read the
// snapshot's day and month energies, available while the daemon reports them; today's and this
// month's grow within their period, the others are fixed and make no statistics.
TEST(Discovery, TheDayAndMonthEnergiesAreSensorsOfTheHistory) {
    const auto configs =
        configs_by_key(discovery_messages(meter_settings(), true), "homeassistant");
    const Json snapshot = rn8209_test::snapshot_with_history();
    std::set<std::string> read;
    for (const auto &s : sensors()) {
        if (!s.period)
            continue;
        const auto path = template_path(s.value_template);
        ASSERT_TRUE(path) << s.key;
        EXPECT_TRUE(snapshot[*path].is_number()) << s.key << " reads " << path->to_string();
        EXPECT_TRUE(read.insert(path->to_string()).second) << "two sensors read " << *path;
        const Json &c = configs.at(s.key);
        EXPECT_EQ(c.at("device_class"), "energy") << s.key;
        EXPECT_EQ(c.at("availability").size(), 2u) << s.key;
        EXPECT_NE(
            c.at("availability")[1].at("value_template").get<std::string>().find("energy_periods"),
            std::string::npos);
    }
    EXPECT_EQ(read.size(), 4u * 2 * 5) << "import and export, all tariffs and each, 4 periods";
    EXPECT_EQ(configs.at("today_import_active_kwh").at("state_class"), "total_increasing");
    EXPECT_EQ(configs.at("this_month_t2_export_active_kwh").at("state_class"), "total_increasing");
    EXPECT_FALSE(configs.at("yesterday_import_active_kwh").contains("state_class"));
    EXPECT_EQ(configs.at("last_month_t1_import_active_kwh").at("name"),
              "Tariff 1 import active energy last month");
    EXPECT_EQ(configs.at("history").at("entity_category"), "diagnostic");
    EXPECT_EQ(rn8209_mqtt::event_topic(meter_settings("hall 2")), "rn8209/hall_2/event");
}

// A meter whose images cannot be saved shows it in Home Assistant: the energy store's health is
// a problem binary sensor and counters, diagnostic, visible whatever the meter's state, each
// reading the snapshot.
TEST(Discovery, TheEnergyStoresHealthIsDiagnostic) {
    const auto messages = discovery_messages(meter_settings(), true);
    const auto configs = configs_by_key(messages, "homeassistant");
    const Json snapshot = rn8209_test::ready_snapshot();
    for (const char *key : {"flash_skipped_sectors", "flash_erase_retries",
                            "flash_bitmap_erase_failures", "flash_bitmap_write_failures"}) {
        ASSERT_TRUE(configs.count(key)) << key;
        const Json &c = configs.at(key);
        EXPECT_EQ(c.at("entity_category"), "diagnostic") << key;
        EXPECT_EQ(c.at("availability").size(), 1u) << key;
        EXPECT_EQ(c.at("state_class"), "total_increasing") << key;
        const auto path = template_path(c.at("value_template").get<std::string>());
        ASSERT_TRUE(path) << key;
        EXPECT_TRUE(snapshot[*path].is_number()) << key;
    }
    const auto problem = std::find_if(messages.begin(), messages.end(), [](const Message &m) {
        return m.topic == "homeassistant/binary_sensor/meter/flash_cannot_save/config";
    });
    ASSERT_NE(problem, messages.end());
    const Json c = Json::parse(problem->payload);
    EXPECT_EQ(c.at("device_class"), "problem");
    EXPECT_EQ(c.at("entity_category"), "diagnostic");
    EXPECT_EQ(c.at("value_template"),
              "{{ 'ON' if value_json.flash is defined and not value_json.flash.can_save else "
              "'OFF' }}");
    EXPECT_FALSE(configs.count("flash_can_save"));
    // The text sensor it replaced is removed from Home Assistant by an empty retained config.
    EXPECT_EQ(rn8209_mqtt::retired_discovery_topics(meter_settings()),
              std::vector<std::string>{"homeassistant/sensor/meter/flash_can_save/config"});
}

// Every config as Home Assistant's MQTT schema takes it: its keys, the required ones, each device
// class with a unit and state class it allows, and names in sentence case.
TEST(Discovery, EveryConfigPassesHomeAssistantsSchema) {
    for (const bool tariffs : {true, false}) {
        for (const bool reactive_class : {true, false}) {
            PublicationSettings settings = meter_settings();
            settings.reactive_energy_class = reactive_class;
            for (const Message &m : discovery_messages(settings, tariffs)) {
                const std::string component = m.topic.substr(14, m.topic.find('/', 14) - 14);
                const Json c = Json::parse(m.payload);
                for (const std::string &fault : rn8209_test::ha_faults(component, c))
                    ADD_FAILURE() << m.topic << ": " << fault << "\n" << m.payload;
                const std::string name = c.at("name");
                EXPECT_TRUE(std::none_of(name.begin() + 1, name.end(),
                                         [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
                    << "not sentence case: " << name;
                EXPECT_EQ(c.at("expire_after"), 120) << m.topic;
            }
        }
    }
}

// The schema check itself catches what it is there for.
TEST(Discovery, TheSchemaCheckFindsAWrongUnitAKeyLostAndAMissingTopic) {
    Json c = Json::parse(discovery_messages(meter_settings(), true).front().payload);
    ASSERT_TRUE(rn8209_test::ha_faults("sensor", c).empty());
    c["unit_of_measurement"] = "kWh";
    c["state_clas"] = "measurement";
    c.erase("state_topic");
    EXPECT_EQ(rn8209_test::ha_faults("sensor", c).size(), 3u);
}

// Without a tariff table the 32 per-tariff energies stay 0: created disabled. While the meter
// cannot tell yet (not measuring), they wait, since Home Assistant reads enabled_by_default only
// when it first creates an entity.
TEST(Discovery, PerTariffEnergiesEnabledOnlyWhenTheMeterCountsPerTariff) {
    const auto count = [](const std::vector<Message> &messages, bool disabled) {
        return std::count_if(messages.begin(), messages.end(), [&](const Message &m) {
            const Json c = Json::parse(m.payload);
            return c.contains("enabled_by_default") == disabled;
        });
    };
    const auto unused = discovery_messages(meter_settings(), false);
    const auto used = discovery_messages(meter_settings(), true);
    const auto unknown = discovery_messages(meter_settings(), std::nullopt);
    // 32 energies of the tariffs, and the import and export of each tariff in 4 periods.
    constexpr long kPerTariff = 32 + 4 * 2 * 4;
    EXPECT_EQ(count(unused, true), kPerTariff);
    for (const Message &m : unused) {
        const Json c = Json::parse(m.payload);
        if (c.contains("enabled_by_default")) {
            EXPECT_EQ(c.at("enabled_by_default"), false);
            EXPECT_TRUE(std::regex_search(c.at("unique_id").get<std::string>(),
                                          std::regex("^rn8209_meter_(.*_)?t[1-4]_")))
                << c.at("unique_id");
        }
    }
    EXPECT_EQ(count(used, true), 0);
    EXPECT_EQ(used.size(), unused.size());
    EXPECT_EQ(unknown.size() + kPerTariff, used.size());

    rn8209_api::Snapshot snapshot = rn8209_test::ready_snapshot();
    EXPECT_EQ(rn8209_api::counts_per_tariff(snapshot), std::optional<bool>(true));
    snapshot.tariff.reset();
    EXPECT_EQ(rn8209_api::counts_per_tariff(snapshot), std::optional<bool>(true))
        << "the sample's tariffs have counted";
    for (size_t t = 1; t < snapshot.energy->size(); ++t)
        (*snapshot.energy)[t] = {};
    EXPECT_EQ(rn8209_api::counts_per_tariff(snapshot), std::optional<bool>(false));
    snapshot.voltage_v.reset();
    EXPECT_EQ(rn8209_api::counts_per_tariff(snapshot), std::nullopt);
}

// Names in sentence case throughout, the tariff's included.
TEST(Discovery, NamesAreSentenceCase) {
    const auto configs =
        configs_by_key(discovery_messages(meter_settings(), true), "homeassistant");
    EXPECT_EQ(configs.at("t1_import_active_kwh").at("name"), "Tariff 1 import active energy");
    EXPECT_EQ(configs.at("t4_q2_reactive_kvarh").at("name"), "Tariff 4 quadrant 2 reactive energy");
    EXPECT_EQ(configs.at("q2_reactive_kvarh").at("name"), "Quadrant 2 reactive energy");
    EXPECT_EQ(configs.at("state").at("device_class"), "enum");
    // Every state the daemon can report, and "unknown" for one a newer daemon adds.
    const auto &options = configs.at("state").at("options");
    for (const char *state : {"starting", "ready", "chip reset", "energy store error", "unknown"})
        EXPECT_NE(std::find(options.begin(), options.end(), state), options.end()) << state;
}

// For a Home Assistant before 2025.2 the reactive energies can go without their device class.
TEST(Discovery, ReactiveEnergiesWithoutTheirClassForAnOlderHomeAssistant) {
    PublicationSettings settings = meter_settings();
    settings.reactive_energy_class = false;
    const auto configs = configs_by_key(discovery_messages(settings, true), "homeassistant");
    EXPECT_FALSE(configs.at("import_reactive_kvarh").contains("device_class"));
    EXPECT_EQ(configs.at("import_reactive_kvarh").at("unit_of_measurement"), "kvarh");
    EXPECT_EQ(configs.at("import_active_kwh").at("device_class"), "energy");
    EXPECT_EQ(configs.at("reactive_power_var").at("device_class"), "reactive_power");
}

TEST(Discovery, ExpireAfterOutlastsTheInterval) {
    EXPECT_EQ(rn8209_mqtt::expire_after_for(0), 120);
    EXPECT_EQ(rn8209_mqtt::expire_after_for(30), 120);
    EXPECT_EQ(rn8209_mqtt::expire_after_for(60), 180);
    EXPECT_EQ(rn8209_mqtt::expire_after_for(0.5), 120);
}

TEST(Discovery, EveryConfigNamesTheSameDeviceAndAUniqueId) {
    const auto messages = discovery_messages(meter_settings(), true);
    ASSERT_EQ(messages.size(), sensors().size());
    std::set<std::string> ids;
    for (const Message &m : messages) {
        const auto c = Json::parse(m.payload);
        EXPECT_TRUE(ids.insert(c.at("unique_id").get<std::string>()).second) << m.topic;
        EXPECT_EQ(c.at("device"), (Json{{"identifiers", {"rn8209_meter"}},
                                        {"name", "meter"},
                                        {"manufacturer", "Renergy"},
                                        {"model", "RN8209"},
                                        {"sw_version", "0.1.0"}}));
        EXPECT_EQ(c.at("origin"), (Json{{"name", "rn8209-mqtt"}, {"sw_version", "0.2.0"}}));
        EXPECT_EQ(c.at("availability").at(0).at("topic"), "rn8209/meter/availability");
    }
}

// A value or an energy is unavailable unless the meter is ready, so Home Assistant never
// takes the null of an uncalibrated meter for a reading; the diagnostic state stays visible.
TEST(Discovery, ValuesAreAvailableOnlyWhileTheMeterIsReady) {
    const auto configs =
        configs_by_key(discovery_messages(meter_settings(), true), "homeassistant");
    for (const char *key : {"voltage_v", "import_active_kwh", "t3_export_active_kwh"}) {
        const Json &c = configs.at(key);
        EXPECT_EQ(c.at("availability_mode"), "all") << key;
        ASSERT_EQ(c.at("availability").size(), 2u) << key;
        const Json &ready = c.at("availability").at(1);
        EXPECT_EQ(ready.at("topic"), "rn8209/meter/state");
        EXPECT_EQ(ready.at("value_template"),
                  "{{ 'online' if value_json.state.code == 4 else 'offline' }}");
    }
    const Json &state = configs.at("state");
    EXPECT_EQ(state.at("entity_category"), "diagnostic");
    EXPECT_EQ(state.at("availability").size(), 1u);
    EXPECT_EQ(state.at("value_template"), "{{ value_json.state.text }}");
}

TEST(Discovery, PrefixesAndAMeterNameWithTopicCharactersStayInTheirLevels) {
    PublicationSettings s = meter_settings("kitchen/meter #1+");
    s.discovery_prefix = "ha/discovery";
    s.topic_prefix = "site/meters";
    EXPECT_EQ(rn8209_mqtt::topic_id(s.meter_name), "kitchen_meter__1_");
    EXPECT_EQ(rn8209_mqtt::availability_topic(s), "site/meters/kitchen_meter__1_/availability");
    EXPECT_EQ(rn8209_mqtt::state_topic(s), "site/meters/kitchen_meter__1_/state");
    const auto messages = discovery_messages(s, true);
    EXPECT_EQ(messages.front().topic, "ha/discovery/sensor/kitchen_meter__1_/voltage_v/config");
    const auto c = Json::parse(messages.front().payload);
    EXPECT_EQ(c.at("device").at("name"), "kitchen/meter #1+");
    EXPECT_EQ(c.at("unique_id"), "rn8209_kitchen_meter__1__voltage_v");
    EXPECT_EQ(c.at("state_topic"), "site/meters/kitchen_meter__1_/state");
}

TEST(Discovery, NoVersionLeavesSwVersionOut) {
    PublicationSettings s = meter_settings();
    s.daemon_version.clear();
    const auto c = Json::parse(discovery_messages(s, true).front().payload);
    EXPECT_FALSE(c.at("device").contains("sw_version"));
}

TEST(StatePayload, ReadySnapshotIsSentAsItIs) {
    const rn8209_api::Snapshot snapshot = rn8209_test::ready_snapshot();
    EXPECT_EQ(Json::parse(state_payload(snapshot)), Json(snapshot));
}

// A meter that is not ready may still carry numbers in its energy block (a chip error keeps the
// last counts): they must not reach a total_increasing sensor, and a null must stay a null.
TEST(StatePayload, EnergiesOfAMeterNotReadyAreNullNeverZero) {
    rn8209_api::Snapshot failing = rn8209_test::ready_snapshot();
    failing.state = 8;
    const auto sent = Json::parse(state_payload(failing));
    const Json leaves = sent["energy"].flatten();
    for (const auto &[pointer, value] : leaves.items())
        EXPECT_TRUE(value.is_null()) << pointer;
    EXPECT_EQ(sent["energy"]["tariffs"].size(), 4u);
    EXPECT_EQ(sent["energy"]["quadrant_reactive_kvarh"].size(), 4u);
    EXPECT_EQ(sent["voltage_v"], 220.01);
    EXPECT_EQ(sent["state"]["text"], "chip error");

    const rn8209_api::Snapshot blank = rn8209_test::uncalibrated_snapshot();
    EXPECT_EQ(Json::parse(state_payload(blank)), Json(blank));
}

}  // namespace
