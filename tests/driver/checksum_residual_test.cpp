// What the frame checksum (the complement of an 8-bit sum) can and cannot catch in a read reply
// of every register width: no single bit flip passes; a double flip passes exactly when it
// moves one bit position up in one byte and down in another; every reordering of the bytes
// passes, which is why the link must keep replies aligned. bench_driver's
// BM_ChecksumResidual measures the rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "driver/rn8209_driver.h"

namespace {

using Frame = std::vector<uint8_t>;  // command byte, data, checksum

Frame reply_frame(uint8_t command, unsigned width, std::mt19937 &random) {
    Frame f{command};
    for (unsigned i = 0; i < width; ++i)
        f.push_back(static_cast<uint8_t>(random()));
    f.push_back(rn8209_checksum(f.data(), static_cast<uint8_t>(f.size())));
    return f;
}

// The check the driver makes on a read reply.
bool passes(const Frame &f) {
    return rn8209_checksum(f.data(), static_cast<uint8_t>(f.size() - 1)) == f.back();
}

TEST(ChecksumResidual, NoSingleBitFlipOfAReplyPasses) {
    std::mt19937 random(1);
    for (unsigned width = 1; width <= 4; ++width) {
        for (int n = 0; n < 200; ++n) {
            const Frame sound = reply_frame(static_cast<uint8_t>(random() & 0x7F), width, random);
            ASSERT_TRUE(passes(sound));
            for (size_t bit = 8; bit < sound.size() * 8; ++bit) {  // the command is not sent
                Frame f = sound;
                f[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
                EXPECT_FALSE(passes(f)) << "width " << width << ", bit " << bit;
            }
        }
    }
}

TEST(ChecksumResidual, ADoubleFlipPassesExactlyWhenItMovesOneBitUpAndDown) {
    std::mt19937 random(2);
    for (unsigned width = 1; width <= 4; ++width) {
        for (int n = 0; n < 50; ++n) {
            const Frame sound = reply_frame(static_cast<uint8_t>(random() & 0x7F), width, random);
            for (size_t a = 8; a < sound.size() * 8; ++a) {
                for (size_t b = a + 1; b < sound.size() * 8; ++b) {
                    Frame f = sound;
                    f[a / 8] ^= static_cast<uint8_t>(1u << (a % 8));
                    f[b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
                    // Same position, one byte's bit set and the other's cleared by the flips,
                    // except at bit 7 where +128 and -128 and +128 +128 are all 0 mod 256.
                    const bool same_position = a % 8 == b % 8;
                    const bool a_was_set = (sound[a / 8] >> (a % 8)) & 1u;
                    const bool b_was_set = (sound[b / 8] >> (b % 8)) & 1u;
                    const bool cancels = same_position && (a % 8 == 7 || a_was_set != b_was_set);
                    EXPECT_EQ(passes(f), cancels)
                        << "width " << width << ", bits " << a << ", " << b;
                }
            }
        }
    }
}

TEST(ChecksumResidual, EveryReorderingOfAReplyPasses) {
    std::mt19937 random(3);
    const Frame sound = reply_frame(0x24, 3, random);
    Frame reply(sound.begin() + 1, sound.end());
    std::sort(reply.begin(), reply.end());
    int orders = 0;
    do {
        Frame f{sound[0]};
        f.insert(f.end(), reply.begin(), reply.end());
        EXPECT_TRUE(passes(f));
        ++orders;
    } while (std::next_permutation(reply.begin(), reply.end()));
    EXPECT_GE(orders, 2);
}

}  // namespace
