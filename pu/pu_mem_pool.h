/* Fixed-size blocks from a caller's memory area, with a free list kept inside the free blocks. */
#ifndef RN8209_PU_MEM_POOL_H
#define RN8209_PU_MEM_POOL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define PU_MEM_POOL_OK 0
#define PU_MEM_POOL_ERR_NULL (-1)      /* a required pointer argument is null */
#define PU_MEM_POOL_ERR_SIZE (-2)      /* block count 0 or block size below 8 */
#define PU_MEM_POOL_ERR_EMPTY (-3)     /* no free block */
#define PU_MEM_POOL_ERR_ALIGNMENT (-5) /* memory area not aligned to 8 bytes */

/* Smallest block: a free block holds the address of the next free one in its first 8 bytes. */
#define PU_MEM_POOL_MIN_BLOCK_SIZE 8U

typedef struct {
    void *free_list;      /* first free block, null when all are in use */
    void *base;           /* start of the memory area; block i at base + i * block_size */
    uint32_t block_size;  /* bytes per block, at least 8 */
    uint32_t block_count; /* blocks in the area */
    uint32_t free_count;  /* blocks currently free */
    uint32_t max_used;    /* highest number of blocks in use after a take */
} pu_mem_pool_t;

/* The area must hold block_count * block_size bytes and stays the caller's. */
int32_t pu_mem_pool_create(pu_mem_pool_t *pool, void *area, uint32_t block_size,
                           uint32_t block_count);
/* Takes a free block into *block (null and PU_MEM_POOL_ERR_EMPTY when there is none). */
int32_t pu_mem_pool_get(pu_mem_pool_t *pool, void **block);
/* Returns a block taken from this pool; the block is handed out next. */
int32_t pu_mem_pool_put(pu_mem_pool_t *pool, void *block);

#ifdef __cplusplus
}
#endif

#endif
