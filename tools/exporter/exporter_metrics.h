// The Prometheus metrics of one meter, derived from the daemon's snapshot. Pure functions, no
// network: the exporter calls them at every scrape.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <prometheus/metric_family.h>
#include <nlohmann/json.hpp>

namespace rn8209_exporter {

// The metric families for a scrape. SNAPSHOT is the daemon's latest snapshot, or nothing when
// the daemon could not be reached: then only rn8209_up 0 is reported, no stale value. Every
// series carries the label meter=METER_NAME. A value the snapshot gives as null has no series;
// energies come only from a ready meter.
std::vector<prometheus::MetricFamily> meter_metrics(const std::optional<nlohmann::json> &snapshot,
                                                    const std::string &meter_name);

// Seconds since the Unix epoch of an ISO 8601 UTC time as the daemon writes it
// ("2026-12-21T10:15:30.250Z"); nothing for any other text.
std::optional<double> unix_seconds(const std::string &iso_time);

}  // namespace rn8209_exporter
