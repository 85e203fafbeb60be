// The metering service's costs. In virtual time: the CPU one rotation of the meter takes (driver,
// snapshot and its JSON). Against the real rn8209d on rn8209-emu: at the fixed pacing, the
// daemon's CPU while it runs the meter with no client and its rotation against the pacing floor
// (frames per rotation x 100 ms); at its defaults (reply pacing, a rotation a second), the
// rotation period, the spread of each snapshot's readings against the wire time, the CPU at one
// rotation a second, and the time from a start on calibrated images to the first value; the
// status latency while 100 clients watch and while 1,000 clients ask, its peak resident memory,
// and its memory under clients that never read.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/snapshot.h"
#include "api_client.h"
#include "calibrated_images.h"
#include "child_process.h"
#include "meter_harness.h"
#include "support/proc_stat.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using rn8209_test::ApiClient;
using rn8209_test::ChildProcess;

// Register reads of one rotation: current, voltage, frequency, active and reactive power, the
// flag register, and counter plus status for each energy; then the reset indication and the
// register checksum that judge it.
constexpr double kFramesPerRotation = 12;
constexpr double kFixedPacingMs = 100;
constexpr int kWatchers = 100;
constexpr int kAskers = 1000;

void BM_RotationCpu(benchmark::State &state) {
    rn8209_test::MeterHarness h;
    if (!h.start_calibrated()) {
        state.SkipWithError("calibration failed");
        return;
    }
    for (auto _ : state)
        h.rotations(1);
    state.SetLabel("CPU of one rotation: 17 steps, snapshot and its JSON");
}
BENCHMARK(BM_RotationCpu)->Unit(benchmark::kMicrosecond);

// rn8209-emu and rn8209d on calibrated flash images, the daemon measuring (at the link pacing
// given, the daemon's default when empty).
class RunningDaemon {
  public:
    explicit RunningDaemon(const std::string &pacing = "") {
        rn8209_test::write_calibrated_image(dir_.path() + "/flash_data.bin");
        emu_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{RN8209_EMU_PROGRAM, "--link", dir_.path() + "/tty",
                                     "--current", "5"},
            dir_.path() + "/emu.log", true);
        emu_->read_line(5s);
        argv_ = {RN8209D_PROGRAM,
                 "--socket",
                 socket(),
                 "uart_dev=" + dir_.path() + "/tty",
                 "flash_data_file=" + dir_.path() + "/flash_data.bin",
                 "flash_meta_file=" + dir_.path() + "/flash_meta.bin"};
        if (!pacing.empty())
            argv_.push_back("link_pacing=" + pacing);
        start();
        for (int i = 0; i < 300 && !measuring(); ++i)
            std::this_thread::sleep_for(100ms);
    }
    // Starts the daemon (again, after stop).
    void start() { daemon_ = std::make_unique<ChildProcess>(argv_, dir_.path() + "/daemon.log"); }
    // SIGTERM, and waits until it has ended.
    void stop() {
        daemon_->signal(SIGTERM);
        daemon_->wait(20s);
    }
    // A command typed at the emulated chip ("reset").
    void to_chip(const std::string &command) { emu_->write_stdin(command + "\n"); }
    std::string socket() const { return dir_.path() + "/api.sock"; }
    pid_t pid() const { return daemon_->pid(); }

    std::optional<rn8209_api::Snapshot> snapshot() const {
        ApiClient c(socket());
        const auto line = c.ask(R"({"cmd":"status"})", 5s);
        if (!line)
            return std::nullopt;
        auto read =
            rn8209_api::read<rn8209_api::Snapshot>(rn8209_api::parse_line(*line), "snapshot");
        return read ? std::optional<rn8209_api::Snapshot>(std::move(*read)) : std::nullopt;
    }
    bool measuring() const {
        const auto s = snapshot();
        return s && s->rotation_count >= 2;
    }
    // User plus system CPU of the daemon so far, seconds.
    double cpu_seconds() const {
        return rn8209_test::stat_cpu_seconds(
            rn8209_test::read_text("/proc/" + std::to_string(pid()) + "/stat"));
    }
    double peak_resident_kib() const { return rn8209_test::status_kib(pid(), "VmHWM"); }

  private:
    rn8209_test::TempDir dir_{"rn8209d-bench-"};
    std::vector<std::string> argv_;
    std::unique_ptr<ChildProcess> emu_;
    std::unique_ptr<ChildProcess> daemon_;
};

void BM_DaemonIdleCpuAndRotation(benchmark::State &state) {
    RunningDaemon d("fixed");
    if (!d.measuring()) {
        state.SkipWithError("the daemon did not start measuring");
        return;
    }
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpu_before = d.cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(10s);
        cpu += d.cpu_seconds() - cpu_before;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double rotation_ms = d.snapshot().value_or(rn8209_api::Snapshot{}).rotation_ms;
    const double floor_ms = kFramesPerRotation * kFixedPacingMs;
    state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / wall;
    state.counters["rotation_ms"] = rotation_ms;
    state.counters["rotation_over_floor_percent"] = 100.0 * (rotation_ms - floor_ms) / floor_ms;
    state.counters["peak_rss_kib"] = d.peak_resident_kib();
}
BENCHMARK(BM_DaemonIdleCpuAndRotation)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The wire time of a rotation's readings at 9600 baud, 10 bits a byte: per register read its
// command, its data bytes and the reply's check byte.
constexpr double kRotationWireMs = (5 + 5 + 4 + 6 + 6 + 3 + 5 + 5 + 5 + 5) * 10 / 9.6;
// The check of the chip after them: SYS_STATUS and METER_STATUS.
constexpr double kCheckWireMs = (3 + 5) * 10 / 9.6;

// The daemon at its defaults (reply pacing, a rotation a second), followed by a watcher for
// 30 s: the period between rotations, the spread of each snapshot's readings (first to last
// reading) against the wire time of a rotation, the burst's duration, and the CPU it takes.
void BM_DaemonRotationPeriodAndSpread(benchmark::State &state) {
    RunningDaemon d;
    if (!d.measuring()) {
        state.SkipWithError("the daemon did not start measuring");
        return;
    }
    for (auto _ : state) {
        ApiClient watcher(d.socket());
        watcher.send_line(R"({"cmd":"watch"})");
        watcher.read_line(5s);
        const double cpu_before = d.cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        std::vector<double> spreads;
        std::vector<double> durations;
        std::optional<rn8209_api::Snapshot> first;
        std::optional<rn8209_api::Snapshot> last;
        while (std::chrono::steady_clock::now() - start < 30s) {
            const auto line = watcher.read_line(5s);
            if (!line)
                break;
            const auto s =
                rn8209_api::read<rn8209_api::Snapshot>(rn8209_api::parse_line(*line), "snapshot");
            if (!s || !s->first_reading_ms || !s->last_reading_ms)
                continue;
            spreads.push_back(static_cast<double>(*s->last_reading_ms - *s->first_reading_ms));
            durations.push_back(s->rotation_ms);
            if (!first)
                first = *s;
            last = *s;
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = d.cpu_seconds() - cpu_before;
        if (spreads.empty() || !first || last->rotation_count <= first->rotation_count) {
            state.SkipWithError("no snapshots with reading times");
            return;
        }
        std::sort(spreads.begin(), spreads.end());
        state.counters["rotation_period_s"] =
            static_cast<double>(*last->first_reading_ms - *first->first_reading_ms) / 1000.0 /
            static_cast<double>(last->rotation_count - first->rotation_count);
        state.counters["spread_max_ms"] = spreads.back();
        state.counters["spread_median_ms"] = spreads[spreads.size() / 2];
        state.counters["spread_max_over_wire"] = spreads.back() / kRotationWireMs;
        state.counters["wire_ms"] = kRotationWireMs;
        state.counters["burst_ms_max"] = *std::max_element(durations.begin(), durations.end());
        state.counters["burst_wire_ms"] = kRotationWireMs + kCheckWireMs;
        state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / wall;
    }
}
BENCHMARK(BM_DaemonRotationPeriodAndSpread)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// From the daemon's exec to its first snapshot with values, on calibrated images: a restart on a
// chip that kept its programming, and one after the chip was reset (a power cut: the chip computes
// its register checksum for 300 ms after it is programmed); with reply pacing, and with the fixed.
void BM_DaemonCalibratedStartUp(benchmark::State &state) {
    const bool after_reset = state.range(0) != 0;
    const bool fixed = state.range(1) != 0;
    RunningDaemon d(fixed ? "fixed" : "");
    if (!d.measuring()) {
        state.SkipWithError("the daemon did not start measuring");
        return;
    }
    std::vector<double> seconds;
    for (auto _ : state) {
        d.stop();
        if (after_reset)
            d.to_chip("reset");
        std::this_thread::sleep_for(200ms);
        const auto start = std::chrono::steady_clock::now();
        d.start();
        bool measured = false;
        while (!measured && std::chrono::steady_clock::now() - start < 20s) {
            const auto s = d.snapshot();
            measured = s && s->voltage_v.has_value();
            if (!measured)
                std::this_thread::sleep_for(5ms);
        }
        if (!measured) {
            state.SkipWithError("no values within 20 s");
            return;
        }
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    state.counters["first_value_s_median"] = seconds[seconds.size() / 2];
    state.counters["first_value_s_max"] = seconds.back();
    state.SetLabel(std::string(after_reset ? "after a chip reset" : "chip kept its programming") +
                   (fixed ? ", fixed pacing" : ", reply pacing"));
}
BENCHMARK(BM_DaemonCalibratedStartUp)
    ->ArgNames({"after_reset", "fixed"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(5)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Asks for the status once per iteration, a few milliseconds apart, and reports the latencies.
void measure_status_latency(benchmark::State &state, const std::string &socket) {
    ApiClient client(socket);
    std::vector<double> latencies_ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = client.ask(R"({"cmd":"status"})", 5s);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (!answer) {
            state.SkipWithError("no answer");
            break;
        }
        latencies_ms.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
        std::this_thread::sleep_for(2ms);
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    if (!latencies_ms.empty()) {
        state.counters["p50_ms"] = latencies_ms[latencies_ms.size() / 2];
        state.counters["p99_ms"] = latencies_ms[latencies_ms.size() * 99 / 100];
        state.counters["max_ms"] = latencies_ms.back();
    }
}

void BM_StatusLatencyWith100Watchers(benchmark::State &state) {
    RunningDaemon d;
    if (!d.measuring()) {
        state.SkipWithError("the daemon did not start measuring");
        return;
    }
    // The watchers read everything they get, as live views do.
    std::vector<std::unique_ptr<ApiClient>> watchers;
    for (int i = 0; i < kWatchers; ++i) {
        watchers.push_back(std::make_unique<ApiClient>(d.socket()));
        watchers.back()->send_line(R"({"cmd":"watch"})");
    }
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            for (auto &w : watchers)
                w->read_line(0ms);
            std::this_thread::sleep_for(5ms);
        }
    });
    measure_status_latency(state, d.socket());
    stop = true;
    reader.join();
    state.counters["peak_rss_kib"] = d.peak_resident_kib();
}
BENCHMARK(BM_StatusLatencyWith100Watchers)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 1,000 other clients connected, every one of them asking for the status again as soon as it
// has its answer: the latency of one more client's status.
void BM_StatusLatencyWhile1000ClientsAsk(benchmark::State &state) {
    RunningDaemon d;
    if (!d.measuring()) {
        state.SkipWithError("the daemon did not start measuring");
        return;
    }
    std::vector<std::unique_ptr<ApiClient>> askers;
    for (int i = 0; i < kAskers; ++i)
        askers.push_back(std::make_unique<ApiClient>(d.socket()));
    std::atomic<bool> stop{false};
    uint64_t answers = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread load([&] {
        while (!stop) {
            for (auto &a : askers)
                a->send_line(R"({"cmd":"status"})");
            for (auto &a : askers)
                answers += a->read_line(5s) ? 1 : 0;
        }
    });
    measure_status_latency(state, d.socket());
    stop = true;
    load.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["other_answers_per_s"] = static_cast<double>(answers) / seconds;
    state.counters["peak_rss_kib"] = d.peak_resident_kib();
}
BENCHMARK(BM_StatusLatencyWhile1000ClientsAsk)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Clients one after the other that pipeline status requests and never read: the daemon's
// resident memory before, at its peak and after them, and how long each took to be dropped.
void BM_DaemonMemoryUnderNonReadingClients(benchmark::State &state) {
    RunningDaemon d;
    if (!d.measuring()) {
        state.SkipWithError("the daemon did not start measuring");
        return;
    }
    std::string requests;
    for (int i = 0; i < 1000; ++i)
        requests += "{\"cmd\":\"status\"}\n";
    const double before_kib = rn8209_test::status_kib(d.pid(), "VmRSS");
    double peak_kib = before_kib;
    double dropped_after_ms = 0;
    double sent_kib = 0;
    for (auto _ : state) {
        const int fd = rn8209_test::connect_without_waiting(d.socket());
        const auto start = std::chrono::steady_clock::now();
        bool dropped = false;
        while (!dropped && std::chrono::steady_clock::now() - start < 20s) {
            const ssize_t sent = send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
            if (sent > 0)
                sent_kib += static_cast<double>(sent) / 1024;
            dropped = sent < 0 && errno != EAGAIN;
            peak_kib = std::max(peak_kib, rn8209_test::status_kib(d.pid(), "VmRSS"));
        }
        dropped_after_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        close(fd);
        if (!dropped) {
            state.SkipWithError("a client that never reads was not dropped");
            break;
        }
    }
    std::this_thread::sleep_for(1s);
    const auto clients = static_cast<double>(state.iterations());
    state.counters["rss_before_kib"] = before_kib;
    state.counters["peak_rss_kib"] = peak_kib;
    state.counters["rss_after_kib"] = rn8209_test::status_kib(d.pid(), "VmRSS");
    state.counters["dropped_after_ms"] = dropped_after_ms / clients;
    state.counters["requests_sent_kib"] = sent_kib / clients;
}
BENCHMARK(BM_DaemonMemoryUnderNonReadingClients)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
