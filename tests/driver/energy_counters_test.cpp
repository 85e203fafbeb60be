// The energy calls of the embedding system: the counters with their energy, the exact BCD of an
// amount, counters put back after a restart or a calibration, the checksum kept after a wanted
// write, an instance taken out of service, and an aborted calibration's block put back.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "driver_harness.h"
#include "flash_records.h"
#include "support/case_name.h"
#include "support/chip_register_map.h"

namespace rn8209_test {
namespace {

constexpr uint16_t kMeterConstant = 3200;
constexpr uint8_t kActiveEnergy = chip_address(RN8209_REG_ACTIVE_ENERGY);
constexpr uint8_t kReactiveEnergy = chip_address(RN8209_REG_REACTIVE_ENERGY);

uint32_t tariff_one(rn8209_t * /*inst*/) {
    return 1;
}

// A started meter on a calibrated flash whose newest record counts 40 forward active pulses
// (and 120 reverse reactive ones in tariff 1); the test sets the chip's counters.
class EnergyCountersTest : public ::testing::Test {
  protected:
    EnergyCountersTest() {
        put_block(h, kParamCopyA, sealed_block(kMeterConstant));
        put_block(h, kParamCopyB, sealed_block(kMeterConstant));
        lay_ring(h, 40);
        EXPECT_TRUE(start());  // no load on the chip: forward, and no pulses of its own
        h.inst.get_tariff = tariff_one;
    }
    ~EnergyCountersTest() override { release_bitmap(h.inst); }

    bool start() {
        const rn8209_config_t config = nominal_config();
        return rn8209_init(&h.inst, &config);
    }
    // The chip's counters as the next readings will see them.
    void chip_counters(uint32_t active, uint32_t reactive) {
        rn8209_emu_poke(h.emu, kActiveEnergy, active);
        rn8209_emu_poke(h.emu, kReactiveEnergy, reactive);
    }
    void read_counters() {
        ASSERT_TRUE(rn8209_update_tariff(&h.inst));
        ASSERT_TRUE(rn8209_calc_active_energy(&h.inst));
        ASSERT_TRUE(rn8209_calc_reactive_energy(&h.inst));
    }
    rn8209_energy_counters_t counters() const {
        rn8209_energy_counters_t c{};
        EXPECT_TRUE(rn8209_get_energy_counters(&h.inst, &c));
        return c;
    }

    DriverHarness h;
};

TEST_F(EnergyCountersTest, CountersAndTheirEnergyComeFromOneQuotientForEveryBlock) {
    const rn8209_energy_counters_t c = counters();
    EXPECT_EQ(c.meter_constant, kMeterConstant);
    EXPECT_EQ(c.pulses[0].forward_active, 40u);
    EXPECT_EQ(c.pulses[1].reverse_reactive, 120u);
    EXPECT_DOUBLE_EQ(c.amounts[0].forward_active, 40.0 / kMeterConstant);
    // No step has run: tariff 1's block is worked out from its counters all the same.
    EXPECT_DOUBLE_EQ(c.amounts[1].reverse_reactive, 120.0 / kMeterConstant);
    EXPECT_EQ(h.inst.energy[1].reverse_reactive, 0.0f);

    h.inst.params.meter_constant = 0;  // uncalibrated: no finite quotient
    const rn8209_energy_counters_t none = counters();
    EXPECT_EQ(none.pulses[0].forward_active, 40u);
    EXPECT_EQ(none.amounts[0].forward_active, 0.0);
}

TEST(EnergyCountersBeforeALoadTest, AreRefused) {
    DriverHarness h;
    rn8209_energy_counters_t c{};
    c.meter_constant = 77;
    EXPECT_FALSE(rn8209_get_energy_counters(&h.inst, &c));
    EXPECT_EQ(c.meter_constant, 77u);
    EXPECT_FALSE(rn8209_get_energy_counters(nullptr, &c));
    EXPECT_FALSE(rn8209_get_energy_counters(&h.inst, nullptr));
}

struct BcdCase {
    const char *name;
    uint32_t pulses;
    uint16_t meter_constant;
    uint8_t decimals;
    uint8_t n;
    bool ok;
    std::array<uint8_t, 4> bytes;  // the first n
};

void PrintTo(const BcdCase &c, std::ostream *os) {
    *os << c.name;
}

const BcdCase kBcdCases[] = {
    // 5440 / 3200 = 1.7 exactly; 1.7 has no exact binary form, the digits are still 17000.
    {"ExactQuotientOfAnInexactDouble", 5440, 3200, 4, 3, true, {0x00, 0x70, 0x01}},
    {"TruncatedNotRounded", 5119, 3200, 2, 2, true, {0x59, 0x01}},
    // 12345678.9 kWh would need more digits than single precision carries.
    {"BeyondSinglePrecision", 123456789, 10, 0, 4, true, {0x78, 0x56, 0x34, 0x12}},
    {"UncalibratedIsZero", 5000, 0, 2, 2, true, {0x00, 0x00}},
    {"TooLargeForTheBytes", 3200 * 100, 3200, 2, 2, false, {0x00, 0x00}},
    {"ProductBeyond32Bits", 0xFFFFFFFF, 1, 9, 4, false, {0x00, 0x00, 0x00, 0x00}},
    {"BadByteCount", 3200, 3200, 0, 5, false, {0x00, 0x00, 0x00, 0x00}},
};

class EnergyBcdTest : public ::testing::TestWithParam<BcdCase> {};

TEST_P(EnergyBcdTest, DigitsOfTheExactQuotient) {
    const BcdCase &c = GetParam();
    std::array<uint8_t, 5> out{};
    out.fill(0xEE);
    EXPECT_EQ(rn8209_energy_to_bcd(c.pulses, c.meter_constant, c.decimals, out.data(), c.n), c.ok);
    for (uint8_t i = 0; i < c.n && i < c.bytes.size(); ++i)
        EXPECT_EQ(out[i], c.bytes[i]) << "byte " << int{i};
}

INSTANTIATE_TEST_SUITE_P(Table, EnergyBcdTest, ::testing::ValuesIn(kBcdCases),
                         rn8209_test::CaseName());

TEST(EnergyBcdRefusalTest, TooManyDecimalsOrNoOutputTouchNothing) {
    std::array<uint8_t, 2> out{0xEE, 0xEE};
    EXPECT_FALSE(rn8209_energy_to_bcd(1, 1, 10, out.data(), 2));
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_FALSE(rn8209_energy_to_bcd(1, 1, 0, nullptr, 2));
}

// Counters counted since the last save, carried over a restart of the instance (the chip not
// reset): the restore puts them back, the next readings add what the chip counted meanwhile, and
// the first save after the restart writes them.
TEST_F(EnergyCountersTest, RestoreAfterARestartGoesOnFromTheChipsLastReadings) {
    chip_counters(1000, 500);
    read_counters();  // the references
    chip_counters(1100, 530);
    read_counters();
    const rn8209_energy_counters_t carried = counters();
    ASSERT_EQ(carried.pulses[0].forward_active, 140u);

    ASSERT_TRUE(start());  // reloads the flash's record: the 100 pulses were never saved
    ASSERT_EQ(h.inst.record.pulses[0].forward_active, 40u);
    chip_counters(1300, 560);  // counted while the instance was restarting
    ASSERT_TRUE(rn8209_restore_pulse_counts(&h.inst, carried.pulses, true));
    EXPECT_FLOAT_EQ(h.inst.energy[1].forward_active, 100.0f / kMeterConstant);
    read_counters();
    EXPECT_EQ(h.inst.record.pulses[0].forward_active, 340u);
    EXPECT_EQ(h.inst.record.pulses[0].quadrant_reactive[0], 60u);
    EXPECT_EQ(h.inst.record.pulses[1].forward_active, 300u);

    ASSERT_TRUE(rn8209_save_pulse_cnt(&h.inst));
    EXPECT_EQ(read_slot(h, 40).pulses[0].forward_active, 340u);
}

// A save's counters with the readings they go with, carried into a new instance (another process)
// while the chip counted on: the new instance counts on from those readings, once.
TEST_F(EnergyCountersTest, ReadingsKeptBesideASaveLetAnotherInstanceCountOn) {
    chip_counters(1000, 500);
    read_counters();
    chip_counters(1100, 530);
    read_counters();
    ASSERT_TRUE(rn8209_save_pulse_cnt(&h.inst));  // the first save takes its baseline
    chip_counters(1150, 540);
    read_counters();
    ASSERT_TRUE(rn8209_save_pulse_cnt(&h.inst));
    rn8209_counter_readings_t kept{};
    ASSERT_TRUE(rn8209_get_counter_readings(&h.inst, &kept));
    EXPECT_EQ(kept.active.last_reading, 1150u);
    EXPECT_EQ(kept.reactive.last_reading, 540u);
    const rn8209_energy_counters_t saved = counters();
    ASSERT_EQ(saved.pulses[0].forward_active, 190u);

    release_bitmap(h.inst);
    DriverHarness::bind(h.inst);  // a new process: an instance that never read the chip
    h.inst.get_tariff = tariff_one;
    ASSERT_TRUE(start());
    ASSERT_EQ(h.inst.record.pulses[0].forward_active, 190u) << "the saved record";
    chip_counters(1400, 600);  // counted while no process ran
    ASSERT_TRUE(rn8209_set_counter_readings(&h.inst, &kept));
    ASSERT_TRUE(rn8209_restore_pulse_counts(&h.inst, h.inst.record.pulses, true));
    read_counters();
    EXPECT_EQ(h.inst.record.pulses[0].forward_active, 440u);
    EXPECT_EQ(h.inst.record.pulses[0].quadrant_reactive[0], 100u);
    chip_counters(1401, 600);
    read_counters();
    EXPECT_EQ(h.inst.record.pulses[0].forward_active, 441u) << "counted once";
    EXPECT_FALSE(rn8209_get_counter_readings(nullptr, &kept));
    EXPECT_FALSE(rn8209_set_counter_readings(&h.inst, nullptr));
}

TEST_F(EnergyCountersTest, RestoreAfterAResetOrACalibrationOnlyTakesNewReferences) {
    chip_counters(1000, 500);
    read_counters();
    chip_counters(1100, 530);
    read_counters();
    const rn8209_energy_counters_t carried = counters();
    ASSERT_TRUE(start());
    chip_counters(7, 3);  // a reset chip counts from zero under default settings
    ASSERT_TRUE(rn8209_restore_pulse_counts(&h.inst, carried.pulses, false));
    read_counters();
    EXPECT_EQ(h.inst.record.pulses[0].forward_active, 140u);
    chip_counters(17, 3);
    read_counters();
    EXPECT_EQ(h.inst.record.pulses[0].forward_active, 150u);
}

TEST_F(EnergyCountersTest, RestoreOnAnInstanceThatNeverReadTheChipTakesReferences) {
    rn8209_pulse_counts_t kept[RN8209_TARIFF_BLOCKS]{};
    kept[0].forward_active = 500;
    chip_counters(9000, 9000);
    ASSERT_TRUE(rn8209_restore_pulse_counts(&h.inst, kept, true));
    read_counters();
    EXPECT_EQ(h.inst.record.pulses[0].forward_active, 500u);
}

TEST_F(EnergyCountersTest, RestoreRunsOnlyWhenReady) {
    rn8209_pulse_counts_t kept[RN8209_TARIFF_BLOCKS]{};
    kept[0].forward_active = 500;
    h.inst.state = RN8209_STATE_REG_ERROR;
    EXPECT_FALSE(rn8209_restore_pulse_counts(&h.inst, kept, false));
    EXPECT_EQ(h.inst.record.pulses[0].forward_active, 40u);
    EXPECT_FALSE(rn8209_restore_pulse_counts(nullptr, kept, false));
}

TEST_F(EnergyCountersTest, StopTakesTheInstanceOutOfServiceAndKeepsItsCounters) {
    rn8209_stop(&h.inst);
    EXPECT_EQ(h.inst.state, RN8209_STATE_IDLE);
    EXPECT_FALSE(rn8209_calc_cycle(&h.inst, 0));
    h.inst.record.pulses[0].forward_active = 41;
    EXPECT_FALSE(rn8209_save_pulse_cnt(&h.inst));
    EXPECT_EQ(counters().pulses[0].forward_active, 41u);
    rn8209_stop(nullptr);
    EXPECT_TRUE(start());
}

TEST_F(EnergyCountersTest, AWantedRegisterWriteKeepsTheChecksumCheckPassing) {
    const auto write_gain = [&](uint32_t gain) {
        return rn8209_write_register_by_name(&h.inst, RN8209_REG_ACTIVE_POWER_GAIN_A,
                                             reinterpret_cast<const uint8_t *>(&gain));
    };
    ASSERT_TRUE(write_gain(0x0123));
    h.delays.clear();
    // The chip computes its new checksum for 300 ms: one pause of 350 ms, then it is kept.
    ASSERT_TRUE(rn8209_keep_checksum(&h.inst));
    EXPECT_EQ(h.delays, std::vector<uint16_t>{350});
    EXPECT_TRUE(rn8209_check_checksum(&h.inst));

    ASSERT_TRUE(write_gain(0x0124));
    kernel_clock_advance_ns(1'000'000'000);  // computed
    EXPECT_FALSE(rn8209_check_checksum(&h.inst)) << "without keeping it, the write is a fault";
    rn8209_emu_set_checksum_busy_ms(h.emu, 100000);
    ASSERT_TRUE(write_gain(0x0125));
    const uint16_t before = h.inst.checksum;
    EXPECT_FALSE(rn8209_keep_checksum(&h.inst));  // still computing after ten reads
    EXPECT_EQ(h.inst.checksum, before);
    EXPECT_FALSE(rn8209_keep_checksum(nullptr));
}

TEST_F(EnergyCountersTest, AnAbortedCalibrationStoresTheBlockKeptFromBefore) {
    const rn8209_param_block_t before = h.inst.params;
    EXPECT_FALSE(rn8209_calibration_restore_params(&h.inst, &before));  // not calibrating
    ASSERT_TRUE(rn8209_calibration_init(&h.inst));
    ASSERT_EQ(h.inst.params.meter_constant, 0u);
    ASSERT_TRUE(rn8209_calibration_restore_params(&h.inst, &before));
    // Closing programs back what opening cleared: the chip computes its checksum for 300 ms,
    // longer than five reads take on this link (no time per frame). They are followed by
    // start-up's pauses until it is ready.
    h.delays.clear();
    ASSERT_TRUE(rn8209_calibration_finish(&h.inst));
    EXPECT_EQ(h.delays, std::vector<uint16_t>{350});
    ASSERT_TRUE(start());
    EXPECT_EQ(std::memcmp(&h.inst.params, &before, sizeof before), 0);
    EXPECT_FALSE(rn8209_calibration_restore_params(nullptr, &before));
}

}  // namespace
}  // namespace rn8209_test
