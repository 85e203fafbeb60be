// The local API's contract: the snapshot and the other records through their JSON form and back,
// the JSON text the daemon writes, and every bad or missing key read as an error that names it.
// Built against both builds of api/: in the one without exceptions a reader that took a value
// without checking its type would abort here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "api/calibration.h"
#include "api/commands.h"
#include "api/history.h"
#include "api/registers.h"
#include "api/snapshot.h"
#include "support/case_name.h"
#include "support/sample_snapshot.h"

namespace {

using rn8209_api::Json;
using rn8209_api::Parsed;
using rn8209_api::Snapshot;

// Parentheses matter here: with nlohmann's library, braces around one value can make an array
// holding it instead of converting it. The tests below take their JSON from this call, so they
// exercise the same conversion the daemon's text goes through.
Json json_of(const Snapshot &s) {
    return Json(s);
}

// Writes each snapshot as JSON, reads it back and compares the whole record, so a field that is
// written but not read, or the reverse, shows up as an inequality. The default-constructed
// snapshot covers the optional parts being absent, and the one with history covers the parts the
// others leave out.
TEST(SnapshotJson, RoundTripGivesEveryFieldBack) {
    for (const Snapshot &s : {rn8209_test::ready_snapshot(), rn8209_test::uncalibrated_snapshot(),
                              Snapshot{}, rn8209_test::snapshot_with_history()}) {
        const Parsed<Snapshot> back = rn8209_api::read<Snapshot>(json_of(s));
        // ASSERT leaves the test at once on a failed reading, so the dereference below is reached
        // only when there is a value. The same guard stands before most dereferences further down.
        ASSERT_TRUE(back) << back.error.text();
        EXPECT_EQ(*back, s) << rn8209_api::dump(json_of(s));
    }
}

// The text is the API: its keys, their order and the values' resolution.
TEST(SnapshotJson, TextOfAMeterWithNothingToVouchFor) {
    Snapshot s = rn8209_test::uncalibrated_snapshot();
    // The flash report is set by hand so that the expected text does not depend on what the
    // fixture holds. An absent last skipped sector has to come out as null beside the zero counts,
    // not as sector 0.
    s.flash = rn8209_api::FlashReport{false, 0, std::nullopt, 0, 0, 0};
    // One energy block with its opening brace but without the closing one. The total block goes on
    // with the "tariffs" array before it closes, while each tariff block closes straight away, so
    // the text below splices this piece in five times and adds the braces itself.
    const std::string none = R"({"import_active_kwh":null,"export_active_kwh":null,)"
                             R"("import_reactive_kvarh":null,"export_reactive_kvarh":null,)"
                             R"("quadrant_reactive_kvarh":[null,null,null,null])";
    // The comparison is by exact text, so a reordered, renamed or added key fails here even when
    // the round trip still works. Unknown energies keep their full shape with null in every
    // figure, so a client finds the same keys whether or not the meter is calibrated.
    EXPECT_EQ(rn8209_api::dump(json_of(s)),
              R"({"schema":1,"name":"meter","time":"2026-12-21T10:15:30.250Z",)"
              R"("state":{"code":2,"text":"uncalibrated"},)"
              R"("chip":{"device_id":8521984,"status":"ok","checksum_ok":true,"link_failures":3},)"
              R"("voltage_v":null,"current_a":null,"frequency_hz":null,"active_power_w":null,)"
              R"("reactive_power_var":null,"apparent_power_va":null,"power_factor":null,)"
              R"("tariff":null,"energy":)" +
                  none + R"(,"tariffs":[)" + none + "}," + none + "}," + none + "}," + none +
                  R"(}]},"saved_at":null,)"
                  R"("flash":{"can_save":false,"skipped_sectors":0,"last_skipped_sector":null,)"
                  R"("erase_retries":0,"bitmap_erase_failures":0,"bitmap_write_failures":0},)"
                  R"("rotation":{"count":1234,"duration_ms":1700.5}})");
}

// The keys added within schema 1 for a meter that tells when it read and how often it was cleared:
// written when the record has them, read back, and absent from an older daemon.
TEST(SnapshotJson, ReadingTimesAndClearsRoundTripAndAreOptional) {
    Snapshot s = rn8209_test::ready_snapshot();
    // The two times are 56 ms apart, within the same second, so a writer or reader that dropped
    // the milliseconds would make them equal and fail the text or the comparison.
    s.first_reading_ms = 1797848130190;
    s.last_reading_ms = 1797848130246;
    s.energy_cleared = rn8209_api::EnergyClears{2, 1797848000000};
    const Json j = json_of(s);
    EXPECT_EQ(rn8209_api::dump(j["rotation"]),
              R"({"count":1234,"duration_ms":1700.5,"first_reading":"2026-12-21T10:15:30.190Z",)"
              R"("last_reading":"2026-12-21T10:15:30.246Z"})");
    EXPECT_EQ(rn8209_api::dump(j["energy_cleared"]),
              R"({"count":2,"at":"2026-12-21T10:13:20.000Z"})");
    const Parsed<Snapshot> back = rn8209_api::read<Snapshot>(j);
    ASSERT_TRUE(back) << back.error.text();
    EXPECT_EQ(*back, s);

    // A default record means that the daemon does count clears and has seen none: count 0 with a
    // null time. That differs from a snapshot without the record, where the key is left out, and
    // the round trip must keep the two apart.
    s.energy_cleared = rn8209_api::EnergyClears{};
    const Json never = json_of(s);
    EXPECT_EQ(rn8209_api::dump(never["energy_cleared"]), R"({"count":0,"at":null})");
    EXPECT_EQ(*rn8209_api::read<Snapshot>(never), s);

    Json bad = j;
    // Being optional excuses only a missing key. One that is present with the wrong type is still
    // an error, named by its full path.
    bad["rotation"]["last_reading"] = 5;
    EXPECT_EQ(rn8209_api::read<Snapshot>(bad).error.key, "rotation.last_reading");
    // The fixture sets no clears, so this reads a snapshot without the key, as an older daemon
    // sends it. The reading must succeed and leave the field empty.
    EXPECT_FALSE(
        rn8209_api::read<Snapshot>(json_of(rn8209_test::ready_snapshot()))->energy_cleared);
}

TEST(SnapshotJson, TheDaemonsOwnStatesHaveTexts) {
    EXPECT_STREQ(rn8209_api::state_text(rn8209_api::kStartingStateCode), "starting");
    EXPECT_STREQ(rn8209_api::state_text(rn8209_api::kChipResetStateCode), "chip reset");
    EXPECT_STREQ(rn8209_api::state_text(rn8209_api::kRegistersChangedStateCode),
                 "registers changed");
}

// One request line and the exact characters expected for its "id" member, or nothing when the line
// has no such member or cannot be scanned. The expected text is only a view, which is sound
// because the table builds it from string literals that live as long as the program.
struct MemberText {
    const char *name;
    const char *line;
    std::optional<std::string_view> id;
};

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the same namespace as
// the type. Without it a failing case would be shown as a dump of the struct's bytes. The other
// parameter types below have one for the same reason.
void PrintTo(const MemberText &c, std::ostream *os) {
    *os << c.name;
}

class RequestIdText : public testing::TestWithParam<MemberText> {};

// A request's id is copied as the text it was, which a parsed number or string would not give.
TEST_P(RequestIdText, IsTheMembersTextAsWritten) {
    const MemberText &c = GetParam();
    EXPECT_EQ(rn8209_api::member_text(c.line, "id"), c.id);
}

// Parsing would change the first three ids: the long number exceeds 64 bits and becomes a rounded
// double, 1E2 becomes 100.0, and -0 loses its sign. The others pin the scan itself: an "id" inside
// a nested object does not count, a bracket or escaped quote within a string ends nothing, a key
// is compared after its escapes are decoded, the last of two equal keys wins, and an unterminated
// value gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestIdText,
    testing::Values(
        MemberText{"above_2_64", R"({"cmd":"status","id":123456789012345678901234567890})",
                   "123456789012345678901234567890"},
        MemberText{"exponent", R"({"id":1E2,"cmd":"status"})", "1E2"},
        MemberText{"negative_zero", R"({"id":-0})", "-0"},
        MemberText{"escaped_string", R"({"cmd":"x","id":"a\"}\u00e9"})", R"("a\"}\u00e9")"},
        MemberText{"nested_with_spacing", R"( { "x" : [1,{"id":2}] , "id" : [ 1 , {"a":"]"} ] } )",
                   R"([ 1 , {"a":"]"} ])"},
        MemberText{"escaped_key", R"({"\u0069d":true})", "true"},
        MemberText{"last_of_two", R"({"id":1,"id":null})", "null"},
        MemberText{"absent", R"({"cmd":"status","idx":1})", std::nullopt},
        MemberText{"not_an_object", R"([{"id":1}])", std::nullopt},
        MemberText{"cut_short", R"({"id":"abc)", std::nullopt}),
    rn8209_test::CaseName());

TEST(SnapshotJson, ValuesAreWrittenAtTheMetersResolution) {
    // Each value carries more digits than its key keeps, so the text shows where it is rounded:
    // 220.01234 V to 220.012, 5.000049 A to 5.0, 1700.26 ms to 1700.3 and 0.12345678 kvarh to
    // 0.123457.
    Snapshot s = rn8209_test::ready_snapshot();
    s.voltage_v = 220.01234;
    s.current_a = 5.000049;
    s.power_factor = std::numeric_limits<double>::quiet_NaN();
    s.rotation_ms = 1700.26;
    (*s.energy)[3].quadrant_reactive[1] = 0.12345678;
    const Json j = json_of(s);
    EXPECT_EQ(rn8209_api::dump(j["voltage_v"]), "220.012");
    EXPECT_EQ(rn8209_api::dump(j["current_a"]), "5.0");
    // Checked on the value and not on the text, because nlohmann's library also prints a NaN
    // number as null. Only is_null shows that the conversion itself replaced it.
    EXPECT_TRUE(j["power_factor"].is_null()) << "no number the meter did not measure";
    EXPECT_EQ(rn8209_api::dump(j["rotation"]["duration_ms"]), "1700.3");
    // The energies are indexed with the total at 0 and tariffs 1 to 4 after it, while the JSON
    // array holds the tariffs alone. Element 3 set above is therefore found at "tariffs"[2].
    EXPECT_EQ(rn8209_api::dump(j["energy"]["tariffs"][2]["quadrant_reactive_kvarh"][1]),
              "0.123457");
    EXPECT_EQ(rn8209_api::dump(j["saved_at"]), "\"2026-12-21T10:15:00.000Z\"");
}

TEST(SnapshotJson, ASnapshotOfAnOlderOrNewerDaemonOfSchemaOneReads) {
    Json older = json_of(rn8209_test::ready_snapshot());
    older.erase("flash");
    const Parsed<Snapshot> old = rn8209_api::read<Snapshot>(older);
    ASSERT_TRUE(old) << old.error.text();
    EXPECT_FALSE(old->flash) << "an older daemon says nothing of its flash";

    Json newer = json_of(rn8209_test::ready_snapshot());
    // One unknown key is added at the top level and one inside "chip", so both levels must pass
    // over what they do not know. Comparing with the untouched fixture also shows that the extra
    // keys disturb no known field.
    newer["power_quality"] = Json::array({1, 2});
    newer["chip"]["temperature_c"] = 31.5;
    const Parsed<Snapshot> fresh = rn8209_api::read<Snapshot>(newer);
    ASSERT_TRUE(fresh) << fresh.error.text();
    EXPECT_EQ(*fresh, rn8209_test::ready_snapshot());
}

// One change to a good snapshot and the error it must cause. The place is given twice in different
// notations: as a JSON Pointer to make the change ("/energy/tariffs/2") and as the path the reader
// reports ("energy.tariffs[2]"). An empty path stands for the whole value.
struct BadKey {
    const char *name;
    const char *pointer;  // the place changed; empty: the whole value
    Json replacement;     // discarded: the member is removed
    const char *key;      // the path the error names
    const char *problem;  // a part of what it says
};

void PrintTo(const BadKey &c, std::ostream *os) {
    *os << c.name;
}

// Marks a member to be removed. Null cannot serve for that, since it is itself a replacement under
// test: one null among a block's numbers is an error. A discarded value never comes from JSON text
// that parsed, so it cannot be confused with a real one.
const Json kRemoved = Json(Json::value_t::discarded);

class SnapshotBadKey : public testing::TestWithParam<BadKey> {};

TEST_P(SnapshotBadKey, IsAnErrorThatNamesTheKey) {
    const BadKey &c = GetParam();
    // Built anew for each case, so the single change is the only possible cause of the error.
    Json j = json_of(rn8209_test::ready_snapshot());
    const Json::json_pointer at(c.pointer);
    // Removal takes two steps because the library erases by key within an object and not by
    // pointer. For "/chip/link_failures" the parent pointer gives the "chip" object and back()
    // gives "link_failures". An empty pointer has no parent, so it may only be used with a
    // replacement.
    if (!c.replacement.is_discarded())
        j[at] = c.replacement;
    else
        j[at.parent_pointer()].erase(at.back());
    const Parsed<Snapshot> read = rn8209_api::read<Snapshot>(j);
    ASSERT_FALSE(read) << rn8209_api::dump(j);
    EXPECT_EQ(read.error.key, c.key);
    // Only a part of the sentence is compared, which leaves its wording free to change around that
    // part. The key above is compared whole.
    EXPECT_NE(read.error.problem.find(c.problem), std::string::npos) << read.error.text();
}

// Several cases mark a limit. The device id 1 << 33 is 8589934592, above the 32-bit maximum, and
// is written as uint64_t because shifting a 32-bit int that far is undefined. The short arrays
// must be refused for their length, under the array's own path and not an element's. A single null
// energy is an error although a block of nulls is not: a block's figures are all known or all
// unknown.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotBadKey,
    testing::Values(
        BadKey{"NotAnObject", "", Json::array({1}), "", "must be an object"},
        BadKey{"SchemaTwo", "/schema", 2, "schema", "this reader knows schema 1"},
        BadKey{"NoTime", "/time", kRemoved, "time", "missing"},
        BadKey{"TimeInWords", "/time", "yesterday", "time", "ISO 8601"},
        BadKey{"StateACode", "/state", 4, "state", "must be an object"},
        BadKey{"StateCodeNegative", "/state/code", -4, "state.code", "whole number"},
        BadKey{"NoLinkFailures", "/chip/link_failures", kRemoved, "chip.link_failures", "missing"},
        BadKey{"ChipStatusUnknown", "/chip/status", "lost", "chip.status",
               "must be one of starting, ok, no_port, not_answering"},
        BadKey{"DeviceIdTooWide", "/chip/device_id", uint64_t{1} << 33, "chip.device_id",
               "from 0 to 4294967295"},
        BadKey{"ChecksumAsText", "/chip/checksum_ok", "yes", "chip.checksum_ok", "true, false"},
        BadKey{"VoltageAsText", "/voltage_v", "220", "voltage_v", "must be a number or null"},
        BadKey{"NoPowerFactor", "/power_factor", kRemoved, "power_factor", "missing"},
        BadKey{"TariffFive", "/tariff", 5, "tariff", "1 to 4"},
        BadKey{"EnergyInWords", "/energy", "none", "energy", "must be an object"},
        BadKey{"ThreeTariffs", "/energy/tariffs", Json::array({1, 2, 3}), "energy.tariffs",
               "array of 4"},
        BadKey{"ThreeQuadrants", "/energy/tariffs/2/quadrant_reactive_kvarh",
               Json::array({1, 2, 3}), "energy.tariffs[2].quadrant_reactive_kvarh", "array of 4"},
        BadKey{"QuadrantAsText", "/energy/quadrant_reactive_kvarh/3", "1",
               "energy.quadrant_reactive_kvarh[3]", "a number or null"},
        BadKey{"OneEnergyNull", "/energy/tariffs/1/export_active_kwh", nullptr,
               "energy.tariffs[1].export_active_kwh", "must be a number, as the other"},
        BadKey{"SavedAtANumber", "/saved_at", 17, "saved_at", "ISO 8601"},
        BadKey{"FlashWithoutARetryCount", "/flash/erase_retries", kRemoved, "flash.erase_retries",
               "missing"},
        BadKey{"CanSaveAsNumber", "/flash/can_save", 1, "flash.can_save", "true or false"},
        BadKey{"RotationDurationAsText", "/rotation/duration_ms", "1.7", "rotation.duration_ms",
               "must be a number"}),
    rn8209_test::CaseName());

// The history's part of the snapshot: the day and month energies (null from a daemon that keeps
// no history) and the database's health, each key checked.
TEST(SnapshotJson, TheHistorysPartReadsBackAndEachBadKeyIsNamed) {
    Json j = json_of(rn8209_test::snapshot_with_history());
    EXPECT_EQ(j["history"]["last_write"], "2026-12-21T10:15:25.000Z");
    EXPECT_EQ(j["energy_periods"]["last_month"]["tariffs"][3]["import_active_kwh"], 234.1);
    // A daemon that keeps no history still reports that state, so the snapshot has a history
    // record but no period energies. The latter must be written as a null "energy_periods", and
    // reading that null must give back the same record.
    Snapshot off = rn8209_test::ready_snapshot();
    off.history = rn8209_api::HistoryReport{};
    off.history->state = rn8209_api::kHistoryOff;
    const Json without = json_of(off);
    EXPECT_TRUE(without["energy_periods"].is_null()) << rn8209_api::dump(without);
    EXPECT_EQ(*rn8209_api::read<Snapshot>(without), off);

    struct Case {
        const char *pointer;
        Json replacement;
        const char *key;
    };
    // The first case sets the limit of what null may mean: "energy_periods" as a whole may be
    // null, as shown above, but once it is an object each period in it must be there. The count of
    // queued rows may not be negative, and a reason or a time must be text of the right form.
    for (const Case &c : {Case{"/energy_periods/today", nullptr, "energy_periods.today"},
                          Case{"/energy_periods/this_month/tariffs/1/export_active_kwh", "1",
                               "energy_periods.this_month.tariffs[1].export_active_kwh"},
                          Case{"/history/rows_queued", -1, "history.rows_queued"},
                          Case{"/history/reason", 3, "history.reason"},
                          Case{"/history/last_write", "today", "history.last_write"}}) {
        // Each case changes its own copy, so one fault cannot hide the next.
        Json bad = j;
        bad[Json::json_pointer(c.pointer)] = c.replacement;
        const Parsed<Snapshot> read = rn8209_api::read<Snapshot>(bad);
        ASSERT_FALSE(read) << c.pointer;
        EXPECT_EQ(read.error.key, c.key) << read.error.text();
    }
}

// One complete minute of history: the end is 60000 ms after the start, of which 59.5 s were
// measured. Only the total energy block is filled, and current and active power stay unset, so a
// round trip covers present and absent ranges in the same row.
rn8209_api::HistoryRow sample_row() {
    rn8209_api::HistoryRow row;
    row.start_ms = 1797811200000;  // 2026-12-21T00:00:00Z
    row.end_ms = 1797811260000;
    row.flags = {"resumed", "merged"};
    row.valid_s = 59.5;
    row.meter_constant = 3200;
    row.counters = rn8209_api::Energies{rn8209_test::energy_block(100), {}, {}, {}, {}};
    row.increments = rn8209_api::Energies{rn8209_test::energy_block(0.5), {}, {}, {}, {}};
    row.voltage_v = rn8209_api::ValueRange{219.5, 220.012, 221.25};
    row.frequency_hz = rn8209_api::ValueRange{49.98, 50.0, 50.02};
    return row;
}

TEST(HistoryJson, RowsAndEventsReadBackAndEachBadKeyIsNamed) {
    // A gap begins where the sample row ends, at 00:01, and runs to 01:00. It sets nothing but its
    // times and the gap mark, so the text below shows the defaults: every key is still written,
    // with null for what was not measured, an empty flag list and 0.0 valid seconds.
    rn8209_api::HistoryRow gap;
    gap.start_ms = 1797811260000;
    gap.end_ms = 1797814800000;
    gap.gap = true;
    // The last member is where the next query continues. Here it equals the end of the last row,
    // so the following page starts without overlap or hole.
    const rn8209_api::HistoryAnswer rows{"interval", {sample_row(), gap}, 1797814800000};
    const Json rows_json = rows;
    EXPECT_EQ(rn8209_api::dump(rows_json["rows"][1]),
              R"({"start":"2026-12-21T00:01:00.000Z","end":"2026-12-21T01:00:00.000Z",)"
              R"("gap":true,"flags":[],"valid_s":0.0,"meter_constant":null,"counters":null,)"
              R"("increments":null,"voltage_v":null,"current_a":null,"active_power_w":null,)"
              R"("frequency_hz":null})");
    EXPECT_EQ(rows_json["next"], "2026-12-21T01:00:00.000Z");
    EXPECT_EQ(*rn8209_api::read<rn8209_api::HistoryAnswer>(rows_json), rows);

    // The two events differ in their optional parts: the write has details and a client but no
    // phase, the voltage event has a phase and neither of the others. Together they take each of
    // these members through the round trip both present and absent.
    rn8209_api::EventEntry write;
    write.id = 42;
    write.time_ms = 1797811230500;
    write.kind = "write";
    write.details = Json{{"register", "CFG_21"}, {"old", 0}, {"new", 17}};
    write.client = rn8209_api::EventClient{1000, 1001, 4242, "rn8209ctl"};
    rn8209_api::EventEntry over;
    over.id = 43;
    over.time_ms = 1797811231000;
    over.kind = "voltage_high";
    over.phase = "begin";
    const rn8209_api::EventsAnswer events{{write, over}, 43};
    EXPECT_EQ(*rn8209_api::read<rn8209_api::EventsAnswer>(Json(events)), events);

    struct Case {
        Json value;
        const char *pointer;
        Json replacement;
        const char *key;
    };
    // Rows and events share one table, so each case carries its own document. The resolution, flag
    // and phase cases put well-formed text in place of a known word, which shows that these are
    // fixed vocabularies and that an unknown word is an error and not passed through.
    for (const Case &c :
         {Case{rows_json, "/resolution", "week", "resolution"},
          Case{rows_json, "/rows/0/start", "noon", "rows[0].start"},
          Case{rows_json, "/rows/0/flags/1", "lost", "rows[0].flags[1]"},
          Case{rows_json, "/rows/0/increments/tariffs/2/import_active_kwh", nullptr,
               "rows[0].increments.tariffs[2].import_active_kwh"},
          Case{rows_json, "/rows/0/voltage_v/max", "221", "rows[0].voltage_v.max"},
          Case{rows_json, "/next", 5, "next"},
          Case{Json(events), "/events/0/client/pid", -1, "events[0].client.pid"},
          Case{Json(events), "/events/1/phase", "middle", "events[1].phase"},
          Case{Json(events), "/events/1/details", Json::array(), "events[1].details"}}) {
        Json bad = c.value;
        bad[Json::json_pointer(c.pointer)] = c.replacement;
        // The kind of answer is told from its "rows" key, which none of the cases removes, and the
        // matching reader is used. Both readers report paths in the same form, so only the key is
        // kept for the comparison.
        const std::string key = bad.contains("rows")
                                    ? rn8209_api::read<rn8209_api::HistoryAnswer>(bad).error.key
                                    : rn8209_api::read<rn8209_api::EventsAnswer>(bad).error.key;
        EXPECT_EQ(key, c.key) << c.pointer;
    }
}

// A client gets the snapshot as one member of a larger answer. Reading it through the answer puts
// that member's name before the path, so the error can be followed from the top of what was
// received. A missing member is reported in the same way, under its own name.
TEST(SnapshotJson, AMemberReadNamesItsPathFromTheAnswer) {
    Json answer = {{"ok", true}, {"snapshot", json_of(rn8209_test::ready_snapshot())}};
    EXPECT_TRUE(rn8209_api::read<Snapshot>(answer, "snapshot"));
    answer["snapshot"]["energy"]["tariffs"][0]["import_active_kwh"] = "lots";
    EXPECT_EQ(rn8209_api::read<Snapshot>(answer, "snapshot").error.text(),
              "snapshot.energy.tariffs[0].import_active_kwh: must be a number or null");
    EXPECT_EQ(rn8209_api::read<Snapshot>(Json{{"ok", true}}, "snapshot").error.text(),
              "snapshot: missing");
    // nlohmann's own protocol reads the same way.
    EXPECT_EQ(answer.at("snapshot").get<Parsed<Snapshot>>().error.key,
              "energy.tariffs[0].import_active_kwh");
}

TEST(EnergyJson, NullEnergiesAndTheBcdFormsReadBack) {
    const Parsed<std::optional<rn8209_api::Energies>> none =
        rn8209_api::read<std::optional<rn8209_api::Energies>>(rn8209_api::energy_json({}));
    // There are two layers here. The outer result tells whether the JSON could be read, the inner
    // optional whether there are energies. A structure of nulls is a successful reading of no
    // energies, so the outer one must be true and the inner one false.
    ASSERT_TRUE(none) << none.error.text();
    EXPECT_FALSE(*none);

    // The digits travel as strings, which keeps their leading zeros; a number would drop them.
    // Unlike the converted energies, a block may be partly null here: index 4, the fourth tariff,
    // has one quadrant set and its reactive import empty.
    rn8209_api::BcdEnergies bcd{};
    bcd[0].import_active = "56340000";
    bcd[4].quadrant_reactive[3] = "00010000";
    const Json j = rn8209_api::bcd_json(bcd);
    EXPECT_TRUE(j["tariffs"][3]["import_reactive_kvarh"].is_null());
    const Parsed<rn8209_api::BcdEnergies> back = rn8209_api::read<rn8209_api::BcdEnergies>(j);
    ASSERT_TRUE(back) << back.error.text();
    EXPECT_EQ(*back, bcd);
}

// A time text and the milliseconds since 1970 it stands for, or nothing when it must be refused.
struct TimeCase {
    const char *name;
    const char *text;
    std::optional<int64_t> ms;
};

void PrintTo(const TimeCase &c, std::ostream *os) {
    *os << c.name;
}

class IsoTime : public testing::TestWithParam<TimeCase> {};

TEST_P(IsoTime, ReadsTheDaemonsTimesOnly) {
    EXPECT_EQ(rn8209_api::parse_iso_time(GetParam().text), GetParam().ms);
    // The way back compares the milliseconds and not the text, because one instant has several
    // accepted spellings: a time without a fraction, for example, comes back written with ".000".
    if (GetParam().ms) {
        EXPECT_EQ(rn8209_api::parse_iso_time(rn8209_api::iso_time(*GetParam().ms)), GetParam().ms);
    }
}

// Times before 1970 count downward: 23:59:59.750 on the last day of 1969 is 250 ms short of zero,
// so -250. Digits past the third are rounded, .2496 s giving 250 ms. Signs, leading spaces, "nan",
// hex and exponents are what the C library's number parsing would accept, so each field must be
// checked for plain digits first. The calendar is checked too: 2100 is divisible by 100 but not by
// 400 and has no 29 February.
INSTANTIATE_TEST_SUITE_P(
    Times, IsoTime,
    testing::Values(TimeCase{"Epoch", "1970-01-01T00:00:00.000Z", 0},
                    TimeCase{"WithMilliseconds", "2026-12-21T10:15:30.250Z", 1797848130250},
                    TimeCase{"WithoutFraction", "2026-12-21T10:15:30Z", 1797848130000},
                    TimeCase{"LeapDay", "2024-02-29T23:59:59.000Z", 1709251199000},
                    TimeCase{"BeforeTheEpoch", "1969-12-31T23:59:59.750Z", -250},
                    // A 32-bit time_t ends a second earlier: 2038 must be written and read too.
                    TimeCase{"PastJanuary2038", "2038-01-19T03:14:08.500Z", 2147483648500},
                    TimeCase{"LeapDay2040", "2040-02-29T12:00:00.001Z", 2214129600001},
                    TimeCase{"NoZone", "2026-12-21T10:15:30.250", std::nullopt},
                    TimeCase{"TrailingText", "2026-12-21T10:15:30.250Zx", std::nullopt},
                    TimeCase{"MonthThirteen", "2026-13-01T00:00:00.000Z", std::nullopt},
                    TimeCase{"Empty", "", std::nullopt},
                    TimeCase{"LongFractionRounded", "2026-12-21T10:15:30.2496Z", 1797848130250},
                    TimeCase{"YearNineThousand", "9999-12-31T23:59:59.999Z", 253402300799999},
                    TimeCase{"SecondsNotANumber", "2026-12-21T10:15:nanZ", std::nullopt},
                    TimeCase{"NegativeFields", "2026-12-21T-1:-1:00Z", std::nullopt},
                    TimeCase{"SpaceInAField", "2026-12-21T10: 5:30Z", std::nullopt},
                    TimeCase{"LeadingSpace", " 2026-12-21T10:15:30Z", std::nullopt},
                    TimeCase{"SignedSeconds", "2026-12-21T10:15:+3Z", std::nullopt},
                    TimeCase{"HexSeconds", "2026-12-21T10:15:0x1p4Z", std::nullopt},
                    TimeCase{"Exponent", "2026-12-21T10:15:3e1Z", std::nullopt},
                    TimeCase{"PointWithoutDigits", "2026-12-21T10:15:30.Z", std::nullopt},
                    TimeCase{"ShortYear", "226-12-21T10:15:30Z", std::nullopt},
                    TimeCase{"SpaceForT", "2026-12-21 10:15:30Z", std::nullopt},
                    TimeCase{"LowerCaseZone", "2026-12-21T10:15:30z", std::nullopt},
                    TimeCase{"LeapSecond", "2026-12-31T23:59:60Z", std::nullopt},
                    TimeCase{"FebruaryThirtieth", "2026-02-30T00:00:00Z", std::nullopt},
                    TimeCase{"NotALeapYear", "2100-02-29T00:00:00Z", std::nullopt},
                    TimeCase{"HourTwentyFour", "2026-12-21T24:00:00Z", std::nullopt}),
    rn8209_test::CaseName());

TEST(RegisterRowJson, RoundTripAndABadAccess) {
    // The first of the two flags decides the access, false giving "ro"; the second is the write
    // protection.
    const rn8209_api::RegisterRow row{"VOLTAGE_RMS", 36, 3, false, false, 3355443};
    const Json j = row;
    EXPECT_EQ(rn8209_api::dump(j), R"({"name":"VOLTAGE_RMS","address":36,"width":3,"access":"ro",)"
                                   R"("write_protected":false,"value":3355443})");
    EXPECT_EQ(*rn8209_api::read<rn8209_api::RegisterRow>(j), row);
    Json unread = j;
    unread["value"] = nullptr;
    // A null value means that the register was not read, and the row is still good. As that is
    // shown first, the error after the next change can only come from the access word.
    EXPECT_FALSE(rn8209_api::read<rn8209_api::RegisterRow>(unread)->value);
    unread["access"] = "wo";
    EXPECT_EQ(rn8209_api::read<rn8209_api::RegisterRow>(unread).error.key, "access");
}

// A row is read as the chip has its registers: 1 to 4 bytes, a value that fits them.
TEST(RegisterRowJson, AWidthOrValueNoRegisterHasIsRefusedByName) {
    const Json j = rn8209_api::RegisterRow{"VOLTAGE_RMS", 36, 3, false, false, 3355443};
    // Changes one member of a copy of a good row and returns the whole error text, so key and
    // sentence are checked together.
    const auto error = [&j](const char *key, Json value) {
        Json bad = j;
        bad[key] = std::move(value);
        return rn8209_api::read<rn8209_api::RegisterRow>(bad).error.text();
    };
    EXPECT_EQ(error("width", 0), "width: must be 1 to 4 bytes");
    EXPECT_EQ(error("width", 4294967295u), "width: must be 1 to 4 bytes");
    // 0x1000000 is 16777216, one more than the largest value three bytes hold, so this is the
    // nearest value that must fail.
    EXPECT_EQ(error("value", 0x1000000), "value: does not fit the register's 3 bytes");
    Json widest = j;
    widest["width"] = 4;
    // The largest value of the widest register. It guards the limit's own calculation: shifting a
    // 32-bit one by 32 bits is undefined, so four bytes need wider arithmetic or a case of their
    // own.
    widest["value"] = 4294967295u;
    EXPECT_TRUE(rn8209_api::read<rn8209_api::RegisterRow>(widest));
}

// A line nested deeper than the API allows is never built: writing or copying it would recurse
// once per level.
TEST(JsonLines, NestingBeyondTheLimitIsRefusedBeforeParsing) {
    // Builds one object around depth - 1 arrays, so the object counts as the first level. The
    // depth must be at least 2: with 1 the member would have no value, and with 0 the subtraction
    // would wrap around to a huge length.
    const auto nested = [](size_t depth) {
        return "{\"id\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    EXPECT_EQ(rn8209_api::nesting_depth(nested(64)), 64u);
    // 64 is the last depth allowed and 65 the first refused. Both lines are well-formed JSON, so
    // nothing but the depth can make the difference.
    EXPECT_FALSE(rn8209_api::parse_line(nested(64)).is_discarded());
    EXPECT_TRUE(rn8209_api::parse_line(nested(65)).is_discarded());
    EXPECT_TRUE(rn8209_api::parse_line(nested(200000)).is_discarded());
    EXPECT_EQ(rn8209_api::nesting_depth(nested(200000)), 200000u);
    // Brackets within strings, escaped quotes included, are text.
    const std::string text = R"({"a":"[[[{\"[[[","b":[1]})";
    // The object and the array of "b" make two levels. Counting the brackets in the string, or
    // taking its escaped quote for the end, would give more.
    EXPECT_EQ(rn8209_api::nesting_depth(text), 2u);
    EXPECT_EQ(rn8209_api::parse_line(text)["a"], R"([[[{"[[[)");
    EXPECT_EQ(rn8209_api::nesting_depth("7"), 0u);
}

TEST(Commands, TheTableNamesEachCommandItsRightAndFields) {
    // The addresses are compared, so the lookup must return the table's own entry and not a copy.
    // An unknown name gives a null pointer, which a caller has to check before using the result.
    EXPECT_EQ(rn8209_api::find_command("clear_energy"), &rn8209_api::kClearEnergyCommand);
    EXPECT_EQ(rn8209_api::find_command("reboot"), nullptr);
    for (const char *admin : {"write", "calibrate", "clear_energy"})
        EXPECT_EQ(rn8209_api::find_command(admin)->right, rn8209_api::Right::admin) << admin;
    EXPECT_EQ(rn8209_api::command_list(),
              "status, watch, read, write, registers, energy, calibrate, clear_energy, save, "
              "version, calibration, history, events");
    EXPECT_EQ(rn8209_api::dump(rn8209_api::request(rn8209_api::kStatusCommand)),
              R"({"cmd":"status"})");
}

// A field's description, the value a request gives for it and the sentence expected in return. No
// sentence means that the value is accepted.
struct FieldCase {
    const char *name;
    rn8209_api::RequestField field;
    Json value;  // discarded: absent
    std::optional<std::string> fault;
};

void PrintTo(const FieldCase &c, std::ostream *os) {
    *os << c.name;
}

class RequestFields : public testing::TestWithParam<FieldCase> {};

TEST_P(RequestFields, AreCheckedByKind) {
    const FieldCase &c = GetParam();
    // An absent field is passed as a null pointer, which keeps it apart from a field that is
    // present with the JSON value null.
    EXPECT_EQ(rn8209_api::field_fault(c.field, c.value.is_discarded() ? nullptr : &c.value),
              c.fault);
}

// Whether a field may be left out belongs to its description and not to its name: "from" is
// required for the history but optional for events. A missing field and a wrong one get different
// sentences. The limit is tried just outside both ends, at 0 and 1001, and a confirmation must be
// true itself, so false is refused like a wrong type.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFields,
    testing::Values(
        FieldCase{"RegisterByName", rn8209_api::kRegisterField, "voltage_rms", std::nullopt},
        FieldCase{"RegisterByAddress", rn8209_api::kRegisterField, 36, std::nullopt},
        FieldCase{"RegisterMissing", rn8209_api::kRegisterField, kRemoved,
                  "the field 'register' (a name (\"VOLTAGE_RMS\") or an address (36 or "
                  "\"0x24\")) is missing"},
        FieldCase{"RegisterNegative", rn8209_api::kRegisterField, -1,
                  "the field 'register' must be a name (\"VOLTAGE_RMS\") or an address (36 or "
                  "\"0x24\")"},
        FieldCase{"ValueFloat", rn8209_api::kValueField, 1.5,
                  "the field 'value' must be a non-negative integer"},
        FieldCase{"BcdDecimalsAbsent", rn8209_api::kBcdDecimalsField, kRemoved, std::nullopt},
        FieldCase{"BcdDecimalsFive", rn8209_api::kBcdDecimalsField, 5,
                  "the field 'bcd_decimals' must be an integer from 0 to 4"},
        FieldCase{"ProcedureNumber", rn8209_api::kProcedureField, 3,
                  "the field 'procedure' must be a string"},
        FieldCase{"ConfirmFalse", rn8209_api::kConfirmField, false,
                  "the field 'confirm' must be true"},
        FieldCase{"ConfirmTrue", rn8209_api::kConfirmField, true, std::nullopt},
        FieldCase{"HistoryFromMissing", rn8209_api::kFromField, kRemoved,
                  "the field 'from' (a string) is missing"},
        FieldCase{"EventsFromAbsent", rn8209_api::kEventsFromField, kRemoved, std::nullopt},
        FieldCase{"LimitAboveAThousand", rn8209_api::kLimitField, 1001,
                  "the field 'limit' must be an integer from 1 to 1000"},
        FieldCase{"LimitZero", rn8209_api::kLimitField, 0,
                  "the field 'limit' must be an integer from 1 to 1000"}),
    rn8209_test::CaseName());

// Lookup ignores case but needs the whole name: "VOLTAGE" is the beginning of a known register and
// still finds nothing. An empty calibration text marks a register without a calibration role.
TEST(Registers, RolesByNameInAnyCase) {
    ASSERT_NE(rn8209_api::find_register("active_power_gain_a"), nullptr);
    EXPECT_EQ(rn8209_api::find_register("active_power_gain_a")->calibration,
              "the power gain of channel A");
    EXPECT_TRUE(rn8209_api::find_register("REACTIVE_POWER")->is_signed);
    EXPECT_TRUE(rn8209_api::find_register("SYSCON")->calibration.empty());
    EXPECT_FALSE(rn8209_api::find_register("VOLTAGE_RMS")->is_signed);
    EXPECT_EQ(rn8209_api::find_register("VOLTAGE"), nullptr);
}

TEST(Procedures, EachWritesItsChannelsRegisters) {
    const rn8209_api::Procedure *gain = rn8209_api::find_procedure("active_power_gain");
    ASSERT_NE(gain, nullptr);
    // The second argument is the channel, and 1 selects channel B, as the register's suffix shows.
    EXPECT_EQ(rn8209_api::registers_written(*gain, 1).front(), "ACTIVE_POWER_GAIN_B");
    EXPECT_EQ(rn8209_api::registers_written(*rn8209_api::find_procedure("config_param"), 1).size(),
              5u);
    // Only names in the procedure table are found; any other gives a null pointer. The offset
    // procedure refines and the conversion coefficient does not, so the flag has to be read for
    // each procedure.
    EXPECT_EQ(rn8209_api::find_procedure("begin"), nullptr);
    EXPECT_TRUE(rn8209_api::find_procedure("reactive_power_offset")->refines);
    EXPECT_FALSE(rn8209_api::find_procedure("conversion_coefficient")->refines);
}

}  // namespace
