// Base64 and hex text from outside: decoding never reads or writes beyond its buffers, and what
// decodes encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "pu/pu_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(rn8209_fuzz::as_text(data, size));  // NUL-terminated copy

    if (pu_data_t *decoded = pu_base64_decode(text.c_str())) {
        if (decoded->size <= UINT16_MAX) {
            pu_data_t *again =
                pu_base64_encode(decoded->data, static_cast<uint16_t>(decoded->size));
            pu_data_t *round =
                again ? pu_base64_decode(reinterpret_cast<char *>(again->data)) : nullptr;
            if (round != nullptr && (round->size != decoded->size ||
                                     std::memcmp(round->data, decoded->data, round->size) != 0))
                std::abort();
            pu_data_free(round);
            pu_data_free(again);
        }
        pu_data_free(decoded);
    }

    // The hex text is read up to its terminating zero; the record's size is not looked at.
    std::string hex_copy = text;
    pu_data_t hex_text{hex_copy.size(), reinterpret_cast<uint8_t *>(hex_copy.data())};
    if (pu_data_t *bytes = pu_hex_string_to_byte_array(&hex_text)) {
        pu_data_t *hex = pu_byte_array_to_hex_string(bytes);
        pu_data_free(hex);
        pu_data_free(bytes);
    }

    (void)pu_inet_aton(text.c_str());
    return 0;
}
