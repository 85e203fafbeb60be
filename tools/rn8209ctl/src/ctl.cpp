// rn8209ctl's command line and exit codes.
#include "tools/rn8209ctl/src/ctl.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "tools/client/rn8209_client.h"
#include "tools/rn8209ctl/src/calibration_steps.h"
#include "tools/rn8209ctl/src/commands.h"
#include "tools/rn8209ctl/src/usage.h"

namespace rn8209_ctl {

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoDaemon = 3;

int fail(const std::string &message, int code) {
    std::cerr << "rn8209ctl: " << message << "\n";
    return code;
}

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
    return text.substr(0, text.find('\n'));
}

}  // namespace

int run(int argc, char **argv) {
    CLI::App app{"The operator's tool of the rn8209d metering daemon."};
    app.name("rn8209ctl");
    app.require_subcommand(1);
    app.fallthrough();

    GlobalOptions options;
    std::string name = "meter";
    std::optional<std::string> socket;
    app.add_option("--socket", socket, "the daemon's socket (default: the daemon's own rule)");
    app.add_option("--name", name, "the meter's name, for the default socket (meter)");
    app.add_flag("--json", options.json, "machine-readable output");

    auto *status = app.add_subcommand("status", "the latest readings as a block");
    auto *monitor = app.add_subcommand("monitor", "live readings, redrawn after every rotation");

    auto *energy =
        app.add_subcommand("energy", "every energy register by direction, quadrant and tariff");
    std::optional<std::string> tariff_text;
    std::optional<std::string> bcd_text;
    energy->add_option("--tariff", tariff_text, "only this tariff (1 to 4)");
    energy->add_option("--bcd", bcd_text,
                       "also the 4-byte BCD forms with this many decimals (0 to 4)");

    auto *registers = app.add_subcommand("registers", "all 50 registers of the chip");
    std::string reg;
    std::string value;
    bool force = false;
    auto *read = app.add_subcommand("read", "one register");
    read->add_option("REGISTER", reg, "name (VOLTAGE_RMS) or address (36, 0x24)")->required();
    auto *write = app.add_subcommand("write", "write one register");
    write->add_option("REGISTER", reg, "name or address")->required();
    write->add_option("VALUE", value, "decimal or 0x hex")->required();
    write->add_flag("--force", force, "write a calibration register");

    CalibrateOptions cal;
    auto *calibrate = app.add_subcommand(
        "calibrate",
        "without PROCEDURE, in a terminal: the guided sequence; with one: that procedure alone");
    calibrate->add_option("PROCEDURE", cal.procedure, procedure_list());
    calibrate->add_option("--channel", cal.channel, "0 (A, default) or 1 (B)");
    for (const ReferenceOption &option : kReferenceOptions) {
        calibrate->add_option(std::string(option.option), cal.*option.text,
                              "reference " + std::string(option.reference->quantity) + ", " +
                                  std::string(option.reference->unit));
    }

    bool yes = false;
    auto *clear = app.add_subcommand("clear-energy", "every energy counter to zero");
    clear->add_flag("--yes", yes, "yes, clear them");
    auto *save = app.add_subcommand("save", "save the energy now");
    auto *version = app.add_subcommand("version", "versions of rn8209ctl and the daemon");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::cout << app.help();
        return kExitDone;
    } catch (const CLI::CallForAllHelp &) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return kExitDone;
    } catch (const CLI::RequiredError &e) {
        // A word that is no command shows up as a missing command: name the word instead.
        for (int i = 1; i < argc; ++i) {
            const std::string word = argv[i];
            if (word.empty() || word[0] == '-') {
                continue;
            }
            if (!app.get_subcommands([&](CLI::App *sub) { return sub->get_name() == word; })
                     .empty()) {
                break;
            }
            if (i > 1 &&
                (std::string(argv[i - 1]) == "--socket" || std::string(argv[i - 1]) == "--name")) {
                continue;
            }
            return fail("unknown command '" + word + "' (rn8209ctl --help lists the commands)",
                        kExitUsage);
        }
        return fail(first_line(e.what()) + " (rn8209ctl --help lists the commands)", kExitUsage);
    } catch (const CLI::ParseError &e) {
        // A subcommand's --help arrives here as its own CallForHelp.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            std::cout << app.help();
            return kExitDone;
        }
        return fail(first_line(e.what()) + " (rn8209ctl --help lists the commands)", kExitUsage);
    }

    try {
        options.socket = socket ? *socket : rn8209_client::default_socket_path(name);
        if (status->parsed()) {
            run_status(options);
        } else if (monitor->parsed()) {
            run_monitor(options);
        } else if (energy->parsed()) {
            std::optional<int> tariff;
            std::optional<int> bcd;
            if (tariff_text) {
                tariff = static_cast<int>(parse_unsigned(*tariff_text, "--tariff", 1, 4));
            }
            if (bcd_text) {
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
        }
    } catch (const UsageError &e) {
        return fail(e.what(), kExitUsage);
    } catch (const rn8209_client::Error &e) {
        return fail(e.what(), exit_code_of(e.kind()));
    } catch (const rn8209_api::Json::exception &e) {
        return fail("unexpected answer from the daemon at " + options.socket + ": " + e.what(),
                    kExitFailed);
    } catch (const std::exception &e) {
        return fail(e.what(), kExitFailed);
    }
    return kExitDone;
}

}  // namespace rn8209_ctl
