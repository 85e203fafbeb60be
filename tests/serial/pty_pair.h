// A pseudo-terminal pair whose slave starts in the default cooked mode, as a real port does:
// the port opens the slave, the test plays the other end of the line on the master.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace rn8209_test {

class PtyPair {
  public:
    PtyPair() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
            slave_path_ = ptsname(master_);
            // A second handle on the slave, to inspect its settings and wait for its input.
            slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        }
    }
    ~PtyPair() {
        close_slave();
        close_master();
    }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    const std::string &slave_path() const { return slave_path_; }
    int master() const { return master_; }
    int slave() const { return slave_; }

    // The other end of the line goes away (a USB adapter pulled).
    void close_master() {
        if (master_ >= 0)
            close(master_);
        master_ = -1;
    }
    void close_slave() {
        if (slave_ >= 0)
            close(slave_);
        slave_ = -1;
    }

    // Puts bytes on the line towards the port and waits until the port's end can read them.
    bool send(const std::vector<uint8_t> &bytes) const {
        if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return false;
        return wait_slave_input(2000);
    }
    // Bytes that reach the master within wait_ms, up to want bytes.
    std::vector<uint8_t> drain_master(size_t want, int wait_ms) const {
        std::vector<uint8_t> out;
        pollfd p{master_, POLLIN, 0};
        while (out.size() < want && poll(&p, 1, wait_ms) > 0) {
            std::array<uint8_t, 64> chunk{};
            const ssize_t got = read(master_, chunk.data(), chunk.size());
            if (got <= 0)
                break;
            out.insert(out.end(), chunk.begin(), chunk.begin() + got);
        }
        return out;
    }
    bool wait_slave_input(int wait_ms) const {
        pollfd p{slave_, POLLIN, 0};
        return poll(&p, 1, wait_ms) > 0;
    }
    // Fills the line from the port towards the master until it takes no more.
    void fill_towards_master() const {
        // The tty layer moves output to the other end in the background, so a write refused now
        // can be taken a moment later: fill until the line has taken nothing for three settles.
        const std::vector<uint8_t> chunk(256, 0x55);
        for (int idle_settles = 0; idle_settles < 3;) {
            bool took = false;
            while (write(slave_, chunk.data(), chunk.size()) > 0)
                took = true;
            idle_settles = took ? 0 : idle_settles + 1;
            usleep(5000);
        }
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

}  // namespace rn8209_test
