/* Kernel memory allocation, with a failure switch for tests. */
#ifndef RN8209_KERNEL_ALLOC_H
#define RN8209_KERNEL_ALLOC_H

#include <stddef.h>

#include "kernel/kernel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GFP_KERNEL 0x0cc0U
#define __GFP_ZERO 0x100U

/* Allocates size bytes (zero-filled with __GFP_ZERO); null on failure or for size 0. */
void *kmalloc(size_t size, gfp_t flags);
static inline void *kzalloc(size_t size, gfp_t flags) {
    return kmalloc(size, flags | __GFP_ZERO);
}
/* Releases a block of kmalloc (the caller owns every block until then); null is accepted. */
void kfree(const void *ptr);

/* Large allocations that need not be physically contiguous; same rules as kmalloc. */
void *kvmalloc(size_t size, gfp_t flags);
static inline void *kvzalloc(size_t size, gfp_t flags) {
    return kvmalloc(size, flags | __GFP_ZERO);
}
void kvfree(const void *ptr); /* releases a block of kvmalloc; null is accepted */

/*
 * Failure injection for tests: after n more successful allocations (kmalloc and kvmalloc
 * together), every allocation fails until the switch is reset. A negative n switches it off.
 */
void kernel_alloc_fail_after(long n);

/* Blocks currently allocated through this layer and not yet released (a leak check for tests). */
long kernel_alloc_live_blocks(void);

#ifdef __cplusplus
}
#endif

#endif
