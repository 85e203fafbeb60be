// Byte ring buffer with positions wrapped by a mask and optional lock hooks.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <type_traits>

#include "pu/pu_mem_tracker.h"
#include "pu/pu_ringbuffer.h"

namespace {

// Positions are read by the other side outside the lock hooks (the full, empty and length
// tests), so they are accessed atomically: the producer publishes a byte with its write_pos
// store, the consumer frees a slot with its read_pos store.
uint64_t load_position(const uint64_t &position) {
    // The const_cast is there only because atomic_ref needs a non-const object; nothing is
    // written. The acquire load pairs with the release in store_position, so whoever sees a new
    // position also sees the byte accesses made before it.
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(position))
        .load(std::memory_order_acquire);
}

void store_position(uint64_t &position, uint64_t value) {
    std::atomic_ref<uint64_t>(position).store(value, std::memory_order_release);
}

// The unsigned difference and the mask give the fill level across the wrap: with size 8, write_pos
// 1 and read_pos 6, the difference -5 masked with 7 is 3. The result is at most size - 1, so one
// slot stays empty to tell a full buffer from an empty one.
uint64_t valid_length(const pu_ringbuffer_t *rb) {
    return (load_position(rb->write_pos) - load_position(rb->read_pos)) & rb->mask;
}

uint64_t next(const pu_ringbuffer_t *rb, uint64_t position) {
    return (position + 1) & rb->mask;
}

// Runs one storage access between the lock hooks.
template <typename Access>
auto locked(const pu_ringbuffer_t *rb, Access access) {
    // Each hook is tested by itself, so a buffer with no hooks runs the access directly.
    if (rb->lock != nullptr) {
        rb->lock();
    }
    // A void result cannot be held in a variable, hence the two branches; the other one keeps the
    // result so that the unlock runs before the return.
    if constexpr (std::is_void_v<decltype(access())>) {
        access();
        if (rb->unlock != nullptr) {
            rb->unlock();
        }
    } else {
        auto result = access();
        if (rb->unlock != nullptr) {
            rb->unlock();
        }
        return result;
    }
}

// The offset counts from the oldest byte and is only wrapped here, not checked; callers compare it
// with the valid length first.
uint8_t byte_at(const pu_ringbuffer_t *rb, uint64_t offset) {
    return locked(rb, [rb, offset] {
        return rb->storage[(load_position(rb->read_pos) + offset) & rb->mask];
    });
}

void advance_read(pu_ringbuffer_t *rb) {
    locked(rb, [rb] { store_position(rb->read_pos, next(rb, load_position(rb->read_pos))); });
}

// Moves write_pos back to read_pos; the stored bytes are left in place and the next enqueue
// overwrites them.
void discard_all(pu_ringbuffer_t *rb) {
    locked(rb, [rb] { store_position(rb->write_pos, load_position(rb->read_pos)); });
}

}  // namespace

extern "C" {

// The size must be a power of two, since size - 1 serves as the mask; 0 is refused as well. Size 8
// gives mask 7 and room for 7 bytes. Both positions start at 0 from the zero-filled allocation,
// and the storage stays the caller's to free.
pu_ringbuffer_t *pu_ringbuffer_create_static(uint8_t *storage, uint64_t size) {
    if (storage == nullptr || !std::has_single_bit(size)) {
        return nullptr;
    }
    auto *rb = static_cast<pu_ringbuffer_t *>(PU_CALLOC(sizeof(pu_ringbuffer_t)));
    if (rb != nullptr) {
        rb->storage = storage;
        rb->mask = size - 1;
    }
    return rb;
}

pu_ringbuffer_t *pu_ringbuffer_create_dynamic(uint64_t size) {
    if (!std::has_single_bit(size)) {
        return nullptr;
    }
    auto *storage = static_cast<uint8_t *>(PU_CALLOC(size));
    // A failed storage allocation needs no check of its own: the static create refuses null, and
    // the cleanup below covers both failures.
    pu_ringbuffer_t *rb = pu_ringbuffer_create_static(storage, size);
    if (rb == nullptr) {
        PU_FREE(storage);
        return nullptr;
    }
    // Set only once the buffer is complete; this flag makes destroy free the storage along with
    // the control block.
    rb->is_dynamic = 1;
    return rb;
}

void pu_ringbuffer_destroy(pu_ringbuffer_t *rb) {
    if (rb == nullptr) {
        return;
    }
    if (rb->is_dynamic == 1 && rb->storage != nullptr) {
        PU_FREE(rb->storage);
        rb->storage = nullptr;
    }
    PU_FREE(rb);
}

// The hooks are plain fields, so they belong in place before two sides start to share the buffer.
// Null for both turns locking off.
void pu_ringbuffer_config_lock(pu_ringbuffer_t *rb, pu_ringbuffer_lock_fn_t lock,
                               pu_ringbuffer_lock_fn_t unlock) {
    if (rb == nullptr) {
        return;
    }
    rb->lock = lock;
    rb->unlock = unlock;
}

// A byte that meets a full buffer is dropped, and the caller is not told.
void pu_ringbuffer_enqueue_byte(pu_ringbuffer_t *rb, uint8_t byte) {
    if (rb == nullptr || valid_length(rb) == rb->mask) {
        return;
    }
    // write_pos is read again under the lock: the consumer may have cleared the buffer.
    locked(rb, [rb, byte] {
        const uint64_t position = load_position(rb->write_pos);
        // The byte is stored before write_pos moves, so a consumer that sees the new position
        // finds the byte there.
        rb->storage[position] = byte;
        store_position(rb->write_pos, next(rb, position));
    });
}

void pu_ringbuffer_enqueue_array(pu_ringbuffer_t *rb, const uint8_t *bytes, uint64_t length) {
    if (rb == nullptr || bytes == nullptr) {
        return;
    }
    for (uint64_t k = 0; k < length; ++k) {
        pu_ringbuffer_enqueue_byte(rb, bytes[k]);
    }
}

int pu_ringbuffer_dequeue_byte(pu_ringbuffer_t *rb, uint8_t *byte) {
    if (rb == nullptr || byte == nullptr || valid_length(rb) == 0) {
        return 0;
    }
    locked(rb, [rb, byte] {
        // The byte is copied out before read_pos moves, because that store hands the slot back to
        // the producer.
        const uint64_t position = load_position(rb->read_pos);
        *byte = rb->storage[position];
        store_position(rb->read_pos, next(rb, position));
    });
    return 1;
}

// Stops at the first failed dequeue, so the count returned may be smaller than the length asked
// for.
uint64_t pu_ringbuffer_dequeue_array(pu_ringbuffer_t *rb, uint8_t *out, uint64_t length) {
    if (rb == nullptr || out == nullptr) {
        return 0;
    }
    uint64_t taken = 0;
    while (taken < length && pu_ringbuffer_dequeue_byte(rb, out + taken) == 1) {
        ++taken;
    }
    return taken;
}

int pu_ringbuffer_drop_byte(pu_ringbuffer_t *rb) {
    if (rb == nullptr || valid_length(rb) == 0) {
        return 0;
    }
    advance_read(rb);
    return 1;
}

uint8_t pu_ringbuffer_drop_array(pu_ringbuffer_t *rb, uint64_t length) {
    if (rb == nullptr) {
        return 0;
    }
    uint64_t dropped = 0;
    while (dropped < length && pu_ringbuffer_drop_byte(rb) == 1) {
        ++dropped;
    }
    return static_cast<uint8_t>(dropped);
}

int pu_ringbuffer_peek_byte(pu_ringbuffer_t *rb, uint8_t *byte, uint64_t offset) {
    if (rb == nullptr || byte == nullptr || offset >= valid_length(rb)) {
        return 0;
    }
    *byte = byte_at(rb, offset);
    return 1;
}

int pu_ringbuffer_check_peek(pu_ringbuffer_t *rb, uint8_t byte, uint64_t offset) {
    if (rb == nullptr || offset >= valid_length(rb)) {
        return 0;
    }
    return byte_at(rb, offset) == byte ? 1 : 0;
}

// All or nothing in its result only: on 0 the bytes copied before the shortfall are already in the
// output. A length of 0 also returns 0.
int pu_ringbuffer_peek_array(pu_ringbuffer_t *rb, uint8_t *out, uint64_t offset, uint64_t length) {
    if (rb == nullptr || out == nullptr || length == 0) {
        return 0;
    }
    for (uint64_t k = 0; k < length; ++k) {
        // offset + k is never formed, so a huge offset cannot wrap round into the stored bytes.
        const uint64_t stored = valid_length(rb);
        // With 5 bytes stored and offset 3, k = 0 and k = 1 pass and k = 2 fails. The first test
        // keeps the subtraction from going below zero.
        if (offset >= stored || k >= stored - offset) {
            return 0;
        }
        out[k] = byte_at(rb, offset + k);
    }
    return 1;
}

// Unlike the array peek, this settles for what is stored: the count is fixed once, at the smaller
// of fill level and length, and nothing is consumed.
uint64_t pu_ringbuffer_copy_array(pu_ringbuffer_t *rb, uint8_t *out, uint64_t length) {
    if (rb == nullptr || out == nullptr) {
        return 0;
    }
    const uint64_t count = std::min(valid_length(rb), length);
    for (uint64_t k = 0; k < count; ++k) {
        out[k] = byte_at(rb, k);
    }
    return count;
}

// Makes the first matching byte the oldest one and returns how many bytes were dropped before it.
// With 11 22 AA 33 stored and head AA, two bytes go, 2 is returned and AA 33 remain. Without a
// match the buffer is emptied and the last fill level seen is returned, so the result alone does
// not tell a hit from a miss; a hit leaves the head byte in the buffer.
uint64_t pu_ringbuffer_search_head(pu_ringbuffer_t *rb, uint8_t head) {
    if (rb == nullptr) {
        return 0;
    }
    const uint64_t scanned = valid_length(rb);
    uint64_t stored = scanned;
    for (uint64_t k = 0; k < scanned; ++k) {
        // Read again at each step, since the fill level can shrink during the scan and k must stay
        // inside it.
        stored = valid_length(rb);
        if (k < stored && byte_at(rb, k) == head) {
            pu_ringbuffer_drop_array(rb, k);
            return k;
        }
    }
    if (scanned != 0) {
        discard_all(rb);
    }
    return stored;
}

// Drops the current first byte so that the same head is not found again; that byte is not part of
// the returned count.
uint64_t pu_ringbuffer_search_next_head(pu_ringbuffer_t *rb, uint8_t head) {
    if (rb == nullptr) {
        return 0;
    }
    pu_ringbuffer_drop_byte(rb);
    return pu_ringbuffer_search_head(rb, head);
}

// A null buffer counts as empty here and as full in the test below, so a caller that asks first
// neither reads nor writes.
bool pu_ringbuffer_is_empty(const pu_ringbuffer_t *rb) {
    return rb == nullptr || load_position(rb->write_pos) == load_position(rb->read_pos);
}

bool pu_ringbuffer_is_full(const pu_ringbuffer_t *rb) {
    return rb == nullptr || valid_length(rb) == rb->mask;
}

uint64_t pu_ringbuffer_get_valid_len(const pu_ringbuffer_t *rb) {
    return rb != nullptr ? valid_length(rb) : 0;
}

void pu_ringbuffer_clear(pu_ringbuffer_t *rb) {
    if (rb != nullptr) {
        discard_all(rb);
    }
}

// Gives direct access to the oldest bytes up to write_pos or the end of the storage, whichever
// comes first. With size 8, read_pos 6 and write_pos 2 it returns 2; the two bytes at the start of
// the storage need a second call after the first two are dropped. Nothing is consumed, and an
// empty buffer leaves the output pointer untouched.
uint64_t pu_ringbuffer_get_contiguous_data(const pu_ringbuffer_t *rb, uint8_t **data) {
    if (rb == nullptr || data == nullptr) {
        return 0;
    }
    const uint64_t read = load_position(rb->read_pos);
    const uint64_t write = load_position(rb->write_pos);
    if (read == write) {
        return 0;
    }
    *data = rb->storage + read;
    return read < write ? write - read : rb->mask + 1 - read;
}

}  // extern "C"
