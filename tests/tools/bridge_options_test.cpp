// The command lines of rn8209-mqtt and rn8209-exporter, and the HOST:PORT form they share.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_name.h"
#include "support/temp_dir.h"
#include "tools/common/endpoint.h"
#include "tools/exporter/exporter_options.h"
#include "tools/mqtt/mqtt_options.h"

namespace {

using rn8209_tools::parse_endpoint;

// Turns command lines, endpoint texts and settings files into options and checks what comes back.
// Endpoint texts go through parse_endpoint. Argument lists go to the parse_options of either
// bridge, and a settings file is reached through --config. An accepted input gives a filled
// options member. Otherwise options is empty, and exit_code and text tell the cases apart: 2 for a
// refusal, 0 for help and for --check-config. Tables drive the endpoint forms and the MQTT
// refusals, and the files that the successful cases name are written into a TempDir that lasts for
// one test.
struct EndpointCase {
    const char *name;
    const char *text;
    // Empty means that the text itself must hold the port. With 1883 here "broker" is read as
    // broker:1883, yet "broker:" is still refused, because a colon promises a port.
    std::optional<std::uint16_t> default_port;
    bool valid;
    // Rows that are refused put "" and 0 in host and port; the test returns before it compares
    // them.
    const char *host;
    std::uint16_t port;
};

// GoogleTest finds this function by the namespace of its argument, so it has to stay in the same
// namespace as EndpointCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const EndpointCase &c, std::ostream *os) {
    *os << c.name;
}

class Endpoint : public testing::TestWithParam<EndpointCase> {};

TEST_P(Endpoint, ReadsHostAndPortOrRefuses) {
    const EndpointCase &c = GetParam();
    const auto where = parse_endpoint(c.text, c.default_port);
    // An ASSERT and not an EXPECT, since the lines below dereference the result and must not run
    // on an empty one.
    ASSERT_EQ(where.has_value(), c.valid) << c.text;
    if (!c.valid)
        return;
    EXPECT_EQ(where->host, c.host);
    EXPECT_EQ(where->port, c.port);
    // The way back: endpoint_text has to write a form that parse_endpoint takes with no default
    // port. For host ::1 that means putting the brackets back, as the bare form is one of the
    // refused rows.
    EXPECT_EQ(parse_endpoint(rn8209_tools::endpoint_text(*where))->host, c.host);
}

// The refused rows sit on the edges: port 0, and 65536, which is one more than 16 bits hold and
// would wrap to 0 if it were merely cast. "::1:1883" has to be refused because it is a complete
// IPv6 address by itself, so nothing tells where a port would begin.
INSTANTIATE_TEST_SUITE_P(
    Forms, Endpoint,
    testing::Values(EndpointCase{"Ipv4WithPort", "127.0.0.1:1883", {}, true, "127.0.0.1", 1883},
                    EndpointCase{"NameWithPort", "broker.lan:8883", {}, true, "broker.lan", 8883},
                    EndpointCase{"Ipv6InBrackets", "[::1]:9100", {}, true, "::1", 9100},
                    EndpointCase{"HostAloneTakesTheDefault", "broker", 1883, true, "broker", 1883},
                    EndpointCase{"Ipv6AloneTakesTheDefault", "[fe80::1]", 1883, true, "fe80::1",
                                 1883},
                    EndpointCase{"HostAloneWithoutDefault", "broker", {}, false, "", 0},
                    EndpointCase{"PortZero", "broker:0", {}, false, "", 0},
                    EndpointCase{"PortTooLarge", "broker:65536", {}, false, "", 0},
                    EndpointCase{"PortNotANumber", "broker:mqtt", {}, false, "", 0},
                    EndpointCase{"PortWithTrailingText", "broker:1883x", {}, false, "", 0},
                    EndpointCase{"EmptyPort", "broker:", 1883, false, "", 0},
                    EndpointCase{"NoHost", ":1883", {}, false, "", 0},
                    EndpointCase{"Ipv6WithoutBrackets", "::1:1883", {}, false, "", 0},
                    EndpointCase{"UnclosedBracket", "[::1:1883", {}, false, "", 0}),
    rn8209_test::CaseName());

// Takes the vector by value so that a test can pass a braced list. The list starts with the first
// option; there is no program name in front.
rn8209_mqtt::ParseOutcome mqtt_args(std::vector<std::string> args) {
    return rn8209_mqtt::parse_options(args);
}

TEST(MqttOptions, DefaultsAreTheDocumentedPrefixesAndAHalfMinuteInterval) {
    const auto out = mqtt_args({"--broker", "127.0.0.1:1884", "--socket", "/run/m.sock"});
    ASSERT_TRUE(out.options) << out.text;
    EXPECT_EQ(out.options->broker.host, "127.0.0.1");
    EXPECT_EQ(out.options->broker.port, 1884);
    EXPECT_EQ(out.options->socket, "/run/m.sock");
    EXPECT_EQ(out.options->discovery_prefix, "homeassistant");
    EXPECT_EQ(out.options->topic_prefix, "rn8209");
    // The count is in milliseconds: 30000 is the half minute of the test's name.
    EXPECT_EQ(out.options->interval.count(), 30000);
    EXPECT_TRUE(out.options->reactive_energy_class);
    EXPECT_TRUE(out.options->username.empty());
    EXPECT_TRUE(out.options->name.empty());
}

TEST(MqttOptions, PortDefaultsTo1883AndTo8883WithTls) {
    rn8209_test::TempDir dir("rn8209-mqtt-options-");
    const std::string ca = dir.file("ca.pem");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the parser looks for it. One header line is enough here: the parser is expected
    // to accept the file without a complete certificate in it.
    std::ofstream(ca) << "-----BEGIN CERTIFICATE-----\n";
    EXPECT_EQ(mqtt_args({"--broker", "broker.lan"}).options->broker.port, 1883);
    // The same host, again without a port: --cafile alone moves the default from 1883 to 8883.
    const auto tls = mqtt_args({"--broker", "broker.lan", "--cafile", ca});
    ASSERT_TRUE(tls.options) << tls.text;
    EXPECT_EQ(tls.options->broker.port, 8883);
    EXPECT_EQ(tls.options->cafile, ca);
}

TEST(MqttOptions, PasswordComesFromTheFilesFirstLineOnly) {
    rn8209_test::TempDir dir("rn8209-mqtt-options-");
    const std::string file = dir.file("password");
    // The first line has a space inside and ends in CR LF. The space must stay, while both
    // end-of-line bytes and the second line must go; a carriage return left behind would become
    // part of the password.
    std::ofstream(file) << "s3cret pass\r\nsecond line\n";
    const auto out = mqtt_args({"--broker", "b:1", "--username", "meter", "--password-file", file});
    ASSERT_TRUE(out.options) << out.text;
    EXPECT_EQ(out.options->username, "meter");
    EXPECT_EQ(out.options->password, "s3cret pass");
}

TEST(MqttOptions, IntervalInSecondsWithFractions) {
    const auto out = mqtt_args({"--broker", "b:1", "--interval", "2.5", "--name", "kitchen",
                                "--no-reactive-energy-class"});
    ASSERT_TRUE(out.options) << out.text;
    // 2.5 seconds are 2500 ms; a parser that read whole seconds would give 2000.
    EXPECT_EQ(out.options->interval.count(), 2500);
    EXPECT_FALSE(out.options->reactive_energy_class);
    EXPECT_EQ(out.options->name, "kitchen");
}

// One command line that must be refused. The text in says may be found anywhere in the message, so
// a row can pin down just an option's name or a whole phrase.
struct Refusal {
    const char *name;
    std::vector<std::string> args;
    const char *says;  // a part of the message
};

void PrintTo(const Refusal &r, std::ostream *os) {
    *os << r.name;
}

class MqttRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(MqttRefusal, ExitsWithUsageCodeAndSaysWhy) {
    const auto out = mqtt_args(GetParam().args);
    EXPECT_FALSE(out.options);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_NE(out.text.find(GetParam().says), std::string::npos) << out.text;
    // rfind with position 0 can match at the start only, so this asks whether the message begins
    // with the program's name.
    EXPECT_EQ(out.text.rfind("rn8209-mqtt: ", 0), 0u) << out.text;
}

// Several interval rows are forms that strtod would take: hexadecimal, an exponent, a sign, a
// leading space and "5.". The option accepts plain decimals only. "nan" needs its own row because
// a comparison with either limit is false for it. The row with " 5" expects two spaces, one from
// the message and one from the argument. The unreadable password file comes with a user name, so
// that the missing name is not what gets refused.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, MqttRefusal,
    testing::Values(
        Refusal{"NoBroker", {"--socket", "/s"}, "--broker"},
        Refusal{"BadBrokerPort", {"--broker", "b:99999"}, "--broker b:99999"},
        Refusal{"PasswordOnTheCommandLine", {"--broker", "b:1", "--password", "x"}, "--password"},
        Refusal{"PasswordFileWithoutUser",
                {"--broker", "b:1", "--password-file", "/etc/hostname"},
                "--username"},
        Refusal{"UnreadablePasswordFile",
                {"--broker", "b:1", "--username", "u", "--password-file", "/nonexistent/pw"},
                "--password-file: cannot read /nonexistent/pw"},
        Refusal{"MissingCaFile", {"--broker", "b:1", "--cafile", "/nonexistent/ca.pem"}, "cafile"},
        Refusal{"NegativeInterval", {"--broker", "b:1", "--interval", "-1"}, "--interval"},
        Refusal{"IntervalBeyondADay",
                {"--broker", "b:1", "--interval", "86400.5"},
                "--interval 86400.5: not seconds from 0 to 86400"},
        Refusal{"IntervalNotANumber",
                {"--broker", "b:1", "--interval", "nan"},
                "--interval nan: not seconds"},
        Refusal{"IntervalInHex", {"--broker", "b:1", "--interval", "0x10"}, "--interval 0x10"},
        Refusal{"IntervalWithExponent", {"--broker", "b:1", "--interval", "1e2"}, "--interval 1e2"},
        Refusal{"IntervalWithSign", {"--broker", "b:1", "--interval", "+5"}, "--interval +5"},
        Refusal{"IntervalAfterASpace", {"--broker", "b:1", "--interval", " 5"}, "--interval  5"},
        Refusal{
            "IntervalPointWithoutDigits", {"--broker", "b:1", "--interval", "5."}, "--interval 5."},
        Refusal{"WildcardInTopicPrefix",
                {"--broker", "b:1", "--topic-prefix", "a/#"},
                "--topic-prefix a/#"},
        Refusal{"EmptyLevelInDiscoveryPrefix",
                {"--broker", "b:1", "--discovery-prefix", "ha//x"},
                "--discovery-prefix ha//x"}),
    rn8209_test::CaseName());

// Help needs no --broker, although a command line without one is otherwise refused. A caller that
// finds options empty has to use exit_code to tell help from an error.
TEST(MqttOptions, HelpIsExitCodeZeroAndListsEveryOption) {
    const auto out = mqtt_args({"--help"});
    EXPECT_FALSE(out.options);
    EXPECT_EQ(out.exit_code, 0);
    // The list is kept by hand: a new option is not covered until its name is added here.
    for (const char *option :
         {"--socket", "--broker", "--discovery-prefix", "--topic-prefix", "--username",
          "--password-file", "--cafile", "--interval", "--name", "--no-reactive-energy-class"})
        EXPECT_NE(out.text.find(option), std::string::npos) << option;
}

TEST(ExporterOptions, ListensOnTheLoopbackByDefault) {
    const auto out = rn8209_exporter::parse_options({});
    ASSERT_TRUE(out.options) << out.text;
    EXPECT_EQ(out.options->listen.host, "127.0.0.1");
    EXPECT_EQ(out.options->listen.port, rn8209_exporter::kDefaultPort);
}

TEST(ExporterOptions, TakesListenSocketAndName) {
    const auto out = rn8209_exporter::parse_options(
        {"--listen", "[::1]:9300", "--socket", "/run/a.sock", "--name", "a"});
    ASSERT_TRUE(out.options) << out.text;
    EXPECT_EQ(out.options->listen.host, "::1");
    EXPECT_EQ(out.options->listen.port, 9300);
    EXPECT_EQ(out.options->socket, "/run/a.sock");
    EXPECT_EQ(out.options->name, "a");
}

// /etc/rn8209/INSTANCE.conf: each bridge reads its own section, the command line wins, and a
// complaint about a setting names the file and its line.
class BridgeSettingsFile : public testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running. Otherwise file() would join an
    // empty directory to the name and write would aim at the root directory.
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    // Opening the stream truncates the file, so each call replaces the text of the one before at
    // the same path.
    std::string write(const std::string &text) {
        const std::string path = dir_.file("ttyAMA1.conf");
        std::ofstream(path) << text;
        return path;
    }
    // GoogleTest builds a new fixture object for each test, so no test sees the settings file of
    // another.
    rn8209_test::TempDir dir_{"bridge_settings."};
};

TEST_F(BridgeSettingsFile, EachBridgeReadsItsSectionAndTheCommandLineWins) {
    // One file serves three programs. uart_baud is no option of either bridge, so a bridge that
    // read beyond its own section would refuse the file.
    const std::string path = write(
        "[rn8209d]\nuart_baud = 19200\n"
        "[rn8209-mqtt]\nbroker = broker.lan\ntopic-prefix = site/meters\ninterval = 5\n"
        "[rn8209-exporter]\nlisten = 0.0.0.0:9300\nname = kitchen\n");
    // The interval is 5 in the file and 2 here, and 2000 ms is expected below: the command line
    // wins, while the other settings still come from the file.
    const auto mqtt = mqtt_args({"--config", path, "--interval", "2"});
    ASSERT_TRUE(mqtt.options) << mqtt.text;
    EXPECT_EQ(mqtt.options->broker.host, "broker.lan");
    EXPECT_EQ(mqtt.options->topic_prefix, "site/meters");
    EXPECT_EQ(mqtt.options->interval.count(), 2000);
    // Here the path is joined to the option with an equals sign; the other calls pass it as a
    // separate argument.
    const auto exporter = rn8209_exporter::parse_options({"--config=" + path});
    ASSERT_TRUE(exporter.options) << exporter.text;
    EXPECT_EQ(exporter.options->listen.port, 9300);
    EXPECT_EQ(exporter.options->name, "kitchen");
    // A valid file still gives no options, so that the caller stops with code 0 after printing the
    // text.
    const auto check = rn8209_exporter::parse_options({"--config", path, "--check-config"});
    EXPECT_FALSE(check.options);
    EXPECT_EQ(check.exit_code, 0);
    EXPECT_EQ(check.text, "rn8209-exporter: the settings are valid\n");
}

TEST_F(BridgeSettingsFile, AComplaintNamesTheFileAndTheLine) {
    struct Case {
        std::string text;
        std::string says;  // after "rn8209-mqtt: PATH:"
    };
    const Case cases[] = {
        {"[rn8209-mqtt]\nbroker = b\nintervall = 5\n",
         "3: The following argument was not expected: --intervall=5"},
        {"[rn8209-mqtt]\n\nbroker = b:99999\n", "3: --broker b:99999: not HOST or HOST:PORT"},
        {"[rn8209-mqtt]\nbroker = b\ninterval = soon\n", "3: --interval"},
        {"[rn8209-mqtt]\nbroker b\n", "2: 'broker b' is neither [section] nor name = value"},
    };
    for (const Case &c : cases) {
        const std::string path = write(c.text);
        const auto out = mqtt_args({"--config", path});
        EXPECT_FALSE(out.options) << c.text;
        EXPECT_EQ(out.exit_code, 2);
        EXPECT_EQ(out.text.rfind("rn8209-mqtt: " + path + ":" + c.says, 0), 0u) << out.text;
    }
    // A broker is given, so the unreadable file is the one reason left to refuse. A file named by
    // --config must not be skipped quietly when it is missing.
    const auto missing = mqtt_args({"--config", dir_.file("missing.conf"), "--broker", "b"});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_EQ(missing.text, "rn8209-mqtt: " + dir_.file("missing.conf") +
                                ": cannot read it: No such file or directory\n");
}

TEST(ExporterOptions, RefusesAListenAddressWithoutPort) {
    // The first value is a good host with no port. The default port applies when --listen is left
    // out altogether, not when it comes without one.
    for (const char *listen : {"127.0.0.1", "127.0.0.1:0", "host:port"}) {
        const auto out = rn8209_exporter::parse_options({"--listen", listen});
        EXPECT_FALSE(out.options) << listen;
        EXPECT_EQ(out.exit_code, 2);
        EXPECT_NE(out.text.find(std::string("--listen ") + listen), std::string::npos) << out.text;
    }
}

}  // namespace
