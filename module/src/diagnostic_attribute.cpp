// The diagnostic attribute: a hand-operated raw reading of the voltage or current register.
#include "diagnostic_attribute.h"

#include <array>
#include <cstdint>

#include "kernel/kernel_string.h"
#include "module/rn8209_sample.h"
#include "pu/pu_util.h"

namespace {

// Answers hand-written requests by reading a chip register and keeping the result as text in one
// shared buffer. A write picks the register by keyword, reads it through the driver instance and
// replaces the buffer; a later read only returns that text, without touching the chip. The buffer
// is filled at load, before the attribute file exists.
constexpr const char kLoadedAnswer[] = "voltage 220.0 current 5.0";
// The size includes the terminating zero: 25 characters make 26 bytes, within the 64 available.
static_assert(sizeof kLoadedAnswer <= RN8209_DEVICE_BUFF_SIZE);

struct Keyword {
    const char *text;
    rn8209_reg_id_t reg;
    const char *format;
};
constexpr std::array<Keyword, 2> kKeywords = {{
    {"voltage", RN8209_REG_VOLTAGE_RMS, "voltage raw=%d"},
    {"current", RN8209_REG_CURRENT_RMS_A, "current raw=%d"},
}};

}  // namespace

// The bytes start at zero, so those the driver leaves unwritten add nothing to the value.
bool rn8209_sample_read_raw(rn8209_reg_id_t reg, uint32_t *value) {
    std::array<uint8_t, 4> bytes{};
    if (!rn8209_read_register_by_name(&rn8209_inst, reg, bytes.data())) {
        return false;
    }
    *value = pu_get_le32(bytes.data());
    return true;
}

// Filled at load (rn8209_device_buff_reset).
char rn8209_device_buff[RN8209_DEVICE_BUFF_SIZE] = {};

DEVICE_ATTR(rn8209_device_test, 0600, cat_rn8209_device, echo_rn8209_device);

void rn8209_device_buff_reset() {
    strscpy(rn8209_device_buff, kLoadedAnswer, sizeof rn8209_device_buff);
}

extern "C" {

ssize_t echo_rn8209_device(struct device *, struct device_attribute *, const char *buf,
                           size_t count) {
    for (const Keyword &keyword : kKeywords) {
        // sysfs_streq ignores a trailing newline, so the output of a shell echo matches.
        if (buf == nullptr || !sysfs_streq(buf, keyword.text)) {
            continue;
        }
        uint32_t value = 0;
        if (rn8209_sample_read_raw(keyword.reg, &value)) {
            scnprintf(rn8209_device_buff, sizeof rn8209_device_buff, keyword.format,
                      static_cast<int>(value));
        } else {
            strscpy(rn8209_device_buff, "ERR", sizeof rn8209_device_buff);
        }
        // The whole input counts as taken even after "ERR", so a failed reading shows only in the
        // text.
        return static_cast<ssize_t>(count);
    }
    scnprintf(rn8209_device_buff, sizeof rn8209_device_buff, "voltage %d.%d\n current %d.%d", 220,
              0, 5, 0);
    return static_cast<ssize_t>(count);
}

ssize_t cat_rn8209_device(struct device *, struct device_attribute *, char *buf) {
    return sysfs_emit(buf, "%s\n", rn8209_device_buff);
}

}  // extern "C"
