// The API server's event loop: accept, line framing, ordered answers, watchers and back-pressure.
#include "service/api_server.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "kernel/kernel_log.h"

namespace rn8209_service {

namespace {

constexpr size_t kReadChunk = 16384;
// Unread input kept while a request waits for the chip; reading pauses above it.
constexpr size_t kInputBacklog = 4 * kLongestRequestLine;
// Unsent output above which a watcher's snapshots are held back, only the latest kept.
constexpr size_t kWatchBacklog = 64 * 1024;
constexpr int kMaxEvents = 64;
constexpr uint64_t kListenTag = 0;
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kSnapshotTag = 2;
constexpr uint64_t kFirstConnection = 16;

void signal_eventfd(int fd) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
}

void clear_eventfd(int fd) {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t got = read(fd, &value, sizeof value);
}

}  // namespace

struct ApiServer::Connection {
    uint64_t id = 0;
    int fd = -1;
    Peer peer;
    std::string in;
    bool discarding = false;  // inside a line that was too long
    bool busy = false;        // a request waits for its final answer line
    bool watching = false;
    std::string watch_id;
    uint64_t last_sequence = 0;  // of the last snapshot this watcher got
    std::string out;
    size_t out_offset = 0;
    std::optional<std::string> held_snapshot;
    uint32_t events = 0;
    bool read_closed = false;  // the client sent its last byte; answers still go out
    bool broken = false;       // the connection cannot be used any more

    size_t unsent() const { return out.size() - out_offset; }
    // Done: the client closed, or stopped sending and has every answer it asked for.
    bool finished() const { return broken || (read_closed && !busy && !watching && unsent() == 0); }
};

ApiServer::ApiServer(Meter &meter, ServerSettings settings)
    : meter_(meter), settings_(std::move(settings)) {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    snapshot_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event wake{EPOLLIN, {.u64 = kWakeTag}};
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake);
    epoll_event snap{EPOLLIN, {.u64 = kSnapshotTag}};
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, snapshot_fd_, &snap);
}

ApiServer::~ApiServer() {
    for (auto &[id, c] : connections_)
        close(c->fd);
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        // Only this server's own file: another daemon may have taken the path over since.
        struct stat now {};
        if (stat(settings_.socket_path.c_str(), &now) == 0 && now.st_dev == socket_dev_ &&
            now.st_ino == socket_ino_)
            unlink(settings_.socket_path.c_str());
    }
    close(wake_fd_);
    close(snapshot_fd_);
    close(epoll_fd_);
}

bool ApiServer::listen(std::string *error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (settings_.socket_path.empty() || settings_.socket_path.size() >= sizeof address.sun_path) {
        *error = "the socket path '" + settings_.socket_path + "' is empty or too long";
        return false;
    }
    std::memcpy(address.sun_path, settings_.socket_path.c_str(), settings_.socket_path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
        errno == EADDRINUSE) {
        // A socket file is there: another daemon's, or one left by a daemon that died.
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool alive =
            connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(probe);
        if (alive) {
            close(fd);
            *error = "another daemon serves " + settings_.socket_path;
            return false;
        }
        unlink(settings_.socket_path.c_str());
        errno = 0;
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    if (errno != 0 && errno != EADDRINUSE) {
        struct stat st {};
        if (stat(settings_.socket_path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
            *error = "cannot bind " + settings_.socket_path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
    }
    // A socket made by a daemon whose own group it is already needs no chown (which a unit's
    // system-call filter refuses).
    struct stat made {};
    if (settings_.socket_group && stat(settings_.socket_path.c_str(), &made) == 0 &&
        made.st_gid != *settings_.socket_group &&
        chown(settings_.socket_path.c_str(), static_cast<uid_t>(-1), *settings_.socket_group) !=
            0) {
        *error = "cannot give " + settings_.socket_path + " to group " +
                 std::to_string(*settings_.socket_group) + ": " + std::strerror(errno);
        close(fd);
        unlink(settings_.socket_path.c_str());
        return false;
    }
    struct stat bound {};
    if (chmod(settings_.socket_path.c_str(), 0660) != 0 ||
        stat(settings_.socket_path.c_str(), &bound) != 0 || ::listen(fd, 128) != 0) {
        *error = "cannot listen on " + settings_.socket_path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    listen_fd_ = fd;
    socket_dev_ = bound.st_dev;
    socket_ino_ = bound.st_ino;
    epoll_event ev{EPOLLIN, {.u64 = kListenTag}};
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    return true;
}

void ApiServer::stop() {
    {
        const std::lock_guard lock(replies_mutex_);
        stop_asked_ = true;
    }
    signal_eventfd(wake_fd_);
}

void ApiServer::snapshot_published() {
    signal_eventfd(snapshot_fd_);
}

void ApiServer::run() {
    std::array<epoll_event, kMaxEvents> events{};
    for (;;) {
        const int n = epoll_wait(epoll_fd_, events.data(), kMaxEvents, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            pr_err("api: epoll_wait failed: %s\n", std::strerror(errno));
            return;
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[static_cast<size_t>(i)].data.u64;
            const uint32_t what = events[static_cast<size_t>(i)].events;
            if (tag == kListenTag) {
                accept_clients();
            } else if (tag == kWakeTag) {
                clear_eventfd(wake_fd_);
                drain_replies(true);
            } else if (tag == kSnapshotTag) {
                clear_eventfd(snapshot_fd_);
                send_snapshots();
            } else {
                const auto found = connections_.find(tag);
                if (found == connections_.end())
                    continue;
                Connection &c = *found->second;
                if ((what & (EPOLLHUP | EPOLLERR)) != 0)
                    c.broken = true;
                if (!c.broken && (what & EPOLLOUT) != 0)
                    flush(c);
                if (!c.broken && (what & (EPOLLIN | EPOLLRDHUP)) != 0)
                    on_readable(c);
                if (c.finished())
                    close_connection(tag);
            }
        }
        {
            const std::lock_guard lock(replies_mutex_);
            if (stop_asked_)
                return;
        }
    }
}

bool ApiServer::peer_is_admin(uid_t uid, gid_t gid) const {
    if (uid == 0 || uid == geteuid())
        return true;
    if (!settings_.admin_group)
        return false;
    if (gid == *settings_.admin_group)
        return true;
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    std::array<gid_t, 256> groups{};
    int count = static_cast<int>(groups.size());
    if (getgrouplist(found->pw_name, gid, groups.data(), &count) < 0)
        return false;
    return std::find(groups.begin(), groups.begin() + count, *settings_.admin_group) !=
           groups.begin() + count;
}

void ApiServer::accept_clients() {
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        ucred cred{};
        socklen_t length = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
            close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->id = kFirstConnection + next_id_++;
        c->fd = fd;
        c->peer = Peer{c->id, cred.uid, cred.gid, peer_is_admin(cred.uid, cred.gid)};
        c->events = EPOLLIN | EPOLLRDHUP;
        epoll_event ev{c->events, {.u64 = c->id}};
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
        connections_.emplace(c->id, std::move(c));
    }
}

void ApiServer::on_readable(Connection &c) {
    std::array<char, kReadChunk> chunk{};
    while (c.in.size() < kInputBacklog) {
        const ssize_t got = recv(c.fd, chunk.data(), chunk.size(), 0);
        if (got > 0) {
            c.in.append(chunk.data(), static_cast<size_t>(got));
            continue;
        }
        if (got == 0)
            c.read_closed = true;
        else if (errno != EAGAIN && errno != EINTR)
            c.broken = true;
        break;
    }
    process_input(c);
    update_events(c);
}

void ApiServer::process_input(Connection &c) {
    size_t start = 0;
    while (!c.busy) {
        const size_t newline = c.in.find('\n', start);
        if (c.discarding) {
            if (newline == std::string::npos) {
                start = c.in.size();
                break;
            }
            c.discarding = false;
            start = newline + 1;
            continue;
        }
        if (newline == std::string::npos) {
            if (c.in.size() - start > kLongestRequestLine) {
                append(c, error_line({}, "line_too_long",
                                     "the line is longer than 65536 bytes; the rest of it is "
                                     "discarded"));
                c.discarding = true;
                start = c.in.size();
            }
            break;
        }
        std::string_view line(c.in.data() + start, newline - start);
        start = newline + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > kLongestRequestLine) {
            append(c, error_line({}, "line_too_long", "the line is longer than 65536 bytes"));
            continue;
        }
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            continue;  // a blank line asks nothing
        handle_line(c, line);
    }
    c.in.erase(0, start);
}

ReplySink ApiServer::sink_for(uint64_t id) {
    return [this, id](std::string line, bool final) {
        {
            const std::lock_guard lock(replies_mutex_);
            replies_.push_back(Reply{id, std::move(line), final});
        }
        signal_eventfd(wake_fd_);
    };
}

void ApiServer::handle_line(Connection &c, std::string_view line) {
    c.busy = true;
    WatchStart watch;
    const Handled handled = handle_request(meter_, c.peer, line, sink_for(c.id), &watch);
    if (handled == Handled::watching) {
        c.watching = true;
        c.watch_id = watch.id;
        c.last_sequence = watch.sequence;
    }
    // An answer given at once is in the queue already: take it now, so that the next line of
    // the same connection is handled in this pass.
    drain_replies(false);
}

void ApiServer::drain_replies(bool resume_input) {
    std::vector<Reply> replies;
    {
        const std::lock_guard lock(replies_mutex_);
        replies.swap(replies_);
    }
    std::vector<uint64_t> freed;
    for (Reply &r : replies) {
        const auto found = connections_.find(r.connection);
        if (found == connections_.end())
            continue;  // the client went away; its answers go nowhere
        Connection &c = *found->second;
        append(c, std::move(r.line));
        if (r.final) {
            c.busy = false;
            freed.push_back(c.id);
        }
    }
    for (uint64_t id : freed) {
        const auto found = connections_.find(id);
        if (found == connections_.end() || found->second->busy)
            continue;
        Connection &c = *found->second;
        if (resume_input && !c.in.empty()) {
            process_input(c);
            update_events(c);
        }
        if (resume_input && c.finished())
            close_connection(id);
    }
}

void ApiServer::send_snapshots() {
    const std::shared_ptr<const Snapshot> snapshot = meter_.snapshot();
    for (auto &[id, c] : connections_) {
        if (!c->watching || c->last_sequence >= snapshot->sequence)
            continue;
        c->last_sequence = snapshot->sequence;
        std::string line = snapshot_line(c->watch_id, snapshot->json);
        if (c->unsent() > kWatchBacklog)
            c->held_snapshot = std::move(line);  // only the latest waits
        else
            append(*c, std::move(line));
    }
}

void ApiServer::append(Connection &c, std::string line) {
    c.out += line;
    c.out += '\n';
    flush(c);
}

void ApiServer::flush(Connection &c) {
    while (true) {
        while (c.unsent() > 0) {
            const ssize_t sent =
                send(c.fd, c.out.data() + c.out_offset, c.unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent <= 0) {
                if (sent < 0 && errno != EAGAIN && errno != EINTR)
                    c.broken = true;
                break;
            }
            c.out_offset += static_cast<size_t>(sent);
        }
        if (c.unsent() == 0) {
            c.out.clear();
            c.out_offset = 0;
            if (c.held_snapshot) {
                c.out = std::move(*c.held_snapshot);
                c.out += '\n';
                c.held_snapshot.reset();
                continue;
            }
        } else if (c.out_offset > kWatchBacklog) {
            c.out.erase(0, c.out_offset);
            c.out_offset = 0;
        }
        break;
    }
    update_events(c);
}

void ApiServer::update_events(Connection &c) {
    uint32_t wanted = 0;
    if (!c.read_closed && c.in.size() < kInputBacklog)
        wanted |= EPOLLIN | EPOLLRDHUP;
    if (c.unsent() > 0 && !c.broken)
        wanted |= EPOLLOUT;
    if (wanted == c.events)
        return;
    c.events = wanted;
    epoll_event ev{wanted, {.u64 = c.id}};
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
}

void ApiServer::close_connection(uint64_t id) {
    const auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, found->second->fd, nullptr);
    close(found->second->fd);
    connections_.erase(found);
    client_gone(meter_, id);
}

}  // namespace rn8209_service
