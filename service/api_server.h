// The local API server: a Unix-domain stream socket served by one thread with epoll. Clients'
// requests are answered in order per connection; watchers get every published snapshot, a
// slow one only the latest.
//
// No client can make the daemon hold without bound: a connection has one request in work at a
// time and is not read until its answer is out; a user (uid) has a bounded number of requests
// waiting for the chip across all its connections; a client that leaves more than a bounded
// amount of answers unread when the next is due is dropped. Connections are capped below the
// descriptor limit, so that the daemon keeps the descriptors it needs to save the images; a
// failing accept pauses accepting instead of trying again at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/api.h"
#include "service/meter.h"

namespace rn8209_service {

struct ServerSettings {
    std::string socket_path;
    std::optional<gid_t> admin_group;  // members may write, calibrate and clear
    // The socket's group, whose members may read; nothing: the daemon's own group.
    std::optional<gid_t> socket_group = std::nullopt;
    // The history's queries; null: the daemon keeps no history.
    HistoryQueries *history = nullptr;
};

class ApiServer {
  public:
    ApiServer(Meter &meter, ServerSettings settings);
    ~ApiServer();
    ApiServer(const ApiServer &) = delete;
    ApiServer &operator=(const ApiServer &) = delete;

    // Binds and listens (mode 0660, group socket_group, the system's largest backlog); a stale
    // socket file of a dead daemon is replaced. The connection cap is taken from the descriptor
    // limit in force now. False, with the reason in *error, when the path is in use or cannot be
    // bound, or the socket cannot be given to its group.
    bool listen(std::string *error);
    // Serves until stop().
    void run();
    // Both safe from any thread.
    void stop();
    void snapshot_published();

    size_t connection_count() const { return connections_.size(); }
    // Clients served at once; more wait in the listen backlog until one leaves.
    size_t connection_cap() const { return connection_cap_; }

  private:
    struct Connection;
    struct Reply {
        uint64_t connection;
        std::string line;
        bool final;
    };

    void accept_clients();
    // Takes the listening socket out of the event set (at the cap, or after a failed accept,
    // until resume_at) or puts it back.
    void set_accepting(bool accepting);
    void accept_failed(int error);
    void on_readable(Connection &c);
    void process_input(Connection &c);
    void handle_line(Connection &c, std::string_view line);
    // Whether the connection's next request may be taken now.
    bool taking_requests(const Connection &c) const;
    // An answer line for the client; drops a client that leaves too much unread.
    void answer(Connection &c, std::string line);
    void queue_output(Connection &c, std::string line);
    void flush(Connection &c);
    void update_events(Connection &c);
    void close_connection(uint64_t id);
    // Appends the answers the chip thread queued and notes whose requests finished.
    void drain_replies();
    // A request of the uid went to the chip thread, or its final answer came back.
    void job_started(const Connection &c);
    void job_finished(uint64_t connection);
    // Takes the waiting input of every connection that may go on, and closes finished ones.
    void resume_connections();
    void send_snapshots();
    // fd: the peer's connection, for the groups its process holds.
    bool peer_is_admin(int fd, uid_t uid, gid_t gid) const;
    ReplySink sink_for(uint64_t id);
    int epoll_timeout_ms() const;

    Meter &meter_;
    ServerSettings settings_;
    int listen_fd_ = -1;
    // The socket file this server bound; removed at exit only while the path still names it.
    dev_t socket_dev_ = 0;
    ino_t socket_ino_ = 0;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;      // replies queued or stop asked
    int snapshot_fd_ = -1;  // a snapshot was published
    uint64_t next_id_ = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
    // Requests waiting for the chip: by connection (which may have closed since), and by uid.
    std::unordered_map<uint64_t, uid_t> job_owners_;
    std::unordered_map<uid_t, unsigned> jobs_by_uid_;
    // Connections whose requests may go on, or which may be finished, after an answer came.
    std::vector<uint64_t> resumable_;
    size_t connection_cap_ = 1;
    bool accepting_ = false;
    std::optional<std::chrono::steady_clock::time_point> resume_at_;  // after a failed accept
    bool cap_logged_ = false;
    bool accept_failure_logged_ = false;
    std::mutex replies_mutex_;
    std::vector<Reply> replies_;
    bool stop_asked_ = false;
};

}  // namespace rn8209_service
