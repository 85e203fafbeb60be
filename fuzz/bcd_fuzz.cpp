// BCD from outside (register values, stored digits): every conversion stays inside its bytes,
// and values in range survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pu/pu_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5)
        return 0;
    uint32_t word = 0;
    std::memcpy(&word, data, sizeof word);
    const auto width = static_cast<int32_t>(static_cast<int8_t>(data[4]));

    (void)bcd_to_hex8(static_cast<uint8_t>(word));
    (void)bcd_to_hex16(static_cast<uint16_t>(word));
    (void)bcd_to_hex32(word);
    if (word <= 99999999U && bcd_to_hex32(hex_to_bcd32(word)) != word)
        std::abort();

    // The caller owns n bytes: a positive n is cleared even when it is refused.
    std::vector<uint8_t> out(width > 0 ? static_cast<size_t>(width) : 1);
    const int done = pu_convert_to_bcd(word, out.data(), width);
    if (done == 1) {
        for (int32_t k = 0; k < width; ++k) {
            const uint32_t digits = (word /
                                     [k] {
                                         uint32_t p = 1;
                                         for (int32_t i = 0; i < k; ++i)
                                             p *= 100;
                                         return p;
                                     }()) %
                                    100;
            if (out[k] != static_cast<uint8_t>((digits / 10) << 4 | digits % 10))
                std::abort();
        }
    }
    return 0;
}
