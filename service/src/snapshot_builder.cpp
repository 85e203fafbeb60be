// The snapshot's fields from the chip thread's parts.
#include "service/snapshot_builder.h"

#include <utility>

#include "service/src/meter_clock.h"

namespace rn8209_service {

namespace {

// Assembles the meter's state into immutable snapshots that are handed out by shared pointer. The
// first one carries just the name and time; later ones combine the chip link, the energy store and
// the scheduler. A getter that reports failure leaves its reading empty instead of zero.
template <typename Getter>
std::optional<double> value_of(const rn8209_t &inst, Getter getter) {
    float value = 0;
    if (!getter(&inst, &value))
        return std::nullopt;
    return static_cast<double>(value);
}

}  // namespace

std::shared_ptr<const Snapshot> SnapshotBuilder::initial() const {
    Snapshot s;
    s.name = settings_.name;
    s.time_ms = wall_ms(platform_);
    render_json(s);
    return std::make_shared<const Snapshot>(std::move(s));
}

std::shared_ptr<const Snapshot> SnapshotBuilder::build(const ChipLink &link, EnergyStore &store,
                                                       const SchedulerState &scheduler,
                                                       MeterEvents &events) {
    const rn8209_t &inst = link.instance();
    Snapshot s;
    s.name = settings_.name;
    s.time_ms = wall_ms(platform_);
    // Calibration takes precedence over whatever state the driver reports.
    s.state = scheduler.calibrating ? RN8209_STATE_CALIBRATING : inst.state;
    s.device_id = link.device_id();
    s.chip_status = link.status();
    s.checksum_ok = link.checksum_ok();
    s.link_failures = communition_faild_counter;
    // Readings and tariff are filled in only from fresh values of a ready chip outside
    // calibration; otherwise they stay as a new Snapshot has them.
    if (link.values_fresh() && !scheduler.calibrating && link.ready()) {
        s.voltage_v = value_of(inst, rn8209_get_phase_a_voltage);
        s.current_a = value_of(inst, rn8209_get_phase_a_current);
        s.frequency_hz = value_of(inst, rn8209_get_phase_a_frequency);
        s.active_power_w = value_of(inst, rn8209_get_phase_a_active_power);
        s.reactive_power_var = value_of(inst, rn8209_get_phase_a_reactive_power);
        s.apparent_power_va = value_of(inst, rn8209_get_phase_a_apparent_power);
        s.power_factor = value_of(inst, rn8209_get_phase_a_power_factor);
        s.tariff = scheduler.tariff;
    }
    if (!scheduler.calibrating)
        s.energy = store.energy();
    s.saved_at_ms = store.saved_at_ms();
    s.flash = store.flash_report();
    s.rotation_count = scheduler.rotations.count;
    s.rotation_ms = scheduler.rotations.last_duration_ms;
    // Incremented before use, so successive builds get rising numbers; initial() takes none.
    s.sequence = ++sequence_;
    // The order matters: events get a numbered snapshot with its fields filled in, and the JSON is
    // rendered last so that it includes what they add.
    events.complete_snapshot(s);
    render_json(s);
    return std::make_shared<const Snapshot>(std::move(s));
}

}  // namespace rn8209_service
