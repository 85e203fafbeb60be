// Connection, line framing and error classification of the daemon client.
#include "tools/client/rn8209_client.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/commands.h"

namespace rn8209_client {
namespace {

// Talks to the daemon over a Unix stream socket, one JSON value per newline-terminated line. The
// constructor connects or throws; call() then sends a request and takes the next line as its
// answer, so the two are paired by order alone. next() collects bytes in buffer_ and cuts one line
// off the front, leaving the rest for the following read. next_ok() builds on it and turns a
// refusal into an Error, and call_with_progress() repeats next_ok() until the final answer.
std::string lower_errno_text(int code) {
    std::string text = std::strerror(code);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

// Whole seconds read as seconds, anything else as milliseconds: 2000 gives "2 s", 1500 gives "1500
// ms".
std::string seconds_text(Duration timeout) {
    auto ms = timeout.count();
    if (ms % 1000 == 0) {
        return std::to_string(ms / 1000) + " s";
    }
    return std::to_string(ms) + " ms";
}

// Who may connect, for a refused user: " — the socket is open to group rn8209", or nothing
// when even the socket's directory is closed to this user.
std::string open_to(const std::string &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return "";
    }
    // getgrgid_r keeps the strings of the entry in this buffer, so it must live until the name is
    // copied into group.
    std::array<char, 16384> buffer{};
    struct group entry {};
    struct group *found = nullptr;
    // A gid without a group entry is no error but leaves found null, hence both tests; the number
    // then stands in for the name.
    const std::string group =
        getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
                found != nullptr
            ? found->gr_name
            : std::to_string(info.st_gid);
    return " — the socket is open to group " + group;
}

}  // namespace

// next_ok() passes the daemon's own error code here; fail() leaves code at its default.
Error::Error(Failure kind, const std::string &message, std::string code)
    : std::runtime_error(message), kind_(kind), code_(std::move(code)) {}

std::string default_socket_path(std::string_view name) {
    const std::string n(name);
    // Under systemd this variable can list several directories separated by colons:
    // "/run/a:/run/b" gives "/run/a/rn8209.sock". The name plays no part in this case.
    if (const char *runtime = std::getenv("RUNTIME_DIRECTORY"); runtime && *runtime) {
        std::string first(runtime);
        first = first.substr(0, first.find(':'));
        return first + "/rn8209.sock";
    }
    const std::string system_meter = "/run/rn8209/" + n + ".sock";
    // Root gets the system path even before the socket exists, other users only when it is there.
    // F_OK asks for existence, not access, so a user without rights still gets this path and then
    // learns of the refusal from connect.
    if (geteuid() == 0 || ::access(system_meter.c_str(), F_OK) == 0) {
        return system_meter;
    }
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = (xdg && *xdg) ? xdg : "/tmp";
    return dir + "/rn8209-" + n + ".sock";
}

Connection::Connection(std::string socket_path) : path_(std::move(socket_path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing NUL, so a length equal to the size of sun_path is
    // already too long.
    if (path_.empty() || path_.size() >= sizeof address.sun_path) {
        fail(Failure::no_daemon, "no daemon at " + path_ + ": not a usable socket path");
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        fail(Failure::no_daemon, "no daemon at " + path_ + ": " + lower_errno_text(errno));
    }
    int result;
    do {
        result = ::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        // errno is saved before close() can overwrite it. The descriptor is closed here because
        // the destructor does not run for an object whose constructor throws.
        const int code = errno;
        ::close(fd_);
        fd_ = -1;
        if (code == EACCES) {
            fail(Failure::permission_denied, path_ + ": permission denied" + open_to(path_));
        }
        // ECONNREFUSED means that a socket file exists but nobody listens on it; other errors,
        // such as a missing file, count as no daemon.
        fail(code == ECONNREFUSED ? Failure::connection_refused : Failure::no_daemon,
             "no daemon at " + path_ + ": " + lower_errno_text(code));
    }
}

Connection::~Connection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Connection::fail(Failure kind, const std::string &what) const {
    throw Error(kind, what);
}

// A missing key becomes a protocol failure, so callers get a reference and need no null check.
const Json &Connection::member(const Json &answer, std::string_view key) const {
    const Json *found = rn8209_api::member(answer, key);
    if (found == nullptr)
        fail(Failure::protocol,
             "the daemon at " + path_ + " sent an answer without \"" + std::string(key) + "\"");
    return *found;
}

void Connection::send(const Json &request) {
    const std::string line = rn8209_api::dump(request) + "\n";
    std::size_t sent = 0;
    // The kernel may take only part of the line, so the loop goes on from the first unsent byte.
    while (sent < line.size()) {
        // MSG_NOSIGNAL: a daemon that went away must be an error here, not a SIGPIPE.
        const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(Failure::daemon_gone,
                 "the daemon at " + path_ + " went away: " + lower_errno_text(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
}

Json Connection::next(Duration timeout) {
    // The deadline is set once for the whole line, so a daemon that trickles bytes cannot extend
    // it. The steady clock keeps it clear of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Only the bytes not looked at yet are searched, so that a long line costs its length.
        const auto end = buffer_.find('\n', scanned_);
        // With "ab" buffered scanned_ becomes 2; after "c\nd" arrives the search starts there,
        // finds the newline at 3 and yields "abc". It returns to 0 because the erase below moves
        // "d" to the front.
        scanned_ = end == std::string::npos ? buffer_.size() : 0;
        // A runaway line is a protocol fault, not a reason to grow without bound.
        if (std::min(end, buffer_.size()) > rn8209_api::kLongestAnswerLine) {
            fail(Failure::protocol, "the daemon at " + path_ + " sent a line longer than " +
                                        std::to_string(rn8209_api::kLongestAnswerLine) + " bytes");
        }
        if (end != std::string::npos) {
            // This is a view into buffer_, so parsing and the depth count must both come before
            // the erase.
            const std::string_view line(buffer_.data(), end);
            Json answer = rn8209_api::parse_line(line);
            const bool too_deep = answer.is_discarded() &&
                                  rn8209_api::nesting_depth(line) > rn8209_api::kDeepestNesting;
            // The line is removed before any check throws, so a bad line is not read again by the
            // next call.
            buffer_.erase(0, end + 1);
            if (too_deep) {
                fail(Failure::protocol, "the daemon at " + path_ +
                                            " sent a line that nests arrays and objects deeper "
                                            "than " +
                                            std::to_string(rn8209_api::kDeepestNesting) +
                                            " levels");
            }
            const Json *ok = rn8209_api::member(answer, rn8209_api::kOkKey);
            // next_ok() reads this member as a bool without testing it and relies on this check.
            if (ok == nullptr || !ok->is_boolean()) {
                fail(Failure::protocol,
                     "the daemon at " + path_ + " sent a line that is not an answer");
            }
            return answer;
        }
        // Looked at once per turn, after the buffer: a complete line already received is still
        // delivered.
        if (stop_flag_ && *stop_flag_) {
            fail(Failure::interrupted, "interrupted");
        }
        // The cast cuts off fractions, so less than one unit left counts as a timeout.
        const auto left =
            std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            fail(Failure::timeout,
                 "no answer from the daemon at " + path_ + " within " + seconds_text(timeout));
        }
        pollfd watched{fd_, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;  // the stop flag is looked at above
            }
            fail(Failure::daemon_gone,
                 "the daemon at " + path_ + " went away: " + lower_errno_text(errno));
        }
        // Back to the top, where the deadline check reports the timeout in one place.
        if (ready == 0) {
            continue;
        }
        char chunk[8192];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail(Failure::daemon_gone,
                 "the daemon at " + path_ + " went away: " + lower_errno_text(errno));
        }
        // Zero bytes mean that the daemon closed its end; the start of a line may still be in
        // buffer_, but it can no longer be completed.
        if (n == 0) {
            fail(Failure::daemon_gone, "the daemon at " + path_ + " went away before it answered");
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

Json Connection::next_ok(Duration timeout) {
    Json answer = next(timeout);
    if (!rn8209_api::member(answer, rn8209_api::kOkKey)->get<bool>()) {
        const auto code =
            rn8209_api::text(rn8209_api::member(answer, rn8209_api::kErrorKey), "error");
        const auto message = rn8209_api::text(rn8209_api::member(answer, rn8209_api::kMessageKey),
                                              "the daemon refused the request");
        // The code goes into the text and also travels on its own, so a caller can tell refusals
        // apart without cutting the message.
        throw Error(Failure::answer, code + ": " + message, code);
    }
    return answer;
}

Json Connection::call(const Json &request, Duration timeout) {
    send(request);
    return next_ok(timeout);
}

Json Connection::call_with_progress(const Json &request,
                                    const std::function<void(const std::string &)> &on_progress,
                                    Duration timeout) {
    send(request);
    for (;;) {
        // The timeout starts anew for each line: with 5 s, a job may run for minutes as long as no
        // gap between lines reaches 5 s.
        Json answer = next_ok(timeout);
        const Json *progress = rn8209_api::member(answer, rn8209_api::kProgressKey);
        // A line that carries both keys is the final answer, not a progress report.
        if (progress != nullptr && rn8209_api::member(answer, rn8209_api::kDoneKey) == nullptr) {
            if (on_progress) {
                on_progress(progress->is_string() ? progress->get<std::string>()
                                                  : rn8209_api::dump(*progress));
            }
            continue;
        }
        return answer;
    }
}

}  // namespace rn8209_client
