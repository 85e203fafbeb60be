// The meter serial link over the kernel layer's file access.
#include "serial/meter_uart.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/kernel_file.h"
#include "kernel/kernel_log.h"
#include "kernel/kernel_time.h"

namespace {

constexpr int kPortFlags = KO_RDWR | KO_NOCTTY | KO_NONBLOCK;
static_assert(kPortFlags == 0x902);
constexpr meter_uart_line_t kDefaultLine = {9600, METER_UART_PARITY_NONE};
constexpr unsigned int kPauseAfterWriteMs = 100;
constexpr unsigned int kPauseWhenEmptyMs = 10;
// Reply pacing: a reply may take as long as the fixed pause would have waited for it.
constexpr uint64_t kReplyDeadlineNs = uint64_t{kPauseAfterWriteMs} * 1000000u;
constexpr unsigned int kGapAfterFrameMs = 1;
constexpr size_t kPathCapacity = 4096;
// After a broken reply the rest of it may still be on its way: the next frame waits until the
// line has been quiet this long, but no longer than the limit in all.
constexpr uint32_t kQuietLineUs = 200000;
constexpr uint64_t kQuietWaitLimitNs = 1000000000u;

struct file *uart_filp = nullptr;
int64_t uart_write_pos = 0;
int64_t uart_read_pos = 0;
DEFINE_RATELIMIT_STATE(uart_read_ratelimit, DEFAULT_RATELIMIT_INTERVAL_MS, DEFAULT_RATELIMIT_BURST);

meter_uart_pacing_t pacing = METER_UART_PACING_FIXED;
meter_uart_line_t line_settings = kDefaultLine;
// One byte on the wire at the open port's settings: start bit, 8 data bits, the parity bit if
// any, stop bit.
constexpr uint64_t wire_byte_ns(meter_uart_line_t line) {
    const uint64_t bits = line.parity == METER_UART_PARITY_NONE ? 10 : 11;
    return bits * 1000000000u / line.baud;
}
static_assert(wire_byte_ns(kDefaultLine) == 1041666);
static_assert(static_cast<int>(METER_UART_PARITY_EVEN) == KTTY_PARITY_EVEN &&
              static_cast<int>(METER_UART_PARITY_ODD) == KTTY_PARITY_ODD);
uint64_t byte_ns = wire_byte_ns(kDefaultLine);
bool port_lost = false;
meter_uart_stats_t stats{};
std::array<char, kPathCapacity> port_path{};
// Clock time just before the last frame was handed to the port, that frame's length and first
// byte (the command byte of a read).
uint64_t frame_sent_ns = 0;
uint8_t frame_length = 0;
uint8_t frame_command = 0;
// Set when a read saw part of a reply or refused one: bytes of it may still arrive.
bool line_suspect = false;

// Errors with which a device that went away answers (a pulled USB adapter, a hung-up line).
bool means_lost(long error) {
    return error == -EIO || error == -ENODEV || error == -ENXIO || error == -EPIPE;
}

void mark_lost(long error) {
    if (port_lost) {
        return;
    }
    port_lost = true;
    stats.lost_error = static_cast<int>(error);
    pr_err("meter_uart: %s lost, err=%d; reopen the port\n", port_path.data(),
           static_cast<int>(error));
}

// Reads and counts whatever the line holds now. An error of a vanished device marks the port
// lost. (End of data alone does not: a hung-up terminal also fails its next write with EIO.)
size_t discard_pending() {
    std::array<uint8_t, 64> scratch{};
    size_t discarded = 0;
    for (;;) {
        const ssize_t got = kernel_read(uart_filp, scratch.data(), scratch.size(), &uart_read_pos);
        if (got > 0) {
            discarded += static_cast<size_t>(got);
            stats.bytes_received += static_cast<uint64_t>(got);
            continue;
        }
        if (got < 0 && means_lost(got)) {
            mark_lost(got);
        }
        break;
    }
    stats.discarded_bytes += discarded;
    return discarded;
}

// The frame check of a read reply: the command byte, the data and the checksum byte add up to
// 0xFF when the checksum is the complement of the sum of the others.
bool sums_to_all_ones(const uint8_t *reply, uint8_t count) {
    uint8_t sum = frame_command;
    for (uint8_t i = 0; i < count; ++i) {
        sum = static_cast<uint8_t>(sum + reply[i]);
    }
    return sum == 0xFF;
}

// A reply of count bytes is complete. It is refused when more input follows it (a stray byte
// shifted it) or when it was complete before the command and the reply could have crossed the
// wire (it was sent before the command: a late answer to an earlier one).
bool reply_is_aligned(const uint8_t *reply, uint8_t count) {
    const bool too_early =
        pacing == METER_UART_PACING_REPLY &&
        kernel_clock_ns() + byte_ns / 2 < frame_sent_ns + (frame_length + count) * byte_ns;
    if (discard_pending() == 0 && !too_early) {
        // A reply to a read command that fails its sum check may be misaligned by a byte still
        // on the wire, which would then head the answer to the retry.
        line_suspect = line_suspect || (frame_length == 1 && !sums_to_all_ones(reply, count));
        return true;
    }
    stats.discarded_bytes += count;
    ++stats.refused_replies;
    line_suspect = true;
    return false;
}

// Discards input until the line has been quiet for kQuietLineUs (bounded): a late tail of a
// broken reply would otherwise join the head of the next reply into a frame that passes the
// sum check (any reordering of a frame's bytes keeps its sum).
void wait_for_quiet_line() {
    const uint64_t limit = kernel_clock_ns() + kQuietWaitLimitNs;
    while (!port_lost && kernel_clock_ns() < limit) {
        if (kernel_file_wait_input(uart_filp, kQuietLineUs) <= 0) {
            break;
        }
        discard_pending();
    }
    line_suspect = false;
}

void pause_after_frame(const uint8_t *buf, uint8_t count) {
    if (pacing == METER_UART_PACING_FIXED) {
        // The pause after every frame paces the chip protocol, whatever the write returned.
        msleep(kPauseAfterWriteMs);
        return;
    }
    const bool read_command = count == 1 && (buf[0] & 0x80u) == 0;
    if (!read_command) {
        // No reply to wait for: let the frame leave the wire, then keep a short gap.
        const uint64_t wire_ns = count * byte_ns;
        msleep(static_cast<unsigned int>((wire_ns + 999999u) / 1000000u) + kGapAfterFrameMs);
    }
}

uint8_t uart_write(const uint8_t *buf, uint8_t count) {
    if (count == 0 || uart_filp == nullptr || port_lost) {
        return 0;
    }
    // A reply is only ever taken from bytes that arrive after its own command.
    discard_pending();
    if (line_suspect) {
        wait_for_quiet_line();
    }
    if (port_lost) {
        return 0;
    }
    frame_sent_ns = kernel_clock_ns();
    frame_length = count;
    frame_command = buf[0];
    const ssize_t written = kernel_write(uart_filp, buf, count, &uart_write_pos);
    if (written < 0 && means_lost(written)) {
        mark_lost(written);
        return 0;
    }
    stats.bytes_sent += written > 0 ? static_cast<uint64_t>(written) : 0;
    pause_after_frame(buf, count);
    return written > 0 ? static_cast<uint8_t>(written) : 0;
}

// Handles a read result that is not data: an error is logged (rate-limited).
void note_read_end(ssize_t got) {
    if (got < 0 && got != -EAGAIN) {
        if (__ratelimit(&uart_read_ratelimit)) {
            pr_warn("meter_uart: read err=%zd\n", got);
        }
        if (means_lost(got)) {
            mark_lost(got);
        }
    }
}

// Reads what the line holds into BUF after the TOTAL bytes already there, until COUNT are in or a
// read gives none. Returns the last read's result: the bytes it gave when TOTAL reached COUNT, else
// 0 or the error (-EAGAIN: nothing more yet).
ssize_t read_available(uint8_t *buf, uint8_t count, uint8_t &total) {
    for (;;) {
        const ssize_t got =
            kernel_read(uart_filp, buf + total, static_cast<size_t>(count - total), &uart_read_pos);
        if (got <= 0) {
            return got;
        }
        stats.bytes_received += static_cast<uint64_t>(got);
        total = static_cast<uint8_t>(total + got);
        if (total >= count) {
            return got;
        }
    }
}

// Fixed pacing: the reply is expected to be waiting already; give it one short chance only.
uint8_t read_waiting(uint8_t *buf, uint8_t count) {
    uint8_t total = 0;
    const ssize_t got = read_available(buf, count, total);
    if (total >= count) {
        return reply_is_aligned(buf, count) ? total : 0;
    }
    if (got == -EAGAIN) {
        msleep(kPauseWhenEmptyMs);
    }
    note_read_end(got);
    line_suspect = line_suspect || total > 0;
    return total;
}

// Reply pacing: reads until the reply is complete or its deadline after the command passes.
uint8_t read_until_complete(uint8_t *buf, uint8_t count) {
    const uint64_t deadline = frame_sent_ns + kReplyDeadlineNs;
    uint8_t total = 0;
    for (;;) {
        const ssize_t got = read_available(buf, count, total);
        if (total >= count) {
            return reply_is_aligned(buf, count) ? total : 0;
        }
        const uint64_t now = kernel_clock_ns();
        if (got != -EAGAIN || now >= deadline) {
            note_read_end(got);
            line_suspect = line_suspect || total > 0;
            return total;
        }
        const int waited = kernel_file_wait_input(
            uart_filp, static_cast<uint32_t>((deadline - now + 999u) / 1000u));
        if (waited < 0) {
            return total;
        }
    }
}

uint8_t uart_read(uint8_t *buf, uint8_t count) {
    if (uart_filp == nullptr || count == 0 || port_lost) {
        return 0;
    }
    return pacing == METER_UART_PACING_FIXED ? read_waiting(buf, count)
                                             : read_until_complete(buf, count);
}

// Why a file that opened is no port, with the error to return; 0 for a port.
int refuse_non_port(struct file *filp, const char *path) {
    const umode_t mode = kernel_file_mode(filp);
    if (S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
        return 0;
    }
    const bool regular = S_ISREG(mode);
    pr_err("meter_uart: %s is %s, not a serial port\n", path,
           regular ? "a regular file" : "no character device, FIFO or socket");
    return regular ? -EINVAL : -ENODEV;
}

int open_port(const char *path) {
    struct file *filp = filp_open(path, kPortFlags, 0);
    int err =
        IS_ERR_OR_NULL(filp) ? (filp == nullptr ? -ENOENT : static_cast<int>(PTR_ERR(filp))) : 0;
    if (err == -EISDIR) {
        pr_err("meter_uart: %s is a directory, not a serial port\n", path);
    }
    if (err == 0) {
        err = refuse_non_port(filp, path);
    }
    bool terminal = false;
    if (err == 0) {
        // A tty starts cooked (echo, line editing, newline translation), which would swallow and
        // rewrite the chip's binary frames. A path that is not a terminal is left as it is.
        const int raw = kernel_tty_set_raw(filp, line_settings.baud,
                                           static_cast<kernel_tty_parity>(line_settings.parity));
        if (raw != 0 && raw != -ENOTTY) {
            err = raw;
        }
        terminal = raw == 0;
    }
    if (err != 0) {
        if (!IS_ERR_OR_NULL(filp)) {
            filp_close(filp, nullptr);
        }
        uart_filp = nullptr;
        pr_err("meter_uart: open %s failed, err=%d\n", path, err);
        return err;
    }
    uart_filp = filp;
    uart_write_pos = 0;
    uart_read_pos = 0;
    port_lost = false;
    line_suspect = false;
    stats.lost_error = 0;
    byte_ns = wire_byte_ns(line_settings);
    pr_info("meter_uart: %s opened (波特率由 init_termios 决定, serial core 默认 9600 8N1)\n",
            path);
    if (terminal) {
        pr_info("meter_uart: %s line %u 8%c1\n", path,
                static_cast<unsigned int>(line_settings.baud), "NEO"[line_settings.parity]);
    }
    return 0;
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
    const int result = open_port(path);
    if (result == 0 && path != port_path.data()) {
        const size_t length = strnlen(path, port_path.size() - 1);
        std::memcpy(port_path.data(), path, length);
        port_path[length] = '\0';
    }
    return result;
}

void meter_uart_close(void) {
    if (uart_filp == nullptr) {
        return;
    }
    filp_close(uart_filp, nullptr);
    uart_filp = nullptr;
    port_lost = false;
    stats.lost_error = 0;
    pr_info("meter_uart: closed\n");
}

int meter_uart_reopen(void) {
    if (port_path[0] == '\0') {
        return -ENOENT;
    }
    meter_uart_close();
    return meter_uart_open(port_path.data());
}

bool meter_uart_is_open(void) {
    return uart_filp != nullptr;
}

meter_uart_state_t meter_uart_state(void) {
    if (uart_filp == nullptr) {
        return METER_UART_CLOSED;
    }
    return port_lost ? METER_UART_LOST : METER_UART_OPEN;
}

meter_uart_stats_t meter_uart_stats(void) {
    return stats;
}

void meter_uart_set_pacing(meter_uart_pacing_t new_pacing) {
    pacing =
        new_pacing == METER_UART_PACING_REPLY ? METER_UART_PACING_REPLY : METER_UART_PACING_FIXED;
}

meter_uart_pacing_t meter_uart_pacing(void) {
    return pacing;
}

int meter_uart_parse_pacing(const char *text, meter_uart_pacing_t *result) {
    if (text == nullptr || result == nullptr) {
        return -EINVAL;
    }
    if (std::strcmp(text, "fixed") == 0) {
        *result = METER_UART_PACING_FIXED;
    } else if (std::strcmp(text, "reply") == 0) {
        *result = METER_UART_PACING_REPLY;
    } else {
        return -EINVAL;
    }
    return 0;
}

int meter_uart_set_line(meter_uart_line_t line) {
    if (kernel_tty_speed_code(line.baud) == 0 ||
        (line.parity != METER_UART_PARITY_NONE && line.parity != METER_UART_PARITY_EVEN &&
         line.parity != METER_UART_PARITY_ODD)) {
        return -EINVAL;
    }
    line_settings = line;
    return 0;
}

meter_uart_line_t meter_uart_line(void) {
    return line_settings;
}

int meter_uart_parse_baud(const char *text, uint32_t *baud) {
    if (text == nullptr || baud == nullptr || text[0] < '1' || text[0] > '9' ||
        std::strlen(text) > 7 || std::strspn(text, "0123456789") != std::strlen(text)) {
        return -EINVAL;
    }
    const auto value = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    if (kernel_tty_speed_code(value) == 0) {
        return -EINVAL;
    }
    *baud = value;
    return 0;
}

int meter_uart_parse_parity(const char *text, meter_uart_parity_t *parity) {
    if (text == nullptr || parity == nullptr) {
        return -EINVAL;
    }
    constexpr std::array<const char *, 3> kNames = {"none", "even", "odd"};
    for (size_t i = 0; i < kNames.size(); ++i) {
        if (std::strcmp(text, kNames[i]) == 0) {
            *parity = static_cast<meter_uart_parity_t>(i);
            return 0;
        }
    }
    return -EINVAL;
}

meter_uart_io_t meter_uart_io(void) {
    return meter_uart_io_t{&uart_read, &uart_write};
}

}  // extern "C"
