// rn8209-exporter as Prometheus meets it: rn8209d on rn8209-emu, the exporter on a loopback port,
// /metrics fetched with curl, linted by promtool and read by the reference exposition parser.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "meter_site.h"
#include "prometheus_parse.h"

namespace {

using namespace std::chrono_literals;
using rn8209_test::ChildProcess;
using rn8209_test::Meter;
using rn8209_test::TempDir;

// Returns the body of the page, or an empty string on failure. With -f curl exits non-zero on an
// HTTP error status, -g makes it take the brackets of an IPv6 address literally, and --max-time
// keeps a silent server from hanging the test.
std::string fetch(const std::string &url) {
    std::string out;
    if (FILE *pipe = popen(("curl -sfg --max-time 10 " + url).c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
            out.append(buf, n);
        // A transfer that broke off may have left part of a page in out; it is dropped, so callers
        // need to check for emptiness only.
        if (pclose(pipe) != 0)
            out.clear();
    }
    return out;
}

// Looks up one sample of the fixture's meter. Labels are taken by value because the meter label is
// added to them here. An empty result means there is no such series, which is different from a
// series whose value is 0.
std::optional<double> meter_sample(const nlohmann::json &families, const std::string &name,
                                   nlohmann::json labels = nlohmann::json::object()) {
    labels["meter"] = "hall";
    return rn8209_test::sample_value(families, name, labels);
}

// The meter has a tariff table (tariff 3 all week), so the per-tariff series are there too.
class ExporterScrape : public testing::Test {
  protected:
    // Brings the chain up from the meter to the exporter: flash, daemon, readiness, then the
    // exporter on the daemon's socket. A failed ASSERT here also keeps the test body from running.
    void SetUp() override {
        const auto &flash = rn8209_test::CalibratedFlash::once();
        ASSERT_TRUE(flash.ok()) << flash.why();
        ASSERT_TRUE(dir_.ok());
        ASSERT_TRUE(flash.copy_to(meter_));
        ASSERT_TRUE(meter_.start()) << meter_.log();
        ASSERT_TRUE(meter_.wait_ready(60s)) << meter_.log();
        exporter_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{RN8209_EXPORTER_PROGRAM, "--socket", meter_.socket(),
                                     "--listen", "127.0.0.1:" + std::to_string(port_)},
            dir_.file("exporter.log"));
        // A started process may not be listening yet, so the first scrape has to wait until the
        // port accepts connections.
        ASSERT_TRUE(
            rn8209_test::wait_until([this] { return rn8209_test::port_accepts(port_); }, 10s))
            << rn8209_test::read_text(dir_.file("exporter.log"));
    }

    // Uses EXPECT because an ASSERT cannot be used in a function that returns a value; after a
    // failure the caller goes on with the empty text.
    std::string scrape_text() {
        const std::string text = fetch("http://127.0.0.1:" + std::to_string(port_) + "/metrics");
        EXPECT_FALSE(text.empty()) << "no answer at /metrics";
        return text;
    }

    nlohmann::json scrape() {
        const std::string text = scrape_text();
        const auto families = rn8209_test::parse_exposition(text);
        EXPECT_TRUE(families) << "not Prometheus exposition:\n" << text;
        // Text that does not parse becomes an empty array, so later lookups find no sample instead
        // of reading an empty optional.
        return families.value_or(nlohmann::json::array());
    }

    // The order of these members matters: meter_ is built from dir_, and destruction runs
    // backwards, so the exporter goes first and the directory that holds the logs goes last.
    TempDir dir_{"rn8209-exporter-e2e-"};
    Meter meter_{dir_, "hall", {"--tariffs", "*=3"}};
    // Chosen once for each fixture, so that --listen, the wait in SetUp and the scrape URL agree.
    int port_ = rn8209_test::free_loopback_port();
    std::unique_ptr<ChildProcess> exporter_;
};

// What Prometheus reads: promtool's lint finds nothing, no value is NaN, and the parser reads
// every value with its unit and the meter label.
TEST_F(ExporterScrape, MetricsOfAReadyMeterPassPromtoolAndParseWithUnitsAndTheMeterLabel) {
    const std::string text = scrape_text();
    const rn8209_test::PromtoolVerdict verdict = rn8209_test::promtool_check(text);
    EXPECT_TRUE(verdict.passed) << verdict.complaints << text;
    EXPECT_EQ(verdict.complaints, "") << text;
    // The search is case-sensitive, hence one check for each spelling.
    EXPECT_EQ(text.find("NaN"), std::string::npos) << text;
    EXPECT_EQ(text.find("Nan"), std::string::npos) << text;

    const auto parsed = rn8209_test::parse_exposition(text);
    ASSERT_TRUE(parsed) << "not Prometheus exposition:\n" << text;
    const nlohmann::json &families = *parsed;
    EXPECT_EQ(meter_sample(families, "rn8209_up"), 1.0);
    EXPECT_EQ(meter_sample(families, "rn8209_state", {{"state", "ready"}}), 1.0);
    // The state that does not hold must be present with the value 0: an empty optional does not
    // equal 0.0, so a missing series fails.
    EXPECT_EQ(meter_sample(families, "rn8209_state", {{"state", "uncalibrated"}}), 0.0);
    // A missing sample counts as 0, which lies outside each of these tolerances and so fails. The
    // expected values fit together: 220 V times 5 A at a power factor of 1 is 1100 W.
    EXPECT_NEAR(meter_sample(families, "rn8209_voltage_volts").value_or(0), 220.0, 2.0);
    EXPECT_NEAR(meter_sample(families, "rn8209_current_amperes").value_or(0), 5.0, 0.1);
    EXPECT_NEAR(meter_sample(families, "rn8209_active_power_watts").value_or(0), 1100.0, 20.0);
    EXPECT_NEAR(meter_sample(families, "rn8209_power_factor_ratio").value_or(0), 1.0, 0.01);
    EXPECT_EQ(meter_sample(families, "rn8209_tariff"), 3.0);
    EXPECT_GT(meter_sample(families, "rn8209_rotation_duration_seconds").value_or(0), 0.0);
    // Presence is enough here, since an optional that holds 0 is still true.
    EXPECT_TRUE(meter_sample(families, "rn8209_link_failures_total"));
    EXPECT_EQ(meter_sample(families, "rn8209_flash_can_save"), 1.0);
    // Zero is a valid reading for a counter that has just begun, so a missing sample is turned
    // into -1 to make it fail.
    EXPECT_GE(meter_sample(families, "rn8209_import_active_energy_joules_total").value_or(-1), 0.0);
    // All four tariffs must have a series, though only tariff 3 is in force.
    for (int t = 1; t <= 4; ++t)
        EXPECT_TRUE(meter_sample(families, "rn8209_tariff_import_active_energy_joules_total",
                                 {{"tariff", std::to_string(t)}}))
            << "tariff " << t;
    // Only the meter's families: nothing of the HTTP server's own.
    for (const auto &f : families) {
        // rfind with position 0 can match at the start only, which makes it a prefix test.
        EXPECT_EQ(f["name"].get<std::string>().rfind("rn8209_", 0), 0u) << f["name"];
        if (f["name"].get<std::string>().find("energy") != std::string::npos) {
            EXPECT_EQ(f["type"], "counter") << f["name"];
        }
        for (const auto &sample : f["samples"])
            EXPECT_EQ(sample["labels"]["meter"], "hall") << sample["name"];
    }
}

// The energy counted while tariff 3 is in force goes up both the all-tariff counter and tariff
// 3's, once each: summing a family never counts it twice.
TEST_F(ExporterScrape, AllTariffAndPerTariffCountersGrowAlike) {
    // A missing series reads as -1, so in the wait below a scrape without the counter is below the
    // target and is tried again.
    const auto energy = [](const nlohmann::json &families, const char *name,
                           nlohmann::json labels) {
        return meter_sample(families, name, std::move(labels)).value_or(-1);
    };
    const nlohmann::json before = scrape();
    nlohmann::json after;
    // Waits for more than 10000 J of growth, about 9 seconds of metering at 1100 W. The scrape
    // that ends the wait stays in after, so all the differences below are taken between the same
    // two scrapes.
    ASSERT_TRUE(rn8209_test::wait_until(
        [&] {
            after = scrape();
            return energy(after, "rn8209_import_active_energy_joules_total", {}) >
                   energy(before, "rn8209_import_active_energy_joules_total", {}) + 10000;
        },
        60s));
    const double all = energy(after, "rn8209_import_active_energy_joules_total", {}) -
                       energy(before, "rn8209_import_active_energy_joules_total", {});
    double per_tariff = 0;
    for (int t = 1; t <= 4; ++t) {
        const nlohmann::json tariff = {{"tariff", std::to_string(t)}};
        per_tariff += energy(after, "rn8209_tariff_import_active_energy_joules_total", tariff) -
                      energy(before, "rn8209_tariff_import_active_energy_joules_total", tariff);
    }
    // Both sums cover the same interval and may differ by 1 J at most. Had the energy been added
    // to two tariffs, per_tariff would be about twice all.
    EXPECT_NEAR(per_tariff, all, 1.0);
    // Tariff 1 is not in force, so its counter must not move at all and exact equality is right.
    EXPECT_EQ(energy(after, "rn8209_tariff_import_active_energy_joules_total", {{"tariff", "1"}}),
              energy(before, "rn8209_tariff_import_active_energy_joules_total", {{"tariff", "1"}}));
}

TEST_F(ExporterScrape, DaemonDownIsUpZeroAndNoStaleValue) {
    // Shows that the exporter did reach the daemon, so the 0 after stop() is a change and not the
    // state it began in.
    ASSERT_EQ(meter_sample(scrape(), "rn8209_up"), 1.0);
    meter_.stop();
    const nlohmann::json families = scrape();
    EXPECT_EQ(meter_sample(families, "rn8209_up"), 0.0);
    // The series must be gone, not hold its last value or 0, while the exporter itself keeps
    // running and answering.
    EXPECT_FALSE(meter_sample(families, "rn8209_voltage_volts"));
    EXPECT_FALSE(meter_sample(families, "rn8209_import_active_energy_joules_total"));
    EXPECT_TRUE(exporter_->running());
}

// The daemon stops (saving the energy) and starts again on the same flash: every energy series
// goes on from where it was, so Prometheus never sees a counter reset.
TEST_F(ExporterScrape, CountersNeverDecreaseAcrossADaemonRestart) {
    const nlohmann::json before = scrape();
    meter_.stop();
    // A scrape during the outage makes the exporter meet the loss of the daemon, so the values
    // read later have to come after a reconnection.
    ASSERT_EQ(meter_sample(scrape(), "rn8209_up"), 0.0);
    ASSERT_TRUE(meter_.start()) << meter_.log();
    ASSERT_TRUE(meter_.wait_ready(60s)) << meter_.log();
    const nlohmann::json after = scrape();
    ASSERT_EQ(meter_sample(after, "rn8209_up"), 1.0);
    // Counts the comparisons, because the loop would pass without checking anything if the first
    // scrape had no energy counters. The total expected at the end is 5 * 8 = 40.
    int compared = 0;
    for (const auto &f : before) {
        const std::string name = f["name"];
        if (f["type"] != "counter" || name.find("energy") == std::string::npos)
            continue;
        for (const auto &sample : f["samples"]) {
            // The labels come from the earlier scrape and already include the meter, so the lookup
            // goes to sample_value directly.
            const auto later = rn8209_test::sample_value(after, sample["name"], sample["labels"]);
            ASSERT_TRUE(later) << sample["name"] << sample["labels"].dump();
            // Equal is allowed, as the counters of tariffs that are not in force stand still.
            EXPECT_GE(*later, sample["value"].get<double>())
                << sample["name"] << sample["labels"].dump();
            ++compared;
        }
    }
    EXPECT_EQ(compared, 5 * (4 + 4));  // all tariffs and each of four, 4 directions + 4 quadrants
}

TEST(ExporterListen, APortTakenByAnotherServerIsAClearErrorWithExitCodeOne) {
    TempDir dir("rn8209-exporter-listen-");
    ASSERT_TRUE(dir.ok());
    const int port = rn8209_test::free_loopback_port();
    ChildProcess first({RN8209_EXPORTER_PROGRAM, "--socket", dir.file("none.sock"), "--listen",
                        "127.0.0.1:" + std::to_string(port)},
                       dir.file("first.log"));
    // The first exporter must hold the port before the second starts, or the second could win it.
    // Neither needs a daemon in order to listen.
    ASSERT_TRUE(rn8209_test::wait_until([port] { return rn8209_test::port_accepts(port); }, 10s));
    ChildProcess second({RN8209_EXPORTER_PROGRAM, "--socket", dir.file("none.sock"), "--listen",
                         "127.0.0.1:" + std::to_string(port)},
                        dir.file("second.log"));
    const auto status = second.wait(10s);
    ASSERT_TRUE(status);
    // The process must exit by itself with 1; an end by a signal does not count.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    const std::string log = rn8209_test::read_text(dir.file("second.log"));
    // The leading <3> is the syslog priority for an error, in the form systemd reads from a
    // service's output.
    EXPECT_NE(log.find("<3>rn8209-exporter: cannot listen on 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << log;
    EXPECT_TRUE(first.running());
}

// An IPv6 address as --listen takes it, on a machine whose loopback has one.
TEST(ExporterListen, AnIpv6AddressIsServed) {
    // One probe answers two questions. The zeroed port lets the kernel pick a free one, so a
    // successful bind shows that IPv6 loopback works and getsockname then gives the port number to
    // use.
    const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t size = sizeof address;
    const bool has_ipv6 = bind(probe, reinterpret_cast<sockaddr *>(&address), size) == 0 &&
                          getsockname(probe, reinterpret_cast<sockaddr *>(&address), &size) == 0;
    // Closed before the exporter starts, which needs the same port for itself.
    close(probe);
    if (!has_ipv6)
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    const std::string port = std::to_string(ntohs(address.sin6_port));
    TempDir dir("rn8209-exporter-ipv6-");
    ASSERT_TRUE(dir.ok());
    ChildProcess exporter(
        {RN8209_EXPORTER_PROGRAM, "--socket", dir.file("none.sock"), "--listen", "[::1]:" + port},
        dir.file("exporter.log"));
    std::string text;
    // Polls with whole fetches: a refused connection gives an empty text and is tried again for up
    // to 10 seconds.
    EXPECT_TRUE(rn8209_test::wait_until(
        [&] {
            text = fetch("http://[::1]:" + port + "/metrics");
            return !text.empty();
        },
        10s))
        << rn8209_test::read_text(dir.file("exporter.log"));
    // With no daemon at the socket the exporter still serves the page, with up at 0 and an empty
    // meter label.
    EXPECT_NE(text.find("rn8209_up{meter=\"\"} 0"), std::string::npos) << text;
}

}  // namespace
