// rn8209ctl as a user runs it, on input it must refuse before any daemon is involved, and with no
// daemon there: one line on standard error that names the cause, and the exit code of the cause.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "support/case_name.h"
#include "support/stale_socket.h"
#include "support/temp_dir.h"
#include "tools/run_program.h"

namespace {

using rn8209_test::run_program;

// One command line that the program must refuse. In the cases below, exit code 2 goes with
// arguments it cannot accept and 3 with a socket that has no daemon behind it.
struct UsageCase {
    const char *name;
    std::vector<std::string> args;
    int exit_code;
    // Held without the "rn8209ctl: " prefix and the newline, which the test adds. The pointer owns
    // nothing, so it must refer to a literal or to a string that outlives the cases.
    const char *message;  // the whole line on standard error
};

class CtlRefuses : public testing::TestWithParam<UsageCase> {};

// The socket path does not exist, and that checks the order of work too: if the program tried to
// connect before it had checked its arguments, a case that expects 2 would get 3 and the message
// about a missing daemon.
TEST_P(CtlRefuses, WithOneLineAndTheExitCode) {
    const UsageCase &c = GetParam();
    std::vector<std::string> argv = {RN8209CTL_PROGRAM, "--socket", "/nonexistent/rn8209.sock"};
    // The case's arguments follow --socket, so the list may be empty, as in NoCommand, or start
    // with one more global option, as {"--json", "energy"} does.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto run = run_program(argv);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // An exact match, not a search: a second line, a usage text or a missing newline fails the
    // case.
    EXPECT_EQ(run.err, std::string("rn8209ctl: ") + c.message + "\n");
    EXPECT_EQ(run.out, "");
}

// Cases below keep c_str() pointers into this string, so it has to live at namespace scope. Its
// path must stay the same as the one the test passes to --socket.
const std::string kNoDaemon = "no daemon at /nonexistent/rn8209.sock: no such file or directory";

// Cases down to CalibrateBadChannel fail on their arguments alone and expect 2. The NoDaemon cases
// are well formed, get past those checks and expect 3: "0x316" is accepted as a VALUE, where "12z"
// and "-1" are not.
INSTANTIATE_TEST_SUITE_P(
    Cases, CtlRefuses,
    testing::Values(
        UsageCase{
            "NoCommand", {}, 2, "A subcommand is required (rn8209ctl --help lists the commands)"},
        UsageCase{"UnknownCommand",
                  {"frobnicate"},
                  2,
                  "unknown command 'frobnicate' (rn8209ctl --help lists the commands)"},
        UsageCase{"UnknownOption",
                  {"status", "--verbose"},
                  2,
                  "The following argument was not expected: --verbose (rn8209ctl --help lists "
                  "the commands)"},
        UsageCase{"ReadWithoutRegister",
                  {"read"},
                  2,
                  "REGISTER is required (rn8209ctl --help lists the commands)"},
        UsageCase{"WriteWithoutValue",
                  {"write", "SYSCON"},
                  2,
                  "VALUE is required (rn8209ctl --help lists the commands)"},
        UsageCase{"WriteMalformedValue",
                  {"write", "SYSCON", "12z"},
                  2,
                  "write VALUE needs a whole number (decimal or 0x hex), not '12z'"},
        UsageCase{"WriteNegativeValue",
                  {"write", "SYSCON", "-1"},
                  2,
                  "write VALUE needs a whole number (decimal or 0x hex), not '-1'"},
        UsageCase{
            "TariffOutOfRange", {"energy", "--tariff", "5"}, 2, "--tariff must be 1 to 4, not '5'"},
        UsageCase{"BcdNotANumber",
                  {"energy", "--bcd", "two"},
                  2,
                  "--bcd needs a whole number (decimal or 0x hex), not 'two'"},
        UsageCase{"ClearWithoutYes",
                  {"clear-energy"},
                  2,
                  "clear-energy needs --yes: it sets every energy counter to zero for good"},
        UsageCase{"CalibrateMissingVoltage",
                  {"calibrate", "conversion_coefficient"},
                  2,
                  "calibrate needs --voltage"},
        UsageCase{"CalibrateMalformedCurrent",
                  {"calibrate", "conversion_coefficient", "--voltage", "220", "--current", "5A"},
                  2,
                  "--current needs a number, not '5A'"},
        UsageCase{"CalibrateUnknownProcedure",
                  {"calibrate", "gain"},
                  2,
                  "calibrate: no procedure 'gain' (config_param, effective_value, "
                  "active_power_gain, conversion_coefficient, active_power_phase, "
                  "reactive_power_phase, active_power_offset, reactive_power_offset)"},
        UsageCase{"CalibrateBadChannel",
                  {"calibrate", "effective_value", "--channel", "C"},
                  2,
                  "--channel must be 0 (A) or 1 (B), not 'C'"},
        UsageCase{"StatusNoDaemon", {"status"}, 3, kNoDaemon.c_str()},
        UsageCase{"MonitorNoDaemon", {"monitor"}, 3, kNoDaemon.c_str()},
        UsageCase{"EnergyNoDaemon", {"--json", "energy"}, 3, kNoDaemon.c_str()},
        UsageCase{"WriteNoDaemon", {"write", "SYSCON", "0x316"}, 3, kNoDaemon.c_str()},
        UsageCase{"CalibrateNoDaemon", {"calibrate", "effective_value"}, 3, kNoDaemon.c_str()},
        UsageCase{"SaveNoDaemon", {"save"}, 3, kNoDaemon.c_str()}),
    rn8209_test::CaseName());

// Here the socket file exists but nobody listens on it, so the cause reads "connection refused"
// instead of "no such file or directory", while the exit code stays 3. With --json after the
// command the error is still a plain line.
TEST(CtlNoDaemon, StaleSocketIsConnectionRefused) {
    rn8209_test::TempDir dir("ctl_usage_");
    const std::string path = dir.file("meter.sock");
    ASSERT_TRUE(rn8209_test::leave_stale_socket(path));
    const auto run = run_program({RN8209CTL_PROGRAM, "--socket", path, "status", "--json"});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.err, "rn8209ctl: no daemon at " + path + ": connection refused\n");
}

// The [rn8209ctl] section of a settings file gives the socket; the command line wins; a bad
// setting is refused with its file and line.
TEST(CtlSettingsFile, GivesTheSocketAndTheCommandLineWins) {
    rn8209_test::TempDir dir("ctl_usage_");
    const std::string path = dir.file("ttyAMA1.conf");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the program reads it. The [rn8209d] section is there to be passed over: its name
    // key must not be refused.
    std::ofstream(path) << "[rn8209d]\nname = kitchen\n[rn8209ctl]\nsocket = " << dir.file("a.sock")
                        << "\n";
    const auto from_file = run_program({RN8209CTL_PROGRAM, "--config", path, "status"});
    EXPECT_EQ(from_file.exit_code, 3);
    // Neither a.sock nor b.sock is created, so the path in the error tells which setting was used.
    EXPECT_EQ(from_file.err,
              "rn8209ctl: no daemon at " + dir.file("a.sock") + ": no such file or directory\n");
    const auto overridden = run_program(
        {RN8209CTL_PROGRAM, "--config", path, "--socket", dir.file("b.sock"), "status"});
    EXPECT_EQ(overridden.err,
              "rn8209ctl: no daemon at " + dir.file("b.sock") + ": no such file or directory\n");
    std::ofstream(path) << "[rn8209ctl]\n# the socket\nsockett = /x.sock\n";
    const auto bad = run_program({RN8209CTL_PROGRAM, "--config", path, "status"});
    // A bad setting gets the same code as a bad command line, 2, and not the 3 of a failed
    // connection.
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.err, "rn8209ctl: " + path +
                           ":3: The following argument was not expected: --sockett=/x.sock "
                           "(rn8209ctl --help lists the commands)\n");
}

TEST(CtlNoDaemon, VersionStillSaysItsOwn) {
    // The program's own version must reach standard output even though the command then fails with
    // 3 for want of a daemon.
    const auto run = run_program({RN8209CTL_PROGRAM, "--socket", "/nonexistent/x.sock", "version"});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.out, "rn8209ctl 0.1.0\n");
}

TEST(CtlHelp, ListsEveryCommandAndExitsZero) {
    const auto run = run_program({RN8209CTL_PROGRAM, "--help"});
    EXPECT_EQ(run.exit_code, 0);
    for (const char *command : {"status", "monitor", "energy", "registers", "read", "write",
                                "calibrate", "clear-energy", "save", "version"}) {
        // The two spaces before the name and the one after it keep a longer name from passing for
        // a shorter one: "  energy " is not found in "  clear-energy ".
        EXPECT_NE(run.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    }
    // Help after a command is that command's own: it exits 0 with no procedure named and lists an
    // option of calibrate.
    const auto sub = run_program({RN8209CTL_PROGRAM, "calibrate", "--help"});
    EXPECT_EQ(sub.exit_code, 0);
    EXPECT_NE(sub.out.find("--reactive-power"), std::string::npos);
}

}  // namespace
