// A site of many meters: N rn8209d daemons on N rn8209-emu chips, an rn8209-mqtt bridge for each,
// one mosquitto broker and one subscriber to every state topic. Reports the state messages per
// second at the subscriber, the bridges' CPU time per message, the daemons' and the broker's CPU
// share, and how many meters' states arrived (all of them, or the run is an error).
//
//   build/default/bench/tools/bench_bridge_fleet                 (50 meters, 30 s window)
//   build/default/bench/tools/bench_bridge_fleet --benchmark_filter=/5/
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tools/meter_site.h"

namespace {

using namespace std::chrono_literals;
using rn8209_test::ChildProcess;

// Sets the length of the measuring window, which is also about the time the benchmark reports per
// run.
constexpr auto kWindow = 30s;

// User plus system CPU time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
    // The second field of this line is the program name in parentheses, which may itself hold
    // spaces or parentheses, so parsing starts after the last ')'. The text two characters on
    // begins with field 3, hence the loop's first index. A file that can't be read gives empty
    // text and the result 0. With 100 ticks per second, 200 user and 50 system ticks give 2.5 s.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double total_cpu(const std::vector<pid_t> &pids) {
    double sum = 0;
    for (pid_t p : pids)
        sum += cpu_seconds(p);
    return sum;
}

void BM_BridgeFleet(benchmark::State &state) {
    const int meters = static_cast<int>(state.range(0));
    const auto &flash = rn8209_test::CalibratedFlash::once();
    if (!flash.ok()) {
        state.SkipWithError("no calibrated flash: rn8209d --simulate did not get ready");
        return;
    }
    rn8209_test::TempDir dir("rn8209-fleet-");
    rn8209_test::Broker broker(dir, rn8209_test::free_loopback_port(),
                               {"max_queued_messages 10000"});
    if (!broker.start()) {
        state.SkipWithError("mosquitto did not start");
        return;
    }
    std::vector<std::unique_ptr<rn8209_test::Meter>> site;
    for (int i = 0; i < meters; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "meter%02d", i + 1);
        site.push_back(std::make_unique<rn8209_test::Meter>(dir, name));
        if (!flash.copy_to(*site.back()) || !site.back()->launch()) {
            state.SkipWithError("a meter did not start");
            return;
        }
    }
    for (auto &m : site) {
        if (!m->wait_ready(180s)) {
            state.SkipWithError(("meter " + m->name() + " did not get ready").c_str());
            return;
        }
    }
    rn8209_test::Subscriber states(dir, broker.port(), "rn8209/+/state");
    std::vector<std::unique_ptr<ChildProcess>> bridges;
    for (auto &m : site)
        bridges.push_back(std::make_unique<ChildProcess>(
            // A state message per rotation, the heaviest a bridge sends.
            std::vector<std::string>{RN8209_MQTT_PROGRAM, "--socket", m->socket(), "--broker",
                                     "127.0.0.1:" + std::to_string(broker.port()), "--interval",
                                     "0"},
            dir.file(m->name() + "-bridge.log")));
    // Settle: every bridge connected and publishing before the window opens.
    std::this_thread::sleep_for(5s);

    std::vector<pid_t> bridge_pids, daemon_pids;
    for (auto &b : bridges)
        bridge_pids.push_back(b->pid());
    for (auto &m : site)
        daemon_pids.push_back(m->daemon()->pid());
    std::map<std::string, long> per_topic;
    long messages = 0;
    double bridge_cpu = 0, daemon_cpu = 0, broker_cpu = 0, elapsed = 0;
    for (auto _ : state) {
        const double bridges_before = total_cpu(bridge_pids);
        const double daemons_before = total_cpu(daemon_pids);
        const double broker_before = cpu_seconds(broker.pid());
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + kWindow;
        while (std::chrono::steady_clock::now() < end) {
            const auto m = states.next(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (!m)
                continue;
            ++messages;
            ++per_topic[m->topic];
        }
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bridge_cpu = total_cpu(bridge_pids) - bridges_before;
        daemon_cpu = total_cpu(daemon_pids) - daemons_before;
        broker_cpu = cpu_seconds(broker.pid()) - broker_before;
        state.SetIterationTime(elapsed);
    }
    state.counters["meters"] = meters;
    state.counters["meters_with_state"] = static_cast<double>(per_topic.size());
    state.counters["messages_per_s"] = static_cast<double>(messages) / elapsed;
    state.counters["bridge_cpu_us_per_msg"] =
        messages ? bridge_cpu * 1e6 / static_cast<double>(messages) : 0;
    state.counters["daemon_cpu_pct_each"] = daemon_cpu / elapsed / meters * 100;
    state.counters["bridge_cpu_pct_each"] = bridge_cpu / elapsed / meters * 100;
    state.counters["broker_cpu_pct"] = broker_cpu / elapsed * 100;
    if (static_cast<int>(per_topic.size()) != meters)
        state.SkipWithError("not every meter's state arrived at the broker");
}

// Keep one iteration: messages accumulate across iterations, while elapsed and the CPU figures
// hold only the last one. Manual time makes the reported time the window alone.
BENCHMARK(BM_BridgeFleet)
    ->Arg(50)
    ->Arg(5)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
