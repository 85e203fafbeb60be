// A bare client of the local API for tests: one Unix-socket connection, lines out and in.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace rn8209_test {

// A non-blocking socket connected to path, as a client that does not wait in connect; -errno
// when the connect was refused.
inline int connect_without_waiting(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the field, so the path stays
    // terminated; a longer path is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // errno is taken before close, which may overwrite it. Negating it keeps a refusal apart
        // from a descriptor, which is zero or more.
        const int error = errno;
        close(fd);
        return -error;
    }
    return fd;
}

// Requests leave through send_raw and answers return through read_line, which keeps bytes past a
// newline in buffer_ for the next call; ask joins the two. The object owns fd_, where -1 means not
// connected, so it cannot be copied.
class ApiClient {
  public:
    explicit ApiClient(const std::string &path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ApiClient() { disconnect(); }
    ApiClient(const ApiClient &) = delete;
    ApiClient &operator=(const ApiClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    void disconnect() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    bool send_raw(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // The kernel may take only part of a long request, so the rest goes in further rounds.
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would end the test process.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool send_line(const std::string &line) { return send_raw(line + "\n"); }

    // The next line (without its newline), or nothing within the limit.
    std::optional<std::string> read_line(
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The buffer is searched before the clock is checked, so a line already received is
            // returned even with a limit of zero. After a timeout a partial line stays for the
            // next call.
            const size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[65536];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Sends a request and returns its final answer line (progress lines skipped).
    std::optional<std::string> ask(const std::string &line,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        if (!send_line(line))
            return std::nullopt;
        for (;;) {
            // The limit starts afresh for each line, so a long calibration may outlast it while
            // progress lines keep coming.
            auto answer = read_line(limit);
            if (!answer || answer->find("\"progress\":") == std::string::npos)
                return answer;
        }
    }

  private:
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace rn8209_test
