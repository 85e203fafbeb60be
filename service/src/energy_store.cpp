// The energy store: saves with the chip readings they go with, the counters kept across a restart
// of the driver or of the daemon, the rotation's readings taken back, clear, and the flash's
// health.
#include "service/energy_store.h"

#include <algorithm>
#include <cinttypes>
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

// The energies of the instance's counters now, for an event's details.
std::optional<rn8209_api::Energies> counted_energy(const rn8209_t &inst) {
    rn8209_energy_counters_t counters{};
    if (!rn8209_get_energy_counters(&inst, &counters) || counters.meter_constant == 0)
        return std::nullopt;
    return energies_of(counters);
}

bool same(const PulseCounts &a, const PulseCounts &b) {
    return std::memcmp(a.data(), b.data(), sizeof a) == 0;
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

void EnergyStore::take_loaded_counters(const ChipBefore &before) {
    // Putting the loaded counters in force takes them as the baseline of the next save (which
    // would otherwise only take its baseline) and makes the driver's energy values follow them
    // at once, not at the rotation's next energy step.
    saved_ = counted();
    holds_energy_ = true;
    last_save_ms_ = monotonic_ms();
    const SaveEntry *entry = state_.entry_for(saved_);
    committed_ = entry != nullptr ? std::optional(*entry) : std::nullopt;
    if (first_start_ && !kept_)
        recover(before);
    else
        rn8209_restore_pulse_counts(&inst_, saved_.data(), false);
    first_start_ = false;
    if (!published_) {
        published_.emplace();
        rn8209_get_energy_counters(&inst_, &*published_);
    }
}

void EnergyStore::recover(const ChipBefore &before) {
    std::string problem;
    if (!settings_.state_file.empty()) {
        if (std::optional<MeterStateFile> file = read_meter_state(settings_.state_file, &problem))
            state_ = *file;
        else if (!problem.empty())
            pr_warn("%s: %s; the chip's count since the last save is not taken\n",
                    settings_.name.c_str(), problem.c_str());
    }
    const SaveEntry *entry = state_.entry_for(saved_);
    committed_ = entry != nullptr ? std::optional(*entry) : std::nullopt;
    Restored restored{saved_, "the flash images", {}};
    if (entry == nullptr) {
        restored.why_not = settings_.state_file.empty() || state_.saves.empty()
                               ? "no chip readings were kept beside them"
                               : "no chip readings kept beside them go with their record";
    } else {
        restored.from += " (saved " + iso_time(entry->saved_at_ms) + ")";
        char why[160] = "";
        if (before.reset)
            std::snprintf(why, sizeof why,
                          "the chip was reset since that save: the pulses it counted after it "
                          "could not be recovered");
        else if (before.checksum != entry->checksum)
            std::snprintf(why, sizeof why,
                          "the chip's register checksum changed since that save (0x%04x, saved "
                          "with 0x%04x): the pulses it counted after it could not be recovered",
                          before.checksum.value_or(0), entry->checksum);
        restored.why_not = why;
    }
    const bool counted_on = entry != nullptr && restored.why_not.empty();
    if (counted_on)
        rn8209_set_counter_readings(&inst_, &entry->readings);
    rn8209_restore_pulse_counts(&inst_, saved_.data(), counted_on);
    restored_ = restored;
}

void EnergyStore::rotation_verified() {
    if (!restored_)
        return;
    const Restored r = *restored_;
    restored_.reset();
    const PulseCounts now = counted();
    const uint64_t added = now[0].forward_active - r.loaded[0].forward_active +
                           now[0].reverse_active - r.loaded[0].reverse_active;
    // Shown so far: the counters loaded.
    const rn8209_energy_counters_t loaded = published_.value_or(rn8209_energy_counters_t{});
    const double per_pulse = loaded.meter_constant == 0 ? 0.0 : 1.0 / loaded.meter_constant;
    char carried[96] = "";
    if (r.why_not.empty())
        std::snprintf(carried, sizeof carried, " + %" PRIu64 " pulses the chip counted since",
                      added);
    pr_info("%s: energy restored: %.6f kWh import, %.6f kWh export from %s%s%s%s\n",
            settings_.name.c_str(), r.loaded[0].forward_active * per_pulse,
            r.loaded[0].reverse_active * per_pulse, r.from.c_str(), carried,
            r.why_not.empty() ? "" : "; ", r.why_not.c_str());
    json details = energy_details(energies_of(loaded));
    details["from"] = r.from;
    if (r.why_not.empty())
        details["chip_pulses"] = added;
    else
        details["not_recovered"] = r.why_not;
    events_.emit(EventKind::energy_restored, std::move(details));
    // The first readings are kept at once, also when nothing was counted: a restart counts on
    // from them.
    if (same(now, saved_) && inst_.state == RN8209_STATE_READY) {
        const SaveEntry entry = entry_now(now);
        keep_entry(entry);
        committed_ = entry;
    } else {
        save();
    }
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
    events_.emit(EventKind::energy_restored, energy_details(counted_energy(inst_)));
    save();
}

void EnergyStore::restore(const PulseCounts &counts) {
    if (!rn8209_restore_pulse_counts(&inst_, counts.data(), false))
        return;
    events_.emit(EventKind::energy_restored, energy_details(counted_energy(inst_)));
    save();
}

void EnergyStore::begin_rotation() {
    rotation_counts_ = counted();
    rn8209_get_counter_readings(&inst_, &rotation_readings_);
}

void EnergyStore::discard_rotation() {
    // The readings before this rotation stand; the chip's next readings are compared with them.
    rn8209_set_counter_readings(&inst_, &rotation_readings_);
    rn8209_restore_pulse_counts(&inst_, rotation_counts_.data(), true);
}

SaveEntry EnergyStore::entry_now(const PulseCounts &counts) const {
    SaveEntry entry;
    entry.pulses = counts;
    rn8209_get_counter_readings(&inst_, &entry.readings);
    entry.checksum = inst_.checksum;
    entry.saved_at_ms = wall_ms(platform_);
    return entry;
}

void EnergyStore::keep_entry(const SaveEntry &entry) {
    // Written before the images: a kill between the two leaves the images with the record before,
    // which the entry kept with it still matches.
    state_.saves.clear();
    if (committed_)
        state_.saves.push_back(*committed_);
    state_.saves.push_back(entry);
    std::string problem;
    if (settings_.state_file.empty() || write_meter_state(settings_.state_file, state_, &problem)) {
        state_problem_logged_ = false;
        return;
    }
    if (!state_problem_logged_)
        pr_err(
            "%s: the chip's counter readings cannot be kept beside the images (%s); a restart "
            "loses what the chip counts from the last save until then\n",
            settings_.name.c_str(), problem.c_str());
    state_problem_logged_ = true;
}

void EnergyStore::committed(const SaveEntry &entry) {
    saved_ = entry.pulses;
    committed_ = entry;
    saved_at_ms_ = entry.saved_at_ms;
    published_.emplace();
    rn8209_get_energy_counters(&inst_, &*published_);
}

bool EnergyStore::save() {
    if (inst_.state != RN8209_STATE_READY || !holds_energy_)
        return false;
    const PulseCounts counts = counted();
    if (same(counts, saved_))
        return true;
    const SaveEntry entry = entry_now(counts);
    keep_entry(entry);
    if (!rn8209_save_pulse_cnt(&inst_)) {
        pr_err("%s: the energy could not be saved to the flash\n", settings_.name.c_str());
        return false;
    }
    if (!persist())
        return false;
    committed(entry);
    return true;
}

void EnergyStore::save_when_due(uint64_t now_ms) {
    if (!interval_passed(last_save_ms_, now_ms, settings_.save_interval))
        return;
    last_save_ms_ = now_ms;
    save();
}

bool EnergyStore::clear() {
    const json before = energy_details(counted_energy(inst_));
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
    const SaveEntry entry = entry_now(cleared);
    state_.clears.count += 1;
    state_.clears.at_ms = entry.saved_at_ms;
    keep_entry(entry);
    if (!persist())
        return false;
    committed(entry);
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

std::optional<rn8209_energy_counters_t> EnergyStore::counted_counters() const {
    // The driver reports energy only while it runs (its getters refuse in other states).
    rn8209_energy_counters_t counters{};
    if ((inst_.state != RN8209_STATE_READY && inst_.state != RN8209_STATE_CALIBRATING) ||
        !rn8209_get_energy_counters(&inst_, &counters) || counters.meter_constant == 0)
        return std::nullopt;
    return counters;
}

std::optional<rn8209_energy_counters_t> EnergyStore::counters() const {
    const std::optional<rn8209_energy_counters_t> counted = counted_counters();
    // With an image file refused nothing reaches the disk: the counters counted are all there is.
    if (!counted || !published_ || (platform_.store_refused && platform_.store_refused()))
        return counted;
    return published_;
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
