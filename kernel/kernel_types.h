/* Basic types and error-pointer helpers of the kernel services layer. */
#ifndef RN8209_KERNEL_TYPES_H
#define RN8209_KERNEL_TYPES_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned short umode_t;
typedef unsigned int gfp_t;
typedef uint32_t kdev_t; /* device number: major in bits 20-31, minor in bits 0-19 */

#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MKDEV(ma, mi) ((kdev_t)(((unsigned)(ma) << MINORBITS) | (unsigned)(mi)))
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev)&MINORMASK))

/* Largest error number that an error pointer can carry. */
#define MAX_ERRNO 4095

static inline void *ERR_PTR(long error) {
    return (void *)error;
}
static inline long PTR_ERR(const void *ptr) {
    return (long)ptr;
}
static inline int IS_ERR(const void *ptr) {
    return (unsigned long)ptr >= (unsigned long)-MAX_ERRNO;
}
static inline int IS_ERR_OR_NULL(const void *ptr) {
    return !ptr || IS_ERR(ptr);
}

#ifdef __cplusplus
}
#endif

#endif
