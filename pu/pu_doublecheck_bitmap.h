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

pu_doublecheck_bitmap_t *pu_doublecheck_bitmap_create(uint64_t bit_count);
void pu_doublecheck_bitmap_load(pu_doublecheck_bitmap_t *bm, uint64_t bit_count, uint8_t *copy_a,
                                uint8_t *copy_b);
void pu_doublecheck_bitmap_destroy(pu_doublecheck_bitmap_t *bm);
int pu_doublecheck_bitmap_check_consistency(const pu_doublecheck_bitmap_t *bm);
int pu_doublecheck_bitmap_set_bit(pu_doublecheck_bitmap_t *bm, uint64_t index);
int pu_doublecheck_bitmap_clear_bit(pu_doublecheck_bitmap_t *bm, uint64_t index);
int pu_doublecheck_bitmap_test_bit(const pu_doublecheck_bitmap_t *bm, uint64_t index);
int pu_doublecheck_bitmap_test_bit_consistency(const pu_doublecheck_bitmap_t *bm, uint64_t index);
int32_t pu_doublecheck_bitmap_find_unset_bit(const pu_doublecheck_bitmap_t *bm);
int32_t pu_doublecheck_bitmap_find_set_bit(const pu_doublecheck_bitmap_t *bm);
uint64_t pu_doublecheck_bitmap_count_set(const pu_doublecheck_bitmap_t *bm);
uint64_t pu_doublecheck_bitmap_count_unset(const pu_doublecheck_bitmap_t *bm);
uint64_t pu_doublecheck_bitmap_get_max_bits(const pu_doublecheck_bitmap_t *bm);
void pu_doublecheck_bitmap_clear_all(pu_doublecheck_bitmap_t *bm);
void pu_doublecheck_bitmap_set_all(pu_doublecheck_bitmap_t *bm);

#ifdef __cplusplus
}
#endif

#endif
