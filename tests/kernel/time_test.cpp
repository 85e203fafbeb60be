// Kernel time: the virtual clock, its listeners and msleep on both clocks.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/kernel_time.h"
#include "support/virtual_clock.h"

namespace {

using rn8209_test::VirtualClock;

// Checks that sleeping on the virtual clock moves time at once and calls registered listeners with
// the new time, while the real clock sleeps and calls none. The clock mode and the listener table
// are global, so the fixture switches the mode through its VirtualClock member and removes the
// listeners it added.
constexpr uint64_t kNsPerMs = 1000000u;

struct Recorder {
    std::vector<uint64_t> seen;
    static void record(void *context, uint64_t now_ns) {
        static_cast<Recorder *>(context)->seen.push_back(now_ns);
    }
};

class VirtualTime : public ::testing::Test {
  protected:
    // The recorders are locals of the test body and are gone by now, so the listeners must be
    // removed before anything moves the clock again.
    void TearDown() override {
        for (int handle : handles) {
            kernel_clock_remove_listener(handle);
        }
    }
    int add(kernel_clock_listener_t listener, void *context) {
        const int handle = kernel_clock_add_listener(listener, context);
        // A full table gives a negative handle, which is not kept for removal.
        if (handle >= 0) {
            handles.push_back(handle);
        }
        return handle;
    }

    VirtualClock clock;
    std::vector<int> handles;
};

TEST_F(VirtualTime, MsleepAdvancesAtOnceAndRunsListeners) {
    Recorder recorder;
    ASSERT_GE(add(&Recorder::record, &recorder), 0);
    EXPECT_EQ(kernel_clock_ns(), 0u);
    msleep(100);
    msleep(350);
    kernel_clock_advance_ns(5);
    // The extra 5 ns do not show in whole milliseconds, but the last recorded time includes them.
    EXPECT_EQ(clock.now_ms(), 450u);
    EXPECT_EQ(recorder.seen,
              (std::vector<uint64_t>{100 * kNsPerMs, 450 * kNsPerMs, 450 * kNsPerMs + 5}));
}

TEST_F(VirtualTime, RemovedListenerNoLongerRuns) {
    Recorder kept;
    Recorder removed;
    add(&Recorder::record, &kept);
    const int handle = add(&Recorder::record, &removed);
    msleep(1);
    kernel_clock_remove_listener(handle);
    kernel_clock_remove_listener(handle);  // twice is harmless
    msleep(1);
    EXPECT_EQ(kept.seen.size(), 2u);
    EXPECT_EQ(removed.seen.size(), 1u);
}

TEST_F(VirtualTime, StaleHandleDoesNotRemoveLaterListener) {
    Recorder first;
    Recorder second;
    // Registered without the add helper, since the test removes this one itself.
    const int stale = kernel_clock_add_listener(&Recorder::record, &first);
    kernel_clock_remove_listener(stale);
    add(&Recorder::record, &second);  // may reuse the freed slot
    // The old handle must not match the new listener, even if that one sits in the same slot.
    kernel_clock_remove_listener(stale);
    msleep(1);
    EXPECT_TRUE(first.seen.empty());
    EXPECT_EQ(second.seen.size(), 1u);
}

// A listener that sleeps, as a pump that waits for the line would.
struct SleepingListener {
    int calls = 0;
    static void run(void *context, uint64_t) {
        auto *self = static_cast<SleepingListener *>(context);
        ++self->calls;
        msleep(10);
    }
};

TEST_F(VirtualTime, SleepInsideListenerAdvancesWithoutRecursion) {
    SleepingListener sleeper;
    Recorder recorder;
    add(&SleepingListener::run, &sleeper);
    add(&Recorder::record, &recorder);
    msleep(100);
    // The sleep inside the listener moves the clock from 100 to 110 ms without calling listeners
    // again. The recorder, registered second, then runs once and sees 110.
    EXPECT_EQ(sleeper.calls, 1);
    EXPECT_EQ(clock.now_ms(), 110u);
    EXPECT_EQ(recorder.seen, std::vector<uint64_t>{110 * kNsPerMs});
}

TEST_F(VirtualTime, ListenerTableIsBounded) {
    Recorder recorder;
    int added = 0;
    while (add(&Recorder::record, &recorder) >= 0) {
        ++added;
    }
    // All 16 places are free only if earlier tests removed their listeners.
    EXPECT_EQ(added, 16);
    EXPECT_EQ(kernel_clock_add_listener(nullptr, nullptr), -1);
    msleep(1);
    EXPECT_EQ(recorder.seen.size(), 16u);
}

TEST_F(VirtualTime, SwitchingBackToVirtualResetsTimeAndKeepsListeners) {
    Recorder recorder;
    add(&Recorder::record, &recorder);
    msleep(500);
    // Switching to virtual while already virtual sets the time back to 0, so the next sleep
    // reports 1 ms and not 501.
    kernel_clock_set_virtual(1);
    EXPECT_EQ(kernel_clock_ns(), 0u);
    msleep(1);
    EXPECT_EQ(recorder.seen.back(), kNsPerMs);
}

TEST(RealTime, IsDefaultAndNeverRunsListeners) {
    // Holds only if each earlier VirtualClock went back to real time when it was destroyed.
    EXPECT_EQ(kernel_clock_is_virtual(), 0);
    Recorder recorder;
    const int handle = kernel_clock_add_listener(&Recorder::record, &recorder);
    const uint64_t before = kernel_clock_ns();
    msleep(1);
    // Calling this on the real clock must not run the listener either.
    kernel_clock_advance_ns(kNsPerMs * 1000);
    const uint64_t after = kernel_clock_ns();
    kernel_clock_remove_listener(handle);
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_GE(after - before, kNsPerMs);  // msleep(1) slept at least a millisecond
}

TEST(RealTime, VirtualSwitchIsReported) {
    {
        // The inner scope ends the object's lifetime, and with it the virtual mode, before the
        // last check.
        VirtualClock clock;
        EXPECT_EQ(kernel_clock_is_virtual(), 1);
    }
    EXPECT_EQ(kernel_clock_is_virtual(), 0);
}

}  // namespace
