// rn8209-mqtt as a site runs it: a real mosquitto broker on a loopback port, rn8209d on
// rn8209-emu, the bridge between them, and mosquitto_sub reading what arrives.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meter_site.h"
#include "tools/ha_discovery_schema.h"

namespace {

using namespace std::chrono_literals;
using rn8209_test::Broker;
using rn8209_test::ChildProcess;
using rn8209_test::Message;
using rn8209_test::Meter;
using rn8209_test::Subscriber;
using rn8209_test::TempDir;

constexpr auto kArrival = 20s;    // a message the bridge sends now
constexpr auto kReconnect = 45s;  // back-off after an outage (at most 30 s between attempts)
// 7 values, 8 energies x 5 (all tariffs and each), 3 diagnostic, 5 of the energy store's health,
// import and export x 5 in each of 4 periods, and the history's state.
constexpr int kSensorCount = 7 + 8 * 5 + 3 + 5 + 2 * 5 * 4 + 1;
// The energies of the 4 tariffs, and their import and export in the 4 periods.
constexpr int kPerTariffCount = 8 * 4 + 2 * 4 * 4;

// One deadline covers the whole call: each read gets only the time still left, so 50 messages
// within 20 s means 20 s in total, not 20 s each. On a timeout the messages so far are returned,
// and callers compare the size to notice a shortfall.
std::vector<Message> collect(Subscriber &sub, int count, std::chrono::milliseconds limit) {
    std::vector<Message> out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (static_cast<int>(out.size()) < count && std::chrono::steady_clock::now() < deadline) {
        if (auto m = sub.next(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now())))
            out.push_back(*m);
    }
    return out;
}

bool payload_is(const Message &m, const char *text) {
    return m.payload == text;
}

// GoogleTest builds a new fixture for each test, so no retained message, socket or log carries
// over from one test to the next. The bridge and the subscribers are locals of the test body and
// therefore end before the broker and the meter do.
class MqttBridge : public testing::Test {
  protected:
    // The calibrated flash has to be in place before the meter starts, because the daemon is
    // launched on those file paths. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        // The first test in the process may have to make the calibration, which can take minutes;
        // later ones get the same static object.
        const auto &flash = rn8209_test::CalibratedFlash::once();
        ASSERT_TRUE(flash.ok()) << flash.why();
        ASSERT_TRUE(dir_.ok());
        ASSERT_TRUE(broker_.start()) << "mosquitto did not listen on " << broker_.port();
        ASSERT_TRUE(flash.copy_to(meter_));
        ASSERT_TRUE(meter_.start()) << meter_.log();
        // start() returns as soon as the daemon answers a version request, which can be before it
        // has any values. The state tests need numbers, so this also waits for state code 4 and a
        // numeric voltage.
        ASSERT_TRUE(meter_.wait_ready(60s)) << meter_.log();
    }

    // The caller has to keep the returned pointer, as the bridge is stopped when it goes away. No
    // --name is passed, yet the topics carry "kitchen", the name the daemon was started with.
    std::unique_ptr<ChildProcess> start_bridge(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {RN8209_MQTT_PROGRAM, "--socket", meter_.socket(),
                                         "--broker", "127.0.0.1:" + std::to_string(broker_.port())};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<ChildProcess>(argv, bridge_log());
    }
    std::string bridge_log() const { return dir_.file("bridge.log"); }
    // Returns once mosquitto_sub is launched, without waiting for its subscription to be in force.
    // Availability messages can still be relied on, since the broker hands the retained one to a
    // subscriber that comes late.
    Subscriber subscribe(const std::string &topic) {
        return Subscriber(dir_, broker_.port(), topic);
    }

    // Has to stay the first member: the broker and the meter keep references to it, and members
    // are destroyed in reverse order, so the directory outlives both.
    TempDir dir_{"rn8209-mqtt-e2e-"};
    // The port is chosen once per fixture, so a broker stopped and started again comes back at the
    // address the bridge already has.
    Broker broker_{dir_, rn8209_test::free_loopback_port()};
    Meter meter_{dir_, "kitchen"};
};

// What a Home Assistant sees after the bridge started: one retained config per value with the
// fields it needs, "online", and the snapshot at the interval.
TEST_F(MqttBridge, RetainedDiscoveryConfigsOnlineAndStateAtTheInterval) {
    Subscriber live = subscribe("rn8209/#");
    auto bridge = start_bridge({"--interval", "2"});
    ASSERT_TRUE(live.next_on("rn8209/kitchen/availability", kArrival, [](const Message &m) {
        return payload_is(m, "online");
    })) << rn8209_test::read_text(bridge_log());

    // A subscriber that comes later gets the configs from the broker's retained store.
    Subscriber late = subscribe("homeassistant/#");
    const std::vector<Message> configs = collect(late, kSensorCount, kArrival);
    ASSERT_EQ(configs.size(), static_cast<size_t>(kSensorCount));
    std::map<std::string, nlohmann::json> by_key;
    std::set<std::string> unique_ids;
    int disabled = 0;
    for (const Message &m : configs) {
        EXPECT_TRUE(m.retained) << m.topic;
        const std::regex topic("homeassistant/(binary_sensor|sensor)/kitchen/([a-z0-9_]+)/config");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(m.topic, match, topic)) << m.topic;
        const std::string key = match[2];
        by_key[key] = nlohmann::json::parse(m.payload);
        for (const std::string &fault : rn8209_test::ha_faults(match[1], by_key[key]))
            ADD_FAILURE() << m.topic << ": " << fault;
        unique_ids.insert(by_key[key]["unique_id"].get<std::string>());
        EXPECT_EQ(by_key[key]["device"]["name"], "kitchen");
        EXPECT_EQ(by_key[key]["origin"]["name"], "rn8209-mqtt");
        EXPECT_EQ(by_key[key]["state_topic"], "rn8209/kitchen/state");
        // State messages 2 s apart: Home Assistant takes a state 2 minutes old for unavailable.
        EXPECT_EQ(by_key[key]["expire_after"], 120);
        disabled += by_key[key].contains("enabled_by_default") ? 1 : 0;
    }
    // The meter has no tariff table: its per-tariff energies come disabled.
    EXPECT_EQ(disabled, kPerTariffCount);
    EXPECT_EQ(by_key["t3_import_active_kwh"]["enabled_by_default"], false);
    EXPECT_EQ(unique_ids.size(), static_cast<size_t>(kSensorCount));
    EXPECT_EQ(by_key["voltage_v"]["device_class"], "voltage");
    EXPECT_EQ(by_key["voltage_v"]["unit_of_measurement"], "V");
    EXPECT_EQ(by_key["voltage_v"]["state_class"], "measurement");
    EXPECT_EQ(by_key["import_active_kwh"]["device_class"], "energy");
    EXPECT_EQ(by_key["import_active_kwh"]["unit_of_measurement"], "kWh");
    EXPECT_EQ(by_key["import_active_kwh"]["state_class"], "total_increasing");
    EXPECT_EQ(by_key["t4_export_reactive_kvarh"]["state_class"], "total_increasing");
    EXPECT_EQ(by_key["power_factor"]["state_class"], "measurement");
    EXPECT_EQ(by_key["flash_cannot_save"]["device_class"], "problem");

    // The state: the daemon's snapshot, a newer one each time, no faster than the interval.
    std::vector<std::pair<std::chrono::steady_clock::time_point, nlohmann::json>> states;
    while (states.size() < 3) {
        const auto m = live.next_on("rn8209/kitchen/state", kArrival);
        ASSERT_TRUE(m) << rn8209_test::read_text(bridge_log());
        EXPECT_FALSE(m->retained);
        states.emplace_back(std::chrono::steady_clock::now(), nlohmann::json::parse(m->payload));
    }
    for (size_t i = 0; i < states.size(); ++i) {
        const nlohmann::json &s = states[i].second;
        EXPECT_EQ(s["name"], "kitchen");
        EXPECT_EQ(s["state"]["text"], "ready");
        EXPECT_NEAR(s["voltage_v"].get<double>(), 220.0, 2.0);
        EXPECT_TRUE(s["energy"]["import_active_kwh"].is_number());
        EXPECT_EQ(s["flash"]["can_save"], true);
        if (i == 0)
            continue;
        EXPECT_GT(s["rotation"]["count"], states[i - 1].second["rotation"]["count"]);
        EXPECT_GE(states[i].first - states[i - 1].first, 1500ms);
    }
    // The state is retained: a Home Assistant that starts now has the meter's values at once.
    Subscriber late_state = subscribe("rn8209/kitchen/state");
    const auto retained = late_state.next(kArrival);
    ASSERT_TRUE(retained);
    EXPECT_TRUE(retained->retained);
    EXPECT_EQ(nlohmann::json::parse(retained->payload)["name"], "kitchen");
}

// SIGKILL cannot be caught, so the bridge has no chance to publish anything. The "offline" has to
// come from the broker, which sends the will it was given at connect once the connection breaks.
TEST_F(MqttBridge, SigkillOfTheBridgeLeavesOfflineByTheLastWill) {
    Subscriber sub = subscribe("rn8209/kitchen/availability");
    auto bridge = start_bridge();
    // Killed before it had connected, the bridge would have left no will with the broker, hence
    // the wait for "online".
    ASSERT_TRUE(sub.next_on("rn8209/kitchen/availability", kArrival,
                            [](const Message &m) { return payload_is(m, "online"); }));
    bridge->signal(SIGKILL);
    EXPECT_TRUE(sub.next_on("rn8209/kitchen/availability", kArrival,
                            [](const Message &m) { return payload_is(m, "offline"); }));
    // The will must be retained as well, or a subscriber that arrives after the crash would still
    // be told "online".
    Subscriber late = subscribe("rn8209/kitchen/availability");
    const auto retained = late.next(kArrival);
    ASSERT_TRUE(retained);
    EXPECT_TRUE(retained->retained);
    EXPECT_EQ(retained->payload, "offline");
}

// After a regular MQTT disconnect the broker throws the will away, so on SIGTERM the bridge has to
// publish "offline" by itself before it leaves.
TEST_F(MqttBridge, CleanStopSaysOfflineAndExitsZero) {
    Subscriber sub = subscribe("rn8209/kitchen/availability");
    auto bridge = start_bridge();
    ASSERT_TRUE(sub.next_on("rn8209/kitchen/availability", kArrival,
                            [](const Message &m) { return payload_is(m, "online"); }));
    bridge->signal(SIGTERM);
    const auto status = bridge->wait(10s);
    ASSERT_TRUE(status);
    // The exit code means something only when the process ended by itself; death by the signal
    // fails the first half of the condition.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << rn8209_test::read_text(bridge_log());
    EXPECT_TRUE(sub.next_on("rn8209/kitchen/availability", kArrival,
                            [](const Message &m) { return payload_is(m, "offline"); }));
}

// The broker goes away under a running bridge and comes back empty (no persistence): the
// bridge reconnects by itself and publishes its retained configs, "online" and the state again.
TEST_F(MqttBridge, BrokerRestartedUnderTheBridgeGetsEverythingBack) {
    auto bridge = start_bridge();
    {
        // One state message proves the bridge is connected and publishing before the broker is
        // taken away. The scope ends this subscriber before the outage.
        Subscriber sub = subscribe("rn8209/kitchen/state");
        ASSERT_TRUE(sub.next_on("rn8209/kitchen/state", kArrival));
    }
    // The daemon keeps running through the outage, so a count above this one can only belong to a
    // snapshot taken after this point.
    const long before = meter_.status().value()["rotation"]["count"];
    broker_.stop();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(broker_.start());

    Subscriber sub = subscribe("#");
    // The filter passes over any snapshot that is not newer than the one read before the outage.
    // The limit of 45 s leaves room for the longest back-off of 30 s.
    ASSERT_TRUE(sub.next_on("rn8209/kitchen/state", kReconnect, [before](const Message &m) {
        return nlohmann::json::parse(m.payload)["rotation"]["count"] > before;
    })) << rn8209_test::read_text(bridge_log());
    EXPECT_TRUE(bridge->running());
    // The restarted broker began with an empty store, so all 50 configs found in it were published
    // again after the reconnect.
    Subscriber late = subscribe("homeassistant/#");
    EXPECT_EQ(collect(late, kSensorCount, kArrival).size(), static_cast<size_t>(kSensorCount));
    Subscriber availability = subscribe("rn8209/kitchen/availability");
    const auto online = availability.next(kArrival);
    ASSERT_TRUE(online);
    EXPECT_EQ(online->payload, "online");
    EXPECT_NE(rn8209_test::read_text(bridge_log()).find("lost the broker"), std::string::npos);
}

// The daemon stops under a running bridge: the meter shows offline; the daemon comes back
// and the bridge follows it again without a restart of its own.
TEST_F(MqttBridge, DaemonRestartedUnderTheBridgeIsFollowedAgain) {
    Subscriber sub = subscribe("rn8209/kitchen/#");
    auto bridge = start_bridge();
    ASSERT_TRUE(sub.next_on("rn8209/kitchen/state", kArrival));
    // Stops the daemon only. The emulated chip keeps running, and the later start() puts a new
    // daemon on the same pseudo-terminal, socket and flash files.
    meter_.stop();
    // Reading up to "offline" also uses up the "online" from the first start, so the next "online"
    // found must belong to the restarted daemon.
    ASSERT_TRUE(sub.next_on("rn8209/kitchen/availability", kArrival,
                            [](const Message &m) { return payload_is(m, "offline"); }));
    ASSERT_TRUE(meter_.start()) << meter_.log();
    ASSERT_TRUE(sub.next_on("rn8209/kitchen/availability", kReconnect,
                            [](const Message &m) { return payload_is(m, "online"); }));
    EXPECT_TRUE(sub.next_on("rn8209/kitchen/state", kArrival));
    EXPECT_TRUE(bridge->running());
}

// A broker that takes logins from a password file only: a wrong password ends the bridge with a
// sentence that says so; the right one is let in.
TEST(MqttLogin, RefusedLoginIsAClearErrorAndTheRightOneConnects) {
    TempDir dir("rn8209-mqtt-login-");
    ASSERT_TRUE(dir.ok());
    const std::string passwords = dir.file("passwords");
    // With -c the password file is created, and -b takes the password from the command line, so
    // nothing prompts.
    ASSERT_EQ(std::system((std::string(MOSQUITTO_PASSWD_PROGRAM) + " -c -b " + passwords +
                           " meter right-secret")
                              .c_str()),
              0);
    // Broker::start() adds "allow_anonymous true" only when no given line begins with
    // allow_anonymous, so the first line here is what shuts anonymous clients out.
    Broker broker(dir, rn8209_test::free_loopback_port(),
                  {"allow_anonymous false", "password_file " + passwords});
    ASSERT_TRUE(broker.start());
    const std::string broker_at = "127.0.0.1:" + std::to_string(broker.port());
    // The unnamed stream closes at the end of the statement, so the file is complete before a
    // bridge opens it.
    std::ofstream(dir.file("wrong")) << "wrong-secret\n";
    std::ofstream(dir.file("right")) << "right-secret\n";

    // No daemon can supply the meter's name here, so it is given with --name.
    ChildProcess refused(
        {RN8209_MQTT_PROGRAM, "--socket", dir.file("no-daemon.sock"), "--name", "garage",
         "--broker", broker_at, "--username", "meter", "--password-file", dir.file("wrong")},
        dir.file("refused.log"));
    // An empty status means the process is still running after 20 s. A refused login is final,
    // unlike a broker that cannot be reached, which is tried again.
    const auto status = refused.wait(20s);
    ASSERT_TRUE(status) << "the bridge went on after the broker refused its login";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    const std::string log = rn8209_test::read_text(dir.file("refused.log"));
    EXPECT_NE(log.find("<3>rn8209-mqtt: the broker at " + broker_at +
                       " refused the login of user \"meter\": Connection Refused: not authorised"),
              std::string::npos)
        << log;

    // This broker turns anonymous clients away, so the subscriber needs the login too.
    Subscriber sub(dir, broker.port(), "rn8209/garage/availability",
                   {"-u", "meter", "-P", "right-secret"});
    ChildProcess accepted(
        {RN8209_MQTT_PROGRAM, "--socket", dir.file("no-daemon.sock"), "--name", "garage",
         "--broker", broker_at, "--username", "meter", "--password-file", dir.file("right")},
        dir.file("accepted.log"));
    // Without its daemon the bridge is in, and says the meter is offline.
    const auto offline = sub.next_on("rn8209/garage/availability", kArrival);
    ASSERT_TRUE(offline) << rn8209_test::read_text(dir.file("accepted.log"));
    EXPECT_EQ(offline->payload, "offline");
    EXPECT_TRUE(accepted.running());
}

}  // namespace

// The broker is not there yet when the bridge starts: it keeps trying (logging that once) and
// gets in when the broker comes up.
TEST(MqttStart, ABrokerThatComesUpLaterIsReachedByTheBackOff) {
    TempDir dir("rn8209-mqtt-start-");
    ASSERT_TRUE(dir.ok());
    Broker broker(dir, rn8209_test::free_loopback_port());
    // The broker object so far only holds a port number; nothing listens there until start(), so
    // the first attempts to connect fail.
    ChildProcess bridge({RN8209_MQTT_PROGRAM, "--socket", dir.file("no-daemon.sock"), "--name",
                         "porch", "--broker", "127.0.0.1:" + std::to_string(broker.port())},
                        dir.file("bridge.log"));
    // Gives the bridge time to fail and to log it before the broker appears.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(broker.start());
    Subscriber sub(dir, broker.port(), "rn8209/porch/availability");
    const auto offline = sub.next(kReconnect);
    ASSERT_TRUE(offline) << rn8209_test::read_text(dir.file("bridge.log"));
    EXPECT_EQ(offline->payload, "offline");
    const std::string log = rn8209_test::read_text(dir.file("bridge.log"));
    const std::string unreachable = "cannot reach the broker";
    const auto first = log.find(unreachable);
    EXPECT_NE(first, std::string::npos) << log;
    // Searching on from just behind the first hit finds a second line if there is one. Had there
    // been no first hit, npos + 1 wraps to 0 and this finds nothing either, so only the check
    // above fails.
    EXPECT_EQ(log.find(unreachable, first + 1), std::string::npos) << "logged at every attempt:\n"
                                                                   << log;
    EXPECT_TRUE(bridge.running());
}

// Certificates for a broker on 127.0.0.1: a CA, a server certificate it signed for the
// address, and a second CA that signed nothing of the broker's.
bool make_certificates(const TempDir &dir) {
    const std::string d = dir.path();
    // The client connects to an IP address, which has to appear in the certificate's
    // subjectAltName; the signing step adds it from this file.
    std::ofstream(dir.file("san.ext")) << "subjectAltName=IP:127.0.0.1\n";
    // -nodes leaves the private keys without a passphrase, so neither openssl nor mosquitto stops
    // to ask for one.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The order matters: the last step signs server.csr with ca.pem and ca.key, which the earlier
    // steps write.
    const std::vector<std::string> steps = {
        "openssl req -x509" + key + "-keyout " + d + "/ca.key -out " + d +
            "/ca.pem -days 2 -subj /CN=rn8209-test-ca",
        "openssl req -x509" + key + "-keyout " + d + "/other.key -out " + d +
            "/other-ca.pem -days 2 -subj /CN=rn8209-other-ca",
        "openssl req" + key + "-keyout " + d + "/server.key -out " + d +
            "/server.csr -subj /CN=127.0.0.1",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/san.ext"};
    for (const std::string &step : steps) {
        // Each step overwrites openssl.log, and the loop ends at the first failure, so the log
        // then holds the output of the step that failed.
        if (std::system((step + " > " + d + "/openssl.log 2>&1").c_str()) != 0)
            return false;
    }
    return true;
}

// --cafile: the bridge speaks TLS and checks the broker's certificate; against a CA that did
// not sign it, it does not connect (and keeps trying, saying why).
TEST(MqttTls, CafileConnectsOverTlsAndAForeignCaDoesNot) {
    TempDir dir("rn8209-mqtt-tls-");
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(make_certificates(dir)) << rn8209_test::read_text(dir.file("openssl.log"));
    Broker broker(dir, rn8209_test::free_loopback_port(),
                  {"cafile " + dir.file("ca.pem"), "certfile " + dir.file("server.pem"),
                   "keyfile " + dir.file("server.key")});
    // The check inside start() only opens a TCP connection, so it works for a TLS listener as
    // well.
    ASSERT_TRUE(broker.start());
    const std::string broker_at = "127.0.0.1:" + std::to_string(broker.port());

    // The + matches any single meter name, so a message from either bridge would show up here.
    Subscriber sub(dir, broker.port(), "rn8209/+/availability", {"--cafile", dir.file("ca.pem")});
    ChildProcess foreign({RN8209_MQTT_PROGRAM, "--socket", dir.file("no-daemon.sock"), "--name",
                          "cellar", "--broker", broker_at, "--cafile", dir.file("other-ca.pem")},
                         dir.file("foreign.log"));
    ChildProcess trusted({RN8209_MQTT_PROGRAM, "--socket", dir.file("no-daemon.sock"), "--name",
                          "attic", "--broker", broker_at, "--cafile", dir.file("ca.pem")},
                         dir.file("trusted.log"));
    const auto offline = sub.next(kArrival);
    ASSERT_TRUE(offline) << rn8209_test::read_text(dir.file("trusted.log"));
    EXPECT_EQ(offline->topic, "rn8209/attic/availability");
    EXPECT_EQ(offline->payload, "offline");
    // A check for silence always takes its full 3 s when it passes. Any further availability
    // message in that time fails it.
    EXPECT_FALSE(sub.next(3s)) << "the bridge with the foreign CA got in";
    // A certificate that does not verify is not final for the bridge, in contrast to a refused
    // login.
    EXPECT_TRUE(foreign.running());
    EXPECT_NE(rn8209_test::read_text(dir.file("foreign.log")).find("TLS"), std::string::npos)
        << rn8209_test::read_text(dir.file("foreign.log"));
}
