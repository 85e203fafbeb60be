// The tap on the chip's serial frames.
#include "service/line_tap.h"

namespace rn8209_service {

namespace {

// Listens to the driver's serial traffic by putting hooks in place of its read and write functions
// and passing each call on. The write hook remembers which register a read command asks for; the
// read hook checks the reply, stores its value and notes a reset shown by SYS_STATUS. The hooks
// are static and find their tap through one pointer, so one tap is active at a time.
constexpr uint32_t kResetIndication = 0x03;  // SYS_STATUS bits 0-1
constexpr uint8_t kWriteFlag = 0x80;         // bit 7 of a frame's first byte: no read command

LineTap *installed = nullptr;

}  // namespace

LineTap::~LineTap() {
    if (installed == this)
        installed = nullptr;
}

// Call once per instance: a second call would save the hooks as the inner functions, and they
// would then call themselves.
void LineTap::install(rn8209_t &inst) {
    inner_read_ = inst.serial_read;
    inner_write_ = inst.serial_write;
    inst.serial_read = &LineTap::read_hook;
    inst.serial_write = &LineTap::write_hook;
    asked_.reset();
    installed = this;
}

uint8_t LineTap::write_hook(const uint8_t *buf, uint8_t count) {
    LineTap &tap = *installed;
    // A new frame cancels the earlier request, so that a later reply is not credited to the wrong
    // register.
    tap.asked_.reset();
    if (count == 1 && (buf[0] & kWriteFlag) == 0) {
        const uint8_t id = rn8209_get_reg_name_by_address(buf[0]);
        if (id < RN8209_REG_COUNT)
            tap.asked_ = id;
    }
    return tap.inner_write_ != nullptr ? tap.inner_write_(buf, count) : 0;
}

uint8_t LineTap::read_hook(uint8_t *buf, uint8_t count) {
    LineTap &tap = *installed;
    const uint8_t got = tap.inner_read_ != nullptr ? tap.inner_read_(buf, count) : 0;
    if (!tap.asked_)
        return got;
    const auto id = static_cast<rn8209_reg_id_t>(*tap.asked_);
    const uint8_t width = register_list_init[id].length;
    if (got != width + 1)
        return got;
    // The reply's check covers the command byte and the data bytes, most significant first.
    uint8_t sum = rn8209_get_reg_by_name(static_cast<uint8_t>(id))->address;
    uint32_t value = 0;
    for (uint8_t i = 0; i < width; ++i) {
        sum = static_cast<uint8_t>(sum + buf[i]);
        value = value << 8 | buf[i];
    }
    // For address 0x02 and data 0x10 0x20 the sum is 0x32, so the check byte must be 0xCD.
    if (static_cast<uint8_t>(~sum) != buf[width])
        return got;
    tap.values_[id] = value;
    if (id == RN8209_REG_SYS_STATUS && (value & kResetIndication) != 0)
        tap.reset_seen_ = true;
    return got;
}

}  // namespace rn8209_service
