// The meter serial link over the kernel layer's file access.
#include "serial/meter_uart.h"

#include <cerrno>
#include <cstdint>

#include "kernel/kernel_file.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_time.h"

namespace {

constexpr int kPortFlags = KO_RDWR | KO_NOCTTY | KO_NONBLOCK;
static_assert(kPortFlags == 0x902);
constexpr unsigned int kBaudRate = 9600;
constexpr unsigned int kPauseAfterWriteMs = 100;
constexpr unsigned int kPauseWhenEmptyMs = 10;

struct file *uart_filp = nullptr;
int64_t uart_write_pos = 0;
int64_t uart_read_pos = 0;
DEFINE_RATELIMIT_STATE(uart_read_ratelimit, DEFAULT_RATELIMIT_INTERVAL_MS, DEFAULT_RATELIMIT_BURST);

uint8_t uart_write(const uint8_t *buf, uint8_t count) {
    if (count == 0 || uart_filp == nullptr) {
        return 0;
    }
    const ssize_t written = kernel_write(uart_filp, buf, count, &uart_write_pos);
    // The pause after every frame paces the chip protocol, whatever the write returned.
    msleep(kPauseAfterWriteMs);
    return written > 0 ? static_cast<uint8_t>(written) : 0;
}

uint8_t uart_read(uint8_t *buf, uint8_t count) {
    if (uart_filp == nullptr || count == 0) {
        return 0;
    }
    uint8_t total = 0;
    for (;;) {
        const ssize_t got =
            kernel_read(uart_filp, buf + total, static_cast<size_t>(count - total), &uart_read_pos);
        if (got > 0) {
            total = static_cast<uint8_t>(total + got);
            if (total >= count) {
                return total;
            }
            continue;
        }
        if (got == -EAGAIN) {
            // The reply is expected to be waiting already; give it one short chance only.
            msleep(kPauseWhenEmptyMs);
        } else if (got < 0 && __ratelimit(&uart_read_ratelimit)) {
            pr_warn("meter_uart: read err=%zd\n", got);
        }
        return total;
    }
}

}  // namespace

extern "C" {

int meter_uart_open(const char *path) {
    if (uart_filp != nullptr) {
        return 0;
    }
    if (path == nullptr || path[0] == '\0') {
        return -EINVAL;
    }
    struct file *filp = filp_open(path, kPortFlags, 0);
    int err =
        IS_ERR_OR_NULL(filp) ? (filp == nullptr ? -ENOENT : static_cast<int>(PTR_ERR(filp))) : 0;
    if (err == 0) {
        // A tty starts cooked (echo, line editing, newline translation), which would swallow and
        // rewrite the chip's binary frames. A path that is not a terminal is left as it is.
        const int raw = kernel_tty_set_raw(filp, kBaudRate);
        if (raw != 0 && raw != -ENOTTY) {
            filp_close(filp, nullptr);
            err = raw;
        }
    }
    if (err != 0) {
        uart_filp = nullptr;
        pr_err("meter_uart: open %s failed, err=%d\n", path, err);
        return err;
    }
    uart_filp = filp;
    uart_write_pos = 0;
    uart_read_pos = 0;
    pr_info("meter_uart: %s opened (波特率由 init_termios 决定, serial core 默认 9600 8N1)\n",
            path);
    return 0;
}

void meter_uart_close(void) {
    if (uart_filp == nullptr) {
        return;
    }
    filp_close(uart_filp, nullptr);
    uart_filp = nullptr;
    pr_info("meter_uart: closed\n");
}

bool meter_uart_is_open(void) {
    return uart_filp != nullptr;
}

meter_uart_io_t meter_uart_io(void) {
    return meter_uart_io_t{&uart_read, &uart_write};
}

}  // extern "C"
