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

/* Default hooks: the kernel layer's zero-filling allocator and its release. */
void *pu_default_calloc(uint64_t size);
void pu_default_free(void *ptr);

void pu_mem_tracker_init(void);
void pu_mem_set_custom_allocator(pu_mem_calloc_fn_t calloc_hook, pu_mem_free_fn_t free_hook);
void *pu_mem_calloc_debug(uint64_t size, const char *file, int32_t line);
void pu_mem_free_debug(void *ptr, const char *file, int32_t line);
uint64_t pu_mem_get_current_usage(void);
uint64_t pu_mem_get_peak_usage(void);
uint64_t pu_mem_get_total_allocated(void);
void pu_mem_tracker_dump(void);
void pu_mem_tracker_cleanup(void);

/* Call-site forms that pass the caller's file and line. */
#define PU_CALLOC(size) pu_mem_calloc_debug((size), __FILE__, __LINE__)
#define PU_FREE(ptr) pu_mem_free_debug((ptr), __FILE__, __LINE__)

#ifdef __cplusplus
}
#endif

#endif
