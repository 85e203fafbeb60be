// The procedures of the calibration sequence as rn8209ctl offers them.
#include "tools/rn8209ctl/src/calibration_steps.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "tools/rn8209ctl/src/usage.h"

namespace rn8209_ctl {

using nlohmann::json;

namespace {

constexpr Reference kRatedCurrentRef{"--rated-current", "rated_current_a", "rated current", "A"};
constexpr Reference kPulsesRef{"--pulses-per-kwh", "pulses_per_kwh", "meter constant",
                               "pulses/kWh"};
constexpr Reference kVoltageRef{"--voltage", "voltage_v", "voltage", "V"};
constexpr Reference kCurrentRef{"--current", "current_a", "current", "A"};
constexpr Reference kPowerRef{"--power", "power_w", "active power", "W"};
constexpr Reference kReactiveRef{"--reactive-power", "reactive_power_var", "reactive power", "var"};

const std::optional<std::string> &option_text(const CalibrateOptions &options,
                                              const Reference &ref) {
    if (&ref == &kRatedCurrentRef) {
        return options.rated_current;
    }
    if (&ref == &kPulsesRef) {
        return options.pulses_per_kwh;
    }
    if (&ref == &kVoltageRef) {
        return options.voltage;
    }
    if (&ref == &kCurrentRef) {
        return options.current;
    }
    if (&ref == &kPowerRef) {
        return options.power;
    }
    return options.reactive_power;
}

std::optional<double> number_at(const json &object, const char *key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_number()) {
        return std::nullopt;
    }
    return object[key].get<double>();
}

std::optional<std::uint32_t> raw_at(const json &values, const std::string &name) {
    if (!values.is_object() || !values.contains(name)) {
        return std::nullopt;
    }
    const json &v = values[name];
    if (!v.is_number_unsigned() && !v.is_number_integer()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
}

// An RMS register: 24 bits, a reading with bit 23 set counts as 0.
std::optional<double> rms_value(std::optional<std::uint32_t> raw) {
    if (!raw) {
        return std::nullopt;
    }
    return (*raw & 0x800000u) ? 0.0 : static_cast<double>(*raw);
}

std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

const std::vector<Procedure> &procedures() {
    // name, title, references, judged by, needs the power coefficient
    // clang-format off
    static const std::vector<Procedure> kTable = {
        {"config_param", "pulse constant, start thresholds and current RMS offsets",
         {&kRatedCurrentRef, &kPulsesRef}, JudgedBy::current_counts, false},
        {"effective_value", "current RMS offset", {}, JudgedBy::current_counts, false},
        {"active_power_gain", "active-power gain and conversion coefficients",
         {&kVoltageRef, &kCurrentRef}, JudgedBy::voltage_current, true},
        {"conversion_coefficient", "voltage and current conversion coefficients",
         {&kVoltageRef, &kCurrentRef}, JudgedBy::voltage_current, false},
        {"active_power_phase", "active-power phase", {&kPowerRef}, JudgedBy::active_power, true},
        {"reactive_power_phase", "reactive-power phase", {&kReactiveRef},
         JudgedBy::reactive_power, true},
        {"active_power_offset", "active-power offset", {&kPowerRef}, JudgedBy::active_power,
         true},
        {"reactive_power_offset", "reactive-power offset", {&kReactiveRef},
         JudgedBy::reactive_power, true},
    };
    // clang-format on
    return kTable;
}

const Procedure *find_procedure(std::string_view name) {
    std::string wanted(name);
    std::replace(wanted.begin(), wanted.end(), '-', '_');
    for (const Procedure &step : procedures()) {
        if (step.name == wanted) {
            return &step;
        }
    }
    return nullptr;
}

std::string unknown_procedure(std::string_view name) {
    std::string list;
    for (const Procedure &step : procedures()) {
        list += (list.empty() ? "" : ", ") + std::string(step.name);
    }
    return "calibrate: no procedure '" + std::string(name) + "' (" + list + ")";
}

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
    if (words.empty() || words[0][0] == '#') {
        return options;
    }
    options.procedure = words[0];
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string name = words[i];
        std::optional<std::string> value;
        if (const auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        } else if (i + 1 < words.size()) {
            value = words[++i];
        }
        std::optional<std::string> *field = nullptr;
        if (name == "--channel") {
            field = &options.channel;
        } else if (name == "--rated-current") {
            field = &options.rated_current;
        } else if (name == "--pulses-per-kwh") {
            field = &options.pulses_per_kwh;
        } else if (name == "--voltage") {
            field = &options.voltage;
        } else if (name == "--current") {
            field = &options.current;
        } else if (name == "--power") {
            field = &options.power;
        } else if (name == "--reactive-power") {
            field = &options.reactive_power;
        } else {
            throw UsageError("calibrate: unknown option '" + name + "' in the step '" +
                             std::string(line) + "'");
        }
        if (!value) {
            throw UsageError("calibrate: " + name + " needs a value");
        }
        *field = value;
    }
    return options;
}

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

json procedure_request(const Procedure &step, const CalibrateOptions &options) {
    json request = {{"cmd", "calibrate"}, {"procedure", std::string(step.name)}};
    if (step.name != "config_param") {
        request["channel"] = channel_of(options);
    }
    for (const Reference *ref : step.needs) {
        const auto &text = option_text(options, *ref);
        const std::string option(ref->option);
        if (!text) {
            throw UsageError("calibrate needs " + option);
        }
        if (ref == &kPulsesRef) {
            request[std::string(ref->field)] = parse_unsigned(*text, option, 1, 65535);
        } else if (ref == &kRatedCurrentRef) {
            request[std::string(ref->field)] = parse_number(*text, option, 1, 65535);
        } else {
            const double value = parse_number(*text, option, 0, 1e6);
            if (value <= 0) {
                throw UsageError(option + " must be above 0, not '" + *text + "'");
            }
            request[std::string(ref->field)] = value;
        }
    }
    return request;
}

std::vector<std::string> judging_registers(const Procedure &step, int channel) {
    const std::string side = channel == 0 ? "_A" : "_B";
    switch (step.judged) {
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

Reading convert(const json &values, const json &params, int channel) {
    const std::string side = channel == 0 ? "_A" : "_B";
    const auto voltage_raw = rms_value(raw_at(values, "VOLTAGE_RMS"));
    const auto current_raw = rms_value(raw_at(values, "CURRENT_RMS" + side));
    const auto active_raw = raw_at(values, "ACTIVE_POWER" + side);
    const auto reactive_raw = raw_at(values, "REACTIVE_POWER");
    const auto vc = number_at(params, "voltage_coefficient");
    const auto ic =
        number_at(params, channel == 0 ? "current_coefficient_a" : "current_coefficient_b");
    const auto k = number_at(params, "power_coefficient");

    Reading r;
    if (current_raw) {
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
        r.active_power_w = static_cast<double>(static_cast<std::int32_t>(*active_raw)) * *k;
    }
    if (reactive_raw && k) {
        r.reactive_power_var = static_cast<double>(static_cast<std::int32_t>(*reactive_raw)) * *k;
    }
    return r;
}

std::optional<double> error_percent(std::optional<double> measured, double reference) {
    if (!measured || reference == 0) {
        return std::nullopt;
    }
    return (*measured - reference) / reference * 100.0;
}

std::vector<JudgedQuantity> judged_quantities(const Procedure &step, const json &request,
                                              const Reading &r) {
    const auto ref = [&](const char *key) { return number_at(request, key).value_or(0.0); };
    switch (step.judged) {
        case JudgedBy::current_counts:
            return {};
        case JudgedBy::voltage_current:
            return {{"voltage", "V", ref("voltage_v"), r.voltage_v},
                    {"current", "A", ref("current_a"), r.current_a},
                    {"active power", "W", ref("voltage_v") * ref("current_a"), r.active_power_w}};
        case JudgedBy::active_power:
            return {{"active power", "W", ref("power_w"), r.active_power_w}};
        case JudgedBy::reactive_power:
            return {{"reactive power", "var", ref("reactive_power_var"), r.reactive_power_var}};
    }
    return {};
}

std::string load_text(const Procedure &step, double un, double ib) {
    const std::string u = number_text(un) + " V";
    const std::string small = number_text(ib * 0.05) + " A (5 % of Ib)";
    if (step.name == "config_param" || step.name == "effective_value") {
        return "apply " + u + " with no current";
    }
    if (step.name == "active_power_gain" || step.name == "conversion_coefficient") {
        return "apply " + u + ", " + number_text(ib) + " A, PF 1";
    }
    if (step.name == "active_power_phase") {
        return "apply " + u + ", " + number_text(ib) +
               " A, PF 0.5 inductive (current lagging 60 degrees)";
    }
    if (step.name == "reactive_power_phase") {
        return "apply " + u + ", " + number_text(ib) + " A, current lagging 30 degrees";
    }
    if (step.name == "active_power_offset") {
        return "apply " + u + ", " + small + ", PF 1";
    }
    return "apply " + u + ", " + small + ", current lagging 30 degrees";
}

}  // namespace rn8209_ctl
