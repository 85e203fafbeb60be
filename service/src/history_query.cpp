// The history store's queries: profile rows by resolution and the event log, in pages, on the
// read connection.
#include <array>

#include "service/history_store.h"
#include "service/src/history_database.h"

namespace rn8209_service {

namespace {

// In the order of the Resolution enumerators: parse_resolution turns an index into the enumerator
// and resolution_text does the reverse.
constexpr std::array<const char *, 4> kResolutionTexts{"interval", "hour", "day", "month"};

using PeriodOf = Period (*)(const TimeZone &, int64_t);

// interval shares the day function only to complete the switch; history() sends interval queries
// to interval_rows, which uses no periods.
PeriodOf period_function(Resolution resolution) {
    switch (resolution) {
        case Resolution::hour:
            return &local_hour_of;
        case Resolution::month:
            return &local_month_of;
        case Resolution::interval:
        case Resolution::day:
            break;
    }
    return &local_day_of;
}

// Cuts only the times; counters and statistics are copied whole. It therefore suits gap rows,
// which have no counters to divide, and Buckets uses it for those alone.
ProfileRow clipped(const ProfileRow &row, int64_t from_ms, int64_t to_ms) {
    ProfileRow part = row;
    part.start_ms = std::max(row.start_ms, from_ms);
    part.end_ms = std::min(row.end_ms, to_ms);
    return part;
}

// The stored rows overlapping [from, to) as they are.
bool interval_rows(HistoryDatabase &db, const HistoryQuery &q, HistoryPage *page) {
    std::optional<ProfileRow> before;
    if (!db.row_before(q.from_ms, &before))
        return false;
    // The scan below finds rows by their start, so a row that began before from and reaches into
    // the span must be fetched separately. It goes first and counts towards max_rows.
    if (before && before->end_ms > q.from_ms)
        page->rows.push_back(*before);
    const bool ok = db.rows_between(q.from_ms, q.to_ms, [&](int64_t, const ProfileRow &row) {
        // One row more than fits is needed to know that another page exists; its start becomes
        // that page's from.
        if (page->rows.size() >= q.max_rows) {
            page->next_from_ms = row.start_ms;
            return false;
        }
        page->rows.push_back(row);
        return true;
    });
    if (!ok || !page->next_from_ms)
        return ok;
    // Rows that share the next page's start are all on the next page.
    size_t keep = page->rows.size();
    // With max_rows 3 and starts 10, 20, 20, 20, the next page begins at 20. Both 20s are removed
    // here, leaving the row at 10, or they would be delivered twice.
    while (keep > 0 && page->rows[keep - 1].start_ms == *page->next_from_ms)
        --keep;
    // All rows on the page share the next start. Trimming would leave an empty page with an
    // unchanged from, and the client would ask for it forever.
    if (keep == 0)
        *page->next_from_ms += 1;  // a page of rows with one start: go past them
    else
        page->rows.resize(keep);
    return true;
}

// One row per local bucket, built while the stored rows stream by.
class Buckets {
  public:
    // Keeps references to zone and q and the page pointer, so all three must outlive the object.
    // period_of_ must stay declared before bucket_, whose initialiser calls it.
    Buckets(const TimeZone &zone, const HistoryQuery &q, HistoryPage *page)
        : zone_(zone),
          q_(q),
          page_(page),
          period_of_(period_function(q.resolution)),
          bucket_(period_of_(zone, q.from_ms)) {}

    // Scanning starts at the bucket's start, not at from: a day query from 15:00 still gets that
    // whole day.
    int64_t first_start() const { return bucket_.start_ms; }
    // to is exclusive, hence the - 1: with to at midnight the last bucket is the day before, and
    // with to at 00:01 it is the whole new day.
    int64_t scan_end() const { return period_of_(zone_, q_.to_ms - 1).end_ms; }

    // A stored row that began before the first bucket: only a gap spans into it.
    void take_earlier(const ProfileRow &row) {
        // A row with counters belongs entirely to the bucket it starts in, so an earlier one is
        // left out here.
        if (!row.has_counters && row.end_ms > bucket_.start_ms)
            carry_ = clipped(row, bucket_.start_ms, row.end_ms);
    }

    // Takes the next row in the order of starts; false when the page is complete.
    bool take(const ProfileRow &row) {
        ++scanned_;
        // While a gap is carried, each pass moves on by one bucket; without one, next_bucket jumps
        // straight to the row's.
        while (row.start_ms >= bucket_.end_ms) {
            if (!next_bucket(row.start_ms))
                return false;
        }
        take_carry();
        // With hour buckets, a gap from 10:40 to 12:20 adds 10:40 to 11:00 here and carries 11:00
        // to 12:20, which later yields 11:00 to 12:00 and 12:00 to 12:20. A row with counters is
        // never split.
        if (!row.has_counters && row.end_ms > bucket_.end_ms) {
            add(clipped(row, row.start_ms, bucket_.end_ms));
            carry_ = clipped(row, bucket_.end_ms, row.end_ms);
        } else {
            add(row);
        }
        return true;
    }

    // After the last stored row: the buckets left open, and those a gap still covers.
    void finish() {
        if (done_)
            return;
        take_carry();
        // No further row will arrive to push the buckets along, so a gap that outlasts the last
        // row does it itself, until it is used up or the page is complete.
        while (carry_ && next_bucket(carry_->start_ms))
            take_carry();
        if (!done_)
            close_bucket();
    }

  private:
    // Only the latest run is tried, so rows that alternate between unmergeable kinds give several
    // runs and time order is kept.
    void add(const ProfileRow &row) {
        if (runs_.empty() || !can_merge(runs_.back(), row))
            runs_.push_back(row);
        else
            merge_into(runs_.back(), row);
    }

    void take_carry() {
        if (!carry_ || carry_->start_ms >= bucket_.end_ms)
            return;
        add(clipped(*carry_, bucket_.start_ms, bucket_.end_ms));
        if (carry_->end_ms <= bucket_.end_ms)
            carry_.reset();
        else
            carry_->start_ms = bucket_.end_ms;
    }

    // The bucket's runs as rows: the first starts with the bucket, the last ends with it.
    void close_bucket() {
        // A bucket that no row or gap touches gives no output row.
        if (runs_.empty())
            return;
        // Runs 10:05 to 10:30 and 10:32 to 10:50 in the hour from 10:00 become 10:00 to 10:32 and
        // 10:32 to 11:00, so the rows tile the bucket without holes.
        runs_.front().start_ms = bucket_.start_ms;
        for (size_t k = 0; k + 1 < runs_.size(); ++k)
            runs_[k].end_ms = runs_[k + 1].start_ms;
        runs_.back().end_ms = bucket_.end_ms;
        page_->rows.insert(page_->rows.end(), runs_.begin(), runs_.end());
        runs_.clear();
    }

    // Moves on to the bucket after this one, or straight to the one holding target when
    // nothing lies between.
    bool next_bucket(int64_t target_ms) {
        // Must come before close_bucket, or the carried gap's share of this bucket would be
        // missing from its rows.
        take_carry();
        close_bucket();
        bucket_ = period_of_(zone_, carry_ ? bucket_.end_ms : std::max(bucket_.end_ms, target_ms));
        // Past the requested span: next_from_ms stays empty, which marks the last page.
        if (bucket_.start_ms >= q_.to_ms) {
            done_ = true;
            return false;
        }
        // Tested only between buckets, so none is split across pages and a page may exceed
        // max_rows by the last bucket's extra runs. The scan limit bounds the work of one call,
        // even if few rows result. The row that led here was not added; the next page reads it
        // again.
        if (page_->rows.size() >= q_.max_rows || scanned_ >= kHistoryScanRows) {
            page_->next_from_ms = bucket_.start_ms;
            done_ = true;
            return false;
        }
        return true;
    }

    const TimeZone &zone_;
    const HistoryQuery &q_;
    HistoryPage *page_;
    PeriodOf period_of_;
    Period bucket_;
    std::vector<ProfileRow> runs_;     // the bucket's rows so far, one per meter constant
    std::optional<ProfileRow> carry_;  // what a gap row spans beyond the bucket
    size_t scanned_ = 0;
    bool done_ = false;
};

bool bucket_rows(HistoryDatabase &db, const TimeZone &zone, const HistoryQuery &q,
                 HistoryPage *page) {
    Buckets buckets(zone, q, page);
    std::optional<ProfileRow> before;
    if (!db.row_before(buckets.first_start(), &before))
        return false;
    if (before)
        buckets.take_earlier(*before);
    const bool ok =
        db.rows_between(buckets.first_start(), buckets.scan_end(),
                        [&](int64_t, const ProfileRow &row) { return buckets.take(row); });
    if (ok)
        buckets.finish();
    return ok;
}

}  // namespace

std::optional<Resolution> parse_resolution(std::string_view text) {
    for (size_t i = 0; i < kResolutionTexts.size(); ++i) {
        if (text == kResolutionTexts[i])
            return static_cast<Resolution>(i);
    }
    return std::nullopt;
}

const char *resolution_text(Resolution resolution) {
    return kResolutionTexts[static_cast<size_t>(resolution)];
}

// Runs query on the shared read connection with reader_mutex_ held throughout, so queries from
// several threads take turns. The connection is opened on first use and again when stale or after
// a failure.
bool HistoryStore::with_reader(QueryFailure *failure,
                               const std::function<bool(HistoryDatabase &)> &query) const {
    const std::lock_guard lock(reader_mutex_);
    if (reader_stale_ || !reader_db_) {
        reader_db_.reset();
        HistoryDatabase::Opened opened = HistoryDatabase::Opened::failed;
        std::string why;
        reader_db_ =
            HistoryDatabase::open(settings_.path, HistoryDatabase::Mode::reader, &opened, &why);
        if (!reader_db_) {
            *failure = {QueryError::unavailable, "the history cannot be read: " + why};
            // Only damage is reported onwards; a missing folder or right merely fails this query,
            // and the next one tries to open again.
            if (opened == HistoryDatabase::Opened::damaged)
                damage_found(why);
            return false;
        }
        reader_stale_ = false;
    }
    if (!query(*reader_db_)) {
        *failure = {QueryError::unavailable,
                    "the history cannot be read: " + reader_db_->error_text()};
        // The low byte of an extended SQLite result code is the primary code: 267 & 0xff is 11,
        // SQLITE_CORRUPT.
        const int code = reader_db_->error_code() & 0xff;
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB)
            damage_found(reader_db_->error_text());
        // Dropped last, since the error text above belongs to the connection. The next query opens
        // a new one.
        reader_db_.reset();
        return false;
    }
    return true;
}

bool HistoryStore::history(const HistoryQuery &query, HistoryPage *page,
                           QueryFailure *failure) const {
    *page = HistoryPage{};
    if (query.from_ms >= query.to_ms) {
        *failure = {QueryError::bad_request, "\"from\" must be before \"to\""};
        return false;
    }
    if (query.max_rows < 1 || query.max_rows > kHistoryPageRows) {
        *failure = {QueryError::bad_request,
                    "a page holds 1 to " + std::to_string(kHistoryPageRows) + " rows"};
        return false;
    }
    return with_reader(failure, [&](HistoryDatabase &db) {
        return query.resolution == Resolution::interval
                   ? interval_rows(db, query, page)
                   : bucket_rows(db, settings_.zone, query, page);
    });
}

bool HistoryStore::events(const EventQuery &query, EventPage *page, QueryFailure *failure) const {
    *page = EventPage{};
    if (query.from_ms >= query.to_ms) {
        *failure = {QueryError::bad_request, "\"from\" must be before \"to\""};
        return false;
    }
    if (query.limit < 1 || query.limit > kEventPageLimit) {
        *failure = {QueryError::bad_request,
                    "\"limit\" must be 1 to " + std::to_string(kEventPageLimit)};
        return false;
    }
    // A full cursor in query.after takes precedence; after_id alone costs a lookup of the event's
    // time, because the position is a pair of time and id.
    std::optional<std::pair<int64_t, int64_t>> after;
    if (query.after)
        after = std::make_pair(query.after->time_ms, query.after->id);
    bool no_such_event = false;
    const bool ok = with_reader(failure, [&](HistoryDatabase &db) {
        if (query.after_id && !after) {
            std::optional<int64_t> time_ms;
            if (!db.event_time(*query.after_id, &time_ms))
                return false;
            if (!time_ms) {
                // Returns true because the database worked: false would make with_reader answer
                // unavailable and close a good connection. The flag turns it into a bad_request
                // afterwards.
                no_such_event = true;
                return true;
            }
            after = std::make_pair(*time_ms, *query.after_id);
        }
        // One event beyond the limit shows whether more follow. With limit 100, 101 results are
        // cut to 100 and the cursor names the 100th; 100 or fewer leave next empty.
        if (!db.events(query.from_ms, query.to_ms, query.newest_first, after, query.limit + 1,
                       &page->events))
            return false;
        if (page->events.size() > query.limit) {
            page->events.resize(query.limit);
            page->next = EventCursor{page->events.back().time_ms, page->events.back().id};
        }
        return true;
    });
    if (ok && no_such_event) {
        *failure = {QueryError::bad_request,
                    "no stored event has the id " + std::to_string(*query.after_id)};
        return false;
    }
    return ok;
}

}  // namespace rn8209_service
