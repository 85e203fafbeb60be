// A bounded write stream over a caller's buffer.
#include <cstdint>
#include <cstring>

#include "pu/pu_util.h"

extern "C" {

// Seeks and writes advance one shared position, and a step that would pass capacity is refused
// whole, leaving position unchanged.
uint8_t *pu_get_stream_position_pointer(pu_stream_t *stream) {
    if (stream == nullptr || stream->buf == nullptr) {
        return nullptr;
    }
    return stream->buf + stream->position;
}

int pu_seek_stream(pu_stream_t *stream, uint16_t offset) {
    // Summed in 64 bits so it cannot wrap; with capacity 8 and position 6, offset 2 passes and 3
    // fails.
    if (stream == nullptr || uint64_t{stream->position} + offset > stream->capacity) {
        return -1;
    }
    stream->position += offset;
    return 0;
}

uint16_t pu_write_stream(pu_stream_t *stream, const uint8_t *bytes, uint16_t length) {
    if (stream == nullptr || stream->buf == nullptr || bytes == nullptr || length == 0 ||
        stream->writable == 0) {
        return 0;
    }
    // Counted before the capacity check, so a write that does not fit still adds its full length.
    stream->requested += length;
    if (uint64_t{stream->position} + length > stream->capacity) {
        return 0;
    }
    std::memcpy(stream->buf + stream->position, bytes, length);
    stream->position += length;
    return length;
}

}  // extern "C"
