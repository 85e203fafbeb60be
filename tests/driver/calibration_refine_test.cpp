// The second pass on a calibrated, started chip: a refine measures with the correction in place,
// programs the sum, keeps the chip's new checksum as the supervision's reference, and
// rn8209_calibration_store_params keeps the refined block over a restart without touching the
// energy. Refusals leave the correction in place; wrong states send nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/rn8209_driver.h"
#include "driver_harness.h"
#include "support/chip_frames.h"
#include "support/chip_register_map.h"

namespace {

using rn8209_test::chip_address;
using rn8209_test::DriverHarness;
using rn8209_test::kWriteFlag;

// The second copy of the parameter block is read back at two sectors, byte 8192.
constexpr uint32_t kSector = 4096;

// The calibration calls take volts, amps and watts as whole ten-thousandths: 0.25 A becomes 2500
// and 220 V becomes 2200000. Rounding keeps a product that lands just below a whole number from
// losing a count.
uint32_t scaled(double value) {
    return static_cast<uint32_t>(std::lround(value * 10000.0));
}

// The rotation's tariff step fails without a hook, so the energy test could not run its cycles
// without this one.
uint32_t tariff_one(rn8209_t *) {
    return 1;
}

// A front end whose large power offset spoils the first pass's phase measurement.
rn8209_emu_front_end_t offset_front_end() {
    rn8209_emu_front_end_t fe = rn8209_emu_nominal_front_end();
    // 2.0 degrees stays under the 2.54 the phase register can correct, so a refine has room to
    // succeed.
    fe.phase_error_a_deg = 2.0;
    // SetUp measures the phase before the offset is calibrated, so this offset is still in the
    // reading and is taken for phase error. That leaves the second pass something to correct.
    fe.power_offset_a = 32000;
    fe.reactive_offset = -30000;
    fe.reactive_phase_error_rad = 0.004;
    return fe;
}

// Takes a chip through the whole one-pass calibration and a restart, so that each test begins in
// the ready state with a stored block and a known remaining phase error.
class RefineOnAStartedChip : public testing::Test {
  protected:
    void SetUp() override {
        const rn8209_emu_front_end_t fe = offset_front_end();
        rn8209_emu_set_front_end(h.emu, &fe);
        h.inst.get_tariff = &tariff_one;
        // Start-up has to fail here, before a calibration has stored a block; the same call
        // succeeds at the end of SetUp.
        ASSERT_FALSE(rn8209_init(&h.inst, &config));
        ASSERT_TRUE(rn8209_calibration_init(&h.inst));
        apply(0.0, 0.0);
        ASSERT_TRUE(rn8209_calibration_one_phase_config_param(&h.inst, scaled(5.0), 3200));
        apply(5.0, 0.0);
        ASSERT_TRUE(
            rn8209_calibration_one_phase_active_power_gain(&h.inst, 0, scaled(220.0), scaled(5.0)));
        // At 60 degrees the true power is 220 V * 5 A * 0.5 = 550 W, the reference passed to the
        // phase step. Phase error shows strongly here, while at unity power factor it hardly
        // changes the power.
        apply(5.0, 60.0);
        ASSERT_TRUE(rn8209_calibration_one_phase_active_power_phase(&h.inst, 0, scaled(550.0)));
        // 220 V * 0.25 A gives the 55 W reference. A fixed offset weighs twenty times more against
        // this load than against 5 A at unity power factor.
        apply(0.25, 0.0);
        ASSERT_TRUE(rn8209_calibration_one_phase_active_power_offset(&h.inst, 0, scaled(55.0)));
        ASSERT_TRUE(rn8209_calibration_finish(&h.inst));
        ASSERT_TRUE(rn8209_init(&h.inst, &config));
        ASSERT_EQ(h.inst.state, RN8209_STATE_READY);
    }

    // Voltage and frequency stay at 220 V and 50 Hz. A positive angle is an inductive load.
    void apply(double amps, double phi_deg) {
        const rn8209_emu_operating_point_t op{220.0, amps, 0.0, phi_deg, 50.0};
        rn8209_emu_set_operating_point(h.emu, &op);
    }

    // Active power error at 5 A and PF 0.5L, in percent, as the meter reads it.
    double half_pf_error_percent() {
        // The load stays at this point after the return, so a caller that needs another one has to
        // apply it again.
        apply(5.0, 60.0);
        EXPECT_TRUE(rn8209_calc_active_power(&h.inst));
        return (h.inst.active_power - 550.0) / 550.0 * 100.0;
    }

    DriverHarness h;
    rn8209_config_t config = rn8209_test::nominal_config();
};

TEST_F(RefineOnAStartedChip, SecondPassCorrectsThePhaseAndKeepsTheChecksumAndBlockInStep) {
    const double first_pass = half_pf_error_percent();
    const uint8_t first_phase = h.inst.params.active_power_phase_a;
    // From here the log holds only what the refine sends, which the write counts below depend on.
    h.frames_written.clear();

    apply(5.0, 60.0);
    ASSERT_TRUE(rn8209_calibration_refine_active_power_phase(&h.inst, 0, scaled(550.0)));
    apply(0.25, 0.0);
    ASSERT_TRUE(rn8209_calibration_refine_active_power_offset(&h.inst, 0, scaled(55.0)));
    const double second_pass = half_pf_error_percent();
    std::printf("PF 0.5L at Ib: %+.4f %% after one pass, %+.4f %% after the second\n", first_pass,
                second_pass);
    // Guards the test itself: had the first pass left almost no error, the limit on the second
    // would prove nothing.
    EXPECT_GT(std::abs(first_pass), 0.1);
    EXPECT_LT(std::abs(second_pass), 0.05);

    // The register is refined from what was in place, never cleared first.
    const std::vector<uint32_t> phase_writes = h.writes_to(RN8209_REG_ACTIVE_POWER_PHASE_A);
    // Clearing the register before measuring would show up as a second write.
    ASSERT_EQ(phase_writes.size(), 1u);
    EXPECT_NE(phase_writes[0], first_phase);
    EXPECT_EQ(h.inst.params.active_power_phase_a, phase_writes[0]);
    // The frame sent, the block in memory and the chip's register must all hold the same value.
    EXPECT_EQ(rn8209_emu_peek(h.emu, chip_address(RN8209_REG_ACTIVE_POWER_PHASE_A)),
              phase_writes[0]);
    EXPECT_EQ(h.writes_to(RN8209_REG_ACTIVE_POWER_OFFSET_A).size(), 1u);

    // The supervision compares against the refined chip, so it finds nothing wrong.
    EXPECT_EQ(h.inst.state, RN8209_STATE_READY);
    EXPECT_TRUE(rn8209_check_checksum(&h.inst));

    // Without storing, a restart programs the first pass again.
    const rn8209_param_block_t refined = h.inst.params;
    // Start-up loads the block from flash over the one in memory, which is why the refined block
    // was copied first.
    ASSERT_TRUE(rn8209_init(&h.inst, &config));
    EXPECT_EQ(h.inst.params.active_power_phase_a, first_phase);
    // The store takes the block from the instance, so the refined one has to be put back before
    // it.
    h.inst.params = refined;
    ASSERT_TRUE(rn8209_calibration_store_params(&h.inst));
    ASSERT_TRUE(rn8209_init(&h.inst, &config));
    // Everything but the check byte, which the store seals anew.
    EXPECT_EQ(std::memcmp(&h.inst.params, &refined, offsetof(rn8209_param_block_t, check_byte)), 0);
    // Measures again to show that the restart programmed the refined values into the chip and did
    // not merely load them.
    EXPECT_LT(std::abs(half_pf_error_percent()), 0.05);
}

TEST_F(RefineOnAStartedChip, StoringTheBlockKeepsTheEnergy) {
    apply(5.0, 0.0);
    // Seventeen steps make one full rotation; this first one gives the energy counters their
    // reference readings.
    for (uint64_t step = 0; step < 17; ++step)
        ASSERT_TRUE(rn8209_calc_cycle(&h.inst, step));
    // One hour at 220 V and 5 A is 1.1 kWh, enough for the check below that more than 1 was
    // counted. The second rotation picks it up.
    kernel_clock_advance_ns(3600ull * 1000000000ull);
    for (uint64_t step = 17; step < 34; ++step)
        ASSERT_TRUE(rn8209_calc_cycle(&h.inst, step));
    // A restart reloads the pulse record from flash, so energy that was not saved would be lost
    // whatever the store does.
    ASSERT_TRUE(rn8209_save_pulse_cnt(&h.inst));
    float before = 0.0f;
    ASSERT_TRUE(rn8209_get_phase_a_forward_active_energy(&h.inst, &before));
    ASSERT_GT(before, 1.0f);

    ASSERT_TRUE(rn8209_calibration_store_params(&h.inst));
    ASSERT_TRUE(rn8209_init(&h.inst, &config));
    float after = 0.0f;
    ASSERT_TRUE(rn8209_get_phase_a_forward_active_energy(&h.inst, &after));
    // Both values come from the same whole pulse count, so exact equality holds for the floats.
    EXPECT_EQ(after, before);
}

TEST_F(RefineOnAStartedChip, AFailedCopyLeavesTheOtherForStartUpToRepairFrom) {
    const rn8209_param_block_t stored = h.inst.params;
    // The block to store must differ from the one in flash, or an overwritten copy B would look
    // untouched.
    h.inst.params.active_power_phase_a = static_cast<uint8_t>(stored.active_power_phase_a + 3);
    h.flash_ops_left = 1;  // the erase of copy A, then the flash fails
    EXPECT_FALSE(rn8209_calibration_store_params(&h.inst));
    // Lifts the limit, so that start-up can repair copy A.
    h.flash_ops_left = -1;
    std::vector<uint8_t> copy_b(sizeof stored);
    flash_read(&h.flash, 2 * kSector, copy_b.data(), static_cast<uint32_t>(copy_b.size()));
    EXPECT_EQ(std::memcmp(copy_b.data(), &stored, sizeof stored), 0);

    ASSERT_TRUE(rn8209_init(&h.inst, &config));
    // The unsaved change of 3 is gone as well: the block comes from copy B, not from memory.
    EXPECT_EQ(std::memcmp(&h.inst.params, &stored, sizeof stored), 0);
}

TEST_F(RefineOnAStartedChip, ACorrectionBeyondTheRegisterLeavesTheOneInPlace) {
    // The bench's phase grows by 0.6 degrees: 2.6 in all, beyond the register's 2.54.
    rn8209_emu_front_end_t fe = offset_front_end();
    fe.phase_error_a_deg = 2.6;
    rn8209_emu_set_front_end(h.emu, &fe);
    const rn8209_param_block_t before = h.inst.params;
    h.frames_written.clear();

    apply(5.0, 60.0);
    EXPECT_FALSE(rn8209_calibration_refine_active_power_phase(&h.inst, 0, scaled(550.0)));

    rn8209_calibration_error_t error{};
    ASSERT_TRUE(rn8209_calibration_last_error(&h.inst, &error));
    EXPECT_EQ(error.reg, static_cast<uint32_t>(RN8209_REG_ACTIVE_POWER_PHASE_A));
    // The register's 127 steps cover 2.54 degrees, 0.02 each, so 2.6 degrees needs about 130.
    EXPECT_GT(error.needed, 127.0f);
    EXPECT_EQ(error.maximum, 127);
    EXPECT_TRUE(h.writes_to(RN8209_REG_ACTIVE_POWER_PHASE_A).empty());
    EXPECT_EQ(rn8209_emu_peek(h.emu, chip_address(RN8209_REG_ACTIVE_POWER_PHASE_A)),
              before.active_power_phase_a);
    // Compares the whole block, check byte included, so a refusal may not even reseal it.
    EXPECT_EQ(std::memcmp(&before, &h.inst.params, sizeof before), 0);
    // A refused correction is no chip fault, and the meter goes on measuring.
    EXPECT_EQ(h.inst.state, RN8209_STATE_READY);
}

TEST_F(RefineOnAStartedChip, NothingIsSentOutsideACalibrationOrAReadyChip) {
    for (uint32_t state : {RN8209_STATE_IDLE, RN8209_STATE_PARAM_BAD, RN8209_STATE_REG_ERROR,
                           RN8209_STATE_PULSE_ERROR}) {
        SCOPED_TRACE(state);
        h.inst.state = state;
        // Both logs are emptied for each state, so a frame or flash operation found below belongs
        // to these calls.
        h.frames_written.clear();
        h.flash_ops.clear();
        EXPECT_FALSE(rn8209_calibration_refine_active_power_phase(&h.inst, 0, scaled(550.0)));
        EXPECT_FALSE(rn8209_calibration_refine_reactive_power_phase(&h.inst, 0, scaled(550.0)));
        EXPECT_FALSE(rn8209_calibration_refine_active_power_offset(&h.inst, 0, scaled(55.0)));
        EXPECT_FALSE(rn8209_calibration_refine_reactive_power_offset(&h.inst, 0, scaled(55.0)));
        EXPECT_FALSE(rn8209_calibration_store_params(&h.inst));
        EXPECT_TRUE(h.frames_written.empty());
        EXPECT_TRUE(h.flash_ops.empty());
    }
    // With the state valid again, the refusals below can only come from the arguments: a null
    // instance or a reference power of zero.
    h.inst.state = RN8209_STATE_READY;
    EXPECT_FALSE(rn8209_calibration_refine_active_power_phase(nullptr, 0, scaled(550.0)));
    EXPECT_FALSE(rn8209_calibration_refine_active_power_offset(&h.inst, 0, 0));
    EXPECT_FALSE(rn8209_calibration_store_params(nullptr));
}

}  // namespace
