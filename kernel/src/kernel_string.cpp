// Bounded formatting and copying with the kernel's results.
#include "kernel/kernel_string.h"

#include <cstdio>
#include <cstring>

extern "C" {

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) {
    if (buf == nullptr || size == 0) {
        return 0;
    }
    const int needed = std::vsnprintf(buf, size, fmt, args);
    if (needed < 0) {
        buf[0] = '\0';
        return 0;
    }
    const size_t stored =
        static_cast<size_t>(needed) < size ? static_cast<size_t>(needed) : size - 1;
    return static_cast<int>(stored);
}

int scnprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int stored = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return stored;
}

ssize_t sized_strscpy(char *dst, const char *src, size_t size) {
    if (dst == nullptr || src == nullptr || size == 0) {
        return -E2BIG;
    }
    const size_t length = strnlen(src, size);
    if (length == size) {
        std::memcpy(dst, src, size - 1);
        dst[size - 1] = '\0';
        return -E2BIG;
    }
    std::memcpy(dst, src, length + 1);
    return static_cast<ssize_t>(length);
}

int kernel_isspace(int c) {
    // As the kernel's table lookup: only the low byte counts, so a signed char 0xA0 matches too.
    const unsigned int byte = static_cast<unsigned char>(c);
    return (byte >= 0x09 && byte <= 0x0d) || byte == 0x20 || byte == 0xa0 ? 1 : 0;
}

}  // extern "C"
