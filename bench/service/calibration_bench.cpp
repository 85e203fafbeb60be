// The first calibration of a meter: rn8209d --simulate on a blank flash calibrates its emulated
// chip through the whole sequence and then measures. Reported: the seconds from the daemon's
// start to its first snapshot that is ready with values.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "api/snapshot.h"
#include "api_client.h"
#include "child_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using rn8209_test::ApiClient;
using rn8209_test::ChildProcess;

// A missing answer within 2 s and a line that does not parse as a snapshot both come back as
// nullopt. The polling loop below reads either as "not ready yet" and asks again, on a new
// connection each time.
std::optional<rn8209_api::Snapshot> snapshot_of(const std::string &socket) {
    ApiClient c(socket);
    const auto line = c.ask(R"({"cmd":"status"})", 2s);
    if (!line)
        return std::nullopt;
    auto read = rn8209_api::read<rn8209_api::Snapshot>(rn8209_api::parse_line(*line), "snapshot");
    return read ? std::optional<rn8209_api::Snapshot>(std::move(*read)) : std::nullopt;
}

void BM_FirstCalibrationOfTheEmulatedChip(benchmark::State &state) {
    for (auto _ : state) {
        // A new directory for each iteration, so no flash files of an earlier run can spare the
        // daemon its calibration. It is declared before the daemon and so outlives it: the log,
        // socket and flash files keep their directory until the daemon object is gone.
        rn8209_test::TempDir dir("rn8209-calibration-bench-");
        const std::string socket = dir.file("api.sock");
        const auto start = std::chrono::steady_clock::now();
        ChildProcess daemon({RN8209D_PROGRAM, "--simulate", "--socket", socket,
                             "flash_data_file=" + dir.file("flash_data.bin"),
                             "flash_meta_file=" + dir.file("flash_meta.bin")},
                            dir.file("daemon.log"));
        bool ready = false;
        while (!ready && std::chrono::steady_clock::now() - start < 300s) {
            const auto s = snapshot_of(socket);
            // The state code alone is not enough: the clock stops only once the snapshot also
            // carries a voltage.
            ready = s && s->state == rn8209_api::kReadyStateCode && s->voltage_v.has_value();
            if (!ready)
                std::this_thread::sleep_for(50ms);
        }
        const auto end = std::chrono::steady_clock::now();
        if (!ready) {
            state.SkipWithError("the daemon did not calibrate and measure within 300 s");
            return;
        }
        // Manual time keeps the directory's setup and the daemon's teardown out of the figure. The
        // 50 ms sleep between polls limits its resolution.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_FirstCalibrationOfTheEmulatedChip)
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
