// The load profile and the event log as an operator reads them: rn8209d on rn8209-emu with a
// profile row every 10 seconds, and rn8209ctl history, events and energy against it. The rows'
// import increments add up to the growth of the imported energy, the log lists the start, a
// forced write by a non-root admin carries that admin's uid, an over-voltage set on the chip is
// an excursion with its extreme, and a clear carries its user. The admin is a user made for the
// test, so that part needs root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "api/snapshot.h"
#include "e2e/child_process.h"
#include "support/temp_dir.h"
#include "tools/meter_site.h"
#include "tools/run_program.h"
#include "tools/test_users.h"

namespace {

using nlohmann::json;
using rn8209_test::ProgramRun;
using namespace std::chrono_literals;

// One Site serves the whole suite: it copies a calibrated flash, starts rn8209-emu, hands its
// terminal to rn8209d and waits until the daemon is ready and measures. The tests reach that
// daemon through rn8209ctl, with ctl for text and ctl_json for JSON, and change the mains by lines
// on the emulator's input. Since they share one daemon, its log and counters carry over from test
// to test, and the checks for exactly one start, write or clear hold only while no other test
// causes one. A pulse, 0.3125 Wh, is the counters' step, to which the tolerances are tied.
constexpr double kPulseKwh = 1.0 / 3200;

// The site is static because GoogleTest makes a new fixture object for each test, while starting
// the daemon and filling rows takes too long to repeat.
class HistoryOnTheDaemon : public testing::Test {
  protected:
    // A constructor cannot use ASSERT, so Site records a failure in ready and why, and SetUp
    // reports it.
    static void SetUpTestSuite() { site_ = new Site(); }
    static void TearDownTestSuite() {
        // Runs the destructor that stops the daemon; without the delete it would not be asked to
        // end.
        delete site_;
        site_ = nullptr;
    }
    // A failure here keeps the test's body from running, so each test gives the reason the site is
    // not ready instead of failing on its first command.
    void SetUp() override { ASSERT_TRUE(site_->ready) << site_->why; }

    struct Site {
        Site() {
            // The admin user is neither the folder's owner nor root, and rn8209ctl run as that
            // user has to pass through the folder to reach the socket.
            chmod(dir.path().c_str(), 0755);
            // The daemon works on copies in the site's own folder, and its history.db is made
            // beside them.
            const auto &flash = rn8209_test::CalibratedFlash::once();
            if (!flash.ok() ||
                !flash.copy_to(dir.file("flash_data.bin"), dir.file("flash_meta.bin"))) {
                why = "no calibrated flash: " + flash.why();
                return;
            }
            std::vector<std::string> rights;
            // Only root can make users. Otherwise rights stays empty, the daemon starts without
            // the group options and the test that needs the admin skips itself.
            if (geteuid() == 0) {
                // The process id keeps the names of two runs on one machine apart.
                const std::string tag = std::to_string(getpid());
                const std::string readers = "rn8209hr" + tag, admins = "rn8209ha" + tag;
                // The user is added only after both groups exist; a failure at either leaves
                // admin.name empty, which is what the next test looks for.
                if (users.add_group(readers) && users.add_group(admins))
                    admin = users.add_user("rn8209hu" + tag, readers + "," + admins);
                if (admin.name.empty()) {
                    why = "cannot make the test's admin user";
                    return;
                }
                rights = {"--socket-group", readers, "--admin-group", admins};
            }
            // The emulator goes first, because its first line of output is the terminal the daemon
            // is to open. 220 V and 5 A make the 1100 W that the row test reckons with.
            chip.emplace(
                std::vector<std::string>{RN8209_EMU_PROGRAM, "--voltage", "220", "--current", "5"},
                dir.file("emu.log"), true);
            const std::optional<std::string> pty = chip->read_line(10s);
            if (!pty) {
                why = "rn8209-emu gave no terminal";
                return;
            }
            std::vector<std::string> argv = {RN8209D_PROGRAM,
                                             "--name",
                                             "hist",
                                             "--socket",
                                             socket(),
                                             "--profile-interval",
                                             "10",
                                             "uart_dev=" + *pty,
                                             "flash_data_file=" + dir.file("flash_data.bin"),
                                             "flash_meta_file=" + dir.file("flash_meta.bin")};
            argv.insert(argv.end(), rights.begin(), rights.end());
            // Taken before the launch, so that a history asked for from this time cannot miss the
            // daemon's first row.
            started_ms = now_ms();
            daemon.emplace(argv, dir.file("daemon.log"));
            ready = rn8209_test::wait_until(
                [this] {
                    const ProgramRun s = ctl({"--json", "status"});
                    // Parses without exceptions: while the daemon does not answer yet, the output
                    // is no JSON object and the wait goes on.
                    const json j = json::parse(s.out, nullptr, false);
                    // Code 4 is the ready state. The voltage must be a number as well, so the
                    // tests begin after a first measurement.
                    return j.is_object() && j["state"]["code"] == 4 && j["voltage_v"].is_number();
                },
                60s);
            if (!ready)
                why = "the daemon is not ready: " + rn8209_test::read_text(dir.file("daemon.log"));
        }
        // Stops the daemon while the emulator and the folder still exist, and gives it up to 30
        // seconds to finish. The test of the optional covers a constructor that returned before
        // the launch.
        ~Site() {
            if (daemon) {
                daemon->signal(SIGTERM);
                daemon->wait(30s);
            }
        }
        std::string socket() const { return dir.file("hist.sock"); }
        // AS goes on to run_program: with admin.become() the command's events carry the admin's
        // uid, and by default it is empty.
        ProgramRun ctl(const std::vector<std::string> &args,
                       const std::function<void()> &as = {}) const {
            std::vector<std::string> argv = {RN8209CTL_PROGRAM, "--socket", socket()};
            argv.insert(argv.end(), args.begin(), args.end());
            return rn8209_test::run_program(argv, "", 60s, as);
        }
        // Output that is not JSON gives a discarded value and no exception, so callers check the
        // type before they read fields.
        json ctl_json(const std::vector<std::string> &args,
                      const std::function<void()> &as = {}) const {
            std::vector<std::string> with = {"--json"};
            with.insert(with.end(), args.begin(), args.end());
            return json::parse(ctl(with, as).out, nullptr, false);
        }
        // Wall-clock time and not a steady clock, because the result is turned into calendar times
        // for --from and --to.
        static int64_t now_ms() {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        }
        // The logged events of KIND (and PHASE, "" for any), oldest first.
        std::vector<json> events_of(const std::string &kind, const std::string &phase = "") const {
            std::vector<json> found;
            const json events = ctl_json({"events", "--limit", "1000"});
            // A failed call looks like an empty log: the waits try again, and a check of the count
            // fails.
            if (!events.is_object())
                return found;
            for (const json &e : events["events"]) {
                // The phase is looked at only when one is asked for.
                if (e["kind"] == kind && (phase.empty() || e["phase"] == phase))
                    found.push_back(e);
            }
            return found;
        }

        // Members are destroyed in reverse order: the daemon and the chip go first, then the
        // users, and the folder with their files and socket last.
        rn8209_test::TempDir dir{"history-daemon-"};
        rn8209_test::TestUsers users;
        rn8209_test::TestUser admin;
        std::optional<rn8209_test::ChildProcess> chip;
        std::optional<rn8209_test::ChildProcess> daemon;
        int64_t started_ms = 0;
        // Stays false on each early return of the constructor, and why is set there.
        bool ready = false;
        std::string why;
    };
    static Site *site_;
};

HistoryOnTheDaemon::Site *HistoryOnTheDaemon::site_ = nullptr;

TEST_F(HistoryOnTheDaemon, RowsAddUpToTheImportedEnergyAndTheLogListsTheStart) {
    const std::string from = rn8209_api::iso_time(site_->started_ms);
    // One hour past the start, well beyond the 90 seconds the wait below may take.
    const std::string to = rn8209_api::iso_time(site_->started_ms + 3600000);
    json rows;
    // Four rows with counters: the one the start cut short and three whole ones.
    ASSERT_TRUE(rn8209_test::wait_until(
        [&] {
            const json answer = site_->ctl_json(
                {"history", "--from", from, "--to", to, "--resolution", "interval"});
            if (!answer.is_object())
                return false;
            // Started afresh on each try; otherwise the rows of an earlier answer would be counted
            // again.
            rows = json::array();
            for (const json &row : answer["rows"]) {
                if (row["counters"].is_object())
                    rows.push_back(row);
            }
            return rows.size() >= 4;
        },
        90s))
        << rows.dump();
    // Read after the rows, so its energy cannot be below that of the last row; a check further
    // down relies on that order.
    const json after = site_->ctl_json({"status"});
    double increments = 0;
    // Starts at 1 because row 0 gives the base. With four rows, the increments of rows 1 to 3 must
    // equal the counter of row 3 less that of row 0.
    for (size_t i = 1; i < rows.size(); ++i) {
        increments += rows[i]["increments"]["import_active_kwh"].get<double>();
        EXPECT_EQ(rows[i]["start"], rows[i - 1]["end"]);
        // The last row is left out here and held only to the sum. The divisor 360000 is 3.6e6 J
        // per kWh over 10 s, and 1.5 pulses allow for where the interval's edges fall between
        // pulses.
        if (i + 1 < rows.size()) {
            // 1100 W for 10 s: 3.06 Wh, 9 or 10 pulses.
            EXPECT_NEAR(rows[i]["increments"]["import_active_kwh"].get<double>(), 1100.0 / 360000,
                        1.5 * kPulseKwh)
                << rows[i].dump();
        }
    }
    const double growth = rows.back()["counters"]["import_active_kwh"].get<double>() -
                          rows[0]["counters"]["import_active_kwh"].get<double>();
    // Keeps the sum from passing on counters that stand still. Three whole rows make about 29
    // pulses (9.17 Wh over 0.3125 Wh), so 20 leaves a margin.
    EXPECT_GT(growth, 20 * kPulseKwh);
    EXPECT_NEAR(increments, growth, kPulseKwh) << "within one pulse";
    EXPECT_LE(rows.back()["counters"]["import_active_kwh"].get<double>(),
              after["energy"]["import_active_kwh"].get<double>());
    EXPECT_GT(rows[1]["voltage_v"]["min"].get<double>(), 219.0) << rows[1].dump();

    const std::vector<json> starts = site_->events_of("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["details"]["version"], "0.1.0");
    // In words: the table of the day by the hour, the rows as CSV, the log.
    const ProgramRun table = site_->ctl({"history"});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_TRUE(std::regex_search(table.out, std::regex("\ntotal +[0-9]+\\.[0-9]{4} ")))
        << table.out;
    const ProgramRun csv = site_->ctl({"history", "--from", from, "--to", to, "--csv"});
    // The header must be the very start of the output, with the columns in this order.
    EXPECT_EQ(csv.out.rfind("start,end,gap,flags,valid_s,meter_constant,import_active_kwh,", 0), 0u)
        << csv.out;
    const ProgramRun log = site_->ctl({"events"});
    EXPECT_TRUE(std::regex_search(log.out, std::regex("[0-9:]{8}  start +version 0\\.1\\.0")))
        << log.out;
    const ProgramRun energy = site_->ctl({"energy"});
    // The pattern wants today's import below 0.1 kWh, which 1100 W reach after some five and a
    // half minutes, and none for yesterday, as the database is new.
    EXPECT_TRUE(std::regex_search(energy.out,
                                  std::regex("today +yesterday +this month +last month\n"
                                             "import active \\(kWh\\) +0\\.0[0-9]{3} +0\\.0000")))
        << energy.out;
    EXPECT_EQ(after["history"]["state"], "ok") << after.dump();
}

TEST_F(HistoryOnTheDaemon, AnOverVoltageSetOnTheChipIsAnExcursionWithItsExtreme) {
    site_->chip->write_stdin("set voltage 251\n");
    // The begin must be in the log before the voltage drops again; a change back at once could
    // fall between two measurements and leave no excursion.
    ASSERT_TRUE(rn8209_test::wait_until(
        [] { return !site_->events_of("voltage_high", "begin").empty(); }, 20s));
    site_->chip->write_stdin("set voltage 220\n");
    ASSERT_TRUE(rn8209_test::wait_until(
        [] { return !site_->events_of("voltage_high", "end").empty(); }, 20s));
    const json end = site_->events_of("voltage_high", "end").back();
    EXPECT_NEAR(end["details"]["extreme_v"].get<double>(), 251.0, 0.5) << end.dump();
    EXPECT_EQ(end["details"]["limit_v"], 242.0);
    // The meter raised this event itself, so there is no client to name.
    EXPECT_TRUE(end["client"].is_null());
    const std::string begin = site_->events_of("voltage_high", "begin").back()["time"];
    // The time is that of the begin event itself and the output must list it, so --since has to
    // include an event at exactly that moment.
    const ProgramRun since = site_->ctl({"events", "--since", begin});
    EXPECT_TRUE(std::regex_search(since.out, std::regex("voltage_high begin +limit_v 242\\.0, "
                                                        "voltage_v 25[01]\\.[0-9]+")))
        << since.out;
}

// A second meter whose flash files are in the same folder would write the same default database:
// it is refused at start, and the running meter's log stays its own.
TEST_F(HistoryOnTheDaemon, ASecondDaemonOnTheSameDatabaseIsRefusedAtStart) {
    // Simulated, so it needs no terminal, with a socket and flash files of its own: the database
    // is the one thing the two daemons have in common.
    const ProgramRun second = rn8209_test::run_program(
        {RN8209D_PROGRAM, "--socket", site_->dir.file("second.sock"), "--simulate",
         "flash_data_file=" + site_->dir.file("second-flash_data.bin"),
         "flash_meta_file=" + site_->dir.file("second-flash_meta.bin")},
        "", 30s);
    EXPECT_EQ(second.exit_code, 1) << second.err;
    EXPECT_NE(second.err.find("the history database " + site_->dir.file("history.db") +
                              " is another daemon's"),
              std::string::npos)
        << second.err;
    // The refusal must come before anything is logged; a second start here would mean that the
    // refused daemon wrote to the running meter's log.
    EXPECT_EQ(site_->events_of("start").size(), 1u);
}

// The forced write of a calibration register and a clear by a user of the admin group, not root:
// the log names that user.
TEST_F(HistoryOnTheDaemon, AForcedWriteAndAClearByANonRootAdminCarryItsUid) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making the admin user needs root";
    const rn8209_test::TestUser &admin = site_->admin;
    const json reg = site_->ctl_json({"read", "ACTIVE_POWER_OFFSET_A"});
    ASSERT_TRUE(reg["value"].is_number()) << reg.dump();
    // The value just read is written back, so the calibration stays as it was for the other tests,
    // and the log must show the same number as old and new.
    const std::string value = std::to_string(reg["value"].get<unsigned>());
    const ProgramRun write =
        site_->ctl({"write", "--force", "ACTIVE_POWER_OFFSET_A", value}, admin.become());
    ASSERT_EQ(write.exit_code, 0) << write.err;
    // Sets back the counters that all tests share. GoogleTest runs tests in the order they are
    // defined unless told to shuffle, so the rows are added up before this.
    const ProgramRun clear = site_->ctl({"clear-energy", "--yes"}, admin.become());
    ASSERT_EQ(clear.exit_code, 0) << clear.err;

    const std::vector<json> writes = site_->events_of("write");
    // Stops before writes[0], which does not exist when the log has no write.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]["details"]["register"], "ACTIVE_POWER_OFFSET_A");
    EXPECT_EQ(writes[0]["details"]["old"], reg["value"]);
    EXPECT_EQ(writes[0]["details"]["new"], reg["value"]);
    EXPECT_EQ(writes[0]["client"]["uid"], admin.uid);
    EXPECT_EQ(writes[0]["client"]["gid"], admin.gid);
    EXPECT_EQ(writes[0]["client"]["process"], "rn8209ctl");
    EXPECT_GT(writes[0]["client"]["pid"].get<int>(), 0);
    const std::vector<json> clears = site_->events_of("clear_energy");
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0]["client"]["uid"], admin.uid);
    // The event keeps the energy as it was before the clear, so it is above zero once a pulse has
    // been counted; at 1100 W one takes about a second.
    EXPECT_GT(clears[0]["details"]["energy"]["import_active_kwh"].get<double>(), 0.0);
    const ProgramRun log = site_->ctl({"events"});
    EXPECT_NE(
        log.out.find("by uid " + std::to_string(admin.uid) + " gid " + std::to_string(admin.gid)),
        std::string::npos)
        << log.out;
}

}  // namespace
