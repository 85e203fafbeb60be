// Chip time: energy pulses integrated analytically between calls (the operating point and the
// registers are constant in between), the true energy, and the scheduled reset fault.
#include <cmath>

#include "emu_measurement.h"
#include "emu_state.h"

namespace rn8209_emu_impl {
namespace {

constexpr double kPulseRateConstant = 894875.0;
constexpr double kTwoPow32 = 4294967296.0;
constexpr double kSecondsPerHourKilo = 3.6e6;  // W*s per kWh
constexpr uint32_t kCounterMask = 0xFFFFFF;
constexpr uint32_t kIntFlagActiveWrap = 1u << 3;
constexpr uint32_t kIntFlagReactiveWrap = 1u << 4;

// Describes one kind of energy by register addresses and pointers to members, so that
// integrate_path serves active and reactive energy with the same code.
struct EnergyPath {
    uint8_t power_reg;
    uint8_t threshold_reg;
    uint8_t counter_reg;
    uint8_t mirror_reg;
    uint32_t wrap_flag;
    double rn8209_emu::*fraction;
    uint64_t rn8209_emu::*pulses;
};

constexpr EnergyPath kActivePath{addr::kActivePowerA,       addr::kStartThreshold1,
                                 addr::kActiveEnergy,       addr::kActiveEnergyMirror,
                                 kIntFlagActiveWrap,        &rn8209_emu::active_fraction,
                                 &rn8209_emu::active_pulses};
constexpr EnergyPath kReactivePath{addr::kReactivePower,        addr::kStartThreshold2,
                                   addr::kReactiveEnergy,       addr::kReactiveEnergyMirror,
                                   kIntFlagReactiveWrap,        &rn8209_emu::reactive_fraction,
                                   &rn8209_emu::reactive_pulses};

// Adds in 64 bits so the sum is not cut before the test. A counter at 0xFFFFFE plus 3 pulses gives
// 0x1000001: wrapped is set and 1 is returned.
uint32_t add_to_counter(uint32_t counter, uint64_t pulses, bool &wrapped) {
    const uint64_t sum = uint64_t{counter} + pulses;
    wrapped = sum > kCounterMask;
    return static_cast<uint32_t>(sum & kCounterMask);
}

void integrate_path(rn8209_emu &emu, const EnergyPath &path, double seconds) {
    const double pulse_const = emu.stored[addr::kPulseConst];
    const uint32_t power_reg = register_value(emu, *find_register(path.power_reg));
    // The register is read as a signed number and its magnitude taken, so reverse power counts up
    // too: 0xFFFFFF00 is -256 and counts as 256.
    const double power = std::abs(static_cast<double>(static_cast<int32_t>(power_reg)));
    const double threshold = emu.stored[path.threshold_reg] * 256.0;
    // A zero pulse constant would divide by zero below. Power equal to the threshold still counts;
    // on return the fraction collected so far is kept.
    if (pulse_const == 0.0 || power < threshold)
        return;

    double &fraction = emu.*path.fraction;
    // With power 1000000 and a pulse constant of 4096 the rate is about 0.0509 pulses a second.
    // After 20 s the fraction has grown by about 1.017: one pulse is counted and 0.017 stays for
    // the next call, so short steps lose nothing.
    fraction += power * kPulseRateConstant * seconds / (pulse_const * kTwoPow32);
    const double whole = std::floor(fraction);
    if (whole < 1.0)
        return;
    fraction -= whole;
    const auto pulses = static_cast<uint64_t>(whole);
    bool wrapped = false;
    emu.stored[path.counter_reg] = add_to_counter(emu.stored[path.counter_reg], pulses, wrapped);
    if (wrapped)
        emu.stored[addr::kIntFlag] |= path.wrap_flag;
    // The wrap flag was already settled by the main counter; a wrap of the mirror raises none.
    emu.stored[path.mirror_reg] = add_to_counter(emu.stored[path.mirror_reg], pulses, wrapped);
    emu.*path.pulses += pulses;
}

void integrate(rn8209_emu &emu, uint64_t ns) {
    if (ns == 0)
        return;
    const double seconds = static_cast<double>(ns) * 1e-9;
    integrate_path(emu, kActivePath, seconds);
    integrate_path(emu, kReactivePath, seconds);
    // The true energy ignores the start threshold, so it grows even where no pulses come. 1000 W
    // for 3600 s adds 1 kWh.
    emu.true_active_kwh += std::abs(true_active_power_w(emu)) * seconds / kSecondsPerHourKilo;
    emu.true_reactive_kvarh +=
        std::abs(true_reactive_power_var(emu)) * seconds / kSecondsPerHourKilo;
    emu.chip_ns += ns;
}

}  // namespace

// Chip time never runs backwards: a target at or before the present does nothing. A scheduled
// reset splits the step. From 4 s to 7 s with a reset at 5 s, one second is integrated before the
// reset and the rest after it.
void advance_chip_to(rn8209_emu &emu, uint64_t target) {
    if (target <= emu.chip_ns)
        return;
    if (emu.faults.reset_at_s > 0.0 && !emu.scheduled_reset_done) {
        const auto reset_ns = static_cast<uint64_t>(std::llround(emu.faults.reset_at_s * 1e9));
        if (reset_ns <= target) {
            // A reset time that has already passed integrates nothing first; the unsigned
            // difference would wrap to a huge step.
            if (reset_ns > emu.chip_ns)
                integrate(emu, reset_ns - emu.chip_ns);
            reset_chip(emu);
            emu.scheduled_reset_done = true;
        }
    }
    integrate(emu, target - emu.chip_ns);
}

}  // namespace rn8209_emu_impl
