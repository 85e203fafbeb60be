// The meter serial link over the kernel layer's file access.
#include "serial/meter_uart.h"

#include <sys/stat.h>

#include <algorithm>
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
constexpr uint64_t kNsPerMs = 1000000u;
// After a broken exchange bytes of it may still be on their way: before the next frame the link
// settles the line. It drains it until it has been quiet for the quiet window, and while a reply
// that stopped short still owes bytes, until they have come or the line has been quiet for the
// hold window. Both windows grow to twice the latest any owed byte has arrived after its
// command, up to the limit; a line that never goes quiet is left after twice the window.
constexpr uint64_t kQuietFloorNs = 200 * kNsPerMs;
constexpr uint64_t kHoldFloorNs = 3000 * kNsPerMs;
constexpr uint64_t kWindowLimitNs = 10000 * kNsPerMs;
constexpr uint64_t kSettleStepNs = 10 * kNsPerMs;
// Exchanges whose reply bytes the line still owes, oldest first.
constexpr size_t kLedgerCapacity = 8;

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
// A read command went out and its reply has not been read yet.
bool reply_pending = false;
// Set when an exchange broke (a reply cut short, refused or failing its sum, stale bytes on the
// line): bytes of it may still arrive, and the next frame settles the line first.
bool line_suspect = false;

// The reply bytes an exchange is still owed: the line is first-in first-out, so bytes that arrive
// belong to the oldest exchange that is owed some, never to a later one. An exchange whose reply
// stopped short (it got some of its bytes) holds the next frame back until the rest has come.
struct Debt {
    uint64_t command_ns;  // when its command was sent
    uint8_t owed;
    bool short_reply;
};
std::array<Debt, kLedgerCapacity> ledger{};
size_t debt_count = 0;
// The latest any owed byte arrived after its exchange's command, which sets the windows.
uint64_t longest_lateness_ns = 0;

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

uint64_t window_of(uint64_t floor_ns) {
    return std::min(std::max(floor_ns, 2 * longest_lateness_ns), kWindowLimitNs);
}

size_t owed_bytes() {
    size_t owed = 0;
    for (size_t i = 0; i < debt_count; ++i) {
        owed += ledger[i].owed;
    }
    return owed;
}

bool short_reply_owed() {
    for (size_t i = 0; i < debt_count; ++i) {
        if (ledger[i].short_reply) {
            return true;
        }
    }
    return false;
}

// Records that the exchange whose command went out at command_ns is still owed bytes. A full
// ledger forgets its oldest entry (its bytes then count as owed to the next).
void owe(uint64_t command_ns, uint8_t owed, bool short_reply) {
    if (debt_count == ledger.size()) {
        std::move(ledger.begin() + 1, ledger.end(), ledger.begin());
        --debt_count;
    }
    ledger[debt_count++] = Debt{command_ns, owed, short_reply};
}

// Bytes that arrived at now: they pay the oldest debts first, and how late they came sets the
// windows. Returns how many of them were owed to earlier exchanges.
size_t pay(size_t bytes, uint64_t now) {
    size_t paid = 0;
    while (paid < bytes && debt_count > 0) {
        Debt &debt = ledger[0];
        const size_t taken = std::min<size_t>(debt.owed, bytes - paid);
        debt.owed = static_cast<uint8_t>(debt.owed - taken);
        paid += taken;
        if (now > debt.command_ns) {
            longest_lateness_ns =
                std::min(std::max(longest_lateness_ns, now - debt.command_ns), kWindowLimitNs / 2);
            stats.longest_late_ms = static_cast<uint32_t>(longest_lateness_ns / kNsPerMs);
        }
        if (debt.owed == 0) {
            std::move(ledger.begin() + 1, ledger.begin() + debt_count, ledger.begin());
            --debt_count;
        }
    }
    return paid;
}

// Reads and counts whatever the line holds now; the bytes pay what earlier exchanges are owed.
// An error of a vanished device marks the port lost. (End of data alone does not: a hung-up
// terminal also fails its next write with EIO.)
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
    pay(discarded, kernel_clock_ns());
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

// Settles the line after a broken exchange: a late tail of a broken reply would otherwise join
// the head of the next reply into a frame that passes the sum check (a rotation of a reply's
// bytes keeps its sum). Drains the line until it has been quiet for the quiet window, or for the
// hold window while a reply that stopped short is owed bytes. A settle that ends quiet forgives
// what is still owed; one that the line never lets end quiet leaves the line suspect.
void settle_line() {
    const uint64_t start = kernel_clock_ns();
    uint64_t last_byte = start;
    bool quiet = false;
    while (!port_lost) {
        const uint64_t window = window_of(short_reply_owed() ? kHoldFloorNs : kQuietFloorNs);
        const uint64_t now = kernel_clock_ns();
        if (now - last_byte >= window) {
            quiet = true;
            break;
        }
        if (now - start >= 2 * window) {
            break;
        }
        // In steps, so that a byte's lateness is known to within a step on any clock.
        const uint64_t step = std::min(window - (now - last_byte), kSettleStepNs);
        const int waited = kernel_file_wait_input(uart_filp, static_cast<uint32_t>(step / 1000u));
        if (waited < 0) {
            break;
        }
        if (waited > 0 && discard_pending() > 0) {
            last_byte = kernel_clock_ns();
        }
    }
    if (quiet) {
        debt_count = 0;
        line_suspect = false;
    }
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
    // A reply is only ever taken from bytes that arrive after its own command; stale bytes on the
    // line mean that more may follow.
    if (discard_pending() > 0) {
        line_suspect = true;
    }
    if (line_suspect) {
        settle_line();
    }
    if (port_lost) {
        return 0;
    }
    frame_sent_ns = kernel_clock_ns();
    frame_length = count;
    frame_command = buf[0];
    reply_pending = count == 1 && (buf[0] & 0x80u) == 0;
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

// A reply to a read command while earlier exchanges are still owed bytes: whatever arrives pays
// them first (the line is first in, first out), so none of it can be taken as this reply. Takes
// what comes as the pacing reads a reply, books this exchange's own shortfall and refuses it.
uint8_t refuse_behind_debts(uint8_t count) {
    const size_t owed = owed_bytes();
    const uint64_t deadline = frame_sent_ns + kReplyDeadlineNs;
    size_t arrived = 0;
    for (;;) {
        arrived += discard_pending();
        const uint64_t now = kernel_clock_ns();
        if (pacing == METER_UART_PACING_FIXED || arrived >= owed + count || now >= deadline ||
            port_lost) {
            break;
        }
        if (kernel_file_wait_input(uart_filp,
                                   static_cast<uint32_t>((deadline - now + 999u) / 1000u)) < 0) {
            break;
        }
    }
    const size_t own = arrived > owed ? arrived - owed : 0;
    if (own < count) {
        owe(frame_sent_ns, static_cast<uint8_t>(count - own), own > 0);
    }
    if (arrived == 0) {
        if (pacing == METER_UART_PACING_FIXED) {
            msleep(kPauseWhenEmptyMs);
        }
        return 0;
    }
    ++stats.refused_replies;
    line_suspect = true;
    return 0;
}

uint8_t uart_read(uint8_t *buf, uint8_t count) {
    if (uart_filp == nullptr || count == 0 || port_lost) {
        return 0;
    }
    const bool answers_command = reply_pending;
    reply_pending = false;
    if (answers_command && debt_count > 0) {
        return refuse_behind_debts(count);
    }
    const uint8_t got = pacing == METER_UART_PACING_FIXED ? read_waiting(buf, count)
                                                          : read_until_complete(buf, count);
    // A reply that did not come whole is still owed: its rest, or all of it, may come late.
    if (answers_command && got < count) {
        owe(frame_sent_ns, static_cast<uint8_t>(count - got), got > 0);
    }
    return got;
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
    reply_pending = false;
    debt_count = 0;
    longest_lateness_ns = 0;
    stats.lost_error = 0;
    stats.longest_late_ms = 0;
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
