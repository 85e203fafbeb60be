// A platform layer links its own pu_stash_thread_info in place of the library's weak default.
#include <gtest/gtest.h>

#include <cstring>

#include "pu/pu_util.h"

namespace {
int platform_calls = 0;
}

extern "C" void pu_stash_thread_info(void) {
    ++platform_calls;
}

namespace {

TEST(StashOverride, PlatformDefinitionReplacesTheDefault) {
    // The crash report's unit is linked in (it holds the record), yet the platform's wins.
    std::memset(g_backtrace_context.message, 'm', sizeof g_backtrace_context.message);
    pu_stash_thread_info();
    EXPECT_EQ(platform_calls, 1);
    EXPECT_EQ(g_backtrace_context.message[0], 'm') << "the default would have cleared it";
    pu_crash_info(nullptr);  // record invalid: wiped
    EXPECT_EQ(static_cast<unsigned char>(g_backtrace_context.message[0]), 0xAA);
}

}  // namespace
