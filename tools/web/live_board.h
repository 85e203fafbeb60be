// What rn8209-web knows of its meters right now, shared by the thread that follows the daemons and
// the HTTP threads that serve it: each meter's latest snapshot or why there is none, the last hour
// of its power, the total, and the Server-Sent Events that tell the pages of each change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "api/snapshot.h"
#include "tools/web/power_history.h"

namespace rn8209_web {

class LiveBoard {
  public:
    // NAMES: the meters, in the order the page shows them. With more than one, a total too.
    explicit LiveBoard(std::vector<std::string> names);

    // ---- The side that follows the daemons.

    // METER's daemon sent SNAPSHOT, at TIME_MS (milliseconds since the epoch).
    void take_snapshot(std::size_t meter, rn8209_api::Snapshot snapshot, std::int64_t time_ms);
    // METER's daemon cannot be reached, or went away; WHY says so in a sentence.
    void lose(std::size_t meter, std::string why);

    // ---- The HTTP side. Every text below is JSON (docs/web.md).

    std::size_t size() const { return names_.size(); }
    std::optional<std::size_t> find(std::string_view name) const;
    // {"meters": [VIEW, ...], "total": TOTAL (with more than one meter)}.
    std::string meters_json() const;
    // VIEW: {"name", "status": "connecting"|"online"|"offline", "problem", "snapshot"}.
    std::string meter_json(std::size_t meter) const;
    // {"start_ms", "step_ms", "meters": [{"name", "active_power_w": [...]}], "total": [...]}: the
    // hour of power steps ending at NOW_MS, of every meter or of METER alone.
    std::string power_json(std::optional<std::size_t> meter, std::int64_t now_ms) const;

    // Where a page's event stream stands: the version of each meter and of the total it was
    // sent last.
    struct Cursor {
        std::vector<std::uint64_t> seen;
    };
    // The first events of a stream: the whole board as one "meters" event.
    std::string first_events(Cursor &cursor) const;
    // The events for what changed since CURSOR: a "meter" event for each meter, then a "total"
    // event. Waits up to LIMIT for a change; empty when none came; nothing once stopped. A stream
    // that reads slowly skips intermediate snapshots, never the latest.
    std::optional<std::string> next_events(Cursor &cursor, std::chrono::milliseconds limit);

    // Ends every wait of next_events.
    void stop();

  private:
    enum class Status { connecting, online, offline };
    struct Meter {
        Status status = Status::connecting;
        std::string problem;
        std::optional<rn8209_api::Snapshot> snapshot;
        PowerHistory power;
        std::uint64_t version = 0;
        std::string view;  // meter_json, rendered at each change
    };

    rn8209_api::Json view_of(std::size_t meter) const;
    rn8209_api::Json total_locked() const;
    std::string meters_json_locked() const;
    void changed_locked(std::size_t meter);

    const std::vector<std::string> names_;
    mutable std::mutex mutex_;
    std::condition_variable change_;
    std::vector<Meter> meters_;
    std::uint64_t total_version_ = 0;
    std::string total_;  // the total's JSON, rendered at each change
    bool stopped_ = false;
};

}  // namespace rn8209_web
