// What rn8209-mqtt publishes, derived from the daemon's snapshot: the topic names, the Home
// Assistant discovery configs and the state payload. Pure functions, no network.
#pragma once

#include <optional>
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
    std::string bridge_version;  // the origin block's sw_version; empty leaves it out
    // Home Assistant takes a state older than this for unavailable (expire_after): longer than
    // the state messages are apart, so that only a bridge that stopped sending shows so.
    int expire_after_s = 120;
    // The device class reactive_energy, which Home Assistant knows from 2025.2 on; an older one
    // refuses the whole config of a sensor with a class it does not know.
    bool reactive_energy_class = true;
};

// The expire_after for state messages INTERVAL_S seconds apart (0: one per rotation): three
// intervals, and at least two minutes, as long as a calibration step may keep the daemon quiet.
int expire_after_for(double interval_s);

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

// One entity of the discovery set: its key (the last-but-one topic level and the unique_id's
// tail) and where its value sits in the snapshot.
struct Sensor {
    std::string key;
    std::string name;            // as Home Assistant shows it
    std::string value_template;  // Jinja expression over the state payload
    std::string device_class;    // empty: none
    std::string state_class;     // empty: none
    std::string unit;            // empty: none
    bool diagnostic = false;     // entity_category diagnostic, available whatever the meter's state
    std::string component = "sensor";       // or "binary_sensor" (its template gives ON or OFF)
    bool per_tariff = false;                // an energy of one tariff
    std::vector<std::string> options = {};  // the values of a device class enum
    // An energy of today, yesterday, this month or last month: available while the daemon
    // reports them (it keeps a history), whatever the meter's state.
    bool period = false;
};

// Every entity, in a fixed order: the measured values, the energies over all tariffs, the
// energies per tariff, the diagnostic values (the state, the tariff, the link failures and the
// energy store's health), then the import and export active energy of each period over all
// tariffs and per tariff, and the history database's state.
const std::vector<Sensor> &sensors();

// The retained discovery config of every entity. TARIFFS tells whether the meter counts per
// tariff (rn8209_api::counts_per_tariff): the per-tariff energies are enabled by default only
// when it does (without a schedule they stay 0), and left out while it is unknown, since Home
// Assistant takes enabled_by_default only when it first creates an entity.
std::vector<Message> discovery_messages(const PublicationSettings &settings,
                                        std::optional<bool> tariffs);

// Discovery topics of entities an earlier bridge published and this one does not: an empty
// retained message on each removes the entity from Home Assistant and the config from the broker.
std::vector<std::string> retired_discovery_topics(const PublicationSettings &settings);

// The state payload for one snapshot: the snapshot's JSON form, except that its energies are null
// unless the meter is ready, so that Home Assistant never records a value the meter does not
// vouch for.
std::string state_payload(const rn8209_api::Snapshot &snapshot);

}  // namespace rn8209_mqtt
