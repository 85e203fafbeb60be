// The one-request commands of rn8209ctl: status, energy, registers, read, write, clear-energy,
// save and version.
#include "tools/rn8209ctl/src/commands.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "api/commands.h"
#include "api/history.h"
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

// Runs the commands that talk to the daemon and print what it answers. A run_ function builds its
// request, sends it over a Connection to options.socket, reads the answer into a typed value and
// writes it to standard output, as JSON with options.json and as text otherwise. Typed arguments
// are checked before the Connection is made, so a usage error costs no request; the calibration
// register check in run_write is the exception, as it needs the register's row first. History and
// events may take several requests, and their pages are joined before anything is printed.
void print_json(const Json &value) {
    std::cout << rn8209_api::dump(value) << "\n" << std::flush;
}

Json read_request(const Json &reference) {
    Json request = rn8209_api::request(rn8209_api::kReadCommand);
    request[rn8209_api::kRegisterField.name] = reference;
    return request;
}

// A date "YYYY-MM-DD" as year, month and day; a usage error naming WHAT otherwise.
std::tm date_of(const std::string &text, const std::string &what, bool with_day) {
    std::tm date{};
    int consumed = 0;
    // %n stores how many characters were read and is not counted in sscanf's result, hence 3 or 2
    // here. Comparing it with the text's length below rejects trailing characters, and the fixed
    // length of 10 or 7 rejects short forms such as 2027-3-28.
    const bool read = with_day ? std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &date.tm_year,
                                             &date.tm_mon, &date.tm_mday, &consumed) == 3
                               : std::sscanf(text.c_str(), "%4d-%2d%n", &date.tm_year, &date.tm_mon,
                                             &consumed) == 2;
    if (!with_day) {
        // Day 0 would mean the last day of the month before, and the comparison below would then
        // fail.
        date.tm_mday = 1;
    }
    // A copy in the form that std::tm wants, years from 1900 and months from 0, while date keeps
    // the numbers as typed for the comparison.
    std::tm normal = date;
    normal.tm_year -= 1900;
    normal.tm_mon -= 1;
    // timegm moves an impossible date to a real one, which shows it up: 2027-02-30 becomes 2
    // March, and 2 is not 30. Month 13 becomes January in the same way. It works in UTC, so the
    // local zone's clock changes play no part.
    timegm(&normal);
    if (!read || consumed != static_cast<int>(text.size()) ||
        text.size() != (with_day ? 10u : 7u) || normal.tm_mday != date.tm_mday ||
        normal.tm_mon != date.tm_mon - 1) {
        throw UsageError(what + " needs a date " + (with_day ? "YYYY-MM-DD" : "YYYY-MM") +
                         ", not '" + text + "'");
    }
    return normal;
}

// Callers may pass a day or month past its end, since timegm normalises the copy first: month
// index 12 of 2027 gives 2028-01-01. run_history relies on this to find the end of its span.
std::string date_text(std::tm date) {
    timegm(&date);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &date);
    return text;
}

// A time as the daemon takes it: an ISO 8601 UTC time or a local date.
std::string checked_time(const std::string &text, const std::string &what) {
    // date_of is called only for the error it throws; its result is dropped and the text is
    // returned as typed, so a plain date is sent on as a date.
    if (!rn8209_api::parse_iso_time(text)) {
        date_of(text, what + " (an ISO 8601 UTC time such as 2027-03-28T22:00:00Z, or a date)",
                true);
    }
    return text;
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

// Makes two requests on one connection, energy first and then status for the day and month
// figures, so the two parts may be from slightly different moments. tariff counts from 1; without
// it, all tariffs are shown.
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
        // Set under the same condition that guards *bcd further down, so that dereference always
        // finds a value.
        bcd = daemon.read<rn8209_api::BcdEnergies>(answer, rn8209_api::kBcdKey);
    }
    // The day and month energies come with the snapshot.
    const auto periods = daemon
                             .read<rn8209_api::Snapshot>(
                                 daemon.call(rn8209_api::request(rn8209_api::kStatusCommand)),
                                 rn8209_api::kStatusCommand.answer)
                             .energy_periods;
    if (!options.json) {
        std::cout << energy_table(energy, bcd, tariff);
        if (bcd_decimals) {
            std::cout << "(BCD with " << *bcd_decimals << " decimals)\n";
        }
        if (periods) {
            // 0 stands for no chosen tariff here, as real ones start at 1.
            std::cout << "\n" << periods_table(*periods, tariff.value_or(0));
        } else {
            std::cout << "\n(no energy by day and month: the daemon keeps no history)\n";
        }
        return;
    }
    // One tariff: that tariff's block in the place of the whole.
    const auto block = [&tariff](Json all) {
        // Tariff 3 is element 2 of the list. The value must be at least 1: a 0 would turn into a
        // huge index in the cast to size_t.
        return tariff ? all[rn8209_api::kTariffsKey][static_cast<std::size_t>(*tariff - 1)] : all;
    };
    Json out = {{rn8209_api::kEnergyCommand.answer, block(rn8209_api::energy_json(energy))}};
    if (bcd_decimals) {
        out[rn8209_api::kBcdKey] = block(rn8209_api::bcd_json(*bcd));
        out[rn8209_api::kBcdDecimalsField.name] = *bcd_decimals;
    }
    if (periods) {
        Json by_period = Json::object();
        for (const rn8209_api::EnergyPeriod &period : rn8209_api::kEnergyPeriods) {
            // period.member is a pointer to member, so each entry of kEnergyPeriods picks its own
            // energies out of the snapshot, and a new period needs no change here.
            by_period[period.key] = block(rn8209_api::energy_json((*periods).*period.member));
        }
        out[rn8209_api::kEnergyPeriodsKey] = by_period;
    }
    print_json(out);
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
    // Done before the Connection is made, as the register text needs no daemon to be looked at.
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

// Reads the register before writing it. That row supplies the old value to show, the width for the
// hex texts and the name used from then on.
void run_write(const GlobalOptions &options, const std::string &reg, const std::string &value_text,
               bool force) {
    const Json reference = register_reference(reg);
    const std::uint64_t value = parse_unsigned(value_text, "write VALUE", 0, 0xFFFFFFFFu);
    Connection daemon(options.socket);
    const auto before = daemon.read<rn8209_api::RegisterRow>(daemon.call(read_request(reference)),
                                                             rn8209_api::kReadCommand.answer);
    const std::string old_text = register_hex(before.value, before.width);
    const std::string new_text = register_hex(value, before.width);
    // The role is looked up by the name the daemon answered with, not by the typed text, so the
    // check does not depend on how the register was written on the command line. Without force the
    // function ends here, with only a read done.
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
    // The new value shown is the one in the daemon's answer to the write, not the number typed, so
    // a difference between them is visible.
    const auto after = daemon.read<rn8209_api::RegisterRow>(daemon.call(request),
                                                            rn8209_api::kWriteCommand.answer);
    if (options.json) {
        print_json({{"before", Json(before)}, {rn8209_api::kWriteCommand.answer, Json(after)}});
    } else {
        std::cout << before.name << ": " << register_value_text(before) << " -> "
                  << register_value_text(after) << "\n";
    }
}

// Two confirmations are involved: --yes from the user, without which nothing is sent, and the
// confirm field in the request to the daemon.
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
        // An answer that is not a string prints as "never", and a string that does not parse as a
        // time is printed as it came.
        const auto ms =
            at.is_string() ? rn8209_api::parse_iso_time(at.get<std::string>()) : std::nullopt;
        std::cout << "energy saved; last save "
                  << (ms ? time_text(*ms, zone_of(options.utc))
                         : (at.is_string() ? at.get<std::string>() : "never"))
                  << "\n";
    }
}

// In text mode the program's own version is printed and flushed before the daemon is contacted, so
// it appears even if the connection fails. In JSON mode both versions go into one object, which
// needs the daemon's answer first.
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

void run_history(const GlobalOptions &options, const HistoryOptions &history) {
    // --from and --to count as one span even if just one of them is given, so --day with a lone
    // --from gets the message about mixing spans and not the one about the missing --to.
    const int spans =
        (history.day ? 1 : 0) + (history.month ? 1 : 0) + (history.from || history.to ? 1 : 0);
    if (spans > 1) {
        throw UsageError("history takes one of --day, --month or --from and --to");
    }
    if (history.from.has_value() != history.to.has_value()) {
        throw UsageError("history needs both --from and --to");
    }
    // Without a span: today, by the hour.
    std::string from;
    std::string to;
    // Stays in force only for --from and --to; the month and day branches replace it with a
    // coarser one.
    std::string resolution = "interval";
    if (history.month) {
        std::tm first = date_of(*history.month, "--month", false);
        from = date_text(first);
        // May reach month index 12, which date_text turns into January: 2027-12 runs from
        // 2027-12-01 to 2028-01-01.
        first.tm_mon += 1;
        to = date_text(first);
        resolution = "day";
    } else if (history.from) {
        from = checked_time(*history.from, "--from");
        to = checked_time(*history.to, "--to");
    } else {
        std::tm day{};
        if (history.day) {
            day = date_of(*history.day, "--day", true);
        } else {
            const std::time_t now = std::time(nullptr);
            // Local time is used just to learn today's date. From here on it is a plain calendar
            // date, which date_text handles through timegm, so a day of 23 or 25 hours does not
            // shift it.
            localtime_r(&now, &day);
            day.tm_hour = day.tm_min = day.tm_sec = 0;
            day.tm_isdst = 0;
        }
        from = date_text(day);
        // The end is the day after: 2027-03-31 gives day 32 of March, which date_text writes as
        // 2027-04-01.
        day.tm_mday += 1;
        to = date_text(day);
        resolution = "hour";
    }
    // A typed resolution replaces the one chosen by the span, and is checked before any request is
    // made.
    if (history.resolution) {
        resolution = *history.resolution;
        if (std::find(rn8209_api::kResolutions.begin(), rn8209_api::kResolutions.end(),
                      resolution) == rn8209_api::kResolutions.end()) {
            throw UsageError("--resolution is interval, hour, day or month, not '" + resolution +
                             "'");
        }
    }
    Connection daemon(options.socket);
    std::vector<rn8209_api::HistoryRow> rows;
    Json request = rn8209_api::request(rn8209_api::kHistoryCommand);
    request[rn8209_api::kFromField.name] = from;
    request[rn8209_api::kToField.name] = to;
    request[rn8209_api::kResolutionField.name] = resolution;
    // Page after page: every answer says where the next one starts.
    for (;;) {
        const auto page = daemon.read<rn8209_api::HistoryAnswer>(daemon.call(request));
        rows.insert(rows.end(), page.rows.begin(), page.rows.end());
        if (!page.next_ms) {
            break;
        }
        // Only the start moves on; the end and the resolution stay the same for every page. The
        // variable from keeps the original start, which the "no history" message prints.
        request[rn8209_api::kFromField.name] = rn8209_api::iso_time(*page.next_ms);
    }
    if (options.json) {
        // The pages are joined by now, so the answer printed carries no start of a next page.
        print_json(Json(rn8209_api::HistoryAnswer{resolution, rows, std::nullopt}));
    } else if (history.csv) {
        // Chosen before the test for empty rows, so the sentence "no history" does not get mixed
        // into CSV output.
        std::cout << history_csv(rows) << std::flush;
    } else if (rows.empty()) {
        std::cout << "no history from " << from << " to " << to << "\n";
    } else {
        std::cout << history_table(rows) << std::flush;
    }
}

void run_events(const GlobalOptions &options, const std::optional<std::string> &since,
                const std::optional<std::string> &limit_text) {
    // A typed limit must be from 1 to 100000. Without one, --since allows up to 100000 events, and
    // a call with neither shows the latest 20.
    const std::uint64_t limit =
        limit_text ? parse_unsigned(*limit_text, "--limit", 1, 100000) : (since ? 100000 : 20);
    Json request = rn8209_api::request(rn8209_api::kEventsCommand);
    if (since) {
        request[rn8209_api::kEventsFromField.name] = checked_time(*since, "--since");
    } else {
        // The latest ones, newest first, shown in the order they happened.
        request[rn8209_api::kOrderField.name] = rn8209_api::kNewestFirst;
    }
    Connection daemon(options.socket);
    std::vector<rn8209_api::EventEntry> events;
    while (events.size() < limit) {
        // Each page asks just for what is still lacking, capped at kEventsMostLimit: with a limit
        // of 20 and 12 events received, the next request asks for no more than 8.
        request[rn8209_api::kLimitField.name] =
            std::min<std::uint64_t>(limit - events.size(), rn8209_api::kEventsMostLimit);
        const auto page = daemon.read<rn8209_api::EventsAnswer>(daemon.call(request));
        events.insert(events.end(), page.events.begin(), page.events.end());
        if (!page.next) {
            break;
        }
        // Continues after the page just read; the order or start set above stays in the request,
        // so the pages join up.
        request[rn8209_api::kAfterField.name] = *page.next;
    }
    if (!since) {
        // Must wait until all pages are in: they run from newest to oldest as a whole, and turning
        // each page round by itself would leave the pages in the wrong order. With --since no
        // newest-first order was asked for, so nothing is turned.
        std::reverse(events.begin(), events.end());
    }
    if (options.json) {
        print_json(Json(rn8209_api::EventsAnswer{events, std::nullopt}));
    } else if (events.empty()) {
        std::cout << "no events\n";
    } else {
        std::cout << events_table(events) << std::flush;
    }
}

}  // namespace rn8209_ctl
