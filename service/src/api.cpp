// Parsing, checking and dispatch of the local API's requests, by the command table of
// api/commands.h: its right and its fields are checked here, its handler runs below.
#include "service/api.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>

#include "api/commands.h"
#include "api/registers.h"
#include "api/snapshot.h"
#include "kernel/kernel_log.h"
#include "service/calibration_session.h"
#include "service/history_event.h"
#include "service/history_queries.h"
#include "service/json.h"
#include "service/register_names.h"

#ifndef RN8209_VERSION
#error "RN8209_VERSION must be defined by the build"
#endif

namespace rn8209_service {

namespace {

using rn8209_api::Command;
using rn8209_api::kIdKey;

// The API's state codes are the driver's.
constexpr bool states_match_the_driver() {
    // The codes are compared position by position, so this list must keep the order of
    // kMeterStates; a changed code or two swapped entries stop the build at the static_assert
    // instead of giving clients a wrong state.
    constexpr std::array<uint32_t, 6> kDriverStates{
        RN8209_STATE_IDLE,  RN8209_STATE_PARAM_BAD, RN8209_STATE_CALIBRATING,
        RN8209_STATE_READY, RN8209_STATE_REG_ERROR, RN8209_STATE_PULSE_ERROR};
    for (size_t i = 0; i < kDriverStates.size(); ++i) {
        if (rn8209_api::kMeterStates[i].code != kDriverStates[i])
            return false;
    }
    return rn8209_api::kReadyStateCode == RN8209_STATE_READY;
}
static_assert(states_match_the_driver());

// Two decimal digits to a byte: 4 bytes make the 8 digits of a BCD energy and size the text buffer
// in energy_bcd.
constexpr uint8_t kBcdBytes = 4;

// Handlers copy the whole Request into the job they post, because handle_request returns, and its
// local Request ends, before the job need have run.
struct Request {
    json body;
    std::string id;  // the "id" as JSON text, empty when absent
};

// What a command's handler is given.
struct Call {
    // The references are good only while handle_request is on the stack. A handler that posts a
    // job must capture copies of the request, the sink and the peer's fields, never the Call
    // itself.
    Meter &meter;
    const Peer &peer;
    const Request &request;
    const ReplySink &sink;
    WatchStart *watch;
    // Null when the daemon keeps no history; a handler asks answered_without_history before it
    // uses the pointer.
    HistoryQueries *history;
};

// Who asks, for the events the request causes: read when the request arrives, while the
// process is there to be named.
ClientIdentity client_of(const Peer &peer) {
    return identify_client(peer.uid, peer.gid, peer.pid);
}

// The answer's text with the request's id as its last member, in the text it was sent in.
std::string with_id(const json &answer, const std::string &id) {
    std::string line = dump(answer);
    // The id is spliced in as text, since parsing and dumping it again could change its spelling.
    // With id 7, {"a":1} loses its brace and becomes {"a":1,"id":7}. The size is above 1 whenever
    // a member stands before the id; for {} only the opening brace is left, so no comma is
    // written.
    if (!id.empty() && !line.empty() && line.back() == '}') {
        line.pop_back();
        line.append(line.size() > 1 ? ",\"" : "\"").append(kIdKey).append("\":").append(id);
        line += '}';
    }
    return line;
}

std::string ok_line(const Request &request, std::string_view key, json value) {
    return with_id(json{{rn8209_api::kOkKey, true}, {key, std::move(value)}}, request.id);
}

// A row without a value is a legal answer: run_registers uses it for a register the chip did not
// answer, so one failed read does not spoil the whole list.
json register_json(rn8209_reg_id_t id, std::optional<uint32_t> value) {
    const rn8209_reg_t &row = register_list_init[id];
    return rn8209_api::RegisterRow{
        std::string(register_name(id)), row.address, row.length, row.access == RN8209_ACCESS_RW,
        row.write_protected != 0,       value};
}

// The register a request names by its field (a name, an address, or "0x.." text; the field's
// kind is checked already), or the answer that says why none.
bool register_of(const Call &call, rn8209_reg_id_t *id) {
    // The pointer is not tested, so this may be called only for a command whose fields include
    // kRegisterField; handle_request has then checked the field before the handler runs.
    const json &r = *rn8209_api::member(call.request.body, rn8209_api::kRegisterField.name);
    std::optional<rn8209_reg_id_t> found;
    std::string shown;
    if (r.is_string()) {
        const std::string &text = r.get_ref<const std::string &>();
        shown = "'" + text + "'";
        found = register_by_text(text);
    } else {
        // The address is compared in 64 bits before it is narrowed. Without the bound 4294967332,
        // which is 2^32 + 36, would wrap to 36 and name the register at 0x24.
        const uint64_t address = r.get<uint64_t>();
        found =
            address <= 0x7F ? register_by_address(static_cast<unsigned>(address)) : std::nullopt;
        shown = std::to_string(address);
    }
    // On failure the final answer is sent from here, so the caller must return Handled::answered
    // and send nothing more.
    if (!found) {
        call.sink(error_line(call.request.id, "unknown_register",
                             "no register of the chip is named or lives at " + shown),
                  true);
        return false;
    }
    *id = *found;
    return true;
}

// Every register write goes to the journal with who wrote it: a calibration register changes what
// the meter measures until its next start from the stored calibration (rn8209ctl write --force),
// so that one is a warning.
void log_write(const std::string &meter, const ClientIdentity &who, rn8209_reg_id_t id,
               std::optional<uint32_t> before, uint32_t after) {
    const std::string name(register_name(id));
    // Two hex digits for each byte of the register, zeros kept: in a 3-byte register the value
    // 0x12F is logged as 0x00012F.
    const int digits = 2 * register_list_init[id].length;
    char values[64];
    if (before)
        std::snprintf(values, sizeof values, "0x%0*X -> 0x%0*X", digits, *before, digits, after);
    else
        std::snprintf(values, sizeof values, "(unread) -> 0x%0*X", digits, after);
    const std::string process = who.process.empty() ? "" : " " + who.process;
    if (rn8209_api::is_calibration_register(name))
        pr_warn(
            "%s: calibration register %s written by uid %u (pid %d%s): %s; the readings "
            "change until the chip starts from the stored calibration\n",
            meter.c_str(), name.c_str(), who.uid, who.pid, process.c_str(), values);
    else
        pr_info("%s: register %s written by uid %u (pid %d%s): %s\n", meter.c_str(), name.c_str(),
                who.uid, who.pid, process.c_str(), values);
}

// Called inside the jobs, not when the request arrives, because the link can change while a job
// waits in the queue. When it returns false the final answer has gone out and the job must just
// return.
bool chip_reachable(Meter &meter, const Request &request, const ReplySink &sink) {
    if (meter.link().status() == ChipStatus::ok)
        return true;
    sink(error_line(request.id, "not_ready",
                    std::string("the chip cannot be reached now (") +
                        chip_status_text(meter.link().status()) + ")"),
         true);
    return false;
}

// Every energy in the driver's BCD form with DECIMALS decimals, made from the same counters as
// the decimal energies (rn8209_energy_to_bcd); nothing while there are none and for a value that
// does not fit 8 digits.
rn8209_api::BcdEnergies energy_bcd(const std::optional<rn8209_energy_counters_t> &counters,
                                   uint8_t decimals) {
    rn8209_api::BcdEnergies bcd{};
    if (!counters)
        return bcd;
    // Converts one counter. A failed conversion leaves only that member empty; the other energies
    // of the answer are still given.
    const auto form = [&](uint32_t pulses) -> std::optional<std::string> {
        std::array<uint8_t, kBcdBytes> bytes{};
        if (!rn8209_energy_to_bcd(pulses, counters->meter_constant, decimals, bytes.data(),
                                  kBcdBytes))
            return std::nullopt;
        // Eight digits and the closing zero. Each snprintf writes two digits and a zero that the
        // next one overwrites: byte 3 fills places 6 and 7 and puts the last zero in place 8.
        char text[2 * kBcdBytes + 1];
        for (size_t i = 0; i < bytes.size(); ++i)
            std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
        return std::string(text);
    };
    for (size_t t = 0; t < bcd.size(); ++t) {
        const rn8209_pulse_counts_t &pulses = counters->pulses[t];
        bcd[t].import_active = form(pulses.forward_active);
        bcd[t].export_active = form(pulses.reverse_active);
        bcd[t].import_reactive = form(pulses.forward_reactive);
        bcd[t].export_reactive = form(pulses.reverse_reactive);
        for (size_t q = 0; q < rn8209_api::kQuadrants; ++q)
            bcd[t].quadrant_reactive[q] = form(pulses.quadrant_reactive[q]);
    }
    return bcd;
}

// Answered at once on the caller's thread from the published snapshot and its ready-made JSON; no
// job is posted and the chip is not touched.
Handled answer_status(const Call &call) {
    call.sink(snapshot_line(call.request.id, call.meter.snapshot()->json), true);
    return Handled::answered;
}

Handled answer_watch(const Call &call) {
    // One pointer is held for both the text and the sequence number. With two calls a snapshot
    // could be published in between, and the number handed back would not belong to the snapshot
    // the client was sent.
    const std::shared_ptr<const Snapshot> snapshot = call.meter.snapshot();
    call.watch->id = call.request.id;
    call.watch->sequence = snapshot->sequence;
    call.sink(snapshot_line(call.request.id, snapshot->json), true);
    return Handled::watching;
}

Handled run_read(const Call &call) {
    rn8209_reg_id_t id{};
    if (!register_of(call, &id))
        return Handled::answered;
    // A register the rotation reads is answered with its reading: no frame, and no second read
    // of a register that clears on reading (INT_FLAG, SYS_STATUS).
    if (const std::optional<uint32_t> read = call.meter.snapshot()->readings[id]) {
        call.sink(ok_line(call.request, rn8209_api::kReadCommand.answer, register_json(id, read)),
                  true);
        return Handled::answered;
    }
    // Only a register missing from the latest rotation comes this far. The read must run as a job
    // because the link is used on the chip thread; each way out of the job sends one final line.
    call.meter.post([request = call.request, sink = call.sink, id](Meter &m) {
        if (!chip_reachable(m, request, sink))
            return;
        uint32_t value = 0;
        if (!m.link().read_register(id, &value)) {
            sink(
                error_line(request.id, "chip_failed",
                           "the chip did not answer the read of " + std::string(register_name(id))),
                true);
            return;
        }
        sink(ok_line(request, rn8209_api::kReadCommand.answer, register_json(id, value)), true);
    });
    return Handled::pending;
}

// What the register table alone can decide, such as the access right and the size of the value, is
// answered at once. What depends on the chip or on a calibration session is decided in the job, at
// the time of the write.
Handled run_write(const Call &call) {
    rn8209_reg_id_t id{};
    if (!register_of(call, &id))
        return Handled::answered;
    const Request &request = call.request;
    const rn8209_reg_t &row = register_list_init[id];
    const std::string name(register_name(id));
    if (row.access != RN8209_ACCESS_RW) {
        call.sink(error_line(request.id, "bad_request", "the register " + name + " is read-only"),
                  true);
        return Handled::answered;
    }
    const uint64_t value =
        rn8209_api::member(request.body, rn8209_api::kValueField.name)->get<uint64_t>();
    // The largest value the register's bytes hold: 2 bytes give 2^16 - 1 = 65535, 3 bytes give
    // 16777215. The shift is done in 64 bits because shifting a 32-bit one by 32, as a 4-byte
    // register needs, is undefined.
    const uint64_t limit = (uint64_t{1} << (8 * row.length)) - 1;
    if (value > limit) {
        call.sink(error_line(request.id, "bad_request",
                             "the value " + std::to_string(value) + " does not fit " + name + " (" +
                                 std::to_string(row.length) + " bytes, at most " +
                                 std::to_string(limit) + ")"),
                  true);
        return Handled::answered;
    }
    const auto word = static_cast<uint32_t>(value);
    call.meter.post([request, sink = call.sink, id, word, name, client = call.peer.id,
                     who = client_of(call.peer)](Meter &m) {
        if (!chip_reachable(m, request, sink))
            return;
        // It has to be a named object: it then lasts until the job returns, over every step below,
        // while an unnamed one would end on this line.
        const CausedBy cause(m.events(), who);
        // The owner of an open session may write registers, other clients may not. The calibration
        // steps are jobs on the same thread, so no session can open between this check and the
        // write.
        if (m.calibration().open() && m.calibration().owner() != client) {
            sink(error_line(request.id, "busy", "another client holds the calibration session"),
                 true);
            return;
        }
        uint32_t before = 0;
        // The old value serves the log only. When this read fails the write still goes ahead and
        // the log shows "(unread)".
        const bool known = m.link().read_register(id, &before);
        uint32_t read_back = 0;
        // The order matters: the register is read back only after a write that succeeded. The log
        // and the answer carry the value read back, not the one asked for, so they show what the
        // register holds.
        if (!m.link().write_register(id, word) || !m.link().read_register(id, &read_back)) {
            sink(error_line(request.id, "chip_failed",
                            "the chip did not confirm the write of " + name),
                 true);
            return;
        }
        log_write(m.settings().name, who, id, known ? std::optional(before) : std::nullopt,
                  read_back);
        sink(ok_line(request, rn8209_api::kWriteCommand.answer, register_json(id, read_back)),
             true);
    });
    return Handled::pending;
}

Handled run_registers(const Call &call) {
    // One register read from the chip per turn, those the rotation reads from its snapshot.
    struct Rows {
        json rows = json::array();
        // The next register to handle, and also the mark of the first turn: it is 0 only before
        // any row was made.
        uint32_t next = 0;
        // Kept from the first turn to the last, so that all rows taken from a snapshot belong to
        // one rotation even when newer ones are published meanwhile.
        std::shared_ptr<const Snapshot> rotation;
    };
    // The job returns false to be called again and true when it is done. Its progress lives behind
    // a shared pointer, so it survives from turn to turn even if the callable is copied.
    call.meter.post_stepped([request = call.request, sink = call.sink,
                             rows = std::make_shared<Rows>()](Meter &m) {
        // The link is checked only on the first turn. If the chip falls silent later, the list
        // still completes, with rows that have no value.
        if (rows->next == 0) {
            if (!chip_reachable(m, request, sink))
                return true;
            rows->rotation = m.snapshot();
        }
        while (rows->next < RN8209_REG_COUNT) {
            // The index moves on before the read, so a turn that ends after a failed read does not
            // try the same register again.
            const auto id = static_cast<rn8209_reg_id_t>(rows->next++);
            if (const std::optional<uint32_t> read = rows->rotation->readings[id]) {
                rows->rows.push_back(register_json(id, read));
                continue;
            }
            uint32_t value = 0;
            rows->rows.push_back(register_json(id, m.link().read_register(id, &value)
                                                       ? std::optional<uint32_t>(value)
                                                       : std::nullopt));
            // A chip read ends the turn, a row from the snapshot does not. If registers 0 to 2 are
            // in the snapshot and 3 is not, the first turn makes four rows and leaves next at 4.
            // When the register read from the chip is the last one, the answer goes out in the
            // same turn.
            if (rows->next < RN8209_REG_COUNT)
                return false;
        }
        sink(ok_line(request, rn8209_api::kRegistersCommand.answer, std::move(rows->rows)), true);
        return true;
    });
    return Handled::pending;
}

Handled run_energy(const Call &call) {
    std::optional<uint8_t> decimals;
    if (const json *d = rn8209_api::member(call.request.body, rn8209_api::kBcdDecimalsField.name))
        decimals = static_cast<uint8_t>(d->get<uint64_t>());
    call.meter.post([request = call.request, sink = call.sink, decimals](Meter &m) {
        // Fetched once for both forms of the answer. Without counters the request still succeeds,
        // and the BCD members, if asked for, are empty.
        const std::optional<rn8209_energy_counters_t> counters = m.energy_counters();
        json answer{{rn8209_api::kOkKey, true},
                    {rn8209_api::kEnergyCommand.answer,
                     rn8209_api::energy_json(counters ? std::optional(energies_of(*counters))
                                                      : std::nullopt)}};
        if (decimals)
            answer[rn8209_api::kBcdKey] = rn8209_api::bcd_json(energy_bcd(counters, *decimals));
        sink(with_id(answer, request.id), true);
    });
    return Handled::pending;
}

// A save in the last save interval, as the latest snapshot's time tells (never later than now,
// so that a save is never let through early).
bool saved_within_interval(Meter &m) {
    const auto at = m.store().saved_at_ms();
    // With an interval of 60000 ms, a save at 100000 and a snapshot of 150000, the difference is
    // 50000 and the save counts as recent. A save newer than the snapshot gives a negative
    // difference and counts as recent too. Before any save the result is false, so the first
    // request does save.
    return at && m.snapshot()->time_ms - *at < m.settings().save_interval.count();
}

Handled run_save(const Call &call) {
    call.meter.post([request = call.request, sink = call.sink, admin = call.peer.admin](Meter &m) {
        // The session is asked about beside the driver's state, since either alone can rule out a
        // save; the message names calibration first when both apply.
        if (m.instance().state != RN8209_STATE_READY || m.calibrating()) {
            sink(
                error_line(request.id, "not_ready",
                           std::string("the meter holds no energy to save in its present state (") +
                               state_text(m.calibrating() ? RN8209_STATE_CALIBRATING
                                                          : m.instance().state) +
                               ")"),
                true);
            return;
        }
        // Without the admin right a request saves at most once per save interval, so that no
        // reader can have the images rewritten at will; within it the answer is the last save.
        if ((admin || !saved_within_interval(m)) && !m.store().save()) {
            sink(error_line(request.id, "chip_failed",
                            "the energy could not be written to the flash"),
                 true);
            return;
        }
        // Read after the save above, so the answer holds the new time if this request saved and
        // the earlier one if it did not.
        const auto at = m.store().saved_at_ms();
        sink(ok_line(request, rn8209_api::kSaveCommand.answer,
                     at ? json(iso_time(*at)) : json(nullptr)),
             true);
    });
    return Handled::pending;
}

Handled run_clear_energy(const Call &call) {
    call.meter.post(
        [request = call.request, sink = call.sink, who = client_of(call.peer)](Meter &m) {
            const CausedBy cause(m.events(), who);
            if (m.calibrating() || m.instance().state != RN8209_STATE_READY) {
                sink(error_line(request.id, "not_ready",
                                "the energy can be cleared only while the meter is ready"),
                     true);
                return;
            }
            if (!m.store().clear()) {
                sink(error_line(request.id, "chip_failed", "the energy store could not be cleared"),
                     true);
                return;
            }
            // Publishing must come before the answer: m.snapshot() would otherwise still return
            // the snapshot made before the clearing, with the old energies.
            m.publish();
            sink(snapshot_line(request.id, m.snapshot()->json), true);
        });
    return Handled::pending;
}

Handled run_calibrate(const Call &call) {
    call.meter.post([request = call.request, sink = call.sink, client = call.peer.id,
                     who = client_of(call.peer)](Meter &m) {
        const CausedBy cause(m.events(), who);
        // The step runs to its end inside this call, and its progress lines go out meanwhile as
        // not final. The final line follows only after run has returned, so a client can read
        // until it comes.
        const StepOutcome outcome =
            m.calibration().run(client, request.body, [&](const std::string &text) {
                sink(ok_line(request, rn8209_api::kProgressKey, text), false);
            });
        if (!outcome.ok) {
            json line{{rn8209_api::kOkKey, false},
                      {rn8209_api::kErrorKey, outcome.error},
                      {rn8209_api::kMessageKey, outcome.message}};
            // The members of detail are laid beside the error and message, replacing any of the
            // same name. The test is needed because update throws for a value that is not an
            // object.
            if (outcome.detail.is_object())
                line.update(outcome.detail);
            sink(with_id(std::move(line), request.id), true);
            return;
        }
        sink(with_id(json{{rn8209_api::kOkKey, true},
                          {rn8209_api::kDoneKey, true},
                          {rn8209_api::kCalibrateCommand.answer, outcome.result}},
                     request.id),
             true);
    });
    return Handled::pending;
}

Handled answer_version(const Call &call) {
    json answer{{rn8209_api::kOkKey, true}};
    // Merged into the answer itself, so the version's members stand next to the ok member and not
    // under a key of their own.
    answer.update(json(rn8209_api::VersionInfo{RN8209_VERSION, rn8209_api::kSnapshotSchema,
                                               call.meter.settings().name}));
    call.sink(with_id(answer, call.request.id), true);
    return Handled::answered;
}

Handled run_calibration(const Call &call) {
    // Though it only reads, this runs as a job, so that it cannot meet a calibration step halfway
    // through its changes.
    call.meter.post([request = call.request, sink = call.sink](Meter &m) {
        sink(ok_line(request, rn8209_api::kCalibrationCommand.answer, m.calibration().in_force()),
             true);
    });
    return Handled::pending;
}

// Without a database (--history "") both history commands answer unavailable.
bool answered_without_history(const Call &call) {
    if (call.history != nullptr)
        return false;
    call.sink(error_line(call.request.id, "unavailable",
                         "this daemon keeps no history (its --history is empty)"),
              true);
    return true;
}

Handled run_history(const Call &call) {
    if (answered_without_history(call))
        return Handled::answered;
    // The sink is handed on with the request, and the final line comes from the history queries;
    // nothing may be sent here after this call.
    call.history->history(call.request.body, call.request.id, call.sink);
    return Handled::pending;
}

Handled run_events(const Call &call) {
    if (answered_without_history(call))
        return Handled::answered;
    call.history->events(call.request.body, call.request.id, call.sink);
    return Handled::pending;
}

// answered: the final line went to the sink; pending: it comes from a job on the chip thread.
using Handler = Handled (*)(const Call &call);

struct CommandHandler {
    const Command *command;
    Handler handle;
};

// The entries must follow the order of kCommands. The array takes its size from that table, so a
// command added there without a handler leaves a null entry, which cannot be read in a constant
// expression and stops the build.
constexpr std::array<CommandHandler, rn8209_api::kCommands.size()> kHandlers{{
    {&rn8209_api::kStatusCommand, &answer_status},
    {&rn8209_api::kWatchCommand, &answer_watch},
    {&rn8209_api::kReadCommand, &run_read},
    {&rn8209_api::kWriteCommand, &run_write},
    {&rn8209_api::kRegistersCommand, &run_registers},
    {&rn8209_api::kEnergyCommand, &run_energy},
    {&rn8209_api::kCalibrateCommand, &run_calibrate},
    {&rn8209_api::kClearEnergyCommand, &run_clear_energy},
    {&rn8209_api::kSaveCommand, &run_save},
    {&rn8209_api::kVersionCommand, &answer_version},
    {&rn8209_api::kCalibrationCommand, &run_calibration},
    {&rn8209_api::kHistoryCommand, &run_history},
    {&rn8209_api::kEventsCommand, &run_events},
}};

// A handler for every command of the table, in its order.
constexpr bool every_command_handled() {
    for (size_t i = 0; i < kHandlers.size(); ++i) {
        if (kHandlers[i].command->name != rn8209_api::kCommands[i]->name)
            return false;
    }
    return true;
}
static_assert(every_command_handled());

}  // namespace

// Joined by hand so that the snapshot's JSON, made once, is copied in and not parsed and dumped
// for each client. Both arguments go in unescaped and must already be valid JSON; only the id may
// be empty, and is then left out.
std::string snapshot_line(const std::string &id_json, const std::string &snapshot_json) {
    std::string line = "{\"";
    line.append(rn8209_api::kOkKey).append("\":true,");
    if (!id_json.empty())
        line.append("\"").append(kIdKey).append("\":").append(id_json).append(",");
    line.append("\"").append(rn8209_api::kStatusCommand.answer).append("\":");
    line += snapshot_json;
    line += '}';
    return line;
}

std::string answer_line(json answer, const std::string &id_json) {
    return with_id(std::move(answer), id_json);
}

// The code and message pass through the JSON library, which escapes them, so a message may quote a
// client's own text. The id is inserted as it is and must be JSON text or empty.
std::string error_line(const std::string &id_json, std::string_view code,
                       std::string_view message) {
    return with_id(json{{rn8209_api::kOkKey, false},
                        {rn8209_api::kErrorKey, code},
                        {rn8209_api::kMessageKey, message}},
                   id_json);
}

Handled handle_request(Meter &meter, const Peer &peer, std::string_view line, const ReplySink &sink,
                       WatchStart *watch, HistoryQueries *history) {
    Request request;
    // A line that cannot be parsed gives a discarded value, tested below. The nesting is measured
    // only after such a failure, to tell a line that is too deep from one that is malformed.
    request.body = rn8209_api::parse_line(line);
    if (request.body.is_discarded() &&
        rn8209_api::nesting_depth(line) > rn8209_api::kDeepestNesting) {
        sink(error_line({}, "bad_request",
                        "the line nests arrays and objects deeper than " +
                            std::to_string(rn8209_api::kDeepestNesting) + " levels"),
             true);
        return Handled::answered;
    }
    if (request.body.is_discarded() || !request.body.is_object()) {
        sink(error_line({}, "bad_json", "the line is not a JSON object"), true);
        return Handled::answered;
    }
    // Cut from the line itself, not taken from the parsed body, so an id such as 1.10 returns in
    // the same spelling. It is set before the checks that follow, so that their errors carry it.
    if (const std::optional<std::string_view> id = rn8209_api::member_text(line, kIdKey))
        request.id = *id;
    const json *cmd = rn8209_api::member(request.body, rn8209_api::kCommandKey);
    if (cmd == nullptr || !cmd->is_string()) {
        sink(error_line(request.id, "unknown_command", "the field 'cmd' (a string) is missing"),
             true);
        return Handled::answered;
    }
    const std::string &name = cmd->get_ref<const std::string &>();
    const auto handler =
        std::find_if(kHandlers.begin(), kHandlers.end(),
                     [&name](const CommandHandler &h) { return h.command->name == name; });
    if (handler == kHandlers.end()) {
        sink(error_line(request.id, "unknown_command",
                        "'" + name + "' is not a command (" + rn8209_api::command_list() + ")"),
             true);
        return Handled::answered;
    }
    const Command &command = *handler->command;
    // The right comes before the fields: a client without it gets not_permitted whatever its
    // fields hold.
    if (command.right == rn8209_api::Right::admin && !peer.admin) {
        sink(error_line(request.id, "not_permitted",
                        "'" + name +
                            "' is allowed only to root, the daemon's user and the admin group; "
                            "uid " +
                            std::to_string(peer.uid) + " is none of them"),
             true);
        return Handled::answered;
    }
    // Handlers such as run_write use the fields without testing them again, so a field they rely
    // on must be in the command's list. An absent field arrives here as a null pointer, and the
    // first fault ends the request.
    for (const rn8209_api::RequestField &field : command.fields) {
        if (const auto fault =
                rn8209_api::field_fault(field, rn8209_api::member(request.body, field.name))) {
            sink(error_line(request.id, "bad_request", *fault), true);
            return Handled::answered;
        }
    }
    // Each handler answers exactly once: at once, or from its job.
    return handler->handle(Call{meter, peer, request, sink, watch, history});
}

// Posted like a request, so the session is dealt with on the chip thread and not in the middle of
// a calibration step. The job takes copies of the id and identity because the Peer may be gone
// when it runs.
void client_gone(Meter &meter, const Peer &peer) {
    meter.post([id = peer.id, who = client_of(peer)](Meter &m) {
        const CausedBy cause(m.events(), who);
        m.calibration().client_gone(id);
    });
}

}  // namespace rn8209_service
