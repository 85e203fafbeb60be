// The meter's history: a month of one-minute rows queried at each resolution; the database's
// size (a row of one minute, a rolled-up row of 15 minutes, and what a year adds); opening and
// checking a database that holds a year; and the chip thread's share (the aggregation of one
// rotation, a row handed to the store, the day and month energies asked once per rotation).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "service/energy_periods.h"
#include "service/history_store.h"
#include "service/profile_aggregator.h"
#include "tests/support/temp_dir.h"

namespace {

using rn8209_service::counter_index;
using rn8209_service::CounterField;
using rn8209_service::HistoryPage;
using rn8209_service::HistoryQuery;
using rn8209_service::HistoryStore;
using rn8209_service::ProfileRow;
using rn8209_service::Quantity;
using rn8209_service::Resolution;

constexpr int64_t kMinute = 60 * 1000;
constexpr int64_t kDay = 24 * 60 * kMinute;
constexpr int64_t kMonth = 31 * kDay;
constexpr int64_t kYear = 365 * kDay;
constexpr int64_t kJuly2027 = 1814313600000;  // 2027-07-01 00:00 UTC

// A household's row: about 1 kW, its reactive energy in quadrant I, in the tariff of the hour.
class RowMaker {
  public:
    // Rows must be asked for in time order from one maker: counters_ runs on from call to call, so
    // each row's readings continue those of the row before.
    ProfileRow next(int64_t start, int64_t length) {
        ProfileRow r;
        r.start_ms = start;
        r.end_ms = start + length;
        r.valid_ms = length;
        r.has_counters = true;
        r.meter_constant = 3200;
        // The hour is taken in UTC, not in the store's zone. Hours 7 to 21 count in tariff block
        // 1, the others in block 2.
        const int64_t hour = start / (60 * kMinute) % 24;
        const size_t tariff = hour >= 7 && hour < 22 ? 1 : 2;
        // 40 to 68 pulses a minute, by the hour. At hour 12 it is 40 + 2 * 7 = 54, which at 3200
        // pulses per kWh is 54 * 60 / 3200, about 1.01 kW; a 15-minute row then holds 810 active
        // and 162 reactive pulses. The length is divided in whole minutes, so a row shorter than
        // one minute would hold none.
        const uint64_t active = static_cast<uint64_t>(length / kMinute) * (40 + hour % 5 * 7);
        const uint64_t reactive = active / 5;
        // Every pulse is booked twice, in block 0 and in the block of the tariff, so block 0's
        // increments equal the sum of the tariff blocks' increments.
        for (size_t block : {size_t{0}, tariff}) {
            for (auto [field, pulses] : {std::pair{CounterField::import_active, active},
                                         std::pair{CounterField::import_reactive, reactive},
                                         std::pair{CounterField::quadrant_1_reactive, reactive}}) {
                const size_t i = counter_index(block, field);
                r.increments[i] = pulses;
                counters_[i] += static_cast<uint32_t>(pulses);
            }
        }
        // Copied after the loop has added the increments: these are the readings at the row's end,
        // not at its start.
        r.counters = counters_;
        // 0 to 16, changing with the minute, so neighbouring rows do not hold identical values.
        // The three figures of each quantity stay in ascending order even at 16: the voltage's
        // first is then 229, still below 229.5.
        const double wobble = static_cast<double>(start / kMinute % 17);
        r.value(Quantity::voltage) = rn8209_service::ValueStats{225 + wobble / 4, 229.5, 233.1};
        r.value(Quantity::current) = rn8209_service::ValueStats{0.8, 4.6 + wobble / 10, 19.2};
        r.value(Quantity::active_power) = rn8209_service::ValueStats{180, 1050 + wobble, 4400};
        r.value(Quantity::frequency) = rn8209_service::ValueStats{49.97, 50.0, 50.03};
        return r;
    }

  private:
    rn8209_service::PulseCounters counters_{1200000, 0, 240000, 0, 240000};
};

rn8209_service::HistorySettings settings(const std::string &path, int64_t now) {
    rn8209_service::HistorySettings s;
    s.path = path;
    std::string error;
    s.zone = *rn8209_service::TimeZone::load("Europe/Berlin", &error);
    // The store's clock stands still at now, whatever the day of the run.
    s.wall_clock_ms = [now] { return now; };
    return s;
}

// Fills the half-open span from..to, so a following call can start at to without a duplicate row.
// append_row only queues; the flush at the first row and at every 2000th after it keeps the queue
// short, and the last one writes the remainder.
void append(HistoryStore &store, RowMaker &maker, int64_t from, int64_t to, int64_t length) {
    for (int64_t t = from; t < to; t += length) {
        store.append_row(maker.next(t, length));
        if ((t - from) / length % 2000 == 0)
            store.flush();
    }
    store.flush();
}

// Gives 0 if the file cannot be read. Only the file at path is counted, so callers measure after
// the store's scope has closed.
int64_t file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// A month of one-minute rows, built once.
struct MonthDatabase {
    MonthDatabase() {
        store = std::make_unique<HistoryStore>(settings(dir.file("history.db"), kJuly2027));
        RowMaker maker;
        append(*store, maker, kJuly2027, kJuly2027 + kMonth, kMinute);
    }
    // Declared before store: the directory exists when the constructor opens the database, and is
    // removed only after the store has closed.
    rn8209_test::TempDir dir{"history-bench-"};
    std::unique_ptr<HistoryStore> store;
};

// Built at the first call and then shared by the benchmarks that use it. They call it ahead of
// their timed loops, so the building is not in their figures.
MonthDatabase &month_database() {
    static MonthDatabase db;
    return db;
}

void BM_QueryAMonthOfMinuteRows(benchmark::State &state) {
    const auto resolution = static_cast<Resolution>(state.range(0));
    HistoryStore &store = *month_database().store;
    size_t rows = 0, pages = 0;
    for (auto _ : state) {
        // Reset for each pass, so the counters report one walk through the month and not the sum
        // of all iterations.
        rows = pages = 0;
        HistoryQuery q{kJuly2027, kJuly2027 + kMonth, resolution};
        for (;;) {
            HistoryPage page;
            rn8209_service::QueryFailure failure;
            if (!store.history(q, &page, &failure)) {
                state.SkipWithError(failure.message.c_str());
                return;
            }
            rows += page.rows.size();
            ++pages;
            if (!page.next_from_ms)
                break;
            // The next page starts where this one says it stopped; a page without next_from_ms is
            // the last.
            q.from_ms = *page.next_from_ms;
        }
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["pages"] = static_cast<double>(pages);
    state.SetLabel(std::string(rn8209_service::resolution_text(resolution)) +
                   ": all pages of 44,640 stored rows");
}
BENCHMARK(BM_QueryAMonthOfMinuteRows)
    ->DenseRange(0, 3)
    ->ArgName("resolution")
    ->Unit(benchmark::kMillisecond);

// The file's size with 31 days of one-minute rows, then with a year of 15-minute roll-ups
// added; from these, bytes per row and what a year of history takes.
void BM_DatabaseSize(benchmark::State &state) {
    int64_t month_bytes = 0, year_bytes = 0;
    for (auto _ : state) {
        rn8209_test::TempDir dir("history-size-");
        const std::string path = dir.file("history.db");
        // One maker for both stores, so the minute rows' counters continue from the year's.
        RowMaker maker;
        {
            HistoryStore store(settings(path, kJuly2027 + kYear + kMonth));
            append(store, maker, kJuly2027, kJuly2027 + kYear, 15 * kMinute);
        }
        year_bytes = file_size(path);
        {
            HistoryStore store(settings(path, kJuly2027 + kYear + kMonth));
            append(store, maker, kJuly2027 + kYear, kJuly2027 + kYear + kMonth, kMinute);
        }
        // Only the growth since the year was written, while year_bytes is the whole file with its
        // fixed parts.
        month_bytes = file_size(path) - year_bytes;
    }
    // 31 days make 44,640 minute rows; the year makes 365 * 96 = 35,040 quarter-hour rows.
    const double minute_rows = static_cast<double>(kMonth / kMinute);
    const double quarter_rows = static_cast<double>(kYear / (15 * kMinute));
    state.counters["bytes_per_minute_row"] = static_cast<double>(month_bytes) / minute_rows;
    state.counters["bytes_per_15min_row"] = static_cast<double>(year_bytes) / quarter_rows;
    state.counters["MiB_31_days_of_minutes"] = static_cast<double>(month_bytes) / (1 << 20);
    state.counters["MiB_per_year_rolled_up"] = static_cast<double>(year_bytes) / (1 << 20);
    // Extrapolated, not measured: one month of minute rows plus ten times the year's file.
    state.counters["MiB_after_10_years"] =
        static_cast<double>(month_bytes + 10 * year_bytes) / (1 << 20);
    state.SetLabel("one-minute rows for 31 days, then 15-minute rows for 10 years");
}
BENCHMARK(BM_DatabaseSize)->Iterations(1)->Unit(benchmark::kSecond);

// Opening a year of 15-minute rows and a month of minutes: the quick check runs at start.
void BM_OpenAndCheckAYearDatabase(benchmark::State &state) {
    rn8209_test::TempDir dir("history-open-");
    const std::string path = dir.file("history.db");
    {
        RowMaker maker;
        HistoryStore store(settings(path, kJuly2027 + kYear + kMonth));
        append(store, maker, kJuly2027, kJuly2027 + kYear, 15 * kMinute);
        append(store, maker, kJuly2027 + kYear, kJuly2027 + kYear + kMonth, kMinute);
    }
    // The store is also destroyed inside the loop, so each iteration times opening, resume_point
    // and closing together.
    for (auto _ : state) {
        HistoryStore store(settings(path, kJuly2027 + kYear + kMonth));
        benchmark::DoNotOptimize(store.resume_point());
    }
    state.counters["MiB"] = static_cast<double>(file_size(path)) / (1 << 20);
}
BENCHMARK(BM_OpenAndCheckAYearDatabase)->Unit(benchmark::kMillisecond);

// ---- The chip thread's share, per rotation ----

void BM_AggregateOneRotation(benchmark::State &state) {
    rn8209_service::ProfileAggregator aggregator(std::chrono::seconds(60), std::nullopt);
    std::vector<ProfileRow> rows;
    rn8209_service::RotationSample sample;
    sample.valid = true;
    sample.value(Quantity::voltage) = 230.0;
    sample.value(Quantity::current) = 5.0;
    sample.value(Quantity::active_power) = 1150.0;
    sample.value(Quantity::frequency) = 50.0;
    sample.counters = rn8209_service::PulseCounters{};
    sample.meter_constant = 3200;
    int64_t t = kJuly2027;
    for (auto _ : state) {
        // Time must advance for intervals to close: 60 s / 1.7 s is about 35 rotations to a row.
        t += 1700;  // a rotation at the link's fixed pacing
        sample.time_ms = t;
        (*sample.counters)[0] += 2;
        aggregator.add(sample, rows);
        // Emptied each time so finished rows do not pile up over the run; the vector keeps its
        // capacity.
        rows.clear();
    }
    state.SetLabel("one sample; a row every 35 rotations");
}
BENCHMARK(BM_AggregateOneRotation);

void BM_AppendARow(benchmark::State &state) {
    rn8209_test::TempDir dir("history-append-");
    HistoryStore store(settings(dir.file("history.db"), kJuly2027));
    RowMaker maker;
    // Built once outside the loop, so making the row is not timed.
    const ProfileRow row = maker.next(kJuly2027, kMinute);
    for (auto _ : state)
        store.append_row(row);
    // After the loop, so waiting for the writer is not timed either.
    store.flush();
    state.SetLabel("the chip thread's cost: the queue only, the writer thread does SQLite");
}
// A fixed count bounds how many rows can queue up.
BENCHMARK(BM_AppendARow)->Iterations(4000);

void BM_DayAndMonthEnergies(benchmark::State &state) {
    rn8209_service::EnergyPeriods periods(month_database().store->zone());
    rn8209_service::QueryFailure failure;
    // Half a day before the stored month ends, so the current day has rows on both sides of now.
    const int64_t now = kJuly2027 + kMonth - kDay / 2;
    // The database is read here, once; the loop times at() alone.
    if (!periods.load(*month_database().store, now, &failure)) {
        state.SkipWithError(failure.message.c_str());
        return;
    }
    RowMaker maker;
    // The open interval straddles now, from 30 s before it to 30 s after.
    const ProfileRow open = maker.next(now - kMinute / 2, kMinute);
    for (auto _ : state)
        benchmark::DoNotOptimize(periods.at(now, &open));
    state.SetLabel("today, yesterday, this and last month with the open interval");
}
BENCHMARK(BM_DayAndMonthEnergies);

}  // namespace

BENCHMARK_MAIN();
