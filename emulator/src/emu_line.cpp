// The serial line between the driver and the chip: bytes in and out, with wire timing.
#include <algorithm>
#include <cstdint>

#include "emu_state.h"

namespace rn8209_emu_impl {
namespace {

uint64_t byte_ns(const rn8209_emu &emu) {
    // Start bit, 8 data bits, the parity bit if any, stop bit.
    const uint64_t bits = emu.parity == RN8209_EMU_PARITY_NONE ? 10 : 11;
    return emu.baud == 0 ? 0 : bits * 1000000000u / emu.baud;
}

}  // namespace

void advance_to(rn8209_emu &emu, uint64_t now_ns) {
    const uint64_t elapsed = now_ns > emu.last_clock_ns ? now_ns - emu.last_clock_ns : 0;
    emu.last_clock_ns = now_ns;
    const uint64_t target = emu.chip_ns + elapsed;
    while (!emu.received.empty() && emu.received.front().at_ns <= target) {
        const LineByte b = emu.received.pop();
        advance_chip_to(emu, b.at_ns);
        if (emu.faults.absent == 0)
            receive_byte(emu, b.byte);
    }
    advance_chip_to(emu, target);
}

void send_bytes(rn8209_emu &emu, const uint8_t *bytes, std::size_t count, uint64_t delay_ns) {
    uint64_t at = std::max(emu.chip_ns + delay_ns, emu.send_line_free_ns);
    for (std::size_t i = 0; i < count; ++i) {
        at += byte_ns(emu);
        emu.sent.push({bytes[i], at});
    }
    emu.send_line_free_ns = std::max(emu.send_line_free_ns, at);
}

}  // namespace rn8209_emu_impl

using namespace rn8209_emu_impl;

extern "C" {

void rn8209_emu_set_baud(rn8209_emu_t *emu, uint32_t baud) {
    if (emu != nullptr)
        emu->baud = baud;
}

void rn8209_emu_set_parity(rn8209_emu_t *emu, rn8209_emu_parity_t parity) {
    if (emu != nullptr)
        emu->parity = parity;
}

void rn8209_emu_receive(rn8209_emu_t *emu, const uint8_t *bytes, size_t count, uint64_t now_ns) {
    if (emu == nullptr || (bytes == nullptr && count > 0))
        return;
    advance_to(*emu, now_ns);
    if (emu->faults.absent != 0)
        return;
    uint64_t at = std::max(emu->chip_ns, emu->receive_line_free_ns);
    for (size_t i = 0; i < count; ++i) {
        at += byte_ns(*emu);
        emu->received.push({bytes[i], at});
    }
    emu->receive_line_free_ns = at;
    advance_to(*emu, now_ns);  // without wire timing the bytes are complete at once
}

size_t rn8209_emu_transmit(rn8209_emu_t *emu, uint8_t *out, size_t max, uint64_t now_ns) {
    if (emu == nullptr || out == nullptr)
        return 0;
    advance_to(*emu, now_ns);
    if (emu->faults.absent != 0)
        return 0;
    size_t n = 0;
    while (n < max && !emu->sent.empty() && emu->sent.front().at_ns <= emu->chip_ns)
        out[n++] = emu->sent.pop().byte;
    return n;
}

uint64_t rn8209_emu_next_event_ns(const rn8209_emu_t *emu) {
    if (emu == nullptr)
        return UINT64_MAX;
    uint64_t next = UINT64_MAX;
    for (const LineQueue *line : {&emu->received, &emu->sent})
        if (!line->empty())
            next = std::min(next, line->front().at_ns);
    if (next == UINT64_MAX)
        return next;
    // Chip time runs with the clock from the last moment the chip was brought up to.
    return emu->last_clock_ns + (next > emu->chip_ns ? next - emu->chip_ns : 0);
}

}  // extern "C"
