// Sums of the meters' snapshots.
#include "tools/web/meter_total.h"

#include <array>
#include <cmath>
#include <optional>

namespace rn8209_web {
namespace {

using rn8209_api::Json;
using rn8209_api::Snapshot;

using Measured = std::optional<double> Snapshot::*;
// Adds up the snapshots of several meters into one JSON object: the three powers, a power factor
// worked out from their sums, and the energies. A power that one snapshot lacks comes out as null
// instead of a partial sum, so a total cannot pass for complete while a meter is missing from it.
// Values are added unrounded and rounded once at the end.
constexpr std::array<Measured, 3> kPowers{&Snapshot::active_power_w, &Snapshot::reactive_power_var,
                                          &Snapshot::apparent_power_va};
// The sums keep no more digits than the meter resolves, as the snapshot's JSON text (which
// energy_json rounds the energies to).

int decimals_of(Measured member) {
    // The member pointer is the search key, so the totals follow the snapshot's own table when its
    // decimals change. A member the table does not list gets 6.
    for (const rn8209_api::MeasuredValue &value : rn8209_api::kMeasuredValues) {
        if (value.member == member)
            return value.decimals;
    }
    return 6;
}

// VALUE at MEMBER's decimals, as the snapshot's JSON text gives it.
double rounded_as(double value, Measured member) {
    // With 1 decimal the scale is 10: 230.14 becomes 2301.4, rounds to 2301 and gives 230.1.
    const double scale = std::pow(10.0, decimals_of(member));
    return std::round(value * scale) / scale;
}

// The sum of MEMBER over the snapshots; nothing when one of them lacks it.
std::optional<double> sum_of(const std::vector<const Snapshot *> &snapshots, Measured member) {
    double sum = 0;
    for (const Snapshot *s : snapshots) {
        // One missing value ends the whole sum: 100 W, nothing and 50 W give nothing, not 150 W. A
        // null pointer counts as a snapshot without the value.
        if (s == nullptr || !(s->*member))
            return std::nullopt;
        sum += *(s->*member);
    }
    return sum;
}

void add_block(rn8209_api::EnergyBlock &sum, const rn8209_api::EnergyBlock &part) {
    for (const auto &direction : rn8209_api::kEnergyDirections)
        sum.*direction.member += part.*direction.member;
    for (std::size_t q = 0; q < rn8209_api::kQuadrants; ++q)
        sum.quadrant_reactive[q] += part.quadrant_reactive[q];
}

std::optional<rn8209_api::Energies> energy_sum(const std::vector<const Snapshot *> &snapshots) {
    rn8209_api::Energies sum{};
    for (const Snapshot *s : snapshots) {
        if (s == nullptr || !s->energy)
            return std::nullopt;
        for (std::size_t b = 0; b < rn8209_api::kEnergyBlocks; ++b)
            add_block(sum[b], (*s->energy)[b]);
    }
    return sum;
}

Json value_or_null(const std::optional<double> &value) {
    return value ? Json(*value) : Json();
}

}  // namespace

Json meter_total(const std::vector<const Snapshot *> &snapshots) {
    Json total = Json::object();
    // No meters give an empty object; without this return the sums over an empty list would show
    // as 0.
    if (snapshots.empty())
        return total;
    for (const Measured power : kPowers) {
        const auto sum = sum_of(snapshots, power);
        total[std::string(rn8209_api::measured_key(power))] =
            value_or_null(sum ? std::optional<double>(rounded_as(*sum, power)) : std::nullopt);
    }
    // Summed again rather than read back from TOTAL, so the factor does not take over the rounding
    // of the powers: 300 W over 400 VA gives 0.75. An apparent power of 0 leaves it null instead
    // of dividing by zero.
    const auto active = sum_of(snapshots, &Snapshot::active_power_w);
    const auto apparent = sum_of(snapshots, &Snapshot::apparent_power_va);
    std::optional<double> factor;
    if (active && apparent && *apparent > 0)
        factor = rounded_as(*active / *apparent, &Snapshot::power_factor);
    total[std::string(rn8209_api::measured_key(&Snapshot::power_factor))] = value_or_null(factor);
    total[std::string(rn8209_api::kEnergyKey)] = rn8209_api::energy_json(energy_sum(snapshots));
    return total;
}

}  // namespace rn8209_web
