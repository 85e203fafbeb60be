// The chip thread's work: rotation, jobs between steps, snapshots, saves, supervision and the
// recovery of a lost chip.
#include "service/meter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "kernel/kernel_log.h"
#include "kernel/kernel_time.h"
#include "module/rn8209_platform_hooks.h"
#include "pu/pu_util.h"
#include "service/calibration_session.h"

namespace rn8209_service {

namespace {

// One rotation calls rn8209_calc_cycle() with the steps 0 to 16.
constexpr int kSteps = 17;
// Bound on the checksum reads in write_register(), so that a chip that gives no checksum cannot
// hold up the chip thread.
constexpr int kChecksumPolls = 10;

// The tariff the hook reports; the hook carries no context, and one meter runs per process.
std::atomic<uint32_t> tariff_in_force{0};

// start_up() installs this in the driver instance. The value changes only there and at the start
// of a rotation, so all steps of one rotation see the same tariff.
uint32_t tariff_hook(rn8209_t * /*inst*/) {
    return tariff_in_force.load();
}

// Turns a getter's refusal into an empty optional, so that a snapshot can tell "no value" from a
// measured zero.
template <typename Getter>
std::optional<double> value_of(const rn8209_t &inst, Getter getter) {
    float value = 0;
    if (!getter(&inst, &value))
        return std::nullopt;
    return static_cast<double>(value);
}

// Divides the raw pulse counters in double. With a constant of 3200, 1600 pulses give 0.5. The
// caller must rule out a constant of zero, as energy() does.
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

}  // namespace

rn8209_config_t default_meter_config() {
    return rn8209_board_config(0.2f, 0.001f);
}

// Stores a first snapshot holding little more than the name and time, so that a reader finds one
// before the chip thread publishes.
Meter::Meter(MeterSettings settings, MeterPlatform platform)
    : settings_(std::move(settings)),
      platform_(std::move(platform)),
      calibration_(std::make_unique<CalibrationSession>(*this)) {
    Snapshot s;
    s.name = settings_.name;
    s.time_ms = wall_ms();
    render_json(s);
    snapshot_ = std::make_shared<const Snapshot>(std::move(s));
}

Meter::~Meter() = default;

// Jobs run in the order posted, on the thread that is in run(). The lock is released before the
// notification so that the woken thread does not block on it at once.
void Meter::post(Job job) {
    {
        const std::lock_guard lock(jobs_mutex_);
        jobs_.push_back(std::move(job));
    }
    jobs_cv_.notify_one();
}

// The flag is set under the jobs mutex because wait_for_jobs() tests it under the same mutex;
// otherwise the notification could fall between that test and the sleep and be lost.
void Meter::request_stop() {
    {
        const std::lock_guard lock(jobs_mutex_);
        stop_ = true;
    }
    jobs_cv_.notify_one();
}

void Meter::run() {
    start_up();
    while (!stop_)
        tick();
    shut_down();
}

// Clock for the intervals and deadlines in this class: saving, supervision, retries and idle
// publishing. wall_ms() serves only for time stamps, so a corrected wall clock does not shift
// them.
uint64_t Meter::now_ms() const {
    return kernel_clock_ns() / 1000000u;
}

int64_t Meter::wall_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               platform_.wall_clock().time_since_epoch())
        .count();
}

// Without a tariff table the answer is 0. The table is asked in local time, so the process's time
// zone decides when a tariff changes.
uint8_t Meter::tariff_now() const {
    if (!settings_.tariffs)
        return 0;
    const std::time_t t = std::chrono::system_clock::to_time_t(platform_.wall_clock());
    std::tm local{};
    localtime_r(&t, &local);
    return settings_.tariffs->tariff_at(local);
}

// Logs changes only: an unchanged status returns at once, which keeps repeated retries quiet. The
// first contact after starting is not reported as a recovery.
void Meter::set_chip_status(ChipStatus status) {
    if (status == chip_status_)
        return;
    const char *name = settings_.name.c_str();
    switch (status) {
        case ChipStatus::ok:
            if (chip_status_ != ChipStatus::starting)
                pr_info("%s: the chip answers again\n", name);
            break;
        case ChipStatus::no_port:
            pr_err("%s: the chip's port is gone or cannot be opened; retrying with back-off\n",
                   name);
            break;
        case ChipStatus::not_answering:
            pr_err("%s: the chip does not answer; retrying with back-off\n", name);
            break;
        case ChipStatus::starting:
            break;
    }
    chip_status_ = status;
}

void Meter::start_up() {
    // Clearing comes first, since bind() and the tariff hook fill in the same instance and
    // rn8209_init() runs on what they set.
    std::memset(&inst_, 0, sizeof inst_);
    platform_.bind(&inst_);
    inst_.get_tariff = &tariff_hook;
    tariff_in_force = tariff_now();
    last_save_ms_ = last_supervision_ms_ = now_ms();
    retry_delay_ = settings_.first_retry;
    const int opened = platform_.open_port();
    // Without a port the driver is not initialised at all; tick() calls retry_chip() once the
    // first delay has passed.
    if (opened != 0) {
        set_chip_status(ChipStatus::no_port);
        next_retry_ms_ = now_ms() + static_cast<uint64_t>(retry_delay_.count());
        publish();
        return;
    }
    port_open_ = true;
    rn8209_init(&inst_, &settings_.config);
    after_start();
    publish();
}

// Judges a finished rn8209_init() by the driver's state. Missing parameters or an unreadable
// energy store still mean a chip that answers, so the status becomes ok although tick() does not
// measure. Other states go to chip_lost(), which publishes and sets the next retry.
void Meter::after_start() {
    const char *name = settings_.name.c_str();
    values_fresh_ = false;
    switch (inst_.state) {
        case RN8209_STATE_READY: {
            // The driver's first save only takes the loaded record as its baseline; take it now so
            // that every later save writes what changed.
            rn8209_save_pulse_cnt(&inst_);
            // Baseline for save(): only pulses that differ from this record are written.
            persisted_ = inst_.record;
            energy_loaded_ = true;
            refresh_energy_values();
            checksum_ok_ = true;
            // The reset flags of the power-on (or of the reset this start answers) are seen
            // now; the supervision reacts only to a reset that comes later.
            rn8209_check_reboot(&inst_);
            last_save_ms_ = last_supervision_ms_ = now_ms();
            break;
        }
        case RN8209_STATE_PARAM_BAD:
            pr_warn(
                "%s: uncalibrated: the flash holds no valid parameter block; calibrate the "
                "meter\n",
                name);
            break;
        case RN8209_STATE_PULSE_ERROR:
            pr_err("%s: the energy store in the flash cannot be read; the meter does not count\n",
                   name);
            break;
        default:
            chip_lost();
            return;
    }
    // A failed read keeps the identifier from an earlier start.
    uint32_t id = 0;
    if (read_register(RN8209_REG_DEVICE_ID, &id))
        device_id_ = id;
    set_chip_status(ChipStatus::ok);
    // A chip that answered ends the back-off, so the next loss starts again with the short delay.
    retry_delay_ = settings_.first_retry;
}

// Keeps the energy counted in memory, closes the port and plans the next retry. A record already
// carried is not replaced: it waits until a restart reaches the ready state, however many attempts
// fail before that.
void Meter::chip_lost() {
    if (energy_loaded_ && inst_.record.marker == 1 && !carried_)
        carried_ = inst_.record;
    values_fresh_ = false;
    // Asked while the port is still open, because closing it may change the port's own state.
    const bool vanished = port_open_ && platform_.port_lost && platform_.port_lost();
    if (port_open_) {
        platform_.close_port();
        port_open_ = false;
    }
    if (vanished)
        set_chip_status(ChipStatus::no_port);
    else if (chip_status_ == ChipStatus::ok || chip_status_ == ChipStatus::starting)
        set_chip_status(ChipStatus::not_answering);
    // The deadline uses the current delay, which is doubled afterwards. With a first retry of 1 s
    // and a longest of 60 s, the waits are 1, 2, 4, 8, 16, 32 and then 60 s.
    next_retry_ms_ = now_ms() + static_cast<uint64_t>(retry_delay_.count());
    retry_delay_ = std::min(retry_delay_ * 2, settings_.longest_retry);
    publish();
}

// Opens the port if needed, then probes the chip with one register read before the full restart. A
// silent chip gets its port closed again by chip_lost(), so each attempt starts from a fresh open.
void Meter::retry_chip() {
    if (!port_open_) {
        if (platform_.open_port() != 0) {
            set_chip_status(ChipStatus::no_port);
            next_retry_ms_ = now_ms() + static_cast<uint64_t>(retry_delay_.count());
            retry_delay_ = std::min(retry_delay_ * 2, settings_.longest_retry);
            return;
        }
        port_open_ = true;
    }
    uint32_t id = 0;
    if (!read_register(RN8209_REG_DEVICE_ID, &id)) {
        // Set here because chip_lost() leaves an earlier no_port status alone, and that status no
        // longer fits once the port has opened.
        set_chip_status(ChipStatus::not_answering);
        chip_lost();
        return;
    }
    // Must be read before the restart, since after_start() consumes the reset flags itself.
    const bool was_reset = rn8209_check_reboot(&inst_);
    restart_keeping_energy(was_reset);
    publish();
}

// rn8209_init() brings back the record from the flash, which may be older than the one in memory.
// With 1000 pulses saved and 1040 counted, the carried record puts the 1040 back. If the driver
// does not become ready, the result is false and the record stays carried for the next attempt.
bool Meter::restart_keeping_energy(bool chip_was_reset) {
    if (!carried_ && energy_loaded_ && inst_.record.marker == 1)
        carried_ = inst_.record;
    rn8209_init(&inst_, &settings_.config);
    after_start();
    if (inst_.state != RN8209_STATE_READY)
        return false;
    if (carried_) {
        inst_.record = *carried_;
        carried_.reset();
        refresh_energy_values();
        // The chip kept counting while it was out of reach; its next reading continues from the
        // last one. After a reset its counter holds pulses counted with default settings.
        if (!chip_was_reset) {
            inst_.active_first_read = 0;
            inst_.reactive_first_read = 0;
        }
        // after_start() has just set persisted_ to the record from the flash, so any pulses
        // counted since then show up as a difference and are written now.
        save();
    }
    return true;
}

// Replaces the whole record, but only in the ready state; otherwise the call has no effect. If the
// pulses equal the persisted ones, save() writes nothing.
void Meter::restore_energy(const rn8209_energy_record_t &record) {
    if (inst_.state != RN8209_STATE_READY)
        return;
    inst_.record = record;
    refresh_energy_values();
    save();
}

// The mutex is held only while one job is taken out, so a running job may post another; that one
// still runs in this call. Each finished job counts as progress in the heartbeat.
void Meter::run_jobs() {
    for (;;) {
        Job job;
        {
            const std::lock_guard lock(jobs_mutex_);
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job(*this);
        ++heartbeat_;
    }
}

// A condition variable waits in real time, so under a virtual clock the pause goes through
// msleep() instead, and a job posted meanwhile waits for the full limit. Otherwise a job or a stop
// request ends the wait early.
void Meter::wait_for_jobs(std::chrono::milliseconds limit) {
    if (kernel_clock_is_virtual()) {
        msleep(static_cast<unsigned int>(limit.count()));
    } else {
        std::unique_lock lock(jobs_mutex_);
        jobs_cv_.wait_for(lock, limit, [this] { return !jobs_.empty() || stop_; });
    }
    run_jobs();
}

// Runs one full pass of the driver's steps, with posted jobs in between. An early return leaves
// the rotation count as it was and publishes no new measurements from here.
void Meter::rotation() {
    tariff_in_force = tariff_now();
    const uint64_t start_ns = kernel_clock_ns();
    for (int step = 0; step < kSteps; ++step) {
        run_jobs();
        // Tested after the jobs, because a job may have begun a calibration, changed the driver's
        // state or lost the chip.
        if (stop_ || calibrating_ || inst_.state != RN8209_STATE_READY ||
            chip_status_ != ChipStatus::ok)
            return;
        rn8209_calc_cycle(&inst_, static_cast<uint64_t>(step));
        ++heartbeat_;
        if (inst_.state != RN8209_STATE_READY) {
            chip_lost();
            return;
        }
    }
    ++rotation_count_;
    rotation_ms_ = static_cast<double>(kernel_clock_ns() - start_ns) / 1e6;
    // Set only after a full pass, when each step has run since the last start; after_start() and
    // chip_lost() clear it.
    values_fresh_ = true;
    publish();
}

// Looks for a reset first, since a reset chip has to be programmed anyway and its pulse counter
// must not be continued. Only a chip without a reset has its register checksum compared.
void Meter::supervise() {
    last_supervision_ms_ = now_ms();
    if (rn8209_check_reboot(&inst_)) {
        pr_warn("%s: the chip was reset; programming it again\n", settings_.name.c_str());
        restart_keeping_energy(true);
        return;
    }
    const bool intact = rn8209_check_checksum(&inst_);
    if (!intact && inst_.state == RN8209_STATE_READY) {
        // An unknown earlier result counts as good, so the first mismatch is logged; repeated
        // mismatches are not.
        if (checksum_ok_.value_or(true))
            pr_warn("%s: the chip's register checksum changed; programming it again\n",
                    settings_.name.c_str());
        restart_keeping_energy(false);
        // Set after the restart, because after_start() puts true here. The mismatch thus stays
        // visible until the next supervision finds the checksum intact.
        checksum_ok_ = false;
        return;
    }
    checksum_ok_ = intact;
}

// One turn of the chip thread: a rotation when the meter can measure, otherwise a wait with jobs,
// retries and idle snapshots. Periodic saving and supervision follow.
void Meter::tick() {
    ++heartbeat_;
    const bool measuring =
        !calibrating_ && inst_.state == RN8209_STATE_READY && chip_status_ == ChipStatus::ok;
    if (measuring) {
        rotation();
    } else {
        auto wait = settings_.idle_snapshot_interval;
        const bool lost =
            chip_status_ == ChipStatus::no_port || chip_status_ == ChipStatus::not_answering;
        if (lost) {
            const uint64_t now = now_ms();
            // The values are unsigned, so a deadline already passed must give 0 rather than wrap:
            // with a deadline of 4800 and a time of 5000 the wait is 0.
            const uint64_t until = next_retry_ms_ > now ? next_retry_ms_ - now : 0;
            wait = std::min(wait, std::chrono::milliseconds(until));
        }
        wait_for_jobs(wait);
        // The deadline is compared again because a job can end the wait early.
        if (lost && now_ms() >= next_retry_ms_ && !stop_)
            retry_chip();
        if (now_ms() - last_publish_ms_ >=
            static_cast<uint64_t>(settings_.idle_snapshot_interval.count()))
            publish();
    }
    // Tested anew, since the rotation, a job or the retry above may have changed any of the three.
    if (calibrating_ || inst_.state != RN8209_STATE_READY || chip_status_ != ChipStatus::ok)
        return;
    const uint64_t now = now_ms();
    if (now - last_save_ms_ >= static_cast<uint64_t>(settings_.save_interval.count())) {
        // Moved on before the save, so a failed one is tried again after a full interval and not
        // on every tick.
        last_save_ms_ = now;
        save();
    }
    if (now - last_supervision_ms_ >= static_cast<uint64_t>(settings_.supervision_interval.count()))
        supervise();
}

// Finishes queued jobs and aborts an open calibration before the last save, and closes the port
// only at the end.
void Meter::shut_down() {
    run_jobs();
    if (calibration_->open())
        calibration_->abort();
    // save() also succeeds when nothing changed, so the time stamp is needed to report only energy
    // that was saved during this run.
    if (save() && saved_at_ms_)
        pr_info("%s: stopped; energy saved\n", settings_.name.c_str());
    if (port_open_) {
        platform_.close_port();
        port_open_ = false;
    }
}

// Writes the flash images out through the platform. A platform without this hook counts as
// success.
bool Meter::persist() {
    if (platform_.persist && !platform_.persist()) {
        pr_err("%s: the flash images could not be written\n", settings_.name.c_str());
        return false;
    }
    return true;
}

// Goes back to the stored flash contents and forces a restart through the lost-chip path. Both
// energy marks are dropped before chip_lost(), which would otherwise carry the record in memory
// over the reverted one.
void Meter::revert_flash() {
    if (platform_.revert)
        platform_.revert();
    energy_loaded_ = false;  // the record to count on is the reverted one, loaded at the restart
    carried_.reset();
    inst_.state = RN8209_STATE_REG_ERROR;
    chip_lost();
}

// True means that the pulses are stored, whether written now or unchanged. persisted_ moves on
// only after both the driver's save and persist() succeed, so after a failure the difference
// remains and the next call tries again.
bool Meter::save() {
    if (inst_.state != RN8209_STATE_READY || !energy_loaded_)
        return false;
    // Only the pulses are compared; a change elsewhere in the record does not cause a flash write.
    if (std::memcmp(&inst_.record.pulses, &persisted_.pulses, sizeof persisted_.pulses) == 0)
        return true;
    if (!rn8209_save_pulse_cnt(&inst_)) {
        pr_err("%s: the energy could not be saved to the flash\n", settings_.name.c_str());
        return false;
    }
    if (!persist())
        return false;
    persisted_ = inst_.record;
    saved_at_ms_ = wall_ms();
    return true;
}

bool Meter::clear_energy() {
    if (!rn8209_clear_energy(&inst_) || inst_.state != RN8209_STATE_READY)
        return false;
    // Done before persist(), so the displayed energy follows the cleared record even if writing
    // the images fails.
    refresh_energy_values();
    if (!persist())
        return false;
    persisted_ = inst_.record;
    saved_at_ms_ = wall_ms();
    pr_warn("%s: every energy counter was cleared\n", settings_.name.c_str());
    return true;
}

bool Meter::read_register(rn8209_reg_id_t id, uint32_t *value) {
    // Starts at zero, so bytes the driver does not fill read as zero. The low byte comes first: 34
    // 12 00 00 gives 0x1234.
    std::array<uint8_t, 4> bytes{};
    if (!rn8209_read_register_by_name(&inst_, id, bytes.data()))
        return false;
    *value = pu_get_le32(bytes.data());
    return true;
}

bool Meter::write_register(rn8209_reg_id_t id, uint32_t value) {
    // Low byte first, as in read_register(): 0x123456 becomes 56 34 12 00.
    const std::array<uint8_t, 4> bytes{
        static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    if (!rn8209_write_register_by_name(&inst_, id, bytes.data()))
        return false;
    // A changed programmable register changes the chip's checksum: take the new one as the
    // reference, so that the supervision does not undo the operator's write.
    if (register_list_init[id].group == 0 && inst_.state == RN8209_STATE_READY) {
        uint16_t checksum = 0;
        // The first successful read becomes the reference. If all ten fail, the old reference
        // stays and the write still reports success.
        for (int poll = 0; poll < kChecksumPolls; ++poll) {
            if (rn8209_get_checksum(&inst_, &checksum)) {
                inst_.checksum = checksum;
                break;
            }
        }
    }
    return true;
}

// Recomputes the driver's energy values after its record was replaced, so that its getters agree
// with the new pulses. A constant of zero gives zero energy instead of a division by zero.
void Meter::refresh_energy_values() {
    const float meter_constant = inst_.params.meter_constant;
    for (size_t b = 0; b < RN8209_TARIFF_BLOCKS; ++b) {
        const rn8209_pulse_counts_t &p = inst_.record.pulses[b];
        rn8209_energy_values_t &e = inst_.energy[b];
        const auto kwh = [meter_constant](uint32_t pulses) {
            return meter_constant == 0 ? 0.0f : static_cast<float>(pulses) / meter_constant;
        };
        e.forward_active = kwh(p.forward_active);
        e.reverse_active = kwh(p.reverse_active);
        // Sum of both directions, not the balance: 1.5 forward and 0.5 reverse give 2.0.
        e.total_active = e.forward_active + e.reverse_active;
        e.forward_reactive = kwh(p.forward_reactive);
        e.reverse_reactive = kwh(p.reverse_reactive);
        e.total_reactive = e.forward_reactive + e.reverse_reactive;
        for (size_t q = 0; q < 4; ++q)
            e.quadrant_reactive[q] = kwh(p.quadrant_reactive[q]);
    }
}

// The probe only asks whether the driver offers energy at all; its value is dropped. The figures
// are computed from the pulses in double because float is too coarse: near 100000 kWh its step is
// 0.0078125 kWh, which is 25 pulses at a constant of 3200.
std::optional<std::array<EnergyBlock, 5>> Meter::energy() const {
    float probe = 0;
    if (calibrating_ || inst_.params.meter_constant == 0 ||
        !rn8209_get_phase_a_forward_active_energy(&inst_, &probe))
        return std::nullopt;
    std::array<EnergyBlock, 5> energy{};
    for (size_t b = 0; b < energy.size(); ++b)
        energy[b] = block_energy(inst_.record.pulses[b], inst_.params.meter_constant);
    return energy;
}

// Copies the driver's fault counters and logs each kind at most once, when it first differs from
// its value in faults_at_start_. publish() calls this for each snapshot, so without fault_logged_
// the same warning would return every time.
FlashReport Meter::flash_report() {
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
        uint32_t now;
        uint32_t at_start;
        const char *what;
    };
    const std::array<Counter, 4> counters{{
        {now.skipped_sectors, faults_at_start_.skipped_sectors,
         "a record sector would not erase and is stepped over"},
        {now.erase_retries, faults_at_start_.erase_retries,
         "a sector did not read blank after its erase and was erased again"},
        {now.bitmap_erase_failures, faults_at_start_.bitmap_erase_failures,
         "a slot-bitmap copy would not erase; the other copy leads"},
        {now.bitmap_write_failures, faults_at_start_.bitmap_write_failures,
         "a slot-bitmap copy refused a mark; the other copy holds it"},
    }};
    // fault_logged_ is indexed by the position in the table above; index 0 is the one that also
    // names a sector.
    for (size_t i = 0; i < counters.size(); ++i) {
        if (fault_logged_[i] || counters[i].now == counters[i].at_start)
            continue;
        fault_logged_[i] = true;
        if (i == 0)
            pr_warn("%s: flash: %s (sector %u); further ones are counted in the snapshot\n",
                    settings_.name.c_str(), counters[i].what, now.last_skipped_sector);
        else
            pr_warn("%s: flash: %s; further ones are counted in the snapshot\n",
                    settings_.name.c_str(), counters[i].what);
    }
    return r;
}

// Builds a complete snapshot and swaps it in atomically. A reader keeps the one it holds,
// unchanged, for as long as it needs it.
void Meter::publish() {
    Snapshot s;
    s.name = settings_.name;
    s.time_ms = wall_ms();
    s.state = calibrating_ ? RN8209_STATE_CALIBRATING : inst_.state;
    s.device_id = device_id_;
    s.chip_status = chip_status_;
    s.checksum_ok = checksum_ok_;
    s.link_failures = communition_faild_counter;
    // Measurements are left empty rather than shown stale while calibrating, after a loss or
    // before the first full rotation. Energy has its own conditions in energy().
    const bool measuring = values_fresh_ && !calibrating_ && chip_status_ == ChipStatus::ok &&
                           inst_.state == RN8209_STATE_READY;
    if (measuring) {
        s.voltage_v = value_of(inst_, rn8209_get_phase_a_voltage);
        s.current_a = value_of(inst_, rn8209_get_phase_a_current);
        s.frequency_hz = value_of(inst_, rn8209_get_phase_a_frequency);
        s.active_power_w = value_of(inst_, rn8209_get_phase_a_active_power);
        s.reactive_power_var = value_of(inst_, rn8209_get_phase_a_reactive_power);
        s.apparent_power_va = value_of(inst_, rn8209_get_phase_a_apparent_power);
        s.power_factor = value_of(inst_, rn8209_get_phase_a_power_factor);
        if (settings_.tariffs)
            s.tariff = static_cast<uint8_t>(tariff_in_force.load());
    }
    s.energy = energy();
    s.saved_at_ms = saved_at_ms_;
    s.flash = flash_report();
    s.rotation_count = rotation_count_;
    s.rotation_ms = rotation_ms_;
    s.sequence = ++published_;
    // Comes after the fields are filled, because the text is rendered from them and the snapshot
    // is constant afterwards.
    render_json(s);
    std::atomic_store(&snapshot_, std::shared_ptr<const Snapshot>(
                                      std::make_shared<const Snapshot>(std::move(s))));
    last_publish_ms_ = now_ms();
    // Called after the swap, so a listener that fetches the snapshot gets the new one.
    if (listener_)
        listener_();
}

}  // namespace rn8209_service
