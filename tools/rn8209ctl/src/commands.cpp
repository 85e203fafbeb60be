// The one-request commands of rn8209ctl: status, energy, registers, read, write, clear-energy,
// save and version.
#include "tools/rn8209ctl/src/commands.h"

#include <cstdio>
#include <iostream>

#include "tools/client/rn8209_client.h"
#include "tools/rn8209ctl/src/format.h"
#include "tools/rn8209ctl/src/usage.h"

#ifndef RN8209CTL_VERSION
#error "RN8209CTL_VERSION must name the program's version"
#endif

namespace rn8209_ctl {

using nlohmann::json;
using rn8209_client::Connection;

namespace {

void print_json(const json &value) {
    std::cout << value.dump() << "\n" << std::flush;
}

}  // namespace

void run_status(const GlobalOptions &options) {
    Connection daemon(options.socket);
    const json snapshot = daemon.call({{"cmd", "status"}}).at("snapshot");
    if (options.json) {
        print_json(snapshot);
    } else {
        std::cout << status_block(snapshot);
    }
}

void run_energy(const GlobalOptions &options, std::optional<int> tariff,
                std::optional<int> bcd_decimals) {
    json request = {{"cmd", "energy"}};
    if (bcd_decimals) {
        request["bcd_decimals"] = *bcd_decimals;
    }
    Connection daemon(options.socket);
    const json answer = daemon.call(request);
    json energy = answer.at("energy");
    json bcd = answer.contains("bcd") ? answer["bcd"] : json();
    if (options.json) {
        // One tariff: that tariff's block in the place of the whole.
        if (tariff) {
            energy = energy.at("tariffs").at(static_cast<std::size_t>(*tariff - 1));
            if (bcd.is_object()) {
                bcd = bcd.at("tariffs").at(static_cast<std::size_t>(*tariff - 1));
            }
        }
        json out = {{"energy", energy}};
        if (bcd_decimals) {
            out["bcd"] = bcd;
            out["bcd_decimals"] = *bcd_decimals;
        }
        print_json(out);
        return;
    }
    std::cout << energy_table(energy, bcd_decimals ? bcd : json(), tariff);
    if (bcd_decimals) {
        std::cout << "(BCD with " << *bcd_decimals << " decimals)\n";
    }
}

void run_registers(const GlobalOptions &options) {
    Connection daemon(options.socket);
    const json registers = daemon.call({{"cmd", "registers"}}).at("registers");
    if (options.json) {
        print_json(registers);
        return;
    }
    std::cout << register_heading();
    for (const json &reg : registers) {
        std::cout << register_row(reg);
    }
}

void run_read(const GlobalOptions &options, const std::string &reg) {
    const json reference = register_reference(reg);
    Connection daemon(options.socket);
    const json row = daemon.call({{"cmd", "read"}, {"register", reference}}).at("register");
    if (options.json) {
        print_json(row);
    } else {
        std::cout << register_heading() << register_row(row);
    }
}

void run_write(const GlobalOptions &options, const std::string &reg, const std::string &value_text,
               bool force) {
    const json reference = register_reference(reg);
    const std::uint64_t value = parse_unsigned(value_text, "write VALUE", 0, 0xFFFFFFFFu);
    Connection daemon(options.socket);
    const json before = daemon.call({{"cmd", "read"}, {"register", reference}}).at("register");
    const std::string name = before.at("name").get<std::string>();
    const json &width = before.at("width");
    const std::string old_text = register_hex(before.at("value"), width);
    const std::string new_text = register_hex(value, width);
    if (const auto role = calibration_register_role(name); role && !force) {
        throw UsageError("write: " + name + " is a calibration register (" + std::string(*role) +
                         "); writing " + new_text + " in place of " + old_text +
                         " changes the meter's readings until the chip is next started from "
                         "the stored calibration; add --force to write it");
    }
    const json after =
        daemon.call({{"cmd", "write"}, {"register", name}, {"value", value}}).at("register");
    if (options.json) {
        print_json({{"before", before}, {"register", after}});
    } else {
        std::cout << name << ": " << old_text << " -> " << register_hex(after.at("value"), width)
                  << "\n";
    }
}

void run_clear_energy(const GlobalOptions &options, bool yes) {
    if (!yes) {
        throw UsageError("clear-energy needs --yes: it sets every energy counter to zero for good");
    }
    Connection daemon(options.socket);
    const json snapshot = daemon.call({{"cmd", "clear_energy"}, {"confirm", true}}).at("snapshot");
    if (options.json) {
        print_json(snapshot);
    } else {
        const json &at = snapshot.contains("saved_at") ? snapshot["saved_at"] : json();
        std::cout << "every energy counter is zero now; last save "
                  << (at.is_string() ? at.get<std::string>() : "never") << "\n";
    }
}

void run_save(const GlobalOptions &options) {
    Connection daemon(options.socket);
    const json answer = daemon.call({{"cmd", "save"}});
    if (options.json) {
        print_json({{"saved_at", answer.at("saved_at")}});
    } else {
        const json &at = answer.at("saved_at");
        std::cout << "energy saved; last save "
                  << (at.is_string() ? at.get<std::string>() : "never") << "\n";
    }
}

void run_version(const GlobalOptions &options) {
    const json ours = RN8209CTL_VERSION;
    if (!options.json) {
        std::cout << "rn8209ctl " << RN8209CTL_VERSION << "\n" << std::flush;
    }
    Connection daemon(options.socket);
    json answer = daemon.call({{"cmd", "version"}});
    answer.erase("ok");
    if (options.json) {
        print_json({{"rn8209ctl", ours}, {"daemon", answer}});
    } else {
        std::cout << "rn8209d " << answer.value("version", std::string("?")) << " (API schema "
                  << answer.value("schema", json("?")).dump() << "), meter "
                  << answer.value("name", std::string("?")) << " at " << options.socket << "\n";
    }
}

}  // namespace rn8209_ctl
