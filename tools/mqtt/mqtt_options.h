// The command line of rn8209-mqtt.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/endpoint.h"

namespace rn8209_mqtt {

struct BridgeOptions {
    std::string socket;  // the daemon's socket; empty: the default path for the meter's name
    rn8209_tools::Endpoint broker;
    std::string discovery_prefix = "homeassistant";
    std::string topic_prefix = "rn8209";
    std::string username;  // empty: no login
    std::string password;  // read from --password-file, never from the command line
    std::string cafile;    // empty: plain TCP; else TLS, the broker checked against this CA
    // Between two state messages; 0: one after every rotation. Every message is a row of each
    // changed value in Home Assistant's recorder, so not every second by default.
    std::chrono::milliseconds interval{30000};
    std::string name;                   // empty: the daemon's name
    bool reactive_energy_class = true;  // false: the reactive energies without a device class
};

// The outcome of reading the command line: options to run with, or an exit code and the text
// to print (help on standard output for code 0, the error on standard error otherwise).
struct ParseOutcome {
    std::optional<BridgeOptions> options;
    int exit_code = 0;
    std::string text;
};

ParseOutcome parse_options(const std::vector<std::string> &args);

}  // namespace rn8209_mqtt
