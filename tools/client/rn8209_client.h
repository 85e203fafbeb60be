// Client of the metering daemon's local API: one Unix-domain stream socket, one JSON object per
// line each way. Every tool that talks to rn8209d goes through this.
//
//   rn8209_client::connection daemon(rn8209_client::default_socket_path("meter"));
//   nlohmann::json snapshot = daemon.call({{"cmd", "status"}})["snapshot"];
//
//   daemon.send({{"cmd", "watch"}});
//   for (;;) { nlohmann::json line = daemon.next(std::chrono::seconds(10)); ... }
//
// Every failure is thrown as rn8209_client::error with a kind a caller can branch on and a
// one-line message that names the socket and the cause.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace rn8209_client {

enum class failure {
    no_daemon,           // nothing to connect to at the path (no socket file, not a socket)
    permission_denied,   // the socket's rights refuse this user (not in the socket's group)
    connection_refused,  // the socket file is there but no daemon listens on it
    daemon_gone,         // the daemon closed the connection before the answer was complete
    timeout,             // no complete line within the time the caller allowed
    protocol,            // the daemon sent a line that is not a JSON object, or an over-long line
    answer,              // the daemon answered {"ok": false, "error": CODE, "message": SENTENCE}
    interrupted,         // a signal arrived while waiting and the caller's stop flag was set
};

class error : public std::runtime_error {
  public:
    error(failure kind, const std::string &message, std::string code = {});
    failure kind() const { return kind_; }
    // The daemon's stable error code ("not_permitted", "busy", ...) for failure::answer, else
    // empty.
    const std::string &code() const { return code_; }

  private:
    failure kind_;
    std::string code_;
};

// The socket of the meter NAME: $RUNTIME_DIRECTORY/rn8209.sock under systemd (the first entry
// when it lists several), the system meter's /run/rn8209/NAME.sock for root or when it exists
// (the unit rn8209d@NAME serves it: a member of group rn8209 reaches it without root), otherwise
// $XDG_RUNTIME_DIR/rn8209-NAME.sock (/tmp/rn8209-NAME.sock when XDG_RUNTIME_DIR is not set), as a
// daemon started by that user without --socket puts it.
std::string default_socket_path(std::string_view name);

using duration = std::chrono::milliseconds;
inline constexpr duration kDefaultTimeout = std::chrono::seconds(10);

// One connection to the daemon. Not copyable; closes the socket when destroyed.
class connection {
  public:
    // Connects at once; throws error(no_daemon, permission_denied or connection_refused).
    explicit connection(std::string socket_path);
    ~connection();
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    const std::string &socket_path() const { return path_; }
    // The socket's descriptor, readable when a line may be waiting (for poll loops).
    int native_handle() const { return fd_; }

    // While waiting for a line, a signal that sets *FLAG (from the caller's handler, installed
    // without SA_RESTART) ends the wait with error(failure::interrupted); so does a flag found
    // set when a wait begins.
    void stop_when(const volatile std::sig_atomic_t *flag) { stop_flag_ = flag; }

    // Sends one request line.
    void send(const nlohmann::json &request);
    // The next answer line as it came, {"ok": false} included; waits at most TIMEOUT.
    nlohmann::json next(duration timeout = kDefaultTimeout);
    // The next answer line; an {"ok": false} line is thrown as error(failure::answer).
    nlohmann::json next_ok(duration timeout = kDefaultTimeout);

    // One request, one answer: send, then next_ok.
    nlohmann::json call(const nlohmann::json &request, duration timeout = kDefaultTimeout);
    // A request answered by progress lines and a last line with "done" (calibrate): every
    // {"ok": true, "progress": TEXT} goes to ON_PROGRESS; returns the "done" line. TIMEOUT
    // bounds the wait for each line, not the whole command.
    nlohmann::json call_with_progress(const nlohmann::json &request,
                                      const std::function<void(const std::string &)> &on_progress,
                                      duration timeout);

  private:
    [[noreturn]] void fail(failure kind, const std::string &what) const;
    std::string path_;
    int fd_ = -1;
    std::string buffer_;  // bytes received after the last complete line
    const volatile std::sig_atomic_t *stop_flag_ = nullptr;
};

}  // namespace rn8209_client
