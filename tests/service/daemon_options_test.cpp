// The rn8209d command line and its settings file: numbers checked before they narrow, the line
// settings checked as the port takes them, and /etc/rn8209/INSTANCE.conf read with the command
// line winning and every complaint naming the file and the line.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "service/daemon_options.h"
#include "support/temp_dir.h"

namespace {

using rn8209_service::DaemonOptions;
using rn8209_test::TempDir;

// argv borrows the characters of args, so args has to outlive the call. The list starts at the
// first option: no program name is put in front, and argc counts just the options.
bool parse(const std::vector<std::string> &args, DaemonOptions *options, std::string *error) {
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    return rn8209_service::parse_daemon_options(static_cast<int>(argv.size()), argv.data(), options,
                                                error);
}

TEST(DaemonOptions, RefusesWhatWouldNarrowOrIsNoPlainNumber) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The large numbers are picked by where they would land after wrapping. 4294967296 is 2^32 and
    // would become group 0 in 32 bits, as would 18446744073709551616, which is 2^64.
    // 18446744073709551621 is 2^64 + 5 and would pass as a 5 second interval. 4294967295 does fit
    // 32 bits but equals -1 cast to a group id, so the range ends one below it. The C library's
    // strtol family would accept '+5' and ' 7'.
    const Case cases[] = {
        {{"--admin-group", "4294967296"},
         "--admin-group: '4294967296' is neither a group nor a group number from 0 to 4294967294"},
        {{"--admin-group", "18446744073709551616"},
         "--admin-group: '18446744073709551616' is neither a group nor a group number from 0 to "
         "4294967294"},
        {{"--socket-group=4294967295"},
         "--socket-group: '4294967295' is neither a group nor a group number from 0 to "
         "4294967294"},
        {{"--admin-group", "-1"},
         "--admin-group: '-1' is neither a group nor a group number from 0 to 4294967294"},
        {{"--save-interval", "+5"},
         "--save-interval takes whole seconds from 1 to 86400, not '+5'"},
        {{"--save-interval", " 7"},
         "--save-interval takes whole seconds from 1 to 86400, not ' 7'"},
        {{"--save-interval=18446744073709551621"},
         "--save-interval takes whole seconds from 1 to 86400, not '18446744073709551621'"},
        {{"--save-interval", "86401"},
         "--save-interval takes whole seconds from 1 to 86400, not '86401'"},
        {{"uart_baud=12345"},
         "uart_baud=12345 is no baud rate the port can run (1200, 9600, 19200, ...)"},
        {{"uart_parity=mark"}, "uart_parity=mark is neither none, even nor odd"},
        {{"uart_speed=9600"}, "unknown parameter 'uart_speed'"},
        {{"--simulate=maybe"}, "--simulate is true or false, not 'maybe'"},
        {{"--config"}, "the option --config needs a value"},
    };
    for (const Case &c : cases) {
        // Fresh options for each case, so that nothing an earlier refusal left behind can affect
        // the next.
        DaemonOptions options;
        std::string error;
        EXPECT_FALSE(parse(c.args, &options, &error)) << c.args[0];
        EXPECT_EQ(error, c.error);
    }
    DaemonOptions options;
    std::string error;
    // The upper bounds themselves are accepted, and so is group 0. Both spellings are used, with
    // the value as the next argument and after '='.
    ASSERT_TRUE(parse({"--admin-group", "4294967294", "--save-interval", "86400",
                       "--socket-group=0", "uart_baud=19200", "uart_parity=even"},
                      &options, &error))
        << error;
    EXPECT_EQ(options.admin_group, 4294967294u);
    EXPECT_EQ(options.socket_group, 0u);
    EXPECT_EQ(options.save_interval.count(), 86400);
}

class DaemonSettingsFile : public ::testing::Test {
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test writes into a directory
    // that was not made.
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    // The stream is a temporary, closed at the end of its statement, so the text is on file before
    // the path is returned. A second call in the same test replaces the first text.
    std::string write(const std::string &text) {
        const std::string path = dir_.file("ttyAMA1.conf");
        std::ofstream(path) << text;
        return path;
    }
    TempDir dir_{"daemon_settings."};
};

TEST_F(DaemonSettingsFile, ItsSectionSetsOptionsAndParametersAndTheCommandLineWins) {
    // The daemon's section stands between two others, whose broker and listen settings must
    // neither be taken nor complained about. The tariffs value has '=' signs of its own inside the
    // quotes.
    const std::string path = write(
        "# a meter\n"
        "[rn8209-mqtt]\n"
        "broker = 127.0.0.1\n"
        "[rn8209d]\n"
        "name = kitchen\n"
        "save-interval = 30\n"
        "tariffs = \"mon-fri 07:00-23:00=1, *=2\"\n"
        "uart_baud = 19200\n"
        "uart_dev = /dev/ttyUSB0\n"
        "simulate = false\n"
        "[rn8209-exporter]\n"
        "listen = 127.0.0.1:9209\n");
    DaemonOptions options;
    std::string error;
    // name and uart_dev are given in both places. That is an override and no complaint, unlike a
    // name set twice within the file.
    ASSERT_TRUE(
        parse({"--config", path, "--name=garage", "uart_dev=/dev/ttyUSB1"}, &options, &error))
        << error;
    EXPECT_EQ(options.name, "garage");
    EXPECT_EQ(options.save_interval.count(), 30);
    EXPECT_TRUE(options.tariffs.has_value());
    EXPECT_FALSE(options.simulate);
    using Parameters = std::vector<std::pair<std::string, std::string>>;
    // Vector equality checks length and order too, so a leftover uart_dev entry holding
    // /dev/ttyUSB0 would fail here.
    EXPECT_EQ(options.parameters,
              (Parameters{{"uart_baud", "19200"}, {"uart_dev", "/dev/ttyUSB1"}}));
}

TEST_F(DaemonSettingsFile, AComplaintNamesTheFileAndTheLine) {
    struct Case {
        std::string text;
        std::string error;  // after "PATH:"
    };
    const Case cases[] = {
        {"[rn8209d]\nname = a\nsave-interval = +5\n",
         "3: --save-interval takes whole seconds from 1 to 86400, not '+5'"},
        {"[rn8209d]\n\nno-such-setting = 1\n", "3: unknown option --no-such-setting"},
        {"[rn8209d]\nuart_parity = mark\n", "2: uart_parity=mark is neither none, even nor odd"},
        {"[rn8209d]\nname kitchen\n", "2: 'name kitchen' is neither [section] nor name = value"},
        {"name = kitchen\n", "1: 'name' stands before the first [section]"},
        {"[rn8209d]\nname = a\nname = b\n", "3: 'name' is set already, on line 2"},
        {"[rn8209d\n", "1: '[rn8209d' is no [section]"},
    };
    for (const Case &c : cases) {
        const std::string path = write(c.text);
        DaemonOptions options;
        std::string error;
        EXPECT_FALSE(parse({"--config=" + path}, &options, &error)) << c.text;
        // Builds, for example, "DIR/ttyAMA1.conf:3: unknown option --no-such-setting".
        EXPECT_EQ(error, path + ":" + c.error);
    }
    DaemonOptions options;
    std::string error;
    // Nothing could be read, so the complaint has the path but no line number.
    EXPECT_FALSE(parse({"--config", dir_.file("missing.conf")}, &options, &error));
    EXPECT_EQ(error, dir_.file("missing.conf") + ": cannot read it: No such file or directory");
}

}  // namespace
