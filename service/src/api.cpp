// Parsing, checking and dispatch of the local API's requests.
#include "service/api.h"

#include <array>
#include <cstdio>
#include <memory>

#include "service/calibration_session.h"
#include "service/json.h"
#include "service/register_names.h"

#ifndef RN8209_VERSION
#error "RN8209_VERSION must be defined by the build"
#endif

namespace rn8209_service {

namespace {

constexpr int kLongestBcdDecimals = 4;
constexpr uint8_t kBcdBytes = 4;

struct Request {
    json body;
    std::string id;  // the "id" as JSON text, empty when absent
};

std::string with_id(json answer, const std::string &id) {
    if (!id.empty())
        answer["id"] = json::parse(id, nullptr, false);
    return dump(answer);
}

json register_json(rn8209_reg_id_t id, std::optional<uint32_t> value) {
    const rn8209_reg_t &row = register_list_init[id];
    return json{{"name", register_name(id)},
                {"address", row.address},
                {"width", row.length},
                {"access", row.access == RN8209_ACCESS_RW ? "rw" : "ro"},
                {"write_protected", row.write_protected != 0},
                {"value", value ? json(*value) : json(nullptr)}};
}

// The register a request names: "register" as a name, a number or a "0x.." string.
bool register_of(const json &body, rn8209_reg_id_t *id, std::string *code, std::string *message) {
    if (!body.contains("register")) {
        *code = "bad_request";
        *message = "the field 'register' (a name or an address) is missing";
        return false;
    }
    const json &r = body["register"];
    std::optional<rn8209_reg_id_t> found;
    std::string shown;
    if (r.is_number_unsigned() || (r.is_number_integer() && r.get<int64_t>() >= 0)) {
        const uint64_t address = r.get<uint64_t>();
        found =
            address <= 0x7F ? register_by_address(static_cast<unsigned>(address)) : std::nullopt;
        shown = std::to_string(address);
    } else if (r.is_string()) {
        const std::string text = r.get<std::string>();
        shown = "'" + text + "'";
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            char *end = nullptr;
            const unsigned long address = std::strtoul(text.c_str() + 2, &end, 16);
            if (end != nullptr && *end == '\0' && address <= 0x7F)
                found = register_by_address(static_cast<unsigned>(address));
        } else {
            found = register_by_name(text);
        }
    } else {
        *code = "bad_request";
        *message =
            "the field 'register' must be a name (\"VOLTAGE_RMS\") or an address (36 or "
            "\"0x24\")";
        return false;
    }
    if (!found) {
        *code = "unknown_register";
        *message = "no register of the chip is named or lives at " + shown;
        return false;
    }
    *id = *found;
    return true;
}

bool chip_reachable(Meter &meter, const Request &request, const ReplySink &sink) {
    if (meter.chip_status() == ChipStatus::ok)
        return true;
    sink(error_line(request.id, "not_ready",
                    std::string("the chip cannot be reached now (") +
                        chip_status_text(meter.chip_status()) + ")"),
         true);
    return false;
}

std::string bcd_text(const std::array<uint8_t, kBcdBytes> &bytes) {
    char text[2 * kBcdBytes + 1];
    for (size_t i = 0; i < bytes.size(); ++i)
        std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

template <typename Getter>
json bcd_of(Getter getter) {
    std::array<uint8_t, kBcdBytes> bytes{};
    return getter(bytes.data()) ? json(bcd_text(bytes)) : json(nullptr);
}

// Every energy in the driver's BCD form (value * 10^-p), shaped as the energy object.
json energy_bcd(const rn8209_t *inst, int32_t p) {
    const auto block = [inst, p](uint8_t t) {
        json quadrants = json::array();
        for (uint8_t q = 0; q < 4; ++q)
            quadrants.push_back(bcd_of([&](uint8_t *out) {
                return rn8209_get_quadrant_reactive_energy_by_tariff_bcd(inst, out, t, q, kBcdBytes,
                                                                         p);
            }));
        json b{
            {"import_active_kwh", bcd_of([&](uint8_t *out) {
                 return rn8209_get_forward_active_energy_by_tariff_bcd(inst, out, kBcdBytes, t, p);
             })},
            {"export_active_kwh", bcd_of([&](uint8_t *out) {
                 return rn8209_get_reverse_active_energy_by_tariff_bcd(inst, out, kBcdBytes, t, p);
             })},
            {"import_reactive_kvarh", nullptr},
            {"export_reactive_kvarh", nullptr},
            {"quadrant_reactive_kvarh", quadrants}};
        return b;
    };
    json all = block(0);
    // The driver keeps the all-tariff reactive energies by direction, not per tariff.
    all["import_reactive_kvarh"] = bcd_of([&](uint8_t *out) {
        return rn8209_get_phase_a_forward_reactive_energy_bcd(inst, out, kBcdBytes, p);
    });
    all["export_reactive_kvarh"] = bcd_of([&](uint8_t *out) {
        return rn8209_get_phase_a_reverse_reactive_energy_bcd(inst, out, kBcdBytes, p);
    });
    json tariffs = json::array();
    for (uint8_t t = 1; t <= 4; ++t)
        tariffs.push_back(block(t));
    all["tariffs"] = tariffs;
    return all;
}

void run_read(Meter &meter, const Request &request, const ReplySink &sink) {
    rn8209_reg_id_t id{};
    std::string code, message;
    if (!register_of(request.body, &id, &code, &message)) {
        sink(error_line(request.id, code, message), true);
        return;
    }
    meter.post([request, sink, id](Meter &m) {
        if (!chip_reachable(m, request, sink))
            return;
        uint32_t value = 0;
        if (!m.read_register(id, &value)) {
            sink(
                error_line(request.id, "chip_failed",
                           "the chip did not answer the read of " + std::string(register_name(id))),
                true);
            return;
        }
        sink(with_id(json{{"ok", true}, {"register", register_json(id, value)}}, request.id), true);
    });
}

void run_write(Meter &meter, const Peer &peer, const Request &request, const ReplySink &sink) {
    rn8209_reg_id_t id{};
    std::string code, message;
    if (!register_of(request.body, &id, &code, &message)) {
        sink(error_line(request.id, code, message), true);
        return;
    }
    const rn8209_reg_t &row = register_list_init[id];
    const std::string name(register_name(id));
    if (row.access != RN8209_ACCESS_RW) {
        sink(error_line(request.id, "bad_request", "the register " + name + " is read-only"), true);
        return;
    }
    const json *value = request.body.contains("value") ? &request.body["value"] : nullptr;
    const uint64_t limit = (uint64_t{1} << (8 * row.length)) - 1;
    if (value == nullptr || !(value->is_number_unsigned() ||
                              (value->is_number_integer() && value->get<int64_t>() >= 0))) {
        sink(error_line(request.id, "bad_request",
                        "the field 'value' must be a non-negative integer"),
             true);
        return;
    }
    if (value->get<uint64_t>() > limit) {
        sink(error_line(request.id, "bad_request",
                        "the value " + std::to_string(value->get<uint64_t>()) + " does not fit " +
                            name + " (" + std::to_string(row.length) + " bytes, at most " +
                            std::to_string(limit) + ")"),
             true);
        return;
    }
    const auto word = static_cast<uint32_t>(value->get<uint64_t>());
    meter.post([request, sink, id, word, name, client = peer.id](Meter &m) {
        if (!chip_reachable(m, request, sink))
            return;
        if (m.calibration().open() && m.calibration().owner() != client) {
            sink(error_line(request.id, "busy", "another client holds the calibration session"),
                 true);
            return;
        }
        uint32_t read_back = 0;
        if (!m.write_register(id, word) || !m.read_register(id, &read_back)) {
            sink(error_line(request.id, "chip_failed",
                            "the chip did not confirm the write of " + name),
                 true);
            return;
        }
        sink(with_id(json{{"ok", true}, {"register", register_json(id, read_back)}}, request.id),
             true);
    });
}

void run_registers(Meter &meter, const Request &request, const ReplySink &sink) {
    meter.post([request, sink](Meter &m) {
        if (!chip_reachable(m, request, sink))
            return;
        json rows = json::array();
        for (uint32_t r = 0; r < RN8209_REG_COUNT; ++r) {
            const auto id = static_cast<rn8209_reg_id_t>(r);
            uint32_t value = 0;
            rows.push_back(register_json(
                id, m.read_register(id, &value) ? std::optional<uint32_t>(value) : std::nullopt));
        }
        sink(with_id(json{{"ok", true}, {"registers", rows}}, request.id), true);
    });
}

void run_energy(Meter &meter, const Request &request, const ReplySink &sink) {
    std::optional<int32_t> decimals;
    if (request.body.contains("bcd_decimals")) {
        const json &d = request.body["bcd_decimals"];
        if (!d.is_number_integer() || d.get<int64_t>() < 0 ||
            d.get<int64_t>() > kLongestBcdDecimals) {
            sink(error_line(request.id, "bad_request",
                            "the field 'bcd_decimals' must be an integer from 0 to 4"),
                 true);
            return;
        }
        decimals = static_cast<int32_t>(d.get<int64_t>());
    }
    meter.post([request, sink, decimals](Meter &m) {
        const std::optional<std::array<EnergyBlock, 5>> energy = m.energy();
        json answer{{"ok", true}, {"energy", energy ? energy_json(*energy) : null_energy_json()}};
        if (decimals)
            answer["bcd"] = energy_bcd(&m.instance(), -*decimals);  // the getters scale by 10^-p
        sink(with_id(answer, request.id), true);
    });
}

// A save in the last save interval, as the latest snapshot's time tells (never later than now,
// so that a save is never let through early).
bool saved_within_interval(Meter &m) {
    const auto at = m.saved_at_ms();
    return at && m.snapshot()->time_ms - *at < m.settings().save_interval.count();
}

void run_save(Meter &meter, const Peer &peer, const Request &request, const ReplySink &sink) {
    meter.post([request, sink, admin = peer.admin](Meter &m) {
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
        if ((admin || !saved_within_interval(m)) && !m.save()) {
            sink(error_line(request.id, "chip_failed",
                            "the energy could not be written to the flash"),
                 true);
            return;
        }
        const auto at = m.saved_at_ms();
        sink(with_id(json{{"ok", true}, {"saved_at", at ? json(iso_time(*at)) : json(nullptr)}},
                     request.id),
             true);
    });
}

void run_clear_energy(Meter &meter, const Request &request, const ReplySink &sink) {
    const json *confirm = request.body.contains("confirm") ? &request.body["confirm"] : nullptr;
    if (confirm == nullptr || !confirm->is_boolean() || !confirm->get<bool>()) {
        sink(error_line(request.id, "bad_request",
                        "clearing the energy needs the field 'confirm': true"),
             true);
        return;
    }
    meter.post([request, sink](Meter &m) {
        if (m.calibrating() || m.instance().state != RN8209_STATE_READY) {
            sink(error_line(request.id, "not_ready",
                            "the energy can be cleared only while the meter is ready"),
                 true);
            return;
        }
        if (!m.clear_energy()) {
            sink(error_line(request.id, "chip_failed", "the energy store could not be cleared"),
                 true);
            return;
        }
        m.publish();
        sink(snapshot_line(request.id, m.snapshot()->json), true);
    });
}

void run_calibrate(Meter &meter, const Peer &peer, const Request &request, const ReplySink &sink) {
    meter.post([request, sink, client = peer.id](Meter &m) {
        const StepOutcome outcome =
            m.calibration().run(client, request.body, [&](const std::string &text) {
                sink(with_id(json{{"ok", true}, {"progress", text}}, request.id), false);
            });
        if (!outcome.ok) {
            sink(error_line(request.id, outcome.error, outcome.message), true);
            return;
        }
        sink(with_id(json{{"ok", true}, {"done", true}, {"result", outcome.result}}, request.id),
             true);
    });
}

}  // namespace

std::string snapshot_line(const std::string &id_json, const std::string &snapshot_json) {
    std::string line = "{\"ok\":true,";
    if (!id_json.empty())
        line += "\"id\":" + id_json + ",";
    line += "\"snapshot\":";
    line += snapshot_json;
    line += '}';
    return line;
}

std::string error_line(const std::string &id_json, std::string_view code,
                       std::string_view message) {
    return with_id(json{{"ok", false}, {"error", code}, {"message", message}}, id_json);
}

Handled handle_request(Meter &meter, const Peer &peer, std::string_view line, const ReplySink &sink,
                       WatchStart *watch) {
    Request request;
    request.body = json::parse(line.begin(), line.end(), nullptr, false);
    if (request.body.is_discarded() || !request.body.is_object()) {
        sink(error_line({}, "bad_json", "the line is not a JSON object"), true);
        return Handled::answered;
    }
    if (request.body.contains("id"))
        request.id = dump(request.body["id"]);
    if (!request.body.contains("cmd") || !request.body["cmd"].is_string()) {
        sink(error_line(request.id, "unknown_command", "the field 'cmd' (a string) is missing"),
             true);
        return Handled::answered;
    }
    const std::string cmd = request.body["cmd"].get<std::string>();

    if (cmd == "write" || cmd == "calibrate" || cmd == "clear_energy") {
        if (!peer.admin) {
            sink(error_line(request.id, "not_permitted",
                            "'" + cmd +
                                "' is allowed only to root, the daemon's user and the "
                                "admin group; uid " +
                                std::to_string(peer.uid) + " is none of them"),
                 true);
            return Handled::answered;
        }
    }
    if (cmd == "status") {
        sink(snapshot_line(request.id, meter.snapshot()->json), true);
        return Handled::answered;
    }
    if (cmd == "watch") {
        const std::shared_ptr<const Snapshot> snapshot = meter.snapshot();
        watch->id = request.id;
        watch->sequence = snapshot->sequence;
        sink(snapshot_line(request.id, snapshot->json), true);
        return Handled::watching;
    }
    if (cmd == "version") {
        sink(with_id(json{{"ok", true},
                          {"version", RN8209_VERSION},
                          {"schema", kSnapshotSchema},
                          {"name", meter.settings().name}},
                     request.id),
             true);
        return Handled::answered;
    }
    // Each of these answers exactly once, either here (a bad field) or from its job.
    if (cmd == "read")
        run_read(meter, request, sink);
    else if (cmd == "write")
        run_write(meter, peer, request, sink);
    else if (cmd == "registers")
        run_registers(meter, request, sink);
    else if (cmd == "energy")
        run_energy(meter, request, sink);
    else if (cmd == "save")
        run_save(meter, peer, request, sink);
    else if (cmd == "clear_energy")
        run_clear_energy(meter, request, sink);
    else if (cmd == "calibrate")
        run_calibrate(meter, peer, request, sink);
    else {
        sink(error_line(request.id, "unknown_command",
                        "'" + cmd +
                            "' is not a command (status, watch, read, write, registers, energy, "
                            "calibrate, clear_energy, save, version)"),
             true);
        return Handled::answered;
    }
    return Handled::pending;
}

void client_gone(Meter &meter, uint64_t peer_id) {
    meter.post([peer_id](Meter &m) { m.calibration().client_gone(peer_id); });
}

}  // namespace rn8209_service
