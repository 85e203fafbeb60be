// Following the daemons' watch streams.
#include "meter_feeds.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "api/commands.h"
#include "tools/common/log.h"

namespace rn8209_web {
namespace {

using namespace std::chrono_literals;

// Keeps a watch connection to each meter's daemon and passes every snapshot to the board, all from
// the one loop in run. Each pass opens connections that are due and drops silent ones, then polls
// the open ones together with the stop descriptor and reads those that are ready. Failures end in
// lose, which closes the connection, tells the board and sets the next retry. The feeds have no
// lock, so the other methods belong to the thread in run.
constexpr std::string_view kProgram = "rn8209-web";
constexpr auto kFirstBackoff = 1000ms;
// A page wants a daemon that came back soon: the back-off stays short.
constexpr auto kLongestBackoff = 5000ms;
// The daemon sends a snapshot after every rotation (a second or two, longer while a calibration
// step holds the chip); a connection silent for this long is taken as a hung daemon.
constexpr auto kSilenceLimit = 120000ms;

}  // namespace

MeterFeeds::MeterFeeds(const std::vector<MeterSource> &meters, LiveBoard &board) : board_(board) {
    // The zero retry time lies in the past, so the first pass of run connects at once.
    for (const MeterSource &source : meters)
        feeds_.push_back(Feed{source, nullptr, {}, kFirstBackoff, {}, false, false});
}

void MeterFeeds::connect(std::size_t meter) {
    Feed &feed = feeds_[meter];
    try {
        auto daemon = std::make_unique<rn8209_client::Connection>(feed.source.socket);
        daemon->send(rn8209_api::request(rn8209_api::kWatchCommand));
        // Stored only once the request is sent: a feed with a daemon is one that has been asked to
        // stream.
        feed.daemon = std::move(daemon);
        feed.last_line = Clock::now();
        feed.answered = false;
    } catch (const rn8209_client::Error &e) {
        lose(meter, e.what());
    }
}

void MeterFeeds::read(std::size_t meter) {
    Feed &feed = feeds_[meter];
    try {
        // The first read waits briefly for the rest of a line; the following ones take what is
        // already buffered and stop at the first incomplete line.
        for (rn8209_client::Duration wait = 50ms;; wait = 0ms) {
            // The loop ends only by an Error. A timeout means no complete line is left, which is
            // needed before going back to poll: a line already in the client's buffer would not
            // wake it.
            const rn8209_api::Json line = feed.daemon->next_ok(wait);
            feed.last_line = Clock::now();
            // The back-off is reset by the first line, not by connecting, so a daemon that accepts
            // and then hangs up is still retried ever more slowly.
            if (!feed.answered) {
                feed.answered = true;
                feed.backoff = kFirstBackoff;
                feed.reported_down = false;
                rn8209_tools::log(rn8209_tools::Priority::info, kProgram,
                                  "following the daemon at " + feed.source.socket + " (meter \"" +
                                      feed.source.name + "\")");
            }
            board_.take_snapshot(
                meter,
                feed.daemon->read<rn8209_api::Snapshot>(line, rn8209_api::kWatchCommand.answer),
                wall_clock_ms());
        }
    } catch (const rn8209_client::Error &e) {
        if (e.kind() != rn8209_client::Failure::timeout)
            lose(meter, e.what());
    }
}

void MeterFeeds::lose(std::size_t meter, const std::string &why) {
    Feed &feed = feeds_[meter];
    feed.daemon.reset();
    if (!feed.reported_down)
        rn8209_tools::log(rn8209_tools::Priority::warning, kProgram,
                          "meter \"" + feed.source.name + "\": " + why + "; retrying");
    feed.reported_down = true;
    board_.lose(meter, why);
    // The wait is used before it is doubled: retries come after 1, 2, 4, then 5 s.
    feed.retry_at = Clock::now() + feed.backoff;
    feed.backoff = std::min(feed.backoff * 2, std::chrono::milliseconds(kLongestBackoff));
}

int MeterFeeds::poll_timeout_ms() const {
    const auto now = Clock::now();
    auto wait = std::chrono::milliseconds(kLongestBackoff);
    for (const Feed &feed : feeds_) {
        if (feed.daemon)
            continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(feed.retry_at - now);
        // A retry already due must give 0, as a negative timeout would make poll wait without end.
        wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    }
    // The cast above cuts fractions off, so 0.7 ms left would be 0 and the loop would spin until
    // the retry is due; the extra millisecond prevents that.
    return static_cast<int>(wait.count()) + 1;
}

void MeterFeeds::run(int stop_fd) {
    for (;;) {
        const auto now = Clock::now();
        for (std::size_t m = 0; m < feeds_.size(); ++m) {
            Feed &feed = feeds_[m];
            if (!feed.daemon && now >= feed.retry_at)
                connect(m);
            else if (feed.daemon && now - feed.last_line > kSilenceLimit)
                lose(m, "the daemon at " + feed.source.socket + " sent nothing for " +
                            std::to_string(kSilenceLimit.count() / 1000) + " s");
        }
        // The stop descriptor is entry 0, so entry i belongs to meter_of[i - 1]. With the second
        // of three meters away, meter_of is {0, 2} and entry 2 is the third meter.
        std::vector<pollfd> watched{{stop_fd, POLLIN, 0}};
        std::vector<std::size_t> meter_of;
        for (std::size_t m = 0; m < feeds_.size(); ++m) {
            if (feeds_[m].daemon) {
                watched.push_back({feeds_[m].daemon->native_handle(), POLLIN, 0});
                meter_of.push_back(m);
            }
        }
        // After an interrupting signal the entries still have revents 0, so the pass reads nothing
        // and the loop goes round.
        if (::poll(watched.data(), watched.size(), poll_timeout_ms()) < 0 && errno != EINTR) {
            rn8209_tools::log(rn8209_tools::Priority::error, kProgram,
                              std::string("poll failed: ") + std::strerror(errno));
            return;
        }
        if (watched[0].revents)
            return;
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if (watched[i].revents)
                read(meter_of[i - 1]);
        }
    }
}

}  // namespace rn8209_web
