// rn8209-mqtt: the readings of one rn8209d meter on an MQTT broker, with Home Assistant
// discovery. Read-only: it subscribes to nothing and takes no commands.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mqtt_bridge.h"
#include "tools/client/rn8209_client.h"
#include "tools/common/log.h"
#include "tools/mqtt/mqtt_options.h"

namespace {

constexpr const char *kDefaultMeterName = "meter";

}  // namespace

int main(int argc, char **argv) {
    const rn8209_mqtt::ParseOutcome parsed =
        rn8209_mqtt::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::fputs(parsed.text.c_str(), parsed.exit_code == 0 ? stdout : stderr);
        return parsed.exit_code;
    }
    const rn8209_mqtt::BridgeOptions &options = *parsed.options;
    const std::string socket = options.socket.empty()
                                   ? rn8209_client::default_socket_path(
                                         options.name.empty() ? kDefaultMeterName : options.name)
                                   : options.socket;

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    // A broker or daemon that goes away must be a return code, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    const int stop_fd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (stop_fd < 0) {
        rn8209_tools::log(rn8209_tools::Priority::error, "rn8209-mqtt",
                          "cannot watch the stop signals");
        return 1;
    }
    rn8209_mqtt::Bridge running(options, socket, stop_fd);
    const int code = running.run();
    close(stop_fd);
    return code;
}
