/*
 * A byte ring buffer whose size is a power of two; one slot always stays free, so a buffer of
 * size bytes holds at most size - 1. Optional lock hooks bracket every storage access, so one
 * producer (the enqueue operations) and one consumer (all others) may run at the same time.
 */
#ifndef RN8209_PU_RINGBUFFER_H
#define RN8209_PU_RINGBUFFER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*pu_ringbuffer_lock_fn_t)(void);

typedef struct {
    uint32_t is_dynamic;            /* 1: storage allocated by create_dynamic and owned here */
    uint8_t *storage;               /* size bytes */
    uint64_t mask;                  /* size - 1 */
    uint64_t write_pos;             /* where the next stored byte goes, 0 .. mask */
    uint64_t read_pos;              /* next byte to read, 0 .. mask */
    pu_ringbuffer_lock_fn_t lock;   /* called before a storage access, or null */
    pu_ringbuffer_lock_fn_t unlock; /* called after it, or null */
} pu_ringbuffer_t;

/* Over the caller's storage, which stays the caller's; null for null storage or a size that is
 * not a power of two. */
pu_ringbuffer_t *pu_ringbuffer_create_static(uint8_t *storage, uint64_t size);
/* Over zero-filled storage of its own; null for a size that is not a power of two. */
pu_ringbuffer_t *pu_ringbuffer_create_dynamic(uint64_t size);
/* Releases the record, and the storage when create_dynamic allocated it; nothing for null. */
void pu_ringbuffer_destroy(pu_ringbuffer_t *rb);
/* Installs the functions called around every storage access (null: none), for a buffer shared
 * between threads or with an interrupt. Without them, one producer and one consumer at most. */
void pu_ringbuffer_config_lock(pu_ringbuffer_t *rb, pu_ringbuffer_lock_fn_t lock,
                               pu_ringbuffer_lock_fn_t unlock);

/* A byte that finds the buffer full is dropped. */
void pu_ringbuffer_enqueue_byte(pu_ringbuffer_t *rb, uint8_t byte);
/* pu_ringbuffer_enqueue_byte for each byte: those that find the buffer full are dropped. */
void pu_ringbuffer_enqueue_array(pu_ringbuffer_t *rb, const uint8_t *bytes, uint64_t length);

/* Takes the oldest byte into *byte: 1, or 0 when empty. */
int pu_ringbuffer_dequeue_byte(pu_ringbuffer_t *rb, uint8_t *byte);
/* Takes up to length bytes into out; yields how many. */
uint64_t pu_ringbuffer_dequeue_array(pu_ringbuffer_t *rb, uint8_t *out, uint64_t length);
/* Discards the oldest byte: 1, or 0 when empty. */
int pu_ringbuffer_drop_byte(pu_ringbuffer_t *rb);
/* The number of bytes dropped, modulo 256. */
uint8_t pu_ringbuffer_drop_array(pu_ringbuffer_t *rb, uint64_t length);

/* Copies the byte offset places after the read position into *byte without taking it: 1, or 0
 * when fewer bytes are stored. */
int pu_ringbuffer_peek_byte(pu_ringbuffer_t *rb, uint8_t *byte, uint64_t offset);
/* 1 when the byte offset places after the read position is stored and equals byte, else 0. */
int pu_ringbuffer_check_peek(pu_ringbuffer_t *rb, uint8_t byte, uint64_t offset);
/* 1 when all length bytes from offset were copied; 0 at the first byte beyond the stored ones. */
int pu_ringbuffer_peek_array(pu_ringbuffer_t *rb, uint8_t *out, uint64_t offset, uint64_t length);
/* Copies up to length stored bytes without consuming them; yields the number copied. */
uint64_t pu_ringbuffer_copy_array(pu_ringbuffer_t *rb, uint8_t *out, uint64_t length);

/* Discards bytes until head is next to read; discards everything when no head byte is stored.
 * Yields the number of bytes discarded (0: empty or already at a head byte). */
uint64_t pu_ringbuffer_search_head(pu_ringbuffer_t *rb, uint8_t head);
/* Throws away the byte at the read position, then searches for the next head byte. */
uint64_t pu_ringbuffer_search_next_head(pu_ringbuffer_t *rb, uint8_t head);

/* True when nothing is stored (also for null). */
bool pu_ringbuffer_is_empty(const pu_ringbuffer_t *rb);
/* True when size - 1 bytes are stored, the most it holds (also for null). */
bool pu_ringbuffer_is_full(const pu_ringbuffer_t *rb);
/* The number of stored bytes; 0 for null. */
uint64_t pu_ringbuffer_get_valid_len(const pu_ringbuffer_t *rb);
/* Discards every stored byte. */
void pu_ringbuffer_clear(pu_ringbuffer_t *rb);
/* The stored bytes that follow the read position without wrapping, in place; 0 when empty. */
uint64_t pu_ringbuffer_get_contiguous_data(const pu_ringbuffer_t *rb, uint8_t **data);

#ifdef __cplusplus
}
#endif

#endif
