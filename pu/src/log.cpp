// Formatted print to the kernel log, levelled and coloured messages, and hex dumps.
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kernel/kernel_log.h"
#include "kernel/kernel_string.h"
#include "pu/pu_util.h"

namespace {

struct LevelStyle {
    const char *name;
    const char *colour;
};

// Indexed by level; the last row serves every level above PU_LOG_FATAL.
constexpr std::array<LevelStyle, 6> kLevelStyles{{
    {"DEBUG", "\x1b[36m"},
    {"INFO", "\x1b[32m"},
    {"WARN", "\x1b[33m"},
    {"ERROR", "\x1b[1;31m"},
    {"FATAL", "\x1b[31m"},
    {"UNKNOWN", "\x1b[37m"},
}};
static_assert(kLevelStyles.size() == PU_LOG_FATAL + 2);

constexpr const char *kColourReset = "\x1b[0m";

// One kernel message holds at most this many characters.
constexpr size_t kMessageCapacity = 256;

constexpr size_t kHexBytesPerLine = 16;

// The line being built by pu_log_hex: 16 groups of "XX " and the terminating zero.
char hex_buf[50];
static_assert(sizeof hex_buf > kHexBytesPerLine * 3);

const LevelStyle &style_of(uint32_t level) {
    return kLevelStyles[level <= PU_LOG_FATAL ? level : kLevelStyles.size() - 1];
}

const char *printable(const char *text) {
    return text != nullptr ? text : "(null)";
}

// Writes the level's colour and the header, two kernel writes. Levels from ERROR up name the
// caller's file and line on a line of their own; with `line_after_name` the header also ends in
// a line feed, so the text that follows starts on a line of its own.
void write_header(uint32_t level, const char *file, int32_t line, bool line_after_name) {
    const LevelStyle &style = style_of(level);
    pu_fprintf(nullptr, "%s", style.colour);
    if (level < PU_LOG_ERROR) {
        pu_fprintf(nullptr, "[%s]", style.name);
    } else if (line_after_name) {
        pu_fprintf(nullptr, "File: %s Line: %d\n[%s]\n", printable(file), line, style.name);
    } else {
        pu_fprintf(nullptr, "File: %s Line: %d\n[%s]", printable(file), line, style.name);
    }
}

}  // namespace

extern "C" {

uint32_t g_log_level = PU_LOG_INFO;
const char pu_log_file_name[128] = "";
int64_t pu_log_file_fd = 0;

int32_t pu_vfprintf(void *, const char *format, va_list args) {
    if (format == nullptr) {
        return 0;
    }
    char text[kMessageCapacity] = {};
    const int length = std::vsnprintf(text, sizeof text, format, args);
    _printk("%s", text);
    return length;
}

int32_t pu_fprintf(void *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t length = pu_vfprintf(stream, format, args);
    va_end(args);
    return length;
}

int32_t pu_fflush(void *) {
    return 0;
}

void pu_get_log_time(char *buffer, int32_t size) {
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
}

const char *pu_get_level_str(uint32_t level) {
    return style_of(level).name;
}

void pu_set_log_level(uint32_t level) {
    g_log_level = level;
}

uint32_t pu_get_log_level(void) {
    return g_log_level;
}

void pu_log_printf(uint32_t level, const char *file, int32_t line, const char *format, ...) {
    if (level < g_log_level) {
        return;
    }
    write_header(level, file, line, true);
    va_list args;
    va_start(args, format);
    pu_vfprintf(nullptr, format, args);
    va_end(args);
    pu_fprintf(nullptr, "\n");
    pu_fprintf(nullptr, "%s\n", kColourReset);
}

void pu_log_hex(uint32_t level, const char *file, int32_t line, const uint8_t *bytes,
                uint64_t count) {
    if (level < g_log_level) {
        return;
    }
    write_header(level, file, line, false);
    if (bytes != nullptr) {
        for (uint64_t start = 0; start < count; start += kHexBytesPerLine) {
            const uint64_t in_line =
                count - start < kHexBytesPerLine ? count - start : kHexBytesPerLine;
            size_t used = 0;
            for (uint64_t k = 0; k < in_line; ++k) {
                used += static_cast<size_t>(
                    scnprintf(hex_buf + used, sizeof hex_buf - used, "%02X ", bytes[start + k]));
            }
            hex_buf[used - 1] = '\n';
            pu_fprintf(nullptr, "%s", hex_buf);
            std::memset(hex_buf, 0, sizeof hex_buf);
        }
    }
    pu_fprintf(nullptr, "%s\n", kColourReset);
}

}  // extern "C"
