// The running bridge: one thread, one poll loop over the daemon's socket, the broker's socket
// and the stop signals. Each side is reconnected with back-off when it goes away; the other side
// carries on meanwhile.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/snapshot.h"
#include "tools/client/rn8209_client.h"
#include "tools/mqtt/mqtt_options.h"
#include "tools/mqtt/mqtt_publication.h"

struct mosquitto;

namespace rn8209_mqtt {

class Bridge {
  public:
    // STOP_FD: a descriptor that turns readable when the bridge must stop (a signalfd).
    Bridge(BridgeOptions options, std::string socket_path, int stop_fd);
    ~Bridge();
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    // Runs until the stop descriptor fires (exit code 0) or the broker refuses the login
    // (exit code 1).
    int run();

  private:
    using Clock = std::chrono::steady_clock;

    // The daemon side.
    void connect_daemon();
    void read_daemon();
    void lose_daemon(const std::string &why);
    void take_snapshot(rn8209_api::Snapshot snapshot);
    // The event log: each event the daemon's log takes is published once on the event topic,
    // asked for when the snapshot's count of written events moves (and at every connection to
    // the broker). The first answer of a run only finds where the log ends.
    void ask_for_events();
    void take_events(const rn8209_api::Json &line);

    // The broker side.
    bool create_client();
    void connect_broker();
    void service_broker(short events);
    void lose_broker(const std::string &why);
    void on_connect(int code);
    void on_disconnect(int code);

    void publish(const std::string &topic, const std::string &payload, int qos, bool retain);
    void publish_discovery();
    void publish_availability();
    void publish_state_if_due();
    void stop_cleanly();
    int poll_timeout_ms() const;

    const BridgeOptions options_;
    const std::string socket_path_;
    const int stop_fd_;
    PublicationSettings settings_;
    bool name_known_ = false;

    std::unique_ptr<rn8209_client::Connection> daemon_;
    bool daemon_reported_down_ = false;
    Clock::time_point daemon_retry_at_{};
    std::chrono::milliseconds daemon_backoff_;
    Clock::time_point last_daemon_line_{};

    std::optional<rn8209_api::Snapshot>
        latest_;                          // the newest snapshot, not yet published when fresh_
    bool bad_snapshot_reported_ = false;  // a snapshot that did not read was logged
    bool fresh_ = false;
    Clock::time_point next_state_at_{};
    // What the configs last published say of the per-tariff energies (nothing: left out).
    std::optional<bool> published_tariffs_;

    bool events_found_end_ = false;           // the log's end was found: what follows is new
    std::optional<int64_t> last_event_;       // the id of the last event published (or found)
    bool events_asked_ = false;               // an events request waits for its answer
    bool events_due_ = false;                 // the log may hold events not yet published
    bool events_kept_ = true;                 // false: the daemon keeps no event log
    std::optional<uint64_t> events_written_;  // the snapshot's count at the last request

    mosquitto *mqtt_ = nullptr;
    bool broker_started_ = false;  // the first connect was attempted (later ones reconnect)
    bool broker_socket_open_ = false;
    bool broker_connected_ = false;  // the broker accepted the login
    bool broker_reported_down_ = false;
    Clock::time_point broker_retry_at_{};
    std::chrono::milliseconds broker_backoff_;
    Clock::time_point next_misc_at_{};

    std::optional<int> exit_code_;
};

}  // namespace rn8209_mqtt
