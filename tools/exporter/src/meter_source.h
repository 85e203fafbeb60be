// What rn8209-exporter serves: at every scrape it asks the daemon for its latest snapshot and
// turns it into metric families.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>
#include "api/snapshot.h"
#include "tools/client/rn8209_client.h"

namespace rn8209_exporter {

class MeterSource {
  public:
    // NAME is the meter label; empty: the daemon's name, learnt from its answers.
    MeterSource(std::string socket_path, std::string name);

    std::vector<prometheus::MetricFamily> collect() const;

  private:
    std::optional<rn8209_api::Snapshot> fetch() const;

    const std::string socket_path_;
    const bool fixed_name_;
    mutable std::mutex mutex_;  // scrapes may come on several server threads
    mutable std::unique_ptr<rn8209_client::Connection> daemon_;
    mutable std::string name_;
    mutable bool reachable_ = true;  // logs each change once
};

}  // namespace rn8209_exporter
