// rn8209ctl calibrate: one procedure with its references as options, or, in a terminal, a guided
// walk through the whole sequence. Both run in one calibration session of the daemon, which
// keeps the previous calibration unless the session reaches finish.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <set>

#include "tools/client/rn8209_client.h"
#include "tools/rn8209ctl/src/calibration_steps.h"
#include "tools/rn8209ctl/src/commands.h"
#include "tools/rn8209ctl/src/format.h"
#include "tools/rn8209ctl/src/terminal.h"
#include "tools/rn8209ctl/src/usage.h"

namespace rn8209_ctl {

using nlohmann::json;
using rn8209_client::Connection;
using rn8209_client::Error;
using rn8209_client::Failure;

namespace {

// Procedures write registers and pause between samples; a step takes seconds, finish longer.
constexpr auto kStepTimeout = std::chrono::seconds(180);

std::string number_text(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string signed_percent(std::optional<double> value) {
    if (!value) {
        return "n/a";
    }
    char text[48];
    std::snprintf(text, sizeof text, "%+.3f %%", *value);
    return text;
}

// Where the words for the operator go: standard output, or standard error while standard output
// carries the JSON report.
struct Report {
    bool as_json;
    int text_fd;
    void say(const std::string &text) const { put(text_fd, text); }
    void step_json(const json &line) const {
        if (as_json) {
            std::cout << line.dump() << "\n" << std::flush;
        }
    }
};

// One calibration session on one connection. Destroyed while open, it aborts, so the meter keeps
// the calibration it had at begin.
class Session {
  public:
    Session(Connection &daemon, const Report &out) : daemon_(daemon), out_(out) {}
    ~Session() {
        if (open_) {
            abort_quietly();
        }
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Runs one procedure; progress lines go to the operator. Returns the result.
    json run(const json &request) {
        json line = request;
        line["id"] = ++last_id_;
        const json done = daemon_.call_with_progress(
            line, [this](const std::string &text) { out_.say("    " + text + "\n"); },
            kStepTimeout);
        json result = done.contains("result") ? done["result"] : json::object();
        if (result.contains("params") && result["params"].is_object()) {
            params_ = result["params"];
        }
        return result;
    }

    json begin() {
        json result = run({{"cmd", "calibrate"}, {"procedure", "begin"}});
        open_ = true;
        return result;
    }
    json finish() {
        json result = run({{"cmd", "calibrate"}, {"procedure", "finish"}});
        open_ = false;
        return result;
    }
    // Sends abort and waits for its own answer, past whatever the running step still sends.
    void abort() {
        open_ = false;
        daemon_.stop_when(nullptr);
        daemon_.send({{"cmd", "calibrate"}, {"procedure", "abort"}, {"id", "abort"}});
        for (;;) {
            json line = daemon_.next(kStepTimeout);
            if (line.contains("id") && line["id"] == "abort" && !line.contains("progress")) {
                if (!line["ok"].get<bool>()) {
                    throw Error(Failure::answer,
                                "abort: " + line.value("message", std::string("refused")),
                                line.value("error", std::string("error")));
                }
                return;
            }
        }
    }

    const json &params() const { return params_; }

    // The registers judging STEP now, read through the daemon; empty when it cannot read them.
    json read_registers(const std::vector<std::string> &names) {
        json values = json::object();
        for (const std::string &name : names) {
            try {
                values[name] =
                    daemon_.call({{"cmd", "read"}, {"register", name}}).at("register").at("value");
            } catch (const Error &e) {
                if (e.kind() != Failure::answer) {
                    throw;
                }
                return json::object();
            }
        }
        return values;
    }

  private:
    void abort_quietly() {
        try {
            abort();
        } catch (const std::exception &) {
            // Closing the connection aborts the session as well.
        }
    }

    Connection &daemon_;
    const Report &out_;
    bool open_ = false;
    json params_ = json::object();
    int last_id_ = 0;
};

json reading_json(const Reading &r) {
    json out = json::object();
    const auto put_value = [&](const char *key, const auto &value) {
        out[key] = value ? json(*value) : json();
    };
    put_value("current_rms_counts", r.current_counts);
    put_value("voltage_v", r.voltage_v);
    put_value("current_a", r.current_a);
    put_value("active_power_w", r.active_power_w);
    put_value("reactive_power_var", r.reactive_power_var);
    return out;
}

std::string registers_text(const json &result) {
    std::string out;
    if (!result.contains("registers") || !result["registers"].is_object()) {
        return out;
    }
    for (const auto &[name, value] : result["registers"].items()) {
        out += out.empty() ? "" : ", ";
        out += name + " = " + register_hex(value, json());
    }
    return out;
}

// Runs STEP in SESSION with REQUEST: the readings before, the procedure, the readings after,
// and what that did, in words and as one JSON line.
void run_step(Session &s, const Report &out, const Procedure &step, const json &request,
              int channel, int pass) {
    const auto names = judging_registers(step, channel);
    const json raw_before = s.read_registers(names);
    const Reading before = convert(raw_before, s.params(), channel);
    const json result = s.run(request);
    const json raw_after = s.read_registers(names);
    const Reading after = convert(raw_after, s.params(), channel);

    std::string text = "  " + std::string(step.name) + ": " + registers_text(result) + "\n";
    json errors = json::object();
    if (step.judged == JudgedBy::current_counts) {
        if (before.current_counts && after.current_counts) {
            text += "    current RMS reading with no current: " +
                    std::to_string(*before.current_counts) + " counts before, " +
                    std::to_string(*after.current_counts) + " after\n";
        }
    }
    for (const JudgedQuantity &q : judged_quantities(step, request, before)) {
        const Reading &a = after;
        std::optional<double> measured_after;
        for (const JudgedQuantity &qa : judged_quantities(step, request, a)) {
            if (qa.label == q.label) {
                measured_after = qa.measured;
            }
        }
        const auto e_before = error_percent(q.measured, q.reference);
        const auto e_after = error_percent(measured_after, q.reference);
        const int decimals = q.unit == "A" ? 4 : (q.unit == "V" ? 2 : 1);
        text += "    " + q.label + ": reference " + number_text(q.reference, decimals) + " " +
                q.unit + ", meter " +
                (q.measured ? number_text(*q.measured, decimals) : std::string("n/a")) + " -> " +
                (measured_after ? number_text(*measured_after, decimals) : std::string("n/a")) +
                " " + q.unit + ", error " + signed_percent(e_before) + " -> " +
                signed_percent(e_after) + "\n";
        errors[q.label] = {{"before_percent", e_before ? json(*e_before) : json()},
                           {"after_percent", e_after ? json(*e_after) : json()}};
    }
    if (raw_after.empty() && !names.empty()) {
        text += "    (the daemon did not give the chip's readings during the calibration)\n";
    }
    out.say(text);
    json references = request;
    references.erase("cmd");
    references.erase("procedure");
    out.step_json({{"step", std::string(step.name)},
                   {"pass", pass},
                   {"references", references},
                   {"result", result},
                   {"before", reading_json(before)},
                   {"after", reading_json(after)},
                   {"errors", errors}});
}

// The procedures of a script (the command line's, then one per line of standard input) in one
// session. The session starts from a cleared calibration, so it is stored only when the steps
// made a usable one; otherwise it is aborted and the meter keeps its calibration.
void run_script(Connection &daemon, const Report &out, const CalibrateOptions &first,
                bool read_stdin) {
    Session s(daemon, out);
    const json begun = s.begin();
    out.step_json({{"step", "begin"}, {"result", begun}});
    out.say("calibration session open\n");
    std::set<std::string_view> done;
    const auto run_one = [&](const CalibrateOptions &given) {
        const Procedure *step = find_procedure(*given.procedure);
        if (!step) {
            throw UsageError(unknown_procedure(*given.procedure));
        }
        if (step->needs_power_coefficient && !done.count("config_param")) {
            throw UsageError("calibrate: " + std::string(step->name) +
                             " needs config_param earlier in the same session (a session "
                             "starts from a cleared calibration)");
        }
        const json request = procedure_request(*step, given);
        const int pass = done.count(step->name) ? 2 : 1;
        run_step(s, out, *step, request, channel_of(given), pass);
        done.insert(step->name);
    };
    bool store = true;
    if (first.procedure) {
        run_one(first);
    }
    if (read_stdin) {
        for (;;) {
            const auto line = ask(out.text_fd, "");
            if (!line) {
                break;
            }
            const CalibrateOptions given = parse_step_line(*line);
            if (!given.procedure) {
                continue;  // a blank line or a comment
            }
            if (*given.procedure == "finish") {
                break;
            }
            if (*given.procedure == "abort") {
                store = false;
                break;
            }
            run_one(given);
        }
    }
    const bool usable = done.count("config_param") &&
                        (done.count("active_power_gain") || done.count("conversion_coefficient"));
    if (!store || !usable) {
        s.abort();
        out.step_json({{"step", "abort"}});
        out.say(store ? "nothing stored: these steps alone make no usable calibration (it needs "
                        "config_param and active_power_gain); the meter keeps its previous "
                        "calibration\n"
                      : "calibration aborted: the meter keeps its previous calibration\n");
        return;
    }
    const json finished = s.finish();
    out.step_json({{"step", "finish"}, {"result", finished}});
    out.say("calibration stored\n");
}

// Asks until the operator types a number in [LOW, HIGH] or takes the default with Enter.
double ask_number(const Report &out, const std::string &question, std::optional<double> fallback,
                  double low, double high) {
    for (;;) {
        std::string prompt = "  " + question;
        if (fallback) {
            char text[48];
            std::snprintf(text, sizeof text, " [%.6g]", *fallback);
            prompt += text;
        }
        prompt += ": ";
        const auto answer = ask(out.text_fd, prompt);
        if (!answer) {
            throw Interrupted{};
        }
        if (answer->empty() && fallback) {
            return *fallback;
        }
        try {
            return parse_number(*answer, "the answer", low, high);
        } catch (const UsageError &e) {
            out.say("  " + std::string(e.what()) + "\n");
        }
    }
}

bool ask_yes(const Report &out, const std::string &question) {
    for (;;) {
        const auto answer = ask(out.text_fd, "  " + question + " [Y/n]: ");
        if (!answer) {
            throw Interrupted{};
        }
        if (answer->empty() || *answer == "y" || *answer == "Y" || *answer == "yes") {
            return true;
        }
        if (*answer == "n" || *answer == "N" || *answer == "no") {
            return false;
        }
    }
}

void wait_for_enter(const Report &out, const std::string &what) {
    if (!ask(out.text_fd, "  " + what + ", then press Enter ")) {
        throw Interrupted{};
    }
}

std::optional<double> option_number(const std::optional<std::string> &text, const std::string &what,
                                    double low, double high) {
    if (!text) {
        return std::nullopt;
    }
    return parse_number(*text, what, low, high);
}

// The readings of the meter at the end against the nominal operating point.
void show_check(const Report &out, const json &snapshot, double un, double ib) {
    const auto line = [&](const char *label, const char *key, double reference, const char *unit,
                          int decimals) {
        const json &v = snapshot.contains(key) ? snapshot[key] : json();
        const auto e = error_percent(
            v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt, reference);
        out.say("    " + std::string(label) + " " + with_unit(v, decimals, unit) + " (" +
                signed_percent(e) + " of " + number_text(reference, decimals) + " " + unit + ")\n");
    };
    out.say("  the meter now reads (" + state_text(snapshot) + "):\n");
    line("voltage", "voltage_v", un, "V", 2);
    line("current", "current_a", ib, "A", 4);
    line("active power", "active_power_w", un * ib, "W", 1);
}

// The first snapshot of a full rotation after the calibration, from the daemon's watch stream.
json snapshot_after_restart(const std::string &socket) {
    Connection watcher(socket);
    watcher.stop_when(&stop_requested);
    watcher.send({{"cmd", "watch"}});
    watcher.next_ok(std::chrono::seconds(30));  // the snapshot published before the restart
    for (int i = 0; i < 10; ++i) {
        json snapshot = watcher.next_ok(std::chrono::seconds(30)).at("snapshot");
        if (snapshot.value("state", json::object()).value("code", -1) == 4) {
            return snapshot;
        }
    }
    return watcher.next_ok(std::chrono::seconds(30)).at("snapshot");
}

void run_guided(Connection &daemon, const Report &out, const GlobalOptions &options,
                const CalibrateOptions &given) {
    const int channel = channel_of(given);
    const char side = channel == 0 ? 'A' : 'B';
    out.say("Guided calibration of the meter at " + options.socket + ", channel " + side +
            ".\nEach step says what load to apply and asks for the reference instrument's "
            "readings (Enter takes the value in brackets).\nCtrl-C at any time leaves the meter "
            "on its previous calibration.\n\n");
    Session s(daemon, out);
    const json begun = s.begin();
    out.step_json({{"step", "begin"}, {"result", begun}});

    const double un =
        ask_number(out, "nominal voltage Un in V",
                   option_number(given.voltage, "--voltage", 1, 1e6).value_or(220), 1, 1e6);
    const double ib =
        ask_number(out, "base current Ib in A",
                   option_number(given.current, "--current", 0.001, 1e6).value_or(5), 0.001, 1e6);
    const double rated = ask_number(out, "rated current of the meter in A (whole amperes)",
                                    option_number(given.rated_current, "--rated-current", 1, 65535)
                                        .value_or(std::max(1.0, std::floor(ib))),
                                    1, 65535);
    const double pulses =
        ask_number(out, "meter constant in pulses per kWh",
                   option_number(given.pulses_per_kwh, "--pulses-per-kwh", 1, 65535), 1, 65535);

    const auto &all = procedures();
    const auto step_named = [&](std::string_view name) -> const Procedure & {
        return *find_procedure(name);
    };
    const auto header = [&](int number, const Procedure &step, int pass) {
        out.say("\nStep " + std::to_string(number) + (pass > 1 ? " (second pass)" : "") + ": " +
                std::string(step.title) + "\n");
    };
    const auto request_of = [&](const Procedure &step) {
        json request = {{"cmd", "calibrate"}, {"procedure", std::string(step.name)}};
        if (step.name != "config_param") {
            request["channel"] = channel;
        }
        return request;
    };

    // Configuration and RMS offsets: voltage on, no current.
    int number = 0;
    {
        const Procedure &step = step_named("config_param");
        header(++number, step, 1);
        wait_for_enter(out, load_text(step, un, ib));
        json request = request_of(step);
        request["rated_current_a"] = std::floor(rated);
        request["pulses_per_kwh"] = static_cast<std::int64_t>(std::lround(pulses));
        run_step(s, out, step, request, channel, 1);
        const Procedure &offset = step_named("effective_value");
        header(++number, offset, 1);
        out.say("  same load: " + load_text(offset, un, ib) + "\n");
        run_step(s, out, offset, request_of(offset), channel, 1);
    }
    // Gain and coefficients at Un, Ib, PF 1.
    double v_ref = un;
    double i_ref = ib;
    {
        const Procedure &step = step_named("active_power_gain");
        header(++number, step, 1);
        wait_for_enter(out, load_text(step, un, ib));
        v_ref = ask_number(out, "reference voltage in V", un, 1e-3, 1e6);
        i_ref = ask_number(out, "reference current in A", ib, 1e-6, 1e6);
        json request = request_of(step);
        request["voltage_v"] = v_ref;
        request["current_a"] = i_ref;
        run_step(s, out, step, request, channel, 1);
        const Procedure &coefficients = step_named("conversion_coefficient");
        header(++number, coefficients, 1);
        out.say("  same load and references\n");
        json again = request_of(coefficients);
        again["voltage_v"] = v_ref;
        again["current_a"] = i_ref;
        run_step(s, out, coefficients, again, channel, 1);
    }
    // Phase and offsets, then the second pass that refines them.
    const auto phase_and_offsets = [&](int pass) {
        for (const Procedure &step : all) {
            if (step.judged != JudgedBy::active_power && step.judged != JudgedBy::reactive_power) {
                continue;
            }
            header(++number, step, pass);
            wait_for_enter(out, load_text(step, un, ib));
            json request = request_of(step);
            const bool small = step.name.find("offset") != std::string_view::npos;
            const double current = small ? ib * 0.05 : ib;
            if (step.judged == JudgedBy::active_power) {
                const double expected = un * current * (small ? 1.0 : 0.5);
                request["power_w"] =
                    ask_number(out, "reference active power in W", expected, 1e-6, 1e7);
            } else {
                const double expected = un * current * 0.5;
                request["reactive_power_var"] =
                    ask_number(out, "reference reactive power in var", expected, 1e-6, 1e7);
            }
            run_step(s, out, step, request, channel, pass);
        }
    };
    phase_and_offsets(1);
    out.say("\n");
    if (ask_yes(out, "run the second pass of phase and offsets (refines the corrections)?")) {
        phase_and_offsets(2);
    }

    out.say("\n");
    if (!ask_yes(out, "store this calibration?")) {
        s.abort();
        out.say("calibration discarded: the meter keeps its previous calibration\n");
        out.step_json({{"step", "abort"}});
        return;
    }
    const json finished = s.finish();
    out.step_json({{"step", "finish"}, {"result", finished}});
    out.say("calibration stored (" + state_text(finished) + ")\n\nCheck:\n");
    wait_for_enter(out, "apply " + number_text(un, 0) + " V, " + number_text(ib, 3) + " A, PF 1");
    const json snapshot = snapshot_after_restart(options.socket);
    show_check(out, snapshot, un, ib);
    out.step_json({{"step", "check"}, {"snapshot", snapshot}});
}

}  // namespace

void run_calibrate(const GlobalOptions &options, const CalibrateOptions &given) {
    if (given.procedure && !find_procedure(*given.procedure)) {
        throw UsageError(unknown_procedure(*given.procedure));
    }
    const Report out{options.json, options.json ? STDERR_FILENO : STDOUT_FILENO};
    const bool guided = !given.procedure && is_terminal(STDIN_FILENO);
    if (given.procedure) {
        const Procedure &step = *find_procedure(*given.procedure);
        procedure_request(step, given);  // every reference there and well-formed, before connecting
        if (step.needs_power_coefficient) {
            throw UsageError("calibrate: " + std::string(step.name) +
                             " needs config_param earlier in the same session (a session "
                             "starts from a cleared calibration); give the steps one per line "
                             "on standard input, or run rn8209ctl calibrate in a terminal");
        }
    }
    channel_of(given);

    Connection daemon(options.socket);
    catch_stop_signals();
    daemon.stop_when(&stop_requested);
    try {
        if (guided) {
            run_guided(daemon, out, options, given);
        } else {
            run_script(daemon, out, given, !given.procedure);
        }
    } catch (const Interrupted &) {
        throw Error(Failure::interrupted,
                    "calibration interrupted: the meter keeps its previous calibration");
    } catch (const UsageError &e) {
        throw UsageError(std::string(e.what()) +
                         " (calibration aborted: the meter keeps its previous calibration)");
    } catch (const Error &e) {
        if (e.kind() == Failure::interrupted) {
            throw Error(Failure::interrupted,
                        "calibration interrupted: the meter keeps its previous calibration");
        }
        if (e.kind() == Failure::answer) {
            throw Error(Failure::answer,
                        std::string(e.what()) +
                            " (calibration aborted: the meter keeps its previous calibration)",
                        e.code());
        }
        throw;
    }
}

}  // namespace rn8209_ctl
