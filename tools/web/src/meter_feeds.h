// The thread that follows every meter's daemon: one poll loop over their `watch` streams. A
// daemon that cannot be reached or goes away is put on the board as such and tried again with
// back-off, so the page follows it again as soon as it is back.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "tools/client/rn8209_client.h"
#include "tools/web/live_board.h"
#include "tools/web/web_options.h"

namespace rn8209_web {

class MeterFeeds {
  public:
    MeterFeeds(const std::vector<MeterSource> &meters, LiveBoard &board);

    // Follows the daemons until STOP_FD turns readable.
    void run(int stop_fd);

  private:
    using Clock = std::chrono::steady_clock;
    struct Feed {
        MeterSource source;
        std::unique_ptr<rn8209_client::Connection> daemon;
        Clock::time_point retry_at{};
        std::chrono::milliseconds backoff;
        Clock::time_point last_line{};
        bool answered = false;  // a line came on this connection
        bool reported_down = false;
    };

    void connect(std::size_t meter);
    void read(std::size_t meter);
    void lose(std::size_t meter, const std::string &why);
    int poll_timeout_ms() const;

    LiveBoard &board_;
    std::vector<Feed> feeds_;
};

}  // namespace rn8209_web
