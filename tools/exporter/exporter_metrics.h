// The Prometheus metrics of one meter, derived from the daemon's snapshot. Pure functions, no
// network: the exporter calls them at every scrape.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>

#include "api/snapshot.h"

namespace rn8209_exporter {

// The metric families for a scrape. SNAPSHOT is the daemon's latest snapshot, or nothing when
// the daemon could not be reached (or sent one that does not read): then only rn8209_up 0 is
// reported, no stale value. Every series carries the label meter=METER_NAME. A value the snapshot
// gives as null has no series; energies come only from a ready meter.
std::vector<prometheus::MetricFamily> meter_metrics(
    const std::optional<rn8209_api::Snapshot> &snapshot, const std::string &meter_name);

}  // namespace rn8209_exporter
