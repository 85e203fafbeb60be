// The register file: reset values, values as the chip sends them, read side effects and writes.
#include "emu_measurement.h"
#include "emu_state.h"

namespace rn8209_emu_impl {
namespace {

constexpr uint32_t kSysStatusWriteEnabled = 0x10;
// The three status flags sit in bits 16 to 18, just above the 16-bit checksum that fills the low
// half.
constexpr uint32_t kMeterStatusBusy = 1u << 16;
constexpr uint32_t kMeterStatusActiveReverse = 1u << 17;
constexpr uint32_t kMeterStatusReactiveReverse = 1u << 18;
constexpr uint32_t kCfg01ReadClear = 1u << 15;

bool negative(uint32_t power_register) {
    return static_cast<int32_t>(power_register) < 0;
}

// A pinned register reads its stored value instead of the model. No reading noise is added, so the
// power signs in the meter status do not flicker and no random numbers are used up.
uint32_t effective(const rn8209_emu &emu, uint8_t address) {
    return emu.pinned[address] ? emu.stored[address] : measured_value(emu, address);
}

uint32_t meter_status(const rn8209_emu &emu) {
    uint32_t status = register_checksum(emu);
    if (checksum_busy(emu))
        status |= kMeterStatusBusy;
    if (negative(effective(emu, addr::kActivePowerA)))
        status |= kMeterStatusActiveReverse;
    if (negative(effective(emu, addr::kReactivePower)))
        status |= kMeterStatusReactiveReverse;
    return status;
}

}  // namespace

// Also drops the pins and locks writes again. Chip time keeps running, and the checksum busy
// period starts anew from it.
void reset_chip(rn8209_emu &emu) {
    emu.stored.fill(0);
    emu.pinned.fill(false);
    for (const auto &reg : kRegisterTable)
        emu.stored[reg.address] = reg.reset_value;
    emu.writes_enabled = false;
    emu.reset_flags = 0x03;
    emu.active_fraction = 0.0;
    emu.reactive_fraction = 0.0;
    emu.busy_until_ns = emu.chip_ns + uint64_t{emu.checksum_busy_ms} * kNsPerMs;
}

// Right after a reset the sum is 0x1000 + 0x0060 + 0x0120 = 0x1180, so the checksum is 0xEE7F.
uint16_t register_checksum(const rn8209_emu &emu) {
    uint32_t sum = 0;
    for (const auto &reg : kRegisterTable)
        if (reg.kind == RegisterKind::programmable)
            sum += emu.stored[reg.address];
    return static_cast<uint16_t>(~sum);
}

// With checksum_busy_ms at 0 the deadline equals the current time, so the strict comparison
// reports not busy.
bool checksum_busy(const rn8209_emu &emu) {
    return emu.faults.checksum_busy_stuck != 0 || emu.chip_ns < emu.busy_until_ns;
}

// Has no side effects, unlike read_register, which serves the reads from the line.
uint32_t register_value(const rn8209_emu &emu, const RegisterInfo &reg) {
    switch (reg.kind) {
        case RegisterKind::measurement:
            return effective(emu, reg.address);
        case RegisterKind::meter_status:
            return emu.pinned[reg.address] ? emu.stored[reg.address] : meter_status(emu);
        case RegisterKind::sys_status:
            return (emu.writes_enabled ? kSysStatusWriteEnabled : 0u) | emu.reset_flags;
        default:
            return emu.stored[reg.address];
    }
}

uint32_t read_register(rn8209_emu &emu, const RegisterInfo &reg) {
    // Fetched before the switch, so the reply carries the value from before any clearing.
    uint32_t value = register_value(emu, reg);
    switch (reg.kind) {
        case RegisterKind::measurement:
            if (!emu.pinned[reg.address])
                value = noisy_measured_value(emu, reg.address, value);
            break;
        case RegisterKind::sys_status:
            emu.reset_flags = 0;
            break;
        case RegisterKind::int_flag:
            emu.stored[reg.address] = 0;
            break;
        case RegisterKind::energy:
            // With the read-clear bit set, reading a counter zeroes that counter but leaves its
            // mirror alone.
            if ((emu.stored[addr::kCfg01] & kCfg01ReadClear) != 0 &&
                (reg.address == addr::kActiveEnergy || reg.address == addr::kReactiveEnergy))
                emu.stored[reg.address] = 0;
            break;
        default:
            break;
    }
    return value;
}

void write_register(rn8209_emu &emu, const RegisterInfo &reg, uint32_t value) {
    value &= width_mask(reg.width);
    // Compared after masking and before storing: writing the same value again does not start a new
    // busy period.
    if (reg.kind == RegisterKind::programmable && emu.stored[reg.address] != value)
        emu.busy_until_ns = emu.chip_ns + uint64_t{emu.checksum_busy_ms} * kNsPerMs;
    emu.stored[reg.address] = value;
}

}  // namespace rn8209_emu_impl
