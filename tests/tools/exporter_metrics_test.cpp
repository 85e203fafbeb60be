// The metric families rn8209-exporter serves for a snapshot, as text and as Prometheus reads it.
#include "tools/exporter/exporter_metrics.h"

#include <prometheus/text_serializer.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "prometheus_parse.h"
#include "support/sample_snapshot.h"

namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;
using rn8209_exporter::meter_metrics;

// Each test turns a snapshot, or the lack of one, into metric families with meter_metrics, writes
// them in the Prometheus text format and judges what a scraper would read back. parsed runs that
// path and gives a JSON array of families; family_names reduces it to a set for tests of presence,
// and sample_value picks a single sample by name and labels. The linter test takes the text itself
// to promtool_check. The tests share no state: each builds its snapshot from a support function
// and alters its own copy before the export.
std::string exposition(const std::vector<MetricFamily> &families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

// A text the parser rejects fails the test but does not stop it: the caller gets an empty array,
// so its own lookups then find nothing instead of reading an empty optional.
nlohmann::json parsed(const std::optional<rn8209_api::Snapshot> &snapshot,
                      const std::string &name) {
    const auto families = rn8209_test::parse_exposition(exposition(meter_metrics(snapshot, name)));
    // EXPECT and not ASSERT, because an ASSERT returns without a value and compiles only in a
    // function returning void.
    EXPECT_TRUE(families) << "the parser rejected the exposition";
    return families.value_or(nlohmann::json::array());
}

// These are names of families, so a counter stands here without the _total its sample carries:
// rn8209_rotations in this set, rn8209_rotations_total in a call of sample_value.
std::set<std::string> family_names(const nlohmann::json &families) {
    std::set<std::string> out;
    for (const auto &f : families)
        out.insert(f["name"].get<std::string>());
    return out;
}

TEST(ExporterMetrics, DaemonDownGivesUpZeroAndNothingElse) {
    const auto families = parsed(std::nullopt, "meter");
    // Stops the test before families[0], since indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(families.size(), 1u);
    EXPECT_EQ(families[0]["name"], "rn8209_up");
    EXPECT_EQ(families[0]["type"], "gauge");
    // An absent sample compares unequal to 0.0, so this also proves that the series is there.
    EXPECT_EQ(rn8209_test::sample_value(families, "rn8209_up", {{"meter", "meter"}}), 0.0);
}

// One row of the table below: the full sample name and the value in the unit that the name ends
// in.
struct ExpectedGauge {
    const char *metric;
    double value;
};

TEST(ExporterMetrics, ReadyMeterGivesEveryGaugeWithItsUnitAndTheMeterLabel) {
    const auto families = parsed(rn8209_test::ready_snapshot(), "kitchen");
    const nlohmann::json meter = {{"meter", "kitchen"}};
    // Only the first row names its type. The element type of the list is deduced from it, and the
    // bare braces after it are converted to that type.
    for (const ExpectedGauge &g : {ExpectedGauge{"rn8209_up", 1},
                                   {"rn8209_voltage_volts", 220.01},
                                   {"rn8209_current_amperes", 5.0002},
                                   {"rn8209_frequency_hertz", 50.0},
                                   {"rn8209_active_power_watts", 1100.1},
                                   {"rn8209_reactive_power_var", 1.25},
                                   {"rn8209_apparent_power_voltamperes", 1100.2},
                                   {"rn8209_power_factor_ratio", 0.99},
                                   {"rn8209_tariff", 2},
                                   {"rn8209_chip_ok", 1},
                                   {"rn8209_chip_checksum_ok", 1},
                                   {"rn8209_rotation_duration_seconds", 1.7005},
                                   {"rn8209_last_save_timestamp_seconds", 1797848100.0}}) {
        const auto value = rn8209_test::sample_value(families, g.metric, meter);
        ASSERT_TRUE(value) << g.metric;
        // The comparison allows four units in the last place: room for scaling to base units, but
        // not for a text that drops digits. The save time 1797848100 written with six digits would
        // read back as 1797850000 and fail.
        EXPECT_DOUBLE_EQ(*value, g.value) << g.metric;
    }
    // Goes over the families the table above leaves out too, such as the state and the energies,
    // so a family added without the meter label fails here.
    for (const auto &family : families) {
        for (const auto &sample : family["samples"])
            EXPECT_EQ(sample["labels"]["meter"], "kitchen") << sample["name"];
    }
}

// Energies in joules and var-seconds (kWh and kvarh times 3.6e6). The all-tariff counters and the
// per-tariff ones are separate families, so sum() over either family counts every pulse once.
TEST(ExporterMetrics, EnergiesAreCountersInBaseUnitsAllTariffsApartFromEachTariff) {
    const auto families = parsed(rn8209_test::ready_snapshot(), "meter");
    std::map<std::string, std::string> types;
    for (const auto &f : families)
        types[f["name"]] = f["type"];
    // For a missing family types[family] inserts an empty string, which is not "counter", so
    // absence fails as well as a wrong type.
    for (const char *family :
         {"rn8209_import_active_energy_joules", "rn8209_export_active_energy_joules",
          "rn8209_import_reactive_energy_var_seconds", "rn8209_export_reactive_energy_var_seconds",
          "rn8209_quadrant_reactive_energy_var_seconds",
          "rn8209_tariff_import_active_energy_joules",
          "rn8209_tariff_quadrant_reactive_energy_var_seconds", "rn8209_link_failures",
          "rn8209_rotations"})
        EXPECT_EQ(types[family], "counter") << family;

    using rn8209_test::sample_value;
    const nlohmann::json meter = {{"meter", "meter"}};
    // Takes the expected energy in kWh or kvarh and scales it: 100.1 kWh is 360360000 J. Doubles
    // of that size lie about 6e-8 apart, so the tolerance of 1e-6 lets the rounding of the product
    // pass but not a shortened text.
    const auto near = [&](const char *name, const nlohmann::json &labels, double kwh) {
        const auto value = sample_value(families, name, labels);
        ASSERT_TRUE(value) << name << labels;
        EXPECT_NEAR(*value, kwh * 3.6e6, 1e-6) << name << labels;
    };
    // The sample's numbers tell the counters apart. The whole part is 100 for all tariffs and ten
    // times the number of a single tariff; the tenths go with the quantity, .1 for active import,
    // .4 for reactive export, .6 and .7 for quadrants 2 and 3. A swapped index or field therefore
    // shows in the value.
    near("rn8209_import_active_energy_joules_total", meter, 100.1);
    near("rn8209_export_reactive_energy_var_seconds_total", meter, 100.4);
    near("rn8209_quadrant_reactive_energy_var_seconds_total",
         {{"meter", "meter"}, {"quadrant", "3"}}, 100.7);
    near("rn8209_tariff_import_active_energy_joules_total", {{"meter", "meter"}, {"tariff", "1"}},
         10.1);
    near("rn8209_tariff_export_active_energy_joules_total", {{"meter", "meter"}, {"tariff", "4"}},
         40.2);
    near("rn8209_tariff_quadrant_reactive_energy_var_seconds_total",
         {{"meter", "meter"}, {"tariff", "3"}, {"quadrant", "2"}}, 30.6);
    EXPECT_EQ(sample_value(families, "rn8209_link_failures_total", meter), 3.0);
    EXPECT_EQ(sample_value(families, "rn8209_rotations_total", meter), 1234.0);

    // One all-tariff series per direction, four per tariff; none of either family has the
    // other's labels.
    for (const auto &f : families) {
        const std::string name = f["name"];
        if (name == "rn8209_import_active_energy_joules") {
            ASSERT_EQ(f["samples"].size(), 1u);
            EXPECT_FALSE(f["samples"][0]["labels"].contains("tariff"));
        }
        if (name == "rn8209_tariff_import_active_energy_joules") {
            EXPECT_EQ(f["samples"].size(), 4u);
        }
        if (name == "rn8209_tariff_quadrant_reactive_energy_var_seconds") {
            // Four tariffs times four quadrants; a lost series or an all-tariff one slipped in
            // changes the count.
            EXPECT_EQ(f["samples"].size(), 16u);
        }
    }
}

// A meter without a tariff table counts only over all tariffs: no per-tariff series of zeros.
TEST(ExporterMetrics, NoPerTariffSeriesWithoutATariffTable) {
    rn8209_api::Snapshot single = rn8209_test::ready_snapshot();
    single.tariff.reset();
    // Starts at 1 because entry 0 holds the counts over all tariffs, whose family must remain. The
    // other entries stay in the snapshot as zeros, and these must not turn into series.
    for (size_t t = 1; t < single.energy->size(); ++t)
        (*single.energy)[t] = {};
    const auto names = family_names(parsed(single, "meter"));
    EXPECT_TRUE(names.count("rn8209_import_active_energy_joules"));
    // rfind with position 0 looks only at the start of the name. The underscore at the end of the
    // prefix keeps the gauge rn8209_tariff from matching.
    for (const std::string &name : names)
        EXPECT_EQ(name.rfind("rn8209_tariff_", 0), std::string::npos) << name;
}

// The state as a state set: every state with 1 for the meter's own, so that a query or an alert
// names it ('rn8209_state{state="ready"} == 0').
TEST(ExporterMetrics, StateIsAStateSetLabelledByItsText) {
    const auto families = parsed(rn8209_test::ready_snapshot(), "meter");
    const auto state = [&](const char *text) {
        return rn8209_test::sample_value(families, "rn8209_state",
                                         {{"meter", "meter"}, {"state", text}});
    };
    EXPECT_EQ(state("ready"), 1.0);
    // The other states must be present at 0: a state left out of the set fails here just as a
    // second one at 1 does.
    for (const char *other :
         {"idle", "uncalibrated", "calibrating", "chip error", "energy store error"})
        EXPECT_EQ(state(other), 0.0) << other;
    rn8209_api::Snapshot odd = rn8209_test::ready_snapshot();
    // A code without a text of its own must still give a series at 1, labelled unknown.
    odd.state = 77;
    EXPECT_EQ(rn8209_test::sample_value(parsed(odd, "meter"), "rn8209_state",
                                        {{"meter", "meter"}, {"state", "unknown"}}),
              1.0);
}

// Prometheus' linter finds nothing in any of the expositions: names, units, suffixes, help.
TEST(ExporterMetrics, PromtoolCheckMetricsFindsNothing) {
    rn8209_api::Snapshot single = rn8209_test::ready_snapshot();
    single.tariff.reset();
    for (size_t t = 1; t < single.energy->size(); ++t)
        (*single.energy)[t] = {};
    // Four shapes of exposition: full, without tariffs, without values, and with the daemon down.
    // The elements are optionals so that nullopt can stand beside real snapshots.
    for (const auto &snapshot : std::vector<std::optional<rn8209_api::Snapshot>>{
             rn8209_test::ready_snapshot(), single, rn8209_test::uncalibrated_snapshot(),
             std::nullopt}) {
        const std::string text = exposition(meter_metrics(snapshot, "meter"));
        const rn8209_test::PromtoolVerdict verdict = rn8209_test::promtool_check(text);
        EXPECT_TRUE(verdict.passed) << verdict.complaints << text;
        // Any complaint counts, even one that leaves passed true.
        EXPECT_EQ(verdict.complaints, "") << text;
    }
    // The check is no formality: a gauge named like a counter and one without help are found.
    const rn8209_test::PromtoolVerdict bad = rn8209_test::promtool_check(
        "# HELP rn8209_x_total x\n# TYPE rn8209_x_total gauge\nrn8209_x_total 1\n"
        "# TYPE rn8209_y_kilojoules gauge\nrn8209_y_kilojoules 1\n");
    EXPECT_FALSE(bad.passed);
    // The second metric has to be named, so a checker that stops at its first finding fails here.
    EXPECT_NE(bad.complaints.find("rn8209_y_kilojoules"), std::string::npos) << bad.complaints;
}

// A meter that is not ready has no values to vouch for: their series are absent, not zero,
// and the energy counters are absent even when the snapshot still carries numbers. Its health
// (chip, rotations, flash) is still there.
TEST(ExporterMetrics, MeterNotReadyHasNoValueSeries) {
    const auto blank = parsed(rn8209_test::uncalibrated_snapshot(), "meter");
    // The sets are compared whole: a value series that slips in fails as much as a health series
    // that is lost. A new family served for a meter that is not ready has to be added to this
    // list.
    EXPECT_EQ(
        family_names(blank),
        (std::set<std::string>{
            "rn8209_up", "rn8209_state", "rn8209_link_failures", "rn8209_chip_ok",
            "rn8209_chip_checksum_ok", "rn8209_rotations", "rn8209_rotation_duration_seconds",
            "rn8209_flash_can_save", "rn8209_flash_skipped_sectors", "rn8209_flash_erase_retries",
            "rn8209_flash_bitmap_erase_failures", "rn8209_flash_bitmap_write_failures"}));
    EXPECT_EQ(rn8209_test::sample_value(blank, "rn8209_state",
                                        {{"meter", "meter"}, {"state", "uncalibrated"}}),
              1.0);

    // Made from the ready snapshot and not the blank one, so that the energies are still in it
    // when the exporter has to hold them back.
    rn8209_api::Snapshot failing = rn8209_test::ready_snapshot();
    failing.state = 8;
    failing.chip_status = rn8209_api::ChipStatus::not_answering;
    const auto names = family_names(parsed(failing, "meter"));
    EXPECT_FALSE(names.count("rn8209_import_active_energy_joules"));
    EXPECT_FALSE(names.count("rn8209_quadrant_reactive_energy_var_seconds"));
    // The chip gauge must read 0 and not vanish, so that an alert on the value can fire.
    EXPECT_EQ(
        rn8209_test::sample_value(parsed(failing, "meter"), "rn8209_chip_ok", {{"meter", "meter"}}),
        0.0);
}

// A meter whose images cannot be saved looks unhealthy, not fine; an older daemon that sends no
// flash report gives no flash series rather than a healthy one.
TEST(ExporterMetrics, FlashHealthIsAGaugeAndCounters) {
    const nlohmann::json meter = {{"meter", "meter"}};
    rn8209_api::Snapshot refused = rn8209_test::ready_snapshot();
    // Needs a flash report in the sample; without one the arrow would reach into an empty
    // optional.
    refused.flash->can_save = false;
    const auto families = parsed(refused, "meter");
    EXPECT_EQ(rn8209_test::sample_value(families, "rn8209_flash_can_save", meter), 0.0);
    // The four counters hold 5, 6, 7 and 8, so two fields exchanged in the exporter show up as
    // wrong values.
    EXPECT_EQ(rn8209_test::sample_value(families, "rn8209_flash_skipped_sectors_total", meter),
              5.0);
    EXPECT_EQ(rn8209_test::sample_value(families, "rn8209_flash_erase_retries_total", meter), 6.0);
    EXPECT_EQ(
        rn8209_test::sample_value(families, "rn8209_flash_bitmap_erase_failures_total", meter),
        7.0);
    EXPECT_EQ(
        rn8209_test::sample_value(families, "rn8209_flash_bitmap_write_failures_total", meter),
        8.0);
    std::map<std::string, std::string> types;
    for (const auto &f : families)
        types[f["name"]] = f["type"];
    EXPECT_EQ(types["rn8209_flash_can_save"], "gauge");
    EXPECT_EQ(types["rn8209_flash_erase_retries"], "counter");

    rn8209_api::Snapshot older = rn8209_test::ready_snapshot();
    // With the report gone, even can_save must be absent: a default of either 0 or 1 would claim
    // something the daemon never said.
    older.flash.reset();
    for (const std::string &name : family_names(parsed(older, "meter")))
        EXPECT_EQ(name.find("rn8209_flash"), std::string::npos) << name;
}

}  // namespace
