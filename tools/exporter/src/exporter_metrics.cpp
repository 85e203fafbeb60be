// Snapshot to Prometheus metric families.
#include "tools/exporter/exporter_metrics.h"

#include <time.h>

#include <array>
#include <cstdio>
#include <string_view>

namespace rn8209_exporter {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr int kReadyStateCode = 4;
constexpr int kTariffs = 4;
constexpr int kQuadrants = 4;

struct GaugeValue {
    std::string_view snapshot_key;
    std::string_view metric;
    std::string_view help;
};

constexpr std::array<GaugeValue, 8> kGaugeValues{{
    {"voltage_v", "rn8209_voltage_volts", "RMS voltage"},
    {"current_a", "rn8209_current_amperes", "RMS current"},
    {"frequency_hz", "rn8209_frequency_hertz", "Line frequency"},
    {"active_power_w", "rn8209_active_power_watts", "Active power (negative when exporting)"},
    {"reactive_power_var", "rn8209_reactive_power_var", "Reactive power"},
    {"apparent_power_va", "rn8209_apparent_power_voltamperes", "Apparent power"},
    {"power_factor", "rn8209_power_factor", "Power factor (ratio)"},
    {"tariff", "rn8209_tariff", "Tariff in force (1-4)"},
}};

struct EnergyCounter {
    std::string_view snapshot_key;
    std::string_view metric;
    std::string_view help;
};

constexpr std::array<EnergyCounter, 4> kEnergyCounters{{
    {"import_active_kwh", "rn8209_import_active_energy_kwh_total",
     "Imported active energy; the series without a tariff label counts over all tariffs"},
    {"export_active_kwh", "rn8209_export_active_energy_kwh_total",
     "Exported active energy; the series without a tariff label counts over all tariffs"},
    {"import_reactive_kvarh", "rn8209_import_reactive_energy_kvarh_total",
     "Imported reactive energy; the series without a tariff label counts over all tariffs"},
    {"export_reactive_kvarh", "rn8209_export_reactive_energy_kvarh_total",
     "Exported reactive energy; the series without a tariff label counts over all tariffs"},
}};

const nlohmann::json *member(const nlohmann::json &object, const char *key) {
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<double> number(const nlohmann::json *value) {
    if (value == nullptr || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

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

// The counters of one energy object (all tariffs, or one with TARIFF set).
void add_energy(Families &out, const nlohmann::json &energy,
                const std::optional<std::string> &tariff) {
    auto labels = [&tariff](std::vector<ClientMetric::Label> extra) {
        if (tariff)
            extra.push_back({"tariff", *tariff});
        return extra;
    };
    for (const EnergyCounter &c : kEnergyCounters) {
        if (const auto value = number(member(energy, std::string(c.snapshot_key).c_str())))
            out.add(c.metric, c.help, MetricType::Counter, *value, labels({}));
    }
    const nlohmann::json *quadrant = member(energy, "quadrant_reactive_kvarh");
    if (quadrant == nullptr || !quadrant->is_array())
        return;
    for (int q = 0; q < kQuadrants && q < static_cast<int>(quadrant->size()); ++q) {
        if (const auto value = number(&(*quadrant)[static_cast<std::size_t>(q)]))
            out.add("rn8209_quadrant_reactive_energy_kvarh_total",
                    "Reactive energy per quadrant (1-4); the series without a tariff label counts "
                    "over all tariffs",
                    MetricType::Counter, *value, labels({{"quadrant", std::to_string(q + 1)}}));
    }
}

}  // namespace

std::optional<double> unix_seconds(const std::string &iso_time) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double second = 0;
    int consumed = 0;
    if (std::sscanf(iso_time.c_str(), "%4d-%2d-%2dT%2d:%2d:%lfZ%n", &year, &month, &day, &hour,
                    &minute, &second, &consumed) != 6 ||
        consumed != static_cast<int>(iso_time.size()))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second < 0 ||
        second >= 61)
        return std::nullopt;
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    return static_cast<double>(timegm(&fields)) + second;
}

std::vector<MetricFamily> meter_metrics(const std::optional<nlohmann::json> &snapshot,
                                        const std::string &meter_name) {
    Families out(meter_name);
    out.add("rn8209_up", "1 when the daemon answered this scrape, else 0", MetricType::Gauge,
            snapshot ? 1 : 0);
    if (!snapshot)
        return out.take();
    const nlohmann::json &s = *snapshot;

    const nlohmann::json *state = member(s, "state");
    const auto state_code = state ? number(member(*state, "code")) : std::nullopt;
    if (state_code)
        out.add("rn8209_state",
                "The meter's state: 0 idle, 2 uncalibrated, 3 calibrating, 4 ready, 8 chip "
                "error, 9 energy store error",
                MetricType::Gauge, *state_code);
    const bool ready = state_code && *state_code == kReadyStateCode;

    if (const nlohmann::json *chip = member(s, "chip")) {
        if (const auto failures = number(member(*chip, "link_failures")))
            out.add("rn8209_link_failures_total",
                    "Failed serial attempts to the chip since the daemon started",
                    MetricType::Counter, *failures);
        if (const nlohmann::json *status = member(*chip, "status"); status && status->is_string())
            out.add("rn8209_chip_ok", "1 while the chip answers, else 0", MetricType::Gauge,
                    status->get<std::string>() == "ok" ? 1 : 0);
        if (const nlohmann::json *checksum = member(*chip, "checksum_ok");
            checksum && checksum->is_boolean())
            out.add("rn8209_chip_checksum_ok",
                    "1 when the chip's checksum of its programmed registers matched, else 0",
                    MetricType::Gauge, checksum->get<bool>() ? 1 : 0);
    }
    if (const nlohmann::json *rotation = member(s, "rotation")) {
        if (const auto count = number(member(*rotation, "count")))
            out.add("rn8209_rotations_total", "Sampling rotations since the daemon started",
                    MetricType::Counter, *count);
        if (const auto ms = number(member(*rotation, "duration_ms")))
            out.add("rn8209_rotation_duration_seconds", "Duration of the last sampling rotation",
                    MetricType::Gauge, *ms / 1000.0);
    }
    if (const nlohmann::json *saved = member(s, "saved_at"); saved && saved->is_string()) {
        if (const auto seconds = unix_seconds(saved->get<std::string>()))
            out.add("rn8209_last_save_timestamp_seconds",
                    "When the energy was last saved to flash (Unix time)", MetricType::Gauge,
                    *seconds);
    }

    for (const GaugeValue &g : kGaugeValues) {
        if (const auto value = number(member(s, std::string(g.snapshot_key).c_str())))
            out.add(g.metric, g.help, MetricType::Gauge, *value);
    }

    const nlohmann::json *energy = member(s, "energy");
    if (!ready || energy == nullptr)
        return out.take();
    add_energy(out, *energy, std::nullopt);
    const nlohmann::json *per_tariff = member(*energy, "tariffs");
    if (per_tariff == nullptr || !per_tariff->is_array())
        return out.take();
    for (int t = 0; t < kTariffs && t < static_cast<int>(per_tariff->size()); ++t)
        add_energy(out, (*per_tariff)[static_cast<std::size_t>(t)], std::to_string(t + 1));
    return out.take();
}

}  // namespace rn8209_exporter
