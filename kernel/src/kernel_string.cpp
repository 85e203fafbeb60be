// Bounded formatting and copying with the kernel's results.
#include "kernel/kernel_string.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

struct ErrorName {
    int number;
    const char *name;  // with the minus sign; the name alone starts after it
};

// The errors that file, device and memory calls of this layer report.
constexpr std::array<ErrorName, 24> kErrorNames{{
    {EPERM, "-EPERM"},
    {ENOENT, "-ENOENT"},
    {EINTR, "-EINTR"},
    {EIO, "-EIO"},
    {ENXIO, "-ENXIO"},
    {EBADF, "-EBADF"},
    {EAGAIN, "-EAGAIN"},
    {ENOMEM, "-ENOMEM"},
    {EACCES, "-EACCES"},
    {EFAULT, "-EFAULT"},
    {EBUSY, "-EBUSY"},
    {EEXIST, "-EEXIST"},
    {EXDEV, "-EXDEV"},
    {ENODEV, "-ENODEV"},
    {ENOTDIR, "-ENOTDIR"},
    {EISDIR, "-EISDIR"},
    {EINVAL, "-EINVAL"},
    {ENFILE, "-ENFILE"},
    {EMFILE, "-EMFILE"},
    {ENOTTY, "-ENOTTY"},
    {ENOSPC, "-ENOSPC"},
    {EROFS, "-EROFS"},
    {ENAMETOOLONG, "-ENAMETOOLONG"},
    {ELOOP, "-ELOOP"},
}};

}  // namespace

extern "C" {

const char *errname(int err) {
    const int number = err < 0 ? -err : err;
    const auto *it = std::find_if(kErrorNames.begin(), kErrorNames.end(),
                                  [number](const ErrorName &e) { return e.number == number; });
    if (it == kErrorNames.end())
        return nullptr;
    return err < 0 ? it->name : it->name + 1;
}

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
