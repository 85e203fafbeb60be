// The one-request commands of rn8209ctl: status, energy, registers, read, write, clear-energy,
// save and version.
#include "tools/rn8209ctl/src/commands.h"

#include <cstdio>
#include <iostream>

#include "api/commands.h"
#include "api/registers.h"
#include "api/snapshot.h"
#include "tools/client/rn8209_client.h"
#include "tools/rn8209ctl/src/format.h"
#include "tools/rn8209ctl/src/usage.h"

#ifndef RN8209CTL_VERSION
#error "RN8209CTL_VERSION must name the program's version"
#endif

namespace rn8209_ctl {

using rn8209_api::Json;
using rn8209_client::Connection;

namespace {

void print_json(const Json &value) {
    std::cout << rn8209_api::dump(value) << "\n" << std::flush;
}

Json read_request(const Json &reference) {
    Json request = rn8209_api::request(rn8209_api::kReadCommand);
    request[rn8209_api::kRegisterField.name] = reference;
    return request;
}

}  // namespace

void run_status(const GlobalOptions &options) {
    Connection daemon(options.socket);
    const Json answer = daemon.call(rn8209_api::request(rn8209_api::kStatusCommand));
    const auto snapshot =
        daemon.read<rn8209_api::Snapshot>(answer, rn8209_api::kStatusCommand.answer);
    if (options.json) {
        // As the daemon sent it, with any key this rn8209ctl does not know.
        print_json(daemon.member(answer, rn8209_api::kStatusCommand.answer));
    } else {
        std::cout << status_block(snapshot, zone_of(options.utc));
    }
}

void run_energy(const GlobalOptions &options, std::optional<int> tariff,
                std::optional<int> bcd_decimals) {
    Json request = rn8209_api::request(rn8209_api::kEnergyCommand);
    if (bcd_decimals) {
        request[rn8209_api::kBcdDecimalsField.name] = *bcd_decimals;
    }
    Connection daemon(options.socket);
    const Json answer = daemon.call(request);
    const auto energy =
        daemon.read<std::optional<rn8209_api::Energies>>(answer, rn8209_api::kEnergyCommand.answer);
    std::optional<rn8209_api::BcdEnergies> bcd;
    if (bcd_decimals) {
        bcd = daemon.read<rn8209_api::BcdEnergies>(answer, rn8209_api::kBcdKey);
    }
    if (options.json) {
        Json energy_json = rn8209_api::energy_json(energy);
        Json bcd_json = bcd ? rn8209_api::bcd_json(*bcd) : Json();
        // One tariff: that tariff's block in the place of the whole.
        if (tariff) {
            const auto index = static_cast<std::size_t>(*tariff - 1);
            energy_json = energy_json[rn8209_api::kTariffsKey][index];
            if (bcd) {
                bcd_json = bcd_json[rn8209_api::kTariffsKey][index];
            }
        }
        Json out = {{rn8209_api::kEnergyCommand.answer, energy_json}};
        if (bcd_decimals) {
            out[rn8209_api::kBcdKey] = bcd_json;
            out[rn8209_api::kBcdDecimalsField.name] = *bcd_decimals;
        }
        print_json(out);
        return;
    }
    std::cout << energy_table(energy, bcd, tariff);
    if (bcd_decimals) {
        std::cout << "(BCD with " << *bcd_decimals << " decimals)\n";
    }
}

void run_registers(const GlobalOptions &options) {
    Connection daemon(options.socket);
    const Json answer = daemon.call(rn8209_api::request(rn8209_api::kRegistersCommand));
    const auto rows = daemon.read<std::vector<rn8209_api::RegisterRow>>(
        answer, rn8209_api::kRegistersCommand.answer);
    if (options.json) {
        print_json(daemon.member(answer, rn8209_api::kRegistersCommand.answer));
        return;
    }
    std::cout << register_heading();
    for (const rn8209_api::RegisterRow &row : rows) {
        std::cout << register_row(row);
    }
}

void run_read(const GlobalOptions &options, const std::string &reg) {
    const Json reference = register_reference(reg);
    Connection daemon(options.socket);
    const Json answer = daemon.call(read_request(reference));
    const auto row = daemon.read<rn8209_api::RegisterRow>(answer, rn8209_api::kReadCommand.answer);
    if (options.json) {
        print_json(daemon.member(answer, rn8209_api::kReadCommand.answer));
    } else {
        std::cout << register_heading() << register_row(row);
    }
}

void run_write(const GlobalOptions &options, const std::string &reg, const std::string &value_text,
               bool force) {
    const Json reference = register_reference(reg);
    const std::uint64_t value = parse_unsigned(value_text, "write VALUE", 0, 0xFFFFFFFFu);
    Connection daemon(options.socket);
    const auto before = daemon.read<rn8209_api::RegisterRow>(daemon.call(read_request(reference)),
                                                             rn8209_api::kReadCommand.answer);
    const std::string old_text = register_hex(before.value, before.width);
    const std::string new_text = register_hex(value, before.width);
    if (const auto role = calibration_register_role(before.name); role && !force) {
        throw UsageError("write: " + before.name + " is a calibration register (" +
                         std::string(*role) + "); writing " + new_text + " in place of " +
                         old_text +
                         " changes the meter's readings until the chip is next started from "
                         "the stored calibration; add --force to write it");
    }
    Json request = rn8209_api::request(rn8209_api::kWriteCommand);
    request[rn8209_api::kRegisterField.name] = before.name;
    request[rn8209_api::kValueField.name] = value;
    const auto after = daemon.read<rn8209_api::RegisterRow>(daemon.call(request),
                                                            rn8209_api::kWriteCommand.answer);
    if (options.json) {
        print_json({{"before", Json(before)}, {rn8209_api::kWriteCommand.answer, Json(after)}});
    } else {
        std::cout << before.name << ": " << register_value_text(before) << " -> "
                  << register_value_text(after) << "\n";
    }
}

void run_clear_energy(const GlobalOptions &options, bool yes) {
    if (!yes) {
        throw UsageError("clear-energy needs --yes: it sets every energy counter to zero for good");
    }
    Connection daemon(options.socket);
    Json request = rn8209_api::request(rn8209_api::kClearEnergyCommand);
    request[rn8209_api::kConfirmField.name] = true;
    const Json answer = daemon.call(request);
    const auto snapshot =
        daemon.read<rn8209_api::Snapshot>(answer, rn8209_api::kClearEnergyCommand.answer);
    if (options.json) {
        print_json(daemon.member(answer, rn8209_api::kClearEnergyCommand.answer));
    } else {
        std::cout << "every energy counter is zero now; last save "
                  << (snapshot.saved_at_ms ? time_text(*snapshot.saved_at_ms, zone_of(options.utc))
                                           : "never")
                  << "\n";
    }
}

void run_save(const GlobalOptions &options) {
    Connection daemon(options.socket);
    const Json answer = daemon.call(rn8209_api::request(rn8209_api::kSaveCommand));
    const std::string_view key = rn8209_api::kSaveCommand.answer;
    const Json &at = daemon.member(answer, key);
    if (options.json) {
        print_json({{key, at}});
    } else {
        const auto ms =
            at.is_string() ? rn8209_api::parse_iso_time(at.get<std::string>()) : std::nullopt;
        std::cout << "energy saved; last save "
                  << (ms ? time_text(*ms, zone_of(options.utc))
                         : (at.is_string() ? at.get<std::string>() : "never"))
                  << "\n";
    }
}

void run_version(const GlobalOptions &options) {
    if (!options.json) {
        std::cout << "rn8209ctl " << RN8209CTL_VERSION << "\n" << std::flush;
    }
    Connection daemon(options.socket);
    const Json answer = daemon.call(rn8209_api::request(rn8209_api::kVersionCommand));
    const auto info = daemon.read<rn8209_api::VersionInfo>(answer);
    if (options.json) {
        print_json({{"rn8209ctl", RN8209CTL_VERSION}, {"daemon", Json(info)}});
    } else {
        std::cout << "rn8209d " << info.version << " (API schema " << info.schema << "), meter "
                  << info.name << " at " << options.socket << "\n";
    }
}

}  // namespace rn8209_ctl
