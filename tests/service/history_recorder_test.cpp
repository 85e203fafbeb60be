// The history through the daemon's wiring: the meter on the in-process emulated chip in virtual
// time, observed by the recorder, which writes a real SQLite file through the history store.
// The profile's increments against the driver's counters over load changes, a tariff switch, a
// clear asked through the API, a stop, a gap and a restart; the day and month energies across
// the clock changes of Europe/Berlin; each event from its real cause with its client; a
// database damaged while the meter runs, and one that is read-only.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "meter_harness.h"
#include "service/api.h"
#include "service/history_recorder.h"
#include "service/history_store.h"
#include "service/tariff_schedule.h"
#include "support/case_name.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using rn8209_service::counter_index;
using rn8209_service::CounterField;
using rn8209_service::HistoryEvent;
using rn8209_service::kCounterCount;
using rn8209_service::ProfileRow;
using rn8209_service::PulseCounters;
using rn8209_service::PulseIncrements;
using rn8209_service::Resolution;
using rn8209_test::MeterHarness;

constexpr double kMeterConstant = 3200.0;
constexpr int64_t kHourMs = 3600 * 1000;
constexpr size_t kImport = counter_index(0, CounterField::import_active);

double kwh(uint64_t pulses) {
    return static_cast<double>(pulses) / kMeterConstant;
}

int64_t utc_ms(int64_t year, unsigned month, unsigned day, int64_t hour = 0) {
    return rn8209_service::days_from_civil({year, month, day}) * 86400000 + hour * kHourMs;
}

class Recorded : public testing::Test {
  protected:
    rn8209_service::HistorySettings store_settings() const {
        rn8209_service::HistorySettings s;
        s.path = dir.file("history.db");
        std::string error;
        s.zone = *rn8209_service::TimeZone::load(zone, &error);
        s.wall_clock_ms = &MeterHarness::wall_ms;
        return s;
    }
    // The daemon's history on the harness's meter, as rn8209d wires it at its start.
    void open() {
        store.emplace(store_settings());
        rn8209_service::RecorderSettings r;
        r.profile_interval = interval;
        r.current_limit_a = 40;
        r.wall_clock_ms = &MeterHarness::wall_ms;
        recorder.emplace(*h.meter, &*store, r);
        h.meter->set_observer(&*recorder);
        recorder->start(rn8209_service::json{{"version", "test"}});
    }
    // The daemon stops: the meter, then its history.
    void stop() {
        h.meter->shut_down();
        recorder->finish(rn8209_service::json{{"signal", "SIGTERM"}});
        h.meter->set_observer(nullptr);
        recorder.reset();
        store.reset();
    }
    PulseCounters counters() const {
        return rn8209_service::counters_of(h.meter->counted_energy_counters()->pulses);
    }
    // Runs one request as the test's own process (root or the daemon's user: an admin) through
    // the API, to its answer.
    nlohmann::json ask(const std::string &line) {
        nlohmann::json answer;
        rn8209_service::WatchStart watch;
        const rn8209_service::Peer peer{1, getuid(), getgid(), true, getpid()};
        rn8209_service::handle_request(
            *h.meter, peer, line,
            [&](std::string text, bool) { answer = nlohmann::json::parse(text); }, &watch);
        for (int i = 0; i < 100 && answer.is_null(); ++i)
            h.meter->tick();
        return answer;
    }
    std::vector<ProfileRow> rows(const rn8209_service::HistoryStore &from, Resolution resolution,
                                 int64_t from_ms = 0, int64_t to_ms = INT64_MAX / 4) const {
        std::vector<ProfileRow> out;
        rn8209_service::HistoryQuery q{from_ms, to_ms, resolution};
        for (;;) {
            rn8209_service::HistoryPage page;
            rn8209_service::QueryFailure failure;
            EXPECT_TRUE(from.history(q, &page, &failure)) << failure.message;
            out.insert(out.end(), page.rows.begin(), page.rows.end());
            if (!page.next_from_ms)
                return out;
            q.from_ms = *page.next_from_ms;
        }
    }
    static std::vector<HistoryEvent> events(const rn8209_service::HistoryStore &from) {
        rn8209_service::EventQuery q;
        q.to_ms = INT64_MAX / 4;
        q.limit = 1000;
        rn8209_service::EventPage page;
        rn8209_service::QueryFailure failure;
        EXPECT_TRUE(from.events(q, &page, &failure)) << failure.message;
        return page.events;
    }
    static PulseIncrements sum_of(const std::vector<ProfileRow> &rows) {
        PulseIncrements sum{};
        for (const ProfileRow &r : rows) {
            for (size_t i = 0; i < kCounterCount; ++i)
                sum[i] += r.increments[i];
        }
        return sum;
    }

    rn8209_test::LogCapture log;
    rn8209_test::TempDir dir{"history-recorder-"};
    std::string zone = "UTC";
    std::chrono::seconds interval{60};
    MeterHarness h{MeterHarness::with_tariffs()};
    std::optional<rn8209_service::HistoryStore> store;
    std::optional<rn8209_service::HistoryRecorder> recorder;
};

TEST_F(Recorded, IncrementsAddUpToTheCountersOverLoadsATariffSwitchAClearAStopAGapAndARestart) {
    h.wall_offset = std::chrono::hours(6) + std::chrono::minutes(40);  // Monday 06:40
    open();
    ASSERT_TRUE(h.start_calibrated());
    h.rotations(1);  // the profile's first reading
    const PulseCounters first = counters();
    h.apply(230.0, 20.0, 30.0);
    h.run_for(25 * 60);  // past 07:00: tariff 2, then 1
    h.apply(215.0, 45.0, 0.0);
    h.run_for(5 * 60);
    h.rotations(1);
    // Read by a job queued right before the clear's, so that no rotation comes between them.
    PulseCounters before_clear{};
    h.meter->post([&](rn8209_service::Meter &) { before_clear = counters(); });
    const nlohmann::json cleared = ask(R"({"cmd":"clear_energy","confirm":true})");
    ASSERT_EQ(cleared["ok"], true) << cleared.dump();
    h.run_for(3 * 60);
    // A stop, five minutes without a daemon (the chip counts on), and a start from the file.
    stop();
    kernel_clock_advance_ns(300ull * 1000000000ull);
    h.make_meter();
    open();
    h.meter->start_up();
    h.run_for(5 * 60);
    const PulseCounters last = counters();
    const auto snapshot = h.meter->snapshot();
    stop();

    store.emplace(store_settings());
    const std::vector<ProfileRow> profile = rows(*store, Resolution::interval);
    const PulseIncrements sum = sum_of(profile);
    for (size_t i = 0; i < kCounterCount; ++i)
        EXPECT_EQ(sum[i], uint64_t{before_clear[i] - first[i]} + last[i]) << "counter " << i;
    EXPECT_GT(sum[counter_index(1, CounterField::import_active)], 0u) << "tariff 1 counted";
    EXPECT_GT(sum[counter_index(2, CounterField::import_active)], 0u) << "tariff 2 counted";
    EXPECT_GT(sum[counter_index(0, CounterField::quadrant_1_reactive)], 0u);
    bool gap = false, cleared_row = false, resumed = false;
    for (size_t i = 0; i < profile.size(); ++i) {
        if (i + 1 < profile.size()) {
            ASSERT_EQ(profile[i].end_ms, profile[i + 1].start_ms) << "row " << i;
        }
        gap |= profile[i].gap() && !profile[i].has_counters &&
               profile[i].end_ms - profile[i].start_ms >= 240000;
        cleared_row |= (profile[i].flags & rn8209_service::kRowCleared) != 0;
        resumed |= (profile[i].flags & rn8209_service::kRowResumed) != 0;
    }
    EXPECT_TRUE(gap) << "the stop is a gap row";
    EXPECT_TRUE(cleared_row);
    EXPECT_TRUE(resumed);

    // Today's energy, across the restart, is every increment of today, to the pulse.
    ASSERT_TRUE(snapshot->energy_periods);
    EXPECT_NEAR(snapshot->energy_periods->today[0].import_active, kwh(sum[kImport]), 1e-9);
    EXPECT_NEAR(snapshot->energy_periods->today[1].import_active,
                kwh(sum[counter_index(1, CounterField::import_active)]), 1e-9);
    EXPECT_EQ(snapshot->energy_periods->yesterday[0].import_active, 0.0);
    EXPECT_EQ(snapshot->history->state, "ok");
}

// ---- The day and month energies across the clock changes ----

struct Boundary {
    const char *name;
    int64_t midnight_ms;      // a local midnight right after a change of the zone's offset
    bool month;               // it also starts a month
    int64_t bucket_start_ms;  // the local day or month it ends, in UTC
};

void PrintTo(const Boundary &b, std::ostream *os) {
    *os << b.name;
}

class AcrossClockChanges : public Recorded, public testing::WithParamInterface<Boundary> {};

TEST_P(AcrossClockChanges, DaysAndMonthsEndAtTheLocalMidnight) {
    const Boundary &b = GetParam();
    zone = "Europe/Berlin";
    open();
    ASSERT_TRUE(h.start_calibrated());
    // The wall clock ten minutes before the midnight, from now on.
    h.wall_offset = std::chrono::seconds((b.midnight_ms - 600000 - MeterHarness::wall_ms()) / 1000);
    h.apply(220.0, 20.0, 0.0);
    h.rotations(1);
    const PulseCounters first = counters();
    h.run_for(20 * 60);
    const PulseCounters last = counters();
    const auto snapshot = h.meter->snapshot();
    const rn8209_api::PeriodEnergies &p = *snapshot->energy_periods;
    const double growth = kwh(last[kImport] - first[kImport]);
    const double before = b.month ? p.last_month[0].import_active : p.yesterday[0].import_active;
    const double after = p.today[0].import_active;
    EXPECT_NEAR(before + after, growth, 1e-9) << "every pulse in one period or the other";
    EXPECT_NEAR(before, after, 0.05 * growth) << "ten minutes each side of the midnight";
    EXPECT_NEAR(p.this_month[0].import_active, b.month ? after : growth, 1e-9);
    EXPECT_NEAR(p.yesterday[0].import_active, before, 1e-9);

    // The stored profile's buckets end at the same midnight.
    const auto buckets = rows(*store, b.month ? Resolution::month : Resolution::day,
                              b.midnight_ms - kHourMs, b.midnight_ms + kHourMs);
    ASSERT_EQ(buckets.size(), 2u);
    EXPECT_EQ(buckets[0].start_ms, b.bucket_start_ms);
    EXPECT_EQ(buckets[0].end_ms, b.midnight_ms);
    EXPECT_EQ(buckets[1].start_ms, b.midnight_ms);
    EXPECT_NEAR(kwh(buckets[0].increments[kImport]), before, 1e-9);
    stop();
}

INSTANTIATE_TEST_SUITE_P(
    Berlin, AcrossClockChanges,
    testing::Values(
        // The 28th of March 2027 has 23 hours: it ends at 22:00 UTC, not 23:00.
        Boundary{"TheShortDayOfSpring", utc_ms(2027, 3, 28, 22), false, utc_ms(2027, 3, 27, 23)},
        // October 2027 ends in winter time, at 23:00 UTC; it began in summer time.
        Boundary{"TheMonthOfTheLongDay", utc_ms(2027, 10, 31, 23), true, utc_ms(2027, 9, 30, 22)}),
    rn8209_test::CaseName());

// ---- Events from their causes ----

TEST_F(Recorded, EachEventFromItsCauseIsLoggedWithItsClient) {
    open();
    ASSERT_TRUE(h.start_calibrated());
    h.rotations(2);
    h.apply(250.0, 5.0, 0.0);  // over-voltage, for a minute
    h.run_for(60);
    h.apply(180.0, 45.0, 0.0);  // under-voltage and over-current
    h.run_for(30);
    h.apply(220.0, 5.0, 0.0);
    h.run_for(30);
    ASSERT_EQ(ask(R"({"cmd":"write","register":"SYS_40","value":90})")["ok"], true);
    rn8209_emu_reset(h.emu);  // power returned: the supervision sees it
    h.run_for(40);
    ASSERT_EQ(ask(R"({"cmd":"calibrate","procedure":"begin"})")["ok"], true);
    ASSERT_EQ(ask(R"({"cmd":"calibrate","procedure":"abort"})")["ok"], true);
    h.run_for(10);
    h.port_present = false;
    h.run_for(30);
    h.port_present = true;
    h.run_for(40);
    stop();

    store.emplace(store_settings());
    std::vector<std::string> kinds;
    const HistoryEvent *write = nullptr, *high_end = nullptr, *current_end = nullptr,
                       *begin = nullptr;
    const std::vector<HistoryEvent> logged = events(*store);
    for (const HistoryEvent &e : logged) {
        kinds.push_back(e.kind + (e.phase != rn8209_service::EventPhase::none
                                      ? std::string(" ") + rn8209_service::event_phase_text(e.phase)
                                      : ""));
        if (e.kind == "write")
            write = &e;
        if (e.kind == "calibration_begin" && e.client)
            begin = &e;
        if (e.kind == "voltage_high" && e.phase == rn8209_service::EventPhase::end)
            high_end = &e;
        if (e.kind == "current_high" && e.phase == rn8209_service::EventPhase::end)
            current_end = &e;
    }
    for (const char *kind :
         {"start", "calibration_begin", "calibration_finish", "voltage_high begin",
          "voltage_high end", "voltage_low begin", "current_high begin", "voltage_low end",
          "current_high end", "write", "chip_reset", "energy_restored", "calibration_abort",
          "chip_lost", "port_lost", "port_back", "chip_back", "stop"})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end())
            << kind << " in " << testing::PrintToString(kinds);
    ASSERT_NE(high_end, nullptr);
    EXPECT_NEAR(high_end->details["extreme_v"].get<double>(), 250.0, 0.25);
    EXPECT_EQ(high_end->details["limit_v"], 242.0);
    EXPECT_NEAR(high_end->details["duration_s"].get<double>(), 60.0, 3.0);
    ASSERT_NE(current_end, nullptr);
    EXPECT_NEAR(current_end->details["extreme_a"].get<double>(), 45.0, 0.05);
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(write->details["register"], "SYS_40");
    EXPECT_TRUE(write->details["old"].is_number()) << write->details.dump();
    EXPECT_EQ(write->details["new"], 90);
    ASSERT_TRUE(write->client.has_value());
    EXPECT_EQ(write->client->uid, getuid());
    EXPECT_EQ(write->client->pid, getpid());
    // The kernel's name of this process (under qemu-user, the emulator's).
    std::string comm;
    std::getline(std::ifstream("/proc/self/comm"), comm);
    EXPECT_EQ(write->client->process, comm);
    ASSERT_NE(begin, nullptr) << "the session a client opened is its event";
    EXPECT_EQ(begin->client->uid, getuid());
    // The log (journal) has every event too, with who caused it.
    const std::string joined = log.joined();
    EXPECT_NE(joined.find("meter: event write {\"register\":\"SYS_40\""), std::string::npos);
    EXPECT_NE(joined.find("\"new\":90} by uid " + std::to_string(getuid())), std::string::npos);
    EXPECT_NE(joined.find("meter: event voltage_high end {"), std::string::npos);
}

// ---- A database in trouble: metering goes on, the snapshot says so ----

TEST_F(Recorded, ADatabaseDamagedWhileTheMeterRunsIsMovedAsideAndMeteringGoesOn) {
    // A profile on the disk from an earlier run, and the daemon running again on it.
    open();
    ASSERT_TRUE(h.start_calibrated());
    h.apply(220.0, 20.0, 0.0);
    h.run_for(3 * 60);
    stop();
    h.make_meter();
    open();
    h.meter->start_up();
    h.run_for(60);
    ASSERT_TRUE(store->flush());
    // Garbage over the whole file, in place: the writer's cache does not see it, a query does.
    {
        std::fstream file(dir.file("history.db"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(0, std::ios::end);
        const std::string garbage(static_cast<size_t>(file.tellg()), '\x5a');
        file.seekp(0);
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    h.run_for(60);
    rn8209_service::HistoryPage page;
    rn8209_service::QueryFailure failure;
    EXPECT_FALSE(store->history({0, INT64_MAX / 4, Resolution::interval}, &page, &failure));
    EXPECT_EQ(failure.error, rn8209_service::QueryError::unavailable);
    const uint64_t rotations = h.meter->snapshot()->rotation_count;
    const double imported = h.import_kwh();
    h.run_for(2 * 60);
    ASSERT_TRUE(store->flush());
    h.rotations(1);
    const auto snapshot = h.meter->snapshot();
    EXPECT_GT(snapshot->rotation_count, rotations + 60) << "the meter never waited";
    EXPECT_GT(h.import_kwh(), imported);
    ASSERT_TRUE(snapshot->history);
    EXPECT_EQ(snapshot->history->state, "moved_aside");
    ASSERT_TRUE(snapshot->history->moved_to);
    EXPECT_EQ(snapshot->history->moved_to->rfind(dir.file("history.db.damaged-"), 0), 0u);
    EXPECT_GT(snapshot->energy_periods->today[0].import_active, 0.0) << "today's energy goes on";
    const auto fresh = rows(*store, Resolution::interval);
    EXPECT_GE(fresh.size(), 2u) << "the fresh database takes the rows";
    const auto logged = events(*store);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front().kind, "database_moved_aside");
    stop();
}

TEST_F(Recorded, AReadOnlyDatabaseLeavesTheMeterRunningAndTheSnapshotSaysSo) {
    {
        // A history written by another user: this one may read it, not write it.
        store.emplace(store_settings());
        store->append_row(ProfileRow{});
        ASSERT_TRUE(store->flush());
        store.reset();
        chmod(dir.path().c_str(), 0777);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        if (access(dir.file("history.db").c_str(), W_OK) == 0)
            _exit(4);  // root without a way to drop it: nothing to show
        open();
        const bool ready = h.start_calibrated();
        h.apply(220.0, 20.0, 0.0);
        h.run_for(3 * 60);
        const auto s = h.meter->snapshot();
        const bool ok = ready && s->rotation_count > 100 && h.import_kwh() > 0.01 && s->history &&
                        s->history->state == "read_only" && s->history->rows_queued >= 2 &&
                        s->history->reason->find("read-only") != std::string::npos;
        if (!ok)
            std::fprintf(stderr, "snapshot: %s\n", s->json.c_str());
        stop();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 4)
        GTEST_SKIP() << "the file is writable to this user";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
