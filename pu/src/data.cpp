// Owned byte buffers: release, move, copy and reversed copy.
#include <cstdint>
#include <cstring>

#include "pu/pu_mem_tracker.h"
#include "pu/pu_util.h"

extern "C" {

// The buffer goes first because its pointer is stored in the record.
void pu_data_free(pu_data_t *data) {
    if (data == nullptr) {
        return;
    }
    if (data->data != nullptr) {
        PU_FREE(data->data);
    }
    PU_FREE(data);
}

// Works on a by-value record, so only the buffer is released and the caller's own record still
// holds the old pointer afterwards.
void pu_data_t_free(pu_data_t data) {
    if (data.data != nullptr) {
        PU_FREE(data.data);
    }
}

// Hands over the buffer pointer without copying bytes, then releases the source record, which must
// therefore be a separately allocated one and must not be used again.
void pu_data_move(pu_data_t *destination, pu_data_t *source) {
    // Moving a record onto itself would release the record that is to keep the bytes.
    if (destination == nullptr || source == nullptr || destination == source) {
        return;
    }
    destination->size = source->size;
    destination->data = source->data;
    PU_FREE(source);
}

pu_data_t *pu_data_copy(const pu_data_t *data) {
    if (data == nullptr || (data->data == nullptr && data->size != 0)) {
        return nullptr;
    }
    auto *copy = static_cast<pu_data_t *>(PU_CALLOC(sizeof(pu_data_t)));
    if (copy == nullptr) {
        return nullptr;
    }
    copy->data = static_cast<uint8_t *>(PU_CALLOC(data->size));
    if (copy->data == nullptr) {
        PU_FREE(copy);
        return nullptr;
    }
    copy->size = data->size;
    // PU_CALLOC refuses a size past SIZE_MAX, so the size fits size_t here.
    std::memcpy(copy->data, data->data, static_cast<size_t>(data->size));
    return copy;
}

// Reverses a fresh copy, so the input stays as it was and the caller owns the result.
pu_data_t *pu_data_reverse(const pu_data_t *data) {
    pu_data_t *copy = pu_data_copy(data);
    if (copy != nullptr) {
        pu_reverse_byte_array(copy->data, copy->size);
    }
    return copy;
}

void pu_data_dump(const pu_data_t *) {}

}  // extern "C"
