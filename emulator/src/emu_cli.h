// The rn8209-emu program's settings: command-line options and run-time commands, one table of
// named settings for both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "emulator/rn8209_emulator.h"

namespace rn8209_emu_cli {

struct Timing {
    uint32_t checksum_busy_ms;
    uint32_t baud;  // wire timing of the line; 0: bytes take no time
    rn8209_emu_parity_t parity;
};

struct Settings {
    rn8209_emu_operating_point_t op;
    rn8209_emu_front_end_t fe;
    rn8209_emu_faults_t faults;
    Timing timing;
};

// What a freshly created chip has: 220 V, no current, 50 Hz, nominal front end, no faults; and
// the line of a real port, 9600 baud.
Settings default_settings();

enum class Group { operating_point, front_end, faults, timing };

struct Options {
    Settings settings = default_settings();
    std::string link_path;
    bool help = false;
};

// Parses "--name value" / "--name=value" for every setting, "--link PATH", "--parity
// none|even|odd" and "--help".
// False with a message in error for an unknown option, a missing or bad value.
bool parse_arguments(int argc, const char *const *argv, Options &options, std::string &error);

enum class CommandKind { none, changed, show, reset, help, error };

struct Command {
    CommandKind kind = CommandKind::none;
    Group group = Group::operating_point;  // for changed: the group to apply
    std::string message;                   // for error
};

// One stdin line: "set NAME VALUE" (operating point, front end, busy time), "fault NAME VALUE",
// "show", "reset", "help"; blank lines and lines starting with '#' do nothing.
Command parse_command(std::string_view line, Settings &settings);

// Hands one group of settings, or all of them, to the chip.
void apply(rn8209_emu_t *emu, const Settings &settings, Group group);
void apply_all(rn8209_emu_t *emu, const Settings &settings);

std::string usage();
// Operating point, main registers, counters and the true energy, one item per line.
std::string show(rn8209_emu_t *emu);

}  // namespace rn8209_emu_cli
