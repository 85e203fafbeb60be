// Client of the metering daemon's local API: one Unix-domain stream socket, one JSON object per
// line each way. Every tool that talks to rn8209d goes through this.
//
//   rn8209_client::Connection daemon(rn8209_client::default_socket_path("meter"));
//   const Json answer = daemon.call(rn8209_api::request(rn8209_api::kStatusCommand));
//   const rn8209_api::Snapshot snapshot = daemon.read<rn8209_api::Snapshot>(answer, "snapshot");
//
//   daemon.send(rn8209_api::request(rn8209_api::kWatchCommand));
//   for (;;) { Json line = daemon.next(std::chrono::seconds(10)); ... }
//
// Requests and answers are the API's JSON (api/); every failure is thrown as
// rn8209_client::Error with a kind a caller can branch on and a one-line message that names the
// socket and the cause.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/json.h"

namespace rn8209_client {

using rn8209_api::Json;

enum class Failure {
    no_daemon,           // nothing to connect to at the path (no socket file, not a socket)
    permission_denied,   // the socket's rights refuse this user (not in the socket's group)
    connection_refused,  // the socket file is there but no daemon listens on it
    daemon_gone,         // the daemon closed the connection before the answer was complete
    timeout,             // no complete line within the time the caller allowed
    protocol,            // the daemon sent a line that is not a JSON object, or an over-long line
    answer,              // the daemon answered {"ok": false, "error": CODE, "message": SENTENCE}
    interrupted,         // a signal arrived while waiting and the caller's stop flag was set
};

class Error : public std::runtime_error {
  public:
    Error(Failure kind, const std::string &message, std::string code = {});
    Failure kind() const { return kind_; }
    // The daemon's stable error code ("not_permitted", "busy", ...) for Failure::answer, else
    // empty.
    const std::string &code() const { return code_; }

  private:
    Failure kind_;
    std::string code_;
};

// The socket of the meter NAME: $RUNTIME_DIRECTORY/rn8209.sock under systemd (the first entry
// when it lists several), the system meter's /run/rn8209/NAME.sock for root or when it exists
// (the unit rn8209d@NAME serves it: a member of group rn8209 reaches it without root), otherwise
// $XDG_RUNTIME_DIR/rn8209-NAME.sock (/tmp/rn8209-NAME.sock when XDG_RUNTIME_DIR is not set), as a
// daemon started by that user without --socket puts it.
std::string default_socket_path(std::string_view name);

using Duration = std::chrono::milliseconds;
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(10);

// One connection to the daemon. Not copyable; closes the socket when destroyed.
class Connection {
  public:
    // Connects at once; throws Error(no_daemon, permission_denied or connection_refused).
    explicit Connection(std::string socket_path);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    const std::string &socket_path() const { return path_; }
    // The socket's descriptor, readable when a line may be waiting (for poll loops).
    int native_handle() const { return fd_; }

    // While waiting for a line, a signal that sets *FLAG (from the caller's handler, installed
    // without SA_RESTART) ends the wait with Error(Failure::interrupted); so does a flag found
    // set when a wait begins.
    void stop_when(const volatile std::sig_atomic_t *flag) { stop_flag_ = flag; }

    // Sends one request line.
    void send(const Json &request);
    // The next answer line as it came, {"ok": false} included; waits at most TIMEOUT.
    Json next(Duration timeout = kDefaultTimeout);
    // The next answer line; an {"ok": false} line is thrown as Error(Failure::answer).
    Json next_ok(Duration timeout = kDefaultTimeout);

    // One request, one answer: send, then next_ok.
    Json call(const Json &request, Duration timeout = kDefaultTimeout);
    // A request answered by progress lines and a last line with "done" (calibrate): every
    // {"ok": true, "progress": TEXT} goes to ON_PROGRESS; returns the "done" line. TIMEOUT
    // bounds the wait for each line, not the whole command.
    Json call_with_progress(const Json &request,
                            const std::function<void(const std::string &)> &on_progress,
                            Duration timeout);

    // The member KEY of ANSWER; one that is missing is thrown as Error(Failure::protocol).
    const Json &member(const Json &answer, std::string_view key) const;
    // The member KEY of ANSWER, or ANSWER itself, as the API's record T; a member that is missing
    // or does not read is thrown as Error(Failure::protocol), naming the key.
    template <typename T>
    T read(const Json &answer, std::string_view key) const {
        return take(rn8209_api::read<T>(answer, key));
    }
    template <typename T>
    T read(const Json &answer) const {
        return take(rn8209_api::read<T>(answer));
    }

  private:
    [[noreturn]] void fail(Failure kind, const std::string &what) const;
    template <typename T>
    T take(rn8209_api::Parsed<T> parsed) const {
        if (!parsed)
            fail(Failure::protocol,
                 "the daemon at " + path_ +
                     " sent an answer that does not read: " + parsed.error.text());
        return std::move(*parsed);
    }
    std::string path_;
    int fd_ = -1;
    std::string buffer_;       // bytes received after the last complete line
    std::size_t scanned_ = 0;  // how much of buffer_ holds no line end
    const volatile std::sig_atomic_t *stop_flag_ = nullptr;
};

}  // namespace rn8209_client
