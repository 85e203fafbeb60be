// A plain bitmap with a count of set bits.
#include "pu/pu_bitmap.h"

#include <algorithm>
#include <span>

#include "msb_first_bits.h"
#include "pu/pu_mem_tracker.h"

namespace {

// byte_count fits size_t: create and load take only addressable bit counts.
std::span<const uint8_t> bytes_of(const pu_bitmap_t *bm) {
    return {bm->bits, static_cast<size_t>(bm->byte_count)};
}

// Tests for null first, so a caller that gets true may dereference bm.
bool in_range(const pu_bitmap_t *bm, uint64_t index) {
    return bm != nullptr && index < bm->bit_count;
}

bool same_size(const pu_bitmap_t *a, const pu_bitmap_t *b) {
    return a != nullptr && b != nullptr && a->bit_count == b->bit_count;
}

// Returns 0 with nothing written when a record is null or the bit counts differ. The result may be
// a or b itself, because byte j of both is read before byte j is written and is not needed again.
template <typename Combine>
int combine_into(pu_bitmap_t *result, const pu_bitmap_t *a, const pu_bitmap_t *b, Combine combine) {
    if (!same_size(result, a) || !same_size(result, b))
        return 0;
    for (uint64_t j = 0; j < result->byte_count; ++j) {
        result->bits[j] = static_cast<uint8_t>(combine(a->bits[j], b->bits[j]));
    }
    // The count has to be taken anew, as the operands' counts do not determine it: 0b0011 and
    // 0b0110 hold two set bits each, yet AND leaves one and OR leaves three.
    result->set_count = rn8209_pu::bits::count_set(bytes_of(result), result->bit_count);
    return 1;
}

// Visits matching indexes in ascending order. Each bit is tested just before its own visit, so a
// change the callback makes to a later bit is seen; the callback must not destroy the bitmap,
// which the loop goes on reading.
template <bool wanted>
void visit_each(pu_bitmap_t *bm, pu_bitmap_visit_fn_t visit, void *context) {
    if (bm == nullptr || visit == nullptr)
        return;
    for (uint64_t i = 0; i < bm->bit_count; ++i) {
        if (rn8209_pu::bits::test(bm->bits, i) == wanted)
            visit(i, context);
    }
}

}  // namespace

extern "C" {

// The set count is not assigned here, so an empty bitmap relies on PU_CALLOC returning zeroed
// memory.
pu_bitmap_t *pu_bitmap_create(uint64_t bit_count) {
    if (bit_count == 0 || !rn8209_pu::bits::addressable(bit_count))
        return nullptr;
    auto *bm = static_cast<pu_bitmap_t *>(PU_CALLOC(sizeof(pu_bitmap_t)));
    if (bm == nullptr)
        return nullptr;
    bm->byte_count = rn8209_pu::bits::bytes_for(bit_count);
    bm->bit_count = bit_count;
    bm->bits = static_cast<uint8_t *>(PU_CALLOC(bm->byte_count));
    if (bm->bits == nullptr) {
        // The record is released too, so a failed create leaves nothing behind.
        PU_FREE(bm);
        return nullptr;
    }
    return bm;
}

// Adopts the buffer without copying it, and does not release a block that bits already pointed to.
// pu_bitmap_destroy passes the buffer to PU_FREE, so it must be a block that PU_FREE accepts if
// the bitmap is to end there.
void pu_bitmap_load(pu_bitmap_t *bm, uint64_t bit_count, uint8_t *buffer) {
    if (bm == nullptr || buffer == nullptr || !rn8209_pu::bits::addressable(bit_count))
        return;
    bm->bits = buffer;
    bm->byte_count = rn8209_pu::bits::bytes_for(bit_count);
    bm->bit_count = bit_count;
    pu_bitmap_calc_bit_count(bm);
}

void pu_bitmap_calc_bit_count(pu_bitmap_t *bm) {
    if (bm == nullptr)
        return;
    bm->set_count = rn8209_pu::bits::count_set(bytes_of(bm), bm->bit_count);
    bm->unset_count = bm->bit_count - bm->set_count;
}

void pu_bitmap_destroy(pu_bitmap_t *bm) {
    if (bm == nullptr)
        return;
    if (bm->bits != nullptr)
        PU_FREE(bm->bits);
    PU_FREE(bm);
}

// Returns 1 only when the bit changes, which keeps set_count exact when the same index is set
// twice; 0 covers null, out of range and already set alike.
int pu_bitmap_set_bit(pu_bitmap_t *bm, uint64_t index) {
    if (!in_range(bm, index) || rn8209_pu::bits::test(bm->bits, index))
        return 0;
    rn8209_pu::bits::set(bm->bits, index);
    ++bm->set_count;
    return 1;
}

int pu_bitmap_clear_bit(pu_bitmap_t *bm, uint64_t index) {
    if (!in_range(bm, index) || !rn8209_pu::bits::test(bm->bits, index))
        return 0;
    rn8209_pu::bits::clear(bm->bits, index);
    --bm->set_count;
    return 1;
}

int pu_bitmap_test_bit(const pu_bitmap_t *bm, uint64_t index) {
    return in_range(bm, index) && rn8209_pu::bits::test(bm->bits, index) ? 1 : 0;
}

int32_t pu_bitmap_find_set_bit(const pu_bitmap_t *bm) {
    return bm == nullptr ? -1 : rn8209_pu::bits::find_first<true>(bytes_of(bm), bm->bit_count);
}

int32_t pu_bitmap_find_unset_bit(const pu_bitmap_t *bm) {
    return bm == nullptr ? -1 : rn8209_pu::bits::find_first<false>(bytes_of(bm), bm->bit_count);
}

// Finds the lowest start of run_length adjacent clear bits, or -1. For a run of 3 in bits
// 0,1,0,0,0 the counter goes 1,0,1,2,3, and at i = 4 the result is 4 - 2 = 2.
int32_t pu_bitmap_find_unset_bits(const pu_bitmap_t *bm, uint64_t run_length) {
    if (bm == nullptr || run_length == 0 || run_length > bm->bit_count)
        return -1;
    uint64_t run = 0;
    for (uint64_t i = 0; i < bm->bit_count; ++i) {
        run = rn8209_pu::bits::test(bm->bits, i) ? 0 : run + 1;
        if (run == run_length)
            return rn8209_pu::bits::to_search_result(i - (run_length - 1));
    }
    return -1;
}

uint64_t pu_bitmap_count_set(const pu_bitmap_t *bm) {
    return bm == nullptr ? 0 : bm->set_count;
}

// Derived from set_count, which every change here maintains, and not read from unset_count, which
// only a recount writes.
uint64_t pu_bitmap_count_unset(const pu_bitmap_t *bm) {
    return bm == nullptr ? 0 : bm->bit_count - bm->set_count;
}

uint64_t pu_bitmap_get_max_bits(const pu_bitmap_t *bm) {
    return bm == nullptr ? 0 : bm->bit_count;
}

void pu_bitmap_clear_all(pu_bitmap_t *bm) {
    if (bm == nullptr)
        return;
    std::fill_n(bm->bits, bm->byte_count, uint8_t{0x00});
    bm->set_count = 0;
}

void pu_bitmap_set_all(pu_bitmap_t *bm) {
    if (bm == nullptr)
        return;
    // Spare bits of the last byte become 1 as well, so the count is taken from bit_count and not
    // from the bytes.
    std::fill_n(bm->bits, bm->byte_count, uint8_t{0xFF});
    bm->set_count = bm->bit_count;
}

int pu_bitmap_copy(const pu_bitmap_t *source, pu_bitmap_t *destination) {
    if (!same_size(source, destination))
        return 0;
    // std::copy_n must not be given a destination that starts inside its source range, so copying
    // a record onto itself skips the bytes and still succeeds.
    if (source != destination)
        std::copy_n(source->bits, source->byte_count, destination->bits);
    destination->set_count = source->set_count;
    return 1;
}

int pu_bitmap_and(pu_bitmap_t *result, const pu_bitmap_t *a, const pu_bitmap_t *b) {
    return combine_into(result, a, b, [](uint8_t x, uint8_t y) { return x & y; });
}

int pu_bitmap_or(pu_bitmap_t *result, const pu_bitmap_t *a, const pu_bitmap_t *b) {
    return combine_into(result, a, b, [](uint8_t x, uint8_t y) { return x | y; });
}

void pu_bitmap_foreach_set(pu_bitmap_t *bm, pu_bitmap_visit_fn_t visit, void *context) {
    visit_each<true>(bm, visit, context);
}

void pu_bitmap_foreach_free(pu_bitmap_t *bm, pu_bitmap_visit_fn_t visit, void *context) {
    visit_each<false>(bm, visit, context);
}

}  // extern "C"
