// The calibration session's steps: the API's procedure table (api/calibration.h) with the driver
// calls of each procedure, the client's references, and the energy kept across them.
#include "service/calibration_session.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "api/calibration.h"
#include "kernel/kernel_log.h"
#include "service/register_names.h"

namespace rn8209_service {

namespace {

// A step's references as the driver takes them: the required ones of the API's table in its
// order (ten-thousandths of their unit; a whole one as it is), and the optional one.
struct References {
    uint8_t channel = 0;
    std::array<uint32_t, 2> values{};
    std::optional<uint32_t> optional_value;
};

using DriverCall = bool (*)(rn8209_t *inst, const References &r);

// The readings the effective_value step averages: the reading noise of six (the configuration
// step's) shows at low load once a class 0.2S start lets the meter show currents from 4 mA.
constexpr uint8_t kRmsOffsetReadings = 30;

// The driver calls of a procedure of the API's table (api/calibration.h).
struct DriverCalls {
    std::string_view name;
    DriverCall first_pass;
    // The second pass, which refines the correction in place, for a procedure that refines.
    DriverCall refine;
};

// By the API's procedures, in their order.
constexpr std::array<DriverCalls, rn8209_api::kProcedures.size()> kDriverCalls{{
    {"config_param",  // the rated current, the meter constant; optional: the starting current
     [](rn8209_t *inst, const References &r) {
         return r.optional_value
                    ? rn8209_calibration_one_phase_config_param_with_starting_current(
                          inst, r.values[0], r.values[1], *r.optional_value)
                    : rn8209_calibration_one_phase_config_param(inst, r.values[0], r.values[1]);
     },
     nullptr},
    {"effective_value",  // from more readings than the configuration step's six
     [](rn8209_t *inst, const References &r) {
         return rn8209_calibration_one_phase_effective_value_averaged(inst, r.channel,
                                                                      kRmsOffsetReadings);
     },
     nullptr},
    {"active_power_gain",  // the voltage, the current
     [](rn8209_t *inst, const References &r) {
         return rn8209_calibration_one_phase_active_power_gain(inst, r.channel, r.values[0],
                                                               r.values[1]);
     },
     nullptr},
    {"conversion_coefficient",  // the voltage, the current
     [](rn8209_t *inst, const References &r) {
         return rn8209_calibration_one_phase_voltage_current_conversion_coefficient(
             inst, r.channel, r.values[0], r.values[1]);
     },
     nullptr},
    {"active_power_phase",  // the active power
     [](rn8209_t *inst, const References &r) {
         return rn8209_calibration_one_phase_active_power_phase(inst, r.channel, r.values[0]);
     },
     [](rn8209_t *inst, const References &r) {
         return rn8209_calibration_refine_active_power_phase(inst, r.channel, r.values[0]);
     }},
    {"reactive_power_phase",  // the reactive power
     [](rn8209_t *inst, const References &r) {
         return rn8209_calibration_one_phase_reactive_power_phase(inst, r.channel, r.values[0]);
     },
     [](rn8209_t *inst, const References &r) {
         return rn8209_calibration_refine_reactive_power_phase(inst, r.channel, r.values[0]);
     }},
    {"active_power_offset",  // the active power
     [](rn8209_t *inst, const References &r) {
         return rn8209_calibration_one_phase_active_power_offset(inst, r.channel, r.values[0]);
     },
     [](rn8209_t *inst, const References &r) {
         return rn8209_calibration_refine_active_power_offset(inst, r.channel, r.values[0]);
     }},
    {"reactive_power_offset",  // the reactive power
     [](rn8209_t *inst, const References &r) {
         return rn8209_calibration_one_phase_reactive_power_offset(inst, r.channel, r.values[0]);
     },
     [](rn8209_t *inst, const References &r) {
         return rn8209_calibration_refine_reactive_power_offset(inst, r.channel, r.values[0]);
     }},
}};

// Each row names the API's procedure at its place, takes no more references than the calls
// read, and has a second pass exactly where the API's procedure refines.
constexpr bool driver_calls_follow_the_api() {
    for (size_t i = 0; i < kDriverCalls.size(); ++i) {
        const rn8209_api::Procedure &procedure = rn8209_api::kProcedures[i];
        if (kDriverCalls[i].name != procedure.name ||
            procedure.references.size() > References{}.values.size() ||
            procedure.optional_references.size() > 1 ||
            (kDriverCalls[i].refine != nullptr) != procedure.refines)
            return false;
    }
    return true;
}
static_assert(driver_calls_follow_the_api());

// The session's own commands around the procedures.
enum class SessionCommand { begin, finish, abort };

constexpr std::array<std::pair<std::string_view, SessionCommand>, 3> kSessionCommands{{
    {rn8209_api::kBeginProcedure, SessionCommand::begin},
    {rn8209_api::kFinishProcedure, SessionCommand::finish},
    {rn8209_api::kAbortProcedure, SessionCommand::abort},
}};

std::optional<SessionCommand> session_command_named(std::string_view name) {
    for (const auto &[text, command] : kSessionCommands) {
        if (text == name)
            return command;
    }
    return std::nullopt;
}

// Every name a calibrate request may give, in the order of a session.
std::string sequence_names() {
    std::string names(kSessionCommands[0].first);
    for (const rn8209_api::Procedure &p : rn8209_api::kProcedures)
        names += ", " + std::string(p.name);
    for (size_t i = 1; i < kSessionCommands.size(); ++i)
        names += ", " + std::string(kSessionCommands[i].first);
    return names;
}

StepOutcome failure(std::string code, std::string message) {
    return StepOutcome{false, std::move(code), std::move(message), nullptr, nullptr};
}

StepOutcome success(json result) {
    return StepOutcome{true, {}, {}, std::move(result), nullptr};
}

// The calibration registers' values as the parameter block holds them: registers 2 to 16 in
// identifier order, each as wide as its register, from byte 7 on.
uint32_t block_register_value(const rn8209_param_block_t &params, rn8209_reg_id_t id) {
    // The block is read byte by byte, so a register's value may start at any address without an
    // alignment problem.
    const auto *bytes = reinterpret_cast<const uint8_t *>(&params);
    size_t offset = offsetof(rn8209_param_block_t, pulse_const);
    // A register's place is the sum of the widths before it. If the first three registers are two
    // bytes wide each, the fourth starts at byte 7 + 6 = 13. The widths come from the driver's
    // register list, so the walk depends on the block using the same order and widths.
    for (uint32_t r = RN8209_REG_PULSE_CONST; r <= RN8209_REG_CFG_10; ++r) {
        const uint8_t width = register_list_init[r].length;
        if (r == id) {
            uint32_t value = 0;
            // The low byte comes first: the bytes 0x34 0x12 give 0x34 | 0x12 << 8 = 0x1234.
            for (uint8_t i = 0; i < width; ++i)
                value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
            return value;
        }
        offset += width;
    }
    // An identifier outside the walked range yields 0, which the caller cannot tell from a
    // register that holds 0.
    return 0;
}
// The walk covers thirteen two-byte and two one-byte registers, 28 bytes in all, and the voltage
// coefficient must follow directly. A change of the block's total register space stops the build
// here; a mere swap of two fields would not.
static_assert(offsetof(rn8209_param_block_t, voltage_coefficient) ==
              offsetof(rn8209_param_block_t, pulse_const) + 13 * 2 + 2 * 1);

// The block is packed, so its fields may sit at any address: each is read by value, never bound
// to a reference (json's constructors take their argument by reference).
json params_json(const rn8209_param_block_t &p) {
    json registers = json::object();
    for (uint32_t r = RN8209_REG_PULSE_CONST; r <= RN8209_REG_CFG_10; ++r) {
        const auto id = static_cast<rn8209_reg_id_t>(r);
        registers[std::string(register_name(id))] = block_register_value(p, id);
    }
    const uint16_t rated_current = p.rated_current;
    const uint16_t meter_constant = p.meter_constant;
    const float voltage_coefficient = p.voltage_coefficient;
    const float current_coefficient_a = p.current_coefficient_a;
    const float current_coefficient_b = p.current_coefficient_b;
    const float power_coefficient = p.power_coefficient;
    return json{{"sealed", p.signature[0] == 0x82 && p.signature[1] == 0x09 && p.signature[2] == 0},
                {"rated_current_a", rated_current},
                {"pulses_per_kwh", meter_constant},
                {"registers", registers},
                {"voltage_coefficient", voltage_coefficient},
                {"current_coefficient_a", current_coefficient_a},
                {"current_coefficient_b", current_coefficient_b},
                {"power_coefficient", power_coefficient}};
}

// A reference as the driver takes it: a whole one (the meter constant, 16 bits in the parameter
// block) as it is, any other from its physical units in ten-thousandths of the unit.
bool reference_value(const json &request, const rn8209_api::Reference &reference, uint32_t *out,
                     std::string *error) {
    const std::string field(reference.field);
    if (reference.whole) {
        const json &value = request.contains(field) ? request[field] : json();
        if (!value.is_number_integer() || value.get<int64_t>() < 1 ||
            value.get<int64_t>() > 0xFFFF) {
            *error = "the field '" + field + "' must be an integer from 1 to 65535";
            return false;
        }
        *out = static_cast<uint32_t>(value.get<int64_t>());
        return true;
    }
    if (!request.contains(field)) {
        *error = "the field '" + field + "' (a number) is missing";
        return false;
    }
    const json &value = request[field];
    if (!value.is_number()) {
        *error = "the field '" + field + "' must be a number";
        return false;
    }
    const double scaled = std::round(value.get<double>() * 10000.0);
    if (!(scaled >= 1.0) || scaled > static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        *error = "the field '" + field + "' must be above 0 and below 429496";
        return false;
    }
    *out = static_cast<uint32_t>(scaled);
    return true;
}

bool channel_of(const json &request, uint8_t *channel, std::string *error) {
    const std::string field(rn8209_api::kChannelField);
    if (!request.contains(field)) {
        *channel = 0;
        return true;
    }
    const json &value = request[field];
    if (!value.is_number_integer() || (value.get<int64_t>() != 0 && value.get<int64_t>() != 1)) {
        *error = "the field 'channel' must be 0 (A) or 1 (B)";
        return false;
    }
    *channel = static_cast<uint8_t>(value.get<int64_t>());
    return true;
}

// A refusal as the local API reports it: the register, what it would need and its range.
json refusal_json(const rn8209_calibration_error_t &refused) {
    const float needed = refused.needed;
    return json{{"register", register_name(static_cast<rn8209_reg_id_t>(refused.reg))},
                {"needed", std::isfinite(needed) ? json(needed) : json(nullptr)},
                {"minimum", refused.minimum},
                {"maximum", refused.maximum}};
}

// "ACTIVE_POWER_OFFSET_A would need 38694, outside -32768 to 32767".
std::string refusal_text(const rn8209_calibration_error_t &refused) {
    const std::string reg(register_name(static_cast<rn8209_reg_id_t>(refused.reg)));
    char detail[160];
    std::snprintf(detail, sizeof detail, "%s would need %g, outside %d to %d", reg.c_str(),
                  static_cast<double>(refused.needed), refused.minimum, refused.maximum);
    return detail;
}

}  // namespace

CalibrationSession::CalibrationSession(const MeterSettings &settings, ChipLink &link,
                                       EnergyStore &store, MeterEvents &events,
                                       std::function<void()> publish)
    : settings_(settings),
      link_(link),
      store_(store),
      events_(events),
      publish_(std::move(publish)) {}

StepOutcome CalibrationSession::run(uint64_t client, const json &request,
                                    const Progress &progress) {
    if (!request.contains("procedure") || !request["procedure"].is_string())
        return failure("bad_request", "the field 'procedure' (a string) is missing");
    const std::string name = request["procedure"].get<std::string>();
    const rn8209_api::Procedure *procedure = rn8209_api::find_procedure(name);
    const std::optional<SessionCommand> command = session_command_named(name);
    if (procedure == nullptr && !command)
        return failure("bad_request",
                       "'" + name + "' is no calibration procedure (" + sequence_names() + ")");
    if (open() && owner_ != client)
        return failure("busy", "another client holds the calibration session");
    if (command == SessionCommand::begin) {
        if (open())
            return failure("not_ready", "this connection holds the calibration session already");
        return begin(client, progress);
    }
    if (!open())
        return failure("not_ready", "no calibration session is open: send begin first");
    if (procedure != nullptr)
        return step(*procedure, request, progress);
    if (command == SessionCommand::finish)
        return finish(progress);
    progress("abort: putting back the calibration in force at begin");
    abort();
    return success(result_of("abort", json::object()));
}

StepOutcome CalibrationSession::begin(uint64_t client, const Progress &progress) {
    const rn8209_t &inst = link_.instance();
    if (link_.status() != ChipStatus::ok ||
        (inst.state != RN8209_STATE_READY && inst.state != RN8209_STATE_PARAM_BAD))
        return failure("not_ready", std::string("the meter cannot calibrate now: the chip is ") +
                                        chip_status_text(link_.status()) + ", the state " +
                                        state_text(inst.state));
    was_calibrated_ = inst.state == RN8209_STATE_READY;
    if (was_calibrated_) {
        progress("begin: saving the energy");
        if (!store_.save())
            return failure("chip_failed", "begin: the energy could not be saved; nothing changed");
    }
    params_before_ = inst.params;
    energy_before_ = store_.counted();
    steps_done_.clear();
    owner_ = client;
    pr_info("%s: calibration begins\n", settings_.name.c_str());
    events_.emit(EventKind::calibration_begin);
    progress("begin: clearing the calibration registers");
    if (!rn8209_calibration_init(&link_.instance())) {
        abort();
        return failure("chip_failed",
                       "begin: the chip's calibration registers could not be cleared; the "
                       "calibration in force was put back");
    }
    publish_();
    return success(result_of("begin", json::object()));
}

StepOutcome CalibrationSession::step(const rn8209_api::Procedure &p, const json &request,
                                     const Progress &progress) {
    const DriverCalls &calls =
        kDriverCalls[static_cast<size_t>(&p - rn8209_api::kProcedures.data())];
    const std::string name(p.name);
    std::string error;
    References refs;
    if (p.per_channel && !channel_of(request, &refs.channel, &error))
        return failure("bad_request", error);
    for (size_t i = 0; i < p.references.size(); ++i) {
        if (!reference_value(request, *p.references[i], &refs.values[i], &error))
            return failure("bad_request", error);
    }
    for (const rn8209_api::Reference *optional : p.optional_references) {
        uint32_t value = 0;
        if (!request.contains(std::string(optional->field)))
            continue;
        if (!reference_value(request, *optional, &value, &error))
            return failure("bad_request", error);
        refs.optional_value = value;
    }

    // The phase and offset steps run again in one session refine the correction in place.
    const bool refine = p.refines && steps_done_.count(p.name) != 0;
    progress(name + (refine ? ": refining" : ": measuring") +
             (p.per_channel ? (refs.channel == 0 ? " channel A" : " channel B") : "") + " with " +
             std::string(p.load.text));
    rn8209_t &inst = link_.instance();
    json deferred;
    if (!(refine ? calls.refine : calls.first_pass)(&inst, refs)) {
        rn8209_calibration_error_t refused{};
        if (!rn8209_calibration_last_error(&inst, &refused))
            return failure("chip_failed",
                           name +
                               ": the chip did not give usable readings or did not take a write "
                               "(is the load applied?); the session stays open");
        const json refusal = refusal_json(refused);
        const std::string detail = refusal_text(refused);
        // One pass cannot separate a large offset from a phase error: a first pass refused
        // leaves its register uncorrected, and the second pass measures again with the other
        // corrections in place.
        if (!p.refines || refine) {
            pr_warn("%s: calibration step %s refused: %s\n", settings_.name.c_str(), name.c_str(),
                    detail.c_str());
            StepOutcome refused_step = failure(
                "out_of_range", name + ": " + detail +
                                    "; nothing was written (are the load and the references "
                                    "right?); the session stays open");
            refused_step.detail = {{rn8209_api::kRefusalKey, refusal}};
            return refused_step;
        }
        pr_info("%s: calibration step %s left for the second pass: %s\n", settings_.name.c_str(),
                name.c_str(), detail.c_str());
        progress(name + ": " + detail + "; left uncorrected for the second pass, which measures " +
                 "again with the other corrections in place");
        deferred = refusal;
    }
    steps_done_.insert(name);

    json registers = json::object();
    for (std::string_view written : rn8209_api::registers_written(p, refs.channel)) {
        if (const std::optional<rn8209_reg_id_t> id = register_by_name(written))
            registers[std::string(written)] = block_register_value(inst.params, *id);
    }
    progress(name + (deferred.is_null() ? ": done" : ": deferred to the second pass"));
    json result = result_of(name, registers);
    if (!deferred.is_null())
        result[rn8209_api::kDeferredKey] = deferred;
    return success(std::move(result));
}

StepOutcome CalibrationSession::finish(const Progress &progress) {
    const rn8209_t &inst = link_.instance();
    progress("finish: sealing and storing the parameter block");
    if (!rn8209_calibration_finish(&link_.instance()))
        return failure("chip_failed",
                       "finish: the block could not be stored or the chip not programmed; the "
                       "session stays open (abort puts back the calibration in force)");
    progress("finish: starting the chip with the new calibration");
    link_.restart();
    if (inst.state != RN8209_STATE_READY)
        return failure("chip_failed", std::string("finish: the chip did not start with the new "
                                                  "calibration (state ") +
                                          state_text(inst.state) + ")");
    if (was_calibrated_)
        store_.restore(energy_before_);
    store_.persist();
    owner_ = 0;
    pr_info("%s: calibration finished and stored\n", settings_.name.c_str());
    events_.emit(EventKind::calibration_finish);
    publish_();
    return success(result_of("finish", json::object()));
}

void CalibrationSession::client_gone(uint64_t client) {
    if (open() && owner_ == client) {
        pr_warn("%s: the calibrating client went away; the calibration is aborted\n",
                settings_.name.c_str());
        abort();
    }
}

void CalibrationSession::abort() {
    rn8209_t &inst = link_.instance();
    bool restored = false;
    // Closing with the remembered block stores it again and programs the chip with it. A driver
    // no longer calibrating (a finish that failed half-way) takes no block: the images, which
    // still hold what begin saved, are put back instead.
    if (was_calibrated_) {
        if (rn8209_calibration_restore_params(&inst, &params_before_) &&
            rn8209_calibration_finish(&inst)) {
            link_.restart();
            restored = inst.state == RN8209_STATE_READY;
            if (restored)
                store_.restore(energy_before_);
        }
    } else {
        // Begin found no block and erased the flash; only the chip is left to start again.
        link_.restart();
        restored = inst.state == RN8209_STATE_PARAM_BAD;
    }
    owner_ = 0;
    if (restored) {
        store_.persist();
        pr_info("%s: calibration aborted; the calibration in force before is back\n",
                settings_.name.c_str());
    } else {
        // The flash images still hold what begin saved; the meter starts from them once the
        // chip answers.
        store_.revert();
        link_.restart_later();
        pr_err(
            "%s: calibration aborted, but the chip could not be programmed again; it "
            "restarts from the saved calibration and energy\n",
            settings_.name.c_str());
    }
    events_.emit(EventKind::calibration_abort);
    publish_();
}

json CalibrationSession::in_force() const {
    if (open())
        return was_calibrated_ ? params_json(params_before_) : json(nullptr);
    const rn8209_t &inst = link_.instance();
    return inst.state == RN8209_STATE_READY ? params_json(inst.params) : json(nullptr);
}

json CalibrationSession::result_of(std::string_view procedure, const json &registers) const {
    const rn8209_t &inst = link_.instance();
    const uint32_t state = open() ? RN8209_STATE_CALIBRATING : inst.state;
    return json{{"procedure", procedure},
                {"registers", registers},
                {"params", params_json(inst.params)},
                {"state", {{"code", state}, {"text", state_text(state)}}}};
}

}  // namespace rn8209_service
