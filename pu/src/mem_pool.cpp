// Fixed-size block pool over caller memory; the free list is last-in, first-out.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pu/pu_mem_pool.h"

namespace {

// Links live in the first bytes of free blocks, which need not be aligned for a pointer when the
// block size is not a multiple of 8, so they are copied rather than dereferenced.
void *link_of(const void *block) {
    void *next;
    std::memcpy(&next, block, sizeof next);
    return next;
}

void set_link(void *block, void *next) {
    std::memcpy(block, &next, sizeof next);
}

static_assert(sizeof(void *) <= PU_MEM_POOL_MIN_BLOCK_SIZE);

}  // namespace

extern "C" {

int32_t pu_mem_pool_create(pu_mem_pool_t *pool, void *area, uint32_t block_size,
                           uint32_t block_count) {
    if (pool == nullptr || area == nullptr) {
        return PU_MEM_POOL_ERR_NULL;
    }
    if (block_count == 0 || block_size < PU_MEM_POOL_MIN_BLOCK_SIZE) {
        return PU_MEM_POOL_ERR_SIZE;
    }
    if (reinterpret_cast<uintptr_t>(area) % 8 != 0) {
        return PU_MEM_POOL_ERR_ALIGNMENT;
    }
    auto *bytes = static_cast<uint8_t *>(area);
    for (uint64_t k = 0; k < block_count; ++k) {
        uint8_t *block = bytes + k * block_size;
        set_link(block, k + 1 < block_count ? block + block_size : nullptr);
    }
    pool->free_list = area;
    pool->base = area;
    pool->block_size = block_size;
    pool->block_count = block_count;
    pool->free_count = block_count;
    pool->max_used = 0;
    return PU_MEM_POOL_OK;
}

int32_t pu_mem_pool_get(pu_mem_pool_t *pool, void **block) {
    if (pool == nullptr || block == nullptr) {
        return PU_MEM_POOL_ERR_NULL;
    }
    if (pool->free_list == nullptr) {
        *block = nullptr;
        return PU_MEM_POOL_ERR_EMPTY;
    }
    *block = pool->free_list;
    pool->free_list = link_of(*block);
    --pool->free_count;
    pool->max_used = std::max(pool->max_used, pool->block_count - pool->free_count);
    return PU_MEM_POOL_OK;
}

int32_t pu_mem_pool_put(pu_mem_pool_t *pool, void *block) {
    if (pool == nullptr || block == nullptr) {
        return PU_MEM_POOL_ERR_NULL;
    }
    set_link(block, pool->free_list);
    pool->free_list = block;
    ++pool->free_count;
    return PU_MEM_POOL_OK;
}

}  // extern "C"
