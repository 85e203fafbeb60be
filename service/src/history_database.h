// One SQLite connection to the history database: its schema, the rows and events as SQL, and
// the checks that tell a usable file from a damaged one.
//
// Layout (schema 1, application id "RN82"): table profile, one row per ProfileRow, with the
// 40 counters and the 40 increments each as a blob (a format byte 1, then 40 unsigned LEB128
// numbers in the driver's record order: most are zero and take one byte) and the statistics as
// columns voltage_v_min ... frequency_hz_max; table events; table settings (the roll-up
// position).
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/history_event.h"
#include "service/profile_aggregator.h"
#include "service/profile_row.h"

namespace rn8209_service {

class HistoryDatabase {
  public:
    enum class Mode { writer, reader };
    enum class Opened {
        ok,
        read_only,  // opened, but the file cannot be written
        damaged,    // not a database, fails the quick check, or another program's
        failed,     // cannot be opened or used now (missing folder, no right, newer schema)
    };

    // Opens path; a writer creates the file and the schema when missing, checks the file
    // (quick_check) and puts it in WAL mode. *why says what is wrong when not ok.
    static std::unique_ptr<HistoryDatabase> open(const std::string &path, Mode mode, Opened *opened,
                                                 std::string *why);
    ~HistoryDatabase();
    HistoryDatabase(const HistoryDatabase &) = delete;
    HistoryDatabase &operator=(const HistoryDatabase &) = delete;

    // The last failure's SQLite result code and text.
    int error_code() const { return error_code_; }
    const std::string &error_text() const { return error_text_; }

    // ---- Writing (one transaction at a time) ----
    bool begin();
    bool commit();
    void rollback();
    bool insert_row(const ProfileRow &row);
    bool insert_event(const HistoryEvent &event);
    bool update_row(int64_t id, const ProfileRow &row);
    bool delete_row(int64_t id);
    // Deletes at most limit rows (or events) that end (happened) before cutoff_ms; how many.
    int delete_rows_before(int64_t cutoff_ms, int limit);
    int delete_events_before(int64_t cutoff_ms, int limit);
    // Deletes at most limit of the oldest events beyond the newest keep; how many.
    int delete_events_beyond(int64_t keep, int limit);
    std::optional<int64_t> setting(const char *key);
    bool set_setting(const char *key, int64_t value);

    // ---- Reading ----
    // The last row written and the counters of the last one that had any.
    std::optional<ResumePoint> resume_point();
    // Rows with from <= start < to in the order of their start (then of writing); visit returns
    // false to stop. A row whose blobs do not decode is skipped.
    bool rows_between(int64_t from_ms, int64_t to_ms,
                      const std::function<bool(int64_t id, const ProfileRow &row)> &visit);
    // The row that starts last before t, when there is one.
    bool row_before(int64_t t_ms, std::optional<ProfileRow> *row);
    // The earliest row start at or after t.
    std::optional<int64_t> first_start_from(int64_t t_ms);
    // The time of the event with this id; false on a failure, *time_ms empty for no such event.
    bool event_time(int64_t id, std::optional<int64_t> *time_ms);
    bool events(int64_t from_ms, int64_t to_ms, bool newest_first,
                const std::optional<std::pair<int64_t, int64_t>> &after, size_t limit,
                std::vector<HistoryEvent> *out);

  private:
    explicit HistoryDatabase(sqlite3 *db) : db_(db) {}
    bool exec(const char *sql);
    // Takes the connection's last error; always false.
    bool fail();
    // The statement of a slot, prepared on first use and reset for the next; null on failure.
    sqlite3_stmt *prepared(size_t slot, const char *sql);
    // Steps a statement that returns no row.
    bool run(sqlite3_stmt *statement);
    // Runs a DELETE of a slot with ?1 = bound and ?2 = limit; how many it deleted, or -1.
    int delete_some(size_t slot, const char *sql, int64_t bound, int limit);

    sqlite3 *db_;
    int error_code_ = SQLITE_OK;
    std::string error_text_;
    std::array<sqlite3_stmt *, 20> statements_{};
};

}  // namespace rn8209_service
