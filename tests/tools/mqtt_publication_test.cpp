// What rn8209-mqtt publishes: topics, Home Assistant discovery configs and the state payload.
#include "tools/mqtt/mqtt_publication.h"

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/sample_snapshot.h"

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
    const std::regex topic("^" + prefix + "/sensor/([^/]+)/([^/]+)/config$");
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
    const auto configs = configs_by_key(discovery_messages(meter_settings()), "homeassistant");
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
    const auto configs = configs_by_key(discovery_messages(meter_settings()), "homeassistant");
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
              "Tariff 1 Import active energy last month");
    EXPECT_EQ(configs.at("history").at("entity_category"), "diagnostic");
    EXPECT_EQ(rn8209_mqtt::event_topic(meter_settings("hall 2")), "rn8209/hall_2/event");
}

// A meter whose images cannot be saved shows it in Home Assistant: the energy store's health is
// a set of diagnostic sensors, visible whatever the meter's state, each reading the snapshot.
TEST(Discovery, TheEnergyStoresHealthIsDiagnostic) {
    const auto configs = configs_by_key(discovery_messages(meter_settings()), "homeassistant");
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
    ASSERT_TRUE(configs.count("flash_can_save"));
    EXPECT_EQ(configs.at("flash_can_save").at("entity_category"), "diagnostic");
    EXPECT_EQ(configs.at("flash_can_save").at("value_template"),
              "{{ 'yes' if value_json.flash.can_save else 'no' }}");
}

TEST(Discovery, EveryConfigNamesTheSameDeviceAndAUniqueId) {
    const auto messages = discovery_messages(meter_settings());
    ASSERT_EQ(messages.size(), sensors().size());
    std::set<std::string> ids;
    for (const Message &m : messages) {
        const auto c = Json::parse(m.payload);
        EXPECT_TRUE(ids.insert(c.at("unique_id").get<std::string>()).second) << m.topic;
        EXPECT_EQ(c.at("device"), (Json{{"identifiers", {"rn8209_meter"}},
                                        {"name", "meter"},
                                        {"model", "RN8209"},
                                        {"sw_version", "0.1.0"}}));
        EXPECT_EQ(c.at("availability").at(0).at("topic"), "rn8209/meter/availability");
    }
}

// A value or an energy is unavailable unless the meter is ready, so Home Assistant never
// takes the null of an uncalibrated meter for a reading; the diagnostic state stays visible.
TEST(Discovery, ValuesAreAvailableOnlyWhileTheMeterIsReady) {
    const auto configs = configs_by_key(discovery_messages(meter_settings()), "homeassistant");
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
    const auto messages = discovery_messages(s);
    EXPECT_EQ(messages.front().topic, "ha/discovery/sensor/kitchen_meter__1_/voltage_v/config");
    const auto c = Json::parse(messages.front().payload);
    EXPECT_EQ(c.at("device").at("name"), "kitchen/meter #1+");
    EXPECT_EQ(c.at("unique_id"), "rn8209_kitchen_meter__1__voltage_v");
    EXPECT_EQ(c.at("state_topic"), "site/meters/kitchen_meter__1_/state");
}

TEST(Discovery, NoVersionLeavesSwVersionOut) {
    PublicationSettings s = meter_settings();
    s.daemon_version.clear();
    const auto c = Json::parse(discovery_messages(s).front().payload);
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
