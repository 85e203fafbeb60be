// The system-wide memory tracker: tracked, zero-filled allocation over replaceable hooks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kernel/kernel_alloc.h"
#include "pu/pu_mem_tracker.h"

namespace {

// The release hook; before any hook has been installed (tracker not started, or only an
// allocation hook set) the default release stands in, so a release never calls through null.
void release(void *ptr) {
    pu_mem_free_fn_t free_hook = pu_tracker.free_hook;
    (free_hook != nullptr ? free_hook : pu_default_free)(ptr);
}

}  // namespace

extern "C" {

pu_mem_tracker_t pu_tracker;

void *pu_default_calloc(uint64_t size) {
    // Past SIZE_MAX (a 32-bit target) no block can exist; cut to size_t, the size would ask
    // for its low bits only.
    return std::in_range<size_t>(size) ? kzalloc(static_cast<size_t>(size), GFP_KERNEL) : nullptr;
}

void pu_default_free(void *ptr) {
    kfree(ptr);
}

void pu_mem_tracker_init(void) {
    pu_tracker.head = nullptr;
    pu_tracker.total_allocated = 0;
    pu_tracker.current_usage = 0;
    pu_tracker.peak_usage = 0;
    pu_tracker.calloc_hook = pu_default_calloc;
    pu_tracker.free_hook = pu_default_free;
}

void pu_mem_set_custom_allocator(pu_mem_calloc_fn_t calloc_hook, pu_mem_free_fn_t free_hook) {
    if (calloc_hook != nullptr) {
        pu_tracker.calloc_hook = calloc_hook;
    }
    if (free_hook != nullptr) {
        pu_tracker.free_hook = free_hook;
    }
}

void *pu_mem_calloc_debug(uint64_t size, const char *file, int32_t line) {
    if (pu_tracker.calloc_hook == nullptr) {
        pu_mem_tracker_init();
    }
    // A size past the address space is refused before any hook is asked for it.
    if (size == 0 || !std::in_range<size_t>(size)) {
        return nullptr;
    }
    void *block = pu_tracker.calloc_hook(size);
    if (block == nullptr) {
        return nullptr;
    }
    // The default hook zeroes already; a custom one is not relied on to.
    if (pu_tracker.calloc_hook != pu_default_calloc) {
        std::memset(block, 0, static_cast<size_t>(size));
    }
    auto *record = static_cast<pu_mem_record_t *>(pu_tracker.calloc_hook(sizeof(pu_mem_record_t)));
    if (record == nullptr) {
        release(block);
        return nullptr;
    }
    record->ptr = block;
    record->size = size;
    record->file = file;
    record->line = line;
    record->next = pu_tracker.head;
    pu_tracker.head = record;

    pu_tracker.total_allocated += size;
    pu_tracker.current_usage += size;
    if (pu_tracker.current_usage > pu_tracker.peak_usage) {
        pu_tracker.peak_usage = pu_tracker.current_usage;
    }
    return block;
}

void pu_mem_free_debug(void *ptr, const char *, int32_t) {
    if (ptr == nullptr) {
        return;
    }
    pu_mem_record_t *previous = nullptr;
    for (pu_mem_record_t *record = pu_tracker.head; record != nullptr; record = record->next) {
        if (record->ptr == ptr) {
            (previous != nullptr ? previous->next : pu_tracker.head) = record->next;
            pu_tracker.current_usage -= record->size;
            release(record);
            break;
        }
        previous = record;
    }
    // A block the tracker does not hold still goes back to the release hook.
    release(ptr);
}

uint64_t pu_mem_get_current_usage(void) {
    return pu_tracker.current_usage;
}

uint64_t pu_mem_get_peak_usage(void) {
    return pu_tracker.peak_usage;
}

uint64_t pu_mem_get_total_allocated(void) {
    return pu_tracker.total_allocated;
}

void pu_mem_tracker_dump(void) {
    // A place for a debugger to stop and inspect the live list; it changes nothing.
    for (const pu_mem_record_t *record = pu_tracker.head; record != nullptr;
         record = record->next) {
    }
}

void pu_mem_tracker_cleanup(void) {
    pu_mem_record_t *record = pu_tracker.head;
    while (record != nullptr) {
        pu_mem_record_t *older = record->next;
        release(record->ptr);
        release(record);
        record = older;
    }
    pu_tracker.head = nullptr;
    pu_tracker.current_usage = 0;
}

}  // extern "C"
