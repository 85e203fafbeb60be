// The metric families rn8209-exporter serves for a snapshot, as text and as Prometheus reads it.
#include "tools/exporter/exporter_metrics.h"

#include <prometheus/text_serializer.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "prometheus_parse.h"
#include "sample_snapshot.h"
#include "support/case_name.h"

namespace {

using prometheus::MetricFamily;
using prometheus::MetricType;
using rn8209_exporter::meter_metrics;

std::string exposition(const std::vector<MetricFamily> &families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

nlohmann::json parsed(const std::optional<nlohmann::json> &snapshot, const std::string &name) {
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

struct expected_gauge {
    const char *metric;
    double value;
};

TEST(ExporterMetrics, ReadyMeterGivesEveryGaugeWithItsUnitAndTheMeterLabel) {
    const auto families = parsed(rn8209_test::ready_snapshot(), "kitchen");
    const nlohmann::json meter = {{"meter", "kitchen"}};
    for (const expected_gauge &g : {expected_gauge{"rn8209_up", 1},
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
// and the energy counters are absent even when the snapshot still carries numbers.
TEST(ExporterMetrics, MeterNotReadyHasNoValueSeries) {
    const auto blank = parsed(rn8209_test::uncalibrated_snapshot(), "meter");
    EXPECT_EQ(family_names(blank),
              (std::set<std::string>{"rn8209_up", "rn8209_state", "rn8209_link_failures",
                                     "rn8209_chip_ok", "rn8209_chip_checksum_ok",
                                     "rn8209_rotations", "rn8209_rotation_duration_seconds"}));
    EXPECT_EQ(rn8209_test::sample_value(blank, "rn8209_state", {{"meter", "meter"}}), 2.0);

    nlohmann::json failing = rn8209_test::ready_snapshot();
    failing["state"] = {{"code", 8}, {"text", "chip error"}};
    failing["chip"]["status"] = "not_answering";
    const auto names = family_names(parsed(failing, "meter"));
    EXPECT_FALSE(names.count("rn8209_import_active_energy_kwh"));
    EXPECT_FALSE(names.count("rn8209_quadrant_reactive_energy_kvarh"));
    EXPECT_EQ(
        rn8209_test::sample_value(parsed(failing, "meter"), "rn8209_chip_ok", {{"meter", "meter"}}),
        0.0);
}

TEST(ExporterMetrics, MissingOrMistypedFieldsAreLeftOutNotInvented) {
    nlohmann::json odd = rn8209_test::ready_snapshot();
    odd["voltage_v"] = "220";
    odd.erase("rotation");
    odd["energy"]["tariffs"] = "none";
    odd["energy"]["quadrant_reactive_kvarh"] = {1.5};
    const auto families = parsed(odd, "meter");
    const auto names = family_names(families);
    EXPECT_FALSE(names.count("rn8209_voltage_volts"));
    EXPECT_FALSE(names.count("rn8209_rotations"));
    EXPECT_EQ(rn8209_test::sample_value(families, "rn8209_import_active_energy_kwh_total",
                                        {{"meter", "meter"}, {"tariff", "1"}}),
              std::nullopt);
    EXPECT_EQ(rn8209_test::sample_value(families, "rn8209_quadrant_reactive_energy_kvarh_total",
                                        {{"meter", "meter"}, {"quadrant", "1"}}),
              1.5);
}

struct time_case {
    const char *name;
    const char *text;
    std::optional<double> seconds;
};

void PrintTo(const time_case &c, std::ostream *os) {
    *os << c.name;
}

class UnixSeconds : public testing::TestWithParam<time_case> {};

TEST_P(UnixSeconds, ReadsTheDaemonsTimesOnly) {
    EXPECT_EQ(rn8209_exporter::unix_seconds(GetParam().text), GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Times, UnixSeconds,
    testing::Values(time_case{"Epoch", "1970-01-01T00:00:00.000Z", 0.0},
                    time_case{"WithMilliseconds", "2026-12-21T10:15:30.250Z", 1797848130.25},
                    time_case{"LeapDay", "2024-02-29T23:59:59.000Z", 1709251199.0},
                    time_case{"PastJanuary2038", "2038-01-19T03:14:08.500Z", 2147483648.5},
                    time_case{"NoZone", "2026-12-21T10:15:30.250", std::nullopt},
                    time_case{"TrailingText", "2026-12-21T10:15:30.250Zx", std::nullopt},
                    time_case{"MonthThirteen", "2026-13-01T00:00:00.000Z", std::nullopt},
                    time_case{"Empty", "", std::nullopt}),
    rn8209_test::CaseName());

}  // namespace
