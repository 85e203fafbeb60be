// The bridge's poll loop, its daemon connection and its broker connection.
#include "mqtt_bridge.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "api/commands.h"
#include "api/history.h"
#include "tools/common/log.h"

namespace rn8209_mqtt {
namespace {

using namespace std::chrono_literals;

// Follows a meter daemon's snapshots and event log and republishes them to an MQTT broker from a
// single poll loop. Each pass of run() opens whatever connection is missing and due, waits on the
// stop descriptor and the open sockets, then hands input to the daemon or broker handler.
// Snapshots become the latest state, from which availability, discovery and state messages are
// derived; the broker's callbacks run inside the same loop and repeat those messages after a
// reconnect. The meter's name must be known before the broker client is created, because the
// client id and the will's topic contain it.
constexpr std::string_view kProgram = "rn8209-mqtt";
constexpr auto kFirstBackoff = 1000ms;
constexpr auto kLongestBackoff = 30000ms;
constexpr auto kDaemonAnswerTimeout = 5000ms;
// The daemon sends a snapshot after every rotation (a second or two, longer while a calibration
// step holds the chip); a connection silent for this long is taken as a hung daemon and opened
// anew.
constexpr auto kDaemonSilenceLimit = 120000ms;
constexpr int kKeepaliveSeconds = 30;
constexpr auto kMiscPeriod = 1000ms;
constexpr auto kStopFlushLimit = 2000ms;
// QoS 1 delivers at least once. Events are sent with it as well, although they are not retained.
constexpr int kQosRetained = 1;

// The "id" of the bridge's events requests, which share the watch's connection.
constexpr std::string_view kEventsRequestId = "events";
constexpr size_t kEventsPerRequest = 100;

// These two CONNACK codes end the bridge with exit code 1, since trying the same login again would
// not help; other refusals are retried.
constexpr int kConnackBadLogin = 4;
constexpr int kConnackNotAuthorised = 5;

// Successive failures wait 1, 2, 4, 8, 16 and then 30 s: doubling 16000 ms gives 32000, which is
// cut to the limit.
std::chrono::milliseconds doubled(std::chrono::milliseconds backoff) {
    return std::min(backoff * 2, std::chrono::milliseconds(kLongestBackoff));
}

// A library message without its closing full stop, to go inside a sentence of ours.
std::string clause(std::string text) {
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

void info(const std::string &text) {
    rn8209_tools::log(rn8209_tools::Priority::info, kProgram, text);
}
void warn(const std::string &text) {
    rn8209_tools::log(rn8209_tools::Priority::warning, kProgram, text);
}

}  // namespace

Bridge::Bridge(BridgeOptions options, std::string socket_path, int stop_fd)
    : options_(std::move(options)),
      socket_path_(std::move(socket_path)),
      stop_fd_(stop_fd),
      daemon_backoff_(kFirstBackoff),
      broker_backoff_(kFirstBackoff) {
    settings_.discovery_prefix = options_.discovery_prefix;
    settings_.topic_prefix = options_.topic_prefix;
    settings_.bridge_version = RN8209_MQTT_VERSION;
    // The interval is held in milliseconds but expire_after_for takes seconds: 30000 ms is passed
    // as 30.0, and three intervals (90 s) are then raised to the minimum of 120.
    settings_.expire_after_s =
        expire_after_for(std::chrono::duration<double>(options_.interval).count());
    settings_.reactive_energy_class = options_.reactive_energy_class;
    // With a name given, the broker can be connected before the daemon has ever answered;
    // otherwise run() holds the client back until connect_daemon() learns the name.
    if (!options_.name.empty()) {
        settings_.meter_name = options_.name;
        name_known_ = true;
    }
    mosquitto_lib_init();
}

Bridge::~Bridge() {
    // The client has to go before the library it belongs to is cleaned up. It is null when no name
    // was learnt or the client could not be created.
    if (mqtt_ != nullptr)
        mosquitto_destroy(mqtt_);
    mosquitto_lib_cleanup();
}

// ---- the daemon ----

void Bridge::connect_daemon() {
    try {
        // Kept in a local until the version is read and the watch is sent: an error on the way
        // leaves daemon_ empty, so run() tries again at daemon_retry_at_.
        auto daemon = std::make_unique<rn8209_client::Connection>(socket_path_);
        const auto version = daemon->read<rn8209_api::VersionInfo>(
            daemon->call(rn8209_api::request(rn8209_api::kVersionCommand), kDaemonAnswerTimeout));
        settings_.daemon_version = version.version;
        // The name is taken from the daemon once only. A later reconnect keeps it, so the topics
        // and the client id stay the same while the process runs.
        if (!name_known_) {
            if (version.name.empty())
                throw rn8209_client::Error(rn8209_client::Failure::protocol,
                                           "the daemon at " + socket_path_ + " gave no meter name");
            settings_.meter_name = version.name;
            name_known_ = true;
        }
        // Sent after the version answer has been read, so that answer cannot be mixed up with the
        // stream of snapshots.
        daemon->send(rn8209_api::request(rn8209_api::kWatchCommand));
        daemon_ = std::move(daemon);
        next_state_at_ = {};  // the first state of a daemon followed anew goes out at once
        events_asked_ = false;
        // Only marks the request as wanted; it is sent once the first snapshot has been taken.
        events_due_ = true;
        last_daemon_line_ = Clock::now();
        daemon_backoff_ = kFirstBackoff;
        info("following the daemon at " + socket_path_ + " (meter \"" + settings_.meter_name +
             "\")");
        daemon_reported_down_ = false;
    } catch (const rn8209_client::Error &e) {
        // One warning per outage: the flag stays set through the failed attempts and is cleared
        // when the daemon is followed again.
        if (!daemon_reported_down_)
            warn(std::string(e.what()) + "; retrying with back-off");
        daemon_reported_down_ = true;
        daemon_retry_at_ = Clock::now() + daemon_backoff_;
        daemon_backoff_ = doubled(daemon_backoff_);
    }
}

void Bridge::read_daemon() {
    try {
        // The first read waits briefly for the rest of a line; the following ones take what is
        // already buffered and stop at the first incomplete line.
        for (rn8209_client::Duration wait = 50ms;; wait = 0ms) {
            // The loop has no exit of its own. It ends when next() throws, normally with a timeout
            // because no further complete line is there.
            rn8209_api::Json line = daemon_->next(wait);
            last_daemon_line_ = Clock::now();
            // Answers to events requests arrive between the snapshots on the same connection; the
            // id sent with the request tells them apart.
            if (rn8209_api::text(rn8209_api::member(line, rn8209_api::kIdKey), "") ==
                kEventsRequestId) {
                take_events(line);
                continue;
            }
            if (!daemon_->member(line, rn8209_api::kOkKey).get<bool>()) {
                warn("the daemon refused to watch: " +
                     rn8209_api::text(rn8209_api::member(line, rn8209_api::kMessageKey), ""));
                continue;
            }
            auto snapshot =
                rn8209_api::read<rn8209_api::Snapshot>(line, rn8209_api::kWatchCommand.answer);
            // An unreadable snapshot leaves the previous one in place. The warning is given once
            // and armed again by the next readable snapshot, so a lasting mismatch does not fill
            // the log.
            if (snapshot) {
                bad_snapshot_reported_ = false;
                take_snapshot(std::move(*snapshot));
            } else if (!bad_snapshot_reported_) {
                warn("the daemon at " + socket_path_ +
                     " sent a snapshot that does not read, left out: " + snapshot.error.text());
                bad_snapshot_reported_ = true;
            }
        }
    } catch (const rn8209_client::Error &e) {
        // A timeout only means that everything available has been read. Any other failure,
        // including one from an events request sent in this loop, drops the connection.
        if (e.kind() != rn8209_client::Failure::timeout)
            lose_daemon(e.what());
    }
}

// Both the connection and the latest snapshot are cleared before publish_availability(), which
// derives "offline" from them. Setting the reported flag here keeps failed reconnects from warning
// again about the same outage.
void Bridge::lose_daemon(const std::string &why) {
    daemon_.reset();
    events_asked_ = false;
    warn(why + "; reconnecting");
    daemon_reported_down_ = true;
    latest_.reset();
    fresh_ = false;
    publish_availability();
    daemon_retry_at_ = Clock::now() + daemon_backoff_;
    daemon_backoff_ = doubled(daemon_backoff_);
}

// The snapshot is stored first because everything called below reads latest_. The first one after
// a connect turns the availability to online; later ones leave it alone.
void Bridge::take_snapshot(rn8209_api::Snapshot snapshot) {
    const bool first = !latest_.has_value();
    latest_ = std::move(snapshot);
    fresh_ = true;
    if (first)
        publish_availability();
    // Once the meter tells whether it counts per tariff, or when that changes, the configs say so.
    if (const auto tariffs = rn8209_api::counts_per_tariff(*latest_);
        tariffs && tariffs != published_tariffs_)
        publish_discovery();
    publish_state_if_due();
    if (latest_->history && latest_->history->events_written != events_written_)
        events_due_ = true;
    ask_for_events();
}

// At most one request is under way at a time. The broker must be connected because publish() drops
// messages without it, while take_events() would still move last_event_ past them and the events
// would be lost.
void Bridge::ask_for_events() {
    if (!daemon_ || !events_kept_ || events_asked_ || !events_due_ || !broker_connected_)
        return;
    rn8209_api::Json request = rn8209_api::request(rn8209_api::kEventsCommand);
    request[rn8209_api::kIdKey] = kEventsRequestId;
    // The first request asks for just the newest event to find where the log ends, so that old
    // events are not published at startup. Later ones ask for up to 100 events after the last one
    // seen, or without a starting point if none has been seen.
    if (!events_found_end_) {
        request[rn8209_api::kOrderField.name] = rn8209_api::kNewestFirst;
        request[rn8209_api::kLimitField.name] = 1;
    } else {
        request[rn8209_api::kLimitField.name] = kEventsPerRequest;
        if (last_event_)
            request[rn8209_api::kAfterField.name] = *last_event_;
    }
    // Remembers the count of the latest snapshot. An event written after that snapshot raises the
    // count in a following one, which makes another request due.
    if (latest_ && latest_->history)
        events_written_ = latest_->history->events_written;
    events_due_ = false;
    events_asked_ = true;
    daemon_->send(request);
}

void Bridge::take_events(const rn8209_api::Json &line) {
    // Cleared before anything else, since ask_for_events() sends nothing while a request is marked
    // as under way.
    events_asked_ = false;
    if (!rn8209_api::member(line, rn8209_api::kOkKey)->get<bool>()) {
        const std::string code =
            rn8209_api::text(rn8209_api::member(line, rn8209_api::kErrorKey), "");
        // Only taken while last_event_ is set. Clearing it means a second bad_request falls to the
        // last branch and waits for a snapshot, rather than being repeated at once without end.
        if (code == "bad_request" && last_event_) {
            // The last event is gone (a fresh database replaced a damaged one): all of the new
            // log is new.
            last_event_.reset();
            events_due_ = true;
            // Counts as "no history" only if the log's end was never found. Once events have been
            // read, the same code is taken as passing and the request is repeated.
            ask_for_events();
        } else if (code == "unavailable" && !events_found_end_) {
            events_kept_ = false;  // a daemon without history; the rest goes on
        } else {
            events_due_ = true;  // asked again with the next snapshot
        }
        return;
    }
    const auto answer = rn8209_api::read<rn8209_api::EventsAnswer>(line);
    if (!answer) {
        warn("the daemon at " + socket_path_ +
             " sent events that do not read, left out: " + answer.error.text());
        return;
    }
    for (const rn8209_api::EventEntry &event : answer->events) {
        // The first answer sets the position and publishes nothing: if its event has id 57,
        // last_event_ becomes 57 and the next request asks for what follows it.
        if (events_found_end_)
            publish(event_topic(settings_), rn8209_api::dump(rn8209_api::Json(event)), kQosRetained,
                    false);
        last_event_ = event.id;
    }
    events_found_end_ = true;
    // A "next" in the answer means that more events wait: 250 new ones are fetched as 100, 100 and
    // 50. A request that became due while this answer was on its way is kept.
    events_due_ = events_due_ || answer->next.has_value();
    ask_for_events();
}

// ---- the broker ----

bool Bridge::create_client() {
    const std::string client_id = "rn8209-mqtt-" + topic_id(settings_.meter_name);
    // The Bridge itself is handed to the callbacks as their user pointer, so it must stay at the
    // same address for as long as the client exists.
    mqtt_ = mosquitto_new(client_id.c_str(), true, this);
    if (mqtt_ == nullptr) {
        rn8209_tools::log(rn8209_tools::Priority::error, kProgram, "cannot create the MQTT client");
        return false;
    }
    mosquitto_connect_callback_set(mqtt_, [](mosquitto *, void *self, int code) {
        static_cast<Bridge *>(self)->on_connect(code);
    });
    mosquitto_disconnect_callback_set(mqtt_, [](mosquitto *, void *self, int code) {
        static_cast<Bridge *>(self)->on_disconnect(code);
    });
    // The will has to be set before connecting. The broker publishes this retained "offline" when
    // the connection breaks without a DISCONNECT, as after a crash or a power cut.
    const std::string will = availability_topic(settings_);
    int rc = mosquitto_will_set(mqtt_, will.c_str(), static_cast<int>(kPayloadOffline.size()),
                                kPayloadOffline.data(), kQosRetained, true);
    if (rc == MOSQ_ERR_SUCCESS && !options_.username.empty())
        rc = mosquitto_username_pw_set(mqtt_, options_.username.c_str(), options_.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !options_.cafile.empty())
        rc = mosquitto_tls_set(mqtt_, options_.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        rn8209_tools::log(
            rn8209_tools::Priority::error, kProgram,
            std::string("cannot set up the MQTT client: ") + clause(mosquitto_strerror(rc)));
        return false;
    }
    return true;
}

void Bridge::connect_broker() {
    // The first attempt gives the client its host, port and keepalive; mosquitto_reconnect_async
    // reuses them.
    const int rc = broker_started_
                       ? mosquitto_reconnect_async(mqtt_)
                       : mosquitto_connect_async(mqtt_, options_.broker.host.c_str(),
                                                 options_.broker.port, kKeepaliveSeconds);
    broker_started_ = true;
    // An open socket is only the start: broker_socket_open_ lets run() poll it, while
    // broker_connected_ waits for the broker's acceptance in on_connect(). Nothing is published
    // between the two.
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mqtt_) >= 0) {
        broker_socket_open_ = true;
        next_misc_at_ = Clock::now() + kMiscPeriod;
        return;
    }
    const std::string why =
        rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : clause(mosquitto_strerror(rc));
    lose_broker("cannot reach the broker at " + rn8209_tools::endpoint_text(options_.broker) +
                ": " + why);
}

// Reads, then writes, then does the periodic work, stopping at the first error. The socket flag is
// tested again before each later step because a callback run by the previous one may already have
// called lose_broker().
void Bridge::service_broker(short events) {
    int rc = MOSQ_ERR_SUCCESS;
    // TLS may hold decrypted bytes that poll cannot see: read whenever TLS is on.
    if ((events & (POLLIN | POLLHUP | POLLERR)) || !options_.cafile.empty())
        rc = mosquitto_loop_read(mqtt_, 1);
    if (rc == MOSQ_ERR_SUCCESS && broker_socket_open_ && (events & POLLOUT))
        rc = mosquitto_loop_write(mqtt_, 1);
    // mosquitto_loop_misc sends the keepalive pings, so it must run regularly even when no data
    // moves; without them the broker would drop an idle client.
    if (rc == MOSQ_ERR_SUCCESS && broker_socket_open_ && Clock::now() >= next_misc_at_) {
        rc = mosquitto_loop_misc(mqtt_);
        next_misc_at_ = Clock::now() + kMiscPeriod;
    }
    // If on_disconnect() has already handled the loss, the flag is false and this is skipped; a
    // second call would double the back-off again.
    if (rc != MOSQ_ERR_SUCCESS && broker_socket_open_) {
        const std::string why =
            rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : clause(mosquitto_strerror(rc));
        lose_broker("lost the broker at " + rn8209_tools::endpoint_text(options_.broker) + ": " +
                    why);
    }
}

void Bridge::lose_broker(const std::string &why) {
    broker_socket_open_ = false;
    broker_connected_ = false;
    // After a refused login the loop is about to end, so no retry is planned and no second message
    // is logged.
    if (exit_code_)
        return;
    if (!broker_reported_down_)
        warn(why + "; reconnecting with back-off");
    broker_reported_down_ = true;
    broker_retry_at_ = Clock::now() + broker_backoff_;
    // Doubled at every loss and reset only when the broker accepts a connection, so a broker that
    // opens the socket but refuses the session is also asked less and less often.
    broker_backoff_ = doubled(broker_backoff_);
}

void Bridge::on_connect(int code) {
    const std::string where = rn8209_tools::endpoint_text(options_.broker);
    if (code == kConnackBadLogin || code == kConnackNotAuthorised) {
        rn8209_tools::log(
            rn8209_tools::Priority::error, kProgram,
            "the broker at " + where + " refused the login" +
                (options_.username.empty() ? std::string(" (no --username given)")
                                           : " of user \"" + options_.username + "\"") +
                ": " + clause(mosquitto_connack_string(code)));
        // Cannot leave run() from inside a library callback; setting the code makes its loop end
        // and return 1.
        exit_code_ = 1;
        return;
    }
    if (code != 0) {
        warn("the broker at " + where +
             " refused the connection: " + clause(mosquitto_connack_string(code)));
        return;  // the broker closes; the loop reconnects
    }
    // Set before the publishing below, which would otherwise be dropped.
    broker_connected_ = true;
    broker_backoff_ = kFirstBackoff;
    broker_reported_down_ = false;
    info("connected to the broker at " + where);
    for (const std::string &topic : retired_discovery_topics(settings_))
        publish(topic, "", kQosRetained, true);
    publish_discovery();
    publish_availability();
    // Sends the latest state at once, even if it was already published before the connection broke
    // and even if the interval has not passed.
    if (latest_) {
        fresh_ = true;
        next_state_at_ = {};
        publish_state_if_due();
    }
    // What the log took while the broker was away.
    events_due_ = true;
    ask_for_events();
}

void Bridge::on_disconnect(int code) {
    broker_connected_ = false;
    // Code 0 is the disconnect asked for in stop_cleanly() and needs no reconnect. The socket test
    // keeps a loss that was already reported from being counted twice.
    if (code != 0 && broker_socket_open_ && !exit_code_)
        lose_broker("lost the broker at " + rn8209_tools::endpoint_text(options_.broker) + ": " +
                    clause(mosquitto_strerror(code)));
}

// ---- publishing ----

void Bridge::publish(const std::string &topic, const std::string &payload, int qos, bool retain) {
    if (!broker_connected_)
        return;  // the retained topics are published again at the next connection
    mosquitto_publish(mqtt_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), qos, retain);
}

void Bridge::publish_discovery() {
    if (!broker_connected_)
        return;
    // Records what the configs are about to say, for take_snapshot() to compare against. Without a
    // snapshot it is empty, which leaves the per-tariff energies out for now.
    published_tariffs_ = latest_ ? rn8209_api::counts_per_tariff(*latest_) : std::optional<bool>();
    for (const Message &m : discovery_messages(settings_, published_tariffs_))
        publish(m.topic, m.payload, kQosRetained, m.retain);
}

void Bridge::publish_availability() {
    // Online needs both a connection and a snapshot received over it; a daemon that has accepted
    // the watch but sent no values yet still counts as offline.
    const std::string_view value = daemon_ && latest_ ? kPayloadOnline : kPayloadOffline;
    publish(availability_topic(settings_), std::string(value), kQosRetained, true);
}

void Bridge::publish_state_if_due() {
    // fresh_ keeps one snapshot from being sent twice. With an interval of 30 s and a snapshot
    // every 2 s, the newest one goes out when the time is up and those before it are skipped; with
    // interval 0 each goes out as it arrives.
    if (!latest_ || !fresh_ || !broker_connected_)
        return;
    const auto now = Clock::now();
    if (options_.interval.count() > 0 && now < next_state_at_)
        return;
    // Retained, so that Home Assistant has the meter's values at its own start; expire_after in
    // the configs turns them unavailable when the bridge stops sending.
    publish(state_topic(settings_), state_payload(*latest_), kQosRetained, true);
    fresh_ = false;
    // Counted from this message rather than from the planned time, so a delay is not followed by a
    // burst.
    if (options_.interval.count() > 0)
        next_state_at_ = now + options_.interval;
}

void Bridge::stop_cleanly() {
    if (!broker_connected_)
        return;
    // Needed because a proper DISCONNECT makes the broker discard the will, which would leave the
    // retained "online" standing.
    publish(availability_topic(settings_), std::string(kPayloadOffline), kQosRetained, true);
    mosquitto_disconnect(mqtt_);
    // Let the offline message and the DISCONNECT leave before the process ends.
    const auto deadline = Clock::now() + kStopFlushLimit;
    // The main loop no longer runs, so the client is driven here until its socket closes, an error
    // occurs or 2 s have passed. The 100 ms poll makes sure the deadline is looked at even when
    // nothing happens.
    while (broker_socket_open_ && mosquitto_socket(mqtt_) >= 0 && Clock::now() < deadline) {
        pollfd p{mosquitto_socket(mqtt_),
                 static_cast<short>(POLLIN | (mosquitto_want_write(mqtt_) ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) < 0 && errno != EINTR)
            break;
        int rc = MOSQ_ERR_SUCCESS;
        if (p.revents & POLLOUT)
            rc = mosquitto_loop_write(mqtt_, 1);
        if (rc == MOSQ_ERR_SUCCESS && (p.revents & (POLLIN | POLLHUP | POLLERR)))
            rc = mosquitto_loop_read(mqtt_, 1);
        if (rc != MOSQ_ERR_SUCCESS)
            break;
    }
}

// Starts from one second, so that the broker's periodic work is not delayed, and shortens that to
// the nearest retry or state message. Times already past count as 0.
int Bridge::poll_timeout_ms() const {
    const auto now = Clock::now();
    auto wait = std::chrono::milliseconds(kMiscPeriod);
    auto until = [&](Clock::time_point at) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now);
        wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    };
    if (!daemon_)
        until(daemon_retry_at_);
    if (name_known_ && !broker_socket_open_)
        until(broker_retry_at_);
    if (fresh_ && options_.interval.count() > 0)
        until(next_state_at_);
    // The cast above cuts off fractions: with 250.7 ms left it gives 250, and waking then would be
    // too early. Adding 1 gives 251 and also keeps a remainder below 1 ms from becoming a zero
    // timeout that spins.
    return static_cast<int>(wait.count()) + 1;
}

int Bridge::run() {
    while (!exit_code_) {
        const auto now = Clock::now();
        if (!daemon_ && now >= daemon_retry_at_)
            connect_daemon();
        // now was taken before connect_daemon(), which sets last_daemon_line_ later than it; the
        // difference is then negative and a new connection is not mistaken for a silent one.
        if (daemon_ && now - last_daemon_line_ > kDaemonSilenceLimit)
            lose_daemon("the daemon at " + socket_path_ + " sent nothing for " +
                        std::to_string(kDaemonSilenceLimit.count() / 1000) + " s");
        if (name_known_ && mqtt_ == nullptr && !create_client())
            return 1;
        // Reads the clock again because connect_daemon() may have waited seconds for an answer.
        if (mqtt_ != nullptr && !broker_socket_open_ && Clock::now() >= broker_retry_at_)
            connect_broker();
        publish_state_if_due();

        std::array<pollfd, 3> watched{};
        nfds_t count = 0;
        watched[count++] = {stop_fd_, POLLIN, 0};
        // Slot 0 is the stop descriptor's, so 0 can stand for "not polled" in the other two.
        // Without a daemon, the broker moves up to slot 1.
        const nfds_t daemon_slot = daemon_ ? count++ : 0;
        if (daemon_)
            watched[daemon_slot] = {daemon_->native_handle(), POLLIN, 0};
        const nfds_t broker_slot = broker_socket_open_ ? count++ : 0;
        if (broker_socket_open_)
            watched[broker_slot] = {
                mosquitto_socket(mqtt_),
                static_cast<short>(POLLIN | (mosquitto_want_write(mqtt_) ? POLLOUT : 0)), 0};
        if (::poll(watched.data(), count, poll_timeout_ms()) < 0 && errno != EINTR) {
            rn8209_tools::log(rn8209_tools::Priority::error, kProgram,
                              std::string("poll failed: ") + std::strerror(errno));
            return 1;
        }
        // Handled before the other descriptors, so a stop is not held up by their input.
        if (watched[0].revents & POLLIN) {
            signalfd_siginfo ignored;
            [[maybe_unused]] const ssize_t n = ::read(stop_fd_, &ignored, sizeof ignored);
            info("stopping");
            stop_cleanly();
            return 0;
        }
        if (daemon_slot && watched[daemon_slot].revents)
            read_daemon();
        // Called even when poll reported nothing for this socket, since the periodic work and the
        // TLS reads do not depend on its events.
        if (broker_slot && broker_socket_open_)
            service_broker(watched[broker_slot].revents);
    }
    return *exit_code_;
}

}  // namespace rn8209_mqtt
