// Measurement registers from an operating point, and convergence of the calibration
// corrections the driver computes.
#include <cmath>
#include <numbers>

#include "emu_fixture.h"

namespace rn8209_test {
namespace {

// Counts at full scale. A channel reads input times front-end factor times gain times this, so 220
// V at 0.2/220 and gain 2 gives 0.4 * 8388608 = 3355443.2.
constexpr double kTwo23 = 8388608.0;

// Power registers arrive as raw 32-bit words holding two's complement, so they need this before a
// comparison with a negative value.
int32_t s32(uint32_t v) {
    return static_cast<int32_t>(v);
}

class MeasurementTest : public EmuTest {
  protected:
    // The enable frame goes first so that the SYSCON write is accepted. Tests that need other
    // gains write SYSCON again.
    MeasurementTest() {
        send(kEnableFrame);
        write(RN8209_REG_SYSCON, 0x0316);  // gI_A 8, gU 2, gI_B 2
    }
    // Replaces the whole operating point: volts, amps on A and B, phase in degrees and line
    // frequency in Hz. An argument left at 0 switches that input off.
    void operate(double u, double ia, double ib, double phi, double f = 50.0) {
        rn8209_emu_operating_point_t op{u, ia, ib, phi, f};
        rn8209_emu_set_operating_point(emu, &op);
    }
    void front_end(const rn8209_emu_front_end_t &fe) { rn8209_emu_set_front_end(emu, &fe); }
    uint32_t reg(rn8209_reg_id_t id) { return read(id); }
};

TEST_F(MeasurementTest, NominalFrontEndAt220V5A) {
    struct Case {
        double phi;
        int32_t active;
        int32_t reactive;
    };
    // U_reg 3355443, Ia_raw 335544.32, S = 34359736.32.
    const Case cases[] = {{0, 34359736, 0}, {60, 17179868, 29756405}, {-30, 29756405, -17179868}};
    // Voltage enters the power as the rounded register, current unrounded: 3355443 * 335544.32 /
    // 32768 = 34359736.32. At 60 degrees the cosine halves it to 17179868; a negative angle turns
    // only the reactive sign.
    for (const auto &c : cases) {
        operate(220, 5, 0, c.phi);
        EXPECT_EQ(reg(RN8209_REG_VOLTAGE_RMS), 3355443u);
        EXPECT_EQ(reg(RN8209_REG_CURRENT_RMS_A), 335544u);
        EXPECT_EQ(s32(reg(RN8209_REG_ACTIVE_POWER_A)), c.active) << c.phi;
        EXPECT_EQ(s32(reg(RN8209_REG_REACTIVE_POWER)), c.reactive) << c.phi;
    }
}

TEST_F(MeasurementTest, FrequencyRegisterIsTheLinePeriod) {
    struct Case {
        double f;
        uint32_t reg;
    };
    // Register times frequency stays near 447,450, so 60 Hz gives 7457. At 1 Hz the period no
    // longer fits 16 bits, and 0 Hz has none; both read 0xFFFF.
    const Case cases[] = {{50, 8949}, {60, 7457}, {49.99923, 8949}, {1.0, 0xFFFF}, {0.0, 0xFFFF}};
    for (const auto &c : cases) {
        operate(220, 0, 0, 0, c.f);
        EXPECT_EQ(read(RN8209_REG_FREQUENCY), c.reg) << c.f;
    }
}

TEST_F(MeasurementTest, GainBitsOfSysconScaleTheChannels) {
    struct Case {
        uint16_t syscon;
        double gu;
        double gia;
        double gib;
    };
    // Bits 1:0 set the gain of current A, 3:2 voltage, 5:4 current B. Current codes 0 to 3 mean 1,
    // 2, 8, 16; voltage codes mean 1, 2, 4, 4. Thus 0x0025 is binary 10 01 01: B 8, U 2, A 2.
    const Case cases[] = {{0x0000, 1, 1, 1},
                          {0x0316, 2, 8, 2},
                          {0x000B, 4, 16, 1},
                          {0x003F, 4, 16, 16},
                          {0x0025, 2, 2, 8}};
    for (const auto &c : cases) {
        write(RN8209_REG_SYSCON, c.syscon);
        operate(230, 2, 3, 0);
        EXPECT_EQ(reg(RN8209_REG_VOLTAGE_RMS),
                  static_cast<uint32_t>(std::lround(230 * (0.2 / 220) * c.gu * kTwo23)));
        EXPECT_EQ(reg(RN8209_REG_CURRENT_RMS_A),
                  static_cast<uint32_t>(std::lround(2 * 0.001 * c.gia * kTwo23)));
        EXPECT_EQ(reg(RN8209_REG_CURRENT_RMS_B),
                  static_cast<uint32_t>(std::lround(3 * 0.001 * c.gib * kTwo23)));
    }
}

TEST_F(MeasurementTest, RmsRegistersClampAtTheirRange) {
    // Both inputs exceed full scale: 2000 * 0.2 / 220 * 2 is about 3.6 and 200 * 0.001 * 8 is 1.6.
    operate(2000, 200, 0, 0);
    EXPECT_EQ(reg(RN8209_REG_VOLTAGE_RMS), 0x7FFFFFu);
    EXPECT_EQ(reg(RN8209_REG_CURRENT_RMS_A), 0x7FFFFFu);
    // A negative amplitude must end at 0 and not wrap to a large unsigned count.
    operate(-10, 0, 0, 0);
    EXPECT_EQ(reg(RN8209_REG_VOLTAGE_RMS), 0u);
}

TEST_F(MeasurementTest, PowerRegistersClampToSigned32Bits) {
    // Gain 32767/32768 nearly doubles the power. Two channels at 0x7FFFFF give just under 2^31
    // after the division by 32768, which would still fit without it.
    write(RN8209_REG_ACTIVE_POWER_GAIN_A, 0x7FFF);
    front_end({1.0, 0.1, 0.1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    write(RN8209_REG_SYSCON, 0x000F);
    operate(500, 100, 0, 0);
    EXPECT_EQ(s32(reg(RN8209_REG_ACTIVE_POWER_A)), INT32_MAX);
    // Turning the phase by 180 degrees makes the cosine -1, which drives the same load into the
    // negative limit.
    operate(500, 100, 0, 180);
    EXPECT_EQ(s32(reg(RN8209_REG_ACTIVE_POWER_A)), INT32_MIN);
}

TEST_F(MeasurementTest, CalibrationRegistersEnterTheFormulas) {
    rn8209_emu_front_end_t fe = rn8209_emu_nominal_front_end();
    fe.noise_floor_a = 300;
    fe.power_offset_a = 40;
    fe.reactive_offset = -25;
    fe.phase_error_a_deg = 0.1;
    fe.reactive_phase_error_rad = 0.002;
    front_end(fe);
    write(RN8209_REG_ACTIVE_POWER_GAIN_A, 0xFF00);      // gain -256/32768
    // The 8-bit code is signed and is subtracted from the angle at 0.02 degrees a step, so -5 adds
    // 0.1 and the total becomes 45 + 0.1 + 0.1 = 45.2 degrees.
    write(RN8209_REG_ACTIVE_POWER_PHASE_A, 0xFB);       // phase -5 steps
    write(RN8209_REG_REACTIVE_POWER_PHASE, 0x0010);     // reactive phase 16/32768 rad
    write(RN8209_REG_ACTIVE_POWER_OFFSET_A, 0x0014);    // active offset +20
    write(RN8209_REG_REACTIVE_POWER_OFFSET_A, 0xFFF6);  // reactive offset -10
    write(RN8209_REG_CURRENT_RMS_OFFSET_A, 0xFF00);     // RMS offset -256*256
    operate(220, 1, 0, 45);

    const double u = std::round(220 * (0.2 / 220) * 2 * kTwo23);
    // Left unrounded, and without noise floor or RMS offset: those two enter the RMS register
    // only, not the powers.
    const double i = 1 * 0.001 * 8 * kTwo23;
    const double s = u * i / 32768 * (1 - 256.0 / 32768);
    const double theta = (45 + 0.1 + 5 * 0.02) * std::numbers::pi / 180;
    // Noise floor and offset combine as squares under the root; the offset code counts in units of
    // 256.
    EXPECT_EQ(reg(RN8209_REG_CURRENT_RMS_A),
              static_cast<uint32_t>(std::lround(std::sqrt(i * i + 300.0 * 300.0 - 256.0 * 256.0))));
    EXPECT_EQ(s32(reg(RN8209_REG_ACTIVE_POWER_A)), std::lround(s * std::cos(theta) + 20 + 40));
    // The reactive angle starts from theta, so the active phase correction moves it too. Both
    // offsets are added after gain and phase, -35 counts together.
    EXPECT_EQ(s32(reg(RN8209_REG_REACTIVE_POWER)),
              std::lround(s * std::sin(theta + 0.002 - 16.0 / 32768) - 10 - 25));
}

TEST_F(MeasurementTest, ChannelBHasItsOwnRegisters) {
    rn8209_emu_front_end_t fe = rn8209_emu_nominal_front_end();
    fe.cf_b = 0.002;
    fe.phase_error_b_deg = -0.2;
    fe.power_offset_b = 7;
    front_end(fe);
    write(RN8209_REG_SYSCON, 0x0016);  // gI_B 2
    write(RN8209_REG_ACTIVE_POWER_GAIN_B, 0x0100);
    // A positive code lowers the angle, here by 0.1 degrees, to 59.7 with the front-end error.
    write(RN8209_REG_ACTIVE_POWER_PHASE_B, 0x05);
    write(RN8209_REG_ACTIVE_POWER_OFFSET_B, 0xFFFD);
    write(RN8209_REG_REACTIVE_POWER_OFFSET_B, 0x1234);  // REACTIVE_POWER_OFFSET_B is stored only
    operate(220, 0, 2, 60);
    const double u = std::round(220 * (0.2 / 220) * 2 * kTwo23);
    const double i = 2 * 0.002 * 2 * kTwo23;
    const double s = u * i / 32768 * (1 + 256.0 / 32768);
    const double theta = (60 - 0.2 - 5 * 0.02) * std::numbers::pi / 180;
    EXPECT_EQ(reg(RN8209_REG_CURRENT_RMS_B), static_cast<uint32_t>(std::lround(i)));
    EXPECT_EQ(s32(reg(RN8209_REG_ACTIVE_POWER_B)), std::lround(s * std::cos(theta) - 3 + 7));
    EXPECT_EQ(reg(RN8209_REG_CURRENT_RMS_A), 0u);
    // Reactive power follows channel A, which carries no current, although B has 2 A at 60
    // degrees.
    EXPECT_EQ(s32(reg(RN8209_REG_REACTIVE_POWER)), 0);
    EXPECT_EQ(read(RN8209_REG_REACTIVE_POWER_OFFSET_B), 0x1234u);
}

TEST_F(MeasurementTest, ReadingNoiseStaysWithinItsAmplitudeAndIsSeeded) {
    rn8209_emu_front_end_t fe = rn8209_emu_nominal_front_end();
    fe.reading_noise = 3;
    front_end(fe);
    operate(220, 5, 0, 0);
    std::vector<uint32_t> first;
    bool varied = false;
    for (int n = 0; n < 50; ++n) {
        const uint32_t v = reg(RN8209_REG_VOLTAGE_RMS);
        // Signed arithmetic, because a reading below nominal would wrap in uint32_t.
        EXPECT_LE(std::abs(static_cast<long>(v) - 3355443L), 3);
        varied = varied || v != 3355443u;
        first.push_back(v);
    }
    EXPECT_TRUE(varied);
    EXPECT_EQ(rn8209_emu_peek(emu, chip_address(RN8209_REG_VOLTAGE_RMS)),
              3355443u);  // peek shows the noiseless value

    // Setting the faults, even all zero, restarts the noise sequence, so the values must repeat in
    // the same order.
    rn8209_emu_faults_t faults{};
    rn8209_emu_set_faults(emu, &faults);  // same seed: the same noise again
    for (uint32_t expected : first)
        EXPECT_EQ(reg(RN8209_REG_VOLTAGE_RMS), expected);
}

// The driver's calibration arithmetic, in double precision, applied to the model.
class ConvergenceTest : public MeasurementTest {
  protected:
    // Sums in double, since a few large power readings would overflow int32_t, and truncates the
    // mean toward zero. n must not be 0.
    int32_t average(rn8209_reg_id_t id, int n = 6) {
        double sum = 0;
        for (int k = 0; k < n; ++k)
            sum += s32(reg(id));
        return static_cast<int32_t>(sum / n);
    }
    // Goes through int16_t because converting a negative double straight to an unsigned type is
    // undefined. The value must fit 16 signed bits; the fraction is dropped.
    static uint16_t s16_code(double v) { return static_cast<uint16_t>(static_cast<int16_t>(v)); }
    // Watts per power-register count for H, meter constant 3200.
    static constexpr double k(double h) { return 3.22155e12 / (h * 4294967296.0 * 3200); }
};

TEST_F(ConvergenceTest, RmsOffsetCancelsTheNoiseFloor) {
    for (double floor_counts : {100.0, 300.0, 1000.0}) {
        rn8209_emu_front_end_t fe = rn8209_emu_nominal_front_end();
        fe.noise_floor_a = floor_counts;
        front_end(fe);
        // Clears the correction of the previous pass, so that the zero-current reading is the bare
        // noise floor.
        write(RN8209_REG_CURRENT_RMS_OFFSET_A, 0);
        operate(220, 0, 0, 0);
        const auto m = static_cast<uint32_t>(average(RN8209_REG_CURRENT_RMS_A));
        EXPECT_EQ(m, static_cast<uint32_t>(floor_counts));
        // Stores minus the squared floor in units of 256, rounded down. For 300, 90000 becomes
        // -352, or 0xFEA0, which removes 90112. The excess is at most 256, whose root is 16, hence
        // the bound of 20.
        write(RN8209_REG_CURRENT_RMS_OFFSET_A, ((~(m * m)) >> 8) & 0xFFFF);
        EXPECT_LE(reg(RN8209_REG_CURRENT_RMS_A), 20u) << floor_counts;
        operate(220, 5, 0, 0);
        EXPECT_NEAR(reg(RN8209_REG_CURRENT_RMS_A), 335544.0, 1.0);
    }
}

TEST_F(ConvergenceTest, GainThenPhaseThenOffsetsReadTheTruePower) {
    // Makes k about 3.2017e-5 W per count, so 1100 W is near the nominal 34.36 million counts.
    const double h = 7321;
    rn8209_emu_front_end_t fe = rn8209_emu_nominal_front_end();
    fe.cf_a = 0.00103;  // component tolerance
    fe.phase_error_a_deg = 0.3;
    fe.reactive_phase_error_rad = 0.004;
    fe.power_offset_a = 500;
    fe.reactive_offset = -400;
    front_end(fe);

    // Active-power gain at power factor 1 (the phase error is tiny there).
    operate(220, 5, 0, 0);
    const double expected = 220 * 5 / k(h);
    const double err = s32(reg(RN8209_REG_ACTIVE_POWER_A)) / expected - 1;
    // Solves (1 + err) * (1 + gain) = 1. An error of 0.03 gives -0.0291, code -954.
    write(RN8209_REG_ACTIVE_POWER_GAIN_A, s16_code(-err / (err + 1) * 32768));

    // Active-power phase at PF 0.5 inductive.
    operate(220, 5, 0, 60);
    const double standard = 220 * 5 * 0.5 / k(h);
    const double e = (s32(reg(RN8209_REG_ACTIVE_POWER_A)) - standard) / standard;
    // Near 60 degrees the relative error is about -tan(60) times the angle error. For 0.3 degrees
    // e is near -0.0091, or about 15 steps. Gain must be set first, or its error would count as
    // phase.
    const double u_steps = std::asin(-e / 1.732) * 180 / std::numbers::pi / 0.02;
    write(RN8209_REG_ACTIVE_POWER_PHASE_A, static_cast<uint8_t>(static_cast<int8_t>(u_steps)));

    // Reactive phase at 30 degrees.
    operate(220, 5, 0, 30);
    const double q_ref = 220 * 5 * 0.5;
    const double eq = (k(h) * s32(reg(RN8209_REG_REACTIVE_POWER)) - q_ref) / q_ref;
    // 0.5774 is tan(30), which turns the relative error into radians: 0.004 rad gives about 131.
    // It follows the active phase step because that register shifts this angle too.
    write(RN8209_REG_REACTIVE_POWER_PHASE, s16_code(eq * 0.5774 * 32768));

    // Offsets at a small load.
    operate(220, 0.05, 0, 0);
    const double s_small = 220 * 0.05 / k(h);
    write(RN8209_REG_ACTIVE_POWER_OFFSET_A,
          s16_code(s_small - average(RN8209_REG_ACTIVE_POWER_A, 20)));
    // At 90 degrees the whole load is reactive, so the same s_small is the reference.
    operate(220, 0.05, 0, 90);
    write(RN8209_REG_REACTIVE_POWER_OFFSET_A,
          s16_code(s_small - average(RN8209_REG_REACTIVE_POWER, 20)));

    struct Case {
        double i;
        double phi;
    };
    for (const Case c : {Case{5, 0}, Case{5, 60}, Case{2, 30}, Case{0.1, -45}, Case{10, 120}}) {
        operate(220, c.i, 0, c.phi);
        const double rad = c.phi * std::numbers::pi / 180;
        const double p = 220 * c.i * std::cos(rad);
        const double q = 220 * c.i * std::sin(rad);
        // Scales with apparent power, because a leftover phase error does so even where P or Q is
        // small. At 0.1 A it is 0.064 W.
        const double tolerance = 0.002 * 220 * c.i + 0.02;
        EXPECT_NEAR(s32(reg(RN8209_REG_ACTIVE_POWER_A)) * k(h), p, tolerance)
            << c.i << " A " << c.phi;
        EXPECT_NEAR(s32(reg(RN8209_REG_REACTIVE_POWER)) * k(h), q, tolerance)
            << c.i << " A " << c.phi;
    }
}

}  // namespace
}  // namespace rn8209_test
