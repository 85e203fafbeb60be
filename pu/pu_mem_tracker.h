/* Tracked, zero-filled allocation with usage counters and replaceable allocation hooks. */
#ifndef RN8209_PU_MEM_TRACKER_H
#define RN8209_PU_MEM_TRACKER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *(*pu_mem_calloc_fn_t)(uint64_t size);
typedef void (*pu_mem_free_fn_t)(void *ptr);

/* One live tracked block. */
typedef struct pu_mem_record {
    void *ptr;                  /* the block handed to the caller */
    uint64_t size;              /* the size the caller asked for */
    const char *file;           /* caller's source file (not copied) */
    int32_t line;               /* caller's line */
    struct pu_mem_record *next; /* next older record, or null */
} pu_mem_record_t;

typedef struct {
    pu_mem_record_t *head;          /* newest live record, null when nothing is tracked */
    uint64_t total_allocated;       /* bytes of all successful allocations since the last start */
    uint64_t current_usage;         /* bytes of the live tracked blocks */
    uint64_t peak_usage;            /* highest current_usage after an allocation */
    pu_mem_calloc_fn_t calloc_hook; /* null: not started */
    pu_mem_free_fn_t free_hook;
} pu_mem_tracker_t;

extern pu_mem_tracker_t pu_tracker;

/* Default hooks: the kernel layer's zero-filling allocator (null for a size above SIZE_MAX) and
 * its release. */
void *pu_default_calloc(uint64_t size);
void pu_default_free(void *ptr);

/* One tracker for the whole program, without a lock: allocation and release from one thread at a
 * time. Each tracked block costs one more allocation (its record); nothing blocks. */

/* Starts (or restarts) the tracker: forgets every record without releasing it, zeroes the
 * counters and installs the default hooks. The first allocation starts it when nobody has. */
void pu_mem_tracker_init(void);
/* Replaces the allocation and/or release hook; a null argument keeps the one in place. */
void pu_mem_set_custom_allocator(pu_mem_calloc_fn_t calloc_hook, pu_mem_free_fn_t free_hook);
/* size zero-filled bytes, recorded with the caller's file (not copied: a literal) and line; the
 * caller releases them with pu_mem_free_debug (PU_FREE). Null for size 0, for a size past the
 * address space (above SIZE_MAX: on a 32-bit target, 4 GiB and more; no hook is asked) or when a
 * hook fails. */
void *pu_mem_calloc_debug(uint64_t size, const char *file, int32_t line);
/* Releases ptr through the release hook and drops its record; a block the tracker does not hold
 * is released all the same. Nothing for null. */
void pu_mem_free_debug(void *ptr, const char *file, int32_t line);
/* Bytes of the live tracked blocks. */
uint64_t pu_mem_get_current_usage(void);
/* The highest current usage since the tracker started. */
uint64_t pu_mem_get_peak_usage(void);
/* Bytes of every successful allocation since the tracker started. */
uint64_t pu_mem_get_total_allocated(void);
/* Walks the live records and changes nothing: a place for a debugger to stop. */
void pu_mem_tracker_dump(void);
/* Releases every live tracked block and its record; current usage becomes 0 (peak and total
 * stay). Every pointer to a tracked block is dangling afterwards. */
void pu_mem_tracker_cleanup(void);

/* Call-site forms that pass the caller's file and line. */
#define PU_CALLOC(size) pu_mem_calloc_debug((size), __FILE__, __LINE__)
#define PU_FREE(ptr) pu_mem_free_debug((ptr), __FILE__, __LINE__)

#ifdef __cplusplus
}
#endif

#endif
