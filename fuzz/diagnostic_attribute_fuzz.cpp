// Text an operator writes to the diagnostic attribute: any bytes leave a short, terminated answer
// for the next read, with the register reads going to an emulated chip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulator/rn8209_emulator.h"
#include "fuzz_support.h"
#include "kernel/kernel_device.h"
#include "kernel/kernel_time.h"
#include "module/rn8209_sample.h"

namespace {

void no_delay(uint16_t) {}

rn8209_emu_t *attached_chip() {
    static rn8209_emu_t *const kEmu = [] {
        rn8209_fuzz::silence_kernel_log();
        kernel_clock_set_virtual(1);
        rn8209_emu_t *chip = rn8209_emu_create();
        rn8209_emu_attach(chip);
        rn8209_inst.serial_write = &rn8209_emu_serial_write;
        rn8209_inst.serial_read = &rn8209_emu_serial_read;
        rn8209_inst.delay_ms = &no_delay;
        return chip;
    }();
    return kEmu;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)attached_chip();
    const std::string text(rn8209_fuzz::as_text(data, size));
    if (echo_rn8209_device(nullptr, &dev_attr_rn8209_device_test, text.c_str(), size) !=
        static_cast<ssize_t>(size))
        std::abort();
    char page[4096];
    const ssize_t shown = cat_rn8209_device(nullptr, &dev_attr_rn8209_device_test, page);
    if (shown <= 0 || shown >= RN8209_DEVICE_BUFF_SIZE + 1 || page[shown] != '\0')
        std::abort();
    return 0;
}
