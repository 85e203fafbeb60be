// What rn8209-mqtt publishes, derived from the daemon's snapshot: the topic names, the Home
// Assistant discovery configs and the state payload. Pure functions, no network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/snapshot.h"

namespace rn8209_mqtt {

// Where the bridge publishes and how it names the meter.
struct PublicationSettings {
    std::string discovery_prefix = "homeassistant";
    std::string topic_prefix = "rn8209";
    std::string meter_name;      // as the operator or the daemon names it, shown in Home Assistant
    std::string daemon_version;  // the device block's sw_version; empty leaves it out
};

struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
};

// The meter's name as one topic level and object id: letters, digits, '_' and '-' are kept,
// every other character becomes '_' (MQTT wildcards and '/' must not reach a topic).
std::string topic_id(std::string_view meter_name);

std::string availability_topic(const PublicationSettings &settings);
std::string state_topic(const PublicationSettings &settings);
// Where every event of the daemon's event log goes, not retained: <prefix>/<name>/event.
std::string event_topic(const PublicationSettings &settings);

inline constexpr std::string_view kPayloadOnline = "online";
inline constexpr std::string_view kPayloadOffline = "offline";

// One sensor of the discovery set: its key (the last-but-one topic level and the unique_id's
// tail) and where its value sits in the snapshot.
struct Sensor {
    std::string key;
    std::string name;            // as Home Assistant shows it
    std::string value_template;  // Jinja expression over the state payload
    std::string device_class;    // empty: none
    std::string state_class;     // empty: none
    std::string unit;            // empty: none
    bool diagnostic = false;     // entity_category diagnostic, available whatever the meter's state
    // An energy of today, yesterday, this month or last month: available while the daemon
    // reports them (it keeps a history), whatever the meter's state.
    bool period = false;
};

// Every sensor, in a fixed order: the measured values, the energies over all tariffs, the
// energies per tariff, the diagnostic values (the state, the tariff, the link failures and the
// energy store's health), then the import and export active energy of each period over all
// tariffs and per tariff, and the history database's state.
const std::vector<Sensor> &sensors();

// The retained discovery config of every sensor.
std::vector<Message> discovery_messages(const PublicationSettings &settings);

// The state payload for one snapshot: the snapshot's JSON form, except that its energies are null
// unless the meter is ready, so that Home Assistant never records a value the meter does not
// vouch for.
std::string state_payload(const rn8209_api::Snapshot &snapshot);

}  // namespace rn8209_mqtt
