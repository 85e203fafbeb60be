// What a daemon sends the tools: the input is the byte stream of one connection, read by the
// client library over a real Unix socket, each line it gives read as the API's records and every
// record that reads shown as rn8209ctl, rn8209-mqtt and rn8209-exporter show it. The client
// fails only with its own Error (a tool turns that into a message and an exit code); nothing
// else throws, and nothing crashes.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/calibration.h"
#include "api/commands.h"
#include "api/registers.h"
#include "api/snapshot.h"
#include "fuzz_support.h"
#include "tools/client/rn8209_client.h"
#include "tools/exporter/exporter_metrics.h"
#include "tools/mqtt/mqtt_publication.h"
#include "tools/rn8209ctl/src/calibration_steps.h"
#include "tools/rn8209ctl/src/format.h"

namespace {

using rn8209_api::Json;
using rn8209_client::Connection;

// A listening socket in a directory of its own, made once.
const std::string &socket_path() {
    static const std::string path = [] {
        char dir[] = "/tmp/fuzz-client-reply-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            std::abort();
        return std::string(dir) + "/daemon.sock";
    }();
    return path;
}

int listener() {
    static const int fd = [] {
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
        if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(s, 1) != 0)
            std::abort();
        return s;
    }();
    return fd;
}

// Shows a record as the tools do, when it reads.
template <typename T, typename Show>
void show(const Connection &daemon, const Json &line, std::string_view key, Show shown) {
    std::optional<T> record;
    try {
        record = key.empty() ? daemon.read<T>(line) : daemon.read<T>(line, key);
    } catch (const rn8209_client::Error &e) {
        if (e.kind() != rn8209_client::Failure::protocol)
            std::abort();
        return;
    }
    shown(*record);
}

void show_snapshot(const rn8209_api::Snapshot &s) {
    for (const rn8209_ctl::Zone zone : {rn8209_ctl::Zone::local, rn8209_ctl::Zone::utc}) {
        rn8209_ctl::status_block(s, zone);
        rn8209_ctl::snapshot_line(s, zone);
    }
    rn8209_ctl::energy_table(s.energy, std::nullopt, std::nullopt);
    rn8209_mqtt::state_payload(s);
    rn8209_exporter::meter_metrics(s, s.name);
}

// rn8209ctl's reading of a calibration step's result and of the registers that judge it.
void show_calibration(const Json &line) {
    const Json *result = rn8209_api::member(line, rn8209_api::kCalibrateCommand.answer);
    const Json *params = result != nullptr ? rn8209_api::member(*result, "params") : nullptr;
    if (params == nullptr)
        return;
    for (const rn8209_api::Procedure &step : rn8209_api::kProcedures) {
        for (int channel = 0; channel < 2; ++channel) {
            const rn8209_ctl::Reading reading = rn8209_ctl::convert(*result, *params, channel);
            rn8209_ctl::judged_quantities(step, *params, reading);
        }
    }
}

void read_line(Connection &daemon, const Json &line) {
    show<rn8209_api::Snapshot>(daemon, line, rn8209_api::kStatusCommand.answer, show_snapshot);
    show<rn8209_api::RegisterRow>(
        daemon, line, rn8209_api::kReadCommand.answer,
        [](const rn8209_api::RegisterRow &row) { rn8209_ctl::register_row(row); });
    show<std::vector<rn8209_api::RegisterRow>>(
        daemon, line, rn8209_api::kRegistersCommand.answer,
        [](const std::vector<rn8209_api::RegisterRow> &rows) {
            for (const rn8209_api::RegisterRow &row : rows)
                rn8209_ctl::register_row(row);
        });
    show<std::optional<rn8209_api::Energies>>(
        daemon, line, rn8209_api::kEnergyCommand.answer,
        [&](const std::optional<rn8209_api::Energies> &energy) {
            show<rn8209_api::BcdEnergies>(daemon, line, rn8209_api::kBcdKey,
                                          [&](const rn8209_api::BcdEnergies &bcd) {
                                              for (int tariff = 1; tariff <= 4; ++tariff)
                                                  rn8209_ctl::energy_table(energy, bcd, tariff);
                                          });
        });
    show<rn8209_api::VersionInfo>(daemon, line, {}, [](const rn8209_api::VersionInfo &) {});
    show_calibration(line);
}

// Reads the stream to its end or to the client's first fault.
void read_stream(Connection &daemon) {
    try {
        for (;;) {
            Json line;
            try {
                line = daemon.next_ok(std::chrono::seconds(5));
            } catch (const rn8209_client::Error &e) {
                if (e.kind() != rn8209_client::Failure::answer)
                    throw;
                continue;  // a refusal, with its code
            }
            read_line(daemon, line);
        }
    } catch (const rn8209_client::Error &e) {
        // The stream's end is the daemon gone, a line that is not an answer a protocol fault;
        // no wait may outlast a stream that ended.
        if (e.kind() == rn8209_client::Failure::timeout ||
            e.kind() == rn8209_client::Failure::interrupted)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int server = listener();
    auto daemon = std::make_unique<Connection>(socket_path());  // the backlog takes it
    const int peer = accept(server, nullptr, nullptr);
    if (peer < 0)
        std::abort();
    // The daemon's end writes the input and closes, while the client reads.
    std::thread writer([peer, data, size] {
        for (size_t sent = 0; sent < size;) {
            const ssize_t n = send(peer, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;  // the client stopped reading and closed
            sent += static_cast<size_t>(n);
        }
        close(peer);
    });
    read_stream(*daemon);
    daemon.reset();
    writer.join();
    return 0;
}
