/* Kernel log: _printk with level prefixes, replaceable sink, and the message rate limiter. */
#ifndef RN8209_KERNEL_LOG_H
#define RN8209_KERNEL_LOG_H

#include <stdarg.h>
#include <stdint.h>

#include "kernel/kernel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Level prefix: the byte 0x01 followed by the level digit, as the kernel writes it. */
#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"

/* Level given to a message whose format carries no prefix. */
#define LOGLEVEL_DEFAULT 4

/*
 * Receives one formatted message. level: 0-7, the prefix's digit or LOGLEVEL_DEFAULT;
 * text: the message without its prefix, zero-terminated, length bytes long (a trailing line
 * feed, when the caller wrote one, is part of it).
 */
typedef void (*kernel_log_sink_t)(void *context, int level, const char *text, size_t length);

/* Formats one message and hands it to the sink (vprintk: from a va_list). Returns the length of
 * the text. Blocks only as long as the sink does. */
int _printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
#define printk(...) _printk(__VA_ARGS__)
#define pr_err(fmt, ...) _printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) _printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) _printk(KERN_INFO fmt, ##__VA_ARGS__)

/* Installs a sink; a null sink restores the default, which writes "<N>text" lines to stderr. */
void kernel_log_set_sink(kernel_log_sink_t sink, void *context);

/* The default sink, for a caller that wants to chain to it. */
void kernel_log_stderr_sink(void *context, int level, const char *text, size_t length);

/* Rate limiting as the kernel's: at most burst messages in any interval_ms window. */
#define DEFAULT_RATELIMIT_INTERVAL_MS 5000
#define DEFAULT_RATELIMIT_BURST 10

struct ratelimit_state {
    int interval_ms;
    int burst;
    int printed;       /* messages allowed in the current window */
    int missed;        /* messages suppressed in the current window */
    uint64_t begin_ns; /* start of the current window on the kernel clock; 0 = not started */
};

#define RATELIMIT_STATE_INIT(interval, burst_count) \
    { (interval), (burst_count), 0, 0, 0 }
#define DEFINE_RATELIMIT_STATE(name, interval, burst_count) \
    struct ratelimit_state name = RATELIMIT_STATE_INIT(interval, burst_count)

/* Non-zero when the caller may print now. func names the caller (unused beyond diagnostics). */
int ___ratelimit(struct ratelimit_state *rs, const char *func);
#define __ratelimit(rs) ___ratelimit(rs, __func__)

#ifdef __cplusplus
}
#endif

#endif
