// The chip link: start-up, loss and back-off, supervision and register access.
#include "service/chip_link.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "kernel/kernel_log.h"
#include "pu/pu_util.h"
#include "service/register_names.h"
#include "service/src/meter_clock.h"

namespace rn8209_service {

ChipLink::ChipLink(rn8209_t &inst, const MeterSettings &settings, const MeterPlatform &platform,
                   EnergyStore &store, MeterEvents &events, std::function<void()> publish)
    : inst_(inst),
      settings_(settings),
      platform_(platform),
      store_(store),
      events_(events),
      publish_(std::move(publish)) {}

void ChipLink::set_status(ChipStatus status) {
    if (status == status_)
        return;
    const char *name = settings_.name.c_str();
    switch (status) {
        case ChipStatus::ok:
            if (status_ != ChipStatus::starting) {
                pr_info("%s: the chip answers again\n", name);
                events_.emit(EventKind::chip_back);
            }
            break;
        case ChipStatus::no_port:
            pr_err("%s: the chip's port is gone or cannot be opened; retrying with back-off\n",
                   name);
            events_.emit(EventKind::port_lost);
            break;
        case ChipStatus::not_answering:
            pr_err("%s: the chip does not answer; retrying with back-off\n", name);
            events_.emit(EventKind::chip_lost);
            break;
        case ChipStatus::starting:
            break;
    }
    status_ = status;
}

void ChipLink::start_up(uint32_t (*get_tariff)(rn8209_t *inst)) {
    std::memset(&inst_, 0, sizeof inst_);
    platform_.bind(&inst_);
    inst_.get_tariff = get_tariff;
    retry_delay_ = settings_.first_retry;
    if (platform_.open_port() != 0) {
        set_status(ChipStatus::no_port);
        next_retry_ms_ = monotonic_ms() + static_cast<uint64_t>(retry_delay_.count());
        return;
    }
    port_open_ = true;
    restart();
}

void ChipLink::restart() {
    rn8209_init(&inst_, &settings_.config);
    after_start();
}

void ChipLink::after_start() {
    const char *name = settings_.name.c_str();
    values_fresh_ = false;
    switch (inst_.state) {
        case RN8209_STATE_READY:
            checksum_ok_ = true;
            // The reset flags of the power-on (or of the reset this start answers) are seen
            // now; the supervision reacts only to a reset that comes later.
            rn8209_check_reboot(&inst_);
            store_.take_loaded_counters();
            last_supervision_ms_ = monotonic_ms();
            break;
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
    uint32_t id = 0;
    if (read_register(RN8209_REG_DEVICE_ID, &id))
        device_id_ = id;
    set_status(ChipStatus::ok);
    retry_delay_ = settings_.first_retry;
}

bool ChipLink::restart_keeping_energy(bool chip_was_reset) {
    store_.keep_counted();
    restart();
    if (inst_.state != RN8209_STATE_READY)
        return false;
    store_.put_back_kept(chip_was_reset);
    return true;
}

void ChipLink::restart_later() {
    rn8209_stop(&inst_);
    chip_lost();
}

void ChipLink::close() {
    if (port_open_) {
        platform_.close_port();
        port_open_ = false;
    }
}

void ChipLink::schedule_retry() {
    next_retry_ms_ = monotonic_ms() + static_cast<uint64_t>(retry_delay_.count());
    retry_delay_ = std::min(retry_delay_ * 2, settings_.longest_retry);
}

void ChipLink::chip_lost() {
    store_.keep_counted();
    values_fresh_ = false;
    const bool vanished = port_open_ && platform_.port_lost && platform_.port_lost();
    close();
    if (vanished)
        set_status(ChipStatus::no_port);
    else if (status_ == ChipStatus::ok || status_ == ChipStatus::starting)
        set_status(ChipStatus::not_answering);
    schedule_retry();
    publish_();
}

std::chrono::milliseconds ChipLink::until_retry(uint64_t now_ms) const {
    return std::chrono::milliseconds(next_retry_ms_ > now_ms ? next_retry_ms_ - now_ms : 0);
}

void ChipLink::retry_when_due(uint64_t now_ms) {
    if (now_ms >= next_retry_ms_)
        retry();
}

void ChipLink::retry() {
    if (!port_open_) {
        if (platform_.open_port() != 0) {
            set_status(ChipStatus::no_port);
            schedule_retry();
            return;
        }
        port_open_ = true;
        if (status_ == ChipStatus::no_port)
            events_.emit(EventKind::port_back);
    }
    uint32_t id = 0;
    if (!read_register(RN8209_REG_DEVICE_ID, &id)) {
        set_status(ChipStatus::not_answering);
        chip_lost();
        return;
    }
    const bool was_reset = rn8209_check_reboot(&inst_);
    restart_keeping_energy(was_reset);
    publish_();
}

bool ChipLink::step(int index) {
    rn8209_calc_cycle(&inst_, static_cast<uint64_t>(index));
    if (inst_.state == RN8209_STATE_READY)
        return true;
    chip_lost();
    return false;
}

void ChipLink::supervise_when_due(uint64_t now_ms) {
    if (interval_passed(last_supervision_ms_, now_ms, settings_.supervision_interval))
        supervise();
}

void ChipLink::supervise() {
    last_supervision_ms_ = monotonic_ms();
    if (rn8209_check_reboot(&inst_)) {
        pr_warn("%s: the chip was reset; programming it again\n", settings_.name.c_str());
        events_.emit(EventKind::chip_reset);
        restart_keeping_energy(true);
        return;
    }
    const bool intact = rn8209_check_checksum(&inst_);
    if (!intact && inst_.state == RN8209_STATE_READY) {
        if (checksum_ok_.value_or(true))
            pr_warn("%s: the chip's register checksum changed; programming it again\n",
                    settings_.name.c_str());
        restart_keeping_energy(false);
        checksum_ok_ = false;
        return;
    }
    checksum_ok_ = intact;
}

bool ChipLink::read_register(rn8209_reg_id_t id, uint32_t *value) {
    std::array<uint8_t, 4> bytes{};
    if (!rn8209_read_register_by_name(&inst_, id, bytes.data()))
        return false;
    *value = pu_get_le32(bytes.data());
    return true;
}

bool ChipLink::write_register(rn8209_reg_id_t id, uint32_t value) {
    const std::array<uint8_t, 4> bytes{
        static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    // The value it replaces, for the event log.
    uint32_t old = 0;
    const bool old_known = read_register(id, &old);
    if (!rn8209_write_register_by_name(&inst_, id, bytes.data()))
        return false;
    events_.emit(EventKind::write, json{{"register", register_name(id)},
                                        {"old", old_known ? json(old) : json(nullptr)},
                                        {"new", value}});
    // A changed programmable register changes the chip's checksum: take the new one as the
    // reference, so that the supervision does not undo the operator's write.
    if (register_list_init[id].group == 0 && inst_.state == RN8209_STATE_READY)
        rn8209_keep_checksum(&inst_);
    return true;
}

}  // namespace rn8209_service
