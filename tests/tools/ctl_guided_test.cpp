// The guided calibration as an operator runs it: rn8209ctl calibrate typed into a terminal (tmux:
// send-keys, read with capture-pane) on an emulated chip whose front end one pass cannot calibrate
// (a reactive phase error of 0.1 rad beside power offsets of 30,000 counts), the load changed at
// each prompt, for a class 0.2S meter. The walk leaves the reactive offset to the second pass,
// says why, runs that pass and ends within 0.1 % at PF 1 and 0.2 % at PF 0.5L, showing current
// from the 0.2S starting current on, none at no load and 1 % Ib within 0.5 %. A second walk
// interrupted with Ctrl-C leaves that calibration in place.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "tools/meter_bench.h"
#include "tools/tmux_screen.h"

namespace {

using nlohmann::json;
using rn8209_test::MeterBench;
using rn8209_test::TmuxScreen;
using namespace std::chrono_literals;

struct Exchange {
    const char *prompt;  // what rn8209ctl asks, at the end of the screen
    double current;      // the load set before answering (negative: leave it)
    double phi;
    const char *answer;
};

// The bench's front end with the errors that one pass cannot separate.
std::vector<std::string> front_end_one_pass_refuses() {
    std::vector<std::string> fe = rn8209_test::front_end_with_errors();
    const auto set = [&fe](const std::string &option, const std::string &value) {
        for (size_t i = 0; i + 1 < fe.size(); ++i) {
            if (fe[i] == option) {
                fe[i + 1] = value;
                return;
            }
        }
        fe.insert(fe.end(), {option, value});
    };
    set("--reactive-phase-error", "0.1");
    set("--power-offset-a", "30000");
    set("--reactive-offset", "30000");
    return fe;
}

json fresh_snapshot(MeterBench &bench) {
    return json::parse(bench.fresh_status_json(), nullptr, false);
}

// A typed exchange at each prompt; false (with the screen in the failure) when one never came.
void answer_all(TmuxScreen &tmux, MeterBench &bench, const std::vector<Exchange> &script) {
    for (const Exchange &e : script) {
        const auto [asked, screen] = tmux.wait_prompt(e.prompt, 180s);
        ASSERT_TRUE(asked) << "no prompt '" << e.prompt << "' on:\n"
                           << screen << bench.daemon_log();
        if (e.current >= 0)
            bench.load(e.current, e.phi);
        tmux.type(e.answer);
        tmux.key("Enter");
    }
}

std::vector<Exchange> phase_and_offsets() {
    return {
        {"apply 220 V, 5 A, PF 0.5 inductive (current lagging 60 degrees), then press Enter ", 5,
         60, ""},
        {"reference active power in W [550]: ", -1, 0, ""},
        {"apply 220 V, 5 A, current lagging 30 degrees, then press Enter ", 5, 30, ""},
        {"reference reactive power in var [550]: ", -1, 0, ""},
        {"apply 220 V, 0.25 A (5 % of Ib), PF 1, then press Enter ", 0.25, 0, ""},
        {"reference active power in W [55]: ", -1, 0, ""},
        {"apply 220 V, 0.25 A (5 % of Ib), current lagging 30 degrees, then press Enter ", 0.25, 30,
         ""},
        {"reference reactive power in var [27.5]: ", -1, 0, ""},
    };
}

TEST(CtlGuidedCalibration, TwoPassesTypedInATerminalCalibrateAFrontEndOnePassRefuses) {
    MeterBench bench(front_end_one_pass_refuses());
    TmuxScreen tmux(bench.dir().file("tmux.sock"), 200, 50);
    ASSERT_TRUE(tmux.wait_screen(std::regex("(^|\\n)\\$"), 10s).first);
    std::string ctl;
    for (const std::string &word : rn8209_test::command_for({RN8209CTL_PROGRAM}))
        ctl += word + " ";
    const std::string walk = ctl + "--socket " + bench.socket() + " calibrate; echo exit=$?";
    tmux.type(walk);
    tmux.key("Enter");

    std::vector<Exchange> script = {
        {"nominal voltage Un in V [220]: ", -1, 0, ""},
        {"basic current Ib in A (the 5 of a 5(60) A meter) [5]: ", -1, 0, ""},
        {"maximum current Imax in A (the 60 of a 5(60) A meter) [60]: ", -1, 0, ""},
        {"accuracy class (1, 0.5S, 0.2S) [1]: ", -1, 0, "0.2S"},
        {"starting current in A [0.005]: ", -1, 0, ""},
        {"meter constant in pulses per kWh [3200]: ", -1, 0, ""},
        {"apply 220 V with no current, then press Enter ", 0, 0, ""},
    };
    answer_all(tmux, bench, script);
    // The step shows it runs from the first second on.
    EXPECT_TRUE(tmux.wait_screen(std::regex("config_param: measuring"), 10s).first)
        << tmux.screen();
    script = {
        {"apply 220 V, 5 A, PF 1, then press Enter ", 5, 0, ""},
        {"reference voltage in V [220]: ", -1, 0, ""},
        {"reference current in A [5]: ", -1, 0, ""},
    };
    const std::vector<Exchange> pass = phase_and_offsets();
    script.insert(script.end(), pass.begin(), pass.end());
    answer_all(tmux, bench, script);

    const auto [offered, why] = tmux.wait_prompt(
        "run the second pass of phase and offsets (measures each again with the other "
        "corrections in place)? [Y/n]: ",
        180s);
    ASSERT_TRUE(offered) << why << bench.daemon_log();
    EXPECT_TRUE(std::regex_search(
        why, std::regex("REACTIVE_POWER_OFFSET_A would need -?[0-9]+, outside -32768 to 32767 "
                        "\\(left uncorrected\\)")))
        << why;
    tmux.key("Enter");
    script = pass;
    script.push_back({"store this calibration? [Y/n]: ", -1, 0, ""});
    script.push_back({"apply 220 V, 5.000 A, PF 1, then press Enter ", 5, 0, ""});
    script.push_back({"apply 220 V, 5.000 A, PF 0.5 inductive, then press Enter ", 5, 60, ""});
    answer_all(tmux, bench, script);
    const auto [ended, last] = tmux.wait_screen(std::regex("\\nexit=[0-9]+\\n"), 120s);
    ASSERT_TRUE(ended) << last;
    const std::string out = tmux.history();
    EXPECT_NE(out.find("\nexit=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("left uncorrected: REACTIVE_POWER_OFFSET_A would need"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Step 12 (second pass): reactive-power offset"), std::string::npos) << out;
    // The walk's own check: within 0.1 % at PF 1 and 0.2 % at PF 0.5L.
    std::smatch m;
    const std::regex check("active power [0-9.]+ W \\(([-+][0-9.]+) % of (1100\\.0|550\\.0) W\\)");
    std::vector<double> errors;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), check);
         it != std::sregex_iterator(); ++it)
        errors.push_back(std::stod((*it)[1]));
    ASSERT_EQ(errors.size(), 2u) << out;
    EXPECT_LE(std::fabs(errors[0]), 0.1) << out;
    EXPECT_LE(std::fabs(errors[1]), 0.2) << out;

    // The meter as it runs now: PF 1 and PF 0.5L, the class 0.2S start at 0.1 % In, 1 % Ib, and
    // no current.
    struct Point {
        double amps, phi, tolerance;
    };
    for (const Point &p : {Point{5, 0, 0.001}, Point{5, 60, 0.002}, Point{60, 0, 0.001}}) {
        bench.load(p.amps, p.phi);
        const json s = fresh_snapshot(bench);
        ASSERT_EQ(s["state"]["code"], 4) << s;
        const double truth = 220.0 * p.amps * std::cos(p.phi * M_PI / 180.0);
        EXPECT_NEAR(s["active_power_w"].get<double>(), truth, truth * p.tolerance)
            << p.amps << " A at " << p.phi << " degrees";
    }
    for (const double amps : {0.005, 0.05}) {
        bench.load(amps, 0);
        const json s = fresh_snapshot(bench);
        EXPECT_NEAR(s["current_a"].get<double>(), amps, amps * (amps < 0.01 ? 0.05 : 0.005))
            << "the current shown at " << amps << " A";
    }
    bench.load(0, 0);
    EXPECT_EQ(fresh_snapshot(bench)["current_a"], 0.0);
    bench.load(5, 0);

    // A second walk interrupted while the configuration step runs: the calibration in force
    // gives the defaults, and Ctrl-C keeps it.
    const auto gain = [&] {
        return json::parse(bench.ctl({"--json", "read", "ACTIVE_POWER_GAIN_A"}).out, nullptr,
                           false)["value"];
    };
    const json calibrated_gain = gain();
    ASSERT_TRUE(calibrated_gain.is_number());
    tmux.type("clear; " + walk);
    tmux.key("Enter");
    answer_all(tmux, bench,
               {{"nominal voltage Un in V [220]: ", -1, 0, ""},
                {"basic current Ib in A (the 5 of a 5(60) A meter) [5]: ", -1, 0, ""},
                {"maximum current Imax in A (the 60 of a 5(60) A meter) [60]: ", -1, 0, ""},
                {"accuracy class (1, 0.5S, 0.2S) [1]: ", -1, 0, ""},
                {"starting current in A [0.02]: ", -1, 0, ""},
                {"meter constant in pulses per kWh [3200]: ", -1, 0, ""},
                {"apply 220 V with no current, then press Enter ", 0, 0, ""}});
    ASSERT_TRUE(tmux.wait_screen(std::regex("config_param: measuring"), 60s).first)
        << tmux.screen();
    tmux.key("C-c");
    const auto [stopped, screen] = tmux.wait_screen(std::regex("\\nexit=[0-9]+\\n"), 120s);
    ASSERT_TRUE(stopped) << screen;
    EXPECT_NE(
        screen.find("rn8209ctl: calibration interrupted: the meter keeps its previous calibration"),
        std::string::npos)
        << screen;
    EXPECT_NE(screen.find("\nexit=1\n"), std::string::npos) << screen;
    bench.load(5, 0);
    const json s = fresh_snapshot(bench);
    EXPECT_NEAR(s["active_power_w"].get<double>(), 1100.0, 1.1) << s;
    EXPECT_EQ(gain(), calibrated_gain);
}

}  // namespace
