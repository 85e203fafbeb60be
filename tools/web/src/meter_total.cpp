// Sums of the meters' snapshots.
#include "tools/web/meter_total.h"

#include <array>
#include <cmath>

namespace rn8209_web {
namespace {

constexpr std::array<const char *, 3> kPowerKeys{"active_power_w", "reactive_power_var",
                                                 "apparent_power_va"};
constexpr const char *kPowerFactorKey = "power_factor";
constexpr const char *kEnergyKey = "energy";
// What the meter resolves; the sums keep no more digits than their parts.
constexpr double kPowerResolution = 0.01;
constexpr double kEnergyResolution = 1e-6;
constexpr double kPowerFactorResolution = 1e-4;

double rounded(double value, double resolution) {
    return std::round(value / resolution) * resolution;
}

// A and B added member by member when they have the same shape (numbers, and arrays and objects
// of them); null when a part is missing or null on either side.
nlohmann::json sum_alike(const nlohmann::json &a, const nlohmann::json &b) {
    if (a.is_number() && b.is_number())
        return rounded(a.get<double>() + b.get<double>(), kEnergyResolution);
    if (a.is_array() && b.is_array() && a.size() == b.size()) {
        nlohmann::json out = nlohmann::json::array();
        for (std::size_t i = 0; i < a.size(); ++i)
            out.push_back(sum_alike(a[i], b[i]));
        return out;
    }
    if (a.is_object() && b.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto &[key, value] : a.items()) {
            const auto other = b.find(key);
            out[key] = other == b.end() ? nlohmann::json() : sum_alike(value, *other);
        }
        return out;
    }
    return nullptr;
}

std::optional<double> number_at(const nlohmann::json &snapshot, const char *key) {
    const auto found = snapshot.find(key);
    if (found == snapshot.end() || !found->is_number())
        return std::nullopt;
    return found->get<double>();
}

}  // namespace

std::optional<double> active_power_of(const nlohmann::json &snapshot) {
    return snapshot.is_object() ? number_at(snapshot, kPowerKeys[0]) : std::nullopt;
}

nlohmann::json meter_total(const std::vector<const nlohmann::json *> &snapshots) {
    nlohmann::json total = nlohmann::json::object();
    bool complete = !snapshots.empty();
    for (const nlohmann::json *s : snapshots)
        complete = complete && s != nullptr && s->is_object();
    std::array<std::optional<double>, kPowerKeys.size()> sums{};
    for (std::size_t k = 0; k < kPowerKeys.size(); ++k) {
        double sum = 0;
        bool all = complete;
        for (std::size_t m = 0; all && m < snapshots.size(); ++m) {
            const auto value = number_at(*snapshots[m], kPowerKeys[k]);
            all = value.has_value();
            sum += value.value_or(0);
        }
        if (all)
            sums[k] = sum;
        total[kPowerKeys[k]] = all ? nlohmann::json(rounded(sum, kPowerResolution)) : nullptr;
    }
    const auto &active = sums[0];
    const auto &apparent = sums[2];
    total[kPowerFactorKey] =
        active && apparent && *apparent > 0
            ? nlohmann::json(rounded(*active / *apparent, kPowerFactorResolution))
            : nullptr;

    nlohmann::json energy = nullptr;
    for (std::size_t m = 0; complete && m < snapshots.size(); ++m) {
        const auto found = snapshots[m]->find(kEnergyKey);
        const nlohmann::json part = found == snapshots[m]->end() ? nullptr : *found;
        energy = m == 0 ? part : sum_alike(energy, part);
        if (energy.is_null())
            break;
    }
    total[kEnergyKey] = energy;
    return total;
}

}  // namespace rn8209_web
