// Floating-point sections: pairing is checked in debug builds.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kernel/kernel_fpu.h"

namespace {

#ifndef NDEBUG
// Checks that floating-point sections may follow one another but neither nest nor end without a
// begin. Each statement runs in a child process, so an abort there leaves this process and its
// state untouched. Builds with NDEBUG leave the test out.
TEST(FpuSectionDeathTest, PairsRepeatButNestingAndUnmatchedEndAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kernel_fpsimd_state state{};
    EXPECT_EXIT(
        {
            for (int i = 0; i < 3; ++i) {
                kernel_neon_begin(&state);
                kernel_neon_end(&state);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_DEATH(
        {
            kernel_neon_begin(&state);
            kernel_neon_begin(&state);
        },
        "nest");
    EXPECT_DEATH(
        {
            kernel_neon_begin(&state);
            kernel_neon_end(&state);
            kernel_neon_end(&state);
        },
        "without");
}
#endif

}  // namespace
