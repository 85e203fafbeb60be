// In-process transport: the driver's serial hooks talk to the attached chip at the kernel clock.
#include "emu_state.h"
#include "kernel/kernel_time.h"

namespace {
rn8209_emu_t *attached = nullptr;
}

extern "C" {

void rn8209_emu_attach(rn8209_emu_t *emu) {
    attached = emu;
}

uint8_t rn8209_emu_serial_write(const uint8_t *buf, uint8_t count) {
    if (attached == nullptr || buf == nullptr)
        return 0;
    rn8209_emu_receive(attached, buf, count, kernel_clock_ns());
    return attached->faults.absent != 0 ? 0 : count;
}

uint8_t rn8209_emu_serial_read(uint8_t *buf, uint8_t count) {
    if (attached == nullptr || buf == nullptr)
        return 0;
    return static_cast<uint8_t>(rn8209_emu_transmit(attached, buf, count, kernel_clock_ns()));
}

}  // extern "C"
