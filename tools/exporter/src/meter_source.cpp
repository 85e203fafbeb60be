// Scrape-time snapshot fetch of rn8209-exporter.
#include "meter_source.h"

#include <chrono>

#include "api/commands.h"
#include "tools/common/log.h"
#include "tools/exporter/exporter_metrics.h"

namespace rn8209_exporter {
namespace {

constexpr std::string_view kProgram = "rn8209-exporter";
// Well below Prometheus' default scrape timeout of 10 s: a daemon that does not answer in this
// time is reported down rather than failing the whole scrape.
constexpr auto kAnswerTimeout = std::chrono::seconds(3);

}  // namespace

MeterSource::MeterSource(std::string socket_path, std::string name)
    : socket_path_(std::move(socket_path)), fixed_name_(!name.empty()), name_(std::move(name)) {}

std::optional<rn8209_api::Snapshot> MeterSource::fetch() const {
    // One retry on a fresh connection: a daemon restarted since the last scrape has closed the
    // old one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (!daemon_)
                daemon_ = std::make_unique<rn8209_client::Connection>(socket_path_);
            auto snapshot = daemon_->read<rn8209_api::Snapshot>(
                daemon_->call(rn8209_api::request(rn8209_api::kStatusCommand), kAnswerTimeout),
                rn8209_api::kStatusCommand.answer);
            if (!reachable_)
                rn8209_tools::log(rn8209_tools::Priority::notice, kProgram,
                                  "the daemon answers again");
            reachable_ = true;
            return snapshot;
        } catch (const rn8209_client::Error &e) {
            daemon_.reset();
            const bool retry = attempt == 0 && (e.kind() == rn8209_client::Failure::daemon_gone);
            if (retry)
                continue;
            if (reachable_)
                rn8209_tools::log(rn8209_tools::Priority::warning, kProgram,
                                  std::string(e.what()) + "; reporting rn8209_up 0");
            reachable_ = false;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::vector<prometheus::MetricFamily> MeterSource::collect() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::optional<rn8209_api::Snapshot> snapshot = fetch();
    if (snapshot && !fixed_name_)
        name_ = snapshot->name;
    return meter_metrics(snapshot, name_);
}

}  // namespace rn8209_exporter
