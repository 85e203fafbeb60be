// The history and events commands: their fields, and their queries on the query thread.
#include "service/history_queries.h"

#include <pthread.h>

#include <cstdio>
#include <limits>
#include <optional>

#include "api/commands.h"
#include "api/history.h"
#include "service/history_records.h"

namespace rn8209_service {

namespace {

// Defaults for a request without 'from' or 'to'. A quarter of the int64_t range leaves headroom
// for arithmetic on the bounds.
constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min() / 4;
constexpr int64_t kLatest = std::numeric_limits<int64_t>::max() / 4;

// A local date "YYYY-MM-DD" of the proleptic Gregorian calendar.
std::optional<CivilDate> local_date(const std::string &text) {
    unsigned year = 0, month = 0, day = 0;
    int consumed = 0;
    // %n stores the number of characters read and is not part of the returned count, so success is
    // 3 conversions and 10 characters consumed.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
        std::sscanf(text.c_str(), "%4u-%2u-%2u%n", &year, &month, &day, &consumed) != 3 ||
        consumed != 10)
        return std::nullopt;
    // sscanf also takes a sign or leading blanks in a number: "+027-03-28" passes the check above
    // and is turned away only here.
    for (size_t i = 0; i < text.size(); ++i) {
        if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9'))
            return std::nullopt;
    }
    const CivilDate date{year, month, day};
    if (month < 1 || month > 12 || day < 1)
        return std::nullopt;
    // A day the month has: the date comes back from its day number unchanged.
    const CivilDate back = civil_from_days(days_from_civil(date));
    // 2027-02-30, for example, comes back as 2 March, so the month differs. The year needs no
    // comparison, because a day too large for its month always changes the month or the day.
    if (back.month != month || back.day != day)
        return std::nullopt;
    return date;
}

// A span's end as the request gives it: an ISO 8601 UTC time or a local date's first instant.
std::optional<int64_t> instant(const std::string &text, const TimeZone &zone) {
    // The two forms are tried in turn. Only the date form depends on the zone: it means local
    // midnight or whatever instant that day begins with.
    if (const std::optional<int64_t> ms = rn8209_api::parse_iso_time(text))
        return ms;
    if (const std::optional<CivilDate> date = local_date(text))
        return local_day_start_ms(zone, *date);
    return std::nullopt;
}

// The span [from, to) of a request; a sentence that names the wrong field otherwise. An absent
// optional field stays as given.
bool span(const json &request, const TimeZone &zone, int64_t *from, int64_t *to,
          std::string *fault) {
    // The outputs hold the caller's defaults on entry and are overwritten only for a field that is
    // present. 'from' is examined first, so it is the one named when both are malformed.
    for (const auto &[field, out] :
         {std::pair{rn8209_api::kFromField.name, from}, std::pair{rn8209_api::kToField.name, to}}) {
        const json *value = rn8209_api::member(request, field);
        if (value == nullptr)
            continue;
        const std::optional<int64_t> at = instant(value->get<std::string>(), zone);
        if (!at) {
            *fault = "the field '" + std::string(field) +
                     "' must be an ISO 8601 UTC time (\"2027-03-28T22:00:00Z\") or a local date "
                     "(\"2027-03-28\")";
            return false;
        }
        *out = *at;
    }
    // Equal ends are refused too, since [from, to) would be empty. With one field absent the
    // comparison is against its default.
    if (*from >= *to) {
        *fault = "the field 'from' must be before 'to'";
        return false;
    }
    return true;
}

std::string failure_line(const std::string &id_json, const QueryFailure &failure) {
    return error_line(id_json,
                      failure.error == QueryError::bad_request ? "bad_request" : "unavailable",
                      failure.message);
}

}  // namespace

// The thread starts inside the initialiser list and run() uses the mutex, the queue, the condition
// variable and stop_ at once, so those members must be declared before thread_.
HistoryQueries::HistoryQueries(const HistoryStore &store)
    : store_(store), thread_([this] { run(); }) {}

// Queries still queued are dropped without a reply. One that is already running finishes first,
// because join() waits for it; that also keeps the captured this valid for as long as a query can
// use it.
HistoryQueries::~HistoryQueries() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    wake_.notify_one();
    thread_.join();
}

// A single thread takes the queries from the front, so they run one at a time in the order posted,
// and waking one waiter is enough.
void HistoryQueries::post(std::function<void()> query) {
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(query));
    }
    wake_.notify_one();
}

void HistoryQueries::run() {
    // Linux limits a thread name to 15 characters; this one has 13.
    pthread_setname_np(pthread_self(), "rn8209d-query");
    std::unique_lock lock(mutex_);
    for (;;) {
        // The predicate covers spurious wake-ups and also a query posted before the thread began
        // to wait, whose notification nobody received.
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_)
            return;
        // Moved out and popped while the lock is held, because post() may change the queue as soon
        // as it is released.
        std::function<void()> query = std::move(queue_.front());
        queue_.pop_front();
        // Unlocked during the query so that post() and the destructor do not wait for the
        // database.
        lock.unlock();
        query();
        lock.lock();
    }
}

// Fields are checked on the caller's thread and a bad one is answered at once; only a well-formed
// query is posted. The sink can therefore be called from either thread.
void HistoryQueries::history(const json &request, const std::string &id_json,
                             const ReplySink &sink) {
    HistoryQuery query;
    query.max_rows = rn8209_api::kHistoryPageRows;
    query.from_ms = kEarliest;
    query.to_ms = kLatest;
    std::string fault;
    if (!span(request, store_.zone(), &query.from_ms, &query.to_ms, &fault)) {
        sink(error_line(id_json, "bad_request", fault), true);
        return;
    }
    if (const json *r = rn8209_api::member(request, rn8209_api::kResolutionField.name)) {
        const std::optional<Resolution> resolution = parse_resolution(r->get<std::string>());
        if (!resolution) {
            sink(error_line(id_json, "bad_request",
                            "the field 'resolution' must be interval, hour, day or month"),
                 true);
            return;
        }
        query.resolution = *resolution;
    }
    // query, id_json and sink are captured by value, since the caller's references may be gone
    // when the query runs.
    post([this, query, id_json, sink] {
        HistoryPage page;
        QueryFailure failure;
        if (!store_.history(query, &page, &failure)) {
            sink(failure_line(id_json, failure), true);
            return;
        }
        rn8209_api::HistoryAnswer answer;
        answer.resolution = resolution_text(query.resolution);
        answer.rows.reserve(page.rows.size());
        for (const ProfileRow &row : page.rows)
            answer.rows.push_back(api_row(row));
        // The start for the next page: the client repeats the request with this as 'from'. It
        // stays empty on the last page.
        answer.next_ms = page.next_from_ms;
        json line{{rn8209_api::kOkKey, true}};
        line.update(json(answer));
        sink(answer_line(std::move(line), id_json), true);
    });
}

void HistoryQueries::events(const json &request, const std::string &id_json,
                            const ReplySink &sink) {
    EventQuery query;
    query.from_ms = kEarliest;
    query.to_ms = kLatest;
    query.limit = rn8209_api::kEventsDefaultLimit;
    std::string fault;
    if (!span(request, store_.zone(), &query.from_ms, &query.to_ms, &fault)) {
        sink(error_line(id_json, "bad_request", fault), true);
        return;
    }
    // The range is not checked here. HistoryStore::events refuses a limit outside 1 to
    // kEventPageLimit, and that answer comes from the query thread as a bad_request.
    if (const json *limit = rn8209_api::member(request, rn8209_api::kLimitField.name))
        query.limit = limit->get<size_t>();
    if (const json *order = rn8209_api::member(request, rn8209_api::kOrderField.name)) {
        const std::string &text = order->get_ref<const std::string &>();
        if (text != rn8209_api::kOldestFirst && text != rn8209_api::kNewestFirst) {
            sink(error_line(id_json, "bad_request",
                            "the field 'order' must be oldest_first or newest_first"),
                 true);
            return;
        }
        query.newest_first = text == rn8209_api::kNewestFirst;
    }
    if (const json *after = rn8209_api::member(request, rn8209_api::kAfterField.name))
        query.after_id = after->get<int64_t>();
    post([this, query, id_json, sink] {
        EventPage page;
        QueryFailure failure;
        if (!store_.events(query, &page, &failure)) {
            sink(failure_line(id_json, failure), true);
            return;
        }
        rn8209_api::EventsAnswer answer;
        answer.events.reserve(page.events.size());
        for (const HistoryEvent &event : page.events)
            answer.events.push_back(api_event(event));
        // Only the id goes out, not the time that the store's cursor also holds. When it returns
        // as 'after', the store looks the time up again, so the event must still be stored by
        // then.
        if (page.next)
            answer.next = page.next->id;
        json line{{rn8209_api::kOkKey, true}};
        line.update(json(answer));
        sink(answer_line(std::move(line), id_json), true);
    });
}

}  // namespace rn8209_service
