// The guided calibration as an operator runs it: rn8209ctl calibrate in a pseudo-terminal, the
// answers typed in and the load changed at each prompt, on an emulated chip whose front end is
// off the nominal. Afterwards the meter reads the operating point within 0.1 %; an interrupted
// second walk leaves that calibration in place.
#include <gtest/gtest.h>

#include <regex>

#include "tools/meter_bench.h"

namespace {

using nlohmann::json;
using rn8209_test::MeterBench;
using rn8209_test::Program;
using namespace std::chrono_literals;

// Plays an operator against rn8209ctl in a terminal, with MeterBench supplying the load. The first
// walk follows a table of exchanges: wait for the prompt, set the load unless its current is
// negative, then type the answer and a newline. The load has to change before the newline, because
// Enter tells the program that the load is in place. The daemon's status is then checked against
// the operating point and the active-power gain is remembered. A second walk is stopped with
// Ctrl-C, after which status and gain must be as before.
struct Exchange {
    const char *prompt;  // what rn8209ctl asks
    double current;      // the load set before answering (negative: leave it)
    double phi;
    const char *answer;
};

// The load must already be 5 A at phase 0, which at 220 V gives 1100 W. The tolerances are 0.1 %
// of each value: 0.22 V, 0.005 A and 1.1 W. A failed ASSERT here leaves this helper but not the
// test that called it.
void expect_operating_point(MeterBench &bench) {
    const std::string text = bench.fresh_status_json();
    // With exceptions off, text that is not JSON gives a discarded value, so the next check fails
    // and prints the text.
    const json snapshot = json::parse(text, nullptr, false);
    ASSERT_TRUE(snapshot.is_object()) << text;
    EXPECT_EQ(snapshot["state"]["code"], 4) << text;
    EXPECT_NEAR(snapshot["voltage_v"].get<double>(), 220.0, 0.22) << text;
    EXPECT_NEAR(snapshot["current_a"].get<double>(), 5.0, 0.005) << text;
    EXPECT_NEAR(snapshot["active_power_w"].get<double>(), 1100.0, 1.1) << text;
}

TEST(CtlGuidedCalibration, TypedAnswersCalibrateWithinATenthOfAPercentAndCtrlCKeepsIt) {
    MeterBench bench(rn8209_test::front_end_with_errors());
    const std::vector<std::string> argv = {RN8209CTL_PROGRAM, "--socket", bench.socket(),
                                           "calibrate"};
    {
        // The block ends this Program's lifetime before the status is read and the second walk
        // starts.
        Program walk(argv, Program::Options{true, "", {}});
        // These exchanges run twice, so they are kept apart from the script. The references follow
        // from the load: 220 x 5 x cos 60 = 550 W, 220 x 5 x sin 30 = 550 var, 220 x 0.25 = 55 W
        // and 55 x sin 30 = 27.5 var.
        const std::vector<Exchange> pass = {
            {"apply 220 V, 5 A, PF 0.5 inductive (current lagging 60 degrees), then press Enter ",
             5, 60, ""},
            {"reference active power in W [550]: ", -1, 0, "550"},
            {"apply 220 V, 5 A, current lagging 30 degrees, then press Enter ", 5, 30, ""},
            {"reference reactive power in var [550]: ", -1, 0, "550"},
            {"apply 220 V, 0.25 A (5 % of Ib), PF 1, then press Enter ", 0.25, 0, ""},
            {"reference active power in W [55]: ", -1, 0, "55"},
            {"apply 220 V, 0.25 A (5 % of Ib), current lagging 30 degrees, then press Enter ", 0.25,
             30, ""},
            {"reference reactive power in var [27.5]: ", -1, 0, "27.5"},
        };
        // An empty answer accepts the default in brackets; the meter constant offers none, so it
        // is typed. A row with current -1 gives its reference at the load set by an earlier row.
        std::vector<Exchange> script = {
            {"nominal voltage Un in V [220]: ", -1, 0, ""},
            {"base current Ib in A [5]: ", -1, 0, "5"},
            {"rated current of the meter in A (whole amperes) [5]: ", -1, 0, ""},
            {"meter constant in pulses per kWh: ", -1, 0, "3200"},
            {"apply 220 V with no current, then press Enter ", 0, 0, ""},
            {"apply 220 V, 5 A, PF 1, then press Enter ", 5, 0, ""},
            {"reference voltage in V [220]: ", -1, 0, "220"},
            {"reference current in A [5]: ", -1, 0, "5.0"},
        };
        script.insert(script.end(), pass.begin(), pass.end());
        script.push_back(
            {"run the second pass of phase and offsets (refines the corrections)? "
             "[Y/n]: ",
             -1, 0, "y"});
        script.insert(script.end(), pass.begin(), pass.end());
        script.push_back({"store this calibration? [Y/n]: ", -1, 0, ""});
        script.push_back({"apply 220 V, 5.000 A, PF 1, then press Enter ", 5, 0, ""});
        for (const Exchange &e : script) {
            ASSERT_TRUE(walk.wait_for(e.prompt, 120s)) << "no prompt '" << e.prompt << "' in:\n"
                                                       << walk.output() << bench.daemon_log();
            // Zero is a real load, needed for the step without current, so the marker for leaving
            // the load alone is a negative number.
            if (e.current >= 0)
                bench.load(e.current, e.phi);
            walk.type(std::string(e.answer) + "\n");
        }
        ASSERT_TRUE(walk.wait_for("the meter now reads (ready (4)):", 60s)) << walk.output();
        EXPECT_EQ(walk.exit_status(30s), 0) << walk.drain(1s);
        const std::string &out = walk.drain(1s);
        // Each step showed what it wrote and the error before and after.
        EXPECT_TRUE(std::regex_search(
            out, std::regex("active power: reference 1100\\.0 W, meter [0-9.]+ -> [0-9.]+ W, "
                            "error [-+][0-9.]+ % -> [-+]0\\.0[0-9]{2} %")))
            << out;
        EXPECT_NE(out.find("Step 9 (second pass): active-power phase"), std::string::npos) << out;
        // Accepts 210.00 to 229.99 V, but the error must start with 0.0, which keeps it below 0.1
        // %.
        EXPECT_TRUE(
            std::regex_search(out, std::regex("voltage 2[12][0-9]\\.[0-9]{2} V \\([-+]0\\.0")))
            << out;
    }
    expect_operating_point(bench);
    const auto gain = [&] {
        return json::parse(bench.ctl({"--json", "read", "ACTIVE_POWER_GAIN_A"}).out, nullptr,
                           false)["value"];
    };
    const json calibrated_gain = gain();
    // Without this check, two failed reads could both give null and pass the final comparison.
    ASSERT_TRUE(calibrated_gain.is_number());

    // A second walk interrupted while the configuration step runs.
    Program walk(argv, Program::Options{true, "", {}});
    for (const char *prompt : {"nominal voltage Un in V [220]: ", "base current Ib in A [5]: ",
                               "(whole amperes) [5]: "}) {
        ASSERT_TRUE(walk.wait_for(prompt, 60s)) << walk.output();
        walk.type("\n");
    }
    ASSERT_TRUE(walk.wait_for("meter constant in pulses per kWh: ", 60s)) << walk.output();
    walk.type("3200\n");
    ASSERT_TRUE(walk.wait_for("apply 220 V with no current, then press Enter ", 60s));
    bench.load(0, 0);
    walk.type("\n");
    // Waiting for this text puts the interrupt inside a running measurement instead of at a
    // prompt.
    ASSERT_TRUE(walk.wait_for("config_param: measuring", 60s)) << walk.output();
    // Byte 3 is what a terminal sends for Ctrl-C, so no newline follows.
    walk.type("\x03");
    EXPECT_TRUE(walk.wait_for(
        "rn8209ctl: calibration interrupted: the meter keeps its previous calibration", 120s))
        << walk.output();
    EXPECT_EQ(walk.exit_status(30s), 1);
    // The interrupted walk left the load at zero; the operating point needs 5 A again.
    bench.load(5, 0);
    expect_operating_point(bench);
    EXPECT_EQ(gain(), calibrated_gain);
}

}  // namespace
