// METER_STATUS: register checksum, busy bit after writes and resets, power signs.
#include "emu_fixture.h"

namespace rn8209_test {
namespace {

class MeterStatusTest : public EmuTest {
  protected:
    uint32_t status() { return read(RN8209_REG_METER_STATUS); }
    // The low 16 bits hold the checksum and bit 16 the busy flag. Each helper issues its own read,
    // so two calls see two separate states.
    uint16_t checksum() { return static_cast<uint16_t>(status() & 0xFFFF); }
    bool busy() { return (status() & 0x10000u) != 0; }
};

// NOT of the 16-bit sum of 0x1000 + 0x0060 + 0x0120.
constexpr uint16_t kResetChecksum = static_cast<uint16_t>(~(0x1000 + 0x0060 + 0x0120));

TEST_F(MeterStatusTest, ResetChecksumIsNotOfTheSumOfResetValues) {
    // The sum is 0x1180, so the register must read 0xEE7F.
    EXPECT_EQ(checksum(), kResetChecksum);
}

TEST_F(MeterStatusTest, ChecksumCountsEveryProgrammableRegisterOnce) {
    struct Case {
        rn8209_reg_id_t reg;
        uint32_t value;
        uint32_t added;  // what the write adds to the sum
    };
    // Writes accumulate, so each row builds on those before it. The 8-bit phase value 0xF6 is
    // added without sign extension, and PULSE_CONST replaces its reset value, so only the
    // difference counts.
    const Case cases[] = {
        {RN8209_REG_SYSCON, 0x0316, 0x0316},
        {RN8209_REG_ACTIVE_POWER_PHASE_A, 0xF6, 0xF6},
        {RN8209_REG_ACTIVE_POWER_PHASE_B, 0x01, 0x01},
        {RN8209_REG_CFG_17, 0x8001, 0x8001},
        {RN8209_REG_CFG_20, 0x0010, 0x0010},
        {RN8209_REG_CFG_21, 0xFFFF, 0xFFFF},
        {RN8209_REG_PULSE_CONST, 0x1C99, 0x1C99 - 0x1000},
    };
    uint32_t sum = 0x1000 + 0x0060 + 0x0120;
    send(kEnableFrame);
    for (const auto &c : cases) {
        write(c.reg, c.value);
        sum += c.added;
        // Carries beyond 16 bits are dropped: adding 0xFFFF to 0x959E leaves 0x959D, and the
        // checksum reads 0x6A62.
        EXPECT_EQ(checksum(), static_cast<uint16_t>(~sum)) << std::hex << int{chip_address(c.reg)};
    }
}

TEST_F(MeterStatusTest, ControlRegisterIsNotInTheChecksum) {
    send(kEnableFrame);
    write(RN8209_REG_SYS_40, 0x77);
    EXPECT_EQ(checksum(), kResetChecksum);
}

TEST_F(MeterStatusTest, BusyAfterResetUntilTheBusyTimeHasPassed) {
    EXPECT_TRUE(busy());
    // The flag is still set at 299 ms and clear at exactly 300 ms, which fixes the boundary.
    sleep_ms(299);
    EXPECT_TRUE(busy());
    sleep_ms(1);
    EXPECT_FALSE(busy());
}

TEST_F(MeterStatusTest, BusyAfterAWriteThatChangesARegisterOnly) {
    // Lets the busy time that follows reset run out, so that a set flag below can come only from a
    // write.
    sleep_ms(300);
    send(kEnableFrame);
    write(RN8209_REG_CFG_01, 0x0000);  // same value: no recomputation
    EXPECT_FALSE(busy());
    write(RN8209_REG_CFG_01, 0x0380);
    EXPECT_TRUE(busy());
    sleep_ms(300);
    EXPECT_FALSE(busy());
    // Starts no busy time, in line with this register being left out of the checksum.
    write(RN8209_REG_SYS_40, 0x01);  // not a programmable register
    EXPECT_FALSE(busy());
}

TEST_F(MeterStatusTest, BusyTimeIsAdjustable) {
    rn8209_emu_set_checksum_busy_ms(emu, 1000);
    // Begins a fresh busy period after the new length has been set.
    send(kResetFrame);
    sleep_ms(999);
    EXPECT_TRUE(busy());
    sleep_ms(1);
    EXPECT_FALSE(busy());
}

TEST_F(MeterStatusTest, SignBitsFollowThePowers) {
    struct Case {
        double phi;
        bool active_reverse;
        bool reactive_reverse;
    };
    // Active power takes the sign of the cosine, reactive that of the sine. The four angles cover
    // the four quadrants: -150 makes both negative, so bits 17 and 18 are both set.
    const Case cases[] = {
        {30, false, false}, {150, true, false}, {-150, true, true}, {-30, false, true}};
    sleep_ms(300);
    send(kEnableFrame);
    write(RN8209_REG_SYSCON, 0x0316);
    for (const auto &c : cases) {
        rn8209_emu_operating_point_t op{220, 5, 0, c.phi, 50};
        rn8209_emu_set_operating_point(emu, &op);
        const uint32_t s = status();
        EXPECT_EQ((s >> 17) & 1u, c.active_reverse ? 1u : 0u) << c.phi;
        EXPECT_EQ((s >> 18) & 1u, c.reactive_reverse ? 1u : 0u) << c.phi;
    }
}

TEST_F(MeterStatusTest, PeekHasNoReadSideEffects) {
    EXPECT_EQ(rn8209_emu_peek(emu, chip_address(RN8209_REG_SYS_STATUS)), 0x03u);
    EXPECT_EQ(rn8209_emu_peek(emu, chip_address(RN8209_REG_SYS_STATUS)), 0x03u);
    // Masked to the checksum because the busy bit is still set this soon after reset.
    EXPECT_EQ(rn8209_emu_peek(emu, chip_address(RN8209_REG_METER_STATUS)) & 0xFFFFu,
              kResetChecksum);
    // A real read comes last and must still find 0x03, which shows that the earlier peeks consumed
    // nothing.
    EXPECT_EQ(read(RN8209_REG_SYS_STATUS), 0x03u);
}

TEST_F(MeterStatusTest, PokeBypassesProtectionAndPinsComputedRegisters) {
    // No enable frame has been sent here, so an ordinary write would not do.
    rn8209_emu_poke(emu, chip_address(RN8209_REG_PULSE_CONST), 0x0ABC);
    EXPECT_EQ(read(RN8209_REG_PULSE_CONST), 0x0ABCu);
    // Lies above the 0x7FFFFF limit of computed RMS values, so reading it back proves that the
    // poked value is served.
    rn8209_emu_poke(emu, chip_address(RN8209_REG_VOLTAGE_RMS), 0x800001);
    EXPECT_EQ(read(RN8209_REG_VOLTAGE_RMS), 0x800001u);
    rn8209_emu_poke(emu, chip_address(RN8209_REG_METER_STATUS), 0x01FFFF);
    EXPECT_EQ(status(), 0x01FFFFu);
    // A new operating point releases pinned measurements.
    rn8209_emu_operating_point_t op{220, 0, 0, 0, 50};
    rn8209_emu_set_operating_point(emu, &op);
    // At reset gain 1, 220 V computes to about 1677722, far from the pinned value. The status
    // register is released as well.
    EXPECT_NE(read(RN8209_REG_VOLTAGE_RMS), 0x800001u);
    EXPECT_NE(status(), 0x01FFFFu);
}

}  // namespace
}  // namespace rn8209_test
