// Value getters: state refusals, BCD scaling and sign, tariff and quadrant indexes, and the
// combination words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "driver/rn8209_driver.h"

namespace rn8209_test {
namespace {

using Setter = void (*)(rn8209_t &, float);
using Plain = bool (*)(const rn8209_t *, float *);
using Bcd = bool (*)(const rn8209_t *, uint8_t *, uint8_t, int32_t);
using PlainByTariff = bool (*)(const rn8209_t *, float *, uint8_t);
using BcdByTariff = bool (*)(const rn8209_t *, uint8_t *, uint8_t, uint8_t, int32_t);
// Writes a value into the field of one energy block.
using BlockSetter = void (*)(rn8209_t &, int block, float);

// The macros build lambdas without captures, which convert to the plain function pointers stored
// in the tables below. A table row pairs a getter with the field it should read, and one test loop
// writes the field through the setter, calls the getter and compares the result. No chip is
// involved: the instance is a zeroed struct whose state, quadrant and values the tests set
// directly. ENERGY always writes block 0, while BLOCK takes the block number so that the tariff
// getters can be told apart.
#define MEASUREMENT(field) [](rn8209_t &i, float v) { i.field = v; }
#define ENERGY(field) [](rn8209_t &i, float v) { i.energy[0].field = v; }
#define BLOCK(field) [](rn8209_t &i, int b, float v) { i.energy[b].field = v; }

struct PlainCase {
    const char *name;
    Plain get;
    Setter set;
};

// These getters share one signature and one set of rules, so a new getter of this form is covered
// by adding a row. The energy rows use block 0, which is where the getters without a tariff
// argument look.
const PlainCase kPlain[] = {
    {"current", rn8209_get_phase_a_current, MEASUREMENT(current)},
    {"voltage", rn8209_get_phase_a_voltage, MEASUREMENT(voltage)},
    {"frequency", rn8209_get_phase_a_frequency, MEASUREMENT(frequency)},
    {"active_power", rn8209_get_phase_a_active_power, MEASUREMENT(active_power)},
    {"reactive_power", rn8209_get_phase_a_reactive_power, MEASUREMENT(reactive_power)},
    {"apparent_power", rn8209_get_phase_a_apparent_power, MEASUREMENT(apparent_power)},
    {"power_factor", rn8209_get_phase_a_power_factor, MEASUREMENT(power_factor)},
    {"forward_active", rn8209_get_phase_a_forward_active_energy, ENERGY(forward_active)},
    {"reverse_active", rn8209_get_phase_a_reverse_active_energy, ENERGY(reverse_active)},
    {"total_active", rn8209_get_phase_a_total_active_energy, ENERGY(total_active)},
    {"combined_active", rn8209_get_phase_a_combined_active_energy, ENERGY(combined_active)},
    {"forward_reactive", rn8209_get_phase_a_forward_reactive_energy, ENERGY(forward_reactive)},
    {"reverse_reactive", rn8209_get_phase_a_reverse_reactive_energy, ENERGY(reverse_reactive)},
    {"total_reactive", rn8209_get_phase_a_total_reactive_energy, ENERGY(total_reactive)},
    {"combined_reactive_1", rn8209_get_phase_a_combined_reactive_energy_1,
     ENERGY(combined_reactive_1)},
    {"combined_reactive_2", rn8209_get_phase_a_combined_reactive_energy_2,
     ENERGY(combined_reactive_2)},
};

struct BcdCase {
    const char *name;
    Bcd get;
    Setter set;
    // Tells whether a negative value keeps its magnitude and sets the sign bit, or is clamped to
    // 0. Powers and the power factor are signed; current, voltage, frequency and the energies are
    // not.
    bool is_signed;
};

// The rows "active" and "total_active" name different getters that read the same field.
const BcdCase kBcd[] = {
    {"current", rn8209_get_phase_a_current_bcd, MEASUREMENT(current), false},
    {"voltage", rn8209_get_phase_a_voltage_bcd, MEASUREMENT(voltage), false},
    {"frequency", rn8209_get_phase_a_frequency_bcd, MEASUREMENT(frequency), false},
    {"active_power", rn8209_get_phase_a_active_power_bcd, MEASUREMENT(active_power), true},
    {"reactive_power", rn8209_get_phase_a_reactive_power_bcd, MEASUREMENT(reactive_power), true},
    {"apparent_power", rn8209_get_phase_a_apparent_power_bcd, MEASUREMENT(apparent_power), true},
    {"power_factor", rn8209_get_phase_a_power_factor_bcd, MEASUREMENT(power_factor), true},
    {"forward_active", rn8209_get_phase_a_forward_active_energy_bcd, ENERGY(forward_active), false},
    {"reverse_active", rn8209_get_phase_a_reverse_active_energy_bcd, ENERGY(reverse_active), false},
    {"active", rn8209_get_phase_a_active_energy_bcd, ENERGY(total_active), false},
    {"total_active", rn8209_get_phase_a_total_active_energy_bcd, ENERGY(total_active), false},
    {"forward_reactive", rn8209_get_phase_a_forward_reactive_energy_bcd, ENERGY(forward_reactive),
     false},
    {"reverse_reactive", rn8209_get_phase_a_reverse_reactive_energy_bcd, ENERGY(reverse_reactive),
     false},
    {"total_reactive", rn8209_get_phase_a_total_reactive_energy_bcd, ENERGY(total_reactive), false},
    {"combined_reactive_1", rn8209_get_phase_a_combined_reactive_energy_1_bcd,
     ENERGY(combined_reactive_1), false},
    {"combined_reactive_2", rn8209_get_phase_a_combined_reactive_energy_2_bcd,
     ENERGY(combined_reactive_2), false},
};

struct PlainByTariffCase {
    const char *name;
    PlainByTariff get;
    BlockSetter set;
    // When false, the getter hands out its value in states where the others refuse, so the test
    // expects success even in RN8209_STATE_IDLE.
    bool state_checked;
};

const PlainByTariffCase kPlainByTariff[] = {
    {"forward_active", rn8209_get_forward_active_energy_by_tariff, BLOCK(forward_active), true},
    {"reverse_active", rn8209_get_reverse_active_energy_by_tariff, BLOCK(reverse_active), true},
    {"combined_active", rn8209_get_combined_active_energy_by_tariff, BLOCK(combined_active), true},
    {"combined_reactive_1", rn8209_get_combined_reactive_energy_1_by_tariff,
     BLOCK(combined_reactive_1), false},
    {"combined_reactive_2", rn8209_get_combined_reactive_energy_2_by_tariff,
     BLOCK(combined_reactive_2), false},
    // The current quadrant is 2 (III) in these tests.
    {"quadrant", rn8209_get_quadrant_reactive_energy_by_tariff, BLOCK(quadrant_reactive[2]), false},
};

// These need no such marker, because all of them are expected to refuse in an error state. The
// quadrant getter is left out of the table since it takes an extra quadrant argument.
struct BcdByTariffCase {
    const char *name;
    BcdByTariff get;
    BlockSetter set;
};

const BcdByTariffCase kBcdByTariff[] = {
    {"forward_active", rn8209_get_forward_active_energy_by_tariff_bcd, BLOCK(forward_active)},
    {"reverse_active", rn8209_get_reverse_active_energy_by_tariff_bcd, BLOCK(reverse_active)},
    {"combined_active", rn8209_get_combined_active_energy_by_tariff_bcd, BLOCK(combined_active)},
    {"combined_reactive_1", rn8209_get_combined_reactive_energy_1_by_tariff_bcd,
     BLOCK(combined_reactive_1)},
    {"combined_reactive_2", rn8209_get_combined_reactive_energy_2_by_tariff_bcd,
     BLOCK(combined_reactive_2)},
};

#undef MEASUREMENT
#undef ENERGY
#undef BLOCK

using Bytes = std::vector<uint8_t>;

class GettersTest : public ::testing::Test {
  protected:
    // Tests start in a state that lets values out. The quadrant of 2 has to match the index in the
    // "quadrant" row above, because that getter picks its field by the instance's current
    // quadrant.
    GettersTest() {
        inst.state = RN8209_STATE_READY;
        inst.quadrant = 2;
    }
    rn8209_t inst{};
};

// States in which a measurement must not be handed out. Calibrating is not among them: the getters
// work there as they do in the ready state.
constexpr uint32_t kRefusingStates[] = {RN8209_STATE_IDLE, RN8209_STATE_PARAM_BAD,
                                        RN8209_STATE_REG_ERROR, RN8209_STATE_PULSE_ERROR};

TEST_F(GettersTest, PlainGettersHandOutTheirFieldWhileRunning) {
    for (const PlainCase &c : kPlain) {
        SCOPED_TRACE(c.name);
        // Clearing the instance for each row leaves the tested field as the only one with a value,
        // so a getter that reads a neighbour returns 0 and fails. It also resets the state, which
        // the loops below set again.
        inst = {};
        // 42.25 is exact in binary, so the value can be compared with EXPECT_EQ.
        c.set(inst, 42.25f);
        for (uint32_t state : {RN8209_STATE_CALIBRATING, RN8209_STATE_READY}) {
            inst.state = state;
            float out = 0;
            EXPECT_TRUE(c.get(&inst, &out));
            EXPECT_EQ(out, 42.25f);
        }
        for (uint32_t state : kRefusingStates) {
            inst.state = state;
            // A marker value that no getter produces here: a refusal has to leave the caller's
            // variable as it was, not set it to 0.
            float out = -7.0f;
            EXPECT_FALSE(c.get(&inst, &out));
            EXPECT_EQ(out, -7.0f);
        }
        inst.state = RN8209_STATE_READY;
        EXPECT_FALSE(c.get(nullptr, nullptr));
        EXPECT_FALSE(c.get(&inst, nullptr));
    }
}

TEST_F(GettersTest, BcdGettersScaleTruncateAndMarkTheSign) {
    for (const BcdCase &c : kBcd) {
        SCOPED_TRACE(c.name);
        Bytes out(3, 0xEE);
        c.set(inst, 220.5f);
        // The last argument is a power of ten for the lowest digit: 220.5 at -2 becomes 22050. The
        // digits are stored lowest byte first, as 50 20 02.
        EXPECT_TRUE(c.get(&inst, out.data(), 3, -2));
        EXPECT_EQ(out, (Bytes{0x50, 0x20, 0x02}));
        // Two bytes hold four digits and 22050 has five. A value that does not fit returns false
        // and zeroes the n bytes it was given; the third byte keeps the 02 of the previous call,
        // which shows that nothing is written past n.
        EXPECT_FALSE(c.get(&inst, out.data(), 2, -2));  // 22050 needs three bytes
        EXPECT_EQ(out, (Bytes{0x00, 0x00, 0x02}));

        c.set(inst, -12.34f);
        EXPECT_TRUE(c.get(&inst, out.data(), 3, -2));
        // Signed getters store 1234 and set the top bit of the last byte. Unsigned ones report
        // success with a value of 0.
        EXPECT_EQ(out, (c.is_signed ? Bytes{0x34, 0x12, 0x80} : Bytes{0x00, 0x00, 0x00}));

        for (uint32_t state : kRefusingStates) {
            inst.state = state;
            out.assign(3, 0xEE);
            EXPECT_FALSE(c.get(&inst, out.data(), 3, -2));
            // A refusal because of the state leaves the buffer alone, unlike a value that is too
            // large, which zeroes it.
            EXPECT_EQ(out, Bytes(3, 0xEE));
        }
        inst.state = RN8209_STATE_CALIBRATING;
        EXPECT_TRUE(c.get(&inst, out.data(), 3, -2));
        // The instance is shared by all rows, so the state must be ready again before the next one
        // starts.
        inst.state = RN8209_STATE_READY;
        EXPECT_FALSE(c.get(nullptr, out.data(), 3, -2));
    }
}

// One conversion: the value, the buffer length n in bytes, the decimal exponent p, and the return
// value and bytes expected from it.
struct ScaleCase {
    float value;
    uint8_t n;
    int32_t p;
    bool ok;
    Bytes bytes;
};

TEST_F(GettersTest, SignedConversionFollowsTheWorkedExamples) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The sign shares the last byte with the highest digits: -1234.5 at p -1 is 12345, stored as
    // 45 23 01, and the sign turns 01 into 81. A positive p drops digits, so 12345 at p 2 is 123.
    // 0.95f lies slightly below 0.95 and still has to give 950, so the scaling may not truncate
    // the exact product. Five bytes are refused even for 7, and a refusal still leaves zeros with
    // the sign bit. The extreme exponents must end in a defined result too.
    const ScaleCase cases[] = {
        {-1234.5f, 3, -1, true, {0x45, 0x23, 0x81}},
        {0.95f, 2, -3, true, {0x50, 0x09}},
        {800.0f, 2, -1, true, {0x00, 0x80}},
        {-0.001f, 2, -2, true, {0x00, 0x80}},  // magnitude 0, sign still set
        {12345.0f, 2, 2, true, {0x23, 0x01}},
        {42.9f, 1, 0, true, {0x42}},
        {-3e9f, 4, 0, false, {0x00, 0x00, 0x00, 0x80}},  // saturates, too many digits
        {nan, 2, 0, true, {0x00, 0x00}},
        {7.0f, 5, 0, false, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {-7.0f, 5, 0, false, {0x00, 0x00, 0x00, 0x00, 0x80}},
        {5.0f, 2, std::numeric_limits<int32_t>::min(), false, {0x00, 0x00}},
        {5.0f, 2, std::numeric_limits<int32_t>::max(), true, {0x00, 0x00}},
    };
    for (const ScaleCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value << " n " << int(c.n) << " p " << c.p);
        inst.active_power = c.value;
        // The buffer has exactly n bytes and starts as 0xEE, so a byte that the conversion skips
        // is noticed.
        Bytes out(c.n, 0xEE);
        EXPECT_EQ(rn8209_get_phase_a_active_power_bcd(&inst, out.data(), c.n, c.p), c.ok);
        EXPECT_EQ(out, c.bytes);
    }
}

TEST_F(GettersTest, UnsignedConversionClampsAtZeroAndTheTop) {
    // Four bytes hold at most 99999999. Single precision cannot represent that number and rounds
    // it to 100000000, which has nine digits and is refused. Negative input is a valid 0, while
    // infinity is refused as too large.
    const ScaleCase cases[] = {
        {220.5f, 3, -2, true, {0x50, 0x20, 0x02}},
        {99999999.0f, 4, 0, false, {0x00, 0x00, 0x00, 0x00}},  // 1e8 in single precision
        {99999.0f, 3, 0, true, {0x99, 0x99, 0x09}},
        {5e9f, 4, 0, false, {0x00, 0x00, 0x00, 0x00}},
        {-5.0f, 1, 0, true, {0x00}},
        {std::numeric_limits<float>::infinity(), 2, 0, false, {0x00, 0x00}},
    };
    for (const ScaleCase &c : cases) {
        SCOPED_TRACE(c.value);
        inst.voltage = c.value;
        Bytes out(c.n, 0xEE);
        EXPECT_EQ(rn8209_get_phase_a_voltage_bcd(&inst, out.data(), c.n, c.p), c.ok);
        EXPECT_EQ(out, c.bytes);
    }
}

TEST_F(GettersTest, QuadrantGettersTakeIndexesZeroToThree) {
    // Different values per quadrant reveal an index that is off by one.
    for (int q = 0; q < 4; ++q)
        inst.energy[0].quadrant_reactive[q] = static_cast<float>(10 + q);
    for (int q = 0; q < 4; ++q) {
        float out = 0;
        EXPECT_TRUE(
            rn8209_get_phase_a_quadrant_reactive_energy(&inst, &out, static_cast<uint8_t>(q)));
        EXPECT_EQ(out, static_cast<float>(10 + q));
        Bytes bcd(1, 0);
        EXPECT_TRUE(rn8209_get_phase_a_quadrant_reactive_energy_bcd(&inst, bcd.data(),
                                                                    static_cast<uint8_t>(q), 1, 0));
        // The values 10 to 13 read as 0x10 to 0x13 in BCD, so adding q to 0x10 is correct while q
        // stays below 10.
        EXPECT_EQ(bcd, Bytes{static_cast<uint8_t>(0x10 + q)});
    }
    // The markers are set once and checked at the end of the test, so they cover all the refused
    // calls in between. None of those calls may write to either buffer.
    float out = -1;
    Bytes bcd(1, 0xEE);
    EXPECT_FALSE(rn8209_get_phase_a_quadrant_reactive_energy(&inst, &out, 4));
    EXPECT_FALSE(rn8209_get_phase_a_quadrant_reactive_energy_bcd(&inst, bcd.data(), 4, 1, 0));
    EXPECT_FALSE(rn8209_get_quadrant_reactive_energy_by_tariff_bcd(&inst, bcd.data(), 0, 4, 1, 0));
    for (uint32_t state : kRefusingStates) {
        SCOPED_TRACE(state);
        inst.state = state;
        EXPECT_FALSE(rn8209_get_phase_a_quadrant_reactive_energy(&inst, &out, 1));
        EXPECT_FALSE(rn8209_get_phase_a_quadrant_reactive_energy_bcd(&inst, bcd.data(), 1, 1, 0));
        EXPECT_FALSE(
            rn8209_get_quadrant_reactive_energy_by_tariff_bcd(&inst, bcd.data(), 0, 1, 1, 0));
    }
    inst.state = RN8209_STATE_READY;
    inst.quadrant = 7;  // not one the quadrant step sets
    // This getter takes no quadrant argument and uses the one in the instance, so it has to check
    // that value itself before indexing. The BCD form gets the quadrant from the caller.
    EXPECT_FALSE(rn8209_get_quadrant_reactive_energy_by_tariff(&inst, &out, 0));
    EXPECT_EQ(out, -1.0f);
    EXPECT_EQ(bcd, Bytes{0xEE});
}

TEST_F(GettersTest, PlainByTariffGettersReadTheTariffsBlock) {
    for (const PlainByTariffCase &c : kPlainByTariff) {
        SCOPED_TRACE(c.name);
        inst = {};
        inst.quadrant = 2;
        // Block b holds 1.5 + b, so the value returned names the block it was read from.
        for (int b = 0; b < RN8209_TARIFF_BLOCKS; ++b)
            c.set(inst, b, 1.5f + static_cast<float>(b));
        for (uint32_t state : {RN8209_STATE_READY, RN8209_STATE_REG_ERROR, RN8209_STATE_IDLE}) {
            inst.state = state;
            // The refusal depends on the getter as well as on the state. Rows without the state
            // check must return the block's value in all three states.
            const bool refuses = c.state_checked && state != RN8209_STATE_READY;
            for (uint8_t t = 0; t <= 4; ++t) {
                float out = -1;
                EXPECT_EQ(c.get(&inst, &out, t), !refuses) << int(t);
                EXPECT_EQ(out, refuses ? -1.0f : 1.5f + t);
            }
            float out = -1;
            // Tariff 5 is past the last block and is refused in any state, also by the getters
            // that do not check the state.
            EXPECT_FALSE(c.get(&inst, &out, 5));
            EXPECT_EQ(out, -1.0f);
        }
        inst.state = RN8209_STATE_READY;
        EXPECT_FALSE(c.get(&inst, nullptr, 0));
        EXPECT_FALSE(c.get(nullptr, nullptr, 0));
    }
}

TEST_F(GettersTest, BcdByTariffGettersReadTheTariffsBlock) {
    // `get` is a generic parameter so that callers can wrap getters with different signatures. The
    // wrappers fix the length at 2 bytes and the exponent at -1, leaving only the tariff and the
    // buffer to vary.
    auto check = [this](const char *name, auto get, BlockSetter set) {
        SCOPED_TRACE(name);
        for (int b = 0; b < RN8209_TARIFF_BLOCKS; ++b)
            set(inst, b, 10.0f * static_cast<float>(b + 1));
        for (uint8_t t = 0; t <= 4; ++t) {
            Bytes out(2, 0xEE);
            EXPECT_TRUE(get(t, out.data()));
            // Block t holds 10 * (t + 1), which p -1 turns into 100 * (t + 1). The two low digits
            // are therefore 00 and the second byte is t + 1: tariff 2 gives 300, stored as 00 03.
            EXPECT_EQ(out, (Bytes{0x00, static_cast<uint8_t>(t + 1)})) << int(t);  // p -1
        }
        Bytes out(2, 0xEE);
        EXPECT_FALSE(get(5, out.data()));
        inst.state = RN8209_STATE_PULSE_ERROR;
        EXPECT_FALSE(get(1, out.data()));
        EXPECT_EQ(out, Bytes(2, 0xEE));
        // The next call of this lambda uses the same instance and expects it to hand out values.
        inst.state = RN8209_STATE_READY;
    };
    for (const BcdByTariffCase &c : kBcdByTariff)
        check(
            c.name, [&](uint8_t t, uint8_t *out) { return c.get(&inst, out, 2, t, -1); }, c.set);
    check(
        "quadrant",
        [&](uint8_t t, uint8_t *out) {
            // The arguments after the buffer are tariff, quadrant, length and exponent. Quadrant 1
            // is asked for while the instance's own is 2, so a getter using the current quadrant
            // would find 0.
            return rn8209_get_quadrant_reactive_energy_by_tariff_bcd(&inst, out, t, 1, 2, -1);
        },
        [](rn8209_t &i, int b, float v) { i.energy[b].quadrant_reactive[1] = v; });
}

// The selector counts from 1 while the array counts from 0, so word 1 is stored in
// tagged_words[0]. Word 1 drives the combined active energy, words 2 and 3 the two combined
// reactive energies.
TEST_F(GettersTest, TaggedWordsAreSelectedByOneToThree) {
    ASSERT_TRUE(rn8209_set_tagged_words(&inst, 0x09, 1));
    ASSERT_TRUE(rn8209_set_tagged_words(&inst, 0x41, 2));
    ASSERT_TRUE(rn8209_set_tagged_words(&inst, 0x14, 3));
    EXPECT_TRUE(rn8209_set_tagged_words(&inst, 0x77, 4));  // accepted, stores nothing
    EXPECT_EQ(inst.tagged_words[0], 0x09);
    EXPECT_EQ(inst.tagged_words[1], 0x41);
    EXPECT_EQ(inst.tagged_words[2], 0x14);

    uint8_t word = 0xEE;
    EXPECT_TRUE(rn8209_get_tagged_words(&inst, &word, 2));
    EXPECT_EQ(word, 0x41);
    word = 0xEE;
    // An unknown selector is not an error for the plain getter: it returns true and leaves the
    // output alone. A caller has to preset the variable to notice it. The BCD getter refuses the
    // same selector.
    EXPECT_TRUE(rn8209_get_tagged_words(&inst, &word, 4));
    EXPECT_EQ(word, 0xEE);
    Bytes bcd(2, 0xEE);
    EXPECT_TRUE(rn8209_get_tagged_words_bcd(&inst, bcd.data(), 2, 2));
    EXPECT_EQ(bcd, (Bytes{0x65, 0x00}));  // 0x41 is 65
    EXPECT_FALSE(rn8209_get_tagged_words_bcd(&inst, bcd.data(), 4, 2));
    // The selector is valid here and the length of 0 is what gets refused.
    EXPECT_FALSE(rn8209_get_tagged_words_bcd(&inst, bcd.data(), 1, 0));

    inst.state = RN8209_STATE_REG_ERROR;
    EXPECT_FALSE(rn8209_set_tagged_words(&inst, 0x05, 1));
    EXPECT_FALSE(rn8209_get_tagged_words(&inst, &word, 1));
    EXPECT_FALSE(rn8209_get_tagged_words_bcd(&inst, bcd.data(), 1, 2));
    // The refused set call tried to store 0x05, so the old word shows that the state is checked
    // before the write.
    EXPECT_EQ(inst.tagged_words[0], 0x09);
}

TEST_F(GettersTest, NewActiveWordTakesEffectAtTheNextCombinedStep) {
    inst.energy[0].forward_active = 2.0f;
    inst.energy[0].reverse_active = 0.5f;
    ASSERT_TRUE(rn8209_set_tagged_words(&inst, 0x09, 1));
    // Setting a word recomputes nothing. The combined energy keeps its old value until the next
    // combined step applies the word to the forward and reverse energies, here 2.0 - 0.5 = 1.5.
    EXPECT_EQ(inst.energy[0].combined_active, 0.0f);
    ASSERT_TRUE(rn8209_calc_combined_active_energy(&inst));
    float out = 0;
    ASSERT_TRUE(rn8209_get_phase_a_combined_active_energy(&inst, &out));
    EXPECT_FLOAT_EQ(out, 1.5f);
    // Combined energies are unsigned in BCD: a negative one reads as 0.
    ASSERT_TRUE(rn8209_set_tagged_words(&inst, 0x06, 1));
    ASSERT_TRUE(rn8209_calc_combined_active_energy(&inst));
    Bytes bcd(2, 0xEE);
    // Word 0x06 gives -2.0 + 0.5 = -1.5. The clamp to 0 counts as success, so the return value
    // does not tell a caller that the energy was negative.
    EXPECT_TRUE(rn8209_get_combined_active_energy_by_tariff_bcd(&inst, bcd.data(), 2, 0, -1));
    EXPECT_EQ(bcd, (Bytes{0x00, 0x00}));
}

}  // namespace
}  // namespace rn8209_test
