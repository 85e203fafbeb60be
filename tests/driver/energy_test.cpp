// Energy accumulation: counter increments, overflow, read-clear mode, direction, tariff blocks,
// quadrants, totals and combination words; and long runs against the emulated chip's pulses.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "driver_harness.h"
#include "flash_records.h"
#include "support/chip_register_map.h"

namespace rn8209_test {
namespace {

// Drives the energy steps of the driver one reading at a time, then through whole sampling
// rotations. The short tests put a counter value, a status word or a flag copy in place, call one
// step and compare the pulse tallies and energy values it leaves in the instance. A member-pointer
// table lets the same test body serve active and reactive energy. Increments are differences from
// the previous reading, so a reference reading has to come first. The long runs initialise the
// driver on matched parameters, advance the emulated clock between rotations and compare the
// tallies with the pulses and energy the emulator reports.
enum class Kind { active, reactive };

// Everything that differs between the two kinds of energy. Pointers to members select a field
// without a branch: `h.inst.*traits(kind).first_read` is the active or the reactive marker,
// depending on the kind passed in.
struct KindTraits {
    rn8209_reg_id_t counter;
    uint32_t overflow_bit;
    // The overflow bit of the other counter, kept so that a test can raise it and show that it
    // does not leak into this counter's increment.
    uint32_t other_overflow_bit;
    uint32_t reverse_bit;
    bool (*step)(rn8209_t *);
    uint8_t rn8209_t::*first_read;
    uint32_t rn8209_pulse_counts_t::*forward;
    uint32_t rn8209_pulse_counts_t::*reverse;
    // The step leaves 1 here after a reverse increment and 0 after a forward one.
    uint32_t rn8209_t::*direction;
};

// The two overflow bits swap places between the kinds: bit 3 belongs to active energy and bit 4 to
// reactive. The direction bits 17 and 18 are read from the status register, not from the flag
// copy.
KindTraits traits(Kind kind) {
    if (kind == Kind::active)
        return {RN8209_REG_ACTIVE_ENERGY,
                1u << 3,
                1u << 4,
                1u << 17,
                rn8209_calc_active_energy,
                &rn8209_t::active_first_read,
                &rn8209_pulse_counts_t::forward_active,
                &rn8209_pulse_counts_t::reverse_active,
                &rn8209_t::active_direction};
    return {RN8209_REG_REACTIVE_ENERGY,
            1u << 4,
            1u << 3,
            1u << 18,
            rn8209_calc_reactive_energy,
            &rn8209_t::reactive_first_read,
            &rn8209_pulse_counts_t::forward_reactive,
            &rn8209_pulse_counts_t::reverse_reactive,
            &rn8209_t::reactive_direction};
}

class EnergyTest : public ::testing::Test {
  protected:
    // Status 0 means forward for both kinds, so tests that say nothing about direction find their
    // pulses in the forward tally. With 1200 pulses per kWh, 600 pulses are 0.5 kWh, which keeps
    // expected energies exact in single precision.
    EnergyTest() {
        h.inst.config = nominal_config();
        h.inst.params.meter_constant = 1200;
        pin_status(0);
    }

    void pin_counter(Kind kind, uint32_t value) {
        rn8209_emu_poke(h.emu, chip_address(traits(kind).counter), value);
    }
    void pin_status(uint32_t status) {
        rn8209_emu_poke(h.emu, chip_address(RN8209_REG_METER_STATUS), status);
    }
    bool step(Kind kind) { return traits(kind).step(&h.inst); }

    // Makes the next reading of the counter count from `value`.
    void take_reference(Kind kind, uint32_t value) {
        // Raising the marker makes the step store the reading as its new reference and count
        // nothing, whatever reference it held before. The step then clears the marker, so the
        // following call counts a difference. ASSERT_TRUE may only be used in a function returning
        // void, hence no return value here.
        h.inst.*traits(kind).first_read = 1;
        pin_counter(kind, value);
        ASSERT_TRUE(step(kind));
    }

    // Block 0 is the running total over the tariffs, and blocks 1 to 4 hold the single tariffs.
    uint32_t forward(Kind kind, int block = 0) const {
        return h.inst.record.pulses[block].*traits(kind).forward;
    }

    DriverHarness h;
};

// One reference reading followed by one more reading. The flag fields describe the driver's copy
// of the interrupt flags at the moment of the second reading.
struct IncrementCase {
    const char *name;
    uint32_t previous;
    uint32_t reading;
    // Goes into int_flag_valid. At 0 the flag copy must be ignored, even when the overflow bit is
    // set in it.
    uint8_t flag_valid;
    bool own_overflow_bit;
    bool other_overflow_bit;
    uint32_t expected;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in the
// namespace of their types. Without this one a failing case would be printed as raw bytes instead
// of its name.
void PrintTo(const IncrementCase &c, std::ostream *os) {
    *os << c.name;
}
void PrintTo(Kind kind, std::ostream *os) {
    *os << (kind == Kind::active ? "active" : "reactive");
}

// The counter has 24 bits, so a confirmed wrap adds 0x1000000: from 0xFFFF00 to 0x000100 gives
// 0x1000100 - 0xFFFF00 = 0x200. Without a valid flag the same pair counts only the 0x100 pulses
// since zero. The wrap is added only when both signs agree, a lower reading and a valid flag of
// the counter's own.
const IncrementCase kIncrementCases[] = {
    {"Plain", 0x000100, 0x000150, 1, false, false, 0x50},
    {"FlaggedOverflow", 0xFFFF00, 0x000100, 1, true, false, 0x200},
    // A flag with a reading not below the previous one was raised by a wrap already counted.
    {"FlagOfAWrapAlreadyCountedAddsNoWrap", 0x000100, 0x000200, 1, true, false, 0x100},
    {"FlagIgnoredWhenInvalid", 0x000100, 0x000150, 0, true, false, 0x50},
    {"OtherCountersFlagIgnored", 0x000100, 0x000150, 1, false, true, 0x50},
    // Lower than before with no overflow reported: the chip restarted its counter.
    {"LowerUnflaggedIsARestart", 0x500000, 0x000020, 1, false, false, 0x20},
    {"LowerWithInvalidFlagIsARestart", 0xFFFF00, 0x000100, 0, true, false, 0x100},
    {"Unchanged", 0x000777, 0x000777, 1, false, false, 0},
};

class IncrementTest : public EnergyTest,
                      public ::testing::WithParamInterface<std::tuple<Kind, IncrementCase>> {};

TEST_P(IncrementTest, FreeRunningCounterIncrement) {
    const auto [kind, c] = GetParam();
    const KindTraits t = traits(kind);
    take_reference(kind, c.previous);
    // The tally is compared as a difference, so the result does not depend on what the record held
    // before the second reading.
    const uint32_t before = forward(kind);
    h.inst.int_flag_valid = c.flag_valid;
    // The flag copy is written straight into the instance, in place of the step that would fetch
    // it from the chip. This lets a case combine a flag and a reading freely.
    h.inst.int_flag = (c.own_overflow_bit ? t.overflow_bit : 0) |
                      (c.other_overflow_bit ? t.other_overflow_bit : 0);
    pin_counter(kind, c.reading);
    ASSERT_TRUE(step(kind));
    EXPECT_EQ(forward(kind) - before, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IncrementTest,
                         ::testing::Combine(::testing::Values(Kind::active, Kind::reactive),
                                            ::testing::ValuesIn(kIncrementCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Kind, IncrementCase>> &test) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them unique. The kind in front keeps the two runs
                             // of one case apart, as in ActivePlain and ReactivePlain.
                             return std::string(std::get<0>(test.param) == Kind::active
                                                    ? "Active"
                                                    : "Reactive") +
                                    std::get<1>(test.param).name;
                         });

// Readings of one counter in a row, each with the overflow flag as the flag step last read it.
struct ReadingStep {
    uint32_t reading;
    bool flagged;
};

// Covers what a single increment cannot show: the flag copy and the counter are read at different
// moments, so a wrap and its flag may arrive in different steps.
struct WrapSequenceCase {
    const char *name;
    std::vector<ReadingStep> steps;  // after a reference reading of 0xFFFF00
    uint32_t expected;               // pulses counted over the whole sequence
};

// From 0xFFFF00 there are 0x100 pulses up to the wrap and 0x300 after it, which gives the 0x400 of
// the first three cases. If the flag comes late, the first step can count only 0x100, and the
// second must add its own 0x200 plus the 0x100 lost before the wrap. With no flag at all those
// 0x100 stay uncounted, leaving 0x300. Two wraps add 0x200 + 0xFFFE00 + 0x200 = 0x1000200.
const WrapSequenceCase kWrapSequenceCases[] = {
    // The flag step ran before the wrap: the lower reading comes first, the flag one rotation
    // later. The wrap is counted once, in full.
    {"WrapAfterTheFlagRead", {{0x000100, false}, {0x000300, true}}, 0x400},
    // The flag step ran after the wrap: lower reading and flag together, the flag is gone later.
    {"WrapBeforeTheFlagRead", {{0x000100, true}, {0x000300, false}}, 0x400},
    // The same flag still in the copy at the next reading adds nothing again.
    {"StaleFlagCountsOnce", {{0x000100, true}, {0x000300, true}}, 0x400},
    // A lower reading never confirmed by the flag: the chip restarted its counter from 0.
    {"ChipRestartIsNoWrap", {{0x000100, false}, {0x000300, false}}, 0x300},
    // Two wraps, each seen once.
    {"TwoWraps", {{0x000100, true}, {0xFFFF00, false}, {0x000100, true}}, 0x1000200},
};

class WrapSequenceTest : public EnergyTest,
                         public ::testing::WithParamInterface<std::tuple<Kind, WrapSequenceCase>> {
};

// Only the sum over the sequence is checked, because the step in which a late wrap is credited
// depends on when its flag arrives.
TEST_P(WrapSequenceTest, EachWrapAddsTwoToThe24Once) {
    const auto [kind, c] = GetParam();
    take_reference(kind, 0xFFFF00);
    const uint32_t before = forward(kind);
    h.inst.int_flag_valid = 1;
    for (const ReadingStep &s : c.steps) {
        // The copy is replaced before each reading, so a flag lasts only as long as the case says.
        // Leaving it set in two steps running is how the stale flag is modelled.
        h.inst.int_flag = s.flagged ? traits(kind).overflow_bit : 0;
        pin_counter(kind, s.reading);
        ASSERT_TRUE(step(kind));
    }
    EXPECT_EQ(forward(kind) - before, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, WrapSequenceTest,
    ::testing::Combine(::testing::Values(Kind::active, Kind::reactive),
                       ::testing::ValuesIn(kWrapSequenceCases)),
    [](const ::testing::TestParamInfo<std::tuple<Kind, WrapSequenceCase>> &param_info) {
        return std::string(std::get<0>(param_info.param) == Kind::active ? "Active" : "Reactive") +
               std::get<1>(param_info.param).name;
    });

class EnergyKindTest : public EnergyTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(EnergyKindTest, FirstReadingOnlySetsTheReference) {
    const Kind kind = GetParam();
    h.inst.*traits(kind).first_read = 1;
    h.inst.int_flag_valid = 1;
    // An overflow flag is raised on purpose: with no earlier reading there is nothing a wrap could
    // be measured from, so it must not add 0x1000000 to the first reading.
    h.inst.int_flag = traits(kind).overflow_bit;
    pin_counter(kind, 0x123456);
    ASSERT_TRUE(step(kind));
    EXPECT_EQ(forward(kind), 0u);
    EXPECT_EQ(h.inst.*traits(kind).first_read, 0);
    h.inst.int_flag = 0;
    // The difference to the stored reference is 0x123460 - 0x123456 = 0x0A, which shows that the
    // uncounted first reading was kept.
    pin_counter(kind, 0x123460);
    ASSERT_TRUE(step(kind));
    EXPECT_EQ(forward(kind), 0x0Au);
}

TEST_P(EnergyKindTest, ReadClearModeAddsEveryReadingAsItIs) {
    const Kind kind = GetParam();
    // This bit switches the step to read-clear mode, in which each reading is already the
    // increment since the last one. No reference is needed, and the overflow flag set below must
    // have no effect: 0x30 + 0 + 0x10 = 0x40.
    h.inst.config.cfg_01 |= 0x8000;
    h.inst.*traits(kind).first_read = 1;
    h.inst.int_flag_valid = 1;
    h.inst.int_flag = traits(kind).overflow_bit;
    for (uint32_t reading : {0x30u, 0u, 0x10u}) {
        pin_counter(kind, reading);
        ASSERT_TRUE(step(kind));
    }
    EXPECT_EQ(forward(kind), 0x40u);
    // The marker is neither consumed nor cleared in this mode, unlike in the free-running mode.
    EXPECT_EQ(h.inst.*traits(kind).first_read, 1);
}

TEST_P(EnergyKindTest, StatusBitChoosesTheDirection) {
    const Kind kind = GetParam();
    const KindTraits t = traits(kind);
    take_reference(kind, 0);
    pin_status(t.reverse_bit);
    pin_counter(kind, 5);
    ASSERT_TRUE(step(kind));
    EXPECT_EQ(h.inst.record.pulses[0].*t.reverse, 5u);
    EXPECT_EQ(h.inst.record.pulses[0].*t.forward, 0u);
    EXPECT_EQ(h.inst.*t.direction, 1u);
    pin_status(0);
    // Both directions share one reference. The earlier reading of 5 went to the reverse tally, so
    // this one adds 12 - 5 = 7 to the forward tally and not 12.
    pin_counter(kind, 12);
    ASSERT_TRUE(step(kind));
    EXPECT_EQ(h.inst.record.pulses[0].*t.forward, 7u);
    EXPECT_EQ(h.inst.*t.direction, 0u);
}

TEST_P(EnergyKindTest, FailedReadChangesNothing) {
    const Kind kind = GetParam();
    take_reference(kind, 0x100);
    pin_counter(kind, 0x180);
    h.chip_connected = false;
    // The whole instance is copied for a byte comparison, so a failed read may not move the
    // reference, the tallies or any other field.
    const rn8209_t before = h.inst;
    EXPECT_FALSE(step(kind));
    EXPECT_EQ(std::memcmp(&before, &h.inst, sizeof before), 0);
    h.chip_connected = true;
    ASSERT_TRUE(step(kind));
    EXPECT_EQ(forward(kind), 0x80u);  // still counted from the old reference
}

// A tariff from 1 to 4 counts in its own block as well as in block 0. Tariff 0 must not count
// twice in block 0, so 600 is expected there and not 1200. Numbers past the last block, such as 5,
// count in block 0 alone, so no pulse is missing from the total.
TEST_P(EnergyKindTest, IncrementReachesBlockZeroAndTheTariffInForce) {
    const Kind kind = GetParam();
    struct Case {
        uint32_t tariff;
        int counted_block;  // besides block 0; -1 none
    };
    for (const Case c : {Case{2, 2}, Case{1, 1}, Case{4, 4}, Case{0, -1}, Case{5, -1},
                         Case{RN8209_TARIFF_NONE, -1}}) {
        SCOPED_TRACE(c.tariff);
        // Clears what the previous case counted. Energy values need no clearing, since the step
        // derives them again from the tallies.
        std::memset(&h.inst.record, 0, sizeof h.inst.record);
        h.inst.tariff = c.tariff;
        take_reference(kind, 0x10);
        pin_counter(kind, 0x10 + 600);
        ASSERT_TRUE(step(kind));
        for (int block = 0; block < RN8209_TARIFF_BLOCKS; ++block) {
            const bool counted = block == 0 || block == c.counted_block;
            EXPECT_EQ(forward(kind, block), counted ? 600u : 0u) << block;
        }
        const rn8209_energy_values_t &v = h.inst.energy[0];
        EXPECT_FLOAT_EQ(kind == Kind::active ? v.forward_active : v.forward_reactive, 0.5f);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EnergyKindTest, ::testing::Values(Kind::active, Kind::reactive),
                         [](const ::testing::TestParamInfo<Kind> &test) {
                             return std::string(test.param == Kind::active ? "Active" : "Reactive");
                         });

TEST_F(EnergyTest, ReactiveIncrementAlsoCountsInTheCurrentQuadrant) {
    h.inst.quadrant = 1;
    // This value has no matching pulses in the record. It survives only if the step recomputes the
    // current quadrant alone, so it would reveal a step that rewrites the others too.
    h.inst.energy[0].quadrant_reactive[0] = 9.0f;  // other quadrants keep their values
    take_reference(Kind::reactive, 0);
    pin_counter(Kind::reactive, 10);
    ASSERT_TRUE(step(Kind::reactive));
    EXPECT_EQ(h.inst.record.pulses[0].quadrant_reactive[1], 10u);
    EXPECT_EQ(h.inst.record.pulses[0].forward_reactive, 10u);
    EXPECT_FLOAT_EQ(h.inst.energy[0].quadrant_reactive[1], 10.0f / 1200.0f);
    EXPECT_FLOAT_EQ(h.inst.energy[0].quadrant_reactive[0], 9.0f);
}

TEST_F(EnergyTest, EnergyValuesComeFromCountersByOneDivision) {
    h.inst.record.pulses[0].forward_active = 600;
    // This is 2^24 + 1, which single precision rounds to 16777216. The exact comparison below
    // therefore holds only when the integer tally is converted once and divided once, not when
    // energy is summed up in small float steps.
    h.inst.record.pulses[0].reverse_active = 16777217;  // not exact in single precision
    take_reference(Kind::active, 0);
    EXPECT_FLOAT_EQ(h.inst.energy[0].forward_active, 0.5f);
    EXPECT_EQ(h.inst.energy[0].reverse_active, 16777217.0f / 1200.0f);
    // A meter constant of 0 must give an energy of 0 instead of a division by zero. The reference
    // reading adds no pulses but still refreshes the energy values.
    h.inst.params.meter_constant = 0;
    take_reference(Kind::active, 0);
    EXPECT_EQ(h.inst.energy[0].forward_active, 0.0f);
    EXPECT_EQ(h.inst.energy[0].reverse_active, 0.0f);
}

TEST_F(EnergyTest, CountersWrapAt32Bits) {
    // Adding 0x20 to 0xFFFFFFF0 passes 2^32 and leaves 0x10. The tally is plain unsigned
    // arithmetic that neither saturates nor refuses.
    h.inst.record.pulses[0].forward_active = 0xFFFFFFF0u;
    take_reference(Kind::active, 0);
    pin_counter(Kind::active, 0x20);
    ASSERT_TRUE(step(Kind::active));
    EXPECT_EQ(h.inst.record.pulses[0].forward_active, 0x10u);
}

TEST_F(EnergyTest, QuadrantFollowsTheSignsOfThePowers) {
    const float nan = std::nanf("");
    struct Case {
        float p, q;
        uint32_t quadrant;
    };
    // The first four cases go round the plane: both positive is 0, only active negative 1, both
    // negative 2, only reactive negative 3. A zero or a NaN on either side falls back to 0, so the
    // result is a usable index for any input.
    for (const Case c : {Case{100, 5, 0}, Case{-100, 5, 1}, Case{-100, -5, 2}, Case{100, -5, 3},
                         Case{-100, 0, 0}, Case{0, -5, 0}, Case{nan, 5, 0}, Case{-1, nan, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.p << ", " << c.q);
        // A starting value other than 0 shows that the fallback cases really write 0 and do not
        // just leave the old quadrant standing.
        h.inst.quadrant = 2;
        h.inst.active_power = c.p;
        h.inst.reactive_power = c.q;
        EXPECT_TRUE(rn8209_update_quadrant(&h.inst));
        EXPECT_EQ(h.inst.quadrant, c.quadrant);
    }
}

// The quadrant indexes a table of four, so 4 is the first value outside it. The step has to refuse
// before it counts anything; otherwise the forward tally would hold 10 pulses that no quadrant
// has.
TEST_F(EnergyTest, QuadrantOutsideTheTableRefusesTheReactiveStep) {
    take_reference(Kind::reactive, 0);
    h.inst.quadrant = 4;
    pin_counter(Kind::reactive, 10);
    EXPECT_FALSE(step(Kind::reactive));
    EXPECT_EQ(h.inst.record.pulses[0].forward_reactive, 0u);
}

uint32_t tariff_three(rn8209_t *) {
    return 3;
}

TEST_F(EnergyTest, TariffComesFromTheHook) {
    // With no hook set the update reports failure and the tariff is RN8209_TARIFF_NONE, for which
    // the energy steps count in block 0 only.
    EXPECT_FALSE(rn8209_update_tariff(&h.inst));
    EXPECT_EQ(h.inst.tariff, RN8209_TARIFF_NONE);
    h.inst.get_tariff = tariff_three;
    EXPECT_TRUE(rn8209_update_tariff(&h.inst));
    EXPECT_EQ(h.inst.tariff, 3u);
}

TEST_F(EnergyTest, TotalsAddBothDirectionsOfEachTariffBlock) {
    h.inst.tariff = 3;
    // Each block gets different sums, so a total taken from the wrong block shows up: block 0
    // gives 1.5 + 0.25 = 1.75 and block 3 gives 4.5 + 0.25 = 4.75. Block 1 is filled too, to show
    // that its total stays untouched while tariff 3 is in force.
    for (int b : {0, 3, 1}) {
        h.inst.energy[b].forward_active = 1.5f + static_cast<float>(b);
        h.inst.energy[b].reverse_active = 0.25f;
        h.inst.energy[b].forward_reactive = 2.0f;
        h.inst.energy[b].reverse_reactive = 0.5f + static_cast<float>(b);
    }
    ASSERT_TRUE(rn8209_calc_total_active_energy(&h.inst));
    ASSERT_TRUE(rn8209_calc_total_reactive_energy(&h.inst));
    EXPECT_FLOAT_EQ(h.inst.energy[0].total_active, 1.75f);
    EXPECT_FLOAT_EQ(h.inst.energy[3].total_active, 4.75f);
    EXPECT_FLOAT_EQ(h.inst.energy[3].total_reactive, 5.5f);
    EXPECT_EQ(h.inst.energy[1].total_active, 0.0f);  // not the tariff in force
}

TEST_F(EnergyTest, CombinedActiveEnergyFollowsTheWord) {
    struct Case {
        uint8_t word;
        float expected;
    };
    h.inst.tariff = 4;
    for (int b : {0, 4}) {
        h.inst.energy[b].forward_active = 1.5f;
        h.inst.energy[b].reverse_active = 0.25f;
    }
    // Bits 0 and 1 add and subtract forward energy, bits 2 and 3 do the same for reverse. So 0x09
    // gives 1.5 - 0.25 = 1.25 and 0x06 gives -1.5 + 0.25 = -1.25. Both bits of a pair together
    // contribute nothing, as in 0x03, and the upper four bits have no effect, as in 0xF1.
    for (const Case c : {Case{0x05, 1.75f}, Case{0x09, 1.25f}, Case{0x03, 0.0f}, Case{0x06, -1.25f},
                         Case{0x08, -0.25f}, Case{0xF1, 1.5f}, Case{0x00, 0.0f}}) {
        SCOPED_TRACE(c.word);
        h.inst.tagged_words[0] = c.word;
        ASSERT_TRUE(rn8209_calc_combined_active_energy(&h.inst));
        EXPECT_FLOAT_EQ(h.inst.energy[0].combined_active, c.expected);
        EXPECT_FLOAT_EQ(h.inst.energy[4].combined_active, c.expected);
    }
}

TEST_F(EnergyTest, CombinedReactiveEnergiesFollowTheirWords) {
    struct Case {
        uint8_t word;
        float expected;
    };
    h.inst.tariff = 2;
    // Powers of two give every choice of quadrants its own sum, so a wrong bit assignment cannot
    // yield the right result by chance.
    for (int b : {0, 2})
        for (int q = 0; q < 4; ++q)
            h.inst.energy[b].quadrant_reactive[q] = static_cast<float>(1 << q);
    // Each quadrant has two bits, quadrant 0 in the lowest pair, the lower bit adding and the
    // upper one subtracting. For 0x62 the pairs from the top are 01, 10, 00, 10, which gives 8 - 4
    // - 1 = 3.
    for (const Case c : {Case{0x41, 9.0f}, Case{0x14, 6.0f}, Case{0x55, 15.0f}, Case{0xAA, -15.0f},
                         Case{0x03, 0.0f}, Case{0x62, 3.0f}}) {
        SCOPED_TRACE(c.word);
        h.inst.tagged_words[1] = c.word;
        // Inverting all bits turns 01 into 10 and 00 into 11, so adding becomes subtracting and an
        // idle pair stays idle. The second result must be the negative of the first, which also
        // shows that each step reads its own word.
        h.inst.tagged_words[2] = static_cast<uint8_t>(c.word ^ 0xFF);  // the opposite word
        ASSERT_TRUE(rn8209_calc_combined_reactive_energy_1(&h.inst));
        ASSERT_TRUE(rn8209_calc_combined_reactive_energy_2(&h.inst));
        for (int b : {0, 2}) {
            EXPECT_FLOAT_EQ(h.inst.energy[b].combined_reactive_1, c.expected);
            EXPECT_FLOAT_EQ(h.inst.energy[b].combined_reactive_2, -c.expected);
        }
    }
}

TEST(EnergyNullTest, StepsRefuseANullInstance) {
    for (auto step :
         {rn8209_calc_active_energy, rn8209_calc_reactive_energy, rn8209_calc_total_active_energy,
          rn8209_calc_total_reactive_energy, rn8209_calc_combined_active_energy,
          rn8209_calc_combined_reactive_energy_1, rn8209_calc_combined_reactive_energy_2})
        EXPECT_FALSE(step(nullptr));
}

// ---- long runs through the sampling rotation ----

uint32_t tariff_two(rn8209_t *) {
    return 2;
}

// A meter whose block matches the emulator's front end: vf, cf and the gains of the nominal
// configuration (gU 2, gI 8) give the coefficients, and the pulse constant H together with the
// meter constant make the chip emit meter_constant pulses per kWh.
struct MatchedMeter {
    double vf = 0.2;
    double cf = 0.001;
    uint16_t pulse_const = 1;
    uint16_t meter_constant = 3200;

    // Inverse of the counts the front end produces: 220 V is vf times the gain 2 as a fraction of
    // 2^23, here 0.4 * 8388608 or about 3355443 counts. The current and power coefficients are
    // built the same way, power on a scale of 2^31.
    double voltage_per_count() const { return 220.0 / (vf * 2.0 * 8388608.0); }
    double current_per_count() const { return 1.0 / (cf * 8.0 * 8388608.0); }
    double power_per_count() const { return 1.0 / ((vf / 220.0) * 2.0 * cf * 8.0 * 2147483648.0); }

    rn8209_param_block_t block() const {
        rn8209_param_block_t b{};
        b.signature[0] = 0x82;
        b.signature[1] = 0x09;
        b.rated_current = 5;
        b.meter_constant = meter_constant;
        b.pulse_const = pulse_const;
        b.start_threshold_1 = 0x60;
        b.start_threshold_2 = 0x120;
        b.voltage_coefficient = static_cast<float>(voltage_per_count());
        b.current_coefficient_a = static_cast<float>(current_per_count());
        b.current_coefficient_b = b.current_coefficient_a;
        b.power_coefficient = static_cast<float>(power_per_count());
        // Comes last because the check byte is computed over the filled block. A field changed
        // after this line would no longer match it.
        b.check_byte = block_check_byte(b);
        return b;
    }
};

class EnergyRunTest : public ::testing::Test {
  protected:
    // GoogleTest calls this even after a fatal failure in the test body, so the bitmap held by the
    // instance is released in that case too.
    void TearDown() override { release_bitmap(h.inst); }

    // The order matters. The front end, both parameter copies and the ring are in place before
    // rn8209_init, and the tariff hook is set before the first rotation. That rotation takes the
    // reference readings, and only then are the emulator's totals saved as bases.
    void start(const MatchedMeter &meter, const rn8209_emu_operating_point_t &op) {
        rn8209_emu_front_end_t fe = rn8209_emu_nominal_front_end();
        fe.vf = meter.vf;
        fe.cf_a = meter.cf;
        rn8209_emu_set_front_end(h.emu, &fe);
        rn8209_emu_set_operating_point(h.emu, &op);
        const rn8209_param_block_t block = meter.block();
        put_block(h, kParamCopyA, block);
        put_block(h, kParamCopyB, block);
        lay_ring(h, 1);
        const rn8209_config_t config = nominal_config();
        ASSERT_TRUE(rn8209_init(&h.inst, &config));
        h.inst.get_tariff = tariff_two;
        rotate();  // the first energy readings become the references
        // No emulated time passes between the rotation above and these lines, so the bases belong
        // to exactly the counter values that the driver took as references. Advancing the clock in
        // between would leave a constant offset in the comparisons.
        active_base = rn8209_emu_active_pulses(h.emu);
        reactive_base = rn8209_emu_reactive_pulses(h.emu);
        active_kwh_base = rn8209_emu_true_active_energy_kwh(h.emu);
        reactive_kvarh_base = rn8209_emu_true_reactive_energy_kvarh(h.emu);
        // Blocks 0 and 2 start from zero together, since the tests compare both with the emulator
        // and with each other.
        h.inst.record.pulses[0] = {};
        h.inst.record.pulses[2] = {};
    }

    // One full rotation; no chip time passes inside it.
    void rotate() {
        // The index keeps growing from one rotation to the next and is never reset, so each call
        // of the cycle continues where the last one stopped.
        for (uint64_t i = 0; i < rn8209_calc_functions_count; ++i)
            ASSERT_TRUE(rn8209_calc_cycle(&h.inst, index++));
        ASSERT_EQ(h.inst.state, RN8209_STATE_READY);
    }

    // The interval has to stay shorter than one wrap of the 24-bit counter, because a step can
    // credit a single wrap at most.
    void run(int rotations, double seconds_between) {
        for (int r = 0; r < rotations; ++r) {
            kernel_clock_advance_ns(static_cast<uint64_t>(seconds_between * 1e9));
            rotate();
        }
    }

    DriverHarness h;
    uint64_t index = 0;
    uint64_t active_base = 0;
    uint64_t reactive_base = 0;
    double active_kwh_base = 0;
    double reactive_kvarh_base = 0;
};

TEST_F(EnergyRunTest, CountersEqualTheEmittedPulsesOverManyWraps) {
    // 500 V, 120 A at 30 degrees with H = 1: about 338000 active and 195000 reactive pulses per
    // second, a wrap of the 24-bit counter every 50 s; sampled every 20 s.
    const rn8209_emu_operating_point_t op{500.0, 120.0, 0.0, 30.0, 50.0};
    start(MatchedMeter{}, op);
    run(100, 20.0);
    const uint64_t active = rn8209_emu_active_pulses(h.emu) - active_base;
    const uint64_t reactive = rn8209_emu_reactive_pulses(h.emu) - reactive_base;
    // 100 rotations of 20 s are 2000 s, about 676 million active pulses or 40 wraps, and about 23
    // reactive ones. The limits of 30 and 20 wraps make sure that the equalities below really
    // exercise the wrap handling. Both totals still fit in 32 bits.
    ASSERT_GT(active, 30u * (1u << 24));
    ASSERT_GT(reactive, 20u * (1u << 24));
    const rn8209_pulse_counts_t &total = h.inst.record.pulses[0];
    EXPECT_EQ(total.forward_active, active);
    EXPECT_EQ(total.forward_reactive, reactive);
    EXPECT_EQ(total.quadrant_reactive[0], reactive);
    EXPECT_EQ(total.reverse_active, 0u);
    // Tariff 2 was in force throughout, so its block must equal the total block in every tally,
    // including those that stayed at zero.
    EXPECT_EQ(std::memcmp(&h.inst.record.pulses[2], &total, sizeof total), 0);
}

TEST_F(EnergyRunTest, EnergyEqualsTheTrueEnergyWithinOnePulse) {
    // vf chosen so that H = 400 and a meter constant of 50000 agree exactly.
    MatchedMeter meter;
    meter.pulse_const = 400;
    meter.meter_constant = 50000;
    // The literals 2.0, 0.001 and 8.0 in the divisor repeat the voltage gain, cf and the current
    // gain. Changing cf in the meter without changing it here would break the agreement. The
    // result is a vf of about 0.171.
    meter.vf =
        220.0 * 50000.0 * 400.0 * 4294967296.0 / (3.22155e12 * 2.0 * 0.001 * 8.0 * 2147483648.0);
    const rn8209_emu_operating_point_t op{500.0, 120.0, 0.0, 30.0, 50.0};
    start(meter, op);
    run(20, 1000.0);

    const double kwh = rn8209_emu_true_active_energy_kwh(h.emu) - active_kwh_base;
    const double kvarh = rn8209_emu_true_reactive_energy_kvarh(h.emu) - reactive_kvarh_base;
    // 500 V * 120 A * cos 30 degrees is about 51.96 kW, so 20000 s give about 288.7 kWh or 14.4
    // million pulses. That is enough to show a small drift, yet below 2^24.
    ASSERT_GT(kwh * meter.meter_constant, 1e7);
    ASSERT_LT(kwh * meter.meter_constant, 16777216.0);  // counters exact in single precision
    // One pulse, plus the rounding of the single-precision quotient.
    const auto tolerance = [&](double value) {
        // For 288.7 kWh this is 0.00002 for the pulse plus about 0.000035 for rounding. The second
        // part grows with the value because single precision has a relative error.
        return 1.0 / meter.meter_constant + value * 1.2e-7;
    };
    EXPECT_NEAR(h.inst.energy[0].forward_active, kwh, tolerance(kwh));
    EXPECT_NEAR(h.inst.energy[0].forward_reactive, kvarh, tolerance(kvarh));
    EXPECT_NEAR(h.inst.energy[2].forward_active, kwh, tolerance(kwh));
    EXPECT_NEAR(h.inst.energy[0].total_active, kwh, tolerance(kwh));
    EXPECT_NEAR(h.inst.energy[0].quadrant_reactive[0], kvarh, tolerance(kvarh));

    // The measurements agree with the operating point too.
    EXPECT_NEAR(h.inst.voltage, 500.0, 0.01);
    EXPECT_NEAR(h.inst.current, 120.0, 0.01);
    EXPECT_NEAR(h.inst.active_power, 500.0 * 120.0 * std::cos(std::numbers::pi / 6), 1.0);
    EXPECT_EQ(h.inst.quadrant, 0u);
}

}  // namespace
}  // namespace rn8209_test
