// The metric families rn8209-exporter serves for a snapshot, as text and as Prometheus reads it.
#include "tools/exporter/exporter_metrics.h"

#include <prometheus/text_serializer.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "prometheus_parse.h"
#include "support/sample_snapshot.h"

namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;
using rn8209_exporter::meter_metrics;

std::string exposition(const std::vector<MetricFamily> &families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

nlohmann::json parsed(const std::optional<rn8209_api::Snapshot> &snapshot,
                      const std::string &name) {
    const auto families = rn8209_test::parse_exposition(exposition(meter_metrics(snapshot, name)));
    EXPECT_TRUE(families) << "the parser rejected the exposition";
    return families.value_or(nlohmann::json::array());
}

std::set<std::string> family_names(const nlohmann::json &families) {
    std::set<std::string> out;
    for (const auto &f : families)
        out.insert(f["name"].get<std::string>());
    return out;
}

TEST(ExporterMetrics, DaemonDownGivesUpZeroAndNothingElse) {
    const auto families = parsed(std::nullopt, "meter");
    ASSERT_EQ(families.size(), 1u);
    EXPECT_EQ(families[0]["name"], "rn8209_up");
    EXPECT_EQ(families[0]["type"], "gauge");
    EXPECT_EQ(rn8209_test::sample_value(families, "rn8209_up", {{"meter", "meter"}}), 0.0);
}

struct ExpectedGauge {
    const char *metric;
    double value;
};

TEST(ExporterMetrics, ReadyMeterGivesEveryGaugeWithItsUnitAndTheMeterLabel) {
    const auto families = parsed(rn8209_test::ready_snapshot(), "kitchen");
    const nlohmann::json meter = {{"meter", "kitchen"}};
    for (const ExpectedGauge &g : {ExpectedGauge{"rn8209_up", 1},
                                   {"rn8209_state", 4},
                                   {"rn8209_voltage_volts", 220.01},
                                   {"rn8209_current_amperes", 5.0002},
                                   {"rn8209_frequency_hertz", 50.0},
                                   {"rn8209_active_power_watts", 1100.1},
                                   {"rn8209_reactive_power_var", 1.25},
                                   {"rn8209_apparent_power_voltamperes", 1100.2},
                                   {"rn8209_power_factor", 0.99},
                                   {"rn8209_tariff", 2},
                                   {"rn8209_chip_ok", 1},
                                   {"rn8209_chip_checksum_ok", 1},
                                   {"rn8209_rotation_duration_seconds", 1.7005},
                                   {"rn8209_last_save_timestamp_seconds", 1797848100.0}}) {
        const auto value = rn8209_test::sample_value(families, g.metric, meter);
        ASSERT_TRUE(value) << g.metric;
        EXPECT_DOUBLE_EQ(*value, g.value) << g.metric;
    }
    for (const auto &family : families) {
        for (const auto &sample : family["samples"])
            EXPECT_EQ(sample["labels"]["meter"], "kitchen") << sample["name"];
    }
}

TEST(ExporterMetrics, EnergiesAreCountersOverAllTariffsAndPerTariff) {
    const auto families = parsed(rn8209_test::ready_snapshot(), "meter");
    std::map<std::string, std::string> types;
    for (const auto &f : families)
        types[f["name"]] = f["type"];
    for (const char *family :
         {"rn8209_import_active_energy_kwh", "rn8209_export_active_energy_kwh",
          "rn8209_import_reactive_energy_kvarh", "rn8209_export_reactive_energy_kvarh",
          "rn8209_quadrant_reactive_energy_kvarh", "rn8209_link_failures", "rn8209_rotations"})
        EXPECT_EQ(types[family], "counter") << family;

    using rn8209_test::sample_value;
    EXPECT_EQ(sample_value(families, "rn8209_import_active_energy_kwh_total", {{"meter", "meter"}}),
              100.1);
    EXPECT_EQ(
        sample_value(families, "rn8209_export_reactive_energy_kvarh_total", {{"meter", "meter"}}),
        100.4);
    EXPECT_EQ(sample_value(families, "rn8209_quadrant_reactive_energy_kvarh_total",
                           {{"meter", "meter"}, {"quadrant", "3"}}),
              100.7);
    EXPECT_EQ(sample_value(families, "rn8209_import_active_energy_kwh_total",
                           {{"meter", "meter"}, {"tariff", "1"}}),
              10.1);
    EXPECT_EQ(sample_value(families, "rn8209_export_active_energy_kwh_total",
                           {{"meter", "meter"}, {"tariff", "4"}}),
              40.2);
    EXPECT_EQ(sample_value(families, "rn8209_quadrant_reactive_energy_kvarh_total",
                           {{"meter", "meter"}, {"quadrant", "2"}, {"tariff", "3"}}),
              30.6);
    EXPECT_EQ(sample_value(families, "rn8209_link_failures_total", {{"meter", "meter"}}), 3.0);
    EXPECT_EQ(sample_value(families, "rn8209_rotations_total", {{"meter", "meter"}}), 1234.0);

    // Five series (all tariffs and each of four) per direction, twenty per quadrant family.
    for (const auto &f : families) {
        if (f["name"] == "rn8209_import_active_energy_kwh") {
            EXPECT_EQ(f["samples"].size(), 5u);
        }
        if (f["name"] == "rn8209_quadrant_reactive_energy_kvarh") {
            EXPECT_EQ(f["samples"].size(), 20u);
        }
    }
}

// A meter that is not ready has no values to vouch for: their series are absent, not zero,
// and the energy counters are absent even when the snapshot still carries numbers. Its health
// (chip, rotations, flash) is still there.
TEST(ExporterMetrics, MeterNotReadyHasNoValueSeries) {
    const auto blank = parsed(rn8209_test::uncalibrated_snapshot(), "meter");
    EXPECT_EQ(
        family_names(blank),
        (std::set<std::string>{
            "rn8209_up", "rn8209_state", "rn8209_link_failures", "rn8209_chip_ok",
            "rn8209_chip_checksum_ok", "rn8209_rotations", "rn8209_rotation_duration_seconds",
            "rn8209_flash_can_save", "rn8209_flash_skipped_sectors", "rn8209_flash_erase_retries",
            "rn8209_flash_bitmap_erase_failures", "rn8209_flash_bitmap_write_failures"}));
    EXPECT_EQ(rn8209_test::sample_value(blank, "rn8209_state", {{"meter", "meter"}}), 2.0);

    rn8209_api::Snapshot failing = rn8209_test::ready_snapshot();
    failing.state = 8;
    failing.chip_status = rn8209_api::ChipStatus::not_answering;
    const auto names = family_names(parsed(failing, "meter"));
    EXPECT_FALSE(names.count("rn8209_import_active_energy_kwh"));
    EXPECT_FALSE(names.count("rn8209_quadrant_reactive_energy_kvarh"));
    EXPECT_EQ(
        rn8209_test::sample_value(parsed(failing, "meter"), "rn8209_chip_ok", {{"meter", "meter"}}),
        0.0);
}

// A meter whose images cannot be saved looks unhealthy, not fine; an older daemon that sends no
// flash report gives no flash series rather than a healthy one.
TEST(ExporterMetrics, FlashHealthIsAGaugeAndCounters) {
    const nlohmann::json meter = {{"meter", "meter"}};
    rn8209_api::Snapshot refused = rn8209_test::ready_snapshot();
    refused.flash->can_save = false;
    const auto families = parsed(refused, "meter");
    EXPECT_EQ(rn8209_test::sample_value(families, "rn8209_flash_can_save", meter), 0.0);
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
    older.flash.reset();
    for (const std::string &name : family_names(parsed(older, "meter")))
        EXPECT_EQ(name.find("rn8209_flash"), std::string::npos) << name;
}

}  // namespace
