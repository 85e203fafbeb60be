// Kernel log: level prefix parsing, formatting, the replaceable sink and the rate limiter.
#include "kernel/kernel_log.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "kernel/kernel_time.h"

namespace {

struct LogSink {
    kernel_log_sink_t sink;
    void *context;
};

LogSink g_sink{kernel_log_stderr_sink, nullptr};

struct LevelPrefix {
    int level;
    const char *body;
};

// The kernel's prefix is the byte 0x01 and a level digit 0-7; anything else is message text.
constexpr LevelPrefix split_level(const char *fmt) {
    if (fmt[0] == '\001' && fmt[1] >= '0' && fmt[1] <= '7') {
        return {fmt[1] - '0', fmt + 2};
    }
    return {LOGLEVEL_DEFAULT, fmt};
}

static_assert(split_level(KERN_ERR "x").level == 3);
static_assert(split_level("x").level == LOGLEVEL_DEFAULT);
static_assert(split_level("\001"
                          "9x")
                  .level == LOGLEVEL_DEFAULT);

// Most messages fit the stack buffer; longer ones are formatted again into a heap block.
constexpr std::size_t kStackMessageSize = 512;

}  // namespace

extern "C" {

int vprintk(const char *fmt, va_list args) {
    if (fmt == nullptr) {
        return 0;
    }
    const LevelPrefix prefix = split_level(fmt);
    std::array<char, kStackMessageSize> stack_text;
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(stack_text.data(), stack_text.size(), prefix.body, args);
    if (needed < 0) {
        va_end(again);
        return 0;
    }
    const char *text = stack_text.data();
    std::size_t length = static_cast<std::size_t>(needed);
    char *heap_text = nullptr;
    if (length >= stack_text.size()) {
        heap_text = static_cast<char *>(std::malloc(length + 1));
        if (heap_text != nullptr) {
            std::vsnprintf(heap_text, length + 1, prefix.body, again);
            text = heap_text;
        } else {
            length = stack_text.size() - 1;  // out of memory: keep what the stack buffer holds
        }
    }
    va_end(again);
    const LogSink sink = g_sink;
    sink.sink(sink.context, prefix.level, text, length);
    std::free(heap_text);
    return static_cast<int>(length);
}

int _printk(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int length = vprintk(fmt, args);
    va_end(args);
    return length;
}

void kernel_log_set_sink(kernel_log_sink_t sink, void *context) {
    g_sink = sink != nullptr ? LogSink{sink, context} : LogSink{kernel_log_stderr_sink, nullptr};
}

void kernel_log_stderr_sink(void *, int level, const char *text, size_t length) {
    flockfile(stderr);
    std::fprintf(stderr, "<%d>", level);
    std::fwrite(text, 1, length, stderr);
    if (length == 0 || text[length - 1] != '\n') {
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
    funlockfile(stderr);
}

int ___ratelimit(struct ratelimit_state *rs, const char *func) {
    if (rs == nullptr || rs->interval_ms <= 0) {
        return 1;
    }
    // begin_ns 0 marks a window not yet started, so a window starting at time 0 is stored as 1 ns.
    uint64_t now = kernel_clock_ns();
    if (now == 0) {
        now = 1;
    }
    if (rs->begin_ns == 0) {
        rs->begin_ns = now;
    }
    const uint64_t interval_ns = static_cast<uint64_t>(rs->interval_ms) * 1000000u;
    if (now - rs->begin_ns > interval_ns) {
        if (rs->missed > 0) {
            _printk(KERN_WARNING "%s: %d callbacks suppressed\n", func != nullptr ? func : "?",
                    rs->missed);
        }
        rs->begin_ns = now;
        rs->printed = 0;
        rs->missed = 0;
    }
    if (rs->burst > rs->printed) {
        ++rs->printed;
        return 1;
    }
    ++rs->missed;
    return 0;
}

}  // extern "C"
