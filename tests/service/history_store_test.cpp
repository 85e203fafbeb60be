// The history store on real SQLite files in a temporary folder, with a wall clock the test
// sets: rows and events as written, the roll-up and the retention, the resolution queries across
// the daylight-saving changes of Europe/Berlin, paging, and the files that go wrong: garbage, a
// truncated database, another program's database, a read-only file, a folder that cannot be
// written, a full disk, and a queue that fills while the disk refuses writes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "service/history_store.h"
#include "support/case_name.h"
#include "support/file_contents.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using rn8209_service::counter_index;
using rn8209_service::CounterField;
using rn8209_service::EventKind;
using rn8209_service::EventPhase;
using rn8209_service::HistoryEvent;
using rn8209_service::HistoryPage;
using rn8209_service::HistoryQuery;
using rn8209_service::HistorySettings;
using rn8209_service::HistoryState;
using rn8209_service::HistoryStore;
using rn8209_service::kCounterCount;
using rn8209_service::ProfileRow;
using rn8209_service::PulseIncrements;
using rn8209_service::Quantity;
using rn8209_service::QueryFailure;
using rn8209_service::Resolution;
using rn8209_service::ValueStats;

constexpr int64_t kMinute = 60 * 1000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kJan2027 = 1798761600000;  // 2027-01-01 00:00 UTC
constexpr size_t kImport = counter_index(0, CounterField::import_active);

// Builds UTC milliseconds from a civil date, independent of the store's zone. A local midnight in
// Berlin is therefore written as 23:00 of the day before in winter and 22:00 in summer.
int64_t utc(int64_t year, unsigned month, unsigned day, int64_t hour = 0, int64_t minute = 0) {
    return rn8209_service::days_from_civil({year, month, day}) * kDay + hour * kHour +
           minute * kMinute;
}

// A row of a profile whose import counter grows by `pulses`; the voltage stats are those of a
// row numbered n.
ProfileRow profile_row(int64_t start, int64_t length, uint32_t counter_before, uint32_t pulses,
                       int n = 0) {
    ProfileRow r;
    r.start_ms = start;
    r.end_ms = start + length;
    // Every fifth row counts as valid for half its length, so a one-minute row with n = 0, 5, 10
    // has 30 s and the others 60 s. Means weighted by valid time then differ from plain averages.
    // Rows built with the default n are half valid too.
    r.valid_ms = n % 5 == 0 ? length / 2 : length;
    r.has_counters = true;
    r.meter_constant = 3200;
    // Two counters grow by the same pulses, index 0 and index 2, and the other increments are not
    // set here.
    r.increments[kImport] = pulses;
    r.increments[counter_index(2, CounterField::import_active)] = pulses;
    // A row carries the counter as it stands at the row's end, after its own pulses: 1021 before
    // and 7 pulses give 1028.
    r.counters[kImport] = counter_before + pulses;
    r.counters[counter_index(2, CounterField::import_active)] = counter_before + pulses;
    // Spreads the voltage between 220.0 and 231.0 V in an order that does not rise with n. For n =
    // 1, 37 % 23 = 14 gives 227.0 V, with a minimum of 225.5 and a maximum of 230.0, so a bucket's
    // extremes seldom come from its first or last row.
    const double v = 220.0 + (n * 37 % 23) * 0.5;
    r.value(Quantity::voltage) = ValueStats{v - 1.5, v, v + 2.0 + (n % 3)};
    r.value(Quantity::frequency) = ValueStats{49.9, 50.0, 50.1};
    return r;
}

rn8209_service::EventQuery event_query(int64_t from, int64_t to, size_t limit,
                                       bool newest_first = false) {
    // The range must not be empty and the limit must lie within 1 to 1000, or the store refuses
    // the query; the paging test relies on both.
    rn8209_service::EventQuery q;
    q.from_ms = from;
    q.to_ms = to;
    q.limit = limit;
    q.newest_first = newest_first;
    return q;
}

ProfileRow gap_row(int64_t start, int64_t end) {
    ProfileRow r;
    r.start_ms = start;
    r.end_ms = end;
    // A gap row has only its times and this flag. It holds no counters, so a resuming profile must
    // take them from an earlier row.
    r.flags = rn8209_service::kRowGap;
    return r;
}

// Gives each test its own folder, a captured log and a clock that moves only when the test sets
// it. Every store a test opens uses the same path, so closing one and opening another is a restart
// on the same file.
class StoreTest : public testing::Test {
  protected:
    HistorySettings settings(const std::string &zone = "UTC") {
        HistorySettings s;
        s.path = dir.file("history.db");
        std::string error;
        s.zone = *rn8209_service::TimeZone::load(zone, &error);
        // The clock reads the fixture's member through this, so a store must be destroyed before
        // the fixture is.
        s.wall_clock_ms = [this] { return now.load(); };
        return s;
    }
    std::unique_ptr<HistoryStore> open(const std::string &zone = "UTC") {
        // The caller owns the store. A test that reopens the file lets the first store go out of
        // scope before it opens the next.
        return std::make_unique<HistoryStore>(settings(zone));
    }
    // Follows next_from_ms from page to page until the store returns none, and joins the rows. The
    // default end is half of the largest value, which leaves room for arithmetic on it without
    // overflow.
    static std::vector<ProfileRow> all_rows(const HistoryStore &store, Resolution resolution,
                                            int64_t from = 0, int64_t to = INT64_MAX / 2,
                                            size_t page_rows = rn8209_service::kHistoryPageRows) {
        std::vector<ProfileRow> rows;
        HistoryQuery q{from, to, resolution, page_rows};
        // The bound on pages turns a store that never ends its paging into a finished loop instead
        // of a hung test.
        for (int pages = 0; pages < 100000; ++pages) {
            HistoryPage page;
            QueryFailure failure;
            EXPECT_TRUE(store.history(q, &page, &failure)) << failure.message;
            rows.insert(rows.end(), page.rows.begin(), page.rows.end());
            if (!page.next_from_ms)
                break;
            // Each page must start later than the one before it; an equal start would return the
            // same rows again.
            EXPECT_GT(*page.next_from_ms, q.from_ms);
            q.from_ms = *page.next_from_ms;
        }
        return rows;
    }
    static PulseIncrements sum_of(const std::vector<ProfileRow> &rows) {
        // The braces zero every counter before the additions.
        PulseIncrements sum{};
        for (const ProfileRow &r : rows) {
            for (size_t i = 0; i < kCounterCount; ++i)
                sum[i] += r.increments[i];
        }
        return sum;
    }
    static std::vector<HistoryEvent> all_events(const HistoryStore &store) {
        // Reads a single page, oldest first, so it suits only tests that log no more events than
        // the page limit.
        auto q = event_query(0, INT64_MAX / 2, rn8209_service::kEventPageLimit);
        rn8209_service::EventPage page;
        QueryFailure failure;
        EXPECT_TRUE(store.events(q, &page, &failure)) << failure.message;
        return page.events;
    }

    rn8209_test::LogCapture log;  // outlives every store of the test
    rn8209_test::TempDir dir{"history-store-"};
    // Atomic because the store calls the clock and may do so from another thread than the test's.
    std::atomic<int64_t> now{kJan2027};
};

// The first store is closed by its scope before the second opens, so everything read below the
// scope comes from the file and not from memory.
TEST_F(StoreTest, RowsAndEventsReadBackAsWrittenAndTheProfileResumesWhereItEnded) {
    {
        auto store = open();
        EXPECT_FALSE(store->resume_point().has_value());
        for (int i = 0; i < 10; ++i)
            store->append_row(profile_row(kJan2027 + i * kMinute, kMinute, 1000 + i * 7, 7, i));
        // The counter restarts: 0 before the row and 3 pulses in it leave the counter at 3, which
        // the resume point must report later.
        ProfileRow cleared = profile_row(kJan2027 + 10 * kMinute, kMinute, 0, 3);
        cleared.flags |= rn8209_service::kRowCleared;
        // The first value is the voltage; without it the row must read back with no voltage rather
        // than with zeros.
        cleared.values[0].reset();
        store->append_row(cleared);
        // The last row is a gap of 84 minutes, so the profile's end and its last counters come
        // from different rows.
        store->append_row(gap_row(kJan2027 + 11 * kMinute, kJan2027 + 95 * kMinute));
        // This event is 90 s into the year and the next one 5 minutes in, which sets the order
        // they are read back in, oldest first.
        HistoryEvent write = rn8209_service::make_event(
            kJan2027 + 90 * 1000, EventKind::write,
            rn8209_service::json{{"register", "CFG_21"}, {"old", 0}, {"new", 17}});
        write.client = rn8209_service::ClientIdentity{1000, 1001, 4242, "rn8209ctl"};
        store->append_event(write);
        store->append_event(rn8209_service::make_event(
            kJan2027 + 5 * kMinute, EventKind::voltage_high,
            rn8209_service::json{{"limit_v", 242.0}}, EventPhase::begin));
        ASSERT_TRUE(store->flush());
        const auto health = store->health();
        EXPECT_EQ(health.state, HistoryState::ok);
        // Ten ordinary rows, the cleared one and the gap.
        EXPECT_EQ(health.rows_written, 12u);
        EXPECT_EQ(health.events_written, 2u);
    }
    auto store = open();
    ASSERT_TRUE(store->resume_point().has_value());
    // The end time is the gap's, so a profile that resumes does not cover those 84 minutes twice.
    EXPECT_EQ(store->resume_point()->end_ms, kJan2027 + 95 * kMinute);
    EXPECT_TRUE(store->resume_point()->has_counters);
    EXPECT_EQ(store->resume_point()->counters[kImport], 3u) << "the last row with counters";

    const auto rows = all_rows(*store, Resolution::interval);
    ASSERT_EQ(rows.size(), 12u);
    // Row 3 rebuilt from its inputs: three rows of 7 pulses before it bring the counter from 1000
    // to 1021.
    const ProfileRow expected = profile_row(kJan2027 + 3 * kMinute, kMinute, 1021, 7, 3);
    EXPECT_EQ(rows[3].start_ms, expected.start_ms);
    EXPECT_EQ(rows[3].end_ms, expected.end_ms);
    EXPECT_EQ(rows[3].valid_ms, expected.valid_ms);
    EXPECT_EQ(rows[3].counters, expected.counters);
    EXPECT_EQ(rows[3].increments, expected.increments);
    EXPECT_EQ(rows[3].meter_constant, 3200);
    // Compared exactly, since a double has to come back from the file unchanged.
    EXPECT_EQ(rows[3].value(Quantity::voltage)->max, expected.value(Quantity::voltage)->max);
    // profile_row never sets a current, and a quantity that was not measured must stay absent.
    EXPECT_FALSE(rows[3].value(Quantity::current).has_value());
    EXPECT_NE(rows[10].flags & rn8209_service::kRowCleared, 0u);
    EXPECT_FALSE(rows[10].value(Quantity::voltage).has_value());
    EXPECT_TRUE(rows[11].gap());
    EXPECT_FALSE(rows[11].has_counters);

    const auto events = all_events(*store);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "write");
    EXPECT_EQ(events[0].details["new"], 17);
    ASSERT_TRUE(events[0].client.has_value());
    EXPECT_EQ(events[0].client->uid, 1000u);
    EXPECT_EQ(events[0].client->gid, 1001u);
    EXPECT_EQ(events[0].client->pid, 4242);
    EXPECT_EQ(events[0].client->process, "rn8209ctl");
    EXPECT_EQ(events[1].kind, "voltage_high");
    EXPECT_EQ(events[1].phase, EventPhase::begin);
    EXPECT_FALSE(events[1].client.has_value());
}

TEST(ClientIdentity, NamesTheProcessOfThePeer) {
    // The user and group ids are passed through as given, here two made-up ones; only the process
    // name is looked up, from the process id.
    const auto me = rn8209_service::identify_client(7, 8, getpid());
    EXPECT_EQ(me.uid, 7u);
    // The kernel's name of this process (under qemu-user, the emulator's).
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    EXPECT_EQ(me.process, comm);
    // The id is far above the largest that Linux hands out (4194304), so no process can hold it.
    // The result is an empty name and not a failure.
    EXPECT_EQ(rn8209_service::identify_client(0, 0, 0x7ffffff0).process, "") << "no such process";
}

TEST_F(StoreTest, EventsPageNewestFirstAndRefuseBadRanges) {
    auto store = open();
    // Two events share each second, as i / 2 is equal for 14 and 15. Newest first in tens, the
    // first page ends with event 15 and the second starts with 14, so a page boundary falls
    // between two equal times.
    for (int i = 0; i < 25; ++i)
        store->append_event(
            rn8209_service::make_event(kJan2027 + (i / 2) * 1000, EventKind::chip_lost));
    ASSERT_TRUE(store->flush());
    // A page of 10 makes 25 events come as 10, 10 and 5.
    auto q = event_query(kJan2027, kJan2027 + kHour, 10, true);
    std::vector<int64_t> ids;
    for (int pages = 0; pages < 10; ++pages) {
        rn8209_service::EventPage page;
        QueryFailure failure;
        ASSERT_TRUE(store->events(q, &page, &failure)) << failure.message;
        for (const HistoryEvent &e : page.events)
            ids.push_back(e.id);
        if (!page.next)
            break;
        // The cursor has to tell events of the same time apart. One that held the time alone would
        // repeat event 15 or skip event 14 at the first boundary.
        q.after = page.next;
    }
    ASSERT_EQ(ids.size(), 25u) << "every event once, across pages that split equal times";
    // Ids grow in the order of appending, so newest first means strictly falling ids; an equal
    // pair would be an event returned twice.
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_LT(ids[i], ids[i - 1]);

    rn8209_service::EventPage page;
    QueryFailure failure;
    // The end is exclusive, so a range whose start equals its end is empty and is refused as a bad
    // request instead of answered with no events.
    EXPECT_FALSE(store->events(event_query(kJan2027, kJan2027, 10), &page, &failure));
    EXPECT_EQ(failure.error, rn8209_service::QueryError::bad_request);
    EXPECT_FALSE(store->events(event_query(kJan2027, kJan2027 + 1, 0), &page, &failure));
    // One more than the largest page allowed.
    EXPECT_FALSE(store->events(event_query(kJan2027, kJan2027 + 1, 1001), &page, &failure));
    HistoryPage rows;
    EXPECT_FALSE(store->history({kJan2027 + 1, kJan2027, Resolution::day}, &rows, &failure));
    EXPECT_NE(failure.message.find("before"), std::string::npos);
    // A page of zero rows could never advance, so it is refused like the reversed range above.
    EXPECT_FALSE(store->history({kJan2027, kJan2027 + 1, Resolution::day, 0}, &rows, &failure));
    // Text and parser must agree for each resolution, since a name that did not parse back could
    // not be used in a query.
    for (Resolution r :
         {Resolution::interval, Resolution::hour, Resolution::day, Resolution::month})
        EXPECT_EQ(rn8209_service::parse_resolution(rn8209_service::resolution_text(r)), r);
    EXPECT_FALSE(rn8209_service::parse_resolution("week").has_value());
}

TEST_F(StoreTest, RowsOlderThanAMonthRollUpKeepingSumsAndExtremesAndTenYearOldOnesGo) {
    auto store = open();
    // Two rows and an event ten years less ten days old, then 35 days of one-minute rows with a
    // gap of three hours.
    const int64_t decade_ago = kJan2027 - 3653 * kDay + 10 * kDay;
    // These two rows carry 10 pulses together, the amount the total must lose once they pass the
    // retention.
    store->append_row(profile_row(decade_ago, kMinute, 0, 5));
    store->append_row(profile_row(decade_ago + kMinute, kMinute, 5, 5));
    store->append_event(rn8209_service::make_event(decade_ago, EventKind::start));
    // Continues after the 10 pulses of the old rows.
    uint32_t counter = 10;
    std::vector<ProfileRow> written;
    // The gap runs from 10:07 to 13:00 on January 3rd. It starts inside a quarter-hour slot on
    // purpose, so that one slot holds both rows and the start of the gap.
    const int64_t gap_from = kJan2027 + 2 * kDay + 10 * kHour + 7 * kMinute;
    const int64_t gap_to = kJan2027 + 2 * kDay + 13 * kHour;
    for (int i = 0; i < 35 * 1440; ++i) {
        const int64_t start = kJan2027 + i * kMinute;
        if (start >= gap_from && start < gap_to)
            continue;
        const ProfileRow r = profile_row(start, kMinute, counter, static_cast<uint32_t>(i % 9), i);
        counter += static_cast<uint32_t>(i % 9);
        written.push_back(r);
        store->append_row(r);
        // The gap is appended right after the row that ends where it starts, which keeps the rows
        // in time order without a hole.
        if (start + kMinute == gap_from)
            store->append_row(gap_row(gap_from, gap_to));
        // Regular flushes keep the queue short. Rows merged in a full queue would no longer match
        // the one-minute rows kept in written.
        if (i % 2000 == 0) {
            ASSERT_TRUE(store->flush());
        }
    }
    ASSERT_TRUE(store->flush());
    // Taken while the clock still stands at January 1st, before any of these rows is old enough to
    // be rolled up or removed.
    const PulseIncrements before = sum_of(all_rows(*store, Resolution::interval));
    ASSERT_EQ(all_events(*store).size(), 1u);

    now = kJan2027 + 35 * kDay + 5 * kHour;  // four days and five hours past the 31
    // The flush must leave the roll-up and the retention done for the new time, because the
    // queries below look at their results at once.
    ASSERT_TRUE(store->flush());
    const auto rows = all_rows(*store, Resolution::interval);
    EXPECT_EQ(sum_of(rows)[kImport], before[kImport] - 10)
        << "only the rows now ten years old went";
    EXPECT_EQ(rows.front().start_ms, kJan2027);
    // January 5th at 05:00. Rows that start here or later keep their minute; earlier ones are
    // rolled up.
    const int64_t cutoff = now - 31 * kDay;  // on a quarter hour
    // The index into written only moves forward, since both lists are in time order; each written
    // row is thus compared with at most one rolled-up row.
    size_t rolled = 0, part = 0;
    for (const ProfileRow &r : rows) {
        if (r.start_ms >= cutoff) {
            EXPECT_EQ(r.end_ms - r.start_ms, kMinute) << "kept as written";
            continue;
        }
        if (r.gap()) {
            EXPECT_EQ(r.start_ms, gap_from);
            EXPECT_EQ(r.end_ms, gap_to) << "a gap across slots is left whole";
            continue;
        }
        ++rolled;
        ASSERT_NE(r.flags & rn8209_service::kRowRolledUp, 0u) << "row at " << r.start_ms;
        // Slots are aligned to the epoch, not to the first row, so every rolled-up start is a
        // multiple of 15 minutes, also for the slot cut short at 10:07.
        EXPECT_EQ(r.start_ms % (15 * kMinute), 0);
        // The parts: the one-minute rows written within the slot.
        double lo = 1e9, hi = -1e9, weighted = 0;
        int64_t valid = 0;
        uint64_t pulses = 0;
        uint32_t last_counter = 0;
        while (part < written.size() && written[part].start_ms < r.start_ms)
            ++part;
        for (; part < written.size() && written[part].start_ms < r.end_ms; ++part) {
            const ProfileRow &w = written[part];
            lo = std::min(lo, w.value(Quantity::voltage)->min);
            hi = std::max(hi, w.value(Quantity::voltage)->max);
            // The mean is weighted by valid time. A full slot has 12 rows of 60 s and 3 of 30 s,
            // 810 s in all, and the half-valid rows count half as much.
            weighted += w.value(Quantity::voltage)->mean * static_cast<double>(w.valid_ms);
            valid += w.valid_ms;
            pulses += w.increments[kImport];
            // Ends as the counter of the slot's last row, which is what the rolled-up row must
            // carry so that counters still follow on from row to row.
            last_counter = w.counters[kImport];
        }
        EXPECT_EQ(r.increments[kImport], pulses);
        EXPECT_EQ(r.counters[kImport], last_counter);
        EXPECT_EQ(r.valid_ms, valid);
        // Extremes are copied from one of the parts and compare exactly; only the mean is computed
        // and needs a tolerance.
        EXPECT_EQ(r.value(Quantity::voltage)->min, lo);
        EXPECT_EQ(r.value(Quantity::voltage)->max, hi);
        EXPECT_NEAR(r.value(Quantity::voltage)->mean, weighted / static_cast<double>(valid), 1e-9);
    }
    // 101 hours give 404 slots. The gap touches 12 of them, from 10:00 to 12:45, and the first
    // still holds the seven rows before 10:07, which leaves 393 rolled-up rows.
    EXPECT_EQ(rolled, (4 * 24 + 5) * 4 - 12 + 1) << "one row per slot, the gap's slots aside";
    const auto events = all_events(*store);
    EXPECT_TRUE(events.empty()) << "the event now ten years old went";
}

// ---- Resolutions across daylight-saving time (Europe/Berlin) ----

class BerlinStore : public StoreTest {
  protected:
    // One-minute rows, one pulse each, from first to last.
    void fill(int64_t first, int64_t last) {
        // Each call counts from 0 again, and the counter also numbers the rows, so their voltages
        // and valid times vary with it.
        uint32_t counter = 0;
        for (int64_t t = first; t < last; t += kMinute) {
            store->append_row(profile_row(t, kMinute, counter, 1, static_cast<int>(counter)));
            ++counter;
            // Flushes at the first row and every 4000 after it, which keeps the queue short over
            // weeks of minutes.
            if ((t - first) / kMinute % 4000 == 0) {
                ASSERT_TRUE(store->flush());
            }
        }
        ASSERT_TRUE(store->flush());
    }
    ProfileRow only(Resolution resolution, int64_t from, int64_t to) {
        const auto rows = all_rows(*store, resolution, from, to);
        EXPECT_EQ(rows.size(), 1u);
        // An empty result yields a default row after the failed expectation, so the caller's
        // checks fail one by one instead of reading past the end.
        return rows.empty() ? ProfileRow{} : rows[0];
    }

    // Initialised after the base fixture's folder and clock, which it needs, and destroyed before
    // them.
    std::unique_ptr<HistoryStore> store = open("Europe/Berlin");
};

TEST_F(BerlinStore, DaysOfTheClockChangesHold23And25Hours) {
    fill(utc(2027, 3, 26), utc(2027, 3, 30));
    fill(utc(2027, 10, 29), utc(2027, 11, 2));
    // A range of one hour at noon is enough: the store returns the whole local day that it
    // touches, not the part inside the range.
    const ProfileRow spring = only(Resolution::day, utc(2027, 3, 28, 12), utc(2027, 3, 28, 13));
    // The day starts in winter time (UTC+1) at 23:00 UTC and ends in summer time (UTC+2) at 22:00
    // UTC, which is 23 hours and 1380 pulses.
    EXPECT_EQ(spring.start_ms, utc(2027, 3, 27, 23));
    EXPECT_EQ(spring.end_ms, utc(2027, 3, 28, 22));
    EXPECT_EQ(spring.increments[kImport], 23u * 60);
    const ProfileRow autumn = only(Resolution::day, utc(2027, 10, 31, 12), utc(2027, 10, 31, 13));
    // The reverse change: it starts at 22:00 UTC and ends at 23:00 UTC a day later, 25 hours and
    // 1500 pulses.
    EXPECT_EQ(autumn.start_ms, utc(2027, 10, 30, 22));
    EXPECT_EQ(autumn.end_ms, utc(2027, 10, 31, 23));
    EXPECT_EQ(autumn.increments[kImport], 25u * 60);
    // A bucket carries the counter of its last row. The second fill began 46 hours before this
    // day, so 2760 earlier pulses and the day's 1500 make 4260.
    EXPECT_EQ(autumn.counters[kImport],
              autumn.increments[kImport] + (utc(2027, 10, 30, 22) - utc(2027, 10, 29)) / kMinute);

    // Hours: 23 and 25 of them, each of 60 pulses.
    const auto spring_hours = all_rows(*store, Resolution::hour, spring.start_ms, spring.end_ms);
    const auto autumn_hours = all_rows(*store, Resolution::hour, autumn.start_ms, autumn.end_ms);
    EXPECT_EQ(spring_hours.size(), 23u);
    EXPECT_EQ(autumn_hours.size(), 25u);
    for (const auto *hours : {&spring_hours, &autumn_hours}) {
        for (const ProfileRow &h : *hours) {
            EXPECT_EQ(h.end_ms - h.start_ms, kHour);
            EXPECT_EQ(h.increments[kImport], 60u);
            // In any 60 consecutive rows 12 are numbered by a multiple of 5, so the valid time is
            // 48 + 6 = 54 minutes wherever the hour starts.
            EXPECT_EQ(h.valid_ms, 48 * kMinute + 12 * kMinute / 2) << "12 rows of half valid time";
        }
    }
    // Statistics over the bucket: the extremes of its rows.
    const auto minutes = all_rows(*store, Resolution::interval, spring.start_ms, spring.end_ms);
    // 1380 rows are more than one page holds, so this read also crosses a page boundary.
    ASSERT_EQ(minutes.size(), 23u * 60);
    double hi = 0;
    for (const ProfileRow &m : minutes)
        hi = std::max(hi, m.value(Quantity::voltage)->max);
    EXPECT_EQ(spring.value(Quantity::voltage)->max, hi);
}

TEST_F(BerlinStore, MonthsFollowTheLocalCalendar) {
    // Quarter-hour rows over March and April 2027.
    uint32_t counter = 0;
    // The rows start a day before March and end after April has ended in local time, so both
    // months are filled completely.
    for (int64_t t = utc(2027, 2, 28); t < utc(2027, 5, 1); t += 15 * kMinute)
        store->append_row(profile_row(t, 15 * kMinute, counter++, 1));
    ASSERT_TRUE(store->flush());
    // The range begins and ends inside a month, yet both months must come back whole.
    const auto months = all_rows(*store, Resolution::month, utc(2027, 3, 10), utc(2027, 4, 10));
    ASSERT_EQ(months.size(), 2u);
    EXPECT_EQ(months[0].start_ms, utc(2027, 2, 28, 23));
    EXPECT_EQ(months[0].end_ms, utc(2027, 3, 31, 22));
    // March loses an hour to the clock change, four quarter-hour rows: 2976 - 4 = 2972.
    EXPECT_EQ(months[0].increments[kImport], 31u * 96 - 4);
    EXPECT_EQ(months[1].start_ms, utc(2027, 3, 31, 22));
    EXPECT_EQ(months[1].increments[kImport], 30u * 96);
}

TEST_F(BerlinStore, AGapIsSplitAmongTheBucketsItSpansAndAConstantChangeSplitsItsBucket) {
    store->append_row(profile_row(utc(2027, 6, 1, 8), kHour, 0, 100));
    // The gap ends at 09:00 local time on June 4th. It covers June 2nd and 3rd entirely and parts
    // of the 1st and the 4th.
    store->append_row(gap_row(utc(2027, 6, 1, 9), utc(2027, 6, 4, 7)));
    ProfileRow recalibrated = profile_row(utc(2027, 6, 4, 7), kHour, 0, 10);
    // Pulses at different constants cannot be added: 10 pulses at 1000 per kWh are 0.01 kWh, while
    // 20 at 3200 are 0.00625 kWh. The bucket must therefore split where the constant changes.
    recalibrated.meter_constant = 1000;
    store->append_row(recalibrated);
    store->append_row(profile_row(utc(2027, 6, 4, 8), kHour, 10, 20));
    ASSERT_TRUE(store->flush());
    const auto days = all_rows(*store, Resolution::day, utc(2027, 6, 1), utc(2027, 6, 5));
    // June 1st, two days of gap, and June 4th twice, once for each constant.
    ASSERT_EQ(days.size(), 5u);
    // A day with some counted rows is not a gap, even though a gap fills the rest of it.
    EXPECT_FALSE(days[0].gap());
    EXPECT_EQ(days[0].increments[kImport], 100u);
    for (int d = 1; d <= 2; ++d) {
        EXPECT_TRUE(days[d].gap());
        EXPECT_FALSE(days[d].has_counters);
        // In summer time a local day starts at 22:00 UTC of the day before, so days[1] is June
        // 2nd, from 22:00 UTC on the 1st.
        EXPECT_EQ(days[d].start_ms, utc(2027, 6, d, 22));
        EXPECT_EQ(days[d].end_ms, utc(2027, 6, d + 1, 22));
    }
    // June 4th: the gap's end and a row at 1000 pulses/kWh, then one at 3200.
    EXPECT_EQ(days[3].meter_constant, 1000);
    EXPECT_EQ(days[3].increments[kImport], 10u);
    EXPECT_EQ(days[3].start_ms, utc(2027, 6, 3, 22));
    EXPECT_EQ(days[4].meter_constant, 3200);
    EXPECT_EQ(days[4].increments[kImport], 20u);
    // The second part starts where the constant changed and still ends at the local midnight,
    // although its only row ends at 09:00 UTC.
    EXPECT_EQ(days[4].start_ms, utc(2027, 6, 4, 8));
    EXPECT_EQ(days[4].end_ms, utc(2027, 6, 4, 22));
}

TEST_F(BerlinStore, AHugeRangeComesInPagesThatHoldEveryRowOnce) {
    fill(utc(2027, 7, 1), utc(2027, 8, 1));
    // Ten years asked for at once: pages of at most 1000 rows.
    HistoryPage page;
    QueryFailure failure;
    ASSERT_TRUE(
        store->history({utc(2020, 1, 1), utc(2030, 1, 1), Resolution::interval}, &page, &failure));
    // The page is cut at its limit and next_from_ms says where to go on, so a wide range cannot
    // produce an answer of unbounded size.
    EXPECT_EQ(page.rows.size(), 1000u);
    ASSERT_TRUE(page.next_from_ms.has_value());
    const auto rows = all_rows(*store, Resolution::interval, utc(2020, 1, 1), utc(2030, 1, 1));
    ASSERT_EQ(rows.size(), 31u * 1440);
    // Together with the count, touching neighbours prove that no row was skipped or repeated at
    // any of the page boundaries.
    for (size_t i = 1; i < rows.size(); ++i)
        ASSERT_EQ(rows[i].start_ms, rows[i - 1].end_ms);
    // Hours in pages of 100: 744 of them.
    const auto hours = all_rows(*store, Resolution::hour, utc(2027, 6, 1), utc(2027, 9, 1), 100);
    // 744 hours take eight pages here, so buckets are also paged without being cut or counted
    // twice; the pulse total below would show either.
    ASSERT_EQ(hours.size(), 31u * 24);
    EXPECT_EQ(sum_of(hours)[kImport], 31u * 1440);
    // Days over a decade: the empty years cost nothing.
    const auto days = all_rows(*store, Resolution::day, utc(2020, 1, 1), utc(2030, 1, 1));
    EXPECT_EQ(days.size(), 32u) << "31 local days of July and the first two hours of August 1st";
}

// ---- Files that go wrong ----

size_t count_containing(const std::vector<std::string> &texts, const std::string &part) {
    // Counts the texts that contain the part, not its occurrences, so a message that names it
    // twice counts once.
    size_t n = 0;
    for (const auto &t : texts)
        n += t.find(part) != std::string::npos ? 1 : 0;
    return n;
}

std::vector<std::string> moved_aside_files(const rn8209_test::TempDir &dir) {
    std::vector<std::string> names;
    for (const auto &name : dir.names()) {
        // The year in the name comes from the test's clock. A write-ahead log moved along with its
        // database is left out, so that the count is one per database.
        if (name.find("history.db.damaged-2027") == 0 && name.find("-wal") == std::string::npos)
            names.push_back(name);
    }
    return names;
}

struct Damage {
    // Names the test case and also tells the test whether a real database must be written first.
    const char *name;
    std::function<void(const std::string &path)> make;
    // Part of the text, so that the rest of the message may change without failing the test.
    const char *reason;  // part of the health record's reason
};

class DamagedFiles : public StoreTest, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedFiles, AreMovedAsideReportedAndReplacedByAFreshDatabase) {
    if (std::string(GetParam().name) == "TruncatedDatabase") {
        // A real database of many pages, closed, then cut in half.
        auto store = open();
        for (int i = 0; i < 5000; ++i)
            store->append_row(profile_row(kJan2027 + i * kMinute, kMinute, 0, 1, i));
        ASSERT_TRUE(store->flush());
    }
    GetParam().make(dir.file("history.db"));
    // Read before the store opens the file, as the reference for the check that the moved file
    // still has the same bytes.
    const std::string damaged = rn8209_test::read_text(dir.file("history.db"));
    // Opening does all the work: by the time the constructor returns, the damaged file has its new
    // name and the health record tells where it is.
    auto store = open();
    const auto health = store->health();
    EXPECT_EQ(health.state, HistoryState::moved_aside);
    EXPECT_NE(health.reason.find(GetParam().reason), std::string::npos) << health.reason;
    const auto moved = moved_aside_files(dir);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(health.moved_to, dir.file(moved[0]));
    EXPECT_EQ(rn8209_test::read_text(health.moved_to), damaged) << "moved, not touched";
    // Exactly one log message, so that the operator is told but not flooded.
    EXPECT_EQ(count_containing(log.texts(), "moved aside to " + health.moved_to), 1u);
    // Nothing may be resumed from the damaged file: the fresh database begins a new profile.
    EXPECT_FALSE(store->resume_point().has_value());

    store->append_row(profile_row(kJan2027, kMinute, 0, 4));
    ASSERT_TRUE(store->flush());
    EXPECT_EQ(all_rows(*store, Resolution::interval).size(), 1u);
    const auto events = all_events(*store);
    // The test appended no event itself; the store records the move on its own in the fresh
    // database.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "database_moved_aside");
    EXPECT_EQ(events[0].details["moved_to"], health.moved_to);
}

void write_text(const std::string &path, const std::string &text) {
    rn8209_test::write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

INSTANTIATE_TEST_SUITE_P(History, DamagedFiles,
                         testing::Values(Damage{"GarbageBytes",
                                                [](const std::string &path) {
                                                    // No SQLite header at all, so SQLite refuses the
                                                    // file as such.
                                                    write_text(path, std::string(8192, '\x5a') +
                                                                         "not a database at all");
                                                },
                                                "not a database"},
                                         Damage{"TruncatedDatabase",
                                                [](const std::string &path) {
                                                    // The header stays intact and only later pages are
                                                    // lost, so the damage is not visible from the first
                                                    // bytes.
                                                    std::filesystem::resize_file(
                                                        path, std::filesystem::file_size(path) / 2);
                                                },
                                                "malformed"},
                                         Damage{"AnotherProgramsDatabase",
                                                [](const std::string &path) {
                                                    // A healthy SQLite file with a foreign table. SQLite
                                                    // itself reports no error here, so the store has to
                                                    // recognise that the schema is not its own.
                                                    sqlite3 *db = nullptr;
                                                    sqlite3_open(path.c_str(), &db);
                                                    sqlite3_exec(
                                                        db, "CREATE TABLE contacts (name TEXT)",
                                                        nullptr, nullptr, nullptr);
                                                    sqlite3_close(db);
                                                },
                                                "not a history database"}),
                         rn8209_test::CaseName());

// Runs body in a forked child, as uid 65534 when the test runs as root (root ignores modes);
// its assertions print as usual and its exit code carries whether one failed. 77: skipped.
int in_child(bool unprivileged, const std::function<void()> &body) {
    // Only the calling thread exists in a forked child, so the tests open their stores inside the
    // body and never before the fork.
    const pid_t pid = fork();
    if (pid == 0) {
        // Groups go first and the user last, because a process that has given up root may no
        // longer change its groups.
        if (unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        body();
        // _exit runs no destructors, so the fixture and its folder are torn down once, by the
        // parent. Failures recorded in the child reach the parent only through this code.
        _exit(testing::Test::HasFailure() ? 1 : (testing::Test::IsSkipped() ? 77 : 0));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which differs from success, a failed assertion, a
    // failed change of user and a skip.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class UnwritableFiles : public StoreTest {
  protected:
    // Lets the unprivileged child create files in a folder that root made.
    void SetUp() override { chmod(dir.path().c_str(), 0777); }
};

TEST_F(UnwritableFiles, AReadOnlyFileAnswersQueriesAndTakesWritesOnceWritableAgain) {
    EXPECT_EQ(in_child(true,
                       [&] {
                           {
                               auto store = open();
                               store->append_row(profile_row(kJan2027, kMinute, 0, 5));
                               ASSERT_TRUE(store->flush());
                           }
                           // Changed only after the store above has closed, so the next one meets
                           // the mode when it opens the file.
                           ASSERT_EQ(chmod(dir.file("history.db").c_str(), 0444), 0);
                           auto store = open();
                           auto health = store->health();
                           EXPECT_EQ(health.state, HistoryState::read_only);
                           EXPECT_NE(health.reason.find("read-only"), std::string::npos)
                               << health.reason;
                           EXPECT_EQ(all_rows(*store, Resolution::interval).size(), 1u);
                           EXPECT_TRUE(store->resume_point().has_value());

                           store->append_row(profile_row(kJan2027 + kMinute, kMinute, 5, 5));
                           // The row cannot be written, so flush reports it; the row stays queued,
                           // as the health record shows next.
                           EXPECT_FALSE(store->flush());
                           health = store->health();
                           EXPECT_EQ(health.state, HistoryState::read_only);
                           EXPECT_EQ(health.rows_queued, 1u);

                           ASSERT_EQ(chmod(dir.file("history.db").c_str(), 0644), 0);
                           // The same store must find the file writable again by itself, without
                           // being reopened, and write the row it kept.
                           EXPECT_TRUE(store->flush());
                           EXPECT_EQ(store->health().state, HistoryState::ok);
                           EXPECT_EQ(all_rows(*store, Resolution::interval).size(), 2u);
                       }),
              0);
}

TEST_F(UnwritableFiles, AFullQueueMergesRowsKeepingSumsAndCountsDroppedEvents) {
    EXPECT_EQ(
        in_child(true,
                 [&] {
                     const std::string folder = dir.file("state");
                     // The child owns the folder but may not create files in it, so the database
                     // cannot be opened at all, unlike the read-only case, where queries still
                     // work.
                     ASSERT_EQ(mkdir(folder.c_str(), 0555), 0);
                     HistorySettings s = settings();
                     s.path = folder + "/history.db";
                     // Small capacities, so that two days of rows overflow the queue many times
                     // over.
                     s.row_queue_capacity = 64;
                     s.event_queue_capacity = 16;
                     HistoryStore store(s);
                     // The constructor succeeds despite the failure and leaves the store taking
                     // rows, so a caller can go on without a database.
                     EXPECT_EQ(store.health().state, HistoryState::write_failing);
                     EXPECT_NE(store.health().reason.find("cannot open"), std::string::npos)
                         << store.health().reason;
                     QueryFailure failure;
                     HistoryPage page;
                     EXPECT_FALSE(store.history({0, 1, Resolution::interval}, &page, &failure));
                     EXPECT_EQ(failure.error, rn8209_service::QueryError::unavailable);

                     // Two days of one-minute rows while nothing can be written. The first
                     // is the writer's failed batch, which waits beside the queue.
                     uint64_t appended = 0;
                     for (int i = 0; i < 2 * 1440; ++i) {
                         store.append_row(profile_row(kJan2027 + i * kMinute, kMinute, 0,
                                                      static_cast<uint32_t>(i % 13 + 1), i));
                         // Between 1 and 13 pulses, never 0, so the loss of any single row would
                         // show in the sum.
                         appended += static_cast<uint64_t>(i % 13 + 1);
                         // Flushing after the first row pins down which rows the writer holds.
                         // Otherwise the counts below would depend on when it took its batch.
                         if (i == 0) {
                             EXPECT_FALSE(store.flush());
                         }
                     }
                     // 40 events for 16 places: 24 are dropped. Events cannot be merged like rows,
                     // so they are counted instead.
                     for (int i = 0; i < 40; ++i)
                         store.append_event(
                             rn8209_service::make_event(kJan2027 + i * 1000, EventKind::chip_lost));
                     EXPECT_FALSE(store.flush());
                     auto health = store.health();
                     EXPECT_EQ(health.rows_queued, 64u + 1) << "the queue and the failed batch";
                     // Of 2880 rows, 64 remain in the queue and one in the batch; each of the
                     // other 2815 was joined to another row.
                     EXPECT_EQ(health.rows_merged, 2u * 1440 - 64 - 1);
                     EXPECT_EQ(health.events_dropped, 24u);

                     ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
                     EXPECT_TRUE(store.flush());
                     health = store.health();
                     EXPECT_EQ(health.state, HistoryState::ok);
                     const auto rows = all_rows(store, Resolution::interval);
                     EXPECT_EQ(sum_of(rows)[kImport], appended) << "every pulse kept";
                     EXPECT_LE(rows.size(), 64u + 256u);
                     // Merging may only join neighbours; joining distant rows would leave holes or
                     // overlaps here.
                     for (size_t i = 1; i < rows.size(); ++i)
                         EXPECT_EQ(rows[i].start_ms, rows[i - 1].end_ms);
                     size_t merged = 0;
                     for (const ProfileRow &r : rows)
                         merged += (r.flags & rn8209_service::kRowMerged) != 0 ? 1 : 0;
                     EXPECT_GT(merged, 0u);
                     const auto events = all_events(store);
                     // The 16 events that were kept and one that the store adds to report the
                     // loss.
                     ASSERT_EQ(events.size(), 17u);
                     EXPECT_EQ(events.back().kind, "events_dropped");
                     EXPECT_EQ(events.back().details["count"], 24);
                 }),
        0);
}

TEST_F(UnwritableFiles, AFullDiskFailsWritesWithoutBlockingAndRecoversEveryRow) {
    // The child keeps its privileges here, because mounting needs root.
    const int code = in_child(false, [&] {
        // A 1 MiB file system of our own, in a mount namespace of this child only.
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "needs root to mount a small file system";
        // The small file system now covers the test's folder, so the database is created on it. It
        // disappears with the child's mount namespace.
        auto store = open();
        store->append_row(profile_row(kJan2027, kMinute, 0, 1));
        ASSERT_TRUE(store->flush());
        // Fill the disk.
        const std::string filler = dir.file("filler");
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        const std::vector<char> block(4096, 'x');
        // Writes until the disk takes no more; a partial write is still progress and the loop goes
        // on to the next block.
        while (write(fd, block.data(), block.size()) > 0) {
        }
        // Closed now because unlinking frees the space only once no descriptor holds the file
        // open.
        close(fd);
        // Starts at 1 for the row written before the disk was full; the 2999 rows of 3 pulses
        // below bring it to 8998.
        uint64_t appended = 1;
        for (int i = 1; i < 3000; ++i) {
            store->append_row(profile_row(kJan2027 + i * kMinute, kMinute, 0, 3, i));
            appended += 3;
        }
        EXPECT_FALSE(store->flush());
        const auto health = store->health();
        EXPECT_EQ(health.state, HistoryState::write_failing);
        // SQLite's message for this error says that the database or disk is full.
        EXPECT_NE(health.reason.find("full"), std::string::npos) << health.reason;

        unlink(filler.c_str());
        // One flush after space returns must write the whole backlog, with no pulse lost or
        // counted twice.
        EXPECT_TRUE(store->flush());
        EXPECT_EQ(store->health().state, HistoryState::ok);
        EXPECT_EQ(sum_of(all_rows(*store, Resolution::interval))[kImport], appended);
    });
    // A skip inside the child ends only the child's body, so the parent has to repeat it from the
    // exit code.
    if (code == 77)
        GTEST_SKIP() << "needs root to mount a small file system";
    EXPECT_EQ(code, 0);
}

}  // namespace
