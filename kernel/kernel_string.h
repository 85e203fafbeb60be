/* Bounded formatting and copying as the kernel offers them. */
#ifndef RN8209_KERNEL_STRING_H
#define RN8209_KERNEL_STRING_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "kernel/kernel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Like snprintf, but returns the number of characters stored (not counting the zero), which is
 * at most size - 1; 0 for size 0. */
int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));

/* Copies at most size - 1 characters and terminates. Returns the length copied, or -E2BIG when
 * src was cut (or size is 0). */
ssize_t sized_strscpy(char *dst, const char *src, size_t size);
#define strscpy(dst, src, size) sized_strscpy(dst, src, size)

/* The symbolic name of an error number as the kernel's %pe prints it: "-EACCES" for -13,
 * "EACCES" for 13; null for a number it does not know. */
const char *errname(int err);

/* The kernel's white-space classification: 0x09-0x0D, 0x20 and 0xA0. */
int kernel_isspace(int c);

#ifdef __cplusplus
}
#endif

#endif
