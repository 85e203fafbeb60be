// The emulated chip's own register table: address, width on the wire, access and what kind of
// storage backs each register. Same addresses and widths as the driver's table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rn8209_emu_impl {

// The kind decides how a register behaves when read or written. register_value computes
// measurement, meter_status and sys_status values and takes the other kinds from stored;
// read_register adds the side effects. A new kind falls into the default branches there until it
// gets its own case.
enum class RegisterKind : uint8_t {
    programmable,  // configuration/calibration, counted in the register checksum
    control,       // read-write, stored, not checksummed (SYS_40)
    measurement,   // computed from the operating point
    energy,        // pulse counters and their mirrors
    meter_status,  // checksum, busy bit, power signs
    int_flag,      // overflow flags, cleared on read
    sys_status,    // write-enable and reset bits
    constant,      // identification and spare registers
};

// One row per register. The framing code takes frame lengths from width, and the register file
// uses kind and reset_value, so a changed row alters both the protocol and the stored state.
struct RegisterInfo {
    uint8_t address;
    // Between 1 and 4: values travel as uint32_t, and the reply buffer has room for the command,
    // four data bytes and the checksum.
    uint8_t width;  // bytes on the wire
    bool writable;
    // Such a write takes effect only while writes_enabled is set. Read-only rows are refused
    // earlier, by writable.
    bool write_protected;
    RegisterKind kind;
    // Loaded into stored by reset_chip for each row; it has no visible effect for kinds whose
    // reads are computed, unless the register is pinned.
    uint32_t reset_value;
};

namespace addr {
// The table below repeats these addresses as literals, so a changed address has to be edited in
// both places.
inline constexpr uint8_t kSyscon = 0x00;
inline constexpr uint8_t kCfg01 = 0x01;
inline constexpr uint8_t kPulseConst = 0x02;
inline constexpr uint8_t kStartThreshold1 = 0x03;
inline constexpr uint8_t kStartThreshold2 = 0x04;
inline constexpr uint8_t kActivePowerGainA = 0x05;
inline constexpr uint8_t kActivePowerGainB = 0x06;
inline constexpr uint8_t kActivePowerPhaseA = 0x07;
inline constexpr uint8_t kActivePowerPhaseB = 0x08;
inline constexpr uint8_t kReactivePowerPhase = 0x09;
inline constexpr uint8_t kActivePowerOffsetA = 0x0A;
inline constexpr uint8_t kActivePowerOffsetB = 0x0B;
inline constexpr uint8_t kReactivePowerOffsetA = 0x0C;
inline constexpr uint8_t kCurrentRmsOffsetA = 0x0E;
inline constexpr uint8_t kCurrentRmsOffsetB = 0x0F;
inline constexpr uint8_t kCurrentRmsA = 0x22;
inline constexpr uint8_t kCurrentRmsB = 0x23;
inline constexpr uint8_t kVoltageRms = 0x24;
inline constexpr uint8_t kFrequency = 0x25;
inline constexpr uint8_t kActivePowerA = 0x26;
inline constexpr uint8_t kActivePowerB = 0x27;
inline constexpr uint8_t kReactivePower = 0x28;
inline constexpr uint8_t kActiveEnergy = 0x29;
inline constexpr uint8_t kActiveEnergyMirror = 0x2A;
inline constexpr uint8_t kReactiveEnergy = 0x2B;
inline constexpr uint8_t kReactiveEnergyMirror = 0x2C;
inline constexpr uint8_t kIntFlag = 0x41;
}  // namespace addr

// Covers registers that are writable, write-protected and part of the checksum, so a row needs
// just its address, width and reset value.
constexpr RegisterInfo programmable(uint8_t address, uint8_t width, uint32_t reset = 0) {
    return {address, width, true, true, RegisterKind::programmable, reset};
}
// Takes the kind as an argument because read-only registers differ in where their value comes from
// and in what a read clears.
constexpr RegisterInfo read_only(uint8_t address, uint8_t width, RegisterKind kind,
                                 uint32_t reset = 0) {
    return {address, width, false, false, kind, reset};
}

// The size is written out, so a new row needs a larger count. With too few rows the rest would be
// zero-filled with address 0, and the uniqueness assertion would fail. Lookup goes through
// kRegisterIndex, and the checksum is a plain sum, so neither depends on row order.
inline constexpr std::array<RegisterInfo, 50> kRegisterTable{{
    programmable(0x00, 2, 0x0000),                         // SYSCON
    programmable(0x01, 2),                                 // CFG_01
    programmable(0x02, 2, 0x1000),                         // PULSE_CONST
    programmable(0x03, 2, 0x0060),                         // START_THRESHOLD_1
    programmable(0x04, 2, 0x0120),                         // START_THRESHOLD_2
    programmable(0x05, 2),                                 // ACTIVE_POWER_GAIN_A
    programmable(0x06, 2),                                 // ACTIVE_POWER_GAIN_B
    programmable(0x07, 1),                                 // ACTIVE_POWER_PHASE_A
    programmable(0x08, 1),                                 // ACTIVE_POWER_PHASE_B
    programmable(0x09, 2),                                 // REACTIVE_POWER_PHASE
    programmable(0x0A, 2),                                 // ACTIVE_POWER_OFFSET_A
    programmable(0x0B, 2),                                 // ACTIVE_POWER_OFFSET_B
    programmable(0x0C, 2),                                 // REACTIVE_POWER_OFFSET_A
    programmable(0x0D, 2),                                 // REACTIVE_POWER_OFFSET_B
    programmable(0x0E, 2),                                 // CURRENT_RMS_OFFSET_A
    programmable(0x0F, 2),                                 // CURRENT_RMS_OFFSET_B
    programmable(0x10, 2),                                 // CFG_10
    programmable(0x11, 2),                                 // CFG_11
    programmable(0x12, 2),                                 // CFG_12
    programmable(0x13, 2),                                 // CFG_13
    programmable(0x14, 2),                                 // CFG_14
    programmable(0x15, 2),                                 // CFG_15
    programmable(0x16, 2),                                 // CFG_16
    programmable(0x17, 2),                                 // CFG_17
    programmable(0x20, 2),                                 // CFG_20
    programmable(0x21, 2),                                 // CFG_21
    read_only(0x22, 3, RegisterKind::measurement),         // CURRENT_RMS_A
    read_only(0x23, 3, RegisterKind::measurement),         // CURRENT_RMS_B
    read_only(0x24, 3, RegisterKind::measurement),         // VOLTAGE_RMS
    read_only(0x25, 2, RegisterKind::measurement),         // FREQUENCY
    read_only(0x26, 4, RegisterKind::measurement),         // ACTIVE_POWER_A
    read_only(0x27, 4, RegisterKind::measurement),         // ACTIVE_POWER_B
    read_only(0x28, 4, RegisterKind::measurement),         // REACTIVE_POWER
    read_only(0x29, 3, RegisterKind::energy),              // ACTIVE_ENERGY
    read_only(0x2A, 3, RegisterKind::energy),              // MEAS_2A: active counter mirror
    read_only(0x2B, 3, RegisterKind::energy),              // REACTIVE_ENERGY
    read_only(0x2C, 3, RegisterKind::energy),              // MEAS_2C: reactive counter mirror
    read_only(0x2D, 3, RegisterKind::meter_status),        // METER_STATUS
    read_only(0x30, 3, RegisterKind::constant),            // MEAS_30
    read_only(0x31, 3, RegisterKind::constant),            // MEAS_31
    read_only(0x32, 3, RegisterKind::constant),            // MEAS_32
    read_only(0x35, 3, RegisterKind::constant),            // MEAS_35
    {0x40, 1, true, true, RegisterKind::control, 0},       // SYS_40
    read_only(0x41, 1, RegisterKind::int_flag),            // INT_FLAG
    read_only(0x42, 1, RegisterKind::constant),            // SYS_42
    read_only(0x43, 1, RegisterKind::sys_status),          // SYS_STATUS
    read_only(0x44, 4, RegisterKind::constant),            // SYS_44
    read_only(0x45, 2, RegisterKind::constant),            // SYS_45
    read_only(0x7F, 3, RegisterKind::constant, 0x820900),  // DEVICE_ID
    read_only(0x7E, 3, RegisterKind::constant),            // SYS_7E
}};

// Index of the row for each 7-bit address, or -1 when no register lives there.
inline constexpr std::array<int8_t, 128> kRegisterIndex = [] {
    std::array<int8_t, 128> index{};
    // Zero is a valid row number (SYSCON), so the unused slots need an explicit -1.
    for (auto &i : index)
        i = -1;
    // Runs at compile time, where an address of 0x80 or above would index out of bounds and stop
    // the build. If two rows shared an address, the later one would win.
    for (std::size_t row = 0; row < kRegisterTable.size(); ++row)
        index[kRegisterTable[row].address] = static_cast<int8_t>(row);
    return index;
}();

// Expects the address without the write bit: callers mask 0x83 down to 0x03 first, as anything
// from 0x80 up returns null. The result points into the constant table, so it stays valid for the
// whole run.
constexpr const RegisterInfo *find_register(uint8_t address) {
    if (address >= kRegisterIndex.size() || kRegisterIndex[address] < 0)
        return nullptr;
    return &kRegisterTable[static_cast<std::size_t>(kRegisterIndex[address])];
}

// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. A width of 2 gives
// 0xFFFF, and 3 gives 0xFFFFFF.
constexpr uint32_t width_mask(uint8_t width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8u * width)) - 1u;
}

// Rows that share an address fill one slot between them, so a single duplicate among 50 rows
// leaves 49 slots in use and the comparison fails.
constexpr bool addresses_unique() {
    std::size_t found = 0;
    for (int8_t i : kRegisterIndex)
        found += i >= 0 ? 1u : 0u;
    return found == kRegisterTable.size();
}

// The predicate is a plain function pointer, so the lambdas passed to it must not capture
// anything.
constexpr std::size_t count_rows(bool (*pred)(const RegisterInfo &)) {
    std::size_t n = 0;
    for (const auto &r : kRegisterTable)
        n += pred(r) ? 1u : 0u;
    return n;
}

static_assert(addresses_unique());
// The 27 are the 26 programmable registers plus SYS_40, which is writable and protected but stays
// out of the checksum.
static_assert(count_rows([](const RegisterInfo &r) { return r.write_protected; }) == 27);
static_assert(count_rows([](const RegisterInfo &r) { return r.writable; }) == 27);
static_assert(count_rows([](const RegisterInfo &r) {
                  return r.kind == RegisterKind::programmable;
              }) == 26);
// Widths are pinned because they set the framing: with a wrong one, start_frame would wait for the
// wrong number of bytes and take data for commands.
static_assert(find_register(0x07)->width == 1 && find_register(0x08)->width == 1);
static_assert(find_register(0x25)->width == 2 && find_register(0x45)->width == 2);
static_assert(find_register(0x26)->width == 4 && find_register(0x27)->width == 4 &&
              find_register(0x28)->width == 4 && find_register(0x44)->width == 4);
static_assert(find_register(0x2D)->width == 3 && find_register(0x7E)->width == 3);
static_assert(find_register(0x41)->width == 1 && find_register(0x43)->width == 1);
// 0x6A has to stay empty: with the write bit set it is 0xEA, the byte that opens a special frame,
// so a register there could not be written.
static_assert(find_register(0x18) == nullptr && find_register(0x6A) == nullptr);
static_assert(find_register(0x40)->write_protected && !find_register(0x41)->writable);
// These two rows are out of address order, and their positions are fixed here; find_register works
// the same either way.
static_assert(kRegisterTable[48].address == 0x7F && kRegisterTable[49].address == 0x7E);

}  // namespace rn8209_emu_impl
