// Energy pulses over chip time, counters, overflow flags, read-clear mode and the true energy.
#include <cmath>

#include "emu_fixture.h"

namespace rn8209_test {
namespace {

// Held as a double so that the formulas below stay in floating point; it is cast to an integer
// only where it is written to the register.
constexpr double kPulseConst = 7321;
constexpr double kMeterConstant = 3200;
constexpr double kWattsPerCount = 3.22155e12 / (kPulseConst * 4294967296.0 * kMeterConstant);

// Prepares a chip that counts energy, and offers the formula that turns a power register into the
// pulses to expect. Tests set a load with operate, let virtual time pass with sleep_ms, then
// compare counters with that formula.
class EnergyTest : public EmuTest {
  protected:
    // The enable frame must come first, since the chip ignores register writes until it has
    // arrived. Writes stay enabled afterwards, which lets the tests change PULSE_CONST or CFG_01
    // without another handshake.
    EnergyTest() {
        send(kEnableFrame);
        write(RN8209_REG_SYSCON, 0x0316);
        write(RN8209_REG_PULSE_CONST, static_cast<uint32_t>(kPulseConst));
        write(RN8209_REG_START_THRESHOLD_1, 429);
        write(RN8209_REG_START_THRESHOLD_2, 429);
    }
    // Voltage is fixed at 220 V and frequency at 50 Hz, with no current on the second channel. A
    // current of 5 A at phi 0 is therefore 1100 W.
    void operate(double i, double phi) {
        rn8209_emu_operating_point_t op{220, i, 0, phi, 50};
        rn8209_emu_set_operating_point(emu, &op);
    }
    // Pulses the model promises for a power register value over some seconds.
    static double expected_pulses(int32_t power_reg, double seconds) {
        // The magnitude is used because reverse power counts upwards too. At 1100 W this gives
        // about 3520 pulses an hour, or 58.7 a minute. Converting to double before abs keeps the
        // most negative register value from overflowing.
        return std::abs(static_cast<double>(power_reg)) * 894875.0 * seconds /
               (kPulseConst * 4294967296.0);
    }
    // Peeks at the register without a frame on the line. The cast gives the 32-bit pattern its
    // sign back, so reverse power comes out negative.
    int32_t power(rn8209_reg_id_t id) {
        return static_cast<int32_t>(rn8209_emu_peek(emu, chip_address(id)));
    }
};

TEST_F(EnergyTest, CountsMeterConstantPulsesPerKwhOfRegisteredEnergy) {
    operate(5, 0);
    const int32_t p = power(RN8209_REG_ACTIVE_POWER_A);
    sleep_ms(3600 * 1000);
    // The counter holds whole pulses, so the unfinished part of the last one is dropped.
    const double pulses = std::floor(expected_pulses(p, 3600));
    EXPECT_EQ(read(RN8209_REG_ACTIVE_ENERGY), static_cast<uint32_t>(pulses));
    EXPECT_EQ(rn8209_emu_active_pulses(emu), static_cast<uint64_t>(pulses));
    // The registered power p * K is within 0.01 % of 1100 W, so are the pulses of 1.1 kWh.
    EXPECT_NEAR(pulses, 1.1 * kMeterConstant * p * kWattsPerCount / 1100.0, 1.0);
    // 1.1 kWh at 3200 pulses per kWh is 3520 pulses, and the tolerance of 0.1 % allows 3.52 either
    // way.
    EXPECT_NEAR(pulses, 1.1 * kMeterConstant, 1.1 * kMeterConstant * 1e-3);
    EXPECT_DOUBLE_EQ(rn8209_emu_true_active_energy_kwh(emu), 1.1);
}

TEST_F(EnergyTest, ManySmallStepsCountLikeOneLongStep) {
    operate(3, 30);
    const int32_t p = power(RN8209_REG_ACTIVE_POWER_A);
    const int32_t q = power(RN8209_REG_REACTIVE_POWER);
    // 6000 steps of 100 ms make 600 s. At 3 A and 30 degrees one step is worth only about 0.05 of
    // an active pulse, so the fraction has to be carried from step to step; dropping it at each
    // peek would leave the counter at zero.
    for (int step = 0; step < 6000; ++step) {
        sleep_ms(100);
        (void)rn8209_emu_peek(emu, chip_address(RN8209_REG_ACTIVE_ENERGY));
    }
    // The 1e-6 covers rounding: an expected value that lands a hair below a whole pulse would
    // otherwise be floored to one pulse too few.
    EXPECT_EQ(read(RN8209_REG_ACTIVE_ENERGY),
              static_cast<uint32_t>(std::floor(expected_pulses(p, 600) + 1e-6)));
    EXPECT_EQ(read(RN8209_REG_REACTIVE_ENERGY),
              static_cast<uint32_t>(std::floor(expected_pulses(q, 600) + 1e-6)));
}

TEST_F(EnergyTest, NothingAccumulatesBelowThresholdOrWithoutPulseConstant) {
    // 1.1 W is about 34,400 counts and the threshold is 429 * 256 = 109,824 counts, or about 3.5
    // W. The counter stays at zero while the true energy, which knows no threshold, still grows by
    // 0.0011 kWh.
    operate(0.005, 0);  // 1.1 W: below 429 * 256 counts
    sleep_ms(3600 * 1000);
    EXPECT_EQ(read(RN8209_REG_ACTIVE_ENERGY), 0u);
    EXPECT_GT(rn8209_emu_true_active_energy_kwh(emu), 0.001);

    // Now the load is well above the threshold, so only the zero pulse constant, a divisor in the
    // pulse formula, can hold the counters still.
    write(RN8209_REG_PULSE_CONST, 0);
    operate(5, 0);
    sleep_ms(3600 * 1000);
    EXPECT_EQ(read(RN8209_REG_ACTIVE_ENERGY), 0u);
    EXPECT_EQ(read(RN8209_REG_REACTIVE_ENERGY), 0u);
}

TEST_F(EnergyTest, ReversePowerCountsItsMagnitude) {
    // At 180 degrees the active power register is negative. The counter still goes up, and bit 17
    // of METER_STATUS tells the direction.
    operate(5, 180);
    sleep_ms(60 * 1000);
    EXPECT_EQ(
        read(RN8209_REG_ACTIVE_ENERGY),
        static_cast<uint32_t>(std::floor(expected_pulses(power(RN8209_REG_ACTIVE_POWER_A), 60))));
    EXPECT_NE(read(RN8209_REG_METER_STATUS) & (1u << 17), 0u);
}

TEST_F(EnergyTest, CounterWrapSetsIntFlagUntilItIsRead) {
    struct Case {
        double phi;
        rn8209_reg_id_t counter;
        rn8209_reg_id_t mirror;
        uint32_t flag;
    };
    for (const Case c : {Case{0, RN8209_REG_ACTIVE_ENERGY, RN8209_REG_MEAS_2A, 0x08},
                         Case{90, RN8209_REG_REACTIVE_ENERGY, RN8209_REG_MEAS_2C, 0x10}}) {
        operate(5, c.phi);
        // The counters are 24 bits wide and start 16 pulses short of the wrap. With about 58
        // pulses added they end near 42: 0xFFFFF0 + 58 = 0x100002A, which leaves 0x2A. The mirror
        // is poked as well because it has to wrap to the same value.
        rn8209_emu_poke(emu, chip_address(c.counter), 0xFFFFF0);
        rn8209_emu_poke(emu, chip_address(c.mirror), 0xFFFFF0);
        EXPECT_EQ(read(RN8209_REG_INT_FLAG), 0u);
        sleep_ms(60 * 1000);  // about 58 pulses
        const uint32_t after = read(c.counter);
        EXPECT_GT(after, 0u);
        EXPECT_LT(after, 0x100u);
        EXPECT_EQ(read(c.mirror), after);
        // Compared as a whole value, so the flag of the other counter must be absent too. At phi 0
        // there is no reactive power to count, and at 90 degrees no active power.
        EXPECT_EQ(read(RN8209_REG_INT_FLAG), c.flag);
        EXPECT_EQ(read(RN8209_REG_INT_FLAG), 0u);  // cleared by the read
        operate(0, 0);
    }
}

TEST_F(EnergyTest, ReadClearModeEmptiesTheCountersButNotTheirMirrors) {
    // 0x8000 selects read-clear mode, in which reading a counter empties it. At 45 degrees active
    // and reactive power are equal, so both counters have something to lose.
    write(RN8209_REG_CFG_01, 0x8000);
    operate(5, 45);
    sleep_ms(60 * 1000);
    const uint32_t active = read(RN8209_REG_ACTIVE_ENERGY);
    const uint32_t reactive = read(RN8209_REG_REACTIVE_ENERGY);
    EXPECT_GT(active, 0u);
    EXPECT_GT(reactive, 0u);
    // Virtual time has not moved since the first read, so a zero here comes from that read and no
    // new pulse can hide it.
    EXPECT_EQ(read(RN8209_REG_ACTIVE_ENERGY), 0u);
    EXPECT_EQ(read(RN8209_REG_REACTIVE_ENERGY), 0u);
    EXPECT_EQ(read(RN8209_REG_MEAS_2A), active);
    EXPECT_EQ(read(RN8209_REG_MEAS_2C), reactive);
    EXPECT_EQ(rn8209_emu_peek(emu, chip_address(RN8209_REG_ACTIVE_ENERGY)), 0u);

    write(RN8209_REG_CFG_01, 0x0000);  // free-running again
    sleep_ms(60 * 1000);
    const uint32_t later = read(RN8209_REG_ACTIVE_ENERGY);
    EXPECT_GT(later, 0u);
    EXPECT_EQ(read(RN8209_REG_ACTIVE_ENERGY), later);
}

TEST_F(EnergyTest, ResetClearsCountersButTheTruthGoesOn) {
    operate(5, 0);
    sleep_ms(60 * 1000);
    EXPECT_GT(read(RN8209_REG_ACTIVE_ENERGY), 0u);
    send(kResetFrame);
    EXPECT_EQ(read(RN8209_REG_ACTIVE_ENERGY), 0u);
    EXPECT_EQ(read(RN8209_REG_MEAS_2A), 0u);
    sleep_ms(60 * 1000);
    // 1100 W over both minutes, 120 s, is about 0.0367 kWh. The reset in the middle clears
    // registers but must not touch this sum.
    EXPECT_DOUBLE_EQ(rn8209_emu_true_active_energy_kwh(emu), 220.0 * 5 * 120 / 3.6e6);
}

TEST_F(EnergyTest, TrueEnergyIsThePhysicalPowerOverTime) {
    operate(4, 60);
    sleep_ms(1800 * 1000);
    // The first half hour has to be booked at the old operating point, although the chip is not
    // asked for anything before the load changes.
    operate(2, -30);
    sleep_ms(1800 * 1000);
    (void)rn8209_emu_peek(emu, chip_address(RN8209_REG_ACTIVE_ENERGY));
    const double kwh = (220 * 4 * 0.5 + 220 * 2 * std::cos(30 * M_PI / 180)) * 0.5 / 1000;
    // The angle of -30 degrees adds its 220 var instead of subtracting it: true reactive energy
    // sums magnitudes. The result is (762.1 + 220) * 0.5 / 1000, about 0.491 kvarh.
    const double kvarh = (220 * 4 * std::sin(60 * M_PI / 180) + 220 * 2 * 0.5) * 0.5 / 1000;
    EXPECT_NEAR(rn8209_emu_true_active_energy_kwh(emu), kwh, 1e-12);
    EXPECT_NEAR(rn8209_emu_true_reactive_energy_kvarh(emu), kvarh, 1e-12);
}

TEST_F(EnergyTest, ClockThatStepsBackDoesNotRunTheChipBackwards) {
    operate(5, 0);
    sleep_ms(1000);
    const double one_second = rn8209_emu_true_active_energy_kwh(emu);
    EXPECT_GT(one_second, 0.0);
    kernel_clock_set_virtual(1);  // the virtual clock starts again at 0
    // The step back counts as no time at all: the energy neither falls nor jumps.
    EXPECT_DOUBLE_EQ(rn8209_emu_true_active_energy_kwh(emu), one_second);
    sleep_ms(1000);  // counts from the new start
    // The chip must take the new start as its reference. If it kept the old time stamp, this
    // second would only catch up with it and add nothing.
    EXPECT_DOUBLE_EQ(rn8209_emu_true_active_energy_kwh(emu), one_second * 2);
}

}  // namespace
}  // namespace rn8209_test
