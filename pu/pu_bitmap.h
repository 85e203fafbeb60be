/*
 * A plain bitmap with a count of set bits. Bit i is in byte i / 8 at bit position 7 - (i mod 8),
 * so bit 0 is the most significant bit of byte 0. The low bits of the last byte beyond
 * bit_count are spare: searches, tests and counts skip them, whole-byte operations include them.
 */
#ifndef RN8209_PU_BITMAP_H
#define RN8209_PU_BITMAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t *bits;        /* the bytes, owned (create) or the caller's (load) */
    uint64_t byte_count;  /* (bit_count + 7) / 8 */
    uint64_t bit_count;   /* valid indexes 0 .. bit_count - 1 */
    uint64_t set_count;   /* bits counted as set, kept by every changing operation */
    uint64_t unset_count; /* bits found clear by the last pu_bitmap_calc_bit_count */
} pu_bitmap_t;

/* Called by the walks with each visited index and the caller's context. */
typedef void (*pu_bitmap_visit_fn_t)(uint64_t index, void *context);

/* Zero bits, tracked; null for a bit count of 0, one whose bytes the address space cannot hold
 * (more than SIZE_MAX bytes: 4 GiB on a 32-bit target) or when memory runs out. */
pu_bitmap_t *pu_bitmap_create(uint64_t bit_count);
/* Points the bitmap at the caller's buffer (no copy) and counts it; a null buffer, or a bit count
 * whose bytes the address space cannot hold, changes nothing. */
void pu_bitmap_load(pu_bitmap_t *bm, uint64_t bit_count, uint8_t *buffer);
/* Counts the set and clear bits of the valid indexes again into set_count and unset_count. */
void pu_bitmap_calc_bit_count(pu_bitmap_t *bm);
/* Only for bitmaps from pu_bitmap_create. */
void pu_bitmap_destroy(pu_bitmap_t *bm);

/* Bit index (MSB first in each byte) set or cleared: 1 when it changed, 0 when it already was
 * so, or for an index at or beyond bit_count. Nothing blocks or allocates below. */
int pu_bitmap_set_bit(pu_bitmap_t *bm, uint64_t index);
int pu_bitmap_clear_bit(pu_bitmap_t *bm, uint64_t index);
/* 1 when bit index is set, else 0 (also out of range). */
int pu_bitmap_test_bit(const pu_bitmap_t *bm, uint64_t index);

/* Lowest matching index, or -1 (also for an index that would not fit in 31 bits). */
int32_t pu_bitmap_find_set_bit(const pu_bitmap_t *bm);
int32_t pu_bitmap_find_unset_bit(const pu_bitmap_t *bm);
/* First index of the lowest run of run_length clear bits, or -1. */
int32_t pu_bitmap_find_unset_bits(const pu_bitmap_t *bm, uint64_t run_length);

/* set_count as kept by the changes (not a fresh count); 0 for null. */
uint64_t pu_bitmap_count_set(const pu_bitmap_t *bm);
/* bit_count less set_count; 0 for null. */
uint64_t pu_bitmap_count_unset(const pu_bitmap_t *bm);
/* bit_count; 0 for null. */
uint64_t pu_bitmap_get_max_bits(const pu_bitmap_t *bm);

/* Every byte 0x00 (spare bits too); set_count 0. */
void pu_bitmap_clear_all(pu_bitmap_t *bm);
/* Every byte 0xFF (spare bits too); set_count bit_count. */
void pu_bitmap_set_all(pu_bitmap_t *bm);
/* 1 when copied; 0 for a null bitmap or different bit counts. */
int pu_bitmap_copy(const pu_bitmap_t *source, pu_bitmap_t *destination);
/* result = a AND b / a OR b byte by byte; result may be a or b. 0 for null or unequal sizes. */
int pu_bitmap_and(pu_bitmap_t *result, const pu_bitmap_t *a, const pu_bitmap_t *b);
int pu_bitmap_or(pu_bitmap_t *result, const pu_bitmap_t *a, const pu_bitmap_t *b);

/* Calls visit for every set (clear) bit in rising order; bits and bit_count are read again
 * after every call, so a callback that changes later bits is seen. */
void pu_bitmap_foreach_set(pu_bitmap_t *bm, pu_bitmap_visit_fn_t visit, void *context);
void pu_bitmap_foreach_free(pu_bitmap_t *bm, pu_bitmap_visit_fn_t visit, void *context);

#ifdef __cplusplus
}
#endif

#endif
