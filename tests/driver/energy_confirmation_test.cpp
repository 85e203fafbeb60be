// Confirmation of implausible energy counter readings: a reading whose increment exceeds what
// the meter can produce is read once more, so a corrupted reply that passed its checksum cannot
// add energy; plausible increments cost no second read.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver_harness.h"
#include "reply_script.h"
#include "support/chip_frames.h"
#include "support/chip_register_map.h"

namespace rn8209_test {
namespace {

using rn8209_test::chip_address;
using rn8209_test::read_frame;

constexpr uint8_t kActiveEnergy = chip_address(RN8209_REG_ACTIVE_ENERGY);
constexpr uint32_t kMaxPulses = 100;  // what the meter's maximum power gives between readings

class EnergyConfirmationTest : public ::testing::Test {
  protected:
    EnergyConfirmationTest() {
        h.inst.config = nominal_config();
        h.inst.params.meter_constant = 1200;
        rn8209_emu_poke(h.emu, chip_address(RN8209_REG_METER_STATUS),
                        0);  // METER_STATUS: forward, not busy
        rn8209_set_energy_confirmation(&h.inst, kMaxPulses);
        counter(1000);
        h.inst.active_first_read = 1;
        EXPECT_TRUE(rn8209_calc_active_energy(&h.inst));  // the reference reading
    }

    void counter(uint32_t value) { rn8209_emu_poke(h.emu, kActiveEnergy, value); }
    uint32_t forward_pulses() const { return h.inst.record.pulses[0].forward_active; }
    size_t counter_reads() const {
        size_t n = 0;
        for (const auto &frame : h.frames_written)
            n += frame == read_frame(RN8209_REG_ACTIVE_ENERGY) ? 1 : 0;
        return n;
    }

    DriverHarness h;
    ReplyScript script{h.inst};
};

TEST_F(EnergyConfirmationTest, APlausibleIncrementIsTakenWithOneRead) {
    counter(1050);
    h.frames_written.clear();
    ASSERT_TRUE(rn8209_calc_active_energy(&h.inst));
    EXPECT_EQ(forward_pulses(), 50u);
    EXPECT_EQ(counter_reads(), 1u);
}

TEST_F(EnergyConfirmationTest, ACorruptedReadingThatPassedItsChecksumIsReplacedByTheSecond) {
    counter(1050);
    script.answer(RN8209_REG_ACTIVE_ENERGY, 0x801050);  // a valid frame with a wrong value
    h.frames_written.clear();
    ASSERT_TRUE(rn8209_calc_active_energy(&h.inst));
    EXPECT_EQ(forward_pulses(), 50u);
    EXPECT_EQ(counter_reads(), 2u);
}

TEST_F(EnergyConfirmationTest, ALargeIncrementThatASecondReadingConfirmsIsTaken) {
    counter(1000 + 5000);  // a long pause between two rotations
    ASSERT_TRUE(rn8209_calc_active_energy(&h.inst));
    EXPECT_EQ(forward_pulses(), 5000u);
}

TEST_F(EnergyConfirmationTest, TwoImplausibleReadingsThatDisagreeChangeNothing) {
    counter(1050);
    script.answer(RN8209_REG_ACTIVE_ENERGY, 0x801050);
    script.answer(RN8209_REG_ACTIVE_ENERGY, 0x401050);
    EXPECT_FALSE(rn8209_calc_active_energy(&h.inst));
    EXPECT_EQ(forward_pulses(), 0u);
    ASSERT_TRUE(rn8209_calc_active_energy(&h.inst)) << "the reference stayed at 1000";
    EXPECT_EQ(forward_pulses(), 50u);
}

TEST_F(EnergyConfirmationTest, SwitchedOffEveryReadingIsTakenAsItIs) {
    rn8209_set_energy_confirmation(&h.inst, 0);
    counter(1050);
    script.answer(RN8209_REG_ACTIVE_ENERGY, 0x801050);
    ASSERT_TRUE(rn8209_calc_active_energy(&h.inst));
    EXPECT_EQ(forward_pulses(), 0x801050u - 1000u) << "what the confirmation removes";
}

}  // namespace
}  // namespace rn8209_test
