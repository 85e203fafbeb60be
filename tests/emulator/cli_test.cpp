// Settings of the rn8209-emu program: command-line options and stdin commands.
#include "emulator/src/emu_cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rn8209_test {
namespace {

using rn8209_emu_cli::CommandKind;
using rn8209_emu_cli::Group;

// Puts a program name in front, because parse_arguments takes argc and argv as main receives them.
// The caller supplies the Options, so fields that no argument touches keep their defaults.
bool parse(std::vector<const char *> args, rn8209_emu_cli::Options &o, std::string &error) {
    args.insert(args.begin(), "rn8209-emu");
    return rn8209_emu_cli::parse_arguments(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(CliArgumentsTest, EverySettingGroupIsReachable) {
    rn8209_emu_cli::Options o;
    std::string error;
    // Mixes both spellings, "--name value" and "--name=value". "-60" after --phi must be taken as
    // its value although it starts with a dash like an option.
    ASSERT_TRUE(parse({"--voltage",
                       "230",
                       "--current=2.5",
                       "--current-b",
                       "1",
                       "--phi",
                       "-60",
                       "--frequency",
                       "60",
                       "--cf-a",
                       "0.00102",
                       "--noise-floor-a",
                       "120",
                       "--reactive-phase-error",
                       "0.003",
                       "--loss",
                       "0.25",
                       "--cut",
                       "2",
                       "--seed",
                       "42",
                       "--busy-ms",
                       "500",
                       "--parity",
                       "odd",
                       "--link",
                       "/tmp/x"},
                      o, error))
        << error;
    // At least one field is checked in each of the four groups: operating point, front end, faults
    // and timing. The option names differ from the fields they set, such as --loss for
    // reply_loss_p and --cut for reply_cut.
    const auto &s = o.settings;
    EXPECT_DOUBLE_EQ(s.op.voltage, 230);
    EXPECT_DOUBLE_EQ(s.op.current_a, 2.5);
    EXPECT_DOUBLE_EQ(s.op.current_b, 1);
    EXPECT_DOUBLE_EQ(s.op.phi_deg, -60);
    EXPECT_DOUBLE_EQ(s.op.frequency, 60);
    EXPECT_DOUBLE_EQ(s.fe.cf_a, 0.00102);
    EXPECT_DOUBLE_EQ(s.fe.cf_b, 0.001);  // untouched: nominal
    EXPECT_DOUBLE_EQ(s.fe.noise_floor_a, 120);
    EXPECT_DOUBLE_EQ(s.fe.reactive_phase_error_rad, 0.003);
    EXPECT_DOUBLE_EQ(s.faults.reply_loss_p, 0.25);
    EXPECT_EQ(s.faults.reply_cut, 2);
    EXPECT_EQ(s.faults.seed, 42u);
    EXPECT_EQ(s.timing.checksum_busy_ms, 500u);
    EXPECT_EQ(s.timing.parity, RN8209_EMU_PARITY_ODD);
    EXPECT_EQ(o.link_path, "/tmp/x");
    EXPECT_FALSE(o.help);
}

TEST(CliArgumentsTest, RejectsWhatIsNotASetting) {
    // The rows cover unknown names, missing or empty values, trailing characters as in "12x", a
    // probability above 1, fractions and negative numbers where a whole count is needed, and
    // values that are not finite. The last matter because common number parsers accept "nan" and
    // "inf".
    const std::vector<std::vector<const char *>> bad = {
        {"--volts", "1"},     {"--voltage"},
        {"--voltage", "abc"}, {"--loss", "1.5"},
        {"--cut", "1.5"},     {"--seed", "-1"},
        {"--link"},           {"plain"},
        {"--phi", "nan"},     {"--voltage", "12x"},
        {"--delay="},         {"--voltage", "inf"},
        {"--phi", "-inf"},    {"--reading-noise", "infinity"},
        {"--baud", "9600.5"}, {"--split", "-1"},
        {"--parity", "mark"}, {"--parity"},
    };
    for (const auto &args : bad) {
        // Fresh options and an empty error text for each row, so a message left by an earlier row
        // cannot satisfy the check below.
        rn8209_emu_cli::Options o;
        std::string error;
        EXPECT_FALSE(parse(args, o, error)) << args[0];
        EXPECT_FALSE(error.empty());
    }
}

TEST(CliArgumentsTest, HelpIsRecognisedAndDocumentsEverySetting) {
    rn8209_emu_cli::Options o;
    std::string error;
    // Asking for help counts as a successful parse; the caller has to look at o.help to tell it
    // from a normal start.
    ASSERT_TRUE(parse({"--help"}, o, error));
    EXPECT_TRUE(o.help);
    const std::string text = rn8209_emu_cli::usage();
    // A plain substring search, so a short name such as "noise" is also satisfied by
    // "reading-noise".
    for (const char *name :
         {"voltage", "current-b", "phase-error-a", "reading-noise", "busy-ms", "absent", "bitflip",
          "reset-at", "noise", "seed", "baud", "split", "garbage", "--link", "--parity", "show"})
        EXPECT_NE(text.find(name), std::string::npos) << name;
}

TEST(CliCommandTest, SetAndFaultChangeTheirGroup) {
    struct Case {
        const char *line;
        Group group;
    };
    // The group tells the caller which part of the settings a command changed. Two rows also carry
    // surrounding spaces or a trailing carriage return, which must not become part of the value.
    const Case cases[] = {
        {"set current 2.5", Group::operating_point}, {"set voltage 230", Group::operating_point},
        {"set phi 60", Group::operating_point},      {"  set vf 0.21  ", Group::front_end},
        {"set busy-ms 100", Group::timing},          {"fault loss 0.1", Group::faults},
        {"fault reset-at 12.5\r", Group::faults},    {"set baud 115200", Group::timing},
        {"fault split 15", Group::faults},           {"fault garbage 0.5", Group::faults},
    };
    // All rows work on the same settings, so the checks after the loop also show that a later
    // command leaves earlier values alone. For example, voltage must still be 230 after eight more
    // commands.
    auto s = rn8209_emu_cli::default_settings();
    for (const auto &c : cases) {
        const auto r = rn8209_emu_cli::parse_command(c.line, s);
        EXPECT_EQ(r.kind, CommandKind::changed) << c.line << ": " << r.message;
        EXPECT_EQ(r.group, c.group) << c.line;
    }
    EXPECT_DOUBLE_EQ(s.op.current_a, 2.5);
    EXPECT_DOUBLE_EQ(s.op.voltage, 230);
    EXPECT_DOUBLE_EQ(s.op.phi_deg, 60);
    EXPECT_DOUBLE_EQ(s.fe.vf, 0.21);
    EXPECT_EQ(s.timing.checksum_busy_ms, 100u);
    EXPECT_DOUBLE_EQ(s.faults.reply_loss_p, 0.1);
    EXPECT_DOUBLE_EQ(s.faults.reset_at_s, 12.5);
    EXPECT_EQ(s.timing.baud, 115200u);
    EXPECT_EQ(s.faults.reply_split_ms, 15u);
    EXPECT_DOUBLE_EQ(s.faults.garbage_burst_p, 0.5);
}

TEST(CliCommandTest, OtherCommandsAndErrors) {
    struct Case {
        const char *line;
        CommandKind kind;
    };
    // Blank lines and comments give none, not an error. "set loss" and "fault voltage" fail
    // because each verb accepts only the settings of its own groups, and "show all" because show
    // takes no argument.
    const Case cases[] = {
        {"show", CommandKind::show},
        {"reset", CommandKind::reset},
        {"help", CommandKind::help},
        {"", CommandKind::none},
        {"   ", CommandKind::none},
        {"# comment", CommandKind::none},
        {"fly away", CommandKind::error},
        {"set", CommandKind::error},
        {"set voltage", CommandKind::error},
        {"set voltage 1 2", CommandKind::error},
        {"set loss 0.1", CommandKind::error},
        {"fault voltage 1", CommandKind::error},
        {"fault loss -0.1", CommandKind::error},
        {"set reading-noise inf", CommandKind::error},
        {"set voltage INF", CommandKind::error},
        {"set phase-error-a -inf", CommandKind::error},
        {"show all", CommandKind::error},
    };
    const auto before = rn8209_emu_cli::default_settings();
    for (const auto &c : cases) {
        // Each row gets its own copy, so a change made by one command cannot hide in the next
        // comparison.
        auto s = before;
        const auto r = rn8209_emu_cli::parse_command(c.line, s);
        EXPECT_EQ(r.kind, c.kind) << c.line;
        // Compares two bools: a message must be present for an error and absent for any other
        // kind.
        EXPECT_EQ(r.kind == CommandKind::error, !r.message.empty()) << c.line;
        // A refused command must leave the settings as they were. "set voltage 1 2" is the telling
        // row: it starts like a valid command, yet the voltage may not become 1.
        EXPECT_DOUBLE_EQ(s.op.voltage, before.op.voltage) << c.line;
        EXPECT_DOUBLE_EQ(s.faults.reply_loss_p, 0.0) << c.line;
    }
}

TEST(CliApplyTest, SettingsReachTheChip) {
    rn8209_emu_t *emu = rn8209_emu_create();
    ASSERT_NE(emu, nullptr);
    auto s = rn8209_emu_cli::default_settings();
    // parse_command changes only the settings structure; the chip learns of the new voltage
    // through apply_all below.
    ASSERT_EQ(rn8209_emu_cli::parse_command("set voltage 110", s).kind, CommandKind::changed);
    rn8209_emu_cli::apply_all(emu, s);
    // Read back from the chip, not from s, which would show 110 even if nothing had been applied.
    rn8209_emu_operating_point_t op{};
    rn8209_emu_get_operating_point(emu, &op);
    EXPECT_DOUBLE_EQ(op.voltage, 110);
    const std::string shown = rn8209_emu_cli::show(emu);
    EXPECT_NE(shown.find("DEVICE_ID                0x7F = 0x820900"), std::string::npos) << shown;
    EXPECT_NE(shown.find("true active energy"), std::string::npos);
    rn8209_emu_destroy(emu);
}

}  // namespace
}  // namespace rn8209_test
