// A definition of meter_chip_exec_reboot in the embedding program replaces the driver's own.
#include <gtest/gtest.h>

#include "driver/rn8209_driver.h"
#include "driver_harness.h"

namespace {
int board_resets = 0;
}

// The board resets the chip by its reset line instead of the serial reset frame.
bool meter_chip_exec_reboot(rn8209_t * /*inst*/) {
    ++board_resets;
    return true;
}

namespace {

TEST(SupervisionOverride, TheProgramsResetReplacesTheDriversOwn) {
    rn8209_test::DriverHarness h;
    // Pull the driver's supervision code into the program beside the replacement.
    EXPECT_TRUE(rn8209_check_reboot(&h.inst));
    h.frames_written.clear();
    EXPECT_TRUE(meter_chip_exec_reboot(&h.inst));
    EXPECT_EQ(board_resets, 1);
    EXPECT_TRUE(h.frames_written.empty());
}

}  // namespace
