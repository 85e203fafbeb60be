// The energy store: saves, the record kept across a restart of the driver, clear, and the
// flash's health.
#include "service/energy_store.h"

#include <cstring>

#include "kernel/kernel_log.h"
#include "service/json.h"
#include "service/src/meter_clock.h"

namespace rn8209_service {

namespace {

EnergyBlock block_energy(const rn8209_pulse_counts_t &pulses, double meter_constant) {
    EnergyBlock e;
    e.import_active = pulses.forward_active / meter_constant;
    e.export_active = pulses.reverse_active / meter_constant;
    e.import_reactive = pulses.forward_reactive / meter_constant;
    e.export_reactive = pulses.reverse_reactive / meter_constant;
    for (size_t q = 0; q < 4; ++q)
        e.quadrant_reactive[q] = pulses.quadrant_reactive[q] / meter_constant;
    return e;
}

// The energies as an event's details: {"energy": ENERGY} as the snapshot shows it, or nothing.
json energy_details(const std::optional<std::array<EnergyBlock, 5>> &energy) {
    return energy ? json{{"energy", energy_json(*energy)}} : json::object();
}

}  // namespace

EnergyStore::EnergyStore(rn8209_t &inst, const MeterSettings &settings,
                         const MeterPlatform &platform, MeterEvents &events)
    : inst_(inst), settings_(settings), platform_(platform), events_(events) {}

void EnergyStore::take_loaded_record() {
    // The driver's first save only takes the loaded record as its baseline; take it now so that
    // every later save writes what changed.
    rn8209_save_pulse_cnt(&inst_);
    saved_record_ = inst_.record;
    holds_energy_ = true;
    refresh_energy_values();
    last_save_ms_ = monotonic_ms();
}

void EnergyStore::keep_counted_record() {
    if (holds_energy_ && inst_.record.marker == 1 && !kept_record_)
        kept_record_ = inst_.record;
}

void EnergyStore::put_back_kept_record(bool chip_was_reset) {
    if (!kept_record_)
        return;
    inst_.record = *kept_record_;
    kept_record_.reset();
    refresh_energy_values();
    // The chip kept counting while the driver started again; its next reading continues from the
    // last one. After a reset its counter holds pulses counted with default settings.
    if (!chip_was_reset) {
        inst_.active_first_read = 0;
        inst_.reactive_first_read = 0;
    }
    events_.emit(EventKind::energy_restored, energy_details(energy()));
    save();
}

void EnergyStore::restore(const rn8209_energy_record_t &record) {
    if (inst_.state != RN8209_STATE_READY)
        return;
    inst_.record = record;
    refresh_energy_values();
    events_.emit(EventKind::energy_restored, energy_details(energy()));
    save();
}

bool EnergyStore::save() {
    if (inst_.state != RN8209_STATE_READY || !holds_energy_)
        return false;
    if (std::memcmp(&inst_.record.pulses, &saved_record_.pulses, sizeof saved_record_.pulses) == 0)
        return true;
    if (!rn8209_save_pulse_cnt(&inst_)) {
        pr_err("%s: the energy could not be saved to the flash\n", settings_.name.c_str());
        return false;
    }
    if (!persist())
        return false;
    saved_record_ = inst_.record;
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
    if (!rn8209_clear_energy(&inst_) || inst_.state != RN8209_STATE_READY)
        return false;
    refresh_energy_values();
    if (!persist())
        return false;
    saved_record_ = inst_.record;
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
    holds_energy_ = false;  // the record to count on is the reverted one, loaded at the restart
    kept_record_.reset();
}

void EnergyStore::refresh_energy_values() {
    const float meter_constant = inst_.params.meter_constant;
    for (size_t b = 0; b < RN8209_TARIFF_BLOCKS; ++b) {
        const rn8209_pulse_counts_t &p = inst_.record.pulses[b];
        rn8209_energy_values_t &e = inst_.energy[b];
        const auto kwh = [meter_constant](uint32_t pulses) {
            return meter_constant == 0 ? 0.0f : static_cast<float>(pulses) / meter_constant;
        };
        e.forward_active = kwh(p.forward_active);
        e.reverse_active = kwh(p.reverse_active);
        e.total_active = e.forward_active + e.reverse_active;
        e.forward_reactive = kwh(p.forward_reactive);
        e.reverse_reactive = kwh(p.reverse_reactive);
        e.total_reactive = e.forward_reactive + e.reverse_reactive;
        for (size_t q = 0; q < 4; ++q)
            e.quadrant_reactive[q] = kwh(p.quadrant_reactive[q]);
    }
}

std::optional<std::array<EnergyBlock, 5>> EnergyStore::energy() const {
    float probe = 0;
    if (inst_.params.meter_constant == 0 ||
        !rn8209_get_phase_a_forward_active_energy(&inst_, &probe))
        return std::nullopt;
    std::array<EnergyBlock, 5> energy{};
    for (size_t b = 0; b < energy.size(); ++b)
        energy[b] = block_energy(inst_.record.pulses[b], inst_.params.meter_constant);
    return energy;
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
