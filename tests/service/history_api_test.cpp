// The history and events commands of the local API on a real history file: the answers' JSON,
// local dates in the daemon's zone, pages over huge ranges answered from the query thread (never
// the API thread), and every malformed request refused with the field it names.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "meter_harness.h"
#include "service/api.h"
#include "service/history_queries.h"
#include "service/history_store.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using rn8209_service::counter_index;
using rn8209_service::CounterField;
using rn8209_service::ProfileRow;

constexpr int64_t kMinute = 60 * 1000;
// In Berlin this instant is already 02:00 on July 1st, so the stored rows lack the first two local
// hours of July and run two hours into August.
constexpr int64_t kJuly2027 = 1814400000000;  // 2027-07-01T00:00:00Z

// An answer given to the sink, and the thread that gave it.
struct Answer {
    // Null JSON when no answer came in time.
    json line;
    std::thread::id thread;
};

// The store is filled once per test suite and shared through static pointers, since 44640 rows are
// too many to write for each test. Derived fixtures form suites of their own and run the same
// set-up again, after the previous suite's tear-down. The tests just read from the store, so their
// order does not matter.
class HistoryApi : public testing::Test {
  protected:
    // A July of one-minute rows in Europe/Berlin, one pulse each, and a few events.
    static void SetUpTestSuite() {
        dir_ = new rn8209_test::TempDir("history-api-");
        rn8209_service::HistorySettings s;
        s.path = dir_->file("history.db");
        std::string error;
        s.zone = *rn8209_service::TimeZone::load("Europe/Berlin", &error);
        store_ = new rn8209_service::HistoryStore(s);
        for (int i = 0; i < 31 * 1440; ++i) {
            ProfileRow r;
            r.start_ms = kJuly2027 + i * kMinute;
            r.end_ms = r.start_ms + kMinute;
            r.valid_ms = kMinute;
            r.has_counters = true;
            r.meter_constant = 1000;
            // The counter is cumulative while the increment belongs to the row: after row i the
            // meter stands at i + 1 pulses, or (i + 1) / 1000 kWh.
            r.counters[0] = static_cast<uint32_t>(i + 1);
            r.increments[0] = 1;
            // The same three values in every row, so the minimum, mean and maximum of any longer
            // span are known without calculation.
            r.value(rn8209_service::Quantity::voltage) = rn8209_service::ValueStats{219, 220, 221};
            store_->append_row(r);
            if (i % 2000 == 1999) {
                ASSERT_TRUE(store_->flush());  // within the queue's room: no row merged
            }
        }
        for (int i = 0; i < 5; ++i)
            store_->append_event(rn8209_service::make_event(kJuly2027 + i * 1000,
                                                            rn8209_service::EventKind::chip_lost));
        // Writes the 640 rows left after the last full 2000 together with the events, before a
        // query can ask for them.
        ASSERT_TRUE(store_->flush());
        queries_ = new rn8209_service::HistoryQueries(*store_);
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the queries were built on the store, and the store's file
        // lies in the directory.
        delete queries_;
        delete store_;
        delete dir_;
    }

    // One request as the API thread handles it, and its answer from whichever thread gives it.
    Answer ask(const std::string &line, rn8209_service::HistoryQueries *queries = queries_) {
        std::mutex m;
        std::condition_variable given;
        std::optional<Answer> answer;
        rn8209_service::WatchStart watch;
        rn8209_service::handle_request(
            *h.meter, rn8209_service::Peer{1, 1000, 1000, false, 0}, line,
            [&](std::string text, bool) {
                // The sink may run on the query thread while ask waits, hence the lock. Notifying
                // with the lock still held keeps ask from returning, and destroying the condition
                // variable, before notify_one is done.
                const std::lock_guard lock(m);
                answer = Answer{json::parse(text), std::this_thread::get_id()};
                given.notify_one();
            },
            &watch, queries);
        std::unique_lock lock(m);
        // The predicate also covers an answer given inside handle_request itself, as a refusal may
        // be: it is true already and the wait ends at once. The time limit turns a lost answer
        // into a failed test instead of a hang.
        given.wait_for(lock, std::chrono::seconds(30), [&] { return answer.has_value(); });
        return answer.value_or(Answer{});
    }

    // Not static, so each test gets a new harness while the history is shared.
    rn8209_test::MeterHarness h;
    static rn8209_test::TempDir *dir_;
    static rn8209_service::HistoryStore *store_;
    static rn8209_service::HistoryQueries *queries_;
};

rn8209_test::TempDir *HistoryApi::dir_ = nullptr;
rn8209_service::HistoryStore *HistoryApi::store_ = nullptr;
rn8209_service::HistoryQueries *HistoryApi::queries_ = nullptr;

TEST_F(HistoryApi, ADayByTheHourInTheDaemonsZoneAndTheEventsWithTheirIds) {
    // Plain dates mean local midnights, so the span is 2027-07-09T22:00Z to 2027-07-10T22:00Z. The
    // id has to come back unchanged.
    const Answer day = ask(R"({"cmd":"history","from":"2027-07-10","to":"2027-07-11",)"
                           R"("resolution":"hour","id":7})");
    ASSERT_EQ(day.line["ok"], true) << day.line.dump();
    EXPECT_EQ(day.line["id"], 7);
    EXPECT_EQ(day.line["resolution"], "hour");
    EXPECT_TRUE(day.line["next"].is_null());
    const json &rows = day.line["rows"];
    ASSERT_EQ(rows.size(), 24u);
    EXPECT_EQ(rows[0]["start"], "2027-07-09T22:00:00.000Z") << "local midnight, summer time";
    EXPECT_EQ(rows[23]["end"], "2027-07-10T22:00:00.000Z");
    EXPECT_EQ(rows[0]["gap"], false);
    // Sixty one-minute rows of one pulse at 1000 pulses per kWh.
    EXPECT_DOUBLE_EQ(rows[0]["increments"]["import_active_kwh"].get<double>(), 0.06);
    // The counter of an hour is its reading at the end. The local day starts 9 * 1440 - 120 =
    // 12840 minutes after the first row, and row 5 ends 360 minutes later, which makes 13200
    // pulses or 13.2 kWh.
    EXPECT_DOUBLE_EQ(rows[5]["counters"]["import_active_kwh"].get<double>(),
                     (9 * 1440 - 120 + 6 * 60) / 1000.0);
    EXPECT_EQ(rows[0]["voltage_v"], (json{{"min", 219.0}, {"mean", 220.0}, {"max", 221.0}}));
    // The stored rows set no current, and that must show as null, not as zero.
    EXPECT_TRUE(rows[0]["current_a"].is_null());
    EXPECT_NE(day.thread, std::this_thread::get_id()) << "answered from the query thread";

    const Answer events = ask(R"({"cmd":"events","order":"newest_first","limit":2})");
    ASSERT_EQ(events.line["ok"], true) << events.line.dump();
    ASSERT_EQ(events.line["events"].size(), 2u);
    const json &newest = events.line["events"][0];
    EXPECT_EQ(newest["kind"], "chip_lost");
    // The last of the five events, which lie one second apart from 0 to 4.
    EXPECT_EQ(newest["time"], "2027-07-01T00:00:04.000Z");
    EXPECT_TRUE(newest["client"].is_null());
    EXPECT_TRUE(newest["phase"].is_null());
    const json next = events.line["next"];
    ASSERT_TRUE(next.is_number());
    // The number in next goes back as after. Two of five events were given, so three remain, and
    // with newest_first they carry lower ids than next.
    const Answer rest =
        ask(R"({"cmd":"events","order":"newest_first","after":)" + next.dump() + "}");
    ASSERT_EQ(rest.line["events"].size(), 3u) << rest.line.dump();
    EXPECT_LT(rest.line["events"][0]["id"].get<int64_t>(), next.get<int64_t>());
}

// Ten years asked for at once: pages, each answered by the query thread, that hold every row
// once; the API thread only checked the fields.
TEST_F(HistoryApi, AHugeRangeComesInPagesWithWhereTheNextStarts) {
    // No resolution is named, and the rows come back as stored, one per minute.
    json request = {
        {"cmd", "history"}, {"from", "2020-01-01T00:00:00Z"}, {"to", "2030-01-01T00:00:00Z"}};
    size_t rows = 0, pages = 0;
    double imported = 0;
    int64_t last_end = 0;
    for (;; ++pages) {
        const Answer page = ask(request.dump());
        ASSERT_EQ(page.line["ok"], true) << page.line.dump();
        ASSERT_LE(page.line["rows"].size(), 200u);

        EXPECT_NE(page.thread, std::this_thread::get_id());
        for (const json &row : page.line["rows"]) {
            const int64_t start = *rn8209_api::parse_iso_time(row["start"].get<std::string>());
            // Each row must start where the one before it ended, across page borders too, so a row
            // lost or given twice between pages is caught. The very first row has no predecessor.
            if (rows > 0) {
                ASSERT_EQ(start, last_end);
            }
            last_end = *rn8209_api::parse_iso_time(row["end"].get<std::string>());
            imported += row["increments"]["import_active_kwh"].get<double>();
            ++rows;
        }
        if (page.line["next"].is_null())
            break;
        // Where the next page starts becomes the new from, while to stays the same.
        request["from"] = page.line["next"];
    }
    EXPECT_EQ(rows, 31u * 1440);
    // The break skips the loop's ++pages, so the last page is added here. The right side rounds
    // up: 44640 rows make 223 full pages and one of 40, so 224.
    EXPECT_EQ(pages + 1, (rows + 199) / 200);
    // A sum of 44640 rounded doubles, hence a tolerance around 44.64 kWh.
    EXPECT_NEAR(imported, 31 * 1440 / 1000.0, 1e-6);
    // By the month, a decade is one answer: the empty years cost nothing.
    const Answer months = ask(R"({"cmd":"history","from":"2020-01-01","to":"2030-01-01",)"
                              R"("resolution":"month"})");
    ASSERT_EQ(months.line["rows"].size(), 2u) << "July, and August's first two hours";
}

struct BadRequest {
    const char *name;
    const char *line;
    const char *code;
    const char *message;  // a part of the answer's sentence
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const BadRequest &c, std::ostream *os) {
    *os << c.name;
}

class MalformedHistoryRequest : public HistoryApi,
                                public testing::WithParamInterface<BadRequest> {};

// The error code must match exactly, the message just has to contain the given part.
TEST_P(MalformedHistoryRequest, IsRefusedNamingItsField) {
    const Answer answer = ask(GetParam().line);
    EXPECT_EQ(answer.line["ok"], false);
    EXPECT_EQ(answer.line["error"], GetParam().code) << answer.line.dump();
    EXPECT_NE(answer.line["message"].get<std::string>().find(GetParam().message), std::string::npos)
        << answer.line.dump();
}

// Some cases turn on the calendar or the zone. 2027 is no leap year, so February 29th does not
// exist. A time of day needs its zone, although a bare date does not. In AnEmptySpan, July 1st
// begins in Berlin at 2027-06-30T22:00:00Z, exactly the given to, and a span of no length is
// refused like a reversed one. The id 999999 lies far beyond the five stored events.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedHistoryRequest,
    testing::Values(
        BadRequest{"NoFrom", R"({"cmd":"history","to":"2027-07-02"})", "bad_request",
                   "the field 'from' (a string) is missing"},
        BadRequest{"FromANumber", R"({"cmd":"history","from":1,"to":"2027-07-02"})", "bad_request",
                   "the field 'from' must be a string"},
        BadRequest{"FromInWords", R"({"cmd":"history","from":"yesterday","to":"2027-07-02"})",
                   "bad_request", "the field 'from' must be an ISO 8601 UTC time"},
        BadRequest{"NoSuchDate", R"({"cmd":"history","from":"2027-02-29","to":"2027-07-02"})",
                   "bad_request", "the field 'from' must be"},
        BadRequest{"TimeWithoutZone",
                   R"({"cmd":"history","from":"2027-07-01","to":"2027-07-02T10:00"})",
                   "bad_request", "the field 'to' must be"},
        BadRequest{"ToBeforeFrom", R"({"cmd":"history","from":"2027-07-02","to":"2027-07-01"})",
                   "bad_request", "'from' must be before 'to'"},
        BadRequest{"AnEmptySpan",
                   R"({"cmd":"history","from":"2027-07-01","to":"2027-06-30T22:00:00Z"})",
                   "bad_request", "'from' must be before 'to'"},
        BadRequest{"ResolutionWeek",
                   R"({"cmd":"history","from":"2027-07-01","to":"2027-07-02","resolution":"week"})",
                   "bad_request", "the field 'resolution' must be interval, hour, day or month"},
        BadRequest{"LimitZero", R"({"cmd":"events","limit":0})", "bad_request",
                   "the field 'limit' must be an integer from 1 to 1000"},
        BadRequest{"OrderRandom", R"({"cmd":"events","order":"random"})", "bad_request",
                   "the field 'order' must be oldest_first or newest_first"},
        BadRequest{"AfterNoEvent", R"({"cmd":"events","after":999999})", "bad_request",
                   "no stored event has the id 999999"},
        BadRequest{"EventsToBeforeFrom",
                   R"({"cmd":"events","from":"2027-07-02","to":"2027-07-01"})", "bad_request",
                   "'from' must be before 'to'"}),
    rn8209_test::CaseName());

TEST_F(HistoryApi, ADaemonWithoutHistorySaysSo) {
    // The explicit nullptr replaces the default argument and stands for a daemon without a
    // history. The request itself is well formed, so the refusal can come from nothing else.
    const Answer answer =
        ask(R"({"cmd":"history","from":"2027-07-01","to":"2027-07-02"})", nullptr);
    EXPECT_EQ(answer.line["error"], "unavailable");
    EXPECT_NE(answer.line["message"].get<std::string>().find("keeps no history"),
              std::string::npos);
    EXPECT_EQ(ask(R"({"cmd":"events"})", nullptr).line["error"], "unavailable");
}

}  // namespace
