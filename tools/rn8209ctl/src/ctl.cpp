// rn8209ctl's command line and exit codes.
#include "tools/rn8209ctl/src/ctl.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "config/settings_file.h"
#include "tools/client/rn8209_client.h"
#include "tools/rn8209ctl/src/calibration_steps.h"
#include "tools/rn8209ctl/src/commands.h"
#include "tools/rn8209ctl/src/usage.h"

namespace rn8209_ctl {

namespace {

// Declares the options and subcommands with CLI11, puts the settings of a --config file in front
// of the typed arguments, parses the result and calls the run_ function of the subcommand that was
// seen. CLI11 keeps references to the local variables bound to options and fills them during
// app.parse, so they must outlive the parse and hold nothing useful before it. Parse errors are
// handled by a first try block and errors of the command itself by a second; failures in both go
// through fail, whose return value becomes the exit code.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoDaemon = 3;

// Hands the code back unchanged so that a caller can print and leave in one statement: return
// fail(text, code).
int fail(const std::string &message, int code) {
    std::cerr << "rn8209ctl: " << message << "\n";
    return code;
}

// Splits client failures in two: the kinds that mean nobody answers on the socket give 3, and any
// other kind, including one added later, falls to the default and gives 1.
int exit_code_of(rn8209_client::Failure kind) {
    using rn8209_client::Failure;
    switch (kind) {
        case Failure::no_daemon:
        case Failure::connection_refused:
        case Failure::daemon_gone:
            return kExitNoDaemon;
        default:
            return kExitFailed;
    }
}

// CLI11 messages may span lines; the first carries the cause.
std::string first_line(const std::string &text) {
    // Without a line break find returns npos, and substr then keeps the whole text.
    return text.substr(0, text.find('\n'));
}

}  // namespace

int run(int argc, char **argv) {
    CLI::App app{"The operator's tool of the rn8209d metering daemon."};
    app.name("rn8209ctl");
    // Exactly one subcommand has to be given; none at all makes the parse throw RequiredError,
    // which is handled below.
    app.require_subcommand(1);
    // Lets global options stand after the subcommand too, as in 'status --json'. Subcommands copy
    // this setting from the parent when they are created, so it has to come before the first
    // add_subcommand.
    app.fallthrough();

    GlobalOptions options;
    std::string name = "meter";
    // Stays empty unless --socket is given, which is how the code after the parse knows whether to
    // derive the path from the meter's name instead.
    std::optional<std::string> socket;
    app.add_option("--socket", socket, "the daemon's socket (default: the daemon's own rule)")
        ->type_name("PATH");
    app.add_option("--meter,--name", name,
                   "the meter, for its default socket: rn8209d@METER serves /run/rn8209/METER.sock "
                   "(meter)")
        ->type_name("METER");
    app.add_flag("--json", options.json, "machine-readable output");
    app.add_flag("--utc", options.utc, "times in UTC (default: the local time)");

    auto *status = app.add_subcommand("status", "the latest readings as a block");
    auto *monitor = app.add_subcommand("monitor", "live readings, redrawn after every rotation");

    auto *energy =
        app.add_subcommand("energy", "every energy register by direction, quadrant and tariff");
    // Taken as text and converted after the parse by parse_unsigned, so a bad number is reported
    // as a UsageError with the option's name. An empty optional means the option was not typed.
    std::optional<std::string> tariff_text;
    std::optional<std::string> bcd_text;
    energy->add_option("--tariff", tariff_text, "only this tariff (1 to 4)")->type_name("INT");
    energy
        ->add_option("--bcd", bcd_text,
                     "also the 4-byte BCD forms with this many decimals (0 to 4)")
        ->type_name("INT");

    auto *registers = app.add_subcommand("registers", "all 50 registers of the chip");
    // Shared by read and write: both bind their REGISTER to this one string, which works because a
    // single subcommand runs per call.
    std::string reg;
    std::string value;
    bool force = false;
    auto *read = app.add_subcommand("read", "one register");
    read->add_option("REGISTER", reg, "name (VOLTAGE_RMS) or address (36, 0x24)")
        ->required()
        ->type_name("NAME|ADDRESS");
    auto *write = app.add_subcommand("write", "write one register");
    write->add_option("REGISTER", reg, "name or address")->required()->type_name("NAME|ADDRESS");
    write->add_option("VALUE", value, "decimal or 0x hex")->required()->type_name("UINT");
    write->add_flag("--force", force, "write a calibration register");

    CalibrateOptions cal;
    auto *calibrate = app.add_subcommand(
        "calibrate",
        "without PROCEDURE, in a terminal: the guided sequence; with one: that procedure alone");
    calibrate->add_option("PROCEDURE", cal.procedure, procedure_list())->type_name("PROCEDURE");
    calibrate->add_option("--channel", cal.channel, "0 (A, default) or 1 (B)")->type_name("0|1");
    // Makes one option per table entry. option.text is a pointer to a member of CalibrateOptions,
    // so cal.*option.text is the field that receives the typed text; a new reference needs its
    // field there and its entry in the table. UINT or FLOAT only labels the help, since the field
    // stays text.
    for (const ReferenceOption &option : kReferenceOptions) {
        calibrate
            ->add_option(std::string(option.option), cal.*option.text,
                         "reference " + std::string(option.reference->quantity) + ", " +
                             std::string(option.reference->unit))
            ->type_name(option.reference->whole ? "UINT" : "FLOAT");
    }
    // Joins the class names with '|' for the help, with no separator before the first. type_name
    // is a label and does not restrict what may be typed.
    std::string classes;
    for (const AccuracyClass &c : kAccuracyClasses) {
        classes += (classes.empty() ? "" : "|") + std::string(c.name);
    }
    calibrate
        ->add_option("--class", cal.accuracy_class,
                     "accuracy class, which sets the starting current: 1 (0.4 % Ib), 0.5S and 0.2S "
                     "(0.1 % In)")
        ->type_name(classes);
    calibrate
        ->add_option("--max-current", cal.max_current,
                     "the guided walk's maximum current Imax, A (the 60 of a 5(60) A meter)")
        ->type_name("FLOAT");

    bool yes = false;
    auto *clear = app.add_subcommand("clear-energy", "every energy counter to zero");
    clear->add_flag("--yes", yes, "yes, clear them");
    auto *save = app.add_subcommand("save", "save the energy now");
    auto *version = app.add_subcommand("version", "versions of rn8209ctl and the daemon");

    HistoryOptions history_options;
    auto *history = app.add_subcommand(
        "history", "the load profile: today by the hour, a day, a month by the day, or a span");
    history->add_option("--day", history_options.day, "a day, YYYY-MM-DD (by the hour)");
    history->add_option("--month", history_options.month, "a month, YYYY-MM (by the day)");
    history->add_option("--from", history_options.from,
                        "from an ISO 8601 UTC time (2027-03-28T22:00:00Z) or a date");
    history->add_option("--to", history_options.to, "to a time or a date (not included)");
    history->add_option("--resolution", history_options.resolution,
                        "interval (the stored rows), hour, day or month");
    history->add_flag("--csv", history_options.csv, "comma-separated values");
    std::optional<std::string> since;
    std::optional<std::string> limit;
    auto *events =
        app.add_subcommand("events", "the event log: the latest events, or since a time");
    events->add_option("--since", since, "from an ISO 8601 UTC time or a date");
    events->add_option("--limit", limit, "at most this many (20 without --since)");

    // --config FILE: the [rn8209ctl] section's settings (socket, meter, json) go before the
    // command line, so the command line wins.
    std::string config_path;
    // Registered so that the parser accepts the option and the help shows it. The path itself is
    // taken from the raw arguments below, because the file's settings must be in place before the
    // parse starts.
    app.add_option("--config", config_path,
                   "settings file: its [rn8209ctl] section, one 'option = value' per line (socket, "
                   "meter, json, utc); the command line wins")
        ->type_name("FILE");
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<rn8209_config::SettingsFile> settings;
    if (const std::optional<std::string> path = rn8209_config::config_option(args)) {
        std::string problem = "--config needs a file";
        // With an empty path nothing is read, so the preset message stands; otherwise
        // read_settings gets the chance to replace it with its own.
        if (!path->empty())
            settings = rn8209_config::read_settings(*path, "rn8209ctl", &problem);
        if (!settings)
            return fail(problem, kExitUsage);
        std::vector<std::string> from_file;
        for (const rn8209_config::Argument &argument :
             rn8209_config::settings_arguments(*settings, args))
            from_file.push_back(argument.text);
        // Inserted as a block at the front, so the settings keep their order and come before the
        // subcommand, where they are read as global options.
        args.insert(args.begin(), from_file.begin(), from_file.end());
    }
    // "FILE:LINE: " for a complaint about a setting of the file.
    const auto place = [&settings](const std::string &message) {
        // Searches the message for a setting of the file. Without a file, or when no setting
        // matches, the result is an empty string and the message is printed without a place.
        const rn8209_config::Setting *setting =
            settings ? rn8209_config::setting_named_in(*settings, message) : nullptr;
        return setting != nullptr ? settings->where(*setting) + ": " : std::string();
    };

    try {
        // CLI11 takes a vector of arguments last-first.
        app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
    } catch (const CLI::CallForHelp &) {
        // CallForHelp, CallForAllHelp and RequiredError all derive from ParseError, so their
        // handlers have to stay above the general one.
        std::cout << app.help();
        return kExitDone;
    } catch (const CLI::CallForAllHelp &) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return kExitDone;
    } catch (const CLI::RequiredError &e) {
        // A word that is no command shows up as a missing command: name the word instead.
        for (int i = 1; i < argc; ++i) {
            // Looks for the first typed word that could have been meant as a command; empty words
            // and options cannot be one.
            const std::string word = argv[i];
            if (word.empty() || word[0] == '-') {
                continue;
            }
            // A real command was typed, so what is missing is something it needs, such as the
            // REGISTER of read. The loop ends and CLI11's own message is used.
            if (!app.get_subcommands([&](CLI::App *sub) { return sub->get_name() == word; })
                     .empty()) {
                break;
            }
            // The word after one of these options is its value. In '--meter m1 stats', m1 is
            // passed over and 'stats' is named as the unknown command.
            if (i > 1 &&
                (std::string(argv[i - 1]) == "--socket" || std::string(argv[i - 1]) == "--name" ||
                 std::string(argv[i - 1]) == "--meter")) {
                continue;
            }
            return fail("unknown command '" + word + "' (rn8209ctl --help lists the commands)",
                        kExitUsage);
        }
        return fail(
            place(e.what()) + first_line(e.what()) + " (rn8209ctl --help lists the commands)",
            kExitUsage);
    } catch (const CLI::ParseError &e) {
        // A subcommand's --help arrives here as its own CallForHelp.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            // help() passes the request on to the subcommand that was parsed, so 'read --help'
            // prints the help of read.
            std::cout << app.help();
            return kExitDone;
        }
        return fail(
            place(e.what()) + first_line(e.what()) + " (rn8209ctl --help lists the commands)",
            kExitUsage);
    }

    try {
        // An explicit --socket wins over the meter's name. Set before the dispatch because the
        // commands receive it in options and the handler for unexpected answers prints it.
        options.socket = socket ? *socket : rn8209_client::default_socket_path(name);
        // At most one parsed() is true here, so the order of the branches does not matter. A new
        // subcommand needs a branch of its own, or it would end with code 0 having done nothing.
        if (status->parsed()) {
            run_status(options);
        } else if (monitor->parsed()) {
            run_monitor(options);
        } else if (energy->parsed()) {
            std::optional<int> tariff;
            std::optional<int> bcd;
            if (tariff_text) {
                // The range 1 to 4 makes the cast to int lossless. Tariff 0, the sum of all
                // tariffs, cannot be asked for by number; leaving the option out shows it.
                tariff = static_cast<int>(parse_unsigned(*tariff_text, "--tariff", 1, 4));
            }
            if (bcd_text) {
                // Zero is a valid count of decimals, so '--bcd 0' differs from no --bcd, which
                // leaves the optional empty.
                bcd = static_cast<int>(parse_unsigned(*bcd_text, "--bcd", 0, 4));
            }
            run_energy(options, tariff, bcd);
        } else if (registers->parsed()) {
            run_registers(options);
        } else if (read->parsed()) {
            run_read(options, reg);
        } else if (write->parsed()) {
            run_write(options, reg, value, force);
        } else if (calibrate->parsed()) {
            run_calibrate(options, cal);
        } else if (clear->parsed()) {
            run_clear_energy(options, yes);
        } else if (save->parsed()) {
            run_save(options);
        } else if (version->parsed()) {
            run_version(options);
        } else if (history->parsed()) {
            run_history(options, history_options);
        } else if (events->parsed()) {
            run_events(options, since, limit);
        }
    } catch (const UsageError &e) {
        return fail(e.what(), kExitUsage);
    } catch (const rn8209_client::Error &e) {
        return fail(e.what(), exit_code_of(e.kind()));
    } catch (const rn8209_api::Json::exception &e) {
        // Reached when the answer is JSON that lacks an expected field or holds another type than
        // expected.
        return fail("unexpected answer from the daemon at " + options.socket + ": " + e.what(),
                    kExitFailed);
    } catch (const std::exception &e) {
        // The most general handler stays last, since handlers are tried in order and it would
        // otherwise take the exceptions that have their own text or code.
        return fail(e.what(), kExitFailed);
    }
    return kExitDone;
}

}  // namespace rn8209_ctl
