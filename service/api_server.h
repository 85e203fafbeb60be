// The local API server: a Unix-domain stream socket served by one thread with epoll. Clients'
// requests are answered in order per connection; watchers get every published snapshot, a
// slow one only the latest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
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
    std::optional<gid_t> admin_group;   // members may write, calibrate and clear
    std::optional<gid_t> socket_group;  // the socket's group (may read); else the daemon's own
};

class ApiServer {
  public:
    ApiServer(Meter &meter, ServerSettings settings);
    ~ApiServer();
    ApiServer(const ApiServer &) = delete;
    ApiServer &operator=(const ApiServer &) = delete;

    // Binds and listens (mode 0660, group socket_group); a stale socket file of a dead daemon is
    // replaced. False, with the reason in *error, when the path is in use or cannot be bound, or
    // the socket cannot be given to its group.
    bool listen(std::string *error);
    // Serves until stop().
    void run();
    // Both safe from any thread.
    void stop();
    void snapshot_published();

    size_t connection_count() const { return connections_.size(); }

  private:
    struct Connection;
    struct Reply {
        uint64_t connection;
        std::string line;
        bool final;
    };

    void accept_clients();
    void on_readable(Connection &c);
    void process_input(Connection &c);
    void handle_line(Connection &c, std::string_view line);
    void append(Connection &c, std::string line);
    void flush(Connection &c);
    void update_events(Connection &c);
    void close_connection(uint64_t id);
    // Appends the queued answers; resume_input: handles the lines that waited for them.
    void drain_replies(bool resume_input);
    void send_snapshots();
    bool peer_is_admin(uid_t uid, gid_t gid) const;
    ReplySink sink_for(uint64_t id);

    Meter &meter_;
    ServerSettings settings_;
    int listen_fd_ = -1;
    // The socket file this server bound; removed at exit only while the path still names it.
    dev_t socket_dev_ = 0;
    ino_t socket_ino_ = 0;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;      // replies queued or stop asked
    int snapshot_fd_ = -1;  // a snapshot was published
    std::mutex stop_mutex_;
    uint64_t next_id_ = 1;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
    std::mutex replies_mutex_;
    std::vector<Reply> replies_;
    bool stop_asked_ = false;
};

}  // namespace rn8209_service
