/*
 * Turns text into emulator settings and emulator state back into text. One table gives each
 * numeric setting its name, group, range, help and setter, and the command line, the run-time
 * commands and the help text all work from it. Both parsers look a name up, check the value and
 * store it in a Settings object without touching the chip. The caller then hands the changed
 * group, or all groups, to the emulator in a separate step. The state report goes the other way
 * and reads from the emulator itself.
 */
#include "emu_cli.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace rn8209_emu_cli {
namespace {

using Assign = void (*)(Settings &, double);

// Each table row instantiates its own setter from two member pointers: the group inside Settings,
// then the field inside that group. The result is a plain function pointer, which lets the table
// be constexpr. The cast to the field's type is unchecked, so the value must already be within the
// row's range; converting an out-of-range double to an integer is undefined.
template <auto GroupMember, auto Field>
void assign(Settings &s, double v) {
    auto &field = (s.*GroupMember).*Field;
    field = static_cast<std::remove_reference_t<decltype(field)>>(v);
}

// One row of the table. Both bounds are inclusive, an infinite bound leaves that side open, and
// integral rejects fractions for fields that hold whole numbers or flags.
struct Setting {
    std::string_view name;
    Group group;
    double min;
    double max;
    bool integral;
    std::string_view help;
    Assign set;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
// The largest 32-bit unsigned value, which a double holds exactly, so the range check on such
// fields has no rounding error.
constexpr double kU32Max = 4294967295.0;

using Op = rn8209_emu_operating_point_t;
using Fe = rn8209_emu_front_end_t;
using Fa = rn8209_emu_faults_t;
constexpr auto kOp = &Settings::op;
constexpr auto kFe = &Settings::fe;
constexpr auto kFa = &Settings::faults;
constexpr auto kTm = &Settings::timing;
constexpr auto kGroupOp = Group::operating_point;
constexpr auto kGroupFe = Group::front_end;
constexpr auto kGroupFa = Group::faults;

// Row order is the order of the help text. Defaults in parentheses are only text; the starting
// values come from default_settings, so the two must be changed together. A new numeric setting
// needs just a row here, as long as its group is one that apply handles.
constexpr std::array kSettingsTable{
    Setting{"voltage", kGroupOp, 0, kInf, false, "V rms (220)", assign<kOp, &Op::voltage>},
    Setting{"current", kGroupOp, 0, kInf, false, "A rms, channel A (0)",
            assign<kOp, &Op::current_a>},
    Setting{"current-b", kGroupOp, 0, kInf, false, "A rms, channel B (0)",
            assign<kOp, &Op::current_b>},
    Setting{"phi", kGroupOp, -kInf, kInf, false, "degrees the current lags the voltage (0)",
            assign<kOp, &Op::phi_deg>},
    Setting{"frequency", kGroupOp, 0, kInf, false, "line frequency, Hz (50)",
            assign<kOp, &Op::frequency>},
    Setting{"vf", kGroupFe, 0, kInf, false, "true voltage-channel signal at 220 V, V (0.2)",
            assign<kFe, &Fe::vf>},
    Setting{"cf-a", kGroupFe, 0, kInf, false, "true current signal per A, channel A, V (0.001)",
            assign<kFe, &Fe::cf_a>},
    Setting{"cf-b", kGroupFe, 0, kInf, false, "true current signal per A, channel B, V (0.001)",
            assign<kFe, &Fe::cf_b>},
    Setting{"phase-error-a", kGroupFe, -kInf, kInf, false, "phase error of channel A, degrees (0)",
            assign<kFe, &Fe::phase_error_a_deg>},
    Setting{"phase-error-b", kGroupFe, -kInf, kInf, false, "phase error of channel B, degrees (0)",
            assign<kFe, &Fe::phase_error_b_deg>},
    Setting{"reactive-phase-error", kGroupFe, -kInf, kInf, false,
            "phase error of the reactive path, radians (0)",
            assign<kFe, &Fe::reactive_phase_error_rad>},
    Setting{"power-offset-a", kGroupFe, -kInf, kInf, false,
            "active power offset, channel A, counts", assign<kFe, &Fe::power_offset_a>},
    Setting{"power-offset-b", kGroupFe, -kInf, kInf, false,
            "active power offset, channel B, counts", assign<kFe, &Fe::power_offset_b>},
    Setting{"reactive-offset", kGroupFe, -kInf, kInf, false, "reactive power offset, counts",
            assign<kFe, &Fe::reactive_offset>},
    Setting{"noise-floor-a", kGroupFe, 0, kInf, false, "RMS noise floor, channel A, counts",
            assign<kFe, &Fe::noise_floor_a>},
    Setting{"noise-floor-b", kGroupFe, 0, kInf, false, "RMS noise floor, channel B, counts",
            assign<kFe, &Fe::noise_floor_b>},
    Setting{"reading-noise", kGroupFe, 0, kInf, false, "seeded noise on every reading, counts (0)",
            assign<kFe, &Fe::reading_noise>},
    Setting{"busy-ms", Group::timing, 0, kU32Max, true,
            "METER_STATUS busy time after a change, ms (300)",
            assign<kTm, &Timing::checksum_busy_ms>},
    Setting{"baud", Group::timing, 0, 4000000, true,
            "line rate: bytes take their bit times at it, 0 = no time (9600)",
            assign<kTm, &Timing::baud>},
    Setting{"absent", kGroupFa, 0, 1, true, "1: the chip answers nothing",
            assign<kFa, &Fa::absent>},
    Setting{"loss", kGroupFa, 0, 1, false, "probability that a reply is lost",
            assign<kFa, &Fa::reply_loss_p>},
    Setting{"bitflip", kGroupFa, 0, 1, false, "probability that a reply has one bit flipped",
            assign<kFa, &Fa::reply_bitflip_p>},
    Setting{"cut", kGroupFa, 0, 8, true, "replies lose this many trailing bytes",
            assign<kFa, &Fa::reply_cut>},
    Setting{"delay", kGroupFa, 0, kU32Max, true, "replies become readable after this many ms",
            assign<kFa, &Fa::reply_delay_ms>},
    Setting{"writes-ignored", kGroupFa, 0, 1, true, "1: write frames do not take",
            assign<kFa, &Fa::writes_ignored>},
    Setting{"busy-stuck", kGroupFa, 0, 1, true, "1: METER_STATUS bit 16 never clears",
            assign<kFa, &Fa::checksum_busy_stuck>},
    Setting{"reset-at", kGroupFa, 0, kInf, false, "chip resets at this chip time, s (0 = never)",
            assign<kFa, &Fa::reset_at_s>},
    Setting{"noise", kGroupFa, 0, 1, false, "probability of a noise byte before a reply",
            assign<kFa, &Fa::line_noise_p>},
    Setting{"seed", kGroupFa, 0, kU32Max, true, "seed of every random fault (0)",
            assign<kFa, &Fa::seed>},
    Setting{"split", kGroupFa, 0, kU32Max, true,
            "the second half of a reply follows after this many ms",
            assign<kFa, &Fa::reply_split_ms>},
    Setting{"garbage", kGroupFa, 0, 1, false,
            "probability of a burst of random bytes after a reply",
            assign<kFa, &Fa::garbage_burst_p>},
};

// Matches the whole name, case included; abbreviations are not found. The pointer refers to the
// static table, so it stays valid, and null means there is no such row, as for "link" and
// "parity".
const Setting *find_setting(std::string_view name) {
    for (const auto &s : kSettingsTable)
        if (s.name == name)
            return &s;
    return nullptr;
}

// Parses and range-checks a value; an empty string on success, else the reason.
std::string set_value(const Setting &s, std::string_view text, Settings &settings) {
    // strtod needs a terminated string, which a view into a longer line does not provide.
    const std::string copy(text);
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    // The end pointer must reach the end of the copy, so "5x" is refused although strtod reads 5
    // from it. "1e999" fails on errno. NaN has to be caught by the finite check, because every
    // comparison in the range test below would be false for it.
    const double v = std::strtod(copy.c_str(), &end);
    // Infinity would reach the model's arithmetic as a setting nothing can measure.
    if (copy.empty() || end != copy.c_str() + copy.size() || errno != 0 || !std::isfinite(v))
        return "bad value '" + copy + "' for " + std::string(s.name);
    // For an integral setting 2.5 differs from its floor, 2, and is refused with the same message
    // as a value outside the bounds.
    if (v < s.min || v > s.max || (s.integral && v != std::floor(v)))
        return "value " + copy + " out of range for " + std::string(s.name);
    // Reached only when every check has passed, so a refused value leaves the settings as they
    // were.
    s.set(settings, v);
    return {};
}

// Cuts the first word off rest and returns it as a view into the same buffer, so the caller's line
// must outlive it. From " set voltage 230" it returns "set" and leaves " voltage 230". An empty
// result means that no words remain.
std::string_view next_word(std::string_view &rest) {
    const auto start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const auto stop = rest.find_first_of(" \t\r\n");
    const std::string_view word = rest.substr(0, stop);
    // The last word has no blank after it, so the search gives npos. substr accepts that as "to
    // the end", but remove_prefix must not be given more than the size.
    rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop);
    return word;
}

// The group is only a filler here; it has meaning for the changed kind alone.
Command error(std::string message) {
    return {CommandKind::error, Group::operating_point, message};
}

struct Shown {
    const char *name;
    uint8_t address;
};

// Registers appear in the report in this order, and an address not listed is not printed.
constexpr std::array kShownRegisters{
    Shown{"SYSCON", 0x00},
    Shown{"CFG_01", 0x01},
    Shown{"PULSE_CONST", 0x02},
    Shown{"START_THRESHOLD_1", 0x03},
    Shown{"START_THRESHOLD_2", 0x04},
    Shown{"ACTIVE_POWER_GAIN_A", 0x05},
    Shown{"ACTIVE_POWER_PHASE_A", 0x07},
    Shown{"REACTIVE_POWER_PHASE", 0x09},
    Shown{"ACTIVE_POWER_OFFSET_A", 0x0A},
    Shown{"REACTIVE_POWER_OFFSET_A", 0x0C},
    Shown{"CURRENT_RMS_OFFSET_A", 0x0E},
    Shown{"CURRENT_RMS_A", 0x22},
    Shown{"CURRENT_RMS_B", 0x23},
    Shown{"VOLTAGE_RMS", 0x24},
    Shown{"FREQUENCY", 0x25},
    Shown{"ACTIVE_POWER_A", 0x26},
    Shown{"ACTIVE_POWER_B", 0x27},
    Shown{"REACTIVE_POWER", 0x28},
    Shown{"ACTIVE_ENERGY", 0x29},
    Shown{"REACTIVE_ENERGY", 0x2B},
    Shown{"METER_STATUS", 0x2D},
    Shown{"INT_FLAG", 0x41},
    Shown{"SYS_STATUS", 0x43},
    Shown{"DEVICE_ID", 0x7F},
};

// Formats one piece of output into a fixed buffer and appends it. The arguments go through C
// varargs, so they must match the format exactly, and a string_view has to be passed as a length
// and a pointer.
template <typename... Args>
void append(std::string &out, const char *format, Args... args) {
    std::array<char, 160> line{};
    const int n = std::snprintf(line.data(), line.size(), format, args...);
    // snprintf returns the length the text needed, not what it stored. For 200 characters the
    // buffer holds 159 and the terminator, so the count is capped at 159; a negative result
    // appends nothing.
    if (n > 0)
        out.append(line.data(), std::min(static_cast<size_t>(n), line.size() - 1));
}

}  // namespace

// The initialisers are positional and must follow the field order of Settings and its members. The
// empty braces zero every fault.
Settings default_settings() {
    return {{220.0, 0.0, 0.0, 0.0, 50.0},
            rn8209_emu_nominal_front_end(),
            {},
            {300, 9600, RN8209_EMU_PARITY_NONE}};
}

// Options are stored as they are read, so a repeated option takes its last value, and after a
// failure those before the bad one have already been stored. Help does not end the parsing: a bad
// argument after it still fails.
bool parse_arguments(int argc, const char *const *argv, Options &options, std::string &error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg.substr(0, 2) != "--") {
            error = "unexpected argument '" + std::string(arg) + "'";
            return false;
        }
        arg.remove_prefix(2);
        std::string_view value;
        // The first equals sign splits name from value, so "--link=a=b" gives the path "a=b".
        const auto equals = arg.find('=');
        const bool inline_value = equals != std::string_view::npos;
        if (inline_value) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
        } else if (i + 1 < argc) {
            // The next argument is only looked at here. It is consumed after the name has been
            // recognised, so an unknown option at the end is reported as unknown rather than as
            // lacking a value.
            value = argv[i + 1];
        }
        const Setting *s = find_setting(arg);
        if (s == nullptr && arg != "link" && arg != "parity") {
            error = "unknown option --" + std::string(arg);
            return false;
        }
        if (!inline_value && i + 1 >= argc) {
            error = "option --" + std::string(arg) + " needs a value";
            return false;
        }
        // The following argument is taken whatever it looks like, so "--phi -30" works, and
        // "--link --help" makes "--help" the path.
        if (!inline_value)
            ++i;
        if (arg == "parity") {
            constexpr std::array<std::string_view, 3> kParities = {"none", "even", "odd"};
            // The position found becomes the enum value, "even" being 1, so the words must stay in
            // the order of rn8209_emu_parity_t.
            const auto *found = std::find(kParities.begin(), kParities.end(), value);
            if (found == kParities.end()) {
                error = "bad value '" + std::string(value) + "' for parity (none, even or odd)";
                return false;
            }
            options.settings.timing.parity =
                static_cast<rn8209_emu_parity_t>(found - kParities.begin());
            continue;
        }
        // Parity has been dealt with above, so a name without a table row can only be "link" here.
        if (s == nullptr) {
            options.link_path = value;
            continue;
        }
        // Success stores an empty string, which also clears any earlier text in error.
        error = set_value(*s, value, options.settings);
        if (!error.empty())
            return false;
    }
    return true;
}

// Splits the line into words and updates settings only if the whole command is valid. The chip is
// not touched: the caller passes the returned group to apply.
Command parse_command(std::string_view line, Settings &settings) {
    std::string_view rest = line;
    const std::string_view verb = next_word(rest);
    // A default Command has the kind none. Testing the first character of the word also covers
    // "#text" written without a space.
    if (verb.empty() || verb.front() == '#')
        return {};
    if (verb == "show" || verb == "reset" || verb == "help") {
        if (!next_word(rest).empty())
            return error(std::string(verb) + " takes no arguments");
        if (verb == "show")
            return {CommandKind::show, Group::operating_point, {}};
        if (verb == "reset")
            return {CommandKind::reset, Group::operating_point, {}};
        return {CommandKind::help, Group::operating_point, {}};
    }
    if (verb != "set" && verb != "fault")
        return error("unknown command '" + std::string(verb) + "'");
    const std::string_view name = next_word(rest);
    const std::string_view value = next_word(rest);
    const Setting *s = find_setting(name);
    // The two tests must agree: "fault" takes only fault settings and "set" takes all the others,
    // timing included. So "set loss 0.1" is refused although the name exists. Parity has no row
    // and cannot be changed by a command.
    if (s == nullptr || (verb == "fault") != (s->group == Group::faults))
        return error("no setting '" + std::string(name) + "' for " + std::string(verb));
    // Exactly one value is allowed, so both "set voltage" and "set voltage 230 V" get the usage
    // message.
    if (value.empty() || !next_word(rest).empty())
        return error("usage: " + std::string(verb) + " NAME VALUE");
    Settings changed = settings;
    std::string problem = set_value(*s, value, changed);
    if (!problem.empty())
        return error(problem);
    settings = changed;
    return {CommandKind::changed, s->group, {}};
}

// A group is sent whole, so changing one value also sends its unchanged neighbours again, and
// settings must hold the current value of each.
void apply(rn8209_emu_t *emu, const Settings &settings, Group group) {
    switch (group) {
        case Group::operating_point:
            rn8209_emu_set_operating_point(emu, &settings.op);
            break;
        case Group::front_end:
            rn8209_emu_set_front_end(emu, &settings.fe);
            break;
        case Group::faults:
            rn8209_emu_set_faults(emu, &settings.faults);
            break;
        case Group::timing:
            rn8209_emu_set_checksum_busy_ms(emu, settings.timing.checksum_busy_ms);
            rn8209_emu_set_baud(emu, settings.timing.baud);
            rn8209_emu_set_parity(emu, settings.timing.parity);
            break;
    }
}

void apply_all(rn8209_emu_t *emu, const Settings &settings) {
    // Groups are listed by hand, so a new one must be added here as well as to the switch in
    // apply.
    for (Group g : {Group::timing, Group::front_end, Group::faults, Group::operating_point})
        apply(emu, settings, g);
}

std::string usage() {
    std::string out =
        "usage: rn8209-emu [--link PATH] [--NAME VALUE]...\n"
        "Emulates an RN8209 metering chip on a pseudo-terminal. Prints the slave's path on\n"
        "standard output and serves frames until SIGINT or SIGTERM.\n\n"
        "  --link PATH            also make PATH a symbolic link to the slave\n"
        "  --parity P             none (the default), even or odd; the chip answers only a\n"
        "                         port set to its rate and parity (8 data bits, 1 stop bit)\n"
        "  --help                 this text\n\n"
        "Settings (--NAME VALUE on the command line, or on standard input while running:\n"
        "'set NAME VALUE' for the operating point and front end, 'fault NAME VALUE' for faults):\n";
    for (const auto &s : kSettingsTable) {
        // "set" is padded to the width of "fault" so that the names line up. Timing settings count
        // as "set", matching parse_command.
        const char *kind = s.group == Group::faults ? "fault" : "set  ";
        append(out, "  %s %-22.*s %.*s\n", kind, static_cast<int>(s.name.size()), s.name.data(),
               static_cast<int>(s.help.size()), s.help.data());
    }
    out +=
        "\nOther commands on standard input:\n"
        "  show                   operating point, registers, counters and true energy\n"
        "  reset                  reset the chip as the reset frame does\n"
        "  help                   this text\n";
    return out;
}

// Reads everything back from the emulator rather than from Settings, so it shows what the chip
// holds. The fixed labels are padded to match the register name column.
std::string show(rn8209_emu_t *emu) {
    std::string out;
    rn8209_emu_operating_point_t p{};
    rn8209_emu_get_operating_point(emu, &p);
    append(out, "operating point: %.6g V, %.6g A, %.6g A (B), phi %.6g deg, %.6g Hz\n", p.voltage,
           p.current_a, p.current_b, p.phi_deg, p.frequency);
    // Six hex digits are a minimum width: 5 prints as 0x000005, while a 32-bit value such as a
    // negative power prints all eight digits.
    for (const auto &r : kShownRegisters)
        append(out, "%-24s 0x%02X = 0x%06" PRIX32 "\n", r.name, r.address,
               rn8209_emu_peek(emu, r.address));
    append(out, "active pulses            %" PRIu64 "\n", rn8209_emu_active_pulses(emu));
    append(out, "reactive pulses          %" PRIu64 "\n", rn8209_emu_reactive_pulses(emu));
    append(out, "true active energy       %.9f kWh\n", rn8209_emu_true_active_energy_kwh(emu));
    append(out, "true reactive energy     %.9f kvarh\n",
           rn8209_emu_true_reactive_energy_kvarh(emu));
    append(out, "frames served            %" PRIu64 "\n", rn8209_emu_frames_served(emu));
    return out;
}

}  // namespace rn8209_emu_cli
