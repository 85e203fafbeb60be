// rn8209ctl against the real daemon on the real emulated chip: a meter with front-end errors,
// calibrated once by rn8209ctl's step script, then every command at that operating point
// (220 V, 5 A, PF 1), in words and in JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <thread>

#include "tools/meter_bench.h"
#include "tools/tmux_screen.h"

namespace {

using nlohmann::json;
using rn8209_test::command_for;
using rn8209_test::MeterBench;
using rn8209_test::ProgramRun;
using namespace std::chrono_literals;

// Runs rn8209ctl as a program of its own and checks its exit code, output and error text. One
// bench and one calibration serve the whole suite: SetUpTestSuite makes them, and SetUp stops a
// test early if the calibration failed. The tests therefore share a daemon and its state, and the
// ones that change the load or a calibration register put the old value back for the others. JSON
// answers are parsed and compared within tolerances, and text output is matched with regular
// expressions. drop_to_nobody is handed to ctl where a command has to run without root's rights.
void drop_to_nobody() {
    // The group goes first, since setgid would be refused once setuid has given up root. If either
    // fails, _exit ends the process, so that the command cannot go on with root's rights and make
    // a refusal test meaningless.
    if (setgid(65534) != 0 || setuid(65534) != 0)
        _exit(126);
}

// The number after LABEL on its line of a status block.
std::optional<double> value_after(const std::string &block, const std::string &label) {
    // The match has to begin at the start of a line, as "active power" is also the tail of
    // "reactive power". The label goes into the expression unescaped and must hold no special
    // characters. A line that shows n/a does not match and gives an empty result.
    const std::regex line("(^|\\n)" + label + " +(-?[0-9.]+)");
    std::smatch match;
    if (!std::regex_search(block, match, line))
        return std::nullopt;
    // Group 1 is the start of the line; the number is group 2.
    return std::stod(match[2]);
}

// The tolerance is a share of the expected value: 0.1 percent of 220 allows 0.22 either way. The
// ASSERT leaves this helper only, and the calling test goes on.
void expect_within(std::optional<double> value, double expected, double percent,
                   const std::string &what) {
    ASSERT_TRUE(value) << what;
    EXPECT_NEAR(*value, expected, expected * percent / 100.0) << what;
}

class CtlOnCalibratedMeter : public testing::Test {
  protected:
    // Runs once, before the first test of the suite. The bench has to exist before the
    // calibration, which runs on it.
    static void SetUpTestSuite() {
        bench_ = new MeterBench(rn8209_test::front_end_with_errors());
        calibration_ = new ProgramRun(bench_->calibrate_by_script());
    }
    // Deleting here ends the bench at a known point, after the last test and before the program's
    // static objects are destroyed.
    static void TearDownTestSuite() {
        delete calibration_;
        delete bench_;
    }
    // Runs before each test, so a failed calibration is reported with its output and the daemon's
    // log, and the body does not go on to compare values of an uncalibrated meter.
    void SetUp() override {
        ASSERT_EQ(calibration_->exit_code, 0)
            << calibration_->out << calibration_->err << bench_->daemon_log();
    }
    // Static because GoogleTest makes a new fixture object for each test, while the bench has to
    // outlive them all.
    static MeterBench *bench_;
    static ProgramRun *calibration_;
};

MeterBench *CtlOnCalibratedMeter::bench_ = nullptr;
ProgramRun *CtlOnCalibratedMeter::calibration_ = nullptr;

TEST_F(CtlOnCalibratedMeter, StepScriptReportedEveryStepAndStored) {
    const std::string &out = calibration_->out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\n  config_param: .*PULSE_CONST = 0x1C99")))
        << out;
    EXPECT_NE(out.find("\n  active_power_gain: ACTIVE_POWER_GAIN_A = 0x"), std::string::npos)
        << out;
    // The gain step shows the power error before (the front end is off) and after.
    const std::regex gain(
        "active power: reference 1100\\.0 W, meter [0-9.]+ -> [0-9.]+ W, error "
        "([-+][0-9.]+) % -> ([-+][0-9.]+) %");
    std::smatch match;
    // The reference of 1100 W is 220 V times 5 A at power factor 1.
    ASSERT_TRUE(std::regex_search(out, match, gain)) << out;
    // The error before the step has to exceed 1 percent. Without this check a front end that was
    // accurate from the start would pass the next line with no gain correction at all.
    EXPECT_GT(std::fabs(std::stod(match[1])), 1.0);
    EXPECT_LT(std::fabs(std::stod(match[2])), 0.1);
    EXPECT_NE(out.find("calibration stored"), std::string::npos) << out;
}

TEST_F(CtlOnCalibratedMeter, StatusBlockAtTheOperatingPoint) {
    bench_->fresh_status_json();
    const ProgramRun run = bench_->ctl({"status"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("meter           bench\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("state           ready (4)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("chip            ok, device 0x820900, checksum ok"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\nflash           can save, no faults\n"), std::string::npos)
        << run.out;
    // The voltage may be off by 0.22 V, the current by 0.005 A and the powers by 1.1 W.
    expect_within(value_after(run.out, "voltage"), 220.0, 0.1, run.out);
    expect_within(value_after(run.out, "current"), 5.0, 0.1, run.out);
    expect_within(value_after(run.out, "active power"), 1100.0, 0.1, run.out);
    expect_within(value_after(run.out, "apparent power"), 1100.0, 0.1, run.out);
    expect_within(value_after(run.out, "frequency"), 50.0, 0.1, run.out);
    expect_within(value_after(run.out, "power factor"), 1.0, 0.1, run.out);
    // The checks above accept any number of decimals; from here on the layout is fixed: two for
    // the voltage, four for the current and four for the energy.
    EXPECT_TRUE(
        std::regex_search(run.out, std::regex("\\nvoltage         [0-9]+\\.[0-9]{2} V\\n")));
    EXPECT_TRUE(
        std::regex_search(run.out, std::regex("\\ncurrent         [0-9]+\\.[0-9]{4} A\\n")));
    EXPECT_TRUE(
        std::regex_search(run.out, std::regex("\\nimport active   [0-9]+\\.[0-9]{4} kWh\\n")));
}

TEST_F(CtlOnCalibratedMeter, StatusJsonIsTheSnapshot) {
    const std::string text = bench_->fresh_status_json();
    // With exceptions switched off, bad input gives a discarded value instead of a throw. That
    // value is no object, so the next line prints the text that could not be parsed.
    const json snapshot = json::parse(text, nullptr, false);
    ASSERT_TRUE(snapshot.is_object()) << text;
    // The first newline has to be the last character, so the snapshot is a single line and is
    // terminated.
    EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line
    EXPECT_EQ(snapshot["schema"], 1);
    EXPECT_EQ(snapshot["name"], "bench");
    EXPECT_EQ(snapshot["state"], (json{{"code", 4}, {"text", "ready"}}));
    // The bounds here and in the next two checks are 0.1 percent of 220 V, 5 A and 1100 W.
    EXPECT_NEAR(snapshot["voltage_v"].get<double>(), 220.0, 0.22);
    EXPECT_NEAR(snapshot["current_a"].get<double>(), 5.0, 0.005);
    EXPECT_NEAR(snapshot["active_power_w"].get<double>(), 1100.0, 1.1);
    EXPECT_TRUE(snapshot["energy"]["import_active_kwh"].is_number());
}

TEST_F(CtlOnCalibratedMeter, EnergyTableJsonTariffAndBcd) {
    const ProgramRun table = bench_->ctl({"energy"});
    ASSERT_EQ(table.exit_code, 0) << table.err;
    EXPECT_NE(table.out.find("all tariffs      tariff 1"), std::string::npos) << table.out;
    for (const char *row :
         {"import active (kWh)", "export active (kWh)", "import reactive (kvarh)",
          "export reactive (kvarh)", "reactive Q1 (kvarh)", "reactive Q4 (kvarh)"})
        EXPECT_NE(table.out.find(row), std::string::npos) << row;

    const ProgramRun bcd = bench_->ctl({"--json", "energy", "--bcd", "2"});
    ASSERT_EQ(bcd.exit_code, 0) << bcd.err;
    const json answer = json::parse(bcd.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << bcd.out;
    EXPECT_EQ(answer["bcd_decimals"], 2);
    EXPECT_TRUE(answer["energy"]["import_active_kwh"].is_number());
    ASSERT_TRUE(answer["bcd"]["import_active_kwh"].is_string()) << bcd.out;
    // Eight digits are four bytes, two decimal digits in each.
    EXPECT_TRUE(std::regex_match(answer["bcd"]["import_active_kwh"].get<std::string>(),
                                 std::regex("[0-9]{8}")));
    // The BCD form holds the same energy with two decimals, least significant byte first.
    const std::string digits = answer["bcd"]["import_active_kwh"].get<std::string>();
    // Turns the bytes around and leaves the two digits within each byte in order. "56341200"
    // becomes "00123456", and the division by 100 below makes that 1234.56 kWh.
    std::string ordered;
    for (int i = 3; i >= 0; --i)
        ordered += digits.substr(static_cast<size_t>(2 * i), 2);
    // The tolerance is a little over one unit of the second decimal, so the BCD form may be cut
    // off or rounded.
    EXPECT_NEAR(std::stod(ordered) / 100.0, answer["energy"]["import_active_kwh"].get<double>(),
                0.011);

    // With one tariff chosen, the energy object holds that tariff's values directly and has no
    // list of tariffs.
    const ProgramRun one = bench_->ctl({"--json", "energy", "--tariff", "1"});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    const json tariff = json::parse(one.out, nullptr, false);
    EXPECT_TRUE(tariff["energy"].contains("import_active_kwh")) << one.out;
    EXPECT_FALSE(tariff["energy"].contains("tariffs")) << one.out;
    // The same choice in words, with no decimals. The output must not mention tariff 1 when tariff
    // 2 was asked for.
    const ProgramRun words = bench_->ctl({"energy", "--tariff", "2", "--bcd", "0"});
    EXPECT_NE(words.out.find("BCD, least significant byte first:"), std::string::npos);
    EXPECT_EQ(words.out.find("n/a"), std::string::npos) << "every energy has its BCD form\n"
                                                        << words.out;
    EXPECT_EQ(words.out.find("tariff 1"), std::string::npos) << words.out;
}

TEST_F(CtlOnCalibratedMeter, RegistersAllFiftyAndReadByNameOrAddress) {
    const ProgramRun table = bench_->ctl({"registers"});
    ASSERT_EQ(table.exit_code, 0) << table.err;
    // 50 registers and one heading line. The JSON form below has no heading and gives exactly 50
    // rows.
    EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 51) << table.out;
    EXPECT_TRUE(std::regex_search(
        table.out, std::regex("\\nDEVICE_ID +0x7F +3 +ro +0x820900 \\(8521984\\)\\n")))
        << table.out;
    const ProgramRun all = bench_->ctl({"--json", "registers"});
    const json rows = json::parse(all.out, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << all.out;
    EXPECT_EQ(rows.size(), 50u);
    EXPECT_EQ(rows[0]["name"], "SYSCON");

    // The name is typed in lower case and comes back as VOLTAGE_RMS. The second command reaches
    // the same register by its address: 0x24 is the 36 that the JSON holds as a number.
    const ProgramRun by_name = bench_->ctl({"--json", "read", "voltage_rms"});
    const ProgramRun by_address = bench_->ctl({"read", "0x24"});
    ASSERT_EQ(by_name.exit_code, 0) << by_name.err;
    const json reg = json::parse(by_name.out, nullptr, false);
    EXPECT_EQ(reg["name"], "VOLTAGE_RMS");
    EXPECT_EQ(reg["address"], 36);
    EXPECT_EQ(reg["width"], 3);
    EXPECT_TRUE(reg["value"].is_number());
    EXPECT_TRUE(std::regex_search(by_address.out, std::regex("\\nVOLTAGE_RMS +0x24 +3 +ro +0x")))
        << by_address.out;

    // An unknown name ends with code 1 and an error code at the start of the message, all on one
    // line.
    const ProgramRun unknown = bench_->ctl({"read", "NO_SUCH_REGISTER"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.err.rfind("rn8209ctl: unknown_register: ", 0), 0u) << unknown.err;
    EXPECT_EQ(std::count(unknown.err.begin(), unknown.err.end(), '\n'), 1);
    // An address is named back as it was typed.
    const ProgramRun nowhere = bench_->ctl({"read", "0x99"});
    EXPECT_EQ(nowhere.exit_code, 1);
    EXPECT_NE(nowhere.err.find("lives at '0x99'"), std::string::npos) << nowhere.err;

    // A signed register shows its value as the signed number its bits hold.
    const json gain = json::parse(bench_->ctl({"--json", "read", "ACTIVE_POWER_GAIN_A"}).out,
                                  nullptr, false)["value"];
    ASSERT_TRUE(gain.is_number());
    const auto bits = gain.get<unsigned>();
    // Reads the 16 bits as two's complement. 0x8000 is the first negative pattern, and 0xFFFE, for
    // example, is 65534 - 65536 = -2. JSON gives the raw bits, while the table shows both the bits
    // and the signed number.
    const int signed_gain =
        bits >= 0x8000 ? static_cast<int>(bits) - 0x10000 : static_cast<int>(bits);
    const ProgramRun shown = bench_->ctl({"read", "ACTIVE_POWER_GAIN_A"});
    char expected[64];
    std::snprintf(expected, sizeof expected, "0x%04X (%d)\n", bits, signed_gain);
    EXPECT_NE(shown.out.find(expected), std::string::npos) << shown.out;
}

TEST_F(CtlOnCalibratedMeter, WriteOfACalibrationRegisterNeedsForceAndTheRight) {
    // Each call starts rn8209ctl again, so the checks see what a fresh read returns and not what
    // the write command claimed.
    const auto value_of = [&](const char *name) {
        return json::parse(bench_->ctl({"--json", "read", name}).out, nullptr, false)["value"];
    };
    const json before = value_of("ACTIVE_POWER_OFFSET_A");
    ASSERT_TRUE(before.is_number());
    // One more than the present value, wrapped to 16 bits, so 0xFFFF becomes 0. It differs from
    // the old value in every case, so a write without effect is noticed.
    const unsigned replacement = (before.get<unsigned>() + 1) & 0xFFFF;

    const ProgramRun unforced =
        bench_->ctl({"write", "ACTIVE_POWER_OFFSET_A", std::to_string(replacement)});
    // Code 2 and not 1: without --force the command is refused as wrongly used, and the register
    // keeps its value.
    EXPECT_EQ(unforced.exit_code, 2);
    EXPECT_NE(unforced.err.find("ACTIVE_POWER_OFFSET_A is a calibration register (the active-power "
                                "offset of channel A)"),
              std::string::npos)
        << unforced.err;
    EXPECT_NE(unforced.err.find("add --force"), std::string::npos) << unforced.err;
    EXPECT_EQ(value_of("ACTIVE_POWER_OFFSET_A"), before);

    // --force does not replace the right to write. The same command under uid 65534 is refused
    // with not_permitted, and the value is read back to prove that nothing changed.
    const ProgramRun nobody =
        bench_->ctl({"write", "--force", "ACTIVE_POWER_OFFSET_A", std::to_string(replacement)}, "",
                    drop_to_nobody);
    EXPECT_EQ(nobody.exit_code, 1) << nobody.err;
    EXPECT_EQ(nobody.err.rfind("rn8209ctl: not_permitted: ", 0), 0u) << nobody.err;
    EXPECT_EQ(value_of("ACTIVE_POWER_OFFSET_A"), before);

    // Forced, it takes, and the daemon's journal says who wrote what; the old value goes back.
    const ProgramRun forced =
        bench_->ctl({"write", "--force", "ACTIVE_POWER_OFFSET_A", std::to_string(replacement)});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(value_of("ACTIVE_POWER_OFFSET_A"), replacement);
    char logged[160];
    // The <4> in front is the journal's mark for a warning. The expected text stops at "(pid "
    // because the number is not known beforehand; uid 0 means that this test has to run as root.
    std::snprintf(logged, sizeof logged,
                  "<4>bench: calibration register ACTIVE_POWER_OFFSET_A written by uid 0 (pid ");
    const std::string journal = bench_->daemon_log();
    const auto at = journal.find(logged);
    // An ASSERT, because the position is the starting point of the second search below.
    ASSERT_NE(at, std::string::npos) << journal;
    // After the writer's pid and process name (rn8209ctl; under qemu-user, the emulator).
    std::snprintf(logged, sizeof logged, "): 0x%04X -> 0x%04X;", before.get<unsigned>(),
                  replacement);
    // The search starts at the entry found above, so an older line with the same two values cannot
    // satisfy it. The buffer is used twice; the position from its first text is already stored.
    EXPECT_NE(journal.find(logged, at), std::string::npos) << journal.substr(at, 200);
    // Puts the old offset back, since the tests that share this meter compare its power within 0.1
    // percent.
    EXPECT_EQ(bench_
                  ->ctl({"write", "--force", "ACTIVE_POWER_OFFSET_A",
                         std::to_string(before.get<unsigned>())})
                  .exit_code,
              0);

    // A register that no calibration holds is written without --force; as root it takes.
    const ProgramRun plain = bench_->ctl({"write", "SYS_40", "0x5A"});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    // The old value is left open, as the test does not set it first; 0x5A is 90 in decimal.
    EXPECT_TRUE(std::regex_match(
        plain.out, std::regex("SYS_40: 0x[0-9A-F]{2} \\([0-9]+\\) -> 0x5A \\(90\\)\\n")))
        << plain.out;
    const ProgramRun plain_nobody = bench_->ctl({"write", "SYS_40", "0"}, "", drop_to_nobody);
    EXPECT_EQ(plain_nobody.exit_code, 1);
    // Still 0x5A, so the refused command did not write its 0.
    EXPECT_EQ(value_of("SYS_40"), 0x5A);

    // One more than a single byte holds: the register is shown with two hexadecimal digits, up to
    // 0xFF.
    const ProgramRun too_wide = bench_->ctl({"write", "SYS_40", "0x100"});
    EXPECT_EQ(too_wide.exit_code, 1);
    EXPECT_EQ(too_wide.err.rfind("rn8209ctl: bad_request: ", 0), 0u) << too_wide.err;
    const ProgramRun read_only = bench_->ctl({"write", "VOLTAGE_RMS", "1"});
    EXPECT_EQ(read_only.exit_code, 1) << read_only.err;
}

TEST_F(CtlOnCalibratedMeter, SaveAndVersion) {
    const ProgramRun save = bench_->ctl({"save"});
    ASSERT_EQ(save.exit_code, 0) << save.err;
    // The local time by default, UTC on request.
    EXPECT_TRUE(std::regex_match(
        save.out, std::regex("energy saved; last save 20[0-9-]+ [0-9:]+ [A-Za-z0-9+-]+\\n")))
        << save.out;
    // With --utc the date and time are joined by a T and end in Z. The default form above has a
    // space there and ends in a zone name or offset.
    const ProgramRun save_utc = bench_->ctl({"--utc", "save"});
    EXPECT_TRUE(std::regex_match(save_utc.out,
                                 std::regex("energy saved; last save 20[0-9-]+T[0-9:.]+Z\\n")))
        << save_utc.out;
    const json saved = json::parse(bench_->ctl({"--json", "save"}).out, nullptr, false);
    EXPECT_TRUE(saved["saved_at"].is_string());
    // Anyone who can connect may save.
    EXPECT_EQ(bench_->ctl({"save"}, "", drop_to_nobody).exit_code, 0);

    // The first line is about rn8209ctl itself, the second about the daemon it reached. The JSON
    // form keeps them apart too, with the daemon's fields in an object of their own.
    const ProgramRun version = bench_->ctl({"version"});
    ASSERT_EQ(version.exit_code, 0) << version.err;
    EXPECT_EQ(version.out, "rn8209ctl 0.1.0\nrn8209d 0.1.0 (API schema 1), meter bench at " +
                               bench_->socket() + "\n");
    const json both = json::parse(bench_->ctl({"--json", "version"}).out, nullptr, false);
    EXPECT_EQ(both["rn8209ctl"], "0.1.0");
    EXPECT_EQ(both["daemon"]["schema"], 1);
    EXPECT_EQ(both["daemon"]["name"], "bench");
}

TEST_F(CtlOnCalibratedMeter, MonitorOneLinePerRotationOffTerminalAndJsonStream) {
    // Starts monitor with its output away from a terminal, waits twice for a line and interrupts
    // it. SIGINT is the normal way to stop it, so the exit code has to be 0 and not a death by
    // signal.
    const auto watch = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {RN8209CTL_PROGRAM, "--socket", bench_->socket()};
        argv.insert(argv.end(), args.begin(), args.end());
        rn8209_test::Program monitor(argv, {});
        EXPECT_TRUE(monitor.wait_for("\n", 30s));
        EXPECT_TRUE(monitor.wait_for("\n", 30s));
        monitor.signal_it(SIGINT);
        EXPECT_EQ(monitor.exit_status(10s), 0);
        return monitor.drain(1s);
    };
    const std::string lines = watch({"--utc", "monitor"});
    // The ranges are loose on purpose of a single line: 220 to 229 V, 49.90 to 50.09 Hz and 1000
    // to 1199 W. The exact values are checked in the status tests.
    EXPECT_TRUE(std::regex_search(
        lines, std::regex("Z ready \\(4\\)  22[0-9]\\.[0-9]{2} V  5\\.[0-9]{4} A"
                          "  (49\\.9[0-9]|50\\.0[0-9]) Hz  1[01][0-9]{2}\\.[0-9] W")))
        << lines;
    EXPECT_EQ(lines.find("\x1b["), std::string::npos);  // no terminal codes into a pipe

    const std::string stream = watch({"--json", "monitor"});
    std::istringstream in(stream);
    int snapshots = 0;
    // Each line has to be a whole object by itself, the last one before the interrupt included; a
    // line cut in two would fail the ASSERT.
    for (std::string line; std::getline(in, line);) {
        const json snapshot = json::parse(line, nullptr, false);
        ASSERT_TRUE(snapshot.is_object()) << line;
        EXPECT_EQ(snapshot["name"], "bench");
        ++snapshots;
    }
    EXPECT_GE(snapshots, 2);
}

TEST_F(CtlOnCalibratedMeter, MonitorInATerminalRedrawsFollowsTheLoadAndRestoresOnCtrlC) {
    rn8209_test::TmuxScreen tmux(bench_->dir().file("tmux.sock"));
    // Waits for the shell's prompt, so that nothing is typed before the shell is ready to read it.
    ASSERT_TRUE(tmux.wait_screen(std::regex("(^|\\n)\\$"), 10s).first);
    std::string ctl;
    // command_for may give more than one word, so all of them are joined, each followed by a
    // space.
    for (const std::string &word : command_for({RN8209CTL_PROGRAM}))
        ctl += word + " ";
    // The echo leaves a mark on the normal screen. Seeing it again after the monitor has ended
    // shows that the old contents came back.
    tmux.type("echo before-monitor; " + ctl + "--socket " + bench_->socket() + " monitor");
    tmux.key("Enter");
    // Waits until the history covers at least two rotations.
    auto [drawn, view] = tmux.wait_screen(std::regex("active power, last [2-9] rotations"), 60s);
    ASSERT_TRUE(drawn) << view;
    // The monitor draws on the terminal's alternate screen with the cursor hidden. Both settings
    // are checked again after Ctrl-C, when they have to be back.
    EXPECT_EQ(tmux.format("#{alternate_on}"), "1");
    EXPECT_EQ(tmux.format("#{cursor_flag}"), "0");
    EXPECT_NE(view.find("rn8209ctl monitor: meter \"bench\" at " + bench_->socket()),
              std::string::npos)
        << view;
    EXPECT_NE(view.find("state ready (4)"), std::string::npos) << view;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(view, m, std::regex("voltage +([0-9.]+) V"))) << view;
    EXPECT_NEAR(std::stod(m[1]), 220.0, 0.22);
    ASSERT_TRUE(std::regex_search(view, m, std::regex("active power +([0-9.]+) W"))) << view;
    EXPECT_NEAR(std::stod(m[1]), 1100.0, 1.1);
    EXPECT_TRUE(std::regex_search(view, std::regex("import active +[0-9]+\\.[0-9]{4} kWh")))
        << view;

    // The load drops to 2 A: the values follow, and the history shows the step.
    bench_->load(2, 0);
    // A rotation that read the current after the change read the power after it too.
    auto [followed, after] = tmux.wait_screen(std::regex("current +2\\.0[0-9]{3} A"), 60s);
    EXPECT_TRUE(followed) << after;
    // At 220 V and 2 A the power is 440 W; the pattern accepts 430 to 449.
    EXPECT_TRUE(std::regex_search(after, std::regex("active power +4[34][0-9]\\.[0-9] W")))
        << after;
    // Group 3 is the line below the heading, where the history is drawn. The match points into the
    // string it searched, so that string has to stay alive while the groups are read.
    ASSERT_TRUE(std::regex_search(
        after, m, std::regex("rotations \\(min ([0-9.]+) W, max ([0-9.]+) W\\) *\\n +([^\\n]+)")))
        << after;
    // The history spans the change of load, so the minimum is the new 440 W while the maximum is
    // still the 1100 W from before.
    EXPECT_NEAR(std::stod(m[1]), 440.0, 1.0);
    EXPECT_NEAR(std::stod(m[2]), 1100.0, 1.1);
    const std::string line = m[3];
    EXPECT_NE(line.find('#'), std::string::npos) << line;  // the high part of the history
    EXPECT_NE(line.find('_'), std::string::npos) << line;  // the low part
    // Back to 5 A, the operating point that the other tests of the suite expect.
    bench_->load(5, 0);

    tmux.key("C-c");
    // The typed command has a semicolon after the word, so only the output of echo, with a line
    // end there, can match.
    auto [restored, shell] = tmux.wait_screen(std::regex("before-monitor\\n"), 10s);
    EXPECT_TRUE(restored) << shell;
    EXPECT_EQ(tmux.format("#{alternate_on}"), "0");
    EXPECT_EQ(tmux.format("#{cursor_flag}"), "1");
    EXPECT_EQ(shell.find("rn8209ctl monitor"), std::string::npos) << shell;
    // $? holds the code of the last command, so this has to be the first thing typed after the
    // monitor.
    tmux.type("echo exit=$?");
    tmux.key("Enter");
    // The pattern needs a line of its own with the 0 filled in; the typed line still shows $? and
    // cannot match.
    EXPECT_TRUE(tmux.wait_screen(std::regex("\\nexit=0\\n"), 10s).first) << tmux.screen();
}

TEST_F(CtlOnCalibratedMeter, ClearEnergyNeedsYesAndTheRight) {
    // --yes is given here too, so what is refused is the user and not a missing confirmation.
    EXPECT_EQ(bench_->ctl({"clear-energy", "--yes"}, "", drop_to_nobody).exit_code, 1);
    const ProgramRun cleared = bench_->ctl({"--json", "clear-energy", "--yes"});
    ASSERT_EQ(cleared.exit_code, 0) << cleared.err;
    const json snapshot = json::parse(cleared.out, nullptr, false);
    // Compared with exactly zero although the load is still on, so the answer has to carry the
    // counters as they were cleared and not a later reading that has grown again.
    EXPECT_EQ(snapshot["energy"]["import_active_kwh"], 0.0) << cleared.out;
    const ProgramRun words = bench_->ctl({"clear-energy", "--yes"});
    EXPECT_EQ(words.exit_code, 0);
    // The time of the save follows this text and changes from run to run, so only the beginning is
    // compared.
    EXPECT_EQ(words.out.rfind("every energy counter is zero now; last save ", 0), 0u) << words.out;
}

}  // namespace
