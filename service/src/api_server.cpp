// The API server's event loop: accept, line framing, ordered answers, watchers, and the limits
// that keep every client within bounds.
#include "service/api_server.h"

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "kernel/kernel_log.h"

namespace rn8209_service {

namespace {

constexpr size_t kReadChunk = 16384;
// Chunks read from one client in a turn of the loop, so that a fast sender cannot starve the
// others; the rest of its input is read in the next turn.
constexpr int kChunksPerTurn = 4;
// Answers left unsent beyond what the socket holds: a client with more than this unread when
// its next answer is due is dropped. A watcher's snapshots are held back above it instead, only
// the latest kept.
constexpr size_t kMostUnsent = 64 * 1024;
// Requests of one uid waiting for the chip, over all its connections (closed ones until their
// job is done): at this many its connections are not read.
constexpr unsigned kMostJobsPerUid = 8;
// Descriptors left to the rest of the daemon: the chip's port, the image file a save writes (in
// place, or a temporary file and its directory when rewritten whole), the user and group files
// of a peer's admin check, the service manager's socket.
constexpr size_t kReservedDescriptors = 16;
// How long accepting pauses after accept failed for want of a descriptor or memory.
constexpr auto kAcceptPause = std::chrono::seconds(1);
// A buffer larger than this is given back when it empties; the heap is trimmed when a
// connection that held one closes, so that the daemon shrinks again after a greedy client.
constexpr size_t kKeptBuffer = 64 * 1024;
constexpr int kMaxEvents = 64;
constexpr uint64_t kListenTag = 0;
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kSnapshotTag = 2;
constexpr uint64_t kFirstConnection = 16;

// Adds 1 to the counter; several signals before the loop wakes merge into one, so the receiver
// must take everything that waits. A write that fails because the counter is full loses nothing,
// as the descriptor is readable already.
void signal_eventfd(int fd) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
}

void clear_eventfd(int fd) {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t got = read(fd, &value, sizeof value);
}

// The largest backlog the system grants a listening socket.
int listen_backlog() {
    int backlog = SOMAXCONN;
    if (FILE *file = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
        int value = 0;
        if (std::fscanf(file, "%d", &value) == 1 && value > 0)
            backlog = value;
        std::fclose(file);
    }
    return backlog;
}

// Descriptors the process holds now; 0 when /proc does not tell.
size_t open_descriptors() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    size_t count = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1;  // the directory's own
}

// Connections the descriptor limit leaves room for, beside what the process holds and the
// reserve for the rest of the daemon.
size_t descriptor_room() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1;
    const rlim_t held = open_descriptors() + kReservedDescriptors;
    return limit.rlim_cur > held ? static_cast<size_t>(limit.rlim_cur - held) : 1;
}

// bind with the socket file made 0660 at once (bind takes its mode from the umask), so that no
// one outside the group can connect in the moment before listen's chmod. errno as bind left it.
int bind_private(int fd, const sockaddr_un &address) {
    const mode_t before = umask(0117);
    const int result = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    const int bind_errno = errno;
    umask(before);
    errno = bind_errno;
    return result;
}

}  // namespace

struct ApiServer::Connection {
    uint64_t id = 0;
    int fd = -1;
    Peer peer;
    std::string in;
    bool discarding = false;  // inside a line that was too long
    bool busy = false;        // a request is in work: its final answer line has not come yet
    bool watching = false;
    std::string watch_id;
    uint64_t last_sequence = 0;  // of the last snapshot this watcher got
    std::string out;
    size_t out_offset = 0;
    std::optional<std::string> held_snapshot;
    uint32_t events = 0;
    bool read_closed = false;  // the client sent its last byte; answers still go out
    bool broken = false;       // the connection cannot be used any more, or was dropped

    size_t unsent() const { return out.size() - out_offset; }
    size_t buffered() const {
        return in.capacity() + out.capacity() + (held_snapshot ? held_snapshot->capacity() : 0);
    }
    // Done: the client closed, or stopped sending and has every answer it asked for.
    bool finished() const {
        return broken || (read_closed && !busy && !watching && unsent() == 0 &&
                          in.find('\n') == std::string::npos);
    }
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
    if (bind_private(fd, address) != 0 && errno == EADDRINUSE) {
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
        bind_private(fd, address);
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
        stat(settings_.socket_path.c_str(), &bound) != 0 || ::listen(fd, listen_backlog()) != 0) {
        *error = "cannot listen on " + settings_.socket_path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    listen_fd_ = fd;
    socket_dev_ = bound.st_dev;
    socket_ino_ = bound.st_ino;
    connection_cap_ = descriptor_room();
    set_accepting(true);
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

int ApiServer::epoll_timeout_ms() const {
    if (!resume_at_)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        *resume_at_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

void ApiServer::run() {
    pthread_setname_np(pthread_self(), "rn8209d-api");  // as top -H and /proc show the thread
    std::array<epoll_event, kMaxEvents> events{};
    for (;;) {
        const int n = epoll_wait(epoll_fd_, events.data(), kMaxEvents, epoll_timeout_ms());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            pr_err("api: epoll_wait failed: %s\n", std::strerror(errno));
            return;
        }
        if (resume_at_ && std::chrono::steady_clock::now() >= *resume_at_) {
            resume_at_.reset();
            set_accepting(connections_.size() < connection_cap_);
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[static_cast<size_t>(i)].data.u64;
            const uint32_t what = events[static_cast<size_t>(i)].events;
            if (tag == kListenTag) {
                accept_clients();
            } else if (tag == kWakeTag) {
                clear_eventfd(wake_fd_);
                drain_replies();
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
        resume_connections();
        {
            const std::lock_guard lock(replies_mutex_);
            if (stop_asked_)
                return;
        }
    }
}

bool ApiServer::peer_is_admin(int fd, uid_t uid, gid_t gid) const {
    if (uid == 0 || uid == geteuid())
        return true;
    if (!settings_.admin_group)
        return false;
    if (gid == *settings_.admin_group)
        return true;
    // The groups the peer's process holds, as the kernel recorded them at connect: a process
    // that dropped its supplementary groups (a sandboxed bridge) is no admin because its user is
    // listed in the group. Only kernels without SO_PEERGROUPS fall back to the group file.
    std::array<gid_t, 256> held{};
    socklen_t held_size = sizeof held;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, held.data(), &held_size) == 0) {
        const auto end = held.begin() + held_size / sizeof(gid_t);
        return std::find(held.begin(), end, *settings_.admin_group) != end;
    }
    if (errno != ENOPROTOOPT)
        return false;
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

void ApiServer::set_accepting(bool accepting) {
    if (accepting == accepting_ || listen_fd_ < 0)
        return;
    accepting_ = accepting;
    if (accepting) {
        epoll_event ev{EPOLLIN, {.u64 = kListenTag}};
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
    } else {
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    }
}

void ApiServer::accept_failed(int error) {
    // The newcomer stays in the backlog; accepting again at once would fail the same way, in a
    // loop that takes the whole core.
    set_accepting(false);
    resume_at_ = std::chrono::steady_clock::now() + kAcceptPause;
    if (!accept_failure_logged_) {
        accept_failure_logged_ = true;
        pr_err(
            "api: cannot accept a client (%s); accepting pauses and is tried again every %lld s\n",
            std::strerror(error), static_cast<long long>(kAcceptPause.count()));
    }
}

void ApiServer::accept_clients() {
    while (connections_.size() < connection_cap_) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                accept_failed(errno);
            return;
        }
        if (accept_failure_logged_) {
            accept_failure_logged_ = false;
            pr_info("api: accepting clients again\n");
        }
        ucred cred{};
        socklen_t length = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
            close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->id = kFirstConnection + next_id_++;
        c->fd = fd;
        c->peer = Peer{c->id, cred.uid, cred.gid, peer_is_admin(fd, cred.uid, cred.gid), cred.pid};
        c->events = EPOLLIN | EPOLLRDHUP;
        epoll_event ev{c->events, {.u64 = c->id}};
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
        connections_.emplace(c->id, std::move(c));
    }
    set_accepting(false);
    if (!cap_logged_) {
        cap_logged_ = true;
        pr_warn(
            "api: %zu clients connected, as many as the descriptor limit leaves room for; new "
            "ones wait until one leaves\n",
            connection_cap_);
    }
}

bool ApiServer::taking_requests(const Connection &c) const {
    if (c.busy || c.broken)
        return false;
    const auto jobs = jobs_by_uid_.find(c.peer.uid);
    return jobs == jobs_by_uid_.end() || jobs->second < kMostJobsPerUid;
}

void ApiServer::on_readable(Connection &c) {
    std::array<char, kReadChunk> chunk{};
    for (int turn = 0; turn < kChunksPerTurn && !c.read_closed && taking_requests(c); ++turn) {
        const ssize_t got = recv(c.fd, chunk.data(), chunk.size(), 0);
        if (got > 0) {
            c.in.append(chunk.data(), static_cast<size_t>(got));
            process_input(c);
            continue;
        }
        if (got == 0)
            c.read_closed = true;
        else if (errno != EAGAIN && errno != EINTR)
            c.broken = true;
        break;
    }
    update_events(c);
}

void ApiServer::process_input(Connection &c) {
    size_t start = 0;
    while (taking_requests(c)) {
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
                answer(c, error_line({}, "line_too_long",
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
            answer(c, error_line({}, "line_too_long", "the line is longer than 65536 bytes"));
            continue;
        }
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            continue;  // a blank line asks nothing
        handle_line(c, line);
    }
    c.in.erase(0, start);
    if (c.in.empty() && c.in.capacity() > kKeptBuffer)
        std::string().swap(c.in);
}

// Holds the connection's id and not a reference, since the client may leave before the chip
// answers. It also holds this server, which must outlive the jobs that can still call it.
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
    const Handled handled =
        handle_request(meter_, c.peer, line, sink_for(c.id), &watch, settings_.history);
    if (handled == Handled::watching) {
        c.watching = true;
        c.watch_id = watch.id;
        c.last_sequence = watch.sequence;
    }
    // An answer given at once is in the queue already: take it now, so that the next line of
    // the same connection is handled in this pass. Still busy: the request went to the chip.
    drain_replies();
    if (c.busy)
        job_started(c);
}

void ApiServer::job_started(const Connection &c) {
    job_owners_.emplace(c.id, c.peer.uid);
    ++jobs_by_uid_[c.peer.uid];
}

void ApiServer::job_finished(uint64_t connection) {
    const auto owner = job_owners_.find(connection);
    if (owner == job_owners_.end())
        return;
    const uid_t uid = owner->second;
    job_owners_.erase(owner);
    const auto jobs = jobs_by_uid_.find(uid);
    if (jobs->second == kMostJobsPerUid) {
        // The uid's connections were held back: they may go on.
        for (const auto &[id, c] : connections_) {
            if (c->peer.uid == uid)
                resumable_.push_back(id);
        }
    }
    if (--jobs->second == 0)
        jobs_by_uid_.erase(jobs);
}

void ApiServer::drain_replies() {
    std::vector<Reply> replies;
    {
        const std::lock_guard lock(replies_mutex_);
        replies.swap(replies_);
    }
    for (Reply &r : replies) {
        if (r.final)
            job_finished(r.connection);
        const auto found = connections_.find(r.connection);
        if (found == connections_.end())
            continue;  // the client went away; its answers go nowhere
        Connection &c = *found->second;
        answer(c, std::move(r.line));
        if (r.final) {
            c.busy = false;
            resumable_.push_back(c.id);
        }
    }
}

void ApiServer::resume_connections() {
    while (!resumable_.empty()) {
        std::vector<uint64_t> ids;
        ids.swap(resumable_);
        for (const uint64_t id : ids) {
            const auto found = connections_.find(id);
            if (found == connections_.end())
                continue;
            Connection &c = *found->second;
            process_input(c);
            update_events(c);
            if (c.finished())
                close_connection(id);
        }
    }
}

void ApiServer::send_snapshots() {
    const std::shared_ptr<const Snapshot> snapshot = meter_.snapshot();
    for (auto &[id, c] : connections_) {
        if (!c->watching || c->broken || c->last_sequence >= snapshot->sequence)
            continue;
        c->last_sequence = snapshot->sequence;
        std::string line = snapshot_line(c->watch_id, snapshot->json);
        if (c->unsent() > kMostUnsent)
            c->held_snapshot = std::move(line);  // only the latest waits
        else
            queue_output(*c, std::move(line));
    }
}

void ApiServer::answer(Connection &c, std::string line) {
    if (c.broken)
        return;
    if (c.unsent() > kMostUnsent) {
        pr_warn(
            "api: dropping the client pid %d (uid %u): it asks for more while %zu bytes of "
            "answers wait unread\n",
            static_cast<int>(c.peer.pid), static_cast<unsigned>(c.peer.uid), c.unsent());
        c.broken = true;
        resumable_.push_back(c.id);  // closed once the loop is back at the top
        return;
    }
    queue_output(c, std::move(line));
}

void ApiServer::queue_output(Connection &c, std::string line) {
    c.out += line;
    c.out += '\n';
    flush(c);
}

void ApiServer::flush(Connection &c) {
    for (;;) {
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
        if (c.unsent() > 0) {
            if (c.out_offset > kMostUnsent) {
                c.out.erase(0, c.out_offset);
                c.out_offset = 0;
            }
            break;
        }
        c.out.clear();
        c.out_offset = 0;
        if (!c.held_snapshot) {
            if (c.out.capacity() > kKeptBuffer)
                std::string().swap(c.out);
            break;
        }
        c.out = std::move(*c.held_snapshot);
        c.out += '\n';
        c.held_snapshot.reset();
    }
    update_events(c);
}

void ApiServer::update_events(Connection &c) {
    uint32_t wanted = 0;
    if (!c.read_closed && taking_requests(c))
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
    const Connection &c = *found->second;
    const Peer peer = c.peer;
    const bool held_much = c.buffered() > kKeptBuffer;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    connections_.erase(found);
    // Only an admin can hold the calibration session; other clients leave the chip nothing to do.
    if (peer.admin)
        client_gone(meter_, peer);
    if (held_much)
        malloc_trim(0);  // the freed buffers go back to the system, not only to the heap
    if (connections_.size() <= connection_cap_ / 2)
        cap_logged_ = false;
    if (!accepting_ && connections_.size() < connection_cap_) {
        // A descriptor is free again, whether accepting paused at the cap or after a failure.
        resume_at_.reset();
        set_accepting(true);
    }
}

}  // namespace rn8209_service
