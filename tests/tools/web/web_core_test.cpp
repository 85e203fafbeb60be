// rn8209-web's parts on their own: the password file and the login's rate limit, the event
// stream's board, the power steps, the total of several meters and the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/sample_snapshot.h"
#include "tools/web/live_board.h"
#include "tools/web/login_guard.h"
#include "tools/web/meter_total.h"
#include "tools/web/password_file.h"
#include "tools/web/power_history.h"
#include "tools/web/web_options.h"

namespace {

using namespace std::chrono_literals;
using rn8209_web::LiveBoard;
using rn8209_web::LoginGuard;
using rn8209_web::PasswordFile;
using rn8209_web::PowerHistory;

// The password "right", as `openssl passwd -6 -salt rn8209testsalt right` and `-5` hash it.
constexpr const char *kSha512Right =
    "$6$rn8209testsalt$nCID5XsibTUtJF969kOMyj4EyLWE6nAOU2FMYnW7iVBn0wCLQnYgx0."
    "oms68t7U2563nw5kBvs5UKG7"
    "k2y0uo.";
// A whole hash of the same password as above, so when the table refuses it, the method is the
// reason and not a damaged or foreign hash.
constexpr const char *kSha256Right =
    "$5$rn8209testsalt$RrJqs1fKZjsDGQ6ZZWwCfkZJ4bNckfQQYsfR8JoqDE1";
// "Basic base64(user:password)"
constexpr const char *kAdminRight = "Basic YWRtaW46cmlnaHQ=";  // admin:right
// Well formed and with a user the file knows, so the guard has to get as far as checking the
// password before it can answer wrong rather than challenge.
constexpr const char *kAdminWrong = "Basic YWRtaW46d3Jvbmc=";  // admin:wrong

// A file with the one user admin, whose password is "right", built anew for each guard. It uses
// EXPECT because the ASSERT macros return without a value and do not compile in a function that
// returns one.
PasswordFile users() {
    std::string problem;
    auto file = PasswordFile::parse(std::string("admin:") + kSha512Right + "\n", "users", problem);
    EXPECT_TRUE(file) << problem;
    return std::move(*file);
}

// ---- The password file.

struct FileCase {
    const char *name;
    std::string text;
    const char *problem;  // what the refusal says (after "users:LINE: "); nullptr: accepted
};

class PasswordFileTable : public testing::TestWithParam<FileCase> {};

// The checks are the same for every accepted row, so a row whose problem is nullptr must hold the
// user admin with a hash of "right", whatever else its text contains.
TEST_P(PasswordFileTable, HoldsOnlyWholeHashesOfStrongMethods) {
    std::string problem;
    const auto file = PasswordFile::parse(GetParam().text, "users", problem);
    if (GetParam().problem == nullptr) {
        ASSERT_TRUE(file) << problem;
        EXPECT_TRUE(file->check("admin", "right"));
        EXPECT_FALSE(file->check("admin", "wrong"));
        EXPECT_FALSE(file->check("admin", ""));
        // An unknown user with a password that is right for somebody else: the password has to
        // match the hash of the named user.
        EXPECT_FALSE(file->check("nobody", "right"));
    } else {
        EXPECT_FALSE(file);
        // The row's text is searched for inside the message, so a row may give just the part that
        // tells its refusal from the others.
        EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
    }
}

const FileCase kFileCases[] = {
    {"sha512 from openssl passwd -6", std::string("admin:") + kSha512Right + "\n", nullptr},
    {"sha512 with comments, blank lines and CRLF",
     std::string("# the page's users\n\nadmin:") + kSha512Right + "\r\n", nullptr},
    {"bcrypt", "admin:$2b$05$abcdefghijklmnopqrstuu8xaCxxL82bnl.UY74PMksDxIJShppPC", nullptr},
    {"a clear password", "admin:right\n",
     "users:1: the password of \"admin\" is not a crypt(3) hash: the file holds hashes, never a "
     "clear password"},
    // Thirteen characters of the DES alphabet: a traditional hash, or a clear password.
    {"a DES hash", "admin:abJnggxhB/yWI\n", "never a clear password"},
    {"an MD5 hash", "admin:$1$rn8209$AgYLfWPXkxZoFJaBDgPdM0\n", "libcrypt counts as legacy"},
    {"a SHA-256 hash", std::string("admin:") + kSha256Right, "libcrypt counts as legacy"},
    {"a cut hash", "admin:$6$rn8209testsalt$nCID5XsibTUtJF969kOMyj4\n",
     "is not a whole crypt(3) hash"},
    {"an unknown method", "admin:$9$whatever$hash\n", "not a crypt(3) hash libcrypt knows"},
    {"no colon", std::string("# users\nadmin ") + kSha512Right, "users:2: not USER:HASH"},
    {"no user", std::string(":") + kSha512Right, "users:1: not USER:HASH"},
    {"a user twice", std::string("admin:") + kSha512Right + "\nadmin:" + kSha512Right + "\n",
     "users:2: \"admin\" is given twice"},
    {"nothing but comments", "# nobody yet\n", "the password file users holds no user"},
};
INSTANTIATE_TEST_SUITE_P(Table, PasswordFileTable, testing::ValuesIn(kFileCases),
                         rn8209_test::CaseName());

TEST(PasswordFileLoad, AMissingFileNamesItself) {
    std::string problem;
    EXPECT_FALSE(PasswordFile::load("/nonexistent/users", problem));
    // Compared as a whole, unlike the table's messages: the path that was asked for, then the
    // system's own reason.
    EXPECT_EQ(problem,
              "cannot read the password file /nonexistent/users: No such file or directory");
}

// ---- The Authorization header.

struct HeaderCase {
    const char *name;
    const char *header;
    const char *user;  // nullptr: not basic credentials
    const char *password;
};

class BasicHeaderTable : public testing::TestWithParam<HeaderCase> {};

TEST_P(BasicHeaderTable, GivesTheUserAndPasswordOfBasicCredentialsOnly) {
    const auto credentials = rn8209_web::basic_credentials(GetParam().header);
    if (GetParam().user == nullptr) {
        EXPECT_FALSE(credentials);
        // Leaves before the credentials are dereferenced, since a refused header has none to
        // compare.
        return;
    }
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->user, GetParam().user);
    EXPECT_EQ(credentials->password, GetParam().password);
}

// Only the first colon separates, so a:b:c gives the user a and the password b:c. An empty
// password still counts as credentials, while "admin" without a colon decodes well and is refused
// all the same. The row without padding has 15 base64 characters where whole groups of four would
// need 16.
const HeaderCase kHeaderCases[] = {
    {"admin right", "Basic YWRtaW46cmlnaHQ=", "admin", "right"},
    {"scheme in any case", "bASIC YWRtaW46cmlnaHQ=", "admin", "right"},
    {"password with a colon", "Basic YTpiOmM=", "a", "b:c"},  // a:b:c
    {"empty password", "Basic YWRtaW46", "admin", ""},        // admin:
    {"no colon", "Basic YWRtaW4=", nullptr, nullptr},         // admin
    {"not base64", "Basic YWRt*W46cmlnaHQ=", nullptr, nullptr},
    {"base64 without its padding", "Basic YWRtaW46cmlnaHQ", nullptr, nullptr},
    {"another scheme", "Bearer YWRtaW46cmlnaHQ=", nullptr, nullptr},
    {"scheme alone", "Basic ", nullptr, nullptr},
};
INSTANTIATE_TEST_SUITE_P(Table, BasicHeaderTable, testing::ValuesIn(kHeaderCases),
                         rn8209_test::CaseName());

// ---- The login's rate limit.

TEST(LoginGuardLimit, FiveWrongPasswordsThenOneTryEveryTwelveSecondsUntilARightOne) {
    LoginGuard guard(users());
    // The tests hand the guard its time with every call, so the waits below are worked out from
    // start and nothing sleeps.
    const auto start = LoginGuard::Clock::now();
    using Outcome = LoginGuard::Outcome;
    // A browser asks without credentials first; that costs nothing.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(guard.judge("10.0.0.1", "", start).outcome, Outcome::challenge);
    // All at the same instant, so no try can come back between them and the budget is used up
    // exactly.
    for (int i = 0; i < LoginGuard::kWrongPasswordBudget; ++i)
        EXPECT_EQ(guard.judge("10.0.0.1", kAdminWrong, start).outcome, Outcome::wrong) << i;
    // Now even the right password waits: the limit is on the address, not on the guess.
    auto verdict = guard.judge("10.0.0.1", kAdminRight, start);
    EXPECT_EQ(verdict.outcome, Outcome::limited);
    EXPECT_EQ(verdict.retry_after, 12s);
    // Six of the twelve seconds have passed, so 12 - 6 = 6 are left: the limited try just before
    // did not start the wait again.
    EXPECT_EQ(guard.judge("10.0.0.1", kAdminRight, start + 6s).retry_after, 6s);
    // Another address has its own budget.
    EXPECT_EQ(guard.judge("10.0.0.2", kAdminRight, start).outcome, Outcome::allowed);
    // One try per period comes back.
    EXPECT_EQ(guard.judge("10.0.0.1", kAdminWrong, start + 12s).outcome, Outcome::wrong);
    // The try that came back at 12 s was spent on the wrong password there, so the next one is due
    // at 24 s and one second later there is none.
    EXPECT_EQ(guard.judge("10.0.0.1", kAdminWrong, start + 13s).outcome, Outcome::limited);
    // The limited try at 13 s cost nothing, or the right password would still have to wait here.
    EXPECT_EQ(guard.judge("10.0.0.1", kAdminRight, start + 24s).outcome, Outcome::allowed);
    // A right password forgives the address: five wrong ones again before the limit.
    for (int i = 0; i < LoginGuard::kWrongPasswordBudget; ++i)
        EXPECT_EQ(guard.judge("10.0.0.1", kAdminWrong, start + 25s).outcome, Outcome::wrong) << i;
    EXPECT_EQ(guard.judge("10.0.0.1", kAdminWrong, start + 25s).outcome, Outcome::limited);
}

TEST(LoginGuardLimit, ATableFullOfAddressesForgetsTheOldestNotTheNewest) {
    LoginGuard guard(users());
    const auto start = LoginGuard::Clock::now();
    const auto address = [](std::size_t a) {
        return "10.1." + std::to_string(a / 256) + "." + std::to_string(a % 256);
    };
    // The <= makes it one address more than the table tracks, so one has to go. Each makes its
    // single wrong try a millisecond after the one before, which leaves no doubt about which is
    // the oldest.
    for (std::size_t a = 0; a <= LoginGuard::kTrackedAddresses; ++a)
        guard.judge(address(a), kAdminWrong, start + std::chrono::milliseconds(a));
    // Less than the twelve seconds in which a try comes back, so a full budget below means a
    // forgotten address and not a refilled one.
    const auto later = start + 2s;
    const std::string newest = address(LoginGuard::kTrackedAddresses);
    // Starts at 1 because the newest address already used one wrong try while the table was
    // filled. If it had been forgotten, the check after the loop would still say wrong instead of
    // limited.
    for (int i = 1; i < LoginGuard::kWrongPasswordBudget; ++i)
        EXPECT_EQ(guard.judge(newest, kAdminWrong, later).outcome, LoginGuard::Outcome::wrong);
    EXPECT_EQ(guard.judge(newest, kAdminWrong, later).outcome, LoginGuard::Outcome::limited);
    // The oldest went to make room: it has its whole budget again.
    for (int i = 0; i < LoginGuard::kWrongPasswordBudget; ++i)
        EXPECT_EQ(guard.judge(address(0), kAdminWrong, later).outcome, LoginGuard::Outcome::wrong);
}

// ---- The power steps.

TEST(PowerHistorySteps, MeansPerStepGapsAsNothingAndOnlyTheLastHour) {
    PowerHistory power;
    const std::int64_t t0 = 1'800'000'000'000;  // a step boundary
    power.add(t0, 100);
    // The last millisecond of the five-second step that began at t0, so both readings share it and
    // their mean is (100 + 200) / 2 = 150.
    power.add(t0 + 4999, 200);
    power.add(t0 + 10'000, 50);  // a step left empty between
    auto hour = power.hour(t0 + 10'000);
    ASSERT_EQ(hour.size(), PowerHistory::kSteps);
    // The step in progress is the last of the kSteps, so the first begins kSteps - 1 steps before
    // it, not kSteps.
    EXPECT_EQ(PowerHistory::hour_start_ms(t0 + 10'000),
              t0 + 10'000 - (PowerHistory::kSteps - 1) * PowerHistory::kStepMs);
    // Counted back from the end: the last entry is the step at t0 + 10 s, the one before it the
    // empty step at t0 + 5 s, and this one the step at t0. An empty step has no value rather than
    // 0, which would read as no power drawn.
    EXPECT_EQ(hour[hour.size() - 3], 150.0);
    EXPECT_FALSE(hour[hour.size() - 2]);
    EXPECT_EQ(hour.back(), 50.0);
    // An hour later the slots are reused: the old readings are not shown as new.
    const std::int64_t later = t0 + 3600'000;
    power.add(later, 7);
    hour = power.hour(later);
    // A slot that kept its old sum would give (100 + 200 + 7) / 3, about 102.3, instead of 7.
    EXPECT_EQ(hour.back(), 7.0);
    EXPECT_FALSE(hour[hour.size() - 2]);  // t0 + 10 s is more than an hour ago now
    EXPECT_FALSE(hour.front());
}

// ---- The total.

rn8209_api::Snapshot snapshot(double watts, double va, double import_kwh) {
    // Starts from the full sample so that the fields not set below hold plausible values, then
    // replaces the ones the total is made of with numbers that are easy to add.
    rn8209_api::Snapshot s = rn8209_test::ready_snapshot();
    s.active_power_w = watts;
    s.reactive_power_var = 0.0;
    s.apparent_power_va = va;
    // Every block gets the same values, the tariffs' as well as the overall one, so a test can
    // look at any of them and expect the same sum.
    for (auto &block : *s.energy) {
        block = rn8209_api::EnergyBlock{import_kwh, 0, 0, 0, {1.0, 2.0, 0, 0}};
    }
    return s;
}

// The inputs are chosen so that the sums are exact in binary (1.5 + 0.25 = 1.75), which lets
// EXPECT_EQ compare doubles without a tolerance.
TEST(MeterTotal, SumsPowersAndEnergiesOnlyWhenEveryMeterGivesThem) {
    const rn8209_api::Snapshot a = snapshot(1000, 1250, 1.5);
    const rn8209_api::Snapshot b = snapshot(500, 500, 0.25);
    const rn8209_api::Json total = rn8209_web::meter_total({&a, &b});
    EXPECT_EQ(total["active_power_w"], 1500.0);
    EXPECT_EQ(total["apparent_power_va"], 1750.0);
    // The factor comes from the summed powers. The mean of the two meters' own factors, 0.8 and 1,
    // would be 0.9.
    EXPECT_EQ(total["power_factor"], 0.8571);  // 1500 / 1750 at the meter's four decimals
    EXPECT_EQ(total["energy"]["import_active_kwh"], 1.75);
    // Quadrants add up place by place: 1 + 1 and 2 + 2, with the empty ones staying 0.
    EXPECT_EQ(total["energy"]["quadrant_reactive_kvarh"], rn8209_api::Json({2.0, 4.0, 0.0, 0.0}));
    EXPECT_EQ(total["energy"]["tariffs"][3]["import_active_kwh"], 1.75);
    EXPECT_FALSE(total.contains("voltage_v"));  // does not add up

    // A meter that answers but lacks some values. Its apparent power stays at 0, which is a value,
    // so that sum is still given as 1250 + 0 while the active power and the energies become null.
    rn8209_api::Snapshot not_ready = snapshot(0, 0, 0);
    not_ready.active_power_w.reset();
    not_ready.energy.reset();
    const rn8209_api::Json partial = rn8209_web::meter_total({&a, &not_ready});
    EXPECT_TRUE(partial["active_power_w"].is_null());
    EXPECT_TRUE(partial["power_factor"].is_null());
    EXPECT_EQ(partial["apparent_power_va"], 1250.0);
    EXPECT_TRUE(partial["energy"]["import_active_kwh"].is_null());

    // A null pointer stands for a meter without any snapshot. It takes every sum with it, but the
    // keys stay in the object and hold null.
    const rn8209_api::Json away = rn8209_web::meter_total({&a, nullptr});
    for (const char *key :
         {"active_power_w", "reactive_power_var", "apparent_power_va", "power_factor"})
        EXPECT_TRUE(away[key].is_null()) << key;
    EXPECT_TRUE(away["energy"]["export_active_kwh"].is_null());
}

// ---- The board and its event stream.

TEST(LiveBoardStream, SendsWhatChangedOnceAndOnlyTheLatestSnapshot) {
    LiveBoard board({"a", "b"});
    // The cursor remembers what one stream has been sent: first_events sets it to the present
    // state, and each next_events moves it past what it returns.
    LiveBoard::Cursor cursor;
    const std::string first = board.first_events(cursor);
    EXPECT_EQ(first.rfind("event: meters\ndata: {\"meters\":[", 0), 0u) << first;
    EXPECT_NE(first.find("\"status\":\"connecting\""), std::string::npos);
    // next_events has three answers: text when something changed, an empty string when the wait
    // ran out with no news, and no value once the board is stopped.
    EXPECT_EQ(board.next_events(cursor, 10ms), "");  // nothing new

    // Both arrive before the stream asks again, so the second replaces the first and a slow reader
    // gets the present state, not a backlog.
    board.take_snapshot(0, snapshot(100, 100, 1), 1'800'000'000'000);
    board.take_snapshot(0, snapshot(200, 200, 1), 1'800'000'001'000);
    const auto events = board.next_events(cursor, 10ms);
    ASSERT_TRUE(events);
    // One event for meter a, with the second snapshot; the total stays null while b is away.
    EXPECT_EQ(events->find("event: meter\n"), 0u) << *events;
    // Searching from position 1 skips the event at the start, so a second one for the same meter
    // would be found here.
    EXPECT_EQ(events->find("event: meter\n", 1), std::string::npos) << *events;
    EXPECT_NE(events->find("\"active_power_w\":200.0"), std::string::npos) << *events;
    EXPECT_EQ(events->find("\"active_power_w\":100.0"), std::string::npos) << *events;

    board.take_snapshot(1, snapshot(50, 50, 1), 1'800'000'001'000);
    const auto with_total = board.next_events(cursor, 10ms);
    ASSERT_TRUE(with_total);
    // Now both meters have a snapshot and the total turns from null to 200 + 50 = 250, which makes
    // it news of its own.
    EXPECT_NE(with_total->find("event: total\ndata: {\"active_power_w\":250.0"), std::string::npos)
        << *with_total;

    // A daemon that stays away as before is no news.
    board.lose(1, "no daemon at /x: connection refused");
    // The first loss is a change. Fetching its event here moves the cursor past it, so the check
    // after the repeated loss sees that call alone.
    ASSERT_TRUE(board.next_events(cursor, 10ms));
    board.lose(1, "no daemon at /x: connection refused");
    EXPECT_EQ(board.next_events(cursor, 10ms), "");
    EXPECT_NE(board.meter_json(1).find("\"status\":\"offline\""), std::string::npos);
    // Losing a meter drops its last snapshot as well, so old readings are not shown as if they
    // were current.
    EXPECT_NE(board.meter_json(1).find("\"snapshot\":null"), std::string::npos);

    board.stop();
    EXPECT_FALSE(board.next_events(cursor, 10s));  // at once, not after ten seconds
}

TEST(LiveBoardPower, AnHourOfStepsPerMeterAndTheirTotalWhereAllHaveOne) {
    LiveBoard board({"a", "b"});
    const std::int64_t t0 = 1'800'000'000'000;
    // Meter a has a reading in both steps and b in the later one alone, which gives one step with
    // a total and one without.
    board.take_snapshot(0, snapshot(100, 100, 1), t0);
    board.take_snapshot(0, snapshot(100, 100, 1), t0 + 5000);
    board.take_snapshot(1, snapshot(30, 30, 1), t0 + 5000);
    // Without a meter number the answer covers all meters and adds their total; with one, as
    // further down, it holds that meter alone and no total.
    const auto power = rn8209_api::parse_line(board.power_json(std::nullopt, t0 + 5000));
    EXPECT_EQ(power["step_ms"], 5000);
    EXPECT_EQ(power["start_ms"], PowerHistory::hour_start_ms(t0 + 5000));
    ASSERT_EQ(power["meters"].size(), 2u);
    EXPECT_EQ(power["meters"][1]["name"], "b");
    const auto &total = power["total"];
    ASSERT_EQ(total.size(), PowerHistory::kSteps);
    // 100 + 30 in the step where both meters have a reading.
    EXPECT_EQ(total[PowerHistory::kSteps - 1], 130.0);
    EXPECT_TRUE(total[PowerHistory::kSteps - 2].is_null());  // b had no reading then
    const auto one = rn8209_api::parse_line(board.power_json(1, t0 + 5000));
    EXPECT_EQ(one["meters"].size(), 1u);
    EXPECT_FALSE(one.contains("total"));
}

// ---- The command line.

struct CommandLineCase {
    const char *name;
    std::vector<std::string> args;
    int exit_code;
    const char *text;  // in the error, or nullptr
};

class WebCommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(WebCommandLine, RefusesWhatCannotRun) {
    const auto outcome = rn8209_web::parse_options(GetParam().args, "/usr/share/rn8209/web");
    EXPECT_EQ(outcome.exit_code, GetParam().exit_code) << outcome.text;
    // Options are expected only from a row with exit code 0 and no text. Help also exits with 0,
    // but it has a text to print and nothing to run.
    EXPECT_EQ(outcome.options.has_value(), GetParam().exit_code == 0 && !GetParam().text);
    if (GetParam().text) {
        EXPECT_NE(outcome.text.find(GetParam().text), std::string::npos) << outcome.text;
    }
}

// A row with exit code 0 and a text is one that prints and ends; exit code 2 marks a refused
// command line. The certificate row looks for --tls-key because the error has to name the option
// that is missing.
const CommandLineCase kCommandLines[] = {
    {"three meters",
     {"--meter", "l1=/run/a.sock", "--meter", "l2=/run/b.sock", "--meter", "l3"},
     0,
     nullptr},
    {"three meters in one value, as a settings file gives them",
     {"--meter", "l1=/run/a.sock, l2=/run/b.sock,l3"},
     0,
     nullptr},
    {"the same name twice",
     {"--meter", "a=/x", "--meter", "a=/y"},
     2,
     "rn8209-web: --meter a=/y: a meter named \"a\" is given twice"},
    {"a name with a slash", {"--meter", "a/b=/x"}, 2, "the name takes 1 to 64 letters"},
    {"a name of dots", {"--meter", "..=/x"}, 2, "the name takes 1 to 64 letters"},
    {"no socket after the sign", {"--meter", "a="}, 2, "no socket after '='"},
    {"a listen address without a port",
     {"--listen", "127.0.0.1"},
     2,
     "--listen 127.0.0.1: not ADDR:PORT"},
    {"a certificate without its key", {"--tls-cert", "/etc/cert.pem"}, 2, "--tls-key"},
    {"help", {"--help"}, 0, "--password-file"},
};
INSTANTIATE_TEST_SUITE_P(Table, WebCommandLine, testing::ValuesIn(kCommandLines),
                         rn8209_test::CaseName());

TEST(WebCommandLineMeters, SeparatedByCommasInOrderWithTheirSockets) {
    const auto outcome =
        rn8209_web::parse_options({"--meter", "l1=/run/a.sock, l2=/run/b.sock"}, "/assets");
    ASSERT_TRUE(outcome.options) << outcome.text;
    ASSERT_EQ(outcome.options->meters.size(), 2u);
    // The space after the comma is not part of the name: "l2", not " l2".
    EXPECT_EQ(outcome.options->meters[1].name, "l2");
    EXPECT_EQ(outcome.options->meters[1].socket, "/run/b.sock");
}

TEST(WebCommandLineDefaults, OneMeterOnTheLoopbackPortAndItsDefaultSocket) {
    const auto outcome = rn8209_web::parse_options({}, "/usr/share/rn8209/web");
    ASSERT_TRUE(outcome.options);
    ASSERT_EQ(outcome.options->meters.size(), 1u);
    EXPECT_EQ(outcome.options->meters[0].name, "meter");
    // Looks for the meter's name in the path and leaves the rest of the default socket path open.
    EXPECT_NE(outcome.options->meters[0].socket.find("meter"), std::string::npos);
    // Without --listen the page is served on the loopback address alone, so other machines reach
    // it only when the operator asks for that.
    EXPECT_EQ(rn8209_tools::endpoint_text(outcome.options->listen), "127.0.0.1:8209");
    EXPECT_EQ(outcome.options->assets, "/usr/share/rn8209/web");
}

}  // namespace
