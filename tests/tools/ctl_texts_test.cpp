// rn8209ctl's texts and checks of what the operator typed, from answers shaped as the daemon's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "api/registers.h"
#include "api/snapshot.h"
#include "support/case_name.h"
#include "tools/rn8209ctl/src/calibration_steps.h"
#include "tools/rn8209ctl/src/format.h"
#include "tools/rn8209ctl/src/sparkline.h"
#include "tools/rn8209ctl/src/usage.h"

namespace {

using rn8209_api::Json;
using namespace rn8209_ctl;

// The four directions sit at base, +0.5, +0.25 and +0.125 and the quadrants at +1 to +4, so no two
// fields of a block hold the same number and a text that reads the wrong field shows a wrong
// value. With base 12.3456 the export reactive energy is 12.4706 and Q4 is 16.3456.
rn8209_api::EnergyBlock energy_block(double base) {
    return {base, base + 0.5, base + 0.25, base + 0.125, {base + 1, base + 2, base + 3, base + 4}};
}

// Values finer than the texts show, so that the texts' rounding shows.
rn8209_api::Snapshot sample_snapshot() {
    rn8209_api::Snapshot s;
    s.name = "kitchen";
    s.time_ms = 1797848130250;  // 2026-12-21T10:15:30.250Z
    s.state = rn8209_api::kReadyStateCode;
    // 8521984 is 0x820900, the form the chip line prints it in.
    s.device_id = 8521984;
    s.chip_status = rn8209_api::ChipStatus::ok;
    s.checksum_ok = true;
    s.link_failures = 2;
    s.voltage_v = 220.0123;
    s.current_a = 5.00021;
    s.frequency_hz = 50.0;
    s.active_power_w = 1100.14;
    // Rounds to zero at one decimal but keeps its sign, so the texts are expected to show -0.0
    // var.
    s.reactive_power_var = -0.04;
    s.apparent_power_va = 1100.16;
    s.power_factor = 0.99998;
    s.tariff = 2;
    // The first block is the total over all tariffs, the next four are tariffs 1 to 4. The total
    // is deliberately not the sum of the others, which keeps the columns apart in the energy
    // table.
    s.energy = rn8209_api::Energies{energy_block(12.3456), energy_block(1), energy_block(2),
                                    energy_block(3), energy_block(4)};
    // A default report stands for a store that can save and has met no faults; the status block
    // test relies on that.
    s.flash = rn8209_api::FlashReport{};
    s.rotation_count = 1234;
    // 1700.25 is exact in binary, so one decimal is a tie; it goes to the even digit and the text
    // reads 1700.2, not 1700.3.
    s.rotation_ms = 1700.25;
    return s;
}

TEST(StatusBlock, ShowsEveryValueWithItsUnit) {
    const std::string block = status_block(sample_snapshot(), Zone::utc);
    // Each text runs from the label to the line's end, so the column padding, the decimals and the
    // unit are all pinned. The search ignores where the line stands, so reordering the block does
    // not fail here.
    for (const char *expected :
         {"meter           kitchen\n", "state           ready (4)\n",
          "chip            ok, device 0x820900, checksum ok, 2 link failures\n",
          "voltage         220.01 V\n", "current         5.0002 A\n", "frequency       50.00 Hz\n",
          "active power    1100.1 W\n", "reactive power  -0.0 var\n", "apparent power  1100.2 VA\n",
          "power factor    1.000\n", "tariff          2\n", "import active   12.3456 kWh\n",
          "export active   12.8456 kWh\n", "export reactive 12.4706 kvarh\n",
          "last save       never\n", "flash           can save, no faults\n",
          "rotations       1234, 1700.2 ms each\n"}) {
        EXPECT_NE(block.find(expected), std::string::npos) << expected << "in:\n" << block;
    }
}

TEST(StatusBlock, RefusedValuesAreNotAvailableNotZero) {
    rn8209_api::Snapshot snapshot = sample_snapshot();
    // The state only changes the state line; what turns a reading into n/a is its own empty
    // optional, which is why each one is reset separately below.
    snapshot.state = 2;
    snapshot.voltage_v.reset();
    snapshot.current_a.reset();
    snapshot.active_power_w.reset();
    snapshot.power_factor.reset();
    snapshot.tariff.reset();
    snapshot.device_id.reset();
    snapshot.energy.reset();
    const std::string block = status_block(snapshot, Zone::utc);
    EXPECT_NE(block.find("state           uncalibrated (2)\n"), std::string::npos);
    EXPECT_NE(block.find("voltage         n/a\n"), std::string::npos);
    EXPECT_NE(block.find("power factor    n/a\n"), std::string::npos);
    // A missing tariff has its own wording, because it means that no schedule is set rather than
    // that a reading was refused.
    EXPECT_NE(block.find("tariff          none (no schedule)\n"), std::string::npos);
    // Without a device id the chip line drops that part altogether and goes straight from the
    // status to the checksum.
    EXPECT_NE(block.find("chip            ok, checksum ok"), std::string::npos);
    EXPECT_NE(block.find("export reactive n/a\n"), std::string::npos);
    EXPECT_EQ(block.find("0.0 V"), std::string::npos);
}

// A meter whose images cannot be saved does not look healthy: the block says so, with the flash
// trouble the driver worked around; a daemon older than the report is not taken for healthy.
TEST(StatusBlock, ShowsTheEnergyStoresHealth) {
    rn8209_api::Snapshot snapshot = sample_snapshot();
    // By position: whether images can be saved, sectors skipped, the last one skipped, erase
    // retries, a further count, and bitmap write failures. Counts of zero stay out of the text, so
    // only the skipped sectors and the bitmap failure are listed.
    snapshot.flash = rn8209_api::FlashReport{false, 2, 77, 0, 0, 1};
    EXPECT_NE(
        status_block(snapshot, Zone::utc)
            .find("flash           CANNOT SAVE (an image file was refused at start: what is "
                  "counted now is lost at a stop), faults worked around: skipped sectors 2 (last "
                  "77), bitmap write failures 1\n"),
        std::string::npos)
        << status_block(snapshot, Zone::utc);
    // The reverse case: saving works and a single kind of fault is counted. With no sector skipped
    // there is no last one to name, hence the empty optional.
    snapshot.flash = rn8209_api::FlashReport{true, 0, std::nullopt, 3, 0, 0};
    EXPECT_NE(status_block(snapshot, Zone::utc)
                  .find("flash           can save, faults worked around: erase retries 3\n"),
              std::string::npos)
        << status_block(snapshot, Zone::utc);
    snapshot.flash.reset();
    EXPECT_NE(status_block(snapshot, Zone::utc).find("flash           not reported\n"),
              std::string::npos);
}

TEST(SnapshotLine, HoldsTheReadingsOnOneLine) {
    const std::string line = snapshot_line(sample_snapshot(), Zone::utc);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // Compared whole, so the two spaces between readings, their order and the lack of a closing
    // newline are all fixed; anything that splits this line into fields depends on them.
    EXPECT_EQ(line,
              "2026-12-21T10:15:30.250Z ready (4)  220.01 V  5.0002 A  50.00 Hz  1100.1 W  -0.0 var"
              "  1100.2 VA  PF 1.000  import 12.3456 kWh  export 12.8456 kWh");
}

// Times show in the local time of the system's zone unless UTC is asked for.
TEST(TimeText, LocalByDefaultAndTheSnapshotsUtcOnRequest) {
    const char *before = std::getenv("TZ");
    // Copied before setenv, which may invalidate the text getenv pointed to. From then on the
    // pointer is only compared with null.
    const std::string kept = before != nullptr ? before : "";
    setenv("TZ", "Europe/Berlin", 1);
    // The C library reads TZ again only when told to, so each change of the variable needs this
    // call before local times follow it.
    tzset();
    // One hour ahead of UTC in winter: 10:15:30.250Z becomes 11:15:30, without the milliseconds
    // and with the zone's abbreviation.
    EXPECT_EQ(time_text(1797848130250, Zone::local), "2026-12-21 11:15:30 CET");
    // The same time of day 183 days earlier, 10:15:30 UTC, falls in summer time and so is two
    // hours ahead.
    EXPECT_EQ(time_text(1782036930000, Zone::local), "2026-06-21 12:15:30 CEST");
    EXPECT_EQ(time_text(1797848130250, Zone::utc), "2026-12-21T10:15:30.250Z");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(
        snapshot_line(sample_snapshot(), Zone::local).rfind("2026-12-21 11:15:30 CET ready", 0),
        0u);
    // An unset TZ must be unset again rather than set to an empty text, which the C library takes
    // as UTC and not as the system's zone. The checks above are EXPECTs, so a failed one still
    // gets here and the tests that follow keep their zone.
    if (before != nullptr)
        setenv("TZ", kept.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// A register of a signed role shows the number its bits hold in two's complement, of its width.
TEST(RegisterValueText, SignedRegistersSignedAndOthersPlain) {
    // The width is in bytes and the value holds the raw bits, not yet extended by their sign.
    struct Case {
        const char *name;
        uint32_t width;
        uint32_t value;
        const char *text;
    };
    // The sign bit is the top bit of the register's own width: 0xFFFC in two bytes is 65532 -
    // 65536 = -4, and 0xEF in one byte is 239 - 256 = -17. PULSE_CONST holds the same 0xFFFC and
    // reads 65532, because its role is unsigned.
    for (const Case &c : std::vector<Case>{{"ACTIVE_POWER_GAIN_A", 2, 0xFFFC, "0xFFFC (-4)"},
                                           {"ACTIVE_POWER_GAIN_A", 2, 0x0010, "0x0010 (16)"},
                                           {"ACTIVE_POWER_PHASE_A", 1, 0xEF, "0xEF (-17)"},
                                           {"ACTIVE_POWER_A", 4, 0xFFFFFF9C, "0xFFFFFF9C (-100)"},
                                           {"PULSE_CONST", 2, 0xFFFC, "0xFFFC (65532)"},
                                           {"DEVICE_ID", 3, 0x820900, "0x820900 (8521984)"}}) {
        // Only the name, width and value are filled in. The gain and PULSE_CONST rows with 0xFFFC
        // differ in nothing but the name, so the name must decide whether the value is signed.
        rn8209_api::RegisterRow row;
        row.name = c.name;
        row.width = c.width;
        row.value = c.value;
        EXPECT_EQ(register_value_text(row), c.text) << c.name;
    }
}

TEST(EnergyTable, EveryDirectionQuadrantAndTariff) {
    // The second argument is the BCD form and the third the one tariff to show; without them the
    // table has all five columns and no BCD part.
    const std::string table = energy_table(sample_snapshot().energy, std::nullopt, std::nullopt);
    EXPECT_NE(table.find("all tariffs      tariff 1      tariff 2      tariff 3      tariff 4"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("import active (kWh)             12.3456        1.0000        2.0000"),
              std::string::npos)
        << table;
    // Q4 is the base plus 4: 12.3456 gives 16.3456 for the total and 1 gives 5.0000 for tariff 1.
    EXPECT_NE(table.find("reactive Q4 (kvarh)             16.3456        5.0000"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("export reactive (kvarh)         12.4706        1.1250"),
              std::string::npos)
        << table;
    // With no energies the rows stay and every cell reads n/a, so an unavailable store is not
    // mistaken for one that has counted nothing.
    const std::string none = energy_table(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_NE(none.find("export reactive (kvarh)             n/a           n/a"), std::string::npos)
        << none;
}

TEST(EnergyTable, OneTariffWithBcd) {
    // Index 0 is the total and index 3 is tariff 3. The two entries hold different digits, so
    // taking the total instead of the tariff asked for would show.
    rn8209_api::BcdEnergies bcd{};
    bcd[0].import_active = "56340000";
    bcd[3].import_active = "00030000";
    const std::string table = energy_table(sample_snapshot().energy, bcd, 3);
    // With one tariff chosen the other columns go, headings included.
    EXPECT_EQ(table.find("tariff 1"), std::string::npos) << table;
    EXPECT_NE(table.find("import active (kWh)              3.0000"), std::string::npos) << table;
    EXPECT_NE(table.find("BCD, least significant byte first:"), std::string::npos) << table;
    // The BCD text is printed as stored, byte order and leading zeros kept; only the heading tells
    // how to read it.
    EXPECT_NE(table.find("import active (kWh)            00030000"), std::string::npos) << table;
}

TEST(RegisterRow, HexOfTheRegisterWidth) {
    // By position: name, address, width in bytes, writable, write protected, value. Address 36
    // prints as 0x24, and three bytes give six hex digits.
    const rn8209_api::RegisterRow reg{"VOLTAGE_RMS", 36, 3, false, false, 3355443};
    EXPECT_EQ(register_row(reg),
              "VOLTAGE_RMS                 0x24     3      ro      0x333333 (3355443)\n");
    // The same register without a value and with both flags set: the access column becomes "rw
    // wp", and the reason takes the value's place.
    rn8209_api::RegisterRow unread = reg;
    unread.value.reset();
    unread.writable = true;
    unread.write_protected = true;
    EXPECT_EQ(register_row(unread),
              "VOLTAGE_RMS                 0x24     3      rw wp   n/a (not readable now)\n");
    // Two digits per byte whatever the value, so 7 in one byte is padded to 0x07.
    EXPECT_EQ(register_hex(7, 1), "0x07");
    EXPECT_EQ(register_hex(0x1000, 2), "0x1000");
}

TEST(Sparkline, ScalesBetweenMinimumAndMaximum) {
    // Holds four values, so the fifth pushes out the first 0.0 and leaves 100, 50, 100, 0.
    History h(4);
    for (double v : {0.0, 100.0, 50.0, 100.0, 0.0}) {
        h.add(v);
    }
    EXPECT_EQ(h.size(), 4u);  // the oldest went
    // The lowest value kept takes the bottom mark and the highest the top one; 50 lies halfway and
    // takes the middle mark.
    EXPECT_EQ(h.sparkline(false), "#=#_");
    // The block characters run in eight levels from U+2581 to U+2588. Halfway is 3.5 of the seven
    // steps, shown here as four steps up, U+2585.
    EXPECT_EQ(h.sparkline(true), "\u2588\u2585\u2588\u2581");
    EXPECT_EQ(*h.min(), 0.0);
    EXPECT_EQ(*h.max(), 100.0);
}

TEST(Sparkline, FlatHistoryInTheMiddleAndGapsAsSpaces) {
    History h(10);
    // With minimum and maximum equal there is no range to divide by, so the values take the middle
    // mark.
    h.add(1100.0);
    h.add(std::nullopt);
    h.add(1100.0);
    // NaN counts as a gap just as an empty optional does. Both keep their place as a space, so the
    // values around them stay at the right distance in time.
    h.add(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(h.sparkline(false), "~ ~ ");
    History empty(3);
    EXPECT_EQ(empty.sparkline(true), "");
    // No value means no minimum, rather than a zero that would read as a measurement.
    EXPECT_FALSE(empty.min());
}

// An accepted text is checked against value and a refused one against message; the field that does
// not apply holds a filler.
struct NumberCase {
    const char *name;
    const char *text;
    bool ok;
    double value;
    const char *message;
};

class ParseNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumber, AcceptsOnlyAWholeFiniteNumberInRange) {
    const NumberCase &c = GetParam();
    if (c.ok) {
        EXPECT_DOUBLE_EQ(parse_number(c.text, "--voltage", 0, 1000), c.value);
        return;
    }
    // FAIL ends the test when nothing is thrown, and an exception of another type escapes and
    // fails it too, so only a UsageError with exactly this message passes.
    try {
        parse_number(c.text, "--voltage", 0, 1000);
        FAIL() << "accepted " << c.text;
    } catch (const UsageError &e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

// The refused texts fall into two groups with their own messages. Leading space, hex, nan and inf
// are forms strtod would take, so the parser has to be stricter than it; 1e9 and -1 are well
// formed and fail only on the range 0 to 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseNumber,
    testing::Values(
        NumberCase{"Plain", "220", true, 220, ""},
        NumberCase{"Decimal", "219.95", true, 219.95, ""},
        NumberCase{"Exponent", "2.2e2", true, 220, ""},
        NumberCase{"Word", "abc", false, 0, "--voltage needs a number, not 'abc'"},
        NumberCase{"TrailingUnit", "220V", false, 0, "--voltage needs a number, not '220V'"},
        NumberCase{"Empty", "", false, 0, "--voltage needs a number, not ''"},
        NumberCase{"LeadingSpace", " 220", false, 0, "--voltage needs a number, not ' 220'"},
        NumberCase{"NotANumber", "nan", false, 0, "--voltage needs a number, not 'nan'"},
        NumberCase{"Infinite", "inf", false, 0, "--voltage needs a number, not 'inf'"},
        NumberCase{"Signed", "+2.2e+2", true, 220, ""},
        NumberCase{"NoWholePart", ".5", true, 0.5, ""}, NumberCase{"NoFraction", "5.", true, 5, ""},
        NumberCase{"Hex", "0x10", false, 0, "--voltage needs a number, not '0x10'"},
        NumberCase{"HexFloat", "0x1p3", false, 0, "--voltage needs a number, not '0x1p3'"},
        NumberCase{"TrailingSpace", "220 ", false, 0, "--voltage needs a number, not '220 '"},
        NumberCase{"LonePoint", ".", false, 0, "--voltage needs a number, not '.'"},
        NumberCase{"ExponentWithoutDigits", "2e", false, 0, "--voltage needs a number, not '2e'"},
        NumberCase{"NotANumberWithPayload", "nan(1)", false, 0,
                   "--voltage needs a number, not 'nan(1)'"},
        NumberCase{"TooLarge", "1e9", false, 0, "--voltage must be 0 to 1000, not '1e9'"},
        NumberCase{"Negative", "-1", false, 0, "--voltage must be 0 to 1000, not '-1'"}),
    rn8209_test::CaseName());

TEST(ParseUnsigned, DecimalAndHexWithinRange) {
    EXPECT_EQ(parse_unsigned("4096", "VALUE", 0, 0xFFFF), 4096u);
    EXPECT_EQ(parse_unsigned("0x1000", "VALUE", 0, 0xFFFF), 4096u);
    // The prefix and the digits are accepted in either case.
    EXPECT_EQ(parse_unsigned("0XfF", "VALUE", 0, 0xFFFF), 255u);
    // Among these, "0x" has a prefix without digits, the long row of nines does not fit 64 bits,
    // and 0x10000 is 65536, one above the maximum. "-1" must be refused rather than wrapped to a
    // large unsigned number, as strtoul would do.
    for (const char *bad : {"", "-1", "0x", "12a", "1.5", "99999999999999999999999", "0x10000"}) {
        EXPECT_THROW(parse_unsigned(bad, "VALUE", 0, 0xFFFF), UsageError) << bad;
    }
}

TEST(RegisterReference, AddressesAsNumbersNamesAsText) {
    // Only plain decimal digits become a JSON number. A hex address and a name both travel as
    // text, and the name keeps the case it was typed in.
    EXPECT_EQ(register_reference("36"), Json(36));
    EXPECT_EQ(register_reference("0x24"), Json("0x24")) << "as typed, for the daemon to name back";
    EXPECT_EQ(register_reference("voltage_rms"), Json("voltage_rms"));
    EXPECT_THROW(register_reference(""), UsageError);
}

TEST(CalibrationRegisters, TheFifteenOfTheParameterBlockAndNoOther) {
    int count = 0;
    for (const char *name :
         {"PULSE_CONST", "START_THRESHOLD_1", "START_THRESHOLD_2", "ACTIVE_POWER_GAIN_A",
          "ACTIVE_POWER_GAIN_B", "ACTIVE_POWER_PHASE_A", "ACTIVE_POWER_PHASE_B",
          "REACTIVE_POWER_PHASE", "ACTIVE_POWER_OFFSET_A", "ACTIVE_POWER_OFFSET_B",
          "REACTIVE_POWER_OFFSET_A", "REACTIVE_POWER_OFFSET_B", "CURRENT_RMS_OFFSET_A",
          "CURRENT_RMS_OFFSET_B", "CFG_10"}) {
        // Adds one for each name that has a role, so the total reaches 15 only if every name in
        // the list is known.
        count += calibration_register_role(name).has_value();
    }
    EXPECT_EQ(count, 15);
    // Names are matched without regard to case.
    EXPECT_TRUE(calibration_register_role("active_power_gain_a"));
    // CFG_01 and CFG_11 differ from CFG_10 in a single digit, so a match on the prefix alone would
    // let them in. The empty name must not match either.
    for (const char *other : {"SYSCON", "CFG_01", "CFG_11", "VOLTAGE_RMS", "SYS_40", ""}) {
        EXPECT_FALSE(calibration_register_role(other)) << other;
    }
}

TEST(CalibrationRequest, ReferencesFromOptionsInPhysicalUnits) {
    CalibrateOptions options;
    // Options hold the text as typed; procedure_request turns it into numbers and checks it.
    options.voltage = "220";
    options.current = "5";
    options.channel = "B";
    // The name is found with hyphens as well as underscores, but the request carries the
    // underscore form. Channel B becomes 1. The whole object is compared, so an extra key would
    // fail as surely as a missing one.
    const Json request = procedure_request(*find_procedure("active-power-gain"), options);
    EXPECT_EQ(request, (Json{{"cmd", "calibrate"},
                             {"procedure", "active_power_gain"},
                             {"channel", 1},
                             {"voltage_v", 220.0},
                             {"current_a", 5.0}}));
    CalibrateOptions config;
    config.rated_current = "5";
    config.pulses_per_kwh = "3200";
    // No channel was given, so the request has no channel key. The meter constant goes out as an
    // integer, unlike the current.
    EXPECT_EQ(procedure_request(*find_procedure("config_param"), config),
              (Json{{"cmd", "calibrate"},
                    {"procedure", "config_param"},
                    {"rated_current_a", 5.0},
                    {"pulses_per_kwh", 3200}}));
}

struct MissingCase {
    const char *name;
    const char *procedure;
    const char *message;
};

class CalibrationMissing : public testing::TestWithParam<MissingCase> {};

TEST_P(CalibrationMissing, NamesTheFirstMissingOption) {
    try {
        // With no option set, the first reference the procedure needs is the one named. The gain
        // needs both a voltage and a current, and the message speaks of --voltage alone.
        procedure_request(*find_procedure(GetParam().procedure), CalibrateOptions{});
        FAIL();
    } catch (const UsageError &e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationMissing,
    testing::Values(
        MissingCase{"Config", "config_param", "calibrate needs --rated-current"},
        MissingCase{"Gain", "active_power_gain", "calibrate needs --voltage"},
        MissingCase{"Coefficients", "conversion_coefficient", "calibrate needs --voltage"},
        MissingCase{"ActivePhase", "active_power_phase", "calibrate needs --power"},
        MissingCase{"ReactivePhase", "reactive_power_phase", "calibrate needs --reactive-power"},
        MissingCase{"ActiveOffset", "active_power_offset", "calibrate needs --power"},
        MissingCase{"ReactiveOffset", "reactive_power_offset", "calibrate needs --reactive-power"}),
    rn8209_test::CaseName());

TEST(CalibrationRequest, BadReferencesAreUsageErrors) {
    CalibrateOptions options;
    // Zero parses as a number but lies below the smallest reference, 0.0001.
    options.power = "0";
    EXPECT_THROW(procedure_request(*find_procedure("active_power_phase"), options), UsageError);
    // The power is made valid again so that the channel is the only thing left to refuse.
    options.power = "550";
    options.channel = "2";
    EXPECT_THROW(procedure_request(*find_procedure("active_power_phase"), options), UsageError);
    CalibrateOptions config;
    config.rated_current = "5";
    config.pulses_per_kwh = "3200.5";
    EXPECT_THROW(procedure_request(*find_procedure("config_param"), config), UsageError);
    // A null pointer means no such procedure, so a name that was typed must be checked before the
    // result is dereferenced. The tests that dereference it directly use known names.
    EXPECT_EQ(find_procedure("finish"), nullptr);
    EXPECT_EQ(find_procedure("begin"), nullptr);
}

TEST(StepLine, ProcedureAndOptionsInBothSpellings) {
    // Mixes "--name value" with "--name=value" and adds spare spaces at the start, the middle and
    // the end; none of them may end up in a value.
    const CalibrateOptions step =
        parse_step_line("  active_power_gain --voltage 220.1 --current=5  --channel 0 ");
    EXPECT_EQ(step.procedure, "active_power_gain");
    EXPECT_EQ(step.voltage, "220.1");
    EXPECT_EQ(step.current, "5");
    EXPECT_EQ(step.channel, "0");
    // An empty line or a comment gives options without a procedure instead of an error, so a
    // script can hold both. Whoever reads the steps must test for the procedure before using it.
    EXPECT_FALSE(parse_step_line("").procedure);
    EXPECT_FALSE(parse_step_line("   # load 220 V, 5 A").procedure);
    EXPECT_THROW(parse_step_line("active_power_gain --volts 220"), UsageError);
    EXPECT_THROW(parse_step_line("active_power_gain --voltage"), UsageError);
}

// A script's step refused with the whole message: the step's words, then the references as
// the daemon takes them (ten-thousandths of the unit, at most 2^32 - 1 of them).
struct StepCase {
    const char *name;
    const char *line;
    const char *message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name for the parameter,
// not the fields or bytes of the struct.
void PrintTo(const StepCase &c, std::ostream *os) {
    *os << c.name;
}

class StepRefused : public testing::TestWithParam<StepCase> {};

TEST_P(StepRefused, WithAMessageNamingTheOption) {
    try {
        // A line can be refused at two points: parse_step_line throws for unknown, repeated or
        // valueless options, procedure_request for values that are malformed or out of range. Both
        // calls are inside the try, so either message can be checked. Every line in the table
        // starts with a procedure, which the dereference below needs.
        const CalibrateOptions step = parse_step_line(GetParam().line);
        procedure_request(*find_procedure(*step.procedure), step);
        FAIL() << "accepted " << GetParam().line;
    } catch (const UsageError &e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

// 429496.73 is 4294967300 ten-thousandths, 5 more than 32 bits hold, and 0.00001 is a tenth of one
// step. The repeated voltage uses both spellings, which count as the same option. 0x226 would be
// 550, but references are decimal only, while the meter constant may be hex.
INSTANTIATE_TEST_SUITE_P(
    Cases, StepRefused,
    testing::Values(
        StepCase{"UnknownOption", "active_power_gain --volts 220",
                 "calibrate: unknown option '--volts' in the step 'active_power_gain --volts 220'"},
        StepCase{"NoValue", "active_power_gain --voltage", "calibrate: --voltage needs a value"},
        StepCase{"RepeatedReference", "active_power_gain --voltage 220 --current 5 --voltage=230",
                 "calibrate: --voltage is given twice in the step 'active_power_gain --voltage "
                 "220 --current 5 --voltage=230'"},
        StepCase{"RepeatedChannel", "effective_value --channel 0 --channel 1",
                 "calibrate: --channel is given twice in the step 'effective_value --channel 0 "
                 "--channel 1'"},
        StepCase{"ReferenceBelowTheMetersStep", "reactive_power_phase --reactive-power 0.00001",
                 "--reactive-power must be 0.0001 to 429496.7295, not '0.00001'"},
        StepCase{"ReferenceBeyond32Bits", "active_power_phase --power 429496.73",
                 "--power must be 0.0001 to 429496.7295, not '429496.73'"},
        StepCase{"ReferenceInHex", "active_power_phase --power 0x226",
                 "--power needs a number, not '0x226'"},
        StepCase{"ChannelTwo", "active_power_phase --power 550 --channel 2",
                 "--channel must be 0 (A) or 1 (B), not '2'"},
        StepCase{"MeterConstantWithAFraction",
                 "config_param --rated-current 5 --pulses-per-kwh 3200.5",
                 "--pulses-per-kwh needs a whole number (decimal or 0x hex), not '3200.5'"}),
    rn8209_test::CaseName());

TEST(CalibrationRequest, ReferencesAtTheEdgesOfWhatTheDaemonTakes) {
    CalibrateOptions options;
    // One step and, below, 2^32 - 1 steps: both limits are themselves accepted, and the value
    // reaches the request unchanged.
    options.reactive_power = "0.0001";
    EXPECT_EQ(
        procedure_request(*find_procedure("reactive_power_phase"), options)["reactive_power_var"],
        0.0001);
    options.reactive_power = "429496.7295";
    EXPECT_EQ(
        procedure_request(*find_procedure("reactive_power_phase"), options)["reactive_power_var"],
        429496.7295);
}

TEST(Conversion, ReadingsWithTheBlockInProgress) {
    // Each coefficient is the physical unit per count. The two currents have their own, while one
    // power coefficient serves active and reactive power.
    const Json params = {{"voltage_coefficient", 0.0001},
                         {"current_coefficient_a", 0.00001},
                         {"current_coefficient_b", 0.00002},
                         {"power_coefficient", 0.5}};
    const Json values = {{"VOLTAGE_RMS", 2200000},
                         {"CURRENT_RMS_A", 500000},
                         {"ACTIVE_POWER_A", 0xFFFFFF9C},  // -100 counts
                         {"REACTIVE_POWER", 200}};
    // Channel 0 reads the A registers: 2200000 x 0.0001 = 220 V, 500000 x 0.00001 = 5 A, -100 x
    // 0.5 = -50 W and 200 x 0.5 = 100 var.
    const Reading a = convert(values, params, 0);
    EXPECT_DOUBLE_EQ(*a.voltage_v, 220.0);
    EXPECT_DOUBLE_EQ(*a.current_a, 5.0);
    EXPECT_DOUBLE_EQ(*a.active_power_w, -50.0);
    EXPECT_DOUBLE_EQ(*a.reactive_power_var, 100.0);
    // The raw counts are kept beside the converted current.
    EXPECT_EQ(*a.current_counts, 500000);
    // Bit 23 of an RMS register reads as zero; a channel without its registers gives nothing.
    const Reading b = convert({{"CURRENT_RMS_B", 0x800001}}, params, 1);
    // Taken as a plain number, 0x800001 x 0.00002 would show about 168 A.
    EXPECT_DOUBLE_EQ(*b.current_a, 0.0);
    EXPECT_FALSE(b.voltage_v);
    EXPECT_FALSE(b.active_power_w);
    // Before config_param there is no coefficient to convert with.
    EXPECT_FALSE(convert(values, Json::object(), 0).active_power_w);
    // (1101.1 - 1100) / 1100 is 0.1 %. The tolerance is there because neither the input nor the
    // quotient is exact in binary.
    EXPECT_NEAR(*error_percent(1101.1, 1100.0), 0.1, 1e-9);
    EXPECT_FALSE(error_percent(std::nullopt, 1100.0));
    // A zero reference gives no error figure instead of a division by zero.
    EXPECT_FALSE(error_percent(5.0, 0.0));
}

TEST(LoadText, SaysWhatToApply) {
    EXPECT_EQ(load_text(*find_procedure("active_power_gain"), 220, 5), "apply 220 V, 5 A, PF 1");
    // The basic current is passed for every procedure, but this one is done without load, so the
    // 10 A must not appear in the text.
    EXPECT_EQ(load_text(*find_procedure("config_param"), 230, 10), "apply 230 V with no current");
    // The offset steps use 5 % of the basic current: 0.05 x 5 A = 0.25 A.
    EXPECT_EQ(load_text(*find_procedure("active_power_offset"), 220, 5),
              "apply 220 V, 0.25 A (5 % of Ib), PF 1");
    EXPECT_EQ(load_text(*find_procedure("reactive_power_phase"), 220, 5),
              "apply 220 V, 5 A, current lagging 30 degrees");
}

}  // namespace
