// rn8209ctl against a real daemon whose meter is not calibrated, and a daemon that goes away in
// the middle of a command: the truth in the output, a one-line message, the "no daemon" code.
#include <gtest/gtest.h>

#include "tools/meter_bench.h"

namespace {

using nlohmann::json;
using rn8209_test::MeterBench;
using rn8209_test::Program;
using namespace std::chrono_literals;

TEST(CtlUncalibratedMeter, StatusSaysSoAndShowsNoValues) {
    MeterBench bench;
    const auto block = bench.ctl({"status"});
    ASSERT_EQ(block.exit_code, 0) << block.err;
    EXPECT_NE(block.out.find("state           uncalibrated (2)\n"), std::string::npos) << block.out;
    EXPECT_NE(block.out.find("voltage         n/a\n"), std::string::npos) << block.out;
    EXPECT_NE(block.out.find("import active   n/a\n"), std::string::npos) << block.out;
    const json snapshot = json::parse(bench.ctl({"--json", "status"}).out, nullptr, false);
    EXPECT_EQ(snapshot["state"]["text"], "uncalibrated");
    EXPECT_TRUE(snapshot["voltage_v"].is_null());
    // Clearing and saving need a meter that is ready: the daemon refuses, with its reason.
    const auto save = bench.ctl({"save"});
    EXPECT_EQ(save.exit_code, 1);
    EXPECT_EQ(save.err.rfind("rn8209ctl: not_ready: ", 0), 0u) << save.err;
}

struct GoneCase {
    const char *name;
    std::vector<std::string> args;
    const char *running;  // what the command writes once it is under way
};

class CtlDaemonGone : public testing::TestWithParam<GoneCase> {};

TEST_P(CtlDaemonGone, MidCommandIsNoDaemonInOneLine) {
    MeterBench bench;
    std::vector<std::string> argv = {RN8209CTL_PROGRAM, "--socket", bench.socket()};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const std::string err = bench.dir().file("ctl.err");
    Program ctl(argv, Program::Options{false, err, {}});
    if (std::string(GetParam().name) == "CalibrateScript")
        ctl.type("config_param --rated-current 5 --pulses-per-kwh 3200\n");
    ASSERT_TRUE(ctl.wait_for(GetParam().running, 30s)) << ctl.output();
    bench.daemon().signal_it(SIGKILL);
    EXPECT_EQ(ctl.exit_status(30s), 3) << ctl.drain(1s);
    EXPECT_EQ(rn8209_test::file_text(err),
              "rn8209ctl: the daemon at " + bench.socket() + " went away before it answered\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CtlDaemonGone,
    testing::Values(GoneCase{"Monitor", {"monitor"}, "uncalibrated (2)"},
                    GoneCase{"MonitorJson", {"--json", "monitor"}, "\"schema\":1"},
                    GoneCase{"CalibrateScript", {"calibrate"}, "config_param: measuring"}),
    [](const testing::TestParamInfo<GoneCase> &test) { return std::string(test.param.name); });

}  // namespace
