// Bytes a driver (or line noise) sends the emulated chip, arriving in bursts at moving chip
// times: the chip answers within its frames and keeps serving.
#include <cstdint>
#include <cstdlib>

#include "emulator/rn8209_emulator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    rn8209_emu_t *emu = rn8209_emu_create();
    if (emu == nullptr)
        return 0;
    uint64_t now_ns = 0;
    uint8_t reply[64];
    // Each burst: a length byte (low 4 bits: bytes, high 4 bits: milliseconds that pass after it).
    size_t i = 0;
    while (i < size) {
        const uint8_t head = data[i++];
        const size_t count = head & 0x0Fu;
        const size_t take = count < size - i ? count : size - i;
        rn8209_emu_receive(emu, data + i, take, now_ns);
        i += take;
        now_ns += static_cast<uint64_t>(head >> 4) * 1000000u;
        rn8209_emu_advance(emu, now_ns);
        if (rn8209_emu_transmit(emu, reply, sizeof reply, now_ns) > sizeof reply)
            std::abort();
    }
    rn8209_emu_destroy(emu);
    return 0;
}
