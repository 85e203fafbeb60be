// Kernel memory allocation over the C heap, with a failure switch and a live-block count.
#include "kernel/kernel_alloc.h"

#include <atomic>
#include <cstdlib>

namespace {

// Hands out heap blocks behind two equivalent pairs of calls and keeps two atomic counters beside
// them. A request passes the failure switch first, then goes to calloc or malloc, and a block that
// was obtained raises the live count, which its release lowers again.
std::atomic<long> g_allocations_until_failure{-1};  // negative: no failure injection
std::atomic<long> g_live_blocks{0};

bool injected_failure() {
    // A failed exchange reloads remaining and the loop tests it again. With 2 stored, two requests
    // pass (2 to 1, 1 to 0) and later ones fail, since 0 is not lowered further.
    long remaining = g_allocations_until_failure.load();
    while (remaining >= 0) {
        if (remaining == 0) {
            return true;
        }
        if (g_allocations_until_failure.compare_exchange_weak(remaining, remaining - 1)) {
            return false;
        }
    }
    return false;
}

void *allocate(size_t size, gfp_t flags) {
    if (size == 0 || injected_failure()) {
        return nullptr;
    }
    void *block = (flags & __GFP_ZERO) != 0 ? std::calloc(1, size) : std::malloc(size);
    if (block != nullptr) {
        g_live_blocks.fetch_add(1);
    }
    return block;
}

void release(const void *ptr) {
    if (ptr != nullptr) {
        g_live_blocks.fetch_sub(1);
        std::free(const_cast<void *>(ptr));
    }
}

}  // namespace

extern "C" {

void *kmalloc(size_t size, gfp_t flags) {
    return allocate(size, flags);
}
void kfree(const void *ptr) {
    release(ptr);
}
void *kvmalloc(size_t size, gfp_t flags) {
    return allocate(size, flags);
}
void kvfree(const void *ptr) {
    release(ptr);
}

void kernel_alloc_fail_after(long n) {
    g_allocations_until_failure.store(n < 0 ? -1 : n);
}

long kernel_alloc_live_blocks(void) {
    return g_live_blocks.load();
}

}  // extern "C"
