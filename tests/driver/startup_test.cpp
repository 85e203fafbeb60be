// Start-up against the emulated chip and the in-memory flash: configuration writes, the two
// parameter-block copies and their repair, the checksum wait and the pulse-count load.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <vector>

#include "driver_harness.h"
#include "flash_records.h"
#include "reply_script.h"
#include "support/case_name.h"
#include "support/chip_frames.h"
#include "support/chip_register_map.h"

namespace rn8209_test {
namespace {

// The order in which start-up must write the configuration registers. It is neither by address nor
// by name: CFG_17 comes before CFG_11. Tests compare against it element by element.
constexpr rn8209_reg_id_t kConfigOrder[] = {
    RN8209_REG_SYSCON, RN8209_REG_CFG_01, RN8209_REG_CFG_17, RN8209_REG_CFG_11, RN8209_REG_CFG_12,
    RN8209_REG_CFG_13, RN8209_REG_CFG_14, RN8209_REG_CFG_15, RN8209_REG_CFG_16};

// Tests prepare the flash, run the driver's start-up against the emulator, and then judge it by
// the instance state, the write frames sent and the flash operations recorded.
class StartupTest : public ::testing::Test {
  protected:
    // Start-up gives the instance a slot bitmap, which is released here while the harness still
    // exists.
    void TearDown() override { release_bitmap(h.inst); }

    // A flash as calibration leaves it: both copies of the block and a fresh ring.
    void calibrated_flash(const rn8209_param_block_t &block) {
        put_block(h, kParamCopyA, block);
        put_block(h, kParamCopyB, block);
        lay_ring(h, 1);
    }

    // A default configuration is a temporary that lives only until the call returns. That is
    // enough, because start-up copies it into the instance.
    bool init(const rn8209_config_t &config = nominal_config()) {
        return rn8209_init(&h.inst, &config);
    }

    // Register addresses of the write frames sent, in order.
    std::vector<uint8_t> written_registers() const {
        // Read frames are a single byte and the enable and disable commands go to the command
        // register, so both are filtered out. A repeated write would be listed twice, so comparing
        // with an exact list also shows that no write was retried.
        std::vector<uint8_t> out;
        for (const auto &frame : h.frames_written)
            if (frame.size() > 1 && (frame[0] & kWriteFlag) != 0 && frame[0] != kCommandRegister)
                out.push_back(static_cast<uint8_t>(frame[0] & ~kWriteFlag));
        return out;
    }

    size_t erases_at(uint32_t address) const {
        size_t n = 0;
        // The comparison yields 0 or 1, which is added to the count of erase operations at this
        // address.
        for (const auto &op : h.flash_ops)
            n += op.kind == 'e' && op.address == address;
        return n;
    }

    DriverHarness h;
};

TEST_F(StartupTest, ProgramsTheChipFromConfigurationAndBlockAndBecomesReady) {
    const rn8209_param_block_t block = sealed_block();
    calibrated_flash(block);
    rn8209_config_t c = nominal_config();
    // Each value names its own register in both bytes, so two swapped configuration writes could
    // not go unnoticed.
    c.cfg_11 = 0x1101;
    c.cfg_12 = 0x1202;
    c.cfg_13 = 0x1303;
    c.cfg_14 = 0x1404;
    c.cfg_15 = 0x1505;
    c.cfg_16 = 0x1606;
    ASSERT_TRUE(init(c));
    EXPECT_EQ(h.inst.state, RN8209_STATE_READY);
    EXPECT_EQ(std::memcmp(&h.inst.config, &c, sizeof c), 0);
    EXPECT_EQ(std::memcmp(&h.inst.params, &block, sizeof block), 0);
    EXPECT_EQ(h.inst.active_first_read, 1);
    EXPECT_EQ(h.inst.reactive_first_read, 1);
    EXPECT_EQ(h.inst.stash_pending, 1);
    // The instance keeps the low 16 bits of the meter status as its checksum; the bits above them
    // are masked off.
    EXPECT_EQ(h.inst.checksum,
              rn8209_emu_peek(h.emu, chip_address(RN8209_REG_METER_STATUS)) & 0xFFFF);

    struct Expected {
        rn8209_reg_id_t id;
        uint32_t value;
    };
    const Expected expected[] = {
        {RN8209_REG_SYSCON, c.syscon},
        {RN8209_REG_CFG_01, c.cfg_01},
        {RN8209_REG_CFG_17, c.cfg_17},
        {RN8209_REG_CFG_11, c.cfg_11},
        {RN8209_REG_CFG_12, c.cfg_12},
        {RN8209_REG_CFG_13, c.cfg_13},
        {RN8209_REG_CFG_14, c.cfg_14},
        {RN8209_REG_CFG_15, c.cfg_15},
        {RN8209_REG_CFG_16, c.cfg_16},
        {RN8209_REG_PULSE_CONST, block.pulse_const},
        {RN8209_REG_START_THRESHOLD_1, block.start_threshold_1},
        {RN8209_REG_START_THRESHOLD_2, block.start_threshold_2},
        {RN8209_REG_ACTIVE_POWER_GAIN_A, block.active_power_gain_a},
        {RN8209_REG_ACTIVE_POWER_GAIN_B, block.active_power_gain_b},
        {RN8209_REG_ACTIVE_POWER_PHASE_A, block.active_power_phase_a},
        {RN8209_REG_ACTIVE_POWER_PHASE_B, block.active_power_phase_b},
        {RN8209_REG_REACTIVE_POWER_PHASE, block.reactive_power_phase},
        {RN8209_REG_ACTIVE_POWER_OFFSET_A, block.active_power_offset_a},
        {RN8209_REG_ACTIVE_POWER_OFFSET_B, block.active_power_offset_b},
        {RN8209_REG_REACTIVE_POWER_OFFSET_A, block.reactive_power_offset_a},
        {RN8209_REG_REACTIVE_POWER_OFFSET_B, block.reactive_power_offset_b},
        {RN8209_REG_CURRENT_RMS_OFFSET_A, block.current_rms_offset_a},
        {RN8209_REG_CURRENT_RMS_OFFSET_B, block.current_rms_offset_b},
        {RN8209_REG_CFG_10, block.cfg_10},
    };
    // Peeking reads the emulator's registers without any frame, so the write order collected below
    // is not affected.
    for (const Expected &e : expected) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(rn8209_emu_peek(h.emu, chip_address(e.id)), e.value);
    }
    // Nine configuration registers, then the fifteen calibration registers from 2 to 16.
    std::vector<uint8_t> order;
    for (rn8209_reg_id_t id : kConfigOrder)
        order.push_back(chip_address(id));
    // This relies on the identifiers from PULSE_CONST to CFG_10 being consecutive and in writing
    // order. Together with the nine above, a full start-up makes 24 writes.
    for (int id = RN8209_REG_PULSE_CONST; id <= RN8209_REG_CFG_10; ++id)
        order.push_back(chip_address(static_cast<rn8209_reg_id_t>(id)));
    EXPECT_EQ(written_registers(), order);
}

TEST_F(StartupTest, BlankFlashStopsAfterTheNineConfigurationWrites) {
    EXPECT_FALSE(init());
    EXPECT_EQ(h.inst.state, RN8209_STATE_PARAM_BAD);
    std::vector<uint8_t> order;
    for (rn8209_reg_id_t id : kConfigOrder)
        order.push_back(chip_address(id));
    EXPECT_EQ(written_registers(), order);
    // With neither copy intact there is nothing to repair from, so start-up must leave both
    // sectors alone.
    EXPECT_EQ(erases_at(kParamCopyA) + erases_at(kParamCopyB), 0u);
}

// One direction of the repair: which copy gets damaged, and the address where the single erase is
// then expected.
struct RepairCase {
    const char *name;
    bool damage_a;
    uint32_t repaired_address;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const RepairCase &c, std::ostream *os) {
    *os << c.name;
}

class StartupRepairTest : public StartupTest, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(StartupRepairTest, DamagedCopyIsRewrittenFromTheIntactOne) {
    const rn8209_param_block_t block = sealed_block();
    calibrated_flash(block);
    rn8209_param_block_t damaged = block;
    // Flipping one bit of the check byte is enough to make the copy count as damaged, although all
    // its data is still right.
    damaged.check_byte ^= 0x01;
    put_block(h, GetParam().damage_a ? kParamCopyA : kParamCopyB, damaged);

    ASSERT_TRUE(init());
    EXPECT_EQ(std::memcmp(&h.inst.params, &block, sizeof block), 0);
    // Exactly one erase at the damaged copy and none at the intact one: the good copy is never at
    // risk during a repair.
    EXPECT_EQ(erases_at(GetParam().repaired_address), 1u);
    EXPECT_EQ(erases_at(GetParam().damage_a ? kParamCopyB : kParamCopyA), 0u);
    for (uint32_t copy : {kParamCopyA, kParamCopyB})
        EXPECT_EQ(std::memcmp(h.flash.memory + copy, &block, sizeof block), 0) << copy;
}

// Both directions are covered, so neither copy is treated as the only possible source.
INSTANTIATE_TEST_SUITE_P(Copies, StartupRepairTest,
                         ::testing::Values(RepairCase{"CopyA", true, kParamCopyA},
                                           RepairCase{"CopyB", false, kParamCopyB}),
                         rn8209_test::CaseName());

// Differing contents alone are no reason for a repair. Copy A wins, so the meter constant is 3200,
// and copy B keeps its 1600 without an erase.
TEST_F(StartupTest, TwoIntactButDifferentCopiesUseCopyAAndLeaveCopyB) {
    const rn8209_param_block_t a = sealed_block(3200);
    const rn8209_param_block_t b = sealed_block(1600);
    calibrated_flash(a);
    put_block(h, kParamCopyB, b);
    ASSERT_TRUE(init());
    EXPECT_EQ(h.inst.params.meter_constant, 3200);
    EXPECT_EQ(std::memcmp(h.flash.memory + kParamCopyB, &b, sizeof b), 0);
    EXPECT_EQ(erases_at(kParamCopyA) + erases_at(kParamCopyB), 0u);
}

TEST_F(StartupTest, CopiesAreJudgedByTheirCheckByteAlone) {
    // All zero but the signature: the check byte is 0x74.
    rn8209_param_block_t zero{};
    zero.signature[0] = 0x82;
    zero.signature[1] = 0x09;
    // Written as a number and not computed by the helper: 0x82 + 0x09 = 0x8B, and the complement
    // of that is 0x74.
    zero.check_byte = 0x74;
    // A foreign signature with a right check byte.
    rn8209_param_block_t foreign = sealed_block();
    foreign.signature[0] = 0x12;
    foreign.signature[1] = 0x34;
    foreign.signature[2] = 0x56;
    foreign.check_byte = block_check_byte(foreign);
    for (const rn8209_param_block_t &block : {zero, foreign}) {
        SCOPED_TRACE(int{block.signature[0]});
        calibrated_flash(block);
        ASSERT_TRUE(init());
        EXPECT_EQ(std::memcmp(&h.inst.params, &block, sizeof block), 0);
        EXPECT_EQ(erases_at(kParamCopyA) + erases_at(kParamCopyB), 0u);
        // The loop starts the same instance again, so the bitmap of this round is released first;
        // TearDown then handles only what is left.
        release_bitmap(h.inst);
    }
}

TEST_F(StartupTest, CopyThatNeverReadsBackIntactGivesUpAfterTwoRepairs) {
    calibrated_flash(sealed_block());
    // Erased flash reads as 0xFF, so this stands for a copy that was never written.
    const rn8209_param_block_t blank = [] {
        rn8209_param_block_t b;
        std::memset(&b, 0xFF, sizeof b);
        return b;
    }();
    put_block(h, kParamCopyB, blank);
    h.flash.bad_blocks[2] = 1;  // sector 2 refuses erase and programming
    // Copy A is intact, yet start-up fails: a repair that cannot be confirmed is treated as a bad
    // parameter block, after two erase attempts on copy B.
    EXPECT_FALSE(init());
    EXPECT_EQ(h.inst.state, RN8209_STATE_PARAM_BAD);
    EXPECT_EQ(erases_at(kParamCopyB), 2u);
}

// Serial hooks that lose the chip as soon as a write frame for one register goes out.
rn8209_emu_t *cut_emu = nullptr;
// The serial hook is a plain function pointer and cannot carry state, so the emulator and the
// chosen register are kept in file-level variables that the test sets before start-up.
uint8_t cut_address = 0;
// The chip is made absent before the frame is passed on, so the matching write itself is already
// lost, and so is everything after it. Read frames have one byte and do not trigger it.
uint8_t cutting_write(const uint8_t *buf, uint8_t count) {
    if (count > 1 && buf[0] == (cut_address | kWriteFlag)) {
        rn8209_emu_faults_t faults{};
        faults.absent = 1;
        rn8209_emu_set_faults(cut_emu, &faults);
    }
    return rn8209_emu_serial_write(buf, count);
}

TEST_F(StartupTest, FailedConfigurationWriteStopsBeforeFlashIsRead) {
    calibrated_flash(sealed_block());
    cut_emu = h.emu;
    cut_address = chip_address(RN8209_REG_CFG_17);
    h.inst.serial_write = cutting_write;
    h.inst.serial_read = rn8209_emu_serial_read;
    // A marker value: if start-up loaded the parameter block anyway, 77 would be replaced.
    h.inst.params.meter_constant = 77;
    EXPECT_FALSE(init());
    EXPECT_EQ(h.inst.state, RN8209_STATE_REG_ERROR);
    EXPECT_TRUE(h.flash_ops.empty());
    EXPECT_EQ(h.inst.params.meter_constant, 77);  // the block was not loaded
    // The configuration is stored in the instance even though programming the chip failed.
    EXPECT_EQ(h.inst.config.cfg_17, nominal_config().cfg_17);
    // CFG_01 comes before CFG_17 in the write order, so it had already reached the chip when the
    // link was cut.
    EXPECT_EQ(rn8209_emu_peek(h.emu, chip_address(RN8209_REG_CFG_01)), nominal_config().cfg_01);
}

TEST_F(StartupTest, WaitsForTheChecksumIn350MsSteps) {
    calibrated_flash(sealed_block());
    rn8209_emu_set_checksum_busy_ms(h.emu, 1000);  // busy at 0, 350 and 700 ms, clear at 1050
    ASSERT_TRUE(init());
    // The pause comes between status reads, so four reads need three pauses; the fourth, at 1050
    // ms, finds the checksum ready.
    EXPECT_EQ(h.delays, (std::vector<uint16_t>{350, 350, 350}));
    EXPECT_EQ(h.inst.checksum,
              rn8209_emu_peek(h.emu, chip_address(RN8209_REG_METER_STATUS)) & 0xFFFF);
}

TEST_F(StartupTest, FailedStatusReadIsRetriedAfterAPause) {
    calibrated_flash(sealed_block());
    rn8209_emu_set_checksum_busy_ms(h.emu, 0);  // the checksum is ready at once
    ReplyScript script(h.inst);
    // A single register read makes RN8209_RETRY_COUNT attempts, so losing that many replies makes
    // exactly one read fail, and the next one succeeds.
    script.lose(RN8209_REG_METER_STATUS, RN8209_RETRY_COUNT);  // one failed read
    ASSERT_TRUE(init());
    EXPECT_EQ(h.delays, (std::vector<uint16_t>{350}));
    EXPECT_EQ(h.inst.state, RN8209_STATE_READY);
    EXPECT_EQ(h.inst.checksum,
              rn8209_emu_peek(h.emu, chip_address(RN8209_REG_METER_STATUS)) & 0xFFFF);
}

TEST_F(StartupTest, ChecksumThatNeverBecomesReadyGivesUpWithRegisterError) {
    calibrated_flash(sealed_block());
    rn8209_emu_faults_t faults{};
    faults.checksum_busy_stuck = 1;
    rn8209_emu_set_faults(h.emu, &faults);
    EXPECT_FALSE(init());
    EXPECT_EQ(h.inst.state, RN8209_STATE_REG_ERROR);
    // There is no pause after the tenth and last read, so the wait is 9 * 350 = 3150 ms.
    EXPECT_EQ(h.delays, std::vector<uint16_t>(9, 350));  // ten reads in about 3.2 s
    EXPECT_EQ(h.inst.slot_bitmap.copy_a, nullptr);       // the counters were not loaded
}

// No ring is laid, so the counter load is the step that fails. It comes last, which is why the
// block and the checksum are already in the instance by then.
TEST_F(StartupTest, PulseCountersThatCannotBeLoadedLeaveBlockAndChecksumSet) {
    const rn8209_param_block_t block = sealed_block();
    put_block(h, kParamCopyA, block);
    put_block(h, kParamCopyB, block);  // no record anywhere
    EXPECT_FALSE(init());
    EXPECT_EQ(h.inst.state, RN8209_STATE_PULSE_ERROR);
    EXPECT_EQ(std::memcmp(&h.inst.params, &block, sizeof block), 0);
    EXPECT_EQ(h.inst.checksum,
              rn8209_emu_peek(h.emu, chip_address(RN8209_REG_METER_STATUS)) & 0xFFFF);
}

TEST_F(StartupTest, FailedCounterLoadNeverLeavesTheInstanceReady) {
    calibrated_flash(sealed_block());
    lay_ring(h, 5);
    for (uint32_t k = 0; k < 5; ++k)  // no record left intact: the load gives up
        h.flash.memory[slot_address(k) + 4] ^= 0x01;
    // The state is preset to ready so that a start-up which failed without updating it would be
    // caught.
    h.inst.state = RN8209_STATE_READY;
    EXPECT_FALSE(init());
    EXPECT_EQ(h.inst.state, RN8209_STATE_PULSE_ERROR);
}

TEST_F(StartupTest, RestoresTheNewestRecordAndRunsAgainFromAnyState) {
    calibrated_flash(sealed_block());
    lay_ring(h, 12);
    h.inst.state = RN8209_STATE_REG_ERROR;
    ASSERT_TRUE(init());
    // Of the twelve records the newest is the one restored, and it carries the count 12.
    EXPECT_EQ(h.inst.record.pulses[0].forward_active, 12u);
    h.frames_written.clear();
    ASSERT_TRUE(init());
    // The second start-up begins from the ready state and still repeats all 9 + 15 = 24 register
    // writes; nothing is skipped because the chip is already set up.
    EXPECT_EQ(written_registers().size(), 24u);
    EXPECT_EQ(h.inst.state, RN8209_STATE_READY);
}

}  // namespace
}  // namespace rn8209_test
