// The sampling rotation: table order and names, index wrap, state gating and failing steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "driver_harness.h"
#include "flash_records.h"
#include "support/chip_register_map.h"

namespace rn8209_test {
namespace {

// Differs from the 0 that the wrap test presets, so a 3 in the instance shows that the tariff step
// ran.
uint32_t tariff_three(rn8209_t *) {
    return 3;
}

// An empty list means that the step works from values already in the instance and sends no read
// command.
struct Row {
    const char *name;
    std::vector<rn8209_reg_id_t> reads;
};

// The position in this table is the rotation index, so the order matters as much as the content.
// Names are compared character for character with the driver's table and must keep its spelling.
// The two energy steps read their counter first and then the meter status.
const std::vector<Row> &expected_rows() {
    static const std::vector<Row> kRows = {
        {"current", {RN8209_REG_CURRENT_RMS_A}},
        {"voltage", {RN8209_REG_VOLTAGE_RMS}},
        {"frequency", {RN8209_REG_FREQUENCY}},
        {"active power", {RN8209_REG_ACTIVE_POWER_A}},
        {"reactive power", {RN8209_REG_REACTIVE_POWER}},
        {"apparent power", {}},
        {"read flag reg", {RN8209_REG_INT_FLAG}},
        {"updata reactive quadrant", {}},
        {"update tariff", {}},
        {"power factor", {}},
        {"active energy", {RN8209_REG_ACTIVE_ENERGY, RN8209_REG_METER_STATUS}},
        {"reactive energy", {RN8209_REG_REACTIVE_ENERGY, RN8209_REG_METER_STATUS}},
        {"total_active_energy", {}},
        {"total_reactive_energy", {}},
        {"combined_active_energy", {}},
        {"combined_reactive_energy_1", {}},
        {"combined_reactive_energy_2", {}},
    };
    return kRows;
}

// Puts the instance into the ready state by hand, without start-up or flash, so the frame log
// holds only what the steps send.
class CycleTest : public ::testing::Test {
  protected:
    CycleTest() {
        h.inst.config = nominal_config();
        h.inst.params = sealed_block();
        h.inst.state = RN8209_STATE_READY;
        h.inst.get_tariff = tariff_three;
    }

    // Addresses of the read commands sent since the last call.
    std::vector<uint8_t> take_reads() {
        std::vector<uint8_t> out;
        // A read command is the register address alone, one byte; longer frames are left out.
        for (const auto &frame : h.frames_written)
            if (frame.size() == 1)
                out.push_back(frame[0]);
        // Emptying the log makes each call report only the reads since the one before.
        h.frames_written.clear();
        return out;
    }

    static std::vector<uint8_t> addresses(const std::vector<rn8209_reg_id_t> &ids) {
        std::vector<uint8_t> out;
        for (rn8209_reg_id_t id : ids)
            out.push_back(chip_address(id));
        return out;
    }

    DriverHarness h;
};

TEST_F(CycleTest, TableHoldsTheSeventeenNamedSteps) {
    // Must stop the test on a mismatch, because the loop indexes the driver's table by the
    // expected size.
    ASSERT_EQ(rn8209_calc_functions_count, expected_rows().size());
    for (size_t i = 0; i < expected_rows().size(); ++i)
        EXPECT_EQ(std::string(rn8209_calc_functions[i].name), expected_rows()[i].name) << i;
}

TEST_F(CycleTest, EachIndexRunsItsRowAndTouchesOnlyItsRegisters) {
    // Two full rotations, indexes 0 to 33, so each row also runs once after the wrap.
    for (size_t index = 0; index < 2 * rn8209_calc_functions_count; ++index) {
        const Row &row = expected_rows()[index % 17];
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(rn8209_calc_cycle(&h.inst, index));
        EXPECT_EQ(h.inst.state, RN8209_STATE_READY);
        // Equality covers order and repeats too, and a row without reads must send none.
        EXPECT_EQ(take_reads(), addresses(row.reads));
    }
    EXPECT_EQ(h.inst.tariff, 3u);
}

TEST_F(CycleTest, IndexWrapsModuloTheRowCount) {
    struct Case {
        uint64_t index;
        size_t row;
    };
    // 25 is 17 + 8 and 28 is 17 + 11. The largest 64-bit index is a multiple of 17, since 2^64
    // leaves remainder 1, so it lands on row 0.
    for (const Case c :
         {Case{17, 0}, Case{25, 8}, Case{28, 11}, Case{std::numeric_limits<uint64_t>::max(), 0}}) {
        SCOPED_TRACE(c.index);
        // Reset for each case, so that a tariff of 3 can only come from this call, and only row 8
        // sets it.
        h.inst.tariff = 0;
        ASSERT_TRUE(rn8209_calc_cycle(&h.inst, c.index));
        EXPECT_EQ(take_reads(), addresses(expected_rows()[c.row].reads));
        EXPECT_EQ(h.inst.tariff, c.row == 8 ? 3u : 0u);
    }
}

TEST_F(CycleTest, RunsOnlyWhileCalibratingOrReady) {
    for (uint32_t state : {RN8209_STATE_IDLE, RN8209_STATE_PARAM_BAD, RN8209_STATE_REG_ERROR,
                           RN8209_STATE_PULSE_ERROR}) {
        SCOPED_TRACE(state);
        h.inst.state = state;
        EXPECT_FALSE(rn8209_calc_cycle(&h.inst, 0));
        EXPECT_TRUE(take_reads().empty());
        EXPECT_EQ(h.inst.state, state);
    }
    // Row 1 runs during a calibration as it does when ready, and the step leaves the state as it
    // was.
    h.inst.state = RN8209_STATE_CALIBRATING;
    EXPECT_TRUE(rn8209_calc_cycle(&h.inst, 1));
    EXPECT_EQ(take_reads(), addresses({RN8209_REG_VOLTAGE_RMS}));
    EXPECT_EQ(h.inst.state, RN8209_STATE_CALIBRATING);
}

TEST_F(CycleTest, FailingStepSetsRegisterErrorAndStopsTheRotation) {
    h.chip_connected = false;
    // The call returns true although the active energy step fails: the result says that a step was
    // run, and the failure shows only in the state. The next call is then refused with false.
    EXPECT_TRUE(rn8209_calc_cycle(&h.inst, 10));
    EXPECT_EQ(h.inst.state, RN8209_STATE_REG_ERROR);
    h.chip_connected = true;
    // Discards what the failed step sent, so the check below sees only the refused call.
    take_reads();
    EXPECT_FALSE(rn8209_calc_cycle(&h.inst, 11));
    EXPECT_TRUE(take_reads().empty());
}

TEST_F(CycleTest, MissingTariffHookFailsTheTariffStep) {
    h.inst.get_tariff = nullptr;
    // Rows 0 to 7 do not need the hook, so the error can be pinned on row 8.
    for (uint64_t index = 0; index < 8; ++index)
        ASSERT_TRUE(rn8209_calc_cycle(&h.inst, index));
    EXPECT_EQ(h.inst.state, RN8209_STATE_READY);
    EXPECT_TRUE(rn8209_calc_cycle(&h.inst, 8));
    EXPECT_EQ(h.inst.state, RN8209_STATE_REG_ERROR);
    EXPECT_EQ(h.inst.tariff, RN8209_TARIFF_NONE);
}

TEST_F(CycleTest, RotationFeedsEachStepTheValuesOfEarlierRows) {
    // At -60 degrees the active power is 230 * 5 * 0.5 = 575 W and the reactive power is about
    // -996 var, the signs that give quadrant 3.
    const rn8209_emu_operating_point_t op{230.0, 5.0, 0.0, -60.0, 50.0};  // capacitive
    rn8209_emu_set_operating_point(h.emu, &op);
    h.inst.params.power_coefficient =
        static_cast<float>(1.0 / ((0.2 / 220.0) * 2.0 * 0.001 * 8.0 * 2147483648.0));
    // One rotation in table order: current and voltage come before apparent power, both powers
    // before the quadrant, and active and apparent power before the power factor.
    for (uint64_t index = 0; index < 17; ++index)
        ASSERT_TRUE(rn8209_calc_cycle(&h.inst, index));
    ASSERT_EQ(h.inst.state, RN8209_STATE_READY);
    EXPECT_EQ(h.inst.quadrant, 3u);  // P > 0, Q < 0 from rows 3 and 4
    // Apparent power has no register read in its row, so it must equal the product of the values
    // stored by rows 0 and 1.
    EXPECT_FLOAT_EQ(h.inst.apparent_power, h.inst.voltage * h.inst.current);
    EXPECT_FLOAT_EQ(h.inst.power_factor, h.inst.active_power / h.inst.apparent_power);
    EXPECT_EQ(h.inst.tariff, 3u);
}

}  // namespace
}  // namespace rn8209_test
