// Fixture for tests that allocate through the memory tracker: starts it fresh with the default
// hooks, and at the end checks that the test left no tracked block and no kernel block behind.
#pragma once

#include <gtest/gtest.h>

#include "kernel/kernel_alloc.h"
#include "pu/pu_mem_tracker.h"

namespace rn8209_test {

class TrackedMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kernel_alloc_fail_after(-1);
        pu_mem_tracker_cleanup();
        pu_mem_tracker_init();
        kernel_blocks_before_ = kernel_alloc_live_blocks();
    }

    void TearDown() override {
        kernel_alloc_fail_after(-1);
        EXPECT_EQ(pu_mem_get_current_usage(), 0U) << "tracked blocks left behind";
        pu_mem_tracker_cleanup();
        EXPECT_EQ(kernel_alloc_live_blocks(), kernel_blocks_before_) << "kernel blocks leaked";
    }

    long kernel_blocks_before_ = 0;
};

}  // namespace rn8209_test
