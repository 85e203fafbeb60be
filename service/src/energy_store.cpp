// The energy store: saves, the counters kept across a restart of the driver, clear, and the
// flash's health.
#include "service/energy_store.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "kernel/kernel_log.h"
#include "service/json.h"
#include "service/src/meter_clock.h"

namespace rn8209_service {

namespace {

PulseCounts pulses_of(const rn8209_energy_counters_t &counters) {
    PulseCounts counts{};
    std::copy(std::begin(counters.pulses), std::end(counters.pulses), counts.begin());
    return counts;
}

EnergyBlock block_energy(const rn8209_energy_amounts_t &amounts) {
    EnergyBlock e;
    e.import_active = amounts.forward_active;
    e.export_active = amounts.reverse_active;
    e.import_reactive = amounts.forward_reactive;
    e.export_reactive = amounts.reverse_reactive;
    for (size_t q = 0; q < 4; ++q)
        e.quadrant_reactive[q] = amounts.quadrant_reactive[q];
    return e;
}

// The energies as an event's details: {"energy": ENERGY} as the snapshot shows it, or nothing.
json energy_details(const std::optional<rn8209_api::Energies> &energy) {
    return energy ? json{{rn8209_api::kEnergyKey, rn8209_api::energy_json(energy)}}
                  : json::object();
}

}  // namespace

rn8209_api::Energies energies_of(const rn8209_energy_counters_t &counters) {
    rn8209_api::Energies energy{};
    for (size_t b = 0; b < energy.size(); ++b)
        energy[b] = block_energy(counters.amounts[b]);
    return energy;
}

EnergyStore::EnergyStore(rn8209_t &inst, const MeterSettings &settings,
                         const MeterPlatform &platform, MeterEvents &events)
    : inst_(inst), settings_(settings), platform_(platform), events_(events) {}

PulseCounts EnergyStore::counted() const {
    rn8209_energy_counters_t counters{};
    rn8209_get_energy_counters(&inst_, &counters);
    return pulses_of(counters);
}

void EnergyStore::take_loaded_counters() {
    // Putting the loaded counters in force takes them as the baseline of the next save (which
    // would otherwise only take its baseline) and makes the driver's energy values follow them
    // at once, not at the rotation's next energy step.
    saved_ = counted();
    rn8209_restore_pulse_counts(&inst_, saved_.data(), false);
    holds_energy_ = true;
    last_save_ms_ = monotonic_ms();
}

void EnergyStore::keep_counted() {
    rn8209_energy_counters_t counters{};
    if (holds_energy_ && !kept_ && rn8209_get_energy_counters(&inst_, &counters))
        kept_ = pulses_of(counters);
}

void EnergyStore::put_back_kept(bool chip_was_reset) {
    if (!kept_)
        return;
    // The chip kept counting while the driver started again; its next reading continues from the
    // last one. After a reset its counter holds pulses counted with default settings.
    rn8209_restore_pulse_counts(&inst_, kept_->data(), !chip_was_reset);
    kept_.reset();
    events_.emit(EventKind::energy_restored, energy_details(energy()));
    save();
}

void EnergyStore::restore(const PulseCounts &counts) {
    if (!rn8209_restore_pulse_counts(&inst_, counts.data(), false))
        return;
    events_.emit(EventKind::energy_restored, energy_details(energy()));
    save();
}

bool EnergyStore::save() {
    if (inst_.state != RN8209_STATE_READY || !holds_energy_)
        return false;
    const PulseCounts counts = counted();
    if (std::memcmp(counts.data(), saved_.data(), sizeof saved_) == 0)
        return true;
    if (!rn8209_save_pulse_cnt(&inst_)) {
        pr_err("%s: the energy could not be saved to the flash\n", settings_.name.c_str());
        return false;
    }
    if (!persist())
        return false;
    saved_ = counts;
    saved_at_ms_ = wall_ms(platform_);
    return true;
}

void EnergyStore::save_when_due(uint64_t now_ms) {
    if (!interval_passed(last_save_ms_, now_ms, settings_.save_interval))
        return;
    last_save_ms_ = now_ms;
    save();
}

bool EnergyStore::clear() {
    const json before = energy_details(energy());
    rn8209_energy_counters_t counters_before{};
    rn8209_get_energy_counters(&inst_, &counters_before);
    if (!rn8209_clear_energy(&inst_) || inst_.state != RN8209_STATE_READY)
        return false;
    // The zeroed counters put in force, so that the driver's energy values follow them at once;
    // the chip's counter goes on from its last reading.
    const PulseCounts cleared = counted();
    rn8209_restore_pulse_counts(&inst_, cleared.data(), true);
    rn8209_energy_counters_t counters_after{};
    rn8209_get_energy_counters(&inst_, &counters_after);
    events_.counters_replaced(counters_before, counters_after);
    if (!persist())
        return false;
    saved_ = cleared;
    saved_at_ms_ = wall_ms(platform_);
    pr_warn("%s: every energy counter was cleared\n", settings_.name.c_str());
    events_.emit(EventKind::clear_energy, before);
    return true;
}

bool EnergyStore::persist() {
    if (platform_.persist && !platform_.persist()) {
        pr_err("%s: the flash images could not be written\n", settings_.name.c_str());
        events_.emit(EventKind::flash_fault,
                     json{{"fault", "the flash images could not be written"}});
        return false;
    }
    return true;
}

void EnergyStore::revert() {
    if (platform_.revert)
        platform_.revert();
    holds_energy_ = false;  // the counters to count on are the reverted ones, loaded at the restart
    kept_.reset();
}

std::optional<rn8209_energy_counters_t> EnergyStore::counters() const {
    // The driver reports energy only while it runs (its getters refuse in other states).
    rn8209_energy_counters_t counters{};
    if ((inst_.state != RN8209_STATE_READY && inst_.state != RN8209_STATE_CALIBRATING) ||
        !rn8209_get_energy_counters(&inst_, &counters) || counters.meter_constant == 0)
        return std::nullopt;
    return counters;
}

std::optional<rn8209_api::Energies> EnergyStore::energy() const {
    const std::optional<rn8209_energy_counters_t> now = counters();
    if (!now)
        return std::nullopt;
    return energies_of(*now);
}

FlashReport EnergyStore::flash_report() {
    const rn8209_flash_faults_t &now = rn8209_flash_faults;
    FlashReport r;
    r.can_save = !(platform_.store_refused && platform_.store_refused());
    r.skipped_sectors = now.skipped_sectors;
    if (now.skipped_sectors > 0)
        r.last_skipped_sector = now.last_skipped_sector;
    r.erase_retries = now.erase_retries;
    r.bitmap_erase_failures = now.bitmap_erase_failures;
    r.bitmap_write_failures = now.bitmap_write_failures;

    struct Counter {
        uint32_t rn8209_flash_faults_t::*field;
        const char *what;
    };
    static constexpr std::array<Counter, 4> kCounters{{
        {&rn8209_flash_faults_t::skipped_sectors,
         "a record sector would not erase and is stepped over"},
        {&rn8209_flash_faults_t::erase_retries,
         "a sector did not read blank after its erase and was erased again"},
        {&rn8209_flash_faults_t::bitmap_erase_failures,
         "a slot-bitmap copy would not erase; the other copy leads"},
        {&rn8209_flash_faults_t::bitmap_write_failures,
         "a slot-bitmap copy refused a mark; the other copy holds it"},
    }};
    for (size_t i = 0; i < kCounters.size(); ++i) {
        const Counter &c = kCounters[i];
        if (now.*c.field != faults_reported_.*c.field)
            events_.emit(EventKind::flash_fault, json{{"fault", c.what}, {"count", now.*c.field}});
        if (fault_logged_[i] || now.*c.field == faults_at_start_.*c.field)
            continue;
        fault_logged_[i] = true;
        if (c.field == &rn8209_flash_faults_t::skipped_sectors)
            pr_warn("%s: flash: %s (sector %u); further ones are counted in the snapshot\n",
                    settings_.name.c_str(), c.what, now.last_skipped_sector);
        else
            pr_warn("%s: flash: %s; further ones are counted in the snapshot\n",
                    settings_.name.c_str(), c.what);
    }
    faults_reported_ = now;
    return r;
}

}  // namespace rn8209_service
