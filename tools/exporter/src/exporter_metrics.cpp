// Snapshot to Prometheus metric families.
#include "tools/exporter/exporter_metrics.h"

#include <array>
#include <string_view>

namespace rn8209_exporter {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using rn8209_api::Snapshot;

// The gauges of the measured values, in the order of the API's table.
struct Gauge {
    std::optional<double> Snapshot::*member;
    std::string_view metric;
    std::string_view help;
};

constexpr std::array<Gauge, 7> kGauges{{
    {&Snapshot::voltage_v, "rn8209_voltage_volts", "RMS voltage"},
    {&Snapshot::current_a, "rn8209_current_amperes", "RMS current"},
    {&Snapshot::frequency_hz, "rn8209_frequency_hertz", "Line frequency"},
    {&Snapshot::active_power_w, "rn8209_active_power_watts",
     "Active power (negative when exporting)"},
    {&Snapshot::reactive_power_var, "rn8209_reactive_power_var", "Reactive power"},
    {&Snapshot::apparent_power_va, "rn8209_apparent_power_voltamperes", "Apparent power"},
    {&Snapshot::power_factor, "rn8209_power_factor", "Power factor (ratio)"},
}};

static_assert(rn8209_api::follows_measured_values(kGauges));

// The counters of the energies by direction, in the order of rn8209_api::kEnergyDirections.
struct EnergyCounter {
    std::string_view metric;
    std::string_view help;
};

constexpr std::array<EnergyCounter, 4> kEnergyCounters{{
    {"rn8209_import_active_energy_kwh_total",
     "Imported active energy; the series without a tariff label counts over all tariffs"},
    {"rn8209_export_active_energy_kwh_total",
     "Exported active energy; the series without a tariff label counts over all tariffs"},
    {"rn8209_import_reactive_energy_kvarh_total",
     "Imported reactive energy; the series without a tariff label counts over all tariffs"},
    {"rn8209_export_reactive_energy_kvarh_total",
     "Exported reactive energy; the series without a tariff label counts over all tariffs"},
}};
static_assert(kEnergyCounters.size() == rn8209_api::kEnergyDirections.size());

// The counters of the flash trouble, in the order of rn8209_api::kFlashCounters.
constexpr std::array<EnergyCounter, 4> kFlashCounters{{
    {"rn8209_flash_skipped_sectors_total",
     "Record sectors of the energy store stepped over (they would not erase) since the daemon "
     "started"},
    {"rn8209_flash_erase_retries_total",
     "Flash erases redone (the sector did not read blank) since the daemon started"},
    {"rn8209_flash_bitmap_erase_failures_total",
     "Slot-bitmap copies that would not erase since the daemon started"},
    {"rn8209_flash_bitmap_write_failures_total",
     "Slot-bitmap marks a copy refused since the daemon started"},
}};
static_assert(kFlashCounters.size() == rn8209_api::kFlashCounters.size());

class Families {
  public:
    explicit Families(std::string meter_name) : meter_(std::move(meter_name)) {}

    // Adds one sample; the family is created at its first sample, so a family whose values
    // are all null does not appear at all.
    void add(std::string_view name, std::string_view help, MetricType type, double value,
             std::vector<ClientMetric::Label> labels = {}) {
        MetricFamily *family = find(name);
        if (family == nullptr) {
            out_.push_back({std::string(name), std::string(help), type, {}});
            family = &out_.back();
        }
        ClientMetric metric;
        metric.label.push_back({"meter", meter_});
        for (auto &label : labels)
            metric.label.push_back(std::move(label));
        if (type == MetricType::Counter)
            metric.counter.value = value;
        else
            metric.gauge.value = value;
        family->metric.push_back(std::move(metric));
    }

    std::vector<MetricFamily> take() { return std::move(out_); }

  private:
    MetricFamily *find(std::string_view name) {
        for (auto &family : out_) {
            if (family.name == name)
                return &family;
        }
        return nullptr;
    }
    std::string meter_;
    std::vector<MetricFamily> out_;
};

// The counters of one energy block (all tariffs, or one with TARIFF set).
void add_energy(Families &out, const rn8209_api::EnergyBlock &block,
                const std::optional<std::string> &tariff) {
    auto labels = [&tariff](std::vector<ClientMetric::Label> extra) {
        if (tariff)
            extra.push_back({"tariff", *tariff});
        return extra;
    };
    for (size_t d = 0; d < kEnergyCounters.size(); ++d)
        out.add(kEnergyCounters[d].metric, kEnergyCounters[d].help, MetricType::Counter,
                block.*rn8209_api::kEnergyDirections[d].member, labels({}));
    for (size_t q = 0; q < rn8209_api::kQuadrants; ++q)
        out.add("rn8209_quadrant_reactive_energy_kvarh_total",
                "Reactive energy per quadrant (1-4); the series without a tariff label counts "
                "over all tariffs",
                MetricType::Counter, block.quadrant_reactive[q],
                labels({{"quadrant", std::to_string(q + 1)}}));
}

}  // namespace

std::vector<MetricFamily> meter_metrics(const std::optional<Snapshot> &snapshot,
                                        const std::string &meter_name) {
    Families out(meter_name);
    out.add("rn8209_up", "1 when the daemon answered this scrape, else 0", MetricType::Gauge,
            snapshot ? 1 : 0);
    if (!snapshot)
        return out.take();
    const Snapshot &s = *snapshot;

    out.add("rn8209_state",
            "The meter's state: 0 idle, 2 uncalibrated, 3 calibrating, 4 ready, 8 chip error, 9 "
            "energy store error",
            MetricType::Gauge, s.state);
    out.add("rn8209_link_failures_total",
            "Failed serial attempts to the chip since the daemon started", MetricType::Counter,
            static_cast<double>(s.link_failures));
    out.add("rn8209_chip_ok", "1 while the chip answers, else 0", MetricType::Gauge,
            s.chip_status == rn8209_api::ChipStatus::ok ? 1 : 0);
    if (s.checksum_ok)
        out.add("rn8209_chip_checksum_ok",
                "1 when the chip's checksum of its programmed registers matched, else 0",
                MetricType::Gauge, *s.checksum_ok ? 1 : 0);
    out.add("rn8209_rotations_total", "Sampling rotations since the daemon started",
            MetricType::Counter, static_cast<double>(s.rotation_count));
    out.add("rn8209_rotation_duration_seconds", "Duration of the last sampling rotation",
            MetricType::Gauge, s.rotation_ms / 1000.0);
    if (s.saved_at_ms)
        out.add("rn8209_last_save_timestamp_seconds",
                "When the energy was last saved to flash (Unix time)", MetricType::Gauge,
                static_cast<double>(*s.saved_at_ms) / 1000.0);
    if (s.flash) {
        out.add("rn8209_flash_can_save",
                "1 while the flash images can be saved, 0 when an image file was refused at start "
                "(what is counted since is lost at a stop)",
                MetricType::Gauge, s.flash->can_save ? 1 : 0);
        for (size_t i = 0; i < kFlashCounters.size(); ++i)
            out.add(kFlashCounters[i].metric, kFlashCounters[i].help, MetricType::Counter,
                    (*s.flash).*rn8209_api::kFlashCounters[i].member);
    }

    // The history's day and month energies are no counters (they start again) and stay out;
    // only the database's health is a gauge.
    if (s.history && s.history->state != rn8209_api::kHistoryOff)
        out.add("rn8209_history_ok",
                "1 while the history database takes the load profile and the event log, 0 when "
                "it is read-only or its writes fail",
                MetricType::Gauge, rn8209_api::history_writable(*s.history) ? 1 : 0);

    for (const Gauge &g : kGauges) {
        if (const auto value = s.*g.member)
            out.add(g.metric, g.help, MetricType::Gauge, *value);
    }
    if (s.tariff)
        out.add("rn8209_tariff", "Tariff in force (1-4)", MetricType::Gauge, *s.tariff);

    if (s.state != rn8209_api::kReadyStateCode || !s.energy)
        return out.take();
    add_energy(out, (*s.energy)[0], std::nullopt);
    for (size_t t = 1; t < s.energy->size(); ++t)
        add_energy(out, (*s.energy)[t], std::to_string(t));
    return out.take();
}

}  // namespace rn8209_exporter
