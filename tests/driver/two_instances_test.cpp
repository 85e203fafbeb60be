// Two driver instances in one process, each on its own emulated chip and its own flash, driven
// step by step in turn: their energy, save baselines, restarts, gain references and calibration
// refusals stay apart. The hooks carry no context, so each chip has its own set of trampolines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "driver_harness.h"
#include "flash_records.h"
#include "pu/pu_mem_tracker.h"
#include "support/erased_flash.h"

namespace rn8209_test {
namespace {

// One chip with its flash, reached by hooks of its own: Chip<0> and Chip<1> share nothing.
template <int N>
class Chip {
  public:
    Chip() {
        emu_ = rn8209_emu_create();
        memory_ = erased_.flash.memory;
        flash_ops_ = 0;
    }
    ~Chip() {
        release_bitmap(inst);
        rn8209_emu_destroy(emu_);
    }
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    // A calibrated flash whose ring holds one record of `pulses` forward active pulses.
    void calibrate_flash(uint32_t pulses) {
        // H = 1: thousands of pulses per minute at a few amperes.
        const rn8209_param_block_t block = sealed_block(3200, 1);
        std::memcpy(memory_ + kParamCopyA, &block, sizeof block);
        std::memcpy(memory_ + kParamCopyB, &block, sizeof block);
        const rn8209_energy_record_t r = make_record(pulses);
        std::memcpy(memory_ + slot_address(0), &r, sizeof r);
        memory_[kBitmapA] = 0x7F;
        memory_[kBitmapB] = 0x7F;
    }
    void apply(double volts, double amperes) {
        const rn8209_emu_operating_point_t op{volts, amperes, 0.0, 0.0, 50.0};
        rn8209_emu_set_operating_point(emu_, &op);
    }
    // A fresh instance bound to this chip, started as the embedding system starts it.
    bool start(const rn8209_config_t &config) {
        release_bitmap(inst);
        DriverHarness::bind(inst);
        inst.delay_ms = &msleep_hook;
        inst.serial_read = &read_hook;
        inst.serial_write = &write_hook;
        inst.read_flash = &flash_read_hook;
        inst.write_flash = &flash_write_hook;
        inst.erase_flash = &flash_erase_hook;
        inst.get_tariff = &tariff_hook;
        if (!rn8209_init(&inst, &config))
            return false;
        return rn8209_save_pulse_cnt(&inst);  // the baseline
    }
    uint64_t pulses() const { return rn8209_emu_active_pulses(emu_); }
    static long flash_ops() { return flash_ops_; }

    rn8209_t inst{};

  private:
    static void msleep_hook(uint16_t ms) { msleep(ms); }
    static uint8_t write_hook(const uint8_t *buf, uint8_t count) {
        rn8209_emu_receive(emu_, buf, count, kernel_clock_ns());
        return count;
    }
    static uint8_t read_hook(uint8_t *buf, uint8_t count) {
        return static_cast<uint8_t>(rn8209_emu_transmit(emu_, buf, count, kernel_clock_ns()));
    }
    static int32_t flash_read_hook(uint32_t addr, uint8_t *buf, uint16_t len) {
        ++flash_ops_;
        std::memcpy(buf, memory_ + addr, len);
        return 0;
    }
    static int32_t flash_write_hook(uint32_t addr, const uint8_t *buf, uint16_t len) {
        ++flash_ops_;
        for (uint16_t i = 0; i < len; ++i)
            memory_[addr + i] &= buf[i];  // NOR: programming only clears bits
        return 0;
    }
    static int32_t flash_erase_hook(uint32_t addr) {
        ++flash_ops_;
        std::memset(memory_ + addr / kSectorSize * kSectorSize, 0xFF, kSectorSize);
        return 0;
    }
    static uint32_t tariff_hook(rn8209_t * /*inst*/) { return 1; }

    ErasedFlash erased_;
    static inline rn8209_emu_t *emu_ = nullptr;
    static inline uint8_t *memory_ = nullptr;
    static inline long flash_ops_ = 0;
};

class TwoInstancesTest : public ::testing::Test {
  protected:
    TwoInstancesTest() {
        kernel_clock_set_virtual(1);
        a.calibrate_flash(1000);
        b.calibrate_flash(50);
        a.apply(220.0, 5.0);
        b.apply(230.0, 2.0);
        config_b.syscon = (config_b.syscon & ~0x3u) | 0x3u;  // current gain 16 instead of 8
    }
    ~TwoInstancesTest() override { kernel_clock_set_virtual(0); }

    bool start_both() { return a.start(config_a) && b.start(config_b); }

    // Rotations of both instances, one step of each in turn, `seconds` of chip time apart.
    void rotate_both(int rotations, double seconds) {
        for (int r = 0; r < rotations; ++r) {
            kernel_clock_advance_ns(static_cast<uint64_t>(seconds * 1e9));
            for (uint64_t step = 0; step < rn8209_calc_functions_count; ++step) {
                ASSERT_TRUE(rn8209_calc_cycle(&a.inst, step));
                ASSERT_TRUE(rn8209_calc_cycle(&b.inst, step));
            }
            ASSERT_EQ(a.inst.state, RN8209_STATE_READY);
            ASSERT_EQ(b.inst.state, RN8209_STATE_READY);
        }
    }

    static uint32_t counted(const rn8209_t &inst) {
        rn8209_energy_counters_t c{};
        EXPECT_TRUE(rn8209_get_energy_counters(&inst, &c));
        return c.pulses[0].forward_active;
    }

    Chip<0> a;
    Chip<1> b;
    rn8209_config_t config_a = nominal_config();
    rn8209_config_t config_b = nominal_config();
};

TEST_F(TwoInstancesTest, EachCountsItsOwnChipsPulsesAndRestartsWithThem) {
    ASSERT_TRUE(start_both());
    rotate_both(1, 1.0);  // the first readings take the references
    const uint64_t a_base = a.pulses();
    const uint64_t b_base = b.pulses();
    rotate_both(30, 10.0);
    const uint64_t a_emitted = a.pulses() - a_base;
    const uint64_t b_emitted = b.pulses() - b_base;
    ASSERT_GT(a_emitted, 1000u);
    ASSERT_GT(b_emitted, 100u);
    ASSERT_NE(a_emitted, b_emitted);
    EXPECT_EQ(counted(a.inst), 1000u + a_emitted);
    EXPECT_EQ(counted(b.inst), 50u + b_emitted);
    EXPECT_EQ(a.inst.record.pulses[1].forward_active, a_emitted);  // tariff 1's block

    ASSERT_TRUE(rn8209_save_pulse_cnt(&a.inst));
    ASSERT_TRUE(rn8209_save_pulse_cnt(&b.inst));
    // Each instance compares with its own last save: A's unchanged save writes nothing although B
    // saved other counters since.
    const long a_ops = Chip<0>::flash_ops();
    ASSERT_TRUE(rn8209_save_pulse_cnt(&a.inst));
    EXPECT_EQ(Chip<0>::flash_ops(), a_ops);

    const uint32_t a_saved = counted(a.inst);
    const uint32_t b_saved = counted(b.inst);
    ASSERT_TRUE(start_both());
    EXPECT_EQ(counted(a.inst), a_saved);
    EXPECT_EQ(counted(b.inst), b_saved);
}

TEST_F(TwoInstancesTest, GainReferencesAndCalibrationRefusalsAreEachInstancesOwn) {
    ASSERT_TRUE(start_both());
    EXPECT_TRUE(rn8209_check_syscon(&a.inst));
    EXPECT_TRUE(rn8209_check_syscon(&b.inst)) << "B's gains are its own reference, not A's";
    EXPECT_EQ(b.inst.gain_current_a, 16u);
    EXPECT_TRUE(rn8209_check_syscon(&a.inst));

    // A's configuration calibration with unit channel factors needs a pulse constant beyond
    // 16 bits and is refused; B's next calibration call clears only B's record.
    a.inst.config.voltage_channel_factor = 1.0f;
    a.inst.config.current_channel_factor = 1.0f;
    ASSERT_TRUE(rn8209_calibration_init(&a.inst));
    EXPECT_FALSE(rn8209_calibration_one_phase_config_param(&a.inst, 50000, 3200));
    EXPECT_FALSE(rn8209_calibration_restore_params(&b.inst, &b.inst.params));  // not calibrating
    rn8209_calibration_error_t error{};
    EXPECT_FALSE(rn8209_calibration_last_error(&b.inst, &error));
    ASSERT_TRUE(rn8209_calibration_last_error(&a.inst, &error));
    EXPECT_EQ(error.reg, static_cast<uint32_t>(RN8209_REG_PULSE_CONST));
}

}  // namespace
}  // namespace rn8209_test
