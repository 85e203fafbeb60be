// Bounded pointer queue over tracked list nodes.
#include <cstdint>

#include "pu/pu_mem_tracker.h"
#include "pu/pu_queue.h"

extern "C" {

// Sets only the capacity; head, tail and count rely on the zero-filled allocation. With a capacity
// of 0 every enqueue is refused.
pu_queue_t *pu_queue_create(uint64_t capacity) {
    auto *queue = static_cast<pu_queue_t *>(PU_CALLOC(sizeof(pu_queue_t)));
    if (queue != nullptr) {
        queue->max_count = capacity;
    }
    return queue;
}

int pu_queue_enqueue(pu_queue_t *queue, void *data) {
    if (queue == nullptr || queue->count >= queue->max_count) {
        return 0;
    }
    auto *node = static_cast<pu_queue_node_t *>(PU_CALLOC(sizeof(pu_queue_node_t)));
    if (node == nullptr) {
        return 0;
    }
    node->data = data;
    // The new node's next is still null from the allocation, which marks it as the end of the
    // list.
    node->prev = queue->tail;
    (queue->tail != nullptr ? queue->tail->next : queue->head) = node;
    queue->tail = node;
    ++queue->count;
    return 1;
}

void *pu_queue_dequeue(pu_queue_t *queue) {
    if (queue == nullptr || queue->head == nullptr) {
        return nullptr;
    }
    pu_queue_node_t *node = queue->head;
    // When the last node leaves, tail is reset as well; otherwise the next enqueue would link
    // through a freed node.
    queue->head = node->next;
    (queue->head != nullptr ? queue->head->prev : queue->tail) = nullptr;
    void *data = node->data;
    PU_FREE(node);
    --queue->count;
    return data;
}

// Frees the stored pointers too, so they must come from the tracked allocator; a pointer taken out
// by a dequeue is the caller's to free.
void pu_queue_clear(pu_queue_t *queue) {
    if (queue == nullptr) {
        return;
    }
    // Tests head, not the dequeue result, because a stored null would end the loop early.
    while (queue->head != nullptr) {
        void *data = pu_queue_dequeue(queue);
        if (data != nullptr) {
            PU_FREE(data);
        }
    }
}

void pu_queue_destroy(pu_queue_t *queue) {
    if (queue == nullptr) {
        return;
    }
    pu_queue_clear(queue);
    PU_FREE(queue);
}

pu_queue_node_t *pu_queue_get_link_head(pu_queue_t *queue) {
    return queue != nullptr ? queue->head : nullptr;
}

bool pu_queue_is_empty(const pu_queue_t *queue) {
    return queue == nullptr || queue->count == 0;
}

bool pu_queue_is_not_empty(const pu_queue_t *queue) {
    return queue != nullptr && queue->count != 0;
}

}  // extern "C"
