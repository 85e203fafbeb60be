// Creation, bench settings, register access for tools and the energy truth.
#include <new>

#include "emu_state.h"
#include "kernel/kernel_time.h"

using namespace rn8209_emu_impl;

namespace {

constexpr uint64_t kNoiseStream = 0x6E6F697365ull;  // keeps reading noise apart from faults

// The energy getters report up to the present: chip time passing is not a change a caller
// makes, so they bring the model up to the clock although they take a const chip.
const rn8209_emu &up_to_now(const rn8209_emu_t *emu) {
    // The cast is well defined because rn8209_emu_create allocates a non-const object, so only the
    // caller's pointer is const.
    auto &chip = const_cast<rn8209_emu &>(*emu);
    advance_to(chip, kernel_clock_ns());
    return chip;
}

// Rebuilds both generators from the one seed. The XOR with a nonzero constant keeps the two seeds
// different whatever the seed is.
void reseed(rn8209_emu &emu) {
    emu.fault_random = Random(emu.faults.seed);
    emu.noise_random = Random(emu.faults.seed ^ kNoiseStream);
}

}  // namespace

extern "C" {

rn8209_emu_front_end_t rn8209_emu_nominal_front_end(void) {
    rn8209_emu_front_end_t fe{};
    fe.vf = 0.2;
    fe.cf_a = 0.001;
    fe.cf_b = 0.001;
    return fe;
}

rn8209_emu_t *rn8209_emu_create(void) {
    auto *emu = new (std::nothrow) rn8209_emu{};
    if (emu == nullptr)
        return nullptr;
    emu->last_clock_ns = kernel_clock_ns();
    emu->fe = rn8209_emu_nominal_front_end();
    emu->op = {220.0, 0.0, 0.0, 0.0, 50.0};
    reseed(*emu);
    reset_chip(*emu);
    return emu;
}

// Deleting null does nothing, so the result of a failed creation can be passed here.
void rn8209_emu_destroy(rn8209_emu_t *emu) {
    delete emu;
}

void rn8209_emu_advance(rn8209_emu_t *emu, uint64_t now_ns) {
    if (emu != nullptr)
        advance_to(*emu, now_ns);
}

void rn8209_emu_set_operating_point(rn8209_emu_t *emu, const rn8209_emu_operating_point_t *op) {
    if (emu == nullptr || op == nullptr)
        return;
    // The time gone by has to be integrated under the old operating point before the new one
    // replaces it; in the reverse order the new load would be charged for past time.
    advance_to(*emu, kernel_clock_ns());
    emu->op = *op;
    // Drops the pins that rn8209_emu_poke sets on measurement registers, so a poked reading does
    // not outlive the conditions it was set under.
    emu->pinned.fill(false);
}

void rn8209_emu_get_operating_point(const rn8209_emu_t *emu, rn8209_emu_operating_point_t *op) {
    if (emu != nullptr && op != nullptr)
        *op = emu->op;
}

void rn8209_emu_set_front_end(rn8209_emu_t *emu, const rn8209_emu_front_end_t *fe) {
    if (emu == nullptr || fe == nullptr)
        return;
    advance_to(*emu, kernel_clock_ns());
    emu->fe = *fe;
    emu->pinned.fill(false);
}

void rn8209_emu_set_faults(rn8209_emu_t *emu, const rn8209_emu_faults_t *faults) {
    if (emu == nullptr || faults == nullptr)
        return;
    advance_to(*emu, kernel_clock_ns());
    // A scheduled reset that has fired is armed again only by a different time, so changing some
    // other fault later does not repeat it.
    if (faults->reset_at_s != emu->faults.reset_at_s)
        emu->scheduled_reset_done = false;
    emu->faults = *faults;
    // Runs on every call, so the random sequences start over even when the seed stays the same.
    reseed(*emu);
}

void rn8209_emu_set_checksum_busy_ms(rn8209_emu_t *emu, uint32_t ms) {
    if (emu != nullptr)
        emu->checksum_busy_ms = ms;
}

// Returns 0 for a null chip or an unknown address, which a caller cannot tell from a register that
// holds 0.
uint32_t rn8209_emu_peek(rn8209_emu_t *emu, uint8_t address) {
    if (emu == nullptr)
        return 0;
    const RegisterInfo *reg = find_register(address);
    if (reg == nullptr)
        return 0;
    advance_to(*emu, kernel_clock_ns());
    return register_value(*emu, *reg);
}

void rn8209_emu_poke(rn8209_emu_t *emu, uint8_t address, uint32_t value) {
    if (emu == nullptr)
        return;
    const RegisterInfo *reg = find_register(address);
    if (reg == nullptr)
        return;
    advance_to(*emu, kernel_clock_ns());
    value &= width_mask(reg->width);
    // Computed registers are pinned to the poked value. The system status has no stored word here:
    // 0x11 turns writes on (bit 4) and sets the reset flags to 1 (bits 0 and 1). Other kinds go
    // through write_register.
    switch (reg->kind) {
        case RegisterKind::measurement:
        case RegisterKind::meter_status:
            emu->pinned[address] = true;
            emu->stored[address] = value;
            break;
        case RegisterKind::sys_status:
            emu->writes_enabled = (value & 0x10u) != 0;
            emu->reset_flags = static_cast<uint8_t>(value & 0x03u);
            break;
        default:
            write_register(*emu, *reg, value);
            break;
    }
}

void rn8209_emu_reset(rn8209_emu_t *emu) {
    if (emu == nullptr)
        return;
    advance_to(*emu, kernel_clock_ns());
    reset_chip(*emu);
}

double rn8209_emu_true_active_energy_kwh(const rn8209_emu_t *emu) {
    return emu != nullptr ? up_to_now(emu).true_active_kwh : 0.0;
}

double rn8209_emu_true_reactive_energy_kvarh(const rn8209_emu_t *emu) {
    return emu != nullptr ? up_to_now(emu).true_reactive_kvarh : 0.0;
}

uint64_t rn8209_emu_active_pulses(const rn8209_emu_t *emu) {
    return emu != nullptr ? up_to_now(emu).active_pulses : 0;
}

uint64_t rn8209_emu_reactive_pulses(const rn8209_emu_t *emu) {
    return emu != nullptr ? up_to_now(emu).reactive_pulses : 0;
}

// Unlike the energy and pulse getters, this one does not bring the chip up to the clock.
uint64_t rn8209_emu_frames_served(const rn8209_emu_t *emu) {
    return emu != nullptr ? emu->frames_served : 0;
}

}  // extern "C"
