// Checks that notice a chip that lost its programming (reset, changed register checksum,
// changed gains), the reset command and the public frame checksum.
#include <array>
#include <cstring>

#include "calibration_math.h"
#include "driver/rn8209_driver.h"
#include "register_access.h"

namespace {

constexpr uint32_t kResetSeenBits = 0x03;  // SYS_STATUS bits 0-1

}  // namespace

bool rn8209_check_reboot(rn8209_t *inst) {
    uint32_t status = 0;
    if (!rn8209_read_word(inst, RN8209_REG_SYS_STATUS, &status))
        return false;
    // A chip left open to writes (a handshake lost on a faulty line) would take any stray
    // frame as a change of its calibration: close it.
    if ((status & kStatusWriteEnabled) != 0)
        rn8209_close_writes(inst);
    return (status & kResetSeenBits) != 0;
}

__attribute__((weak)) bool meter_chip_exec_reboot(rn8209_t *inst) {
    if (!rn8209_write_enable(inst))
        return false;
    for (int attempt = 0; attempt < RN8209_RETRY_COUNT; ++attempt) {
        inst->serial_write(kResetFrame.data(), static_cast<uint8_t>(kResetFrame.size()));
        uint32_t answer = 0;
        if (rn8209_read_word(inst, RN8209_REG_SYS_45, &answer))
            return true;
    }
    // No reset confirmed: the chip may still be open to writes from the enable above.
    rn8209_close_writes(inst);
    return false;
}

uint8_t rn8209_checksum(const uint8_t *bytes, uint8_t count) {
    return rn8209_frame_checksum(std::span<const uint8_t>(bytes, count));
}

bool rn8209_get_checksum(rn8209_t *inst, uint16_t *checksum) {
    uint32_t status = 0;
    if (!rn8209_read_word(inst, RN8209_REG_METER_STATUS, &status))
        return false;
    if ((status & kChecksumBusy) != 0)
        return false;
    *checksum = static_cast<uint16_t>(status & kChecksumMask);
    return true;
}

bool rn8209_wait_for_checksum(rn8209_t *inst, int reads, uint16_t pause_ms) {
    for (int attempt = 0; attempt < reads; ++attempt) {
        if (attempt > 0 && pause_ms > 0)
            inst->delay_ms(pause_ms);
        if (rn8209_get_checksum(inst, &inst->checksum))
            return true;
    }
    return false;
}

bool rn8209_check_checksum(rn8209_t *inst) {
    if (inst->state != RN8209_STATE_READY)
        return true;
    uint32_t status = 0;
    if (!rn8209_read_word(inst, RN8209_REG_METER_STATUS, &status))
        return false;
    // The chip is still computing after a change: the check passes this time.
    if ((status & kChecksumBusy) != 0)
        return true;
    if (!rn8209_read_word(inst, RN8209_REG_METER_STATUS, &status))
        return false;
    if ((status & kChecksumBusy) != 0)
        return false;
    return (status & kChecksumMask) == inst->checksum;
}

bool rn8209_keep_checksum(rn8209_t *inst) {
    return inst != nullptr && rn8209_wait_for_checksum(inst, kChecksumSettleReads, kChecksumPollMs);
}

bool rn8209_check_syscon(rn8209_t *inst) {
    uint32_t syscon = 0;
    if (!rn8209_read_word(inst, RN8209_REG_SYSCON, &syscon))
        return false;
    const rn8209_calibration::syscon_gains selected =
        rn8209_calibration::decode_syscon_gains(syscon);
    inst->gain_current_a = static_cast<uint8_t>(selected.current);
    inst->gain_voltage = static_cast<uint8_t>(selected.voltage);
    if (inst->state != RN8209_STATE_READY)
        return true;

    // The reference is the first check made while ready; it lasts as long as the instance.
    const std::array<uint8_t, 3> gains{inst->gain_current_a, inst->gain_current_b,
                                       inst->gain_voltage};
    rn8209_internal_t &own = inst->internal;
    if (own.gains_taken == 0) {
        std::memcpy(own.reference_gains, gains.data(), gains.size());
        own.gains_taken = 1;
        return true;
    }
    return std::memcmp(own.reference_gains, gains.data(), gains.size()) == 0;
}

void rn8209_print_register_by_name(rn8209_t * /*inst*/, rn8209_reg_id_t /*id*/) {}
