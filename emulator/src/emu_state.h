// The emulated chip's complete state, shared by the units of the emulator library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "emu_line.h"
#include "emu_random.h"
#include "emu_register_table.h"
#include "emulator/rn8209_emulator.h"

struct rn8209_emu {
    // Chip time: nanoseconds of clock time seen since creation. Only forward clock steps count,
    // so a clock that is reset (the virtual clock switched on) never runs the chip backwards.
    uint64_t chip_ns = 0;
    uint64_t last_clock_ns = 0;

    // Register file: stored values by address. Measurement registers and METER_STATUS are
    // computed unless a poke pinned them.
    std::array<uint32_t, 128> stored{};
    std::array<bool, 128> pinned{};
    bool writes_enabled = false;
    uint8_t reset_flags = 0;  // SYS_STATUS bits 0-1
    uint64_t busy_until_ns = 0;
    uint32_t checksum_busy_ms = 300;

    rn8209_emu_operating_point_t op{};
    rn8209_emu_front_end_t fe{};
    rn8209_emu_faults_t faults{};
    bool scheduled_reset_done = false;

    // Energy: fractions of a pulse carried between integration steps, and the truth.
    double active_fraction = 0.0;
    double reactive_fraction = 0.0;
    double true_active_kwh = 0.0;
    double true_reactive_kvarh = 0.0;
    uint64_t active_pulses = 0;
    uint64_t reactive_pulses = 0;

    // Frame being received.
    std::array<uint8_t, 6> frame{};
    std::size_t frame_length = 0;
    std::size_t frame_expected = 0;
    uint64_t last_byte_ns = 0;

    // The serial line in both directions: bytes with the chip time at which each is complete
    // (received) or readable (sent). Unread reply bytes stay until read, as on a real line.
    rn8209_emu_impl::LineQueue received;
    rn8209_emu_impl::LineQueue sent;
    uint32_t baud = 0;  // 0: bytes take no time on the wire
    rn8209_emu_parity_t parity = RN8209_EMU_PARITY_NONE;
    uint64_t receive_line_free_ns = 0;
    uint64_t send_line_free_ns = 0;

    uint64_t frames_served = 0;
    rn8209_emu_impl::Random fault_random{0};
    rn8209_emu_impl::Random noise_random{0};
};

namespace rn8209_emu_impl {

// Brings the chip from its chip time up to the clock time now_ns, taking in the received bytes
// that are complete by then, each at its own moment (emu_line.cpp).
void advance_to(rn8209_emu &emu, uint64_t now_ns);
// Integrates energy and runs the scheduled reset up to chip time target (emu_energy.cpp).
void advance_chip_to(rn8209_emu &emu, uint64_t target);
// One byte from the driver, at the present chip time (emu_framing.cpp).
void receive_byte(rn8209_emu &emu, uint8_t byte);
// Puts bytes on the line towards the driver: the first is readable after delay_ns and its own
// time on the wire, each further one a byte time later (emu_line.cpp).
void send_bytes(rn8209_emu &emu, const uint8_t *bytes, std::size_t count, uint64_t delay_ns);

// Register file (emu_registers.cpp).
void reset_chip(rn8209_emu &emu);
uint32_t register_value(const rn8209_emu &emu, const RegisterInfo &reg);
uint32_t read_register(rn8209_emu &emu, const RegisterInfo &reg);  // with read side effects
void write_register(rn8209_emu &emu, const RegisterInfo &reg, uint32_t value);
uint16_t register_checksum(const rn8209_emu &emu);
bool checksum_busy(const rn8209_emu &emu);

// Frame checksum: NOT of the 8-bit sum.
constexpr uint8_t frame_checksum(const uint8_t *bytes, std::size_t count) {
    uint8_t sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return static_cast<uint8_t>(~sum);
}

inline constexpr uint64_t kNsPerMs = 1000000u;

}  // namespace rn8209_emu_impl
