/*
 * A bounded first-in, first-out queue of pointers in a doubly linked list of tracked nodes.
 * Elements still queued at clear or destroy are released with pu_mem_free_debug, so queued
 * elements are tracked blocks (or null).
 */
#ifndef RN8209_PU_QUEUE_H
#define RN8209_PU_QUEUE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pu_queue_node {
    void *data;                 /* the element */
    struct pu_queue_node *prev; /* older neighbour, null for head */
    struct pu_queue_node *next; /* newer neighbour, null for tail */
} pu_queue_node_t;

typedef struct {
    pu_queue_node_t *head; /* oldest node, the next to be taken; null when empty */
    pu_queue_node_t *tail; /* newest node; null when empty */
    uint64_t count;        /* queued elements */
    uint64_t max_count;    /* capacity; count never exceeds it */
} pu_queue_t;

/* An empty queue of at most capacity elements; the caller releases it with pu_queue_destroy.
 * Null when memory runs out. Nothing here blocks or locks: one thread at a time. */
pu_queue_t *pu_queue_create(uint64_t capacity);
/* 1 when queued; 0 for a null or full queue or when the node cannot be allocated. */
int pu_queue_enqueue(pu_queue_t *queue, void *data);
/* The oldest element, now the caller's; null for a null or empty queue. */
void *pu_queue_dequeue(pu_queue_t *queue);
/* Takes every element and releases those that are not null. */
void pu_queue_clear(pu_queue_t *queue);
/* pu_queue_clear, then releases the queue; nothing for null. */
void pu_queue_destroy(pu_queue_t *queue);
/* The oldest node, for walking the queue through next without changing it. */
pu_queue_node_t *pu_queue_get_link_head(pu_queue_t *queue);
/* True when nothing is queued (also for null). */
bool pu_queue_is_empty(const pu_queue_t *queue);
/* True when something is queued (false for null). */
bool pu_queue_is_not_empty(const pu_queue_t *queue);

#ifdef __cplusplus
}
#endif

#endif
