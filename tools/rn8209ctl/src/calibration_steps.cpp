// The procedures of the calibration sequence as rn8209ctl offers them.
#include "tools/rn8209ctl/src/calibration_steps.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "api/commands.h"
#include "tools/rn8209ctl/src/usage.h"

namespace rn8209_ctl {

using rn8209_api::Json;

namespace {

// Turns the options of a calibration step into a request for the daemon, and turns register
// readings into figures that show whether the step worked. A script line goes through
// parse_step_line and a procedure name through find_procedure; procedure_request then checks the
// typed references and builds the request. For the result, judging_registers names the registers
// to read, convert scales their raw values with the session's coefficients, and judged_quantities
// sets them beside the references held in that same request, ready for error_percent. What a step
// is judged by follows from the references it takes, through judged_by, so these functions agree
// on it. Bad input raises UsageError, while a missing reading stays an empty optional.
std::optional<double> number_at(const Json &object, std::string_view key) {
    return rn8209_api::number(rn8209_api::member(object, key));
}

// Gives the register's 32 bits whatever sign the JSON number has: going through int64 makes -1
// come out as 0xFFFFFFFF. A missing name, or a value that is text or a fraction, gives an empty
// result instead of 0, so convert can leave that quantity out.
std::optional<std::uint32_t> raw_at(const Json &values, const std::string &name) {
    const Json *v = rn8209_api::member(values, name);
    if (v == nullptr || (!v->is_number_unsigned() && !v->is_number_integer())) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
}

// An RMS register: 24 bits, a reading with bit 23 set counts as 0.
std::optional<double> rms_value(std::optional<std::uint32_t> raw) {
    if (!raw) {
        return std::nullopt;
    }
    // 0x7FFFFF gives 8388607, while 0x800000 and everything above it within 24 bits gives 0.
    return (*raw & 0x800000u) ? 0.0 : static_cast<double>(*raw);
}

// %g keeps six significant digits and drops trailing zeros, so 220.0 reads "220" and 0.25 stays
// "0.25".
std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Compares addresses, not contents: the step's list must point at the very Reference objects named
// here, and an equal copy would not match. Optional references are not looked at.
bool takes(const Procedure &step, const rn8209_api::Reference &reference) {
    return std::find(step.references.begin(), step.references.end(), &reference) !=
           step.references.end();
}

// Matches by address, like takes. procedure_request dereferences the result at once, so a
// reference used by a procedure, required or optional, needs its row in kReferenceOptions.
const ReferenceOption *option_of(const rn8209_api::Reference *reference) {
    for (const ReferenceOption &option : kReferenceOptions) {
        if (option.reference == reference) {
            return &option;
        }
    }
    return nullptr;
}

double radians(double degrees) {
    return degrees * std::numbers::pi / 180.0;
}

}  // namespace

// The names are gathered during the search, so a failed one has the full list, "1, 0.5S, 0.2S",
// ready for its message. The result refers into kAccuracyClasses and stays valid for the whole
// run.
const AccuracyClass &accuracy_class(std::string_view name) {
    std::string names;
    for (const AccuracyClass &c : kAccuracyClasses) {
        if (rn8209_api::same_ignoring_case(c.name, name)) {
            return c;
        }
        names += (names.empty() ? "" : ", ") + std::string(c.name);
    }
    throw UsageError("--class must be one of " + names + ", not '" + std::string(name) + "'");
}

// The order of the tests decides: a step that takes the voltage reference is judged by voltage and
// current even if it takes a power reference too. A step with none of the three falls through to
// the current counts.
JudgedBy judged_by(const Procedure &step) {
    if (takes(step, rn8209_api::kVoltageReference)) {
        return JudgedBy::voltage_current;
    }
    if (takes(step, rn8209_api::kPowerReference)) {
        return JudgedBy::active_power;
    }
    if (takes(step, rn8209_api::kReactivePowerReference)) {
        return JudgedBy::reactive_power;
    }
    return JudgedBy::current_counts;
}

const Procedure *find_procedure(std::string_view name) {
    std::string wanted(name);
    std::replace(wanted.begin(), wanted.end(), '-', '_');
    return rn8209_api::find_procedure(wanted);
}

std::string procedure_list() {
    std::string list;
    for (const Procedure &step : rn8209_api::kProcedures) {
        list += (list.empty() ? "" : ", ") + std::string(step.name);
    }
    return list;
}

std::string unknown_procedure(std::string_view name) {
    return "calibrate: no procedure '" + std::string(name) + "' (" + procedure_list() + ")";
}

// Splits at white space with no quoting, so a value cannot contain a space. Both spellings of an
// option end in the same name and value pair before they are checked.
CalibrateOptions parse_step_line(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    CalibrateOptions options;
    // Empty words are not stored, so words[0][0] exists whenever there is a word. Only a # that
    // starts the first word makes the line a comment.
    if (words.empty() || words[0][0] == '#') {
        return options;
    }
    options.procedure = words[0];
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string name = words[i];
        std::optional<std::string> value;
        // The split is at the first '=', so any later one stays in the value. Without '=', the
        // next word is the value whatever it looks like, and ++i keeps the loop from reading it
        // again as an option.
        if (const auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        } else if (i + 1 < words.size()) {
            value = words[++i];
        }
        // Points at the member of options that this name fills. The reference options come from
        // kReferenceOptions, so a new row there is accepted here without further change.
        std::optional<std::string> *field = nullptr;
        if (name == "--channel") {
            field = &options.channel;
        } else if (name == "--class") {
            field = &options.accuracy_class;
        }
        for (const ReferenceOption &option : kReferenceOptions) {
            if (name == option.option) {
                field = &(options.*option.text);
            }
        }
        if (field == nullptr) {
            throw UsageError("calibrate: unknown option '" + name + "' in the step '" +
                             std::string(line) + "'");
        }
        if (!value) {
            throw UsageError("calibrate: " + name + " needs a value");
        }
        // Catches a repeat across spellings too: "--voltage 220 --voltage=230" is refused, instead
        // of the last value winning.
        if (*field) {
            throw UsageError("calibrate: " + name + " is given twice in the step '" +
                             std::string(line) + "'");
        }
        *field = value;
    }
    return options;
}

// Without --channel the answer is channel A.
int channel_of(const CalibrateOptions &options) {
    if (!options.channel) {
        return 0;
    }
    const std::string &c = *options.channel;
    if (c == "0" || c == "A" || c == "a") {
        return 0;
    }
    if (c == "1" || c == "B" || c == "b") {
        return 1;
    }
    throw UsageError("--channel must be 0 (A) or 1 (B), not '" + c + "'");
}

Json procedure_request(const Procedure &step, const CalibrateOptions &options) {
    Json request = rn8209_api::request(rn8209_api::kCalibrateCommand);
    request[rn8209_api::kProcedureField.name] = step.name;
    if (step.per_channel) {
        request[rn8209_api::kChannelField] = channel_of(options);
    }
    // Checks one typed reference and stores it as a number under its field. References marked
    // whole must be integers from 1 to 65535; the rated current has the same range but may have a
    // fraction; the others run from kReferenceStep to kLargestReference. The option's name is
    // passed along for the error text.
    const auto put = [&](const rn8209_api::Reference *reference, const std::string &text,
                         const std::string &option) {
        if (reference->whole) {
            request[reference->field] = parse_unsigned(text, option, 1, 65535);
        } else if (reference == &rn8209_api::kRatedCurrentReference) {
            request[reference->field] = parse_number(text, option, 1, 65535);
        } else {
            request[reference->field] = parse_number(text, option, rn8209_api::kReferenceStep,
                                                     rn8209_api::kLargestReference);
        }
    };
    for (const rn8209_api::Reference *reference : step.references) {
        const ReferenceOption &given = *option_of(reference);
        const auto &text = options.*given.text;
        if (!text) {
            throw UsageError("calibrate needs " + std::string(given.option));
        }
        put(reference, *text, std::string(given.option));
    }
    for (const rn8209_api::Reference *reference : step.optional_references) {
        const ReferenceOption &given = *option_of(reference);
        if (const auto &text = options.*given.text) {
            put(reference, *text, std::string(given.option));
        }
    }
    // A class sets the starting current from the rated current, unless it is given.
    if (options.accuracy_class &&
        !rn8209_api::member(request, rn8209_api::kStartingCurrentReference.field)) {
        // Reached only when no starting current was typed, so a typed one wins over the class.
        const AccuracyClass &c = accuracy_class(*options.accuracy_class);
        const auto rated = rn8209_api::number(
            rn8209_api::member(request, rn8209_api::kRatedCurrentReference.field));
        // The rated current is read back from the request, where put has already checked it. The
        // step must also accept a starting current, or the class would add a field that the
        // procedure does not take.
        if (!rated || !std::count(step.optional_references.begin(), step.optional_references.end(),
                                  &rn8209_api::kStartingCurrentReference)) {
            throw UsageError("calibrate: --class goes with config_param");
        }
        // A rated current of 5 with class 1 gives 5 * 0.004 = 0.02; with 0.5S it gives 0.005.
        request[rn8209_api::kStartingCurrentReference.field] = *rated * c.starting_of_ib;
    }
    return request;
}

// These names are the keys that convert looks up, so the two must change together. Voltage and
// reactive power have one register for both channels and carry no suffix.
std::vector<std::string> judging_registers(const Procedure &step, int channel) {
    const std::string side = channel == 0 ? "_A" : "_B";
    switch (judged_by(step)) {
        case JudgedBy::current_counts:
            return {"CURRENT_RMS" + side};
        case JudgedBy::voltage_current:
            return {"VOLTAGE_RMS", "CURRENT_RMS" + side, "ACTIVE_POWER" + side};
        case JudgedBy::active_power:
            return {"ACTIVE_POWER" + side};
        case JudgedBy::reactive_power:
            return {"REACTIVE_POWER"};
    }
    return {};
}

// Each quantity is filled on its own: a register that was not read, or a coefficient that is
// missing, leaves just the quantities that need it empty.
Reading convert(const Json &values, const Json &params, int channel) {
    const std::string side = channel == 0 ? "_A" : "_B";
    const auto voltage_raw = rms_value(raw_at(values, "VOLTAGE_RMS"));
    const auto current_raw = rms_value(raw_at(values, "CURRENT_RMS" + side));
    const auto active_raw = raw_at(values, "ACTIVE_POWER" + side);
    const auto reactive_raw = raw_at(values, "REACTIVE_POWER");
    // A coefficient of 0 is one the session has not worked out yet: no reading, not a zero one.
    const auto coefficient = [&](std::string_view key) {
        const auto value = number_at(params, key);
        return value && *value != 0 ? value : std::nullopt;
    };
    const auto vc = coefficient("voltage_coefficient");
    const auto ic = coefficient(channel == 0 ? "current_coefficient_a" : "current_coefficient_b");
    const auto k = coefficient("power_coefficient");

    Reading r;
    r.power_coefficient = k;
    if (current_raw) {
        // Needs no coefficient, so the current offset can be judged before any gain has been
        // worked out.
        r.current_counts = static_cast<std::int64_t>(*current_raw);
    }
    if (voltage_raw && vc) {
        r.voltage_v = *voltage_raw * *vc;
    }
    if (current_raw && ic) {
        r.current_a = *current_raw * *ic;
    }
    // The power registers are signed 32-bit.
    if (active_raw && k) {
        // The cast to int32 restores the sign before scaling: 0xFFFFFF38 becomes -200 counts, not
        // 4294967096.
        r.active_power_w = static_cast<double>(static_cast<std::int32_t>(*active_raw)) * *k;
    }
    if (reactive_raw && k) {
        r.reactive_power_var = static_cast<double>(static_cast<std::int32_t>(*reactive_raw)) * *k;
    }
    return r;
}

// Positive when the meter reads high: 221.1 against 220 is 0.5 %. A reference of 0 gives an empty
// result, which avoids dividing by zero.
std::optional<double> error_percent(std::optional<double> measured, double reference) {
    if (!measured || reference == 0) {
        return std::nullopt;
    }
    return (*measured - reference) / reference * 100.0;
}

std::vector<JudgedQuantity> judged_quantities(const Procedure &step, const Json &request,
                                              const Reading &r) {
    const auto ref = [&](const rn8209_api::Reference &reference) {
        // A reference absent from the request counts as 0, for which error_percent gives no error
        // figure.
        return number_at(request, reference.field).value_or(0.0);
    };
    const auto quantity = [&](const rn8209_api::Reference &reference,
                              std::optional<double> measured) {
        return JudgedQuantity{std::string(reference.quantity), std::string(reference.unit),
                              ref(reference), measured};
    };
    switch (judged_by(step)) {
        case JudgedBy::current_counts:
            return {};
        case JudgedBy::voltage_current:
            // The request holds no power here, so the reference is voltage times current, 220 * 5
            // = 1100. That holds only for a load at power factor 1.
            return {quantity(rn8209_api::kVoltageReference, r.voltage_v),
                    quantity(rn8209_api::kCurrentReference, r.current_a),
                    {std::string(rn8209_api::kPowerReference.quantity),
                     std::string(rn8209_api::kPowerReference.unit),
                     ref(rn8209_api::kVoltageReference) * ref(rn8209_api::kCurrentReference),
                     r.active_power_w}};
        case JudgedBy::active_power:
            return {quantity(rn8209_api::kPowerReference, r.active_power_w)};
        case JudgedBy::reactive_power:
            return {quantity(rn8209_api::kReactivePowerReference, r.reactive_power_var)};
    }
    return {};
}

// un and ib are the nominal voltage and the rated current; the step's load gives the current as a
// part of ib, with its lag in degrees.
std::string load_text(const Procedure &step, double un, double ib) {
    const std::string u = number_text(un) + " V";
    const rn8209_api::Load &load = step.load;
    if (load.current_of_ib == 0) {
        return "apply " + u + " with no current";
    }
    // With ib 5 and a part of 0.05 this reads "0.25 A (5 % of Ib)"; at exactly Ib the percentage
    // is left out.
    std::string current = number_text(ib * load.current_of_ib) + " A";
    if (load.current_of_ib != 1) {
        current += " (" + number_text(load.current_of_ib * 100) + " % of Ib)";
    }
    std::string angle;
    if (load.lag_degrees == 0) {
        angle = "PF 1";
    } else if (judged_by(step) == JudgedBy::active_power) {
        // A lag of 60 degrees reads "PF 0.5 inductive". Steps judged by something other than
        // active power get just the angle.
        angle = "PF " + number_text(std::cos(radians(load.lag_degrees))) +
                " inductive (current lagging " + number_text(load.lag_degrees) + " degrees)";
    } else {
        angle = "current lagging " + number_text(load.lag_degrees) + " degrees";
    }
    return "apply " + u + ", " + current + ", " + angle;
}

}  // namespace rn8209_ctl
