// A bitmap in two copies: changes go to both, reads and searches trust copy A.
#include "pu/pu_doublecheck_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "msb_first_bits.h"
#include "pu/pu_mem_tracker.h"

namespace {

// byte_count fits size_t: create and load take only addressable bit counts.
std::span<const uint8_t> copy_a_of(const pu_doublecheck_bitmap_t *bm) {
    return {bm->copy_a, static_cast<size_t>(bm->byte_count)};
}

std::span<const uint8_t> copy_b_of(const pu_doublecheck_bitmap_t *bm) {
    return {bm->copy_b, static_cast<size_t>(bm->byte_count)};
}

// Guards the single-bit operations: true also means that bm is not null.
bool in_range(const pu_doublecheck_bitmap_t *bm, uint64_t index) {
    return bm != nullptr && index < bm->bit_count;
}

void fill_both(pu_doublecheck_bitmap_t *bm, uint8_t value) {
    std::fill_n(bm->copy_a, bm->byte_count, value);
    std::fill_n(bm->copy_b, bm->byte_count, value);
}

}  // namespace

extern "C" {

pu_doublecheck_bitmap_t *pu_doublecheck_bitmap_create(uint64_t bit_count) {
    if (bit_count == 0 || !rn8209_pu::bits::addressable(bit_count))
        return nullptr;
    auto *bm = static_cast<pu_doublecheck_bitmap_t *>(PU_CALLOC(sizeof(pu_doublecheck_bitmap_t)));
    if (bm == nullptr)
        return nullptr;
    bm->byte_count = rn8209_pu::bits::bytes_for(bit_count);
    bm->bit_count = bit_count;
    bm->copy_a = static_cast<uint8_t *>(PU_CALLOC(bm->byte_count));
    bm->copy_b = static_cast<uint8_t *>(PU_CALLOC(bm->byte_count));
    // Both allocations are tried before either is checked; pu_doublecheck_bitmap_destroy skips a
    // null copy, so it can clean up whichever one succeeded.
    if (bm->copy_a == nullptr || bm->copy_b == nullptr) {
        pu_doublecheck_bitmap_destroy(bm);
        return nullptr;
    }
    return bm;
}

// Adopts both buffers without copying them and without releasing earlier ones. They must be two
// separate blocks if pu_doublecheck_bitmap_destroy is to end the bitmap, since it frees each one.
void pu_doublecheck_bitmap_load(pu_doublecheck_bitmap_t *bm, uint64_t bit_count, uint8_t *copy_a,
                                uint8_t *copy_b) {
    if (bm == nullptr || copy_a == nullptr || copy_b == nullptr ||
        !rn8209_pu::bits::addressable(bit_count))
        return;
    bm->copy_a = copy_a;
    bm->copy_b = copy_b;
    bm->byte_count = rn8209_pu::bits::bytes_for(bit_count);
    bm->bit_count = bit_count;
    // A bit counts as set only when it is set in both copies; set in A alone is a mismatch.
    // Whole 64-bit words first, then the tail bytes, the spare bits of the last byte masked.
    const auto a = copy_a_of(bm);
    const auto b = copy_b_of(bm);
    uint64_t set_in_a = 0;
    uint64_t set_in_both = 0;
    size_t i = 0;
    // The last byte is held back from the word loop because it may need masking. With 9 bytes the
    // body is 8, giving one word and one tail byte; with 8 bytes the body is 7, so all eight go
    // through the tail loop. The empty case is separate because 0 - 1 would wrap.
    const size_t body = a.empty() ? 0 : a.size() - 1;
    for (; i + sizeof(uint64_t) <= body; i += sizeof(uint64_t)) {
        uint64_t wa;
        uint64_t wb;
        // Copying into a local word avoids an unaligned read; byte order does not matter to a
        // count of bits.
        std::memcpy(&wa, a.data() + i, sizeof wa);
        std::memcpy(&wb, b.data() + i, sizeof wb);
        set_in_a += static_cast<uint64_t>(std::popcount(wa));
        set_in_both += static_cast<uint64_t>(std::popcount(wa & wb));
    }
    for (; i < a.size(); ++i) {
        const uint32_t valid =
            i + 1 == a.size() ? rn8209_pu::bits::last_byte_mask(bit_count) : 0xFFu;
        const uint32_t wa = a[i] & valid;
        set_in_a += static_cast<uint64_t>(std::popcount(wa));
        // Masking wa is enough, because the AND also drops the spare bits of copy B.
        set_in_both += static_cast<uint64_t>(std::popcount(wa & b[i]));
    }
    // The three counts add up to bit_count. With 8 bits, A = 0b1100 and B = 0b1010, A has two set
    // bits and one is shared, so set is 1, mismatch 1 and unset 6; the bit set in B alone falls
    // under unset.
    bm->set_count = set_in_both;
    bm->mismatch_count = set_in_a - set_in_both;
    bm->unset_count = bit_count - set_in_a;
}

void pu_doublecheck_bitmap_destroy(pu_doublecheck_bitmap_t *bm) {
    if (bm == nullptr)
        return;
    if (bm->copy_a != nullptr)
        PU_FREE(bm->copy_a);
    if (bm->copy_b != nullptr)
        PU_FREE(bm->copy_b);
    PU_FREE(bm);
}

// Compares whole bytes, so a difference in the spare bits of the last byte also gives 0, although
// the counts made on loading ignore those bits. Null gives 0 too.
int pu_doublecheck_bitmap_check_consistency(const pu_doublecheck_bitmap_t *bm) {
    if (bm == nullptr)
        return 0;
    return std::ranges::equal(copy_a_of(bm), copy_b_of(bm)) ? 1 : 0;
}

// Copy A alone decides whether there is anything to do. A bit set only in B is therefore accepted,
// and both copies agree on it afterwards; a bit set only in A returns 0 and B stays as it was.
int pu_doublecheck_bitmap_set_bit(pu_doublecheck_bitmap_t *bm, uint64_t index) {
    if (!in_range(bm, index) || rn8209_pu::bits::test(bm->copy_a, index))
        return 0;
    rn8209_pu::bits::set(bm->copy_a, index);
    rn8209_pu::bits::set(bm->copy_b, index);
    ++bm->set_count;
    return 1;
}

int pu_doublecheck_bitmap_clear_bit(pu_doublecheck_bitmap_t *bm, uint64_t index) {
    if (!in_range(bm, index) || !rn8209_pu::bits::test(bm->copy_a, index))
        return 0;
    rn8209_pu::bits::clear(bm->copy_a, index);
    rn8209_pu::bits::clear(bm->copy_b, index);
    // A bit that was set in copy A alone was never counted, so the count may already be 0.
    if (bm->set_count > 0)
        --bm->set_count;
    return 1;
}

int pu_doublecheck_bitmap_test_bit(const pu_doublecheck_bitmap_t *bm, uint64_t index) {
    return in_range(bm, index) && rn8209_pu::bits::test(bm->copy_a, index) ? 1 : 0;
}

// An index out of range or a null bitmap also gives 0, so 0 alone does not prove that the copies
// differ.
int pu_doublecheck_bitmap_test_bit_consistency(const pu_doublecheck_bitmap_t *bm, uint64_t index) {
    if (!in_range(bm, index))
        return 0;
    return rn8209_pu::bits::test(bm->copy_a, index) == rn8209_pu::bits::test(bm->copy_b, index) ? 1
                                                                                                : 0;
}

// Searches copy A only, so a bit set in B alone can be returned as unset.
int32_t pu_doublecheck_bitmap_find_unset_bit(const pu_doublecheck_bitmap_t *bm) {
    if (bm == nullptr)
        return -1;
    return rn8209_pu::bits::find_first<false>(copy_a_of(bm), bm->bit_count);
}

int32_t pu_doublecheck_bitmap_find_set_bit(const pu_doublecheck_bitmap_t *bm) {
    if (bm == nullptr)
        return -1;
    return rn8209_pu::bits::find_first<true>(copy_a_of(bm), bm->bit_count);
}

uint64_t pu_doublecheck_bitmap_count_set(const pu_doublecheck_bitmap_t *bm) {
    return bm == nullptr ? 0 : bm->set_count;
}

// Everything not counted as set is included, so after a load the mismatched bits are part of this
// number: with 8 bits, 1 set and 1 mismatched, it gives 7 while the unset_count field holds 6.
uint64_t pu_doublecheck_bitmap_count_unset(const pu_doublecheck_bitmap_t *bm) {
    return bm == nullptr ? 0 : bm->bit_count - bm->set_count;
}

uint64_t pu_doublecheck_bitmap_get_max_bits(const pu_doublecheck_bitmap_t *bm) {
    return bm == nullptr ? 0 : bm->bit_count;
}

void pu_doublecheck_bitmap_clear_all(pu_doublecheck_bitmap_t *bm) {
    if (bm == nullptr)
        return;
    fill_both(bm, 0x00);
    bm->set_count = 0;
}

void pu_doublecheck_bitmap_set_all(pu_doublecheck_bitmap_t *bm) {
    if (bm == nullptr)
        return;
    // Both copies get the same value in every byte, spare bits included, so they compare equal
    // afterwards whatever they held before.
    fill_both(bm, 0xFF);
    bm->set_count = bm->bit_count;
}

}  // extern "C"
