// The calibration sequence as the local API runs it (docs/local-api.md, Calibration): the
// session's own steps and the eight measuring procedures, each with the references it takes (in
// physical units, as numbers), the load the bench applies while it runs, the registers it writes
// and whether a second run refines it.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "api/registers.h"

namespace rn8209_api {

// The session's own steps: begin saves the energy and remembers the calibration in force; finish
// seals and stores the new block and restarts the chip; abort puts back what was in force.
inline constexpr std::string_view kBeginProcedure = "begin";
inline constexpr std::string_view kFinishProcedure = "finish";
inline constexpr std::string_view kAbortProcedure = "abort";

// A calibrate result's member for a first pass of a refining step whose correction did not fit
// its register: {"register", "needed", "minimum", "maximum"}. The register was left uncorrected
// and the step counts as run, so that sending it again runs the second pass. An out_of_range
// error line carries the same object as its member "refusal".
inline constexpr std::string_view kDeferredKey = "deferred";
inline constexpr std::string_view kRefusalKey = "refusal";

// A reference a procedure takes: the request field that holds it, in physical units.
struct Reference {
    std::string_view field;     // "voltage_v"
    std::string_view quantity;  // "voltage"
    std::string_view unit;      // "V"
    bool whole;                 // an integer (the meter constant); otherwise any number above 0
};

// The driver takes a reference as a 32-bit count of ten-thousandths of its unit: the daemon
// refuses one that comes to no step or to more than 2^32 - 1 of them.
inline constexpr double kReferenceStep = 0.0001;
inline constexpr double kLargestReference = 4294967295 * kReferenceStep;  // 429,496.7295

inline constexpr Reference kRatedCurrentReference{"rated_current_a", "rated current", "A", false};
inline constexpr Reference kPulsesPerKwhReference{"pulses_per_kwh", "meter constant", "pulses/kWh",
                                                  true};
// Optional: the starting current; without it 0.4 % of the rated current.
inline constexpr Reference kStartingCurrentReference{"starting_current_a", "starting current", "A",
                                                     false};
inline constexpr Reference kVoltageReference{"voltage_v", "voltage", "V", false};
inline constexpr Reference kCurrentReference{"current_a", "current", "A", false};
inline constexpr Reference kPowerReference{"power_w", "active power", "W", false};
inline constexpr Reference kReactivePowerReference{"reactive_power_var", "reactive power", "var",
                                                   false};

// A per-channel procedure's channel: 0 (A, the default) or 1 (B).
inline constexpr std::string_view kChannelField = "channel";

// What the bench applies while a procedure runs, at the nominal voltage Un.
struct Load {
    double current_of_ib;   // the current as a part of the base current Ib; 0: no current
    double lag_degrees;     // how far the current lags the voltage (60: PF 0.5 inductive)
    std::string_view text;  // in the words of the daemon's progress lines
};

struct Procedure {
    std::string_view name;
    std::string_view title;                                      // what it calibrates, in words
    std::span<const Reference *const> references = {};           // each required
    std::span<const Reference *const> optional_references = {};  // each may be left out
    bool per_channel;                                            // takes kChannelField
    // Uses the power coefficient config_param computes, so config_param must run earlier in the
    // same session (a session starts from a cleared calibration).
    bool needs_config;
    bool refines;  // sent again in one session, it refines the correction already in place
    Load load;
    // The registers it writes on channel A (or for both channels), and on channel B.
    std::span<const std::string_view> writes_a = {};
    std::span<const std::string_view> writes_b = {};
};

inline constexpr std::array<const Reference *, 2> kConfigReferences{&kRatedCurrentReference,
                                                                    &kPulsesPerKwhReference};
inline constexpr std::array<const Reference *, 1> kConfigOptionalReferences{
    &kStartingCurrentReference};
inline constexpr std::array<const Reference *, 2> kVoltageCurrentReferences{&kVoltageReference,
                                                                            &kCurrentReference};
inline constexpr std::array<const Reference *, 1> kPowerReferences{&kPowerReference};
inline constexpr std::array<const Reference *, 1> kReactivePowerReferences{
    &kReactivePowerReference};

inline constexpr std::array<std::string_view, 5> kConfigWrites{
    "PULSE_CONST", "START_THRESHOLD_1", "START_THRESHOLD_2", "CURRENT_RMS_OFFSET_A",
    "CURRENT_RMS_OFFSET_B"};
inline constexpr std::array<std::string_view, 1> kRmsOffsetWritesA{"CURRENT_RMS_OFFSET_A"};
inline constexpr std::array<std::string_view, 1> kRmsOffsetWritesB{"CURRENT_RMS_OFFSET_B"};
inline constexpr std::array<std::string_view, 1> kGainWritesA{"ACTIVE_POWER_GAIN_A"};
inline constexpr std::array<std::string_view, 1> kGainWritesB{"ACTIVE_POWER_GAIN_B"};
inline constexpr std::array<std::string_view, 1> kPhaseWritesA{"ACTIVE_POWER_PHASE_A"};
inline constexpr std::array<std::string_view, 1> kPhaseWritesB{"ACTIVE_POWER_PHASE_B"};
inline constexpr std::array<std::string_view, 1> kReactivePhaseWrites{"REACTIVE_POWER_PHASE"};
inline constexpr std::array<std::string_view, 1> kOffsetWritesA{"ACTIVE_POWER_OFFSET_A"};
inline constexpr std::array<std::string_view, 1> kOffsetWritesB{"ACTIVE_POWER_OFFSET_B"};
inline constexpr std::array<std::string_view, 1> kReactiveOffsetWritesA{"REACTIVE_POWER_OFFSET_A"};
inline constexpr std::array<std::string_view, 1> kReactiveOffsetWritesB{"REACTIVE_POWER_OFFSET_B"};

// The measuring procedures in the order of the sequence. "effective_value" is the driver's name
// for the current RMS offset calibration.
inline constexpr std::array<Procedure, 8> kProcedures{{
    {.name = "config_param",
     .title = "pulse constant, start thresholds and current RMS offsets",
     .references = kConfigReferences,
     .optional_references = kConfigOptionalReferences,
     .per_channel = false,
     .needs_config = false,
     .refines = false,
     .load = {0, 0, "no load needed"},
     .writes_a = kConfigWrites,
     .writes_b = kConfigWrites},
    {.name = "effective_value",
     .title = "current RMS offset",
     .per_channel = true,
     .needs_config = false,
     .refines = false,
     .load = {0, 0, "voltage on, no current"},
     .writes_a = kRmsOffsetWritesA,
     .writes_b = kRmsOffsetWritesB},
    {.name = "active_power_gain",
     .title = "active-power gain and conversion coefficients",
     .references = kVoltageCurrentReferences,
     .per_channel = true,
     .needs_config = true,
     .refines = false,
     .load = {1, 0, "Un, Ib, PF 1"},
     .writes_a = kGainWritesA,
     .writes_b = kGainWritesB},
    {.name = "conversion_coefficient",
     .title = "voltage and current conversion coefficients",
     .references = kVoltageCurrentReferences,
     .per_channel = true,
     .needs_config = false,
     .refines = false,
     .load = {1, 0, "Un, Ib, PF 1"}},
    {.name = "active_power_phase",
     .title = "active-power phase",
     .references = kPowerReferences,
     .per_channel = true,
     .needs_config = true,
     .refines = true,
     .load = {1, 60, "Un, Ib, PF 0.5 inductive"},
     .writes_a = kPhaseWritesA,
     .writes_b = kPhaseWritesB},
    {.name = "reactive_power_phase",
     .title = "reactive-power phase",
     .references = kReactivePowerReferences,
     .per_channel = true,
     .needs_config = true,
     .refines = true,
     .load = {1, 30, "Un, Ib, 30 degrees lag"},
     .writes_a = kReactivePhaseWrites,
     .writes_b = kReactivePhaseWrites},
    {.name = "active_power_offset",
     .title = "active-power offset",
     .references = kPowerReferences,
     .per_channel = true,
     .needs_config = true,
     .refines = true,
     .load = {0.05, 0, "Un, small current (about 5 % Ib), PF 1"},
     .writes_a = kOffsetWritesA,
     .writes_b = kOffsetWritesB},
    {.name = "reactive_power_offset",
     .title = "reactive-power offset",
     .references = kReactivePowerReferences,
     .per_channel = true,
     .needs_config = true,
     .refines = true,
     .load = {0.05, 30, "Un, small current (about 5 % Ib), 30 degrees lag"},
     .writes_a = kReactiveOffsetWritesA,
     .writes_b = kReactiveOffsetWritesB},
}};

// The measuring procedure of a name; nullptr for any other name (the session's steps included).
constexpr const Procedure *find_procedure(std::string_view name) {
    for (const Procedure &procedure : kProcedures) {
        if (procedure.name == name)
            return &procedure;
    }
    return nullptr;
}

// The registers PROCEDURE writes on CHANNEL (0 for A, 1 for B).
constexpr std::span<const std::string_view> registers_written(const Procedure &procedure,
                                                              int channel) {
    return channel == 0 ? procedure.writes_a : procedure.writes_b;
}

// Every procedure named once and none as a session step, every register it writes one of those a
// calibration stores, and one list of registers for both channels of a procedure without
// channels. (Names and contents are compared, not addresses: a sanitizer build does not take
// address comparisons as constant.)
constexpr bool procedures_consistent() {
    for (size_t i = 0; i < kProcedures.size(); ++i) {
        const Procedure &procedure = kProcedures[i];
        for (size_t j = 0; j < i; ++j) {
            if (kProcedures[j].name == procedure.name)
                return false;
        }
        if (procedure.name == kBeginProcedure || procedure.name == kFinishProcedure ||
            procedure.name == kAbortProcedure)
            return false;
        for (int channel = 0; channel < 2; ++channel) {
            for (std::string_view name : registers_written(procedure, channel)) {
                if (!is_calibration_register(name))
                    return false;
            }
        }
        if (!procedure.per_channel &&
            !std::equal(procedure.writes_a.begin(), procedure.writes_a.end(),
                        procedure.writes_b.begin(), procedure.writes_b.end()))
            return false;
    }
    return true;
}
static_assert(procedures_consistent());

}  // namespace rn8209_api
