// The history's records in the API's terms.
#include "service/history_records.h"

#include <array>

namespace rn8209_service {

namespace {

// The flags of a row by their bit, as the API names them.
struct RowFlag {
    uint32_t bit;
    std::string_view name;
};

// The order matters: it must be that of the API's kRowFlags, and api_row() lists a row's flags in
// it.
constexpr std::array<RowFlag, 6> kFlagNames{{
    {kRowCleared, "cleared"},
    {kRowRebased, "rebased"},
    {kRowResumed, "resumed"},
    {kRowClockBack, "clock_back"},
    {kRowMerged, "merged"},
    {kRowRolledUp, "rolled_up"},
}};

// Names and order are compared first, then the length. If this table were the longer one, the loop
// would index past the API's list, which is an error in a constant expression, so that case stops
// the build too.
constexpr bool flags_named_as_the_api_names_them() {
    for (size_t i = 0; i < kFlagNames.size(); ++i) {
        if (kFlagNames[i].name != rn8209_api::kRowFlags[i])
            return false;
    }
    return kFlagNames.size() == rn8209_api::kRowFlags.size();
}
static_assert(flags_named_as_the_api_names_them());

// The row's statistics by Quantity, as the API's rows hold them.
constexpr std::array<std::optional<rn8209_api::ValueRange> rn8209_api::HistoryRow::*,
                     kQuantityCount>
    kRowValueOf{&rn8209_api::HistoryRow::voltage_v, &rn8209_api::HistoryRow::current_a,
                &rn8209_api::HistoryRow::active_power_w, &rn8209_api::HistoryRow::frequency_hz};
// The table above is indexed by Quantity. A quantity added after frequency would leave a null
// member pointer at the end of the array without any error, so this check makes the build fail
// until the table and the check are extended.
static_assert(static_cast<size_t>(Quantity::frequency) + 1 == kQuantityCount);

// The energies of the 40 counters, KWH(i) giving counter i's kWh (or kvarh).
template <typename Kwh>
rn8209_api::Energies energies_by_counter(Kwh kwh) {
    rn8209_api::Energies energies{};
    for (size_t b = 0; b < energies.size(); ++b) {
        // kwh takes the flat counter number, which counter_index() forms from the block and the
        // field.
        const auto of = [&](CounterField field) { return kwh(counter_index(b, field)); };
        rn8209_api::EnergyBlock &e = energies[b];
        e.import_active = of(CounterField::import_active);
        e.export_active = of(CounterField::export_active);
        e.import_reactive = of(CounterField::import_reactive);
        e.export_reactive = of(CounterField::export_reactive);
        // This relies on the quadrant fields standing next to each other in CounterField, in
        // order: q = 2 reads the field two after quadrant_1_reactive.
        for (size_t q = 0; q < e.quadrant_reactive.size(); ++q)
            e.quadrant_reactive[q] = of(static_cast<CounterField>(
                static_cast<size_t>(CounterField::quadrant_1_reactive) + q));
    }
    return energies;
}

// Pulses of a meter constant as energies.
template <typename Pulses>
rn8209_api::Energies energies_of_pulses(const Pulses &pulses, uint16_t meter_constant) {
    // The pulses become a double before the division, so fractions survive: 1600 pulses at 3200
    // per kWh give 0.5. A meter constant of 0 gives 0.0 instead of a division by zero.
    return energies_by_counter([&](size_t i) {
        return meter_constant != 0 ? static_cast<double>(pulses[i]) / meter_constant : 0.0;
    });
}

}  // namespace

// What the row does not have stays at the default of HistoryRow: without counters neither the
// meter constant nor the energies are set, and a quantity without statistics leaves its range
// empty.
rn8209_api::HistoryRow api_row(const ProfileRow &row) {
    rn8209_api::HistoryRow out;
    out.start_ms = row.start_ms;
    out.end_ms = row.end_ms;
    out.gap = row.gap();
    for (const RowFlag &flag : kFlagNames) {
        if ((row.flags & flag.bit) != 0)
            out.flags.emplace_back(flag.name);
    }
    // Milliseconds become seconds with their fraction, so 59500 gives 59.5.
    out.valid_s = static_cast<double>(row.valid_ms) / 1000.0;
    if (row.has_counters) {
        out.meter_constant = row.meter_constant;
        out.counters = energies_of_pulses(row.counters, row.meter_constant);
        out.increments = energies_of_pulses(row.increments, row.meter_constant);
    }
    for (size_t q = 0; q < kQuantityCount; ++q) {
        if (const std::optional<ValueStats> &stats = row.values[q])
            out.*kRowValueOf[q] = rn8209_api::ValueRange{stats->min, stats->mean, stats->max};
    }
    return out;
}

// The phase and the client are set only if the event has them, so a reader can tell a missing one
// from an empty one. Details that are not a JSON object, such as null, are replaced by an empty
// object, so the entry's details are an object in each case.
rn8209_api::EventEntry api_event(const HistoryEvent &event) {
    rn8209_api::EventEntry out;
    out.id = event.id;
    out.time_ms = event.time_ms;
    out.kind = event.kind;
    if (event.phase != EventPhase::none)
        out.phase = event_phase_text(event.phase);
    out.details = event.details.is_object() ? event.details : json::object();
    if (event.client)
        out.client = rn8209_api::EventClient{event.client->uid, event.client->gid,
                                             event.client->pid, event.client->process};
    return out;
}

rn8209_api::HistoryReport api_report(const HistoryHealth &health) {
    rn8209_api::HistoryReport out;
    out.state = history_state_text(health.state);
    out.path = health.path;
    // An empty reason or moved_to means there is none, and the field is left unset rather than
    // sent as an empty text.
    if (!health.reason.empty())
        out.reason = health.reason;
    if (!health.moved_to.empty())
        out.moved_to = health.moved_to;
    out.rows_written = health.rows_written;
    out.events_written = health.events_written;
    out.rows_queued = health.rows_queued;
    out.events_queued = health.events_queued;
    out.rows_merged = health.rows_merged;
    out.events_dropped = health.events_dropped;
    out.last_write_ms = health.last_write_ms;
    return out;
}

// The answer when there is no store to ask: only the state is set, the rest keeps its defaults.
rn8209_api::HistoryReport history_off() {
    rn8209_api::HistoryReport out;
    out.state = rn8209_api::kHistoryOff;
    return out;
}

// PulseEnergy converts to kWh itself, as its sums are added with the meter constant of each row;
// there is no single constant to divide by here.
rn8209_api::Energies api_energies(const PulseEnergy &energy) {
    return energies_by_counter([&](size_t i) { return energy.kwh(i); });
}

// The four members have the same type and are filled by position, so the compiler would not notice
// two of them swapped.
rn8209_api::PeriodEnergies api_periods(const PeriodEnergies &periods) {
    return {api_energies(periods.today), api_energies(periods.yesterday),
            api_energies(periods.this_month), api_energies(periods.last_month)};
}

}  // namespace rn8209_service
