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
    {&Snapshot::power_factor, "rn8209_power_factor_ratio", "Power factor"},
}};

static_assert(rn8209_api::follows_measured_values(kGauges));

// The energies are counters in the base units of the naming guidelines: joules, and for the
// reactive energies var-seconds, their counterpart (1 kWh is 3.6e6 J, 1 kvarh 3.6e6 var s). So
// rate() of a counter is the mean power in watts or var, comparable with the power gauges.
constexpr double kJoulesPerKwh = 3.6e6;

// The counters of the energies by direction, in the order of rn8209_api::kEnergyDirections. The
// all-tariff counters and the per-tariff ones have names of their own, so that sum() over either
// counts each pulse once.
struct EnergyCounter {
    std::string_view metric;
    std::string_view help;
};

constexpr std::array<EnergyCounter, 4> kEnergyCounters{{
    {"import_active_energy_joules_total", "Imported active energy"},
    {"export_active_energy_joules_total", "Exported active energy"},
    {"import_reactive_energy_var_seconds_total", "Imported reactive energy"},
    {"export_reactive_energy_var_seconds_total", "Exported reactive energy"},
}};
static_assert(kEnergyCounters.size() == rn8209_api::kEnergyDirections.size());
constexpr EnergyCounter kQuadrantCounter{"quadrant_reactive_energy_var_seconds_total",
                                         "Reactive energy per quadrant (1-4)"};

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
        // Help and type count only when the name is new; a later sample with the same name joins
        // the existing family, so callers must pass the same type for a name.
        MetricFamily *family = find(name);
        if (family == nullptr) {
            out_.push_back({std::string(name), std::string(help), type, {}});
            // The pointer is taken after push_back, which may move the vector's elements, and is
            // used up before the next family can be added.
            family = &out_.back();
        }
        ClientMetric metric;
        metric.label.push_back({"meter", meter_});
        for (auto &label : labels)
            metric.label.push_back(std::move(label));
        // ClientMetric has a separate slot for each metric type, and the family's type decides
        // which one is written out, so the value must go into the matching slot.
        if (type == MetricType::Counter)
            metric.counter.value = value;
        else
            metric.gauge.value = value;
        family->metric.push_back(std::move(metric));
    }

    // Moves the result out, so it has to be the last call on the object.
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

// The counters of one energy block: over all tariffs (rn8209_...), or of one tariff
// (rn8209_tariff_..., with the label tariff="N").
void add_energy(Families &out, const rn8209_api::EnergyBlock &block,
                const std::optional<std::string> &tariff) {
    const std::string prefix = tariff ? "rn8209_tariff_" : "rn8209_";
    const std::string over =
        tariff ? ", of one tariff (the all-tariff total is rn8209_" : ", over all tariffs";
    auto labels = [&tariff](std::vector<ClientMetric::Label> extra) {
        if (tariff)
            extra.insert(extra.begin(), {"tariff", *tariff});
        return extra;
    };
    const auto help = [&](const EnergyCounter &c) {
        return std::string(c.help) + (tariff ? over + std::string(c.metric) + ")" : over);
    };
    for (size_t d = 0; d < kEnergyCounters.size(); ++d)
        out.add(prefix + std::string(kEnergyCounters[d].metric), help(kEnergyCounters[d]),
                MetricType::Counter, block.*rn8209_api::kEnergyDirections[d].member * kJoulesPerKwh,
                labels({}));
    for (size_t q = 0; q < rn8209_api::kQuadrants; ++q)
        out.add(prefix + std::string(kQuadrantCounter.metric), help(kQuadrantCounter),
                MetricType::Counter, block.quadrant_reactive[q] * kJoulesPerKwh,
                labels({{"quadrant", std::to_string(q + 1)}}));
}

// The meter's state as a state set: a series per state, 1 for the one it is in.
void add_state(Families &out, uint32_t code) {
    constexpr std::string_view kName = "rn8209_state";
    constexpr std::string_view kHelp =
        "1 for the state the meter is in, 0 for each other state (the texts of rn8209ctl status)";
    bool known = false;
    for (const rn8209_api::MeterState &state : rn8209_api::kMeterStates) {
        known = known || state.code == code;
        out.add(kName, kHelp, MetricType::Gauge, state.code == code ? 1 : 0,
                {{"state", state.text}});
    }
    if (!known)
        out.add(kName, kHelp, MetricType::Gauge, 1, {{"state", rn8209_api::state_text(code)}});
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

    add_state(out, s.state);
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
    // Without a tariff table the tariffs' counters stay 0: no series for them.
    if (rn8209_api::counts_per_tariff(s).value_or(false)) {
        for (size_t t = 1; t < s.energy->size(); ++t)
            add_energy(out, (*s.energy)[t], std::to_string(t));
    }
    return out.take();
}

}  // namespace rn8209_exporter
