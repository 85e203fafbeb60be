// The meter's history: the load profile and the event log in one SQLite database (WAL).
//
// The chip thread appends rows and events; they go into a bounded queue and never wait for
// SQLite. The store's writer thread writes them in transactions and, between batches, keeps the
// database in shape in small steps: rows older than 31 days are rolled up into one row per
// 15-minute slot (sums exact, minimum and maximum over the parts, means weighted by valid time,
// the counters of the last part; runs of one meter constant), rows older than 10 years and
// events beyond 10 years or 200,000 entries are dropped. Queries run on a read connection of
// their own, so they never block the writer, and answer in pages.
//
// A full queue (the disk refuses writes for days) merges the newest queued rows pairwise within a
// 15-minute slot, then an hour, then a local day, then any two neighbours, keeping every sum and
// marking them kRowMerged; events beyond their queue's room are dropped, counted in the health
// record and logged as an events_dropped event once the database takes writes again. The batch
// the writer failed to write (256 rows and events at most) waits beside the queue.
//
// A file that is not a SQLite database, fails its quick check or belongs to another program (at
// the open, or when a query or a write finds it damaged while the daemon runs) is renamed with a
// time-stamped suffix ("history.db.damaged-20270102T203358Z"), logged, logged as a
// database_moved_aside event in the fresh database that takes its place, and shown in the
// health record. A read-only file, a full disk or a directory that cannot be written makes
// writes fail without blocking anyone: the health record says so, rows wait in the queue and
// are written, with back-off retries, once the disk takes them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/history_event.h"
#include "service/profile_aggregator.h"
#include "service/profile_row.h"
#include "service/time_zone.h"

namespace rn8209_service {

class HistoryDatabase;

enum class Resolution { interval, hour, day, month };
std::optional<Resolution> parse_resolution(std::string_view text);  // "interval", "hour", ...
const char *resolution_text(Resolution resolution);

// Rows and events one answer holds at most; the answer says where the next page starts.
inline constexpr size_t kHistoryPageRows = 1000;
inline constexpr size_t kEventPageLimit = 1000;
// Stored rows one bucketed answer reads before it ends at the next bucket boundary (a bucket is
// always answered whole).
inline constexpr size_t kHistoryScanRows = 200000;

struct HistorySettings {
    std::string path;            // the database file
    std::string name = "meter";  // the meter's name in log lines
    TimeZone zone;               // of the hour, day and month buckets
    size_t row_queue_capacity = 4096;
    size_t event_queue_capacity = 1024;
    // Wall clock (UTC ms): the age of rows for the roll-up and the retention, the suffix of a
    // moved-aside file.
    std::function<int64_t()> wall_clock_ms;  // empty: the system clock
};

enum class HistoryState {
    ok,
    moved_aside,    // a damaged file was moved aside; the fresh database works
    read_only,      // the file or its file system is read-only: queries answer, nothing is added
    write_failing,  // writes fail (full disk, I/O error, a file that cannot be created)
};
const char *history_state_text(HistoryState state);  // "ok", "moved_aside", ...

// What the snapshot shows of the database.
struct HistoryHealth {
    HistoryState state = HistoryState::ok;
    std::string path;
    std::string reason;    // why the state is not ok, in words; empty when ok
    std::string moved_to;  // the damaged file's new name
    uint64_t rows_written = 0;
    uint64_t events_written = 0;
    uint64_t rows_merged = 0;     // queued rows merged into their neighbour: the queue was full
    uint64_t events_dropped = 0;  // events lost: their queue was full
    size_t rows_queued = 0;
    size_t events_queued = 0;
    std::optional<int64_t> last_write_ms;  // wall clock of the last committed batch
};

struct HistoryQuery {
    int64_t from_ms = 0;  // UTC, from < to
    int64_t to_ms = 0;
    Resolution resolution = Resolution::interval;
    size_t max_rows = kHistoryPageRows;  // 1 to kHistoryPageRows
};

// interval: the stored rows that overlap [from, to), as stored (rows older than 31 days are
// 15-minute roll-ups). hour, day, month: one row per local bucket (TimeZone's periods) that
// overlaps [from, to), always whole: start and end are the bucket's, and it merges every stored
// row that starts in it (a row that spans buckets, only ever the gap of a stopped daemon, is
// split among them). A bucket that spans a change of the meter constant is answered as one row
// per constant. Buckets without any row are left out.
struct HistoryPage {
    std::vector<ProfileRow> rows;
    std::optional<int64_t> next_from_ms;  // more rows: ask again from here (same to)
};

struct EventCursor {
    int64_t time_ms = 0;
    int64_t id = 0;
};

struct EventQuery {
    int64_t from_ms = 0;  // events with from <= time < to
    int64_t to_ms = 0;
    size_t limit = 100;  // 1 to kEventPageLimit
    bool newest_first = false;
    std::optional<EventCursor> after;  // continue past this event, in the query's order
    // The same by the event's id alone (its time is looked up); an id no stored event has is a
    // bad request.
    std::optional<int64_t> after_id;
};

struct EventPage {
    std::vector<HistoryEvent> events;
    std::optional<EventCursor> next;  // more events: ask again with after = next
};

enum class QueryError {
    bad_request,  // from/to/limit/max_rows out of range
    unavailable,  // the database cannot be read (the message says why)
};
struct QueryFailure {
    QueryError error = QueryError::bad_request;
    std::string message;
};

class HistoryStore {
  public:
    // Opens the database (creating it and its folder's files as needed), checks it, moves a
    // damaged one aside, reads where the profile ends, and starts the writer thread. Takes the
    // time of a quick check of the file (its size); it never fails: trouble shows in health().
    explicit HistoryStore(HistorySettings settings);
    // Writes what is queued (one attempt), then stops the writer; what could not be written is
    // logged.
    ~HistoryStore();
    HistoryStore(const HistoryStore &) = delete;
    HistoryStore &operator=(const HistoryStore &) = delete;

    const TimeZone &zone() const { return settings_.zone; }
    // Where the stored profile ended when the store was opened (for the aggregator); nothing
    // for an empty or unreadable database.
    const std::optional<ResumePoint> &resume_point() const { return resume_; }

    // ---- The chip thread: these never wait for the disk ----
    void append_row(const ProfileRow &row);
    void append_event(HistoryEvent event);
    // A copy of the health record (a mutex held for the copy).
    HistoryHealth health() const;

    // ---- Any thread (the API's); each takes the read connection for the query's time ----
    bool history(const HistoryQuery &query, HistoryPage *page, QueryFailure *failure) const;
    bool events(const EventQuery &query, EventPage *page, QueryFailure *failure) const;

    // Waits until what was appended before the call is written (and the roll-up and retention
    // due by the wall clock are done), or a write attempt failed: true when the queue is empty.
    // For a stop, and for tests.
    bool flush();

  private:
    struct Batch {
        std::vector<ProfileRow> rows;
        std::vector<HistoryEvent> events;
    };

    int64_t now_ms() const;
    void open_database();
    bool move_aside(const std::string &reason);
    void set_state(HistoryState state, const std::string &reason);
    // Merges two queued rows into one (mutex_ held).
    void make_room_for_row();
    // Counts an event that found no room (mutex_ held).
    void count_dropped_event(int64_t time_ms);
    void writer_loop();
    bool write_batch(const Batch &batch, std::string *why);
    // One step of the roll-up or the retention, whichever is due; *more when more is.
    bool maintain_step(bool *more);
    bool roll_up_step(HistoryDatabase &db, int64_t now, bool *more);
    bool retention_step(HistoryDatabase &db, int64_t now, bool *more);
    // Rolls back a failed step and reports it; false.
    bool maintenance_failed(HistoryDatabase &db, const char *what);
    bool with_reader(QueryFailure *failure,
                     const std::function<bool(HistoryDatabase &)> &query) const;
    // A query found the file damaged: the writer checks it again (and moves it aside).
    void damage_found(const std::string &why) const;

    HistorySettings settings_;
    std::optional<ResumePoint> resume_;

    // The writer's connection and roll-up position, touched by the writer thread only (and by
    // the constructor before it starts).
    std::unique_ptr<HistoryDatabase> writer_db_;
    int64_t rolled_up_to_ms_ = 0;
    int64_t last_retention_ms_ = INT64_MIN / 2;
    bool retention_pending_ = false;

    // The read connection, for one query at a time; reopened after the file was replaced.
    mutable std::mutex reader_mutex_;
    mutable std::unique_ptr<HistoryDatabase> reader_db_;
    mutable bool reader_stale_ = true;

    mutable std::mutex mutex_;  // the queues, the health record and the writer's signals
    mutable std::condition_variable wake_;
    std::condition_variable flushed_;
    std::deque<ProfileRow> rows_;
    std::deque<HistoryEvent> events_;
    HistoryHealth health_;
    size_t failed_rows_ = 0, failed_events_ = 0;  // in the writer's batch, not yet written
    size_t lost_rows_ = 0, lost_events_ = 0;      // left unwritten at the stop
    uint64_t unreported_drops_ = 0;
    int64_t first_drop_ms_ = 0, last_drop_ms_ = 0;
    uint64_t flush_wanted_ = 0, flush_done_ = 0;
    bool flush_ok_ = true;
    bool stop_ = false;
    mutable std::string damage_;  // what a query found wrong with the file; empty: nothing
    std::thread writer_;
};

}  // namespace rn8209_service
