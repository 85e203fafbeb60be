// The host's command line and its help text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_options.h"
#include "module/rn8209_sample.h"

namespace {

using rn8209_host::HostOptions;

// Parses the words as a command line after the program name.
bool parse(std::vector<std::string> &words, HostOptions *options, std::string *error) {
    // Static and not const: argv[0] must outlive this call, and data() has to give a writable char
    // pointer.
    static std::string program = "rn8209-sample";
    std::vector<char *> argv = {program.data()};
    // argv points into the caller's strings. Parsed parameter values point there too, so words
    // must live as long as options is used, which is why it is taken by reference.
    for (std::string &w : words)
        argv.push_back(w.data());
    return rn8209_host::parse_host_options(static_cast<int>(argv.size()), argv.data(), options,
                                           error);
}

TEST(HostOptions, DefaultsAreNoSimulationAndTheMountBesideTheProgram) {
    std::vector<std::string> words;
    HostOptions options;
    std::string error;
    ASSERT_TRUE(parse(words, &options, &error));
    EXPECT_FALSE(options.help);
    EXPECT_FALSE(options.simulate);
    EXPECT_EQ(options.mount_dir, "rn8209-sys");
    EXPECT_TRUE(options.parameters.empty());
}

TEST(HostOptions, OptionsAndParametersAreTakenInOrder) {
    // Options and parameters are mixed, and "--help" at the end does not cut the parsing of the
    // others short.
    std::vector<std::string> words = {"--simulate", "flash_data_file=/tmp/d.bin", "--mount",
                                      "/mnt/x",     "flash_meta_file=",           "uart_dev=a=b",
                                      "--help"};
    HostOptions options;
    std::string error;
    ASSERT_TRUE(parse(words, &options, &error)) << error;
    EXPECT_TRUE(options.simulate);
    EXPECT_TRUE(options.help);
    EXPECT_EQ(options.mount_dir, "/mnt/x");
    ASSERT_EQ(options.parameters.size(), 3u);
    EXPECT_EQ(options.parameters[0].first, "flash_data_file");
    EXPECT_STREQ(options.parameters[0].second, "/tmp/d.bin");
    // "flash_data_file=" is 16 characters long, so the value starts at offset 16 of the same
    // buffer; comparing addresses shows that no copy was made.
    EXPECT_EQ(options.parameters[0].second, words[1].data() + 16) << "the value stays in argv";
    EXPECT_EQ(options.parameters[1].first, "flash_meta_file");
    // An empty value is allowed for a parameter, while "--mount=" is refused.
    EXPECT_STREQ(options.parameters[1].second, "");
    EXPECT_EQ(options.parameters[2].first, "uart_dev");
    // The split is at the first "=", so later ones stay part of the value.
    EXPECT_STREQ(options.parameters[2].second, "a=b");

    std::vector<std::string> joined = {"--mount=/srv/sys"};
    ASSERT_TRUE(parse(joined, &options, &error));
    EXPECT_EQ(options.mount_dir, "/srv/sys");
}

TEST(HostOptions, MalformedArgumentsAreRefusedWithTheReason) {
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    // An empty name, a leading dash and a word without "=" are not parameters. "--simulated" shows
    // that an option must match as a whole word and not by its beginning.
    const std::vector<Case> cases = {
        {{"--mount"}, "--mount needs a directory"},
        {{"--mount", ""}, "--mount needs a directory"},
        {{"--mount="}, "--mount needs a directory"},
        {{"=value"}, "unknown argument '=value'"},
        {{"-x=1"}, "unknown argument '-x=1'"},
        {{"uart_dev"}, "unknown argument 'uart_dev'"},
        {{"--simulated"}, "unknown argument '--simulated'"},
    };
    // Copied by value because parse needs writable strings and the table is const.
    for (Case c : cases) {
        HostOptions options;
        std::string error;
        EXPECT_FALSE(parse(c.words, &options, &error)) << c.words[0];
        EXPECT_EQ(error, c.error);
    }
}

TEST(HostUsage, ListsEveryParameterWithItsDescription) {
    // The usage text lists the registered parameters, so registration has to come first.
    ASSERT_EQ(rn8209_sample_register_params(), 0);
    const std::string usage = rn8209_host::host_usage();
    for (const char *expected :
         {"  uart_dev=VALUE          rn8209 计量芯片所接的串口设备 (默认 /dev/ttyAMA1)\n",
          "  flash_data_file=VALUE   NOR Flash 仿真数据文件 (默认 flash_data.bin)\n",
          "  flash_meta_file=VALUE   NOR Flash 仿真元数据文件 (默认 flash_meta.bin)\n",
          "  link_pacing=VALUE       串口节奏: fixed 每帧后停 100 ms (默认), reply "
          "应答一到即继续\n",
          "  uart_baud=VALUE         串口波特率 (默认 9600)\n",
          "  uart_parity=VALUE       串口校验位: none, even 或 odd (默认 none)\n"}) {
        // Searches for whole lines without fixing their order or the surrounding text. Names are
        // padded so that the descriptions start at offset 26: 2 + 14 + 10 for uart_dev, 2 + 21 + 3
        // for flash_data_file.
        EXPECT_NE(usage.find(expected), std::string::npos) << expected << "\n" << usage;
    }
}

}  // namespace
