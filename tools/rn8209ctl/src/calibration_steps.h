// The procedures of the calibration sequence (api/calibration.h) as rn8209ctl offers them: the
// option that gives each reference, which register readings show a procedure's effect, and how
// those readings become volts, amperes and watts with the parameter block of the calibration in
// progress.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/calibration.h"
#include "api/json.h"
#include "tools/rn8209ctl/src/commands.h"

namespace rn8209_ctl {

using rn8209_api::Procedure;

// The option of rn8209ctl calibrate that gives a reference, and where the typed text goes.
struct ReferenceOption {
    const rn8209_api::Reference *reference;
    std::string_view option;  // "--voltage"
    std::optional<std::string> CalibrateOptions::*text;
};

inline constexpr std::array<ReferenceOption, 7> kReferenceOptions{{
    {&rn8209_api::kRatedCurrentReference, "--rated-current", &CalibrateOptions::rated_current},
    {&rn8209_api::kStartingCurrentReference, "--starting-current",
     &CalibrateOptions::starting_current},
    {&rn8209_api::kPulsesPerKwhReference, "--pulses-per-kwh", &CalibrateOptions::pulses_per_kwh},
    {&rn8209_api::kVoltageReference, "--voltage", &CalibrateOptions::voltage},
    {&rn8209_api::kCurrentReference, "--current", &CalibrateOptions::current},
    {&rn8209_api::kPowerReference, "--power", &CalibrateOptions::power},
    {&rn8209_api::kReactivePowerReference, "--reactive-power", &CalibrateOptions::reactive_power},
}};

// An accuracy class as rn8209ctl calibrate --class takes it: the starting current it sets (IEC
// 62053-21 for class 1, direct connected: 0.4 % Ib; 62053-22 for 0.5S and 0.2S: 0.1 % In) and
// the error the guided walk accepts after a step before it asks for the second pass.
struct AccuracyClass {
    std::string_view name;  // "0.2S"
    double starting_of_ib;  // the starting current as a part of Ib
    double limit_percent;   // the class's limit at Ib, PF 1
};

inline constexpr std::array<AccuracyClass, 3> kAccuracyClasses{{
    {"1", 0.004, 1.0},
    {"0.5S", 0.001, 0.5},
    {"0.2S", 0.001, 0.2},
}};

// The class named NAME ("0.2S" or "0.2s"); a UsageError naming the classes for any other.
const AccuracyClass &accuracy_class(std::string_view name);

// What a procedure's effect is judged by.
enum class JudgedBy {
    current_counts,   // the channel's current RMS register with no current flowing (should be ~0)
    voltage_current,  // voltage, current and active power against V, I and V*I
    active_power,     // active power against the reference power
    reactive_power,   // reactive power against the reference reactive power
};

// By the references the procedure takes.
JudgedBy judged_by(const Procedure &step);

// The procedure named NAME ("active_power_gain" or "active-power-gain"), or null.
const Procedure *find_procedure(std::string_view name);

// The procedures' names, in the order of the sequence: "config_param, effective_value, ...".
std::string procedure_list();
// The text of a usage error for a name that is no procedure, listing the procedures.
std::string unknown_procedure(std::string_view name);

// One line of a calibration script: "PROCEDURE [--option VALUE | --option=VALUE]...", with the
// options of rn8209ctl calibrate. A blank line or one starting with # gives no procedure.
CalibrateOptions parse_step_line(std::string_view line);

// The request of a procedure run on its own, from the options; a missing or malformed
// reference is a UsageError ("calibrate needs --voltage").
rn8209_api::Json procedure_request(const Procedure &step, const CalibrateOptions &options);
// The channel of the options, 0 (A) or 1 (B); a UsageError for anything else.
int channel_of(const CalibrateOptions &options);

// The registers whose readings judge STEP on CHANNEL.
std::vector<std::string> judging_registers(const Procedure &step, int channel);

// Readings in physical units, as far as the parameter block in progress converts them.
struct Reading {
    std::optional<std::int64_t> current_counts;
    std::optional<double> voltage_v;
    std::optional<double> current_a;
    std::optional<double> active_power_w;
    std::optional<double> reactive_power_var;
    std::optional<double> power_coefficient;  // watts per power-register count
};
// VALUES maps register names to raw values; PARAMS holds voltage_coefficient,
// current_coefficient_a/_b and power_coefficient (a field missing leaves its quantity empty).
Reading convert(const rn8209_api::Json &values, const rn8209_api::Json &params, int channel);

// (measured - reference) / reference in percent; empty without a measurement.
std::optional<double> error_percent(std::optional<double> measured, double reference);

// The quantities that judge STEP, with their references taken from REQUEST: for each, the
// label, the unit, the reference, the measurement.
struct JudgedQuantity {
    std::string label;
    std::string unit;
    double reference;
    std::optional<double> measured;
};
std::vector<JudgedQuantity> judged_quantities(const Procedure &step,
                                              const rn8209_api::Json &request, const Reading &r);

// The load a step needs, in words: "apply 220 V, 5 A, PF 1".
std::string load_text(const Procedure &step, double un, double ib);

}  // namespace rn8209_ctl
