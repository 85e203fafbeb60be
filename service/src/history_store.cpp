// The history store's queue, writer thread, maintenance and health.
#include "service/history_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "kernel/kernel_log.h"
#include "service/src/history_database.h"
#include "service/wall_clock.h"

namespace rn8209_service {

namespace {

// The slot is the unit of the roll-up: old rows are merged within it, and the stored roll-up
// position is a multiple of it.
constexpr int64_t kSlotMs = 15 * 60 * 1000;
constexpr int64_t kHourMs = 3600 * 1000LL;
constexpr int64_t kDayMs = 86400 * 1000LL;
constexpr int64_t kRawRetentionMs = 31 * kDayMs;
constexpr int64_t kRetentionMs = 3653 * kDayMs;  // ten years
constexpr int64_t kEventsKept = 200000;
// One roll-up step covers at most 24 slots. That bounds its transaction, and new rows wait for one
// step at the longest before they are written.
constexpr int64_t kRollUpWindowMs = 6 * 3600 * 1000LL;
constexpr int64_t kRetentionPeriodMs = 3600 * 1000LL;
// The limit of each delete in a retention step; a delete that reaches it is taken as a sign that
// more is left.
constexpr int kDeletesPerStep = 1000;
constexpr size_t kBatchRows = 256;
constexpr size_t kBatchEvents = 256;
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr std::chrono::milliseconds kLongestRetry{60000};
constexpr const char *kRolledUpTo = "rolled_up_to_ms";

// The start of the step that holds t: with slots of 900000 ms, 1000000 gives 900000.
int64_t floor_to(int64_t t, int64_t step) {
    return floor_div(t, step) * step;
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as an existing
// name.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// "20270102T203358Z"
std::string compact_utc(int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(floor_to(ms, 1000) / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::array<char, 32> text{};
    std::strftime(text.data(), text.size(), "%Y%m%dT%H%M%SZ", &tm);
    return text.data();
}

}  // namespace

// There is no default case, so a compiler that warns about switches can point out a new state
// without a text.
const char *history_state_text(HistoryState state) {
    switch (state) {
        case HistoryState::moved_aside:
            return "moved_aside";
        case HistoryState::read_only:
            return "read_only";
        case HistoryState::write_failing:
            return "write_failing";
        case HistoryState::ok:
            break;
    }
    return "ok";
}

// The database is opened and its positions are read before the thread exists, so this part has the
// members to itself. If the open fails, the store still starts: rows and events queue up, and
// write_batch() tries to open the file again.
HistoryStore::HistoryStore(HistorySettings settings) : settings_(std::move(settings)) {
    if (!settings_.wall_clock_ms) {
        settings_.wall_clock_ms = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       wall_clock_now().time_since_epoch())
                .count();
        };
    }
    health_.path = settings_.path;
    open_database();
    if (writer_db_) {
        resume_ = writer_db_->resume_point();
        // Without a stored position the roll-up starts at 0 and roll_up_step() jumps to the first
        // row.
        rolled_up_to_ms_ = writer_db_->setting(kRolledUpTo).value_or(0);
    }
    // The thread comes last, because it uses the members set above.
    writer_ = std::thread([this] { writer_loop(); });
}

// stop_ is set under the mutex, so the writer cannot miss it between its check and its wait.
// join() returns after the writer's last pass, and from then on the lost counts can be read
// without a lock.
HistoryStore::~HistoryStore() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    writer_.join();
    if (lost_rows_ > 0 || lost_events_ > 0)
        pr_err("%s: history: %zu profile rows and %zu events could not be written to %s\n",
               settings_.name.c_str(), lost_rows_, lost_events_, settings_.path.c_str());
}

int64_t HistoryStore::now_ms() const {
    return settings_.wall_clock_ms();
}

// Takes mutex_ itself, so the caller must not hold it. The same state with the same reason returns
// early, so a failure that repeats at each retry is logged once, not every minute.
void HistoryStore::set_state(HistoryState state, const std::string &reason) {
    {
        const std::lock_guard lock(mutex_);
        if (health_.state == state && health_.reason == reason)
            return;
        health_.state = state;
        health_.reason = reason;
    }
    const char *name = settings_.name.c_str();
    switch (state) {
        case HistoryState::ok:
        // moved_aside is a working state, a fresh database that takes writes, hence the same
        // message as for ok.
        case HistoryState::moved_aside:
            pr_info("%s: history: %s takes writes again\n", name, settings_.path.c_str());
            break;
        case HistoryState::read_only:
            pr_warn("%s: history: %s; the history is not kept\n", name, reason.c_str());
            break;
        case HistoryState::write_failing:
            pr_err("%s: history: %s; retrying\n", name, reason.c_str());
            break;
    }
}

// Called by the constructor and later only on the writer thread, without mutex_ held. A damaged
// file is moved aside and the path is opened a second time; whatever that gives decides the state.
void HistoryStore::open_database() {
    writer_db_.reset();
    HistoryDatabase::Opened opened = HistoryDatabase::Opened::failed;
    std::string why;
    auto db = HistoryDatabase::open(settings_.path, HistoryDatabase::Mode::writer, &opened, &why);
    if (opened == HistoryDatabase::Opened::damaged) {
        if (!move_aside(why))
            return;
        db = HistoryDatabase::open(settings_.path, HistoryDatabase::Mode::writer, &opened, &why);
    }
    {
        const std::lock_guard lock(reader_mutex_);
        // The reader may still be on the earlier file, so it is marked whatever the outcome of the
        // open.
        reader_stale_ = true;
    }
    switch (opened) {
        case HistoryDatabase::Opened::ok: {
            writer_db_ = std::move(db);
            std::unique_lock lock(mutex_);
            const bool was_failing = health_.state == HistoryState::read_only ||
                                     health_.state == HistoryState::write_failing;
            // Once a file has been moved aside, recovery leads back to moved_aside instead of ok,
            // so the health keeps telling where the old file went.
            const HistoryState recovered =
                health_.moved_to.empty() ? HistoryState::ok : HistoryState::moved_aside;
            // set_state() locks mutex_ itself and would deadlock if it were still held here.
            lock.unlock();
            if (was_failing)
                set_state(recovered, "");
            break;
        }
        case HistoryDatabase::Opened::read_only:
            // The read-only connection is kept, but write_batch() opens the file again before each
            // attempt, since it may have become writable.
            writer_db_ = std::move(db);
            set_state(HistoryState::read_only, why);
            break;
        case HistoryDatabase::Opened::damaged:
        case HistoryDatabase::Opened::failed:
            set_state(HistoryState::write_failing, settings_.path + ": " + why);
            break;
    }
}

bool HistoryStore::move_aside(const std::string &reason) {
    const std::string &path = settings_.path;
    std::string target = path + ".damaged-" + compact_utc(now_ms());
    // rename() replaces an existing target, so a free name is searched: a second file damaged
    // within the same second gets the suffix "-1", the next "-2".
    for (int n = 1; exists(target); ++n)
        target = path + ".damaged-" + compact_utc(now_ms()) + "-" + std::to_string(n);
    {
        // No connection may stay on the file that is renamed.
        const std::lock_guard lock(reader_mutex_);
        reader_db_.reset();
        reader_stale_ = true;
        writer_db_.reset();
        if (std::rename(path.c_str(), target.c_str()) != 0) {
            const std::string error = std::strerror(errno);
            // set_state() takes mutex_ while reader_mutex_ is held, which fixes the lock order:
            // code that holds mutex_ must not wait for reader_mutex_.
            set_state(HistoryState::write_failing,
                      path + " is damaged (" + reason + ") and cannot be moved aside: " + error);
            return false;
        }
        // The journal belongs to the damaged file; the shared-memory index is rebuilt.
        std::rename((path + "-wal").c_str(), (target + "-wal").c_str());
        unlink((path + "-shm").c_str());
    }
    pr_err("%s: history: %s is damaged (%s); moved aside to %s, starting a fresh database\n",
           settings_.name.c_str(), path.c_str(), reason.c_str(), target.c_str());
    {
        // The state is set here directly, since set_state() would log that the path takes writes
        // again. The event goes to the front without a look at the capacity, so a full queue
        // cannot drop it and it is taken before the events already waiting.
        const std::lock_guard lock(mutex_);
        health_.moved_to = target;
        health_.state = HistoryState::moved_aside;
        health_.reason = reason;
        events_.push_front(
            make_event(now_ms(), EventKind::database_moved_aside,
                       json{{"path", path}, {"moved_to", target}, {"reason", reason}}));
    }
    return true;
}

// A full queue loses no row: two neighbours are merged to make room. If no pair can be merged, the
// row is added all the same and the queue grows past its capacity.
void HistoryStore::append_row(const ProfileRow &row) {
    {
        const std::lock_guard lock(mutex_);
        if (rows_.size() >= settings_.row_queue_capacity)
            make_room_for_row();
        rows_.push_back(row);
    }
    wake_.notify_one();
}

void HistoryStore::append_event(HistoryEvent event) {
    bool first_drop = false;
    {
        const std::lock_guard lock(mutex_);
        if (events_.size() >= settings_.event_queue_capacity) {
            // Read before count_dropped_event() raises the count, so only the first drop of a run
            // is logged. The next run starts after the writer has queued its summary event.
            first_drop = unreported_drops_ == 0;
            count_dropped_event(event.time_ms);
        } else {
            events_.push_back(std::move(event));
        }
    }
    if (first_drop)
        pr_err("%s: history: the event queue is full; events are dropped and counted\n",
               settings_.name.c_str());
    // The writer is also woken for a dropped event, because the summary of the drops is work for
    // it.
    wake_.notify_one();
}

// The caller holds mutex_. The first and last times span the run of drops that the writer later
// reports in one event.
void HistoryStore::count_dropped_event(int64_t time_ms) {
    ++health_.events_dropped;
    if (unreported_drops_++ == 0)
        first_drop_ms_ = time_ms;
    last_drop_ms_ = time_ms;
}

void HistoryStore::make_room_for_row() {
    // Merge the newest neighbours that share a 15-minute slot, else an hour, else a local day,
    // else any two that can: every sum stays exact, only detail is lost. Searching from the
    // newest end finds a pair at once while the rows of the slot in progress arrive.
    const TimeZone &zone = settings_.zone;
    // The slot is the one in which a starts, and b must lie in it completely: with a starting at
    // 10:07, b may end at 10:15 but not at 10:16.
    const auto within = [](int64_t step) {
        return [step](const ProfileRow &a, const ProfileRow &b) {
            const int64_t start = floor_to(a.start_ms, step);
            return b.start_ms >= start && b.end_ms <= start + step;
        };
    };
    const auto same_day = [&zone](const ProfileRow &a, const ProfileRow &b) {
        // The start is shifted to local time, cut to the day and shifted back. At UTC+2 a row
        // starting at 23:00 UTC is at 01:00 local time, so its day starts at 22:00 UTC.
        const int64_t offset = int64_t{zone.offset_at(floor_div(a.start_ms, 1000))} * 1000;
        const int64_t start = floor_to(a.start_ms + offset, kDayMs) - offset;
        return b.start_ms >= start && b.end_ms <= start + kDayMs;
    };
    const auto anywhere = [](const ProfileRow &, const ProfileRow &) { return true; };
    const std::array<std::function<bool(const ProfileRow &, const ProfileRow &)>, 4> levels{
        within(kSlotMs), within(kHourMs), same_day, anywhere};
    // The whole queue is searched at one level before the next coarser one is tried, so the loss
    // of detail stays as small as possible.
    for (const auto &together : levels) {
        // Inside the loop i is the newer row of the pair and at least 1, so i - 1 is valid. A
        // queue of fewer than two rows skips the loop.
        for (size_t i = rows_.size(); i-- > 1;) {
            ProfileRow &a = rows_[i - 1];
            if (!can_merge(a, rows_[i]) || !together(a, rows_[i]))
                continue;
            merge_into(a, rows_[i]);
            a.flags |= kRowMerged;
            rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
            ++health_.rows_merged;
            return;
        }
    }
}

// Only leaves a note for the writer, which owns the writing connection and does the check and the
// move on its own thread.
void HistoryStore::damage_found(const std::string &why) const {
    {
        const std::lock_guard lock(mutex_);
        damage_ = why;
    }
    wake_.notify_one();
}

// The batch the writer has taken out of the queue, being written or waiting for a retry, still
// counts as queued.
HistoryHealth HistoryStore::health() const {
    const std::lock_guard lock(mutex_);
    HistoryHealth h = health_;
    h.rows_queued = rows_.size() + failed_rows_;
    h.events_queued = events_.size() + failed_events_;
    return h;
}

// Each caller draws a number and waits until a pass that started after it has ended. This also
// cuts short a running retry delay. The result is false if that left anything unwritten.
bool HistoryStore::flush() {
    std::unique_lock lock(mutex_);
    const uint64_t target = ++flush_wanted_;
    wake_.notify_one();
    flushed_.wait(lock, [&] { return flush_done_ >= target; });
    return flush_ok_;
}

// The batch is one transaction: true means all of it is committed, false that none of it is and
// the caller must keep it. mutex_ must not be held, as health() and set_state() take it.
bool HistoryStore::write_batch(const Batch &batch, std::string *why) {
    if (!writer_db_ || health().state == HistoryState::read_only)
        open_database();
    if (!writer_db_ || health().state == HistoryState::read_only) {
        *why = health().reason;
        return false;
    }
    // The second attempt is reached only after a damaged file was moved aside; other failures
    // return and leave the retry to writer_loop().
    for (int attempt = 0; attempt < 2; ++attempt) {
        HistoryDatabase &db = *writer_db_;
        bool ok = db.begin();
        // Worked on as a copy, so that a rollback leaves the member in step with the database.
        // With the position at 12:00, a row that starts at 11:37 moves it back to 11:30.
        int64_t rolled_up_to = rolled_up_to_ms_;
        for (size_t i = 0; ok && i < batch.rows.size(); ++i) {
            ok = db.insert_row(batch.rows[i]);
            // A row older than the roll-up position (the clock stepped back, or the queue
            // held it long) is rolled up with its slot later.
            rolled_up_to = std::min(rolled_up_to, floor_to(batch.rows[i].start_ms, kSlotMs));
        }
        // Written in the same transaction as the rows; otherwise a crash in between could leave a
        // late row behind the position, where the roll-up would not see it.
        if (ok && rolled_up_to != rolled_up_to_ms_)
            ok = db.set_setting(kRolledUpTo, rolled_up_to);
        for (size_t i = 0; ok && i < batch.events.size(); ++i)
            ok = db.insert_event(batch.events[i]);
        ok = ok && db.commit();
        if (ok) {
            rolled_up_to_ms_ = rolled_up_to;
            const int64_t now = now_ms();
            bool recovered = false;
            HistoryState state = HistoryState::ok;
            {
                const std::lock_guard lock(mutex_);
                health_.rows_written += batch.rows.size();
                health_.events_written += batch.events.size();
                health_.last_write_ms = now;
                recovered = health_.state == HistoryState::write_failing;
                state = health_.moved_to.empty() ? HistoryState::ok : HistoryState::moved_aside;
            }
            if (recovered)
                set_state(state, "");
            return true;
        }
        db.rollback();
        // The low byte of an extended SQLite code is its primary code: 266, SQLITE_IOERR_READ,
        // gives 10, SQLITE_IOERR.
        const int code = db.error_code() & 0xff;
        *why = "cannot write to " + settings_.path + ": " + db.error_text();
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
            // Damaged under our feet: a fresh database takes the batch at once.
            if (!move_aside(db.error_text()))
                return false;
            open_database();
            if (!writer_db_)
                return false;
            // db refers to the connection that was just closed; the next turn binds it to the new
            // one.
            continue;
        }
        if (code == SQLITE_READONLY) {
            set_state(HistoryState::read_only, *why);
            writer_db_.reset();  // opened again at the next attempt: the disk may be writable then
        } else {
            set_state(HistoryState::write_failing, *why);
            // After these errors the connection itself may be useless, so the next attempt opens a
            // new one. For others, such as a full disk, it is kept.
            if (code == SQLITE_IOERR || code == SQLITE_CANTOPEN)
                writer_db_.reset();
        }
        return false;
    }
    return false;
}

// Returns false in every case, so that a step can roll back, report and fail in one statement.
bool HistoryStore::maintenance_failed(HistoryDatabase &db, const char *what) {
    db.rollback();
    set_state(HistoryState::write_failing,
              std::string("cannot ") + what + " " + settings_.path + ": " + db.error_text());
    return false;
}

// Does one bounded step and sets more if another should follow at once. The roll-up goes first,
// and retention waits until it has caught up. Having no writable database is not a failure here;
// write_batch() deals with that.
bool HistoryStore::maintain_step(bool *more) {
    *more = false;
    if (!writer_db_ || health().state == HistoryState::read_only)
        return true;
    const int64_t now = now_ms();
    if (rolled_up_to_ms_ < floor_to(now - kRawRetentionMs, kSlotMs))
        return roll_up_step(*writer_db_, now, more);
    if (now - last_retention_ms_ < kRetentionPeriodMs && !retention_pending_)
        return true;
    return retention_step(*writer_db_, now, more);
}

bool HistoryStore::roll_up_step(HistoryDatabase &db, int64_t now, bool *more) {
    // Skip what holds no rows, then roll up one window of slots.
    const int64_t cutoff = floor_to(now - kRawRetentionMs, kSlotMs);
    const std::optional<int64_t> first = db.first_start_from(rolled_up_to_ms_);
    // With no row before the cutoff the position jumps straight to it. Otherwise the window starts
    // at the slot of the first row, so a new database does not creep from 1970 in steps of six
    // hours.
    const int64_t from =
        first && *first < cutoff ? std::max(rolled_up_to_ms_, floor_to(*first, kSlotMs)) : cutoff;
    const int64_t to = std::min(cutoff, from + kRollUpWindowMs);
    std::vector<std::pair<int64_t, ProfileRow>> rows;
    // The rows are collected first and changed afterwards, so no query is running over the table
    // while it is updated.
    bool ok = db.begin() && db.rows_between(from, to, [&](int64_t id, const ProfileRow &row) {
        rows.emplace_back(id, row);
        return true;
    });
    // Runs of rows within one slot (a row that spans slots stays as it is), one meter constant
    // each: the first row takes the run, the others go.
    for (size_t i = 0; ok && i < rows.size();) {
        const int64_t slot_end = floor_to(rows[i].second.start_ms, kSlotMs) + kSlotMs;
        ProfileRow merged = rows[i].second;
        size_t j = i + 1;
        if (merged.end_ms <= slot_end) {
            while (j < rows.size() && rows[j].second.start_ms < slot_end &&
                   rows[j].second.end_ms <= slot_end && can_merge(merged, rows[j].second))
                merge_into(merged, rows[j++].second);
        }
        // A row left alone in its slot is neither rewritten nor flagged. Fifteen rows of one
        // minute become one update and fourteen deletes.
        if (j - i > 1) {
            merged.flags |= kRowRolledUp;
            ok = db.update_row(rows[i].first, merged);
            for (size_t k = i + 1; ok && k < j; ++k)
                ok = db.delete_row(rows[k].first);
        }
        i = j;
    }
    // The position is committed together with the merged rows, so a crash leaves either both or
    // neither. The member follows only after the commit.
    if (!(ok && db.set_setting(kRolledUpTo, to) && db.commit()))
        return maintenance_failed(db, "roll up");
    rolled_up_to_ms_ = to;
    // The retention follows once the roll-up has caught up.
    *more = true;
    return true;
}

bool HistoryStore::retention_step(HistoryDatabase &db, int64_t now, bool *more) {
    const int64_t oldest = now - kRetentionMs;
    int dropped_rows = 0, dropped_events = 0, trimmed = 0;
    // The deletes report a failure as a negative count, which ends the chain before the commit.
    const bool ok =
        db.begin() && (dropped_rows = db.delete_rows_before(oldest, kDeletesPerStep)) >= 0 &&
        (dropped_events = db.delete_events_before(oldest, kDeletesPerStep)) >= 0 &&
        (trimmed = db.delete_events_beyond(kEventsKept, kDeletesPerStep)) >= 0 && db.commit();
    if (!ok)
        return maintenance_failed(db, "drop old history from");
    // Not reached after a failure, so the retention stays due and the next pass tries it again.
    last_retention_ms_ = now;
    // With 2500 rows too old, three steps drop 1000, 1000 and 500; the last is below the limit and
    // ends the run.
    retention_pending_ = dropped_rows == kDeletesPerStep || dropped_events == kDeletesPerStep ||
                         trimmed == kDeletesPerStep;
    *more = retention_pending_;
    return true;
}

// Each turn of the outer loop is one pass: wait, check reported damage, write the queue, do
// maintenance, answer the flushes. mutex_ is held throughout except around database work, so
// appending does not wait for the disk.
void HistoryStore::writer_loop() {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds retry_delay{0};
    Clock::time_point retry_at{};
    // A batch that could not be written waits here, out of the queue, for the next attempt.
    Batch failed;
    std::unique_lock lock(mutex_);
    const auto queued = [&] {
        return !rows_.empty() || !events_.empty() || unreported_drops_ > 0 ||
               !failed.rows.empty() || !failed.events.empty();
    };
    for (;;) {
        // Queued work waits for retry_at, and rows that arrive meanwhile do not bring the attempt
        // forward. A stop, a flush or reported damage does. Maintenance has no timer of its own;
        // it runs in the passes these start.
        while (!stop_ && flush_wanted_ == flush_done_ && damage_.empty() &&
               !(queued() && Clock::now() >= retry_at)) {
            if (queued())
                wake_.wait_until(lock, retry_at);
            else
                wake_.wait(lock);
        }
        if (!damage_.empty()) {
            // A query found the file damaged: opened again, it is checked (and moved aside).
            const std::string why = std::move(damage_);
            // A string that was moved from has an unspecified value, and the loop tests it for
            // empty, so it is cleared explicitly.
            damage_.clear();
            lock.unlock();
            pr_warn("%s: history: a query found %s damaged (%s); checking it\n",
                    settings_.name.c_str(), settings_.path.c_str(), why.c_str());
            writer_db_.reset();
            open_database();
            lock.lock();
        }
        // Both are read before the work starts. A flush or stop that arrives during the pass is
        // not answered by it but gets a full pass of its own, which covers what was queued before
        // the request.
        const uint64_t flush_target = flush_wanted_;
        const bool stopping = stop_;
        bool ok = true;
        for (;;) {
            // The summary waits until the queue has a free place. Resetting the count starts a new
            // run, whose first drop is logged again.
            if (unreported_drops_ > 0 && events_.size() < settings_.event_queue_capacity) {
                events_.push_back(make_event(last_drop_ms_, EventKind::events_dropped,
                                             json{{"count", unreported_drops_},
                                                  {"from", first_drop_ms_},
                                                  {"to", last_drop_ms_}}));
                unreported_drops_ = 0;
            }
            // A batch that failed goes first and unchanged; new rows and events are taken only
            // when there is none, so the order of arrival is kept.
            Batch batch = std::move(failed);
            failed = Batch{};
            if (batch.rows.empty() && batch.events.empty()) {
                while (!rows_.empty() && batch.rows.size() < kBatchRows) {
                    batch.rows.push_back(std::move(rows_.front()));
                    rows_.pop_front();
                }
                while (!events_.empty() && batch.events.size() < kBatchEvents) {
                    batch.events.push_back(std::move(events_.front()));
                    events_.pop_front();
                }
            }
            if (!batch.rows.empty() || !batch.events.empty()) {
                // These let health() count the batch while it is out of the queue. After a failure
                // they stay set, as the batch then waits in failed.
                failed_rows_ = batch.rows.size();
                failed_events_ = batch.events.size();
                lock.unlock();
                std::string why;
                ok = write_batch(batch, &why);
                lock.lock();
                if (!ok) {
                    failed = std::move(batch);
                    break;
                }
                failed_rows_ = failed_events_ = 0;
                // Goes back for the next batch, so maintenance starts only when the queue is
                // empty.
                continue;
            }
            if (stop_)
                break;  // stopping: the last pass writes the queue, maintenance waits for a start
            lock.unlock();
            bool more = false;
            // One step at a time: rows that arrive during it are written before the next step.
            ok = maintain_step(&more);
            lock.lock();
            if (!ok || (!more && !queued()))
                break;
        }
        if (ok) {
            retry_delay = std::chrono::milliseconds(0);
        } else {
            // The first failure gives 0 * 2, which is raised to 1 s; then come 2, 4, 8, 16, 32
            // and, from then on, 60 s. A pass that succeeds resets the delay.
            retry_delay = std::clamp(retry_delay * 2, kFirstRetry, kLongestRetry);
            retry_at = Clock::now() + retry_delay;
        }
        // The flushes are answered after a failed pass too, or their callers would wait through
        // the retries; flush_ok_ tells them the outcome.
        flush_done_ = flush_target;
        flush_ok_ = ok && !queued();
        flushed_.notify_all();
        // This was the last attempt. What is still queued or failed is counted for the destructor,
        // which reports it after join().
        if (stopping) {
            lost_rows_ = rows_.size() + failed.rows.size();
            lost_events_ = events_.size() + failed.events.size();
            return;
        }
    }
}

}  // namespace rn8209_service
