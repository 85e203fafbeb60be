// The history database's SQL.
#include "service/src/history_database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

namespace rn8209_service {

namespace {

// Keeps profile rows, events and integer settings in a SQLite file, for one writer that checks and
// sets up the file or for readers that only query it. The row and event methods fetch their
// statement from prepared(), bind it, step it and reset it. Most failures pass through fail(),
// which keeps the error's code and text for the caller. Changes join a transaction only if the
// caller opens one with begin() and ends it with commit() or rollback(). Counter arrays are packed
// into blobs on the way in and checked on the way out.
constexpr int kSchemaVersion = 1;
constexpr int64_t kApplicationId = 0x524E3832;  // "RN82"
// The first byte of each counter blob; decode() refuses a blob that starts with another value, so
// a changed packing needs a new number here.
constexpr uint8_t kBlobFormat = 1;
// How long SQLite waits for another connection's lock before a call fails as busy.
constexpr int kBusyTimeoutMs = 200;

// An id left out of an insert becomes the largest one in the table plus one, so ids follow the
// order of writing even when the clock is set back; resume_point() and delete_events_beyond()
// build on that.
constexpr const char *kSchema = R"sql(
CREATE TABLE profile (
    id INTEGER PRIMARY KEY,
    start_ms INTEGER NOT NULL,
    end_ms INTEGER NOT NULL,
    flags INTEGER NOT NULL,
    valid_ms INTEGER NOT NULL,
    meter_constant INTEGER,
    counters BLOB,
    increments BLOB,
    voltage_v_min REAL, voltage_v_mean REAL, voltage_v_max REAL,
    current_a_min REAL, current_a_mean REAL, current_a_max REAL,
    active_power_w_min REAL, active_power_w_mean REAL, active_power_w_max REAL,
    frequency_hz_min REAL, frequency_hz_mean REAL, frequency_hz_max REAL);
CREATE INDEX profile_by_start ON profile(start_ms);
CREATE TABLE events (
    id INTEGER PRIMARY KEY,
    time_ms INTEGER NOT NULL,
    kind TEXT NOT NULL,
    phase TEXT,
    details TEXT NOT NULL,
    client_uid INTEGER, client_gid INTEGER, client_pid INTEGER, client_process TEXT);
CREATE INDEX events_by_time ON events(time_ms);
CREATE TABLE settings (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
)sql";

#define RN8209_ROW_COLUMNS                                                          \
    "start_ms, end_ms, flags, valid_ms, meter_constant, counters, increments, "     \
    "voltage_v_min, voltage_v_mean, voltage_v_max, current_a_min, current_a_mean, " \
    "current_a_max, active_power_w_min, active_power_w_mean, active_power_w_max, "  \
    "frequency_hz_min, frequency_hz_mean, frequency_hz_max"
// Seven leading columns and three for each of four quantities: 7 + 4 * 3 = 19. It must match the
// column list above, as update_row() binds the id right after them, at ?20.
constexpr int kRowColumns = 19;
#define RN8209_EVENT_COLUMNS \
    "time_ms, kind, phase, details, client_uid, client_gid, client_pid, client_process"

// The statements, prepared once per connection.
enum Slot : size_t {
    // Each value is an index into statements_. A slot belongs to one SQL text: once it is
    // compiled, prepared() no longer looks at the text it is given.
    kInsertRow,
    kUpdateRow,
    kDeleteRow,
    kInsertEvent,
    kRowsBetween,
    kRowBefore,
    kFirstStart,
    kLastEnd,
    kLastCounters,
    kDeleteRows,
    kDeleteEvents,
    kTrimEvents,
    kGetSetting,
    kSetSetting,
    // The two directions need a statement each, because a sort order and a comparison operator
    // cannot be bound as parameters.
    kEventsUp,
    kEventsDown,
    kEventTime,
};

// ---- The counter blobs ----

template <typename Value, size_t N>
std::vector<uint8_t> encode(const std::array<Value, N> &values) {
    // Packs each value in groups of seven bits, lowest first, with the top bit set while more
    // follow. 300 becomes 0xAC 0x02: its low seven bits are 44, marked with 0x80, and 300 >> 7 is
    // 2.
    std::vector<uint8_t> out;
    out.reserve(1 + N * 2);
    out.push_back(kBlobFormat);
    for (Value v : values) {
        uint64_t x = v;
        // The loop body runs before the test so that a zero still takes one byte; decode() counts
        // on finding N values.
        do {
            const auto low = static_cast<uint8_t>(x & 0x7f);
            x >>= 7;
            out.push_back(x != 0 ? static_cast<uint8_t>(low | 0x80) : low);
        } while (x != 0);
    }
    return out;
}

template <typename Value, size_t N>
bool decode(const void *blob, int bytes, std::array<Value, N> *values) {
    const auto *p = static_cast<const uint8_t *>(blob);
    const auto *end = p + bytes;
    // The length is tested before the first byte is read, so an empty blob, whose pointer may be
    // null, is refused without being touched.
    if (bytes < 1 || *p++ != kBlobFormat)
        return false;
    for (Value &v : *values) {
        uint64_t x = 0;
        for (int shift = 0;; shift += 7) {
            // Stops at a value cut off by the blob's end, and at an eleventh byte, where the shift
            // would reach 70 and exceed the 64 bits of x. Values decoded before that stay written,
            // so the array is usable only after true.
            if (p == end || shift > 63)
                return false;
            const uint8_t byte = *p++;
            x |= uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80) == 0)
                break;
        }
        // A number too large for the array's type is refused rather than cut down by the cast
        // below.
        if (x > std::numeric_limits<Value>::max())
            return false;
        v = static_cast<Value>(x);
    }
    // Bytes left over mean that the blob was written for a longer array, or is damaged.
    return p == end;
}

void bind_optional(sqlite3_stmt *s, int column, const std::optional<double> &value) {
    if (value)
        sqlite3_bind_double(s, column, *value);
    else
        sqlite3_bind_null(s, column);
}

// Binds the row's columns to ?1 .. ?19.
void bind_row(sqlite3_stmt *s, const ProfileRow &row) {
    sqlite3_bind_int64(s, 1, row.start_ms);
    sqlite3_bind_int64(s, 2, row.end_ms);
    sqlite3_bind_int64(s, 3, row.flags);
    sqlite3_bind_int64(s, 4, row.valid_ms);
    // The constant and both blobs are set or null together; read_row() looks only at the counters
    // column to tell which.
    if (row.has_counters) {
        sqlite3_bind_int(s, 5, row.meter_constant);
        const std::vector<uint8_t> counters = encode(row.counters);
        const std::vector<uint8_t> increments = encode(row.increments);
        // SQLite takes its own copy, since the vectors are gone at the end of this block, before
        // the statement is stepped.
        sqlite3_bind_blob(s, 6, counters.data(), static_cast<int>(counters.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_blob(s, 7, increments.data(), static_cast<int>(increments.size()),
                          SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_null(s, 5);
        sqlite3_bind_null(s, 6);
        sqlite3_bind_null(s, 7);
    }
    for (size_t q = 0; q < kQuantityCount; ++q) {
        const std::optional<ValueStats> &stats = row.values[q];
        // Parameters count from 1 and the quantities start at ?8, so q = 3 fills ?17 to ?19. The
        // order of row.values must be that of the column list.
        const int column = 8 + static_cast<int>(q) * 3;
        bind_optional(s, column, stats ? std::optional(stats->min) : std::nullopt);
        bind_optional(s, column + 1, stats ? std::optional(stats->mean) : std::nullopt);
        bind_optional(s, column + 2, stats ? std::optional(stats->max) : std::nullopt);
    }
}

// Reads the row's columns from column first on; false when its blobs are damaged.
bool read_row(sqlite3_stmt *s, int first, ProfileRow *row) {
    *row = ProfileRow{};
    row->start_ms = sqlite3_column_int64(s, first);
    row->end_ms = sqlite3_column_int64(s, first + 1);
    row->flags = static_cast<uint32_t>(sqlite3_column_int64(s, first + 2));
    row->valid_ms = sqlite3_column_int64(s, first + 3);
    // Result columns count from 0, so with the id selected in front, first is 1 and the counters
    // are in column 6.
    if (sqlite3_column_type(s, first + 5) != SQLITE_NULL) {
        row->has_counters = true;
        row->meter_constant = static_cast<uint16_t>(sqlite3_column_int(s, first + 4));
        const void *counters = sqlite3_column_blob(s, first + 5);
        const int counter_bytes = sqlite3_column_bytes(s, first + 5);
        const void *increments = sqlite3_column_blob(s, first + 6);
        const int increment_bytes = sqlite3_column_bytes(s, first + 6);
        if (!decode(counters, counter_bytes, &row->counters) ||
            !decode(increments, increment_bytes, &row->increments))
            return false;
    }
    for (size_t q = 0; q < kQuantityCount; ++q) {
        const int column = first + 7 + static_cast<int>(q) * 3;
        // bind_row() gives the three statistics of a missing quantity as null together, so the
        // minimum stands for the group.
        if (sqlite3_column_type(s, column) == SQLITE_NULL)
            continue;
        row->values[q] =
            ValueStats{sqlite3_column_double(s, column), sqlite3_column_double(s, column + 1),
                       sqlite3_column_double(s, column + 2)};
    }
    return true;
}

EventPhase phase_of(const unsigned char *text) {
    // insert_event() leaves the column null for an event without a phase; an unknown text is read
    // the same way.
    if (text == nullptr)
        return EventPhase::none;
    const std::string_view phase(reinterpret_cast<const char *>(text));
    if (phase == event_phase_text(EventPhase::begin))
        return EventPhase::begin;
    if (phase == event_phase_text(EventPhase::end))
        return EventPhase::end;
    return EventPhase::none;
}

std::string column_text(sqlite3_stmt *s, int column) {
    const unsigned char *text = sqlite3_column_text(s, column);
    return text != nullptr ? std::string(reinterpret_cast<const char *>(text)) : std::string();
}

std::string connection_error(sqlite3 *db) {
    // SQLite keeps only the latest error of a connection, so this has to run before another call
    // on it replaces the message.
    std::string why = sqlite3_errmsg(db);
    const int system = sqlite3_system_errno(db);
    if (system != 0)
        why += std::string(" (") + std::strerror(system) + ")";
    return why;
}

// SQLite makes the journal and shared-memory files with the database file's mode. Made while the
// file was read-only, ours stay read-only after the file was made writable again: they follow
// its mode again (only those this user owns).
void align_journal_modes(const std::string &path) {
    struct stat db {};
    if (stat(path.c_str(), &db) != 0)
        return;
    // A file that is absent, or that belongs to another user, is passed over. The result of chmod
    // is not checked: the opening that follows shows whether the files can be used.
    for (const char *suffix : {"-wal", "-shm"}) {
        const std::string journal = path + suffix;
        struct stat st {};
        if (stat(journal.c_str(), &st) == 0 && st.st_uid == geteuid() &&
            (st.st_mode & 0777) != (db.st_mode & 0777))
            chmod(journal.c_str(), db.st_mode & 0777);
    }
}

}  // namespace

// Reports the outcome in *opened and the reason in *why, and returns an object only for ok and
// read_only. The order of the steps matters: the file is checked and recognised as ours or empty
// before the journal mode is set or a table is made, so a foreign database is refused before those
// writes.
std::unique_ptr<HistoryDatabase> HistoryDatabase::open(const std::string &path, Mode mode,
                                                       Opened *opened, std::string *why) {
    // Without SQLite's own mutex, a connection must not be used by two threads at the same time.
    const int flags = mode == Mode::writer
                          ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX
                          : SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    if (mode == Mode::writer)
        align_journal_modes(path);
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // SQLite usually hands out a connection even when opening fails, and it must be closed. Owned
    // from here on, it is closed on each early return.
    std::unique_ptr<HistoryDatabase> db(new HistoryDatabase(raw));
    if (rc != SQLITE_OK) {
        *why = "cannot open " + path + ": " + connection_error(raw);
        *opened = Opened::failed;
        return nullptr;
    }
    // Errors now carry detail above their low byte, which is why code that asks for the basic kind
    // masks with 0xff.
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);

    // A reader trusts the writer's check; a writer checks the file before it adds to it.
    const auto verdict = [&](Opened result, std::string text) {
        *opened = result;
        *why = std::move(text);
        // When nullptr is returned, db keeps the connection and closes it as open() ends.
        return result == Opened::ok || result == Opened::read_only ? std::move(db) : nullptr;
    };
    const auto failure = [&](const char *what) {
        // For example, 267 is a special case of SQLITE_CORRUPT: 267 & 0xff is 11. Only errors
        // about the file's content count as damage; a lock or a failed read is reported as failed.
        const int code = sqlite3_errcode(raw) & 0xff;
        const bool damaged = code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
        return verdict(damaged ? Opened::damaged : Opened::failed,
                       std::string(what) + ": " + connection_error(raw));
    };
    sqlite3_stmt *s = nullptr;
    if (mode == Mode::writer) {
        if (sqlite3_prepare_v2(raw, "PRAGMA quick_check", -1, &s, nullptr) != SQLITE_OK)
            return failure("cannot read the database");
        const int step = sqlite3_step(s);
        // A sound file gives the single row "ok"; otherwise the first problem found is taken as
        // the reason. The text is copied before the statement that owns it is finalized.
        const std::string result = step == SQLITE_ROW ? column_text(s, 0) : std::string();
        sqlite3_finalize(s);
        if (step != SQLITE_ROW)
            return failure("its check failed");
        if (result != "ok")
            return verdict(Opened::damaged, "it fails its check: " + result);
    }
    const auto pragma = [&](const char *sql, int64_t *value) {
        if (sqlite3_prepare_v2(raw, sql, -1, &s, nullptr) != SQLITE_OK)
            return false;
        const bool ok = sqlite3_step(s) == SQLITE_ROW;
        if (ok)
            *value = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return ok;
    };
    int64_t application = 0, version = 0, tables = 0;
    if (!pragma("PRAGMA application_id", &application) ||
        !pragma("PRAGMA user_version", &version) ||
        !pragma("SELECT count(*) FROM sqlite_schema", &tables))
        return failure("cannot read the database");
    // Both conditions are needed: another program's database often has application id 0 too, but
    // holds tables.
    const bool fresh = application == 0 && tables == 0;
    if (!fresh && application != kApplicationId)
        return verdict(Opened::damaged, "it is not a history database of rn8209d");
    // The version is compared only once the file is known to be ours or empty. A newer schema is
    // reported as failed, not damaged, as the data may be in order.
    if (version > kSchemaVersion)
        return verdict(Opened::failed,
                       "it was made by a newer rn8209d (schema " + std::to_string(version) + ")");
    // A reader stops here, before the steps that write. An empty file has no tables to query, so
    // it gets an error instead of a connection.
    if (mode == Mode::reader)
        return fresh ? verdict(Opened::failed, "it holds no history yet") : verdict(Opened::ok, "");
    // SQLite may open a file read-only although writing was asked for. The caller still gets the
    // connection, together with the reason.
    if (sqlite3_db_readonly(raw, "main") == 1)
        return verdict(Opened::read_only, path + " is read-only");
    // With a write-ahead log, readers can go on while the writer commits. NORMAL syncs less often:
    // a power cut may lose the latest commits but does not corrupt the file. The journal mode
    // cannot be changed inside a transaction, so it comes before the setup.
    if (!db->exec("PRAGMA journal_mode = WAL") || !db->exec("PRAGMA synchronous = NORMAL"))
        return failure("cannot set up the database");
    if (fresh) {
        // The tables, the application id and the version are written in one transaction, so an
        // interrupted setup leaves the file empty and the next writer starts afresh.
        const std::string setup = std::string("BEGIN;") + kSchema +
                                  "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                  "; PRAGMA user_version = " + std::to_string(kSchemaVersion) +
                                  "; COMMIT;";
        if (!db->exec(setup.c_str())) {
            db->exec("ROLLBACK");
            const int code = db->error_code() & 0xff;
            return verdict(code == SQLITE_READONLY ? Opened::read_only : Opened::failed,
                           "cannot create the tables: " + db->error_text());
        }
    }
    return verdict(Opened::ok, "");
}

// Statements go first, because sqlite3_close() refuses to close while some are left. Slots that
// were not used are null, which sqlite3_finalize() accepts.
HistoryDatabase::~HistoryDatabase() {
    for (sqlite3_stmt *s : statements_)
        sqlite3_finalize(s);
    sqlite3_close(db_);
}

// Returns false so that callers can write "|| fail()". A later success does not clear the stored
// error, so it has a meaning only right after a failed call.
bool HistoryDatabase::fail() {
    error_code_ = sqlite3_extended_errcode(db_);
    error_text_ = connection_error(db_);
    return false;
}

bool HistoryDatabase::exec(const char *sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK || fail();
}

// Compiles the slot's SQL on first use and hands out the same statement afterwards, ready for
// binding. After a failed compile the slot stays null, so the next call tries again.
sqlite3_stmt *HistoryDatabase::prepared(size_t slot, const char *sql) {
    sqlite3_stmt *&s = statements_[slot];
    if (s == nullptr &&
        sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
        fail();
        return nullptr;
    }
    sqlite3_reset(s);
    // A reset alone keeps the old values. Cleared, a parameter that is not bound is null, which
    // insert_event() uses for a missing phase or client.
    sqlite3_clear_bindings(s);
    return s;
}

// Runs a statement that yields no rows. A null statement means that prepared() has already
// recorded the error.
bool HistoryDatabase::run(sqlite3_stmt *s) {
    if (s == nullptr)
        return false;
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE || fail();
}

// Takes the write lock at once, so a busy database shows up here and not halfway through the
// changes.
bool HistoryDatabase::begin() {
    return exec("BEGIN IMMEDIATE");
}

bool HistoryDatabase::commit() {
    return exec("COMMIT");
}

void HistoryDatabase::rollback() {
    // Autocommit is off only inside a transaction, and SQLite ends one by itself after some
    // errors. The direct call, unlike exec(), leaves the recorded error as it was.
    if (sqlite3_get_autocommit(db_) == 0)
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool HistoryDatabase::insert_row(const ProfileRow &row) {
    sqlite3_stmt *s = prepared(kInsertRow, "INSERT INTO profile (" RN8209_ROW_COLUMNS
                                           ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                                           "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)");
    if (s == nullptr)
        return false;
    bind_row(s, row);
    return run(s);
}

// Replaces the whole row, so values missing in the new one become null. An id that does not exist
// changes nothing and still returns true.
bool HistoryDatabase::update_row(int64_t id, const ProfileRow &row) {
    sqlite3_stmt *s = prepared(
        kUpdateRow,
        "UPDATE profile SET (" RN8209_ROW_COLUMNS
        ") = (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
        "?19) WHERE id = ?20");
    if (s == nullptr)
        return false;
    bind_row(s, row);
    sqlite3_bind_int64(s, kRowColumns + 1, id);
    return run(s);
}

bool HistoryDatabase::delete_row(int64_t id) {
    sqlite3_stmt *s = prepared(kDeleteRow, "DELETE FROM profile WHERE id = ?1");
    if (s == nullptr)
        return false;
    sqlite3_bind_int64(s, 1, id);
    return run(s);
}

bool HistoryDatabase::insert_event(const HistoryEvent &event) {
    sqlite3_stmt *s = prepared(kInsertEvent, "INSERT INTO events (" RN8209_EVENT_COLUMNS
                                             ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (s == nullptr)
        return false;
    sqlite3_bind_int64(s, 1, event.time_ms);
    sqlite3_bind_text(s, 2, event.kind.c_str(), -1, SQLITE_TRANSIENT);
    if (event.phase != EventPhase::none)
        sqlite3_bind_text(s, 3, event_phase_text(event.phase), -1, SQLITE_STATIC);
    // The column is NOT NULL, so details that are not an object are stored as {}.
    const std::string details = dump(event.details.is_object() ? event.details : json::object());
    sqlite3_bind_text(s, 4, details.c_str(), -1, SQLITE_TRANSIENT);
    // Without a client the four columns stay null; events() takes a null uid to mean that there
    // was none.
    if (event.client) {
        sqlite3_bind_int64(s, 5, event.client->uid);
        sqlite3_bind_int64(s, 6, event.client->gid);
        sqlite3_bind_int64(s, 7, event.client->pid);
        sqlite3_bind_text(s, 8, event.client->process.c_str(), -1, SQLITE_TRANSIENT);
    }
    return run(s);
}

// Deletes at most limit entries and returns their number, or -1 on failure, so a large clean-up
// can be split into short steps. The SQL must take the bound as ?1 and the limit as ?2.
int HistoryDatabase::delete_some(size_t slot, const char *sql, int64_t bound, int limit) {
    sqlite3_stmt *s = prepared(slot, sql);
    if (s == nullptr)
        return -1;
    sqlite3_bind_int64(s, 1, bound);
    sqlite3_bind_int(s, 2, limit);
    return run(s) ? sqlite3_changes(db_) : -1;
}

// A row goes only if it has ended by the cutoff: with a cutoff of 1000, a row from 900 to 1000 is
// deleted and one from 950 to 1050 stays. The test on start_ms adds the bound that the index can
// serve.
int HistoryDatabase::delete_rows_before(int64_t cutoff_ms, int limit) {
    return delete_some(
        kDeleteRows,
        "DELETE FROM profile WHERE id IN (SELECT id FROM profile WHERE start_ms < ?1 "
        "AND end_ms <= ?1 LIMIT ?2)",
        cutoff_ms, limit);
}

int HistoryDatabase::delete_events_before(int64_t cutoff_ms, int limit) {
    return delete_some(
        kDeleteEvents,
        "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE time_ms < ?1 LIMIT ?2)",
        cutoff_ms, limit);
}

// Counts by id, oldest first: with a largest id of 1000 and keep at 100, events up to id 900 go.
// In an empty table max(id) is null, so nothing matches.
int HistoryDatabase::delete_events_beyond(int64_t keep, int limit) {
    return delete_some(kTrimEvents,
                       "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE id <= (SELECT "
                       "max(id) FROM events) - ?1 ORDER BY id LIMIT ?2)",
                       keep, limit);
}

// Gives nothing both for a key that is not stored and for a query that fails.
std::optional<int64_t> HistoryDatabase::setting(const char *key) {
    sqlite3_stmt *s = prepared(kGetSetting, "SELECT value FROM settings WHERE key = ?1");
    if (s == nullptr)
        return std::nullopt;
    sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
    std::optional<int64_t> value;
    if (sqlite3_step(s) == SQLITE_ROW)
        value = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    return value;
}

bool HistoryDatabase::set_setting(const char *key, int64_t value) {
    sqlite3_stmt *s = prepared(kSetSetting,
                               "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) "
                               "DO UPDATE SET value = excluded.value");
    if (s == nullptr)
        return false;
    sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, value);
    return run(s);
}

// Finds where recording left off, going by id and not by time. Gives nothing when the table is
// empty or the first query fails.
std::optional<ResumePoint> HistoryDatabase::resume_point() {
    sqlite3_stmt *s = prepared(kLastEnd, "SELECT end_ms FROM profile ORDER BY id DESC LIMIT 1");
    if (s == nullptr || sqlite3_step(s) != SQLITE_ROW) {
        if (s != nullptr)
            sqlite3_reset(s);
        return std::nullopt;
    }
    ResumePoint resume;
    resume.end_ms = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    // The last row may lack counters, so they are looked up on their own: if row 8 has none and
    // row 7 has, the end comes from row 8 and the counters from row 7.
    s = prepared(kLastCounters,
                 "SELECT meter_constant, counters FROM profile WHERE counters IS NOT NULL ORDER BY "
                 "id DESC LIMIT 1");
    if (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
        resume.meter_constant = static_cast<uint16_t>(sqlite3_column_int(s, 0));
        resume.has_counters =
            decode(sqlite3_column_blob(s, 1), sqlite3_column_bytes(s, 1), &resume.counters);
    }
    if (s != nullptr)
        sqlite3_reset(s);
    return resume;
}

// Selects rows by their start, with to_ms excluded, so a row that began before from_ms is left out
// even if it reaches into the range. visit must not call rows_between() on the same object: both
// would step the same statement.
bool HistoryDatabase::rows_between(
    int64_t from_ms, int64_t to_ms,
    const std::function<bool(int64_t id, const ProfileRow &row)> &visit) {
    sqlite3_stmt *s = prepared(kRowsBetween, "SELECT id, " RN8209_ROW_COLUMNS
                                             " FROM profile WHERE start_ms >= ?1 AND start_ms < "
                                             "?2 ORDER BY start_ms, id");
    if (s == nullptr)
        return false;
    sqlite3_bind_int64(s, 1, from_ms);
    sqlite3_bind_int64(s, 2, to_ms);
    ProfileRow row;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // A row with damaged blobs is skipped. A visitor that returns false ends the walk early,
        // which counts as success.
        if (read_row(s, 1, &row) && !visit(sqlite3_column_int64(s, 0), row)) {
            rc = SQLITE_DONE;
            break;
        }
    }
    // The error is taken before the reset. The reset then ends the read, which would otherwise
    // hold its snapshot of the database open.
    const bool ok = rc == SQLITE_DONE || fail();
    sqlite3_reset(s);
    return ok;
}

// Returns false only for a failed query. With no earlier row, or when the nearest one has damaged
// blobs, it returns true and leaves *row empty.
bool HistoryDatabase::row_before(int64_t t_ms, std::optional<ProfileRow> *row) {
    sqlite3_stmt *s = prepared(kRowBefore, "SELECT id, " RN8209_ROW_COLUMNS
                                           " FROM profile WHERE start_ms < ?1 ORDER BY start_ms "
                                           "DESC, id DESC LIMIT 1");
    if (s == nullptr)
        return false;
    sqlite3_bind_int64(s, 1, t_ms);
    row->reset();
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        ProfileRow r;
        if (read_row(s, 1, &r))
            *row = r;
    }
    const bool ok = rc == SQLITE_ROW || rc == SQLITE_DONE || fail();
    sqlite3_reset(s);
    return ok;
}

std::optional<int64_t> HistoryDatabase::first_start_from(int64_t t_ms) {
    sqlite3_stmt *s =
        prepared(kFirstStart, "SELECT min(start_ms) FROM profile WHERE start_ms >= ?1");
    if (s == nullptr)
        return std::nullopt;
    sqlite3_bind_int64(s, 1, t_ms);
    std::optional<int64_t> start;
    // min() over no rows still yields one row, holding null, so the type has to be checked as
    // well.
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
        start = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    return start;
}

// Tells a missing event from a failure: true with *time_ms empty means that there is no such id.
bool HistoryDatabase::event_time(int64_t id, std::optional<int64_t> *time_ms) {
    sqlite3_stmt *s = prepared(kEventTime, "SELECT time_ms FROM events WHERE id = ?1");
    if (s == nullptr)
        return false;
    sqlite3_bind_int64(s, 1, id);
    time_ms->reset();
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        *time_ms = sqlite3_column_int64(s, 0);
    const bool ok = rc == SQLITE_ROW || rc == SQLITE_DONE || fail();
    sqlite3_reset(s);
    return ok;
}

// Appends up to limit events from from_ms up to but not including to_ms. The cursor is the time
// and id of the last event already given: going up after {5000, 12}, the event with id 13 at 5000
// comes next, then later times. The id is needed because events may share a millisecond.
bool HistoryDatabase::events(int64_t from_ms, int64_t to_ms, bool newest_first,
                             const std::optional<std::pair<int64_t, int64_t>> &after, size_t limit,
                             std::vector<HistoryEvent> *out) {
    sqlite3_stmt *s =
        newest_first
            ? prepared(kEventsDown, "SELECT id, " RN8209_EVENT_COLUMNS
                                    " FROM events WHERE time_ms >= ?1 AND time_ms < ?2 AND "
                                    "(time_ms < ?3 OR (time_ms = ?3 AND id < ?4)) ORDER BY "
                                    "time_ms DESC, id DESC LIMIT ?5")
            : prepared(kEventsUp, "SELECT id, " RN8209_EVENT_COLUMNS
                                  " FROM events WHERE time_ms >= ?1 AND time_ms < ?2 AND "
                                  "(time_ms > ?3 OR (time_ms = ?3 AND id > ?4)) ORDER BY "
                                  "time_ms, id LIMIT ?5");
    if (s == nullptr)
        return false;
    constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
    // Without a cursor, the start value lies at the far end of the range, so the comparison with
    // ?3 shuts no event out.
    int64_t cursor_time = newest_first ? kNone : std::numeric_limits<int64_t>::min();
    int64_t cursor_id = 0;
    if (after) {
        // Going down, to_ms becomes the cursor's time plus one, as the bound is exclusive and
        // events of that same millisecond with lower ids are still due. The largest possible time
        // is left as it is, since adding one would overflow.
        cursor_time = after->first;
        cursor_id = after->second;
        // The cursor's own time bounds the index range as well.
        if (newest_first)
            to_ms = std::min(to_ms, cursor_time == kNone ? kNone : cursor_time + 1);
        else
            from_ms = std::max(from_ms, cursor_time);
    }
    sqlite3_bind_int64(s, 1, from_ms);
    sqlite3_bind_int64(s, 2, to_ms);
    sqlite3_bind_int64(s, 3, cursor_time);
    sqlite3_bind_int64(s, 4, cursor_id);
    sqlite3_bind_int64(s, 5, static_cast<int64_t>(limit));
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        HistoryEvent e;
        e.id = sqlite3_column_int64(s, 0);
        e.time_ms = sqlite3_column_int64(s, 1);
        e.kind = column_text(s, 2);
        e.phase = phase_of(sqlite3_column_text(s, 3));
        // Parsing is told not to throw; text that is not valid JSON fails the object test below
        // and becomes {}.
        e.details = json::parse(column_text(s, 4), nullptr, false);
        if (!e.details.is_object())
            e.details = json::object();
        if (sqlite3_column_type(s, 5) != SQLITE_NULL) {
            e.client =
                ClientIdentity{static_cast<uint32_t>(sqlite3_column_int64(s, 5)),
                               static_cast<uint32_t>(sqlite3_column_int64(s, 6)),
                               static_cast<int32_t>(sqlite3_column_int64(s, 7)), column_text(s, 8)};
        }
        out->push_back(std::move(e));
    }
    // After an error midway, the events read so far stay in *out.
    const bool ok = rc == SQLITE_DONE || fail();
    sqlite3_reset(s);
    return ok;
}

}  // namespace rn8209_service
