// The calibration session's steps: the driver's calibration procedures with the client's
// references, and the energy kept across them.
#include "service/calibration_session.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "kernel/kernel_log.h"
#include "service/meter.h"
#include "service/register_names.h"

namespace rn8209_service {

namespace {

enum class Reference { none, voltage_current, power, reactive_power, config };

struct Procedure {
    std::string_view name;
    Reference references;
    bool per_channel;
    std::string_view load;  // what the bench applies while the step runs
    // The registers the step writes, channel A first, then channel B where they differ.
    std::array<rn8209_reg_id_t, 2> registers;
    int register_count;
};

constexpr std::array<Procedure, 8> kProcedures{{
    {"config_param",
     Reference::config,
     false,
     "no load needed",
     {RN8209_REG_PULSE_CONST, RN8209_REG_PULSE_CONST},
     0},
    {"effective_value",
     Reference::none,
     true,
     "voltage on, no current",
     {RN8209_REG_CURRENT_RMS_OFFSET_A, RN8209_REG_CURRENT_RMS_OFFSET_B},
     1},
    {"active_power_gain",
     Reference::voltage_current,
     true,
     "Un, Ib, PF 1",
     {RN8209_REG_ACTIVE_POWER_GAIN_A, RN8209_REG_ACTIVE_POWER_GAIN_B},
     1},
    {"conversion_coefficient",
     Reference::voltage_current,
     true,
     "Un, Ib, PF 1",
     {RN8209_REG_SYSCON, RN8209_REG_SYSCON},
     0},
    {"active_power_phase",
     Reference::power,
     true,
     "Un, Ib, PF 0.5 inductive",
     {RN8209_REG_ACTIVE_POWER_PHASE_A, RN8209_REG_ACTIVE_POWER_PHASE_B},
     1},
    {"reactive_power_phase",
     Reference::reactive_power,
     true,
     "Un, Ib, 30 degrees lag",
     {RN8209_REG_REACTIVE_POWER_PHASE, RN8209_REG_REACTIVE_POWER_PHASE},
     1},
    {"active_power_offset",
     Reference::power,
     true,
     "Un, small current (about 5 % Ib), PF 1",
     {RN8209_REG_ACTIVE_POWER_OFFSET_A, RN8209_REG_ACTIVE_POWER_OFFSET_B},
     1},
    {"reactive_power_offset",
     Reference::reactive_power,
     true,
     "Un, small current (about 5 % Ib), 30 degrees lag",
     {RN8209_REG_REACTIVE_POWER_OFFSET_A, RN8209_REG_REACTIVE_POWER_OFFSET_B},
     1},
}};

// What config_param writes, besides the two RMS offsets of effective_value.
constexpr std::array<rn8209_reg_id_t, 5> kConfigRegisters{
    RN8209_REG_PULSE_CONST, RN8209_REG_START_THRESHOLD_1, RN8209_REG_START_THRESHOLD_2,
    RN8209_REG_CURRENT_RMS_OFFSET_A, RN8209_REG_CURRENT_RMS_OFFSET_B};

const Procedure *procedure_named(std::string_view name) {
    for (const Procedure &p : kProcedures) {
        if (p.name == name)
            return &p;
    }
    return nullptr;
}

StepOutcome failure(std::string code, std::string message) {
    return StepOutcome{false, std::move(code), std::move(message), nullptr};
}

// The calibration registers' values as the parameter block holds them: registers 2 to 16 in
// identifier order, each as wide as its register, from byte 7 on.
uint32_t block_register_value(const rn8209_param_block_t &params, rn8209_reg_id_t id) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&params);
    size_t offset = offsetof(rn8209_param_block_t, pulse_const);
    for (uint32_t r = RN8209_REG_PULSE_CONST; r <= RN8209_REG_CFG_10; ++r) {
        const uint8_t width = register_list_init[r].length;
        if (r == id) {
            uint32_t value = 0;
            for (uint8_t i = 0; i < width; ++i)
                value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
            return value;
        }
        offset += width;
    }
    return 0;
}
static_assert(offsetof(rn8209_param_block_t, voltage_coefficient) ==
              offsetof(rn8209_param_block_t, pulse_const) + 13 * 2 + 2 * 1);

json params_json(const rn8209_param_block_t &p) {
    json registers = json::object();
    for (uint32_t r = RN8209_REG_PULSE_CONST; r <= RN8209_REG_CFG_10; ++r) {
        const auto id = static_cast<rn8209_reg_id_t>(r);
        registers[std::string(register_name(id))] = block_register_value(p, id);
    }
    return json{{"sealed", p.signature[0] == 0x82 && p.signature[1] == 0x09 && p.signature[2] == 0},
                {"rated_current_a", p.rated_current},
                {"pulses_per_kwh", p.meter_constant},
                {"registers", registers},
                {"voltage_coefficient", p.voltage_coefficient},
                {"current_coefficient_a", p.current_coefficient_a},
                {"current_coefficient_b", p.current_coefficient_b},
                {"power_coefficient", p.power_coefficient}};
}

// A reference in physical units as the driver takes it: ten-thousandths of the unit.
bool scaled_reference(const json &request, const char *field, uint32_t *out, std::string *error) {
    if (!request.contains(field)) {
        *error = std::string("the field '") + field + "' (a number) is missing";
        return false;
    }
    const json &value = request[field];
    if (!value.is_number()) {
        *error = std::string("the field '") + field + "' must be a number";
        return false;
    }
    const double scaled = std::round(value.get<double>() * 10000.0);
    if (!(scaled >= 1.0) || scaled > static_cast<double>(std::numeric_limits<uint32_t>::max())) {
        *error = std::string("the field '") + field + "' must be above 0 and below 429496";
        return false;
    }
    *out = static_cast<uint32_t>(scaled);
    return true;
}

bool channel_of(const json &request, uint8_t *channel, std::string *error) {
    if (!request.contains("channel")) {
        *channel = 0;
        return true;
    }
    const json &value = request["channel"];
    if (!value.is_number_integer() || (value.get<int64_t>() != 0 && value.get<int64_t>() != 1)) {
        *error = "the field 'channel' must be 0 (A) or 1 (B)";
        return false;
    }
    *channel = static_cast<uint8_t>(value.get<int64_t>());
    return true;
}

}  // namespace

StepOutcome CalibrationSession::run(uint64_t client, const json &request,
                                    const Progress &progress) {
    if (!request.contains("procedure") || !request["procedure"].is_string())
        return failure("bad_request", "the field 'procedure' (a string) is missing");
    const std::string procedure = request["procedure"].get<std::string>();
    if (procedure != "begin" && procedure != "finish" && procedure != "abort" &&
        procedure_named(procedure) == nullptr)
        return failure("bad_request",
                       "'" + procedure +
                           "' is no calibration procedure (begin, config_param, effective_value, "
                           "active_power_gain, conversion_coefficient, active_power_phase, "
                           "reactive_power_phase, active_power_offset, reactive_power_offset, "
                           "finish, abort)");
    if (open() && owner_ != client)
        return failure("busy", "another client holds the calibration session");
    if (procedure == "begin") {
        if (open())
            return failure("not_ready", "this connection holds the calibration session already");
        return begin(client, progress);
    }
    if (!open())
        return failure("not_ready", "no calibration session is open: send begin first");
    if (procedure == "abort") {
        progress("abort: putting back the calibration in force at begin");
        abort();
        return StepOutcome{true, {}, {}, result_of("abort", json::object())};
    }
    if (procedure == "finish")
        return finish(progress);
    return step(procedure, request, progress);
}

StepOutcome CalibrationSession::begin(uint64_t client, const Progress &progress) {
    rn8209_t &inst = meter_.instance();
    if (meter_.chip_status() != ChipStatus::ok ||
        (inst.state != RN8209_STATE_READY && inst.state != RN8209_STATE_PARAM_BAD))
        return failure("not_ready", std::string("the meter cannot calibrate now: the chip is ") +
                                        chip_status_text(meter_.chip_status()) + ", the state " +
                                        state_text(inst.state));
    was_calibrated_ = inst.state == RN8209_STATE_READY;
    if (was_calibrated_) {
        progress("begin: saving the energy");
        if (!meter_.save())
            return failure("chip_failed", "begin: the energy could not be saved; nothing changed");
    }
    params_before_ = inst.params;
    energy_before_ = inst.record;
    steps_done_.clear();
    owner_ = client;
    meter_.set_calibrating(true);
    pr_info("%s: calibration begins\n", meter_.settings().name.c_str());
    progress("begin: clearing the calibration registers");
    if (!rn8209_calibration_init(&inst)) {
        abort();
        return failure("chip_failed",
                       "begin: the chip's calibration registers could not be cleared; the "
                       "calibration in force was put back");
    }
    meter_.publish();
    return StepOutcome{true, {}, {}, result_of("begin", json::object())};
}

StepOutcome CalibrationSession::step(const std::string &name, const json &request,
                                     const Progress &progress) {
    const Procedure &p = *procedure_named(name);
    rn8209_t &inst = meter_.instance();
    std::string error;
    uint8_t channel = 0;
    if (p.per_channel && !channel_of(request, &channel, &error))
        return failure("bad_request", error);
    uint32_t first = 0;
    uint32_t second = 0;
    uint32_t pulses_per_kwh = 0;
    std::optional<uint32_t> starting_current;
    switch (p.references) {
        case Reference::none:
            break;
        case Reference::voltage_current:
            if (!scaled_reference(request, "voltage_v", &first, &error) ||
                !scaled_reference(request, "current_a", &second, &error))
                return failure("bad_request", error);
            break;
        case Reference::power:
            if (!scaled_reference(request, "power_w", &first, &error))
                return failure("bad_request", error);
            break;
        case Reference::reactive_power:
            if (!scaled_reference(request, "reactive_power_var", &first, &error))
                return failure("bad_request", error);
            break;
        case Reference::config: {
            if (!scaled_reference(request, "rated_current_a", &first, &error))
                return failure("bad_request", error);
            const json &ppk =
                request.contains("pulses_per_kwh") ? request["pulses_per_kwh"] : json();
            if (!ppk.is_number_integer() || ppk.get<int64_t>() < 1 || ppk.get<int64_t>() > 0xFFFF)
                return failure("bad_request",
                               "the field 'pulses_per_kwh' must be an integer from 1 to 65535");
            pulses_per_kwh = static_cast<uint32_t>(ppk.get<int64_t>());
            if (request.contains("starting_current_a")) {
                uint32_t amps = 0;
                if (!scaled_reference(request, "starting_current_a", &amps, &error))
                    return failure("bad_request", error);
                starting_current = amps;
            }
            break;
        }
    }

    // The phase and offset steps run again in one session refine the correction in place.
    const bool refine = steps_done_.count(name) != 0;
    progress(std::string(name) + (refine ? ": refining" : ": measuring") +
             (p.per_channel ? (channel == 0 ? " channel A" : " channel B") : "") + " with " +
             std::string(p.load));
    bool done = false;
    if (name == "config_param" && starting_current)
        done = rn8209_calibration_one_phase_config_param_with_starting_current(
            &inst, first, pulses_per_kwh, *starting_current);
    else if (name == "config_param")
        done = rn8209_calibration_one_phase_config_param(&inst, first, pulses_per_kwh);
    else if (name == "effective_value")
        done = rn8209_calibration_one_phase_effective_value(&inst, channel);
    else if (name == "active_power_gain")
        done = rn8209_calibration_one_phase_active_power_gain(&inst, channel, first, second);
    else if (name == "conversion_coefficient")
        done = rn8209_calibration_one_phase_voltage_current_conversion_coefficient(&inst, channel,
                                                                                   first, second);
    else if (name == "active_power_phase")
        done = refine ? rn8209_calibration_refine_active_power_phase(&inst, channel, first)
                      : rn8209_calibration_one_phase_active_power_phase(&inst, channel, first);
    else if (name == "reactive_power_phase")
        done = refine ? rn8209_calibration_refine_reactive_power_phase(&inst, channel, first)
                      : rn8209_calibration_one_phase_reactive_power_phase(&inst, channel, first);
    else if (name == "active_power_offset")
        done = refine ? rn8209_calibration_refine_active_power_offset(&inst, channel, first)
                      : rn8209_calibration_one_phase_active_power_offset(&inst, channel, first);
    else if (name == "reactive_power_offset")
        done = refine ? rn8209_calibration_refine_reactive_power_offset(&inst, channel, first)
                      : rn8209_calibration_one_phase_reactive_power_offset(&inst, channel, first);
    if (!done) {
        rn8209_calibration_error_t refused{};
        if (rn8209_calibration_last_error(&inst, &refused)) {
            const std::string reg(register_name(static_cast<rn8209_reg_id_t>(refused.reg)));
            char detail[160];
            std::snprintf(detail, sizeof detail, "%s would need %g, outside %d to %d", reg.c_str(),
                          static_cast<double>(refused.needed), refused.minimum, refused.maximum);
            pr_warn("%s: calibration step %s refused: %s\n", meter_.settings().name.c_str(),
                    name.c_str(), detail);
            return failure("out_of_range", name + ": " + detail +
                                               "; nothing was written (are the load and the "
                                               "references right?); the session stays open");
        }
        return failure("chip_failed",
                       name +
                           ": the chip did not give usable readings or did not take a write "
                           "(is the load applied?); the session stays open");
    }
    steps_done_.insert(name);

    json registers = json::object();
    if (name == "config_param") {
        for (rn8209_reg_id_t id : kConfigRegisters)
            registers[std::string(register_name(id))] = block_register_value(inst.params, id);
    } else if (p.register_count > 0) {
        const rn8209_reg_id_t id = p.registers[channel == 0 ? 0 : 1];
        registers[std::string(register_name(id))] = block_register_value(inst.params, id);
    }
    progress(name + ": done");
    return StepOutcome{true, {}, {}, result_of(name, registers)};
}

StepOutcome CalibrationSession::finish(const Progress &progress) {
    rn8209_t &inst = meter_.instance();
    progress("finish: sealing and storing the parameter block");
    if (!rn8209_calibration_finish(&inst))
        return failure("chip_failed",
                       "finish: the block could not be stored or the chip not programmed; the "
                       "session stays open (abort puts back the calibration in force)");
    progress("finish: starting the chip with the new calibration");
    rn8209_init(&inst, &meter_.settings().config);
    meter_.after_start();
    if (inst.state != RN8209_STATE_READY)
        return failure("chip_failed", std::string("finish: the chip did not start with the new "
                                                  "calibration (state ") +
                                          state_text(inst.state) + ")");
    if (was_calibrated_)
        meter_.restore_energy(energy_before_);
    meter_.persist();
    owner_ = 0;
    meter_.set_calibrating(false);
    pr_info("%s: calibration finished and stored\n", meter_.settings().name.c_str());
    meter_.publish();
    return StepOutcome{true, {}, {}, result_of("finish", json::object())};
}

void CalibrationSession::client_gone(uint64_t client) {
    if (open() && owner_ == client) {
        pr_warn("%s: the calibrating client went away; the calibration is aborted\n",
                meter_.settings().name.c_str());
        abort();
    }
}

void CalibrationSession::abort() {
    rn8209_t &inst = meter_.instance();
    bool restored = false;
    if (was_calibrated_) {
        // Closing with the remembered block stores it again and programs the chip with it.
        inst.params = params_before_;
        if (rn8209_calibration_finish(&inst)) {
            rn8209_init(&inst, &meter_.settings().config);
            meter_.after_start();
            restored = inst.state == RN8209_STATE_READY;
            if (restored)
                meter_.restore_energy(energy_before_);
        }
    } else {
        // Begin found no block and erased the flash; only the chip is left to start again.
        rn8209_init(&inst, &meter_.settings().config);
        meter_.after_start();
        restored = inst.state == RN8209_STATE_PARAM_BAD;
    }
    owner_ = 0;
    meter_.set_calibrating(false);
    if (restored) {
        meter_.persist();
        pr_info("%s: calibration aborted; the calibration in force before is back\n",
                meter_.settings().name.c_str());
    } else {
        // The flash images still hold what begin saved; the meter starts from them once the
        // chip answers.
        meter_.revert_flash();
        pr_err(
            "%s: calibration aborted, but the chip could not be programmed again; it "
            "restarts from the saved calibration and energy\n",
            meter_.settings().name.c_str());
    }
    meter_.publish();
}

json CalibrationSession::result_of(const std::string &procedure, const json &registers) const {
    const rn8209_t &inst = meter_.instance();
    const uint32_t state = meter_.calibrating() ? RN8209_STATE_CALIBRATING : inst.state;
    return json{{"procedure", procedure},
                {"registers", registers},
                {"params", params_json(inst.params)},
                {"state", {{"code", state}, {"text", state_text(state)}}}};
}

}  // namespace rn8209_service
