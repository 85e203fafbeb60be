/*
 * A bitmap held in two copies of equal length. Changes go to both copies, reads trust copy A,
 * and two tests compare the copies. Bit i is in byte i / 8 at bit position 7 - (i mod 8).
 */
#ifndef RN8209_PU_DOUBLECHECK_BITMAP_H
#define RN8209_PU_DOUBLECHECK_BITMAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t *copy_a;         /* primary copy; every read uses it */
    uint8_t *copy_b;         /* second copy */
    uint64_t byte_count;     /* (bit_count + 7) / 8 */
    uint64_t bit_count;      /* valid indexes 0 .. bit_count - 1 */
    uint64_t mismatch_count; /* bits load found set in A and clear in B */
    uint64_t set_count;      /* bits counted as set */
    uint64_t unset_count;    /* bits load found clear in A */
} pu_doublecheck_bitmap_t;

/* None of these blocks or logs; each accepts a null bitmap and answers with its failure value.
 * Indexes at or beyond bit_count are refused (0, or -1 for the searches). */

/* A bitmap of bit_count clear bits in two tracked, zero-filled copies; the caller releases it with
 * pu_doublecheck_bitmap_destroy. Null for 0 bits, for a count whose bytes the address space cannot
 * hold (more than SIZE_MAX bytes: 4 GiB on a 32-bit target) or when memory runs out. */
pu_doublecheck_bitmap_t *pu_doublecheck_bitmap_create(uint64_t bit_count);
/* Lays bm over two caller-owned copies of (bit_count + 7) / 8 bytes each (they stay the caller's:
 * never destroy a loaded bitmap) and counts: a bit is set when set in both copies, a mismatch when
 * set in A only. Nothing when bm or a copy is null, or for a count whose bytes the address space
 * cannot hold. */
void pu_doublecheck_bitmap_load(pu_doublecheck_bitmap_t *bm, uint64_t bit_count, uint8_t *copy_a,
                                uint8_t *copy_b);
/* Releases a created bitmap, its copies and the record. */
void pu_doublecheck_bitmap_destroy(pu_doublecheck_bitmap_t *bm);
/* 1 when the two copies are equal byte for byte (spare bits included), else 0. */
int pu_doublecheck_bitmap_check_consistency(const pu_doublecheck_bitmap_t *bm);
/* Sets bit index in both copies and counts it: 1, or 0 when copy A has it set already. */
int pu_doublecheck_bitmap_set_bit(pu_doublecheck_bitmap_t *bm, uint64_t index);
/* Clears bit index in both copies: 1, or 0 when copy A has it clear already. */
int pu_doublecheck_bitmap_clear_bit(pu_doublecheck_bitmap_t *bm, uint64_t index);
/* 1 when bit index is set in copy A, else 0. */
int pu_doublecheck_bitmap_test_bit(const pu_doublecheck_bitmap_t *bm, uint64_t index);
/* 1 when both copies agree on bit index, else 0. */
int pu_doublecheck_bitmap_test_bit_consistency(const pu_doublecheck_bitmap_t *bm, uint64_t index);
/* The lowest clear bit of copy A, or -1 when every bit is set. */
int32_t pu_doublecheck_bitmap_find_unset_bit(const pu_doublecheck_bitmap_t *bm);
/* The lowest set bit of copy A, or -1 when none is. */
int32_t pu_doublecheck_bitmap_find_set_bit(const pu_doublecheck_bitmap_t *bm);
/* The bits counted as set (by load and the changes since), not a fresh count. */
uint64_t pu_doublecheck_bitmap_count_set(const pu_doublecheck_bitmap_t *bm);
/* bit_count less the bits counted as set. */
uint64_t pu_doublecheck_bitmap_count_unset(const pu_doublecheck_bitmap_t *bm);
/* bit_count. */
uint64_t pu_doublecheck_bitmap_get_max_bits(const pu_doublecheck_bitmap_t *bm);
/* Clears every byte of both copies (spare bits too); the set count becomes 0. */
void pu_doublecheck_bitmap_clear_all(pu_doublecheck_bitmap_t *bm);
/* Sets every byte of both copies to 0xFF (spare bits too); the set count becomes bit_count. */
void pu_doublecheck_bitmap_set_all(pu_doublecheck_bitmap_t *bm);

#ifdef __cplusplus
}
#endif

#endif
