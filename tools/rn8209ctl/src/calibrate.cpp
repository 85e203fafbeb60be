// rn8209ctl calibrate: one procedure with its references as options, or, in a terminal, a guided
// walk through the whole sequence. Both run in one calibration session of the daemon, which
// keeps the previous calibration unless the session reaches finish.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <vector>

#include "api/calibration.h"
#include "api/commands.h"
#include "api/snapshot.h"
#include "tools/client/rn8209_client.h"
#include "tools/rn8209ctl/src/calibration_steps.h"
#include "tools/rn8209ctl/src/commands.h"
#include "tools/rn8209ctl/src/format.h"
#include "tools/rn8209ctl/src/terminal.h"
#include "tools/rn8209ctl/src/usage.h"

namespace rn8209_ctl {

using rn8209_api::Json;
using rn8209_client::Connection;
using rn8209_client::Error;
using rn8209_client::Failure;

namespace {

// Procedures write registers and pause between samples; a step takes seconds, finish longer.
// The longest silence between two of a step's lines that is still a daemon at work.
constexpr auto kStepTimeout = std::chrono::seconds(180);
// How often a terminal's count of a step's seconds moves on.
constexpr auto kTick = std::chrono::seconds(1);

// Fixed decimals: 2.5 with three decimals gives "2.500". snprintf cuts a text longer than 47
// characters instead of writing past the buffer.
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
    bool live;  // the words go to a terminal: a running step shows its seconds
    void say(const std::string &text) const { put(text_fd, text); }
    // Without --json the line is dropped. Each line is flushed, so that a program reading a pipe
    // sees a step when it ends and not when the whole calibration does.
    void step_json(const Json &line) const {
        if (as_json) {
            std::cout << rn8209_api::dump(line) << "\n" << std::flush;
        }
    }
};

// A request of the calibration session's own step (begin, finish, abort).
Json session_request(std::string_view procedure) {
    // The guided walk's request_of starts from this as well and adds the channel and references to
    // it.
    Json request = rn8209_api::request(rn8209_api::kCalibrateCommand);
    request[rn8209_api::kProcedureField.name] = procedure;
    return request;
}

// One calibration session on one connection. Destroyed while open, it aborts, so the meter keeps
// the calibration it had at begin.
class Session {
  public:
    // Keeps references only: the connection and the report must outlive the session.
    Session(Connection &daemon, const Report &out) : daemon_(daemon), out_(out) {}
    // This is how every failure ends the session: an exception in run_script or run_guided unwinds
    // through here while open_ is still set. After a successful finish, or any call of abort,
    // open_ is clear and nothing more is sent.
    ~Session() {
        if (open_) {
            abort_quietly();
        }
    }
    // A copy would send a second abort for the same session from its own destructor.
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Runs one procedure; progress lines go to the operator, and in a terminal a line that
    // counts the seconds the step has run. Returns the result.
    Json run(const Json &request) {
        // The request is copied and numbered from 1 upwards. These ids are numbers and abort's is
        // a text, so abort can tell its own answer from the lines of a step still running.
        Json line = request;
        line[rn8209_api::kIdKey] = ++last_id_;
        daemon_.send(line);
        // Two clocks run here: started feeds the seconds shown to the operator, last_line measures
        // the daemon's silence.
        const auto started = std::chrono::steady_clock::now();
        auto last_line = started;
        bool ticking = false;
        // Returns to the start of the line and erases it. It must run before anything else is
        // written, or the new text would follow the seconds on the same line.
        const auto clear_tick = [&] {
            if (ticking) {
                out_.say("\r\033[K");
                ticking = false;
            }
        };
        for (;;) {
            Json answer;
            try {
                // Waits one tick at a time, so a timeout here only means that no line came within
                // the last second. The real limit is checked below.
                answer = daemon_.next_ok(kTick);
            } catch (const Error &e) {
                // Anything other than a timeout, such as a refusal or a stop request, ends the
                // step and goes to the caller.
                if (e.kind() != Failure::timeout) {
                    clear_tick();
                    throw;
                }
                const auto now = std::chrono::steady_clock::now();
                // Counted from the last line and not from the start: a step may run for ten
                // minutes as long as no two of its lines are more than 180 s apart.
                if (now - last_line > kStepTimeout) {
                    clear_tick();
                    throw Error(Failure::timeout, "no answer from the daemon at " +
                                                      daemon_.socket_path() + " within " +
                                                      std::to_string(kStepTimeout.count()) + " s");
                }
                if (out_.live) {
                    const auto seconds =
                        std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
                    out_.say("\r\033[K    ... " + std::to_string(seconds) + " s");
                    ticking = true;
                }
                continue;
            }
            last_line = std::chrono::steady_clock::now();
            clear_tick();
            const Json *progress = rn8209_api::member(answer, rn8209_api::kProgressKey);
            // Only a line with progress and without the done key is an intermediate one. A line
            // that carries both is taken as the result, and the loop ends.
            if (progress != nullptr &&
                rn8209_api::member(answer, rn8209_api::kDoneKey) == nullptr) {
                out_.say("    " + rn8209_api::text(progress, rn8209_api::dump(*progress)) + "\n");
                continue;
            }
            // An answer without the calibrate member still ends the step, as an empty object, so
            // callers can look up members without a null check.
            const Json *found = rn8209_api::member(answer, rn8209_api::kCalibrateCommand.answer);
            Json result = found != nullptr ? *found : Json::object();
            if (const Json *params = rn8209_api::member(result, "params");
                params != nullptr && params->is_object()) {
                // Replaced only when a result brings params; other results leave the last ones in
                // force. run_step relies on this: it converts the readings before a step with the
                // old params and those after it with the new ones.
                params_ = *params;
            }
            return result;
        }
    }

    Json begin() {
        // open_ is set only once the daemon has accepted begin. When it refuses, run throws and
        // there is no session for the destructor to abort.
        Json result = run(session_request(rn8209_api::kBeginProcedure));
        open_ = true;
        return result;
    }
    Json finish() {
        // open_ stays set until finish has succeeded; if it throws, the destructor still sends
        // abort.
        Json result = run(session_request(rn8209_api::kFinishProcedure));
        open_ = false;
        return result;
    }
    // Sends abort and waits for its own answer, past whatever the running step still sends.
    void abort() {
        // Cleared before anything can throw, so that a failing abort is not sent again by the
        // destructor.
        open_ = false;
        // Abort also runs after a stop signal. The connection must no longer heed that signal
        // here, or the wait for abort's answer would be cut short as well.
        daemon_.stop_when(nullptr);
        Json request = session_request(rn8209_api::kAbortProcedure);
        request[rn8209_api::kIdKey] = rn8209_api::kAbortProcedure;
        daemon_.send(request);
        for (;;) {
            // The plain next is used and not next_ok: a line of the step being cut short may
            // report a failure, which must not be taken for abort's own answer.
            Json line = daemon_.next(kStepTimeout);
            const Json *id = rn8209_api::member(line, rn8209_api::kIdKey);
            // Lines with another id or none belong to the earlier step and are skipped, and so is
            // progress sent under abort's own id.
            if (id != nullptr && *id == rn8209_api::kAbortProcedure &&
                rn8209_api::member(line, rn8209_api::kProgressKey) == nullptr) {
                // A refusal is thrown as an answer failure with the daemon's message and error
                // code. abort_quietly swallows it, a direct caller sees it.
                if (!daemon_.member(line, rn8209_api::kOkKey).get<bool>()) {
                    throw Error(
                        Failure::answer,
                        "abort: " +
                            rn8209_api::text(rn8209_api::member(line, rn8209_api::kMessageKey),
                                             "refused"),
                        rn8209_api::text(rn8209_api::member(line, rn8209_api::kErrorKey), "error"));
                }
                return;
            }
        }
    }

    // An empty object until a step's result has brought params.
    const Json &params() const { return params_; }

    // The registers judging STEP now, read through the daemon; empty when it cannot read them.
    Json read_registers(const std::vector<std::string> &names) {
        // All or nothing: if the daemon refuses one register, the values already read are dropped
        // and the object is empty, which run_step uses to tell the operator that the readings are
        // missing. A lost connection or a stop request is thrown on.
        Json values = Json::object();
        for (const std::string &name : names) {
            try {
                Json request = rn8209_api::request(rn8209_api::kReadCommand);
                request[rn8209_api::kRegisterField.name] = name;
                const auto row = daemon_.read<rn8209_api::RegisterRow>(
                    daemon_.call(request), rn8209_api::kReadCommand.answer);
                // A row without a value is kept as null, so the register still counts as read and
                // the object does not become empty.
                values[name] = row.value ? Json(*row.value) : Json();
            } catch (const Error &e) {
                if (e.kind() != Failure::answer) {
                    throw;
                }
                return Json::object();
            }
        }
        return values;
    }

    // The register NAME as the chip reads it now; nothing when the daemon cannot read it.
    std::optional<rn8209_api::RegisterRow> read_row(const std::string &name) {
        // Like read_registers, takes only the daemon's refusal as "no row"; every other failure
        // ends the calibration.
        try {
            Json request = rn8209_api::request(rn8209_api::kReadCommand);
            request[rn8209_api::kRegisterField.name] = name;
            return daemon_.read<rn8209_api::RegisterRow>(daemon_.call(request),
                                                         rn8209_api::kReadCommand.answer);
        } catch (const Error &e) {
            if (e.kind() != Failure::answer) {
                throw;
            }
            return std::nullopt;
        }
    }

  private:
    // Called from the destructor, often while another exception is already under way; one that
    // escaped here would terminate the program.
    void abort_quietly() {
        try {
            abort();
        } catch (const std::exception &) {
            // Closing the connection aborts the session as well.
        }
    }

    Connection &daemon_;
    const Report &out_;
    // True from an accepted begin until finish succeeds or abort is called; the destructor acts on
    // it.
    bool open_ = false;
    Json params_ = Json::object();
    // Raised before use, so the first request has id 1.
    int last_id_ = 0;
};

// A quantity without a reading becomes null instead of being left out, so each JSON line has the
// same five keys before and after a step.
Json reading_json(const Reading &r) {
    Json out = Json::object();
    const auto put_value = [&](std::string_view key, const auto &value) {
        out[key] = value ? Json(*value) : Json();
    };
    using rn8209_api::measured_key;
    using rn8209_api::Snapshot;
    put_value("current_rms_counts", r.current_counts);
    put_value(measured_key(&Snapshot::voltage_v), r.voltage_v);
    put_value(measured_key(&Snapshot::current_a), r.current_a);
    put_value(measured_key(&Snapshot::active_power_w), r.active_power_w);
    put_value(measured_key(&Snapshot::reactive_power_var), r.reactive_power_var);
    return out;
}

// The registers a step wrote, as the chip reads them back now: "ACTIVE_POWER_GAIN_A = 0xFFFC
// (-4)"; the result's values where the chip gives no row.
std::string registers_text(Session &s, const Json &result) {
    std::string out;
    const Json *registers = rn8209_api::member(result, "registers");
    if (registers == nullptr || !registers->is_object()) {
        return out;
    }
    // Each register costs one more request to the daemon, made after the step, so the text shows
    // what the chip holds and not merely what the result says was written.
    for (const auto &[name, value] : registers->items()) {
        out += out.empty() ? "" : ", ";
        const std::optional<rn8209_api::RegisterRow> row = s.read_row(name);
        out += name + " = " +
               (row ? register_value_text(*row)
                    : register_hex(value.is_number_unsigned()
                                       ? std::optional<uint64_t>(value.get<uint64_t>())
                                       : std::nullopt,
                                   0));
    }
    return out;
}

// What a step did, as the guided walk judges it.
struct StepReport {
    std::optional<std::string> deferred;  // why its register was left for the second pass
    // A size without sign: errors of -0.8 % and +0.5 % give 0.8. Stays 0 when no error could be
    // worked out.
    double worst_error_percent = 0;       // the largest error after the step
    Reading after;
};

// Runs STEP in SESSION with REQUEST: the readings before, the procedure, the readings after,
// and what that did, in words and as one JSON line.
StepReport run_step(Session &s, const Report &out, const Procedure &step, const Json &request,
                    int channel, int pass) {
    // The order matters: the registers are read and converted with the params in force before the
    // step, then the step runs and may bring new params, and only then is the second reading taken
    // and converted.
    const auto names = judging_registers(step, channel);
    const Json raw_before = s.read_registers(names);
    const Reading before = convert(raw_before, s.params(), channel);
    const Json result = s.run(request);
    const Json raw_after = s.read_registers(names);
    StepReport report;
    report.after = convert(raw_after, s.params(), channel);
    const Reading &after = report.after;

    std::string text = "  " + std::string(step.name) + ": " + registers_text(s, result) + "\n";
    // The procedure succeeded but left its register alone because the value it needs does not fit.
    // A missing "needed" prints as nan, missing bounds as 0.
    if (const Json *deferred = rn8209_api::member(result, rn8209_api::kDeferredKey)) {
        char why[160];
        std::snprintf(why, sizeof why, "%s would need %.0f, outside %.0f to %.0f",
                      rn8209_api::text(rn8209_api::member(*deferred, "register"), "?").c_str(),
                      rn8209_api::number(rn8209_api::member(*deferred, "needed")).value_or(NAN),
                      rn8209_api::number(rn8209_api::member(*deferred, "minimum")).value_or(0),
                      rn8209_api::number(rn8209_api::member(*deferred, "maximum")).value_or(0));
        report.deferred = why;
        text += "    left uncorrected: " + *report.deferred +
                ", which one pass cannot tell from the other errors; the second pass measures "
                "it again with the other corrections in place\n";
    }
    Json errors = Json::object();
    // Such a step has no reference to compare with. The counts before and after are shown instead,
    // and only when both readings are there.
    if (judged_by(step) == JudgedBy::current_counts) {
        if (before.current_counts && after.current_counts) {
            text += "    current RMS reading with no current: " +
                    std::to_string(*before.current_counts) + " counts before, " +
                    std::to_string(*after.current_counts) + " after\n";
        }
    }
    // Goes through the quantities judged before the step and finds each one's reading after it by
    // its label. Without a match the later value and error show as "n/a".
    for (const JudgedQuantity &q : judged_quantities(step, request, before)) {
        std::optional<double> measured_after;
        for (const JudgedQuantity &qa : judged_quantities(step, request, after)) {
            if (qa.label == q.label) {
                measured_after = qa.measured;
            }
        }
        // Both errors are taken against the same reference, so their difference is the effect of
        // the step and not of a changed load.
        const auto e_before = error_percent(q.measured, q.reference);
        const auto e_after = error_percent(measured_after, q.reference);
        if (e_after) {
            report.worst_error_percent = std::max(report.worst_error_percent, std::fabs(*e_after));
        }
        // Four decimals for amperes, two for volts, one for anything else: 5 A shows as "5.0000",
        // 220 V as "220.00", 1100 W as "1100.0".
        const int decimals = q.unit == "A" ? 4 : (q.unit == "V" ? 2 : 1);
        text += "    " + q.label + ": reference " + number_text(q.reference, decimals) + " " +
                q.unit + ", meter " +
                (q.measured ? number_text(*q.measured, decimals) : std::string("n/a")) + " -> " +
                (measured_after ? number_text(*measured_after, decimals) : std::string("n/a")) +
                " " + q.unit + ", error " + signed_percent(e_before) + " -> " +
                signed_percent(e_after) + "\n";
        errors[q.label] = {{"before_percent", e_before ? Json(*e_before) : Json()},
                           {"after_percent", e_after ? Json(*e_after) : Json()}};
    }
    // Tells refused readings from a step that has no registers to judge it by. The step itself has
    // still run.
    if (raw_after.empty() && !names.empty()) {
        text += "    (the daemon did not give the chip's readings during the calibration)\n";
    }
    out.say(text);
    // Command and procedure are taken out, as the JSON line names the step on its own; what is
    // left is what the request asked for, such as references and channel.
    Json references = request;
    references.erase(rn8209_api::kCommandKey);
    references.erase(rn8209_api::kProcedureField.name);
    out.step_json({{"step", std::string(step.name)},
                   {"pass", pass},
                   {"references", references},
                   {"result", result},
                   {"before", reading_json(before)},
                   {"after", reading_json(after)},
                   {"errors", errors}});
    return report;
}

// The procedures of a script (the command line's, then one per line of standard input) in one
// session. The session starts from a cleared calibration, so it is stored only when the steps
// made a usable one; otherwise it is aborted and the meter keeps its calibration.
void run_script(Connection &daemon, const Report &out, const CalibrateOptions &first,
                bool read_stdin) {
    // From here on any exception, a usage error in a later line included, leaves through this
    // object's destructor and aborts the whole session.
    Session s(daemon, out);
    const Json begun = s.begin();
    out.step_json({{"step", "begin"}, {"result", begun}});
    out.say("calibration session open\n");
    // The names of the steps that have run, needed for the checks below. The views point at the
    // procedures' own names and not into the typed line, which is gone after each round.
    std::set<std::string_view> done;
    // The steps whose register a first pass left uncorrected and no second pass has set yet.
    std::map<std::string_view, std::string> left_uncorrected;
    const auto run_one = [&](const CalibrateOptions &given) {
        const Procedure *step = find_procedure(*given.procedure);
        if (!step) {
            throw UsageError(unknown_procedure(*given.procedure));
        }
        // Checked before anything is sent, so the operator is told which step is missing.
        if (step->needs_config && !done.count("config_param")) {
            throw UsageError("calibrate: " + std::string(step->name) +
                             " needs config_param earlier in the same session (a session "
                             "starts from a cleared calibration)");
        }
        const Json request = procedure_request(*step, given);
        // Any repetition counts as the second pass, a third run of the same step too.
        const int pass = done.count(step->name) ? 2 : 1;
        const StepReport report = run_step(s, out, *step, request, channel_of(given), pass);
        // The last run of a step decides: one that is deferred again replaces the reason, one that
        // sets the register removes the entry and with it the warning at the end.
        if (report.deferred) {
            left_uncorrected[step->name] = *report.deferred;
        } else {
            left_uncorrected.erase(step->name);
        }
        done.insert(step->name);
    };
    bool store = true;
    if (first.procedure) {
        run_one(first);
    }
    if (read_stdin) {
        for (;;) {
            // The end of the input ends the steps just as a "finish" line does; only "abort"
            // clears store.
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
    // config_param alone is not enough, it takes a gain or a coefficient step as well. After
    // config_param and effective_value only, the session is aborted, even when the script says
    // finish.
    const bool usable = done.count("config_param") &&
                        (done.count("active_power_gain") || done.count("conversion_coefficient"));
    // Both reasons for not storing lead to the same abort and the same JSON line; only the words
    // to the operator differ.
    if (!store || !usable) {
        s.abort();
        out.step_json({{"step", "abort"}});
        out.say(store ? "nothing stored: these steps alone make no usable calibration (it needs "
                        "config_param and active_power_gain); the meter keeps its previous "
                        "calibration\n"
                      : "calibration aborted: the meter keeps its previous calibration\n");
        return;
    }
    // Only a warning, given before finish so that the operator reads it first; the calibration is
    // stored all the same.
    for (const auto &[name, why] : left_uncorrected) {
        out.say("warning: " + std::string(name) + " left its register uncorrected (" + why +
                ") and no second pass of it ran\n");
    }
    const Json finished = s.finish();
    out.step_json({{"step", "finish"}, {"result", finished}});
    out.say("calibration stored\n");
}

// Asks until the operator types a number in [LOW, HIGH] or takes the default with Enter.
double ask_number(const Report &out, const std::string &question, double fallback, double low,
                  double high) {
    const bool in_range = fallback >= low && fallback <= high;
    for (;;) {
        char text[48];
        // Shows six significant digits at most, while Enter returns the unrounded value: a
        // computed 550.0000000000001 appears as [550].
        std::snprintf(text, sizeof text, " [%.6g]", fallback);
        const auto answer =
            ask(out.text_fd, "  " + question + (in_range ? std::string(text) : "") + ": ");
        if (!answer) {
            throw Interrupted{};
        }
        // A default out of range (from extreme earlier answers) has to be typed.
        if (answer->empty() && in_range) {
            return fallback;
        }
        // An answer that is no number or out of range is explained and asked for again; letting
        // the error out would abort the session and lose the steps done so far.
        try {
            return parse_number(*answer, "the answer", low, high);
        } catch (const UsageError &e) {
            out.say("  " + std::string(e.what()) + "\n");
        }
    }
}

// Asks until the operator names an accuracy class or takes the default with Enter.
const AccuracyClass &ask_class(const Report &out, const AccuracyClass &fallback) {
    // Built from the table of classes, so a class added there shows up in the question without a
    // change here.
    std::string names;
    for (const AccuracyClass &c : kAccuracyClasses) {
        names += (names.empty() ? "" : ", ") + std::string(c.name);
    }
    for (;;) {
        const auto answer = ask(
            out.text_fd, "  accuracy class (" + names + ") [" + std::string(fallback.name) + "]: ");
        if (!answer) {
            throw Interrupted{};
        }
        if (answer->empty()) {
            return fallback;
        }
        try {
            return accuracy_class(*answer);
        } catch (const UsageError &e) {
            out.say("  " + std::string(e.what()) + "\n");
        }
    }
}

// Takes y, Y, yes, n, N and no, or Enter for the capital letter in the brackets. Anything else,
// "YES" included, repeats the question.
bool ask_yes(const Report &out, const std::string &question, bool fallback) {
    for (;;) {
        const auto answer =
            ask(out.text_fd, "  " + question + (fallback ? " [Y/n]: " : " [y/N]: "));
        if (!answer) {
            throw Interrupted{};
        }
        if (answer->empty()) {
            return fallback;
        }
        if (*answer == "y" || *answer == "Y" || *answer == "yes") {
            return true;
        }
        if (*answer == "n" || *answer == "N" || *answer == "no") {
            return false;
        }
    }
}

// Whatever is typed before Enter is ignored. When no line comes at all, the calibration ends as
// interrupted.
void wait_for_enter(const Report &out, const std::string &what) {
    if (!ask(out.text_fd, "  " + what + ", then press Enter ")) {
        throw Interrupted{};
    }
}

// An option not given stays nothing, so the caller can chain its own default with value_or. One
// that is given but malformed or out of range throws a usage error.
std::optional<double> option_number(const std::optional<std::string> &text, const std::string &what,
                                    double low, double high) {
    if (!text) {
        return std::nullopt;
    }
    return parse_number(*text, what, low, high);
}

// The first snapshot of a full rotation after the calibration, from the daemon's watch stream.
rn8209_api::Snapshot snapshot_after_restart(const std::string &socket) {
    // A connection of its own, so that the watch stream does not mix with the answers on the
    // calibration's connection. It closes on return.
    Connection watcher(socket);
    watcher.stop_when(&stop_requested);
    watcher.send(rn8209_api::request(rn8209_api::kWatchCommand));
    const auto next = [&watcher] {
        return watcher.read<rn8209_api::Snapshot>(watcher.next_ok(std::chrono::seconds(30)),
                                                  rn8209_api::kWatchCommand.answer);
    };
    // Read and dropped, as it may have been measured before the calibration was stored.
    next();  // the snapshot published when the watch began
    // Up to ten snapshots are awaited, each for at most 30 s. If none of them is ready, the next
    // one is returned whatever its state, and show_check prints that state beside the values.
    for (int i = 0; i < 10; ++i) {
        rn8209_api::Snapshot snapshot = next();
        if (snapshot.state == rn8209_api::kReadyStateCode) {
            return snapshot;
        }
    }
    return next();
}

// The state a calibration step's result reports, in words.
std::string result_state(const Json &result) {
    // Each level may be missing from the result; then the text is "state unknown" and nothing is
    // thrown, since the calibration has been stored by this time.
    const Json *state = rn8209_api::member(result, rn8209_api::kStateKey);
    const Json *code =
        state != nullptr ? rn8209_api::member(*state, rn8209_api::kStateCodeKey) : nullptr;
    // A code beyond 32 bits (or no whole number) would not survive the narrowing.
    if (code == nullptr || !code->is_number_unsigned() ||
        code->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
        return "state unknown";
    }
    return state_words(static_cast<uint32_t>(code->get<uint64_t>()));
}

// What the operator told the walk about the meter.
struct MeterRating {
    double un = 0;    // nominal voltage
    double ib = 0;    // basic current
    double imax = 0;  // maximum current
    // Null until ask_rating has filled it in; run_guided reads the error limit and the class name
    // through it.
    const AccuracyClass *accuracy = nullptr;
    double starting = 0;  // starting current
    double pulses = 0;    // meter constant
};

// The questions about the meter, each with a default: the option given, else the calibration
// in force (read through the daemon), else a common 5(60) A meter of class 1 at 3200
// pulses/kWh.
MeterRating ask_rating(Connection &daemon, const Report &out, const CalibrateOptions &given) {
    const Json in_force =
        daemon.member(daemon.call(rn8209_api::request(rn8209_api::kCalibrationCommand)),
                      rn8209_api::kCalibrationCommand.answer);
    // A value of zero or below counts as not held, so the built-in default applies. The same
    // happens when there is no calibration in force.
    const auto held = [&](std::string_view key) {
        const auto value = rn8209_api::number(rn8209_api::member(in_force, key));
        return value && *value > 0 ? value : std::nullopt;
    };
    out.say(in_force.is_object() ? "The meter (Enter keeps the calibration in force's values):\n"
                                 : "The meter (it holds no calibration yet):\n");
    // The order of the questions matters: Ib sets the default and the lower bound of Imax, and Ib
    // together with the class sets the default of the starting current.
    MeterRating r;
    // Un has no counterpart looked up in the calibration in force: its default is the option, else
    // 220 V.
    r.un = ask_number(
        out, "nominal voltage Un in V",
        option_number(given.voltage, "--voltage", 1, rn8209_api::kLargestReference).value_or(220),
        1, rn8209_api::kLargestReference);
    r.ib =
        ask_number(out, "basic current Ib in A (the 5 of a 5(60) A meter)",
                   option_number(given.current, "--current", 0.001, rn8209_api::kLargestReference)
                       .value_or(held(rn8209_api::kRatedCurrentReference.field).value_or(5)),
                   0.001, 65535);
    // Twelve times Ib is the ratio of a 5(60) A meter: 5 A gives 60 A. Imax cannot be below Ib, so
    // check_headroom's scale is at least 1.
    r.imax = ask_number(
        out, "maximum current Imax in A (the 60 of a 5(60) A meter)",
        option_number(given.max_current, "--max-current", r.ib, rn8209_api::kLargestReference)
            .value_or(12 * r.ib),
        r.ib, rn8209_api::kLargestReference);
    r.accuracy = &ask_class(
        out, given.accuracy_class ? accuracy_class(*given.accuracy_class) : kAccuracyClasses[0]);
    // The default is the share of Ib that belongs to the accuracy class; a starting current above
    // Ib is refused.
    r.starting = ask_number(out, "starting current in A",
                            option_number(given.starting_current, "--starting-current",
                                          rn8209_api::kReferenceStep, rn8209_api::kLargestReference)
                                .value_or(r.ib * r.accuracy->starting_of_ib),
                            rn8209_api::kReferenceStep, r.ib);
    r.pulses =
        ask_number(out, "meter constant in pulses per kWh",
                   option_number(given.pulses_per_kwh, "--pulses-per-kwh", 1, 65535)
                       .value_or(held(rn8209_api::kPulsesPerKwhReference.field).value_or(3200)),
                   1, 65535);
    return r;
}

// Whether the chip's registers hold the readings of Imax: the current RMS register and the
// power register scale with the current, from their readings at Ib.
void check_headroom(const Report &out, const Reading &at_ib, const MeterRating &r) {
    // The largest positive values of a signed 24-bit and a signed 32-bit number, 8388607 and
    // 2147483647.
    constexpr double kRmsFullScale = 0x7FFFFF;
    constexpr double kPowerFullScale = 0x7FFFFFFF;
    // For a 5(60) A meter the scale is 12. A reading of 700000 counts at Ib would become 8400000
    // at Imax, above 8388607, and the warning names 5 * 8388607 / 700000 = 59.9 A as the most the
    // meter can measure.
    const double scale = r.imax / r.ib;
    const auto line = [&](const char *what, std::optional<double> counts, double full) {
        // A missing reading gives no warning. A reading of zero never exceeds the limit, so the
        // division by it in the text is not reached.
        if (counts && *counts * scale > full) {
            out.say("  warning: at Imax " + number_text(r.imax, 1) + " A the " + what +
                    " would read " + number_text(*counts * scale, 0) + " counts, beyond its " +
                    number_text(full, 0) + ": the meter measures up to " +
                    number_text(r.ib * full / *counts, 1) +
                    " A (a smaller current gain or shunt "
                    "signal gives headroom)\n");
        }
    };
    line("current RMS register",
         at_ib.current_counts ? std::optional<double>(*at_ib.current_counts) : std::nullopt,
         kRmsFullScale);
    // The reading is in watts; dividing by the coefficient gives back the register's counts, which
    // are what can overflow.
    if (at_ib.active_power_w && at_ib.power_coefficient) {
        line("active-power register", *at_ib.active_power_w / *at_ib.power_coefficient,
             kPowerFullScale);
    }
}

// The meter's reading at a load against the true value, after the calibration was stored.
void show_check(const Report &out, const rn8209_api::Snapshot &snapshot, double un, double amps,
                double lag_degrees) {
    const auto line = [&](const char *label, std::optional<double> value, double reference,
                          const char *unit, int decimals) {
        const auto e = error_percent(value, reference);
        out.say("    " + std::string(label) + " " + with_unit(value, decimals, unit) + " (" +
                signed_percent(e) + " of " + number_text(reference, decimals) + " " + unit + ")\n");
    };
    out.say("  the meter now reads (" + state_words(snapshot.state) + "):\n");
    // The active power's true value follows from the load: at 220 V and 5 A it is 1100 W without
    // lag and 550 W at 60 degrees.
    line("voltage", snapshot.voltage_v, un, "V", 2);
    line("current", snapshot.current_a, amps, "A", 4);
    line("active power", snapshot.active_power_w,
         un * amps * std::cos(lag_degrees * std::numbers::pi / 180.0), "W", 1);
}

void run_guided(Connection &daemon, const Report &out, const GlobalOptions &options,
                const CalibrateOptions &given) {
    const int channel = channel_of(given);
    const char side = channel == 0 ? 'A' : 'B';
    out.say("Guided calibration of the meter at " + options.socket + ", channel " + side +
            ".\nIt asks about the meter, then each step says what load to apply and asks for "
            "the reference instrument's readings (Enter takes the value in brackets).\nThe meter "
            "goes on metering until the first step; Ctrl-C at any time leaves it on its previous "
            "calibration.\n\n");
    const MeterRating rating = ask_rating(daemon, out, given);
    const double un = rating.un;
    const double ib = rating.ib;
    const double limit = rating.accuracy->limit_percent;
    const std::string class_name(rating.accuracy->name);

    // The result is used without a null check, so each name passed here must be in the procedure
    // table; a procedure renamed there must be renamed here too.
    const auto step_named = [&](std::string_view name) -> const Procedure & {
        return *find_procedure(name);
    };
    const auto header = [&](int number, const Procedure &step, int pass) {
        out.say("\nStep " + std::to_string(number) + (pass > 1 ? " (second pass)" : "") + ": " +
                std::string(step.title) + "\n");
    };
    // The channel goes only into requests of procedures that work per channel.
    const auto request_of = [&](const Procedure &step) {
        Json request = session_request(step.name);
        if (step.per_channel) {
            request[rn8209_api::kChannelField] = channel;
        }
        return request;
    };

    Session s(daemon, out);
    // Configuration and RMS offsets: voltage on, no current. The session begins here, so the
    // meter meters while the operator answers the questions above.
    int number = 0;
    {
        const Procedure &step = step_named("config_param");
        header(++number, step, 1);
        // The load must be on before the session begins, as config_param and effective_value
        // follow each other without another pause.
        wait_for_enter(out, load_text(step, un, ib));
        const Json begun = s.begin();
        out.step_json({{"step", "begin"}, {"result", begun}});
        Json request = request_of(step);
        // The rated current is sent as a whole number of at least 1: 5 stays 5, 1.5 becomes 1 and
        // 0.3 becomes 1.
        request[rn8209_api::kRatedCurrentReference.field] = std::max(1.0, std::floor(ib));
        // Rounded and converted, so that the JSON carries an integer: 3200.4 is sent as 3200.
        request[rn8209_api::kPulsesPerKwhReference.field] =
            static_cast<std::int64_t>(std::lround(rating.pulses));
        request[rn8209_api::kStartingCurrentReference.field] = rating.starting;
        run_step(s, out, step, request, channel, 1);
        const Procedure &offset = step_named("effective_value");
        header(++number, offset, 1);
        out.say("  same load: " + load_text(offset, un, ib) + "\n");
        run_step(s, out, offset, request_of(offset), channel, 1);
    }
    // Gain and coefficients at Un, Ib, PF 1.
    {
        const Procedure &step = step_named("active_power_gain");
        header(++number, step, 1);
        wait_for_enter(out, load_text(step, un, ib));
        // The rated values are only the defaults. What counts is the instrument's reading, which
        // is used for this step and the next.
        const double v_ref = ask_number(out, "reference voltage in V", un,
                                        rn8209_api::kReferenceStep, rn8209_api::kLargestReference);
        const double i_ref = ask_number(out, "reference current in A", ib,
                                        rn8209_api::kReferenceStep, rn8209_api::kLargestReference);
        Json request = request_of(step);
        request[rn8209_api::kVoltageReference.field] = v_ref;
        request[rn8209_api::kCurrentReference.field] = i_ref;
        const StepReport gain = run_step(s, out, step, request, channel, 1);
        // The first readings taken with Ib flowing, so the earliest point at which the registers'
        // headroom for Imax can be judged.
        check_headroom(out, gain.after, rating);
        const Procedure &coefficients = step_named("conversion_coefficient");
        header(++number, coefficients, 1);
        out.say("  same load and references\n");
        Json again = request_of(coefficients);
        again[rn8209_api::kVoltageReference.field] = v_ref;
        again[rn8209_api::kCurrentReference.field] = i_ref;
        run_step(s, out, coefficients, again, channel, 1);
    }
    // Phase and offsets; what the first pass leaves says whether the second is needed.
    const auto phase_and_offsets = [&](int pass) {
        // Walks the procedure table in its own order and takes the steps judged by active or
        // reactive power. Returns one reason for each step that is not good enough, so an empty
        // list means the pass succeeded. The step number is not reset and runs on through the
        // second pass.
        std::vector<std::string> reasons;
        for (const Procedure &step : rn8209_api::kProcedures) {
            const JudgedBy judged = judged_by(step);
            if (judged != JudgedBy::active_power && judged != JudgedBy::reactive_power) {
                continue;
            }
            header(++number, step, pass);
            wait_for_enter(out, load_text(step, un, ib));
            Json request = request_of(step);
            // What the reference instrument should show at the step's load.
            const double apparent = un * ib * step.load.current_of_ib;
            // The expected power is offered as the default: at 220 V, 5 A, full Ib and 60 degrees
            // the apparent power is 1100 VA, which gives 550 W or 952.6 var.
            const double lag = step.load.lag_degrees * std::numbers::pi / 180.0;
            if (judged == JudgedBy::active_power) {
                request[rn8209_api::kPowerReference.field] =
                    ask_number(out, "reference active power in W", apparent * std::cos(lag),
                               rn8209_api::kReferenceStep, rn8209_api::kLargestReference);
            } else {
                request[rn8209_api::kReactivePowerReference.field] =
                    ask_number(out, "reference reactive power in var", apparent * std::sin(lag),
                               rn8209_api::kReferenceStep, rn8209_api::kLargestReference);
            }
            const StepReport report = run_step(s, out, step, request, channel, pass);
            // A deferred register is reason enough whatever the error is, so each step adds at
            // most one reason.
            if (report.deferred) {
                reasons.push_back(*report.deferred + " (left uncorrected)");
            } else if (report.worst_error_percent > limit) {
                reasons.push_back(std::string(step.name) + " leaves " +
                                  number_text(report.worst_error_percent, 3) +
                                  " %, above the class " + class_name + " limit of " +
                                  number_text(limit, 1) + " %");
            }
        }
        return reasons;
    };
    const std::vector<std::string> reasons = phase_and_offsets(1);
    out.say("\n");
    bool second = false;
    // The first pass only chooses the default answer, no when all is within the limit and yes
    // otherwise; the operator decides.
    if (reasons.empty()) {
        out.say("  every error after the first pass is within the class " + class_name +
                " limit of " + number_text(limit, 1) + " %\n");
        second = ask_yes(out, "run a second pass of phase and offsets all the same?", false);
    } else {
        out.say("  the first pass is not enough:\n");
        for (const std::string &reason : reasons) {
            out.say("    " + reason + "\n");
        }
        second = ask_yes(out,
                         "run the second pass of phase and offsets (measures each again with the "
                         "other corrections in place)?",
                         true);
    }
    if (second) {
        // There is no third pass. What is still above the limit becomes a warning, and the
        // operator decides below whether to store.
        const std::vector<std::string> left = phase_and_offsets(2);
        for (const std::string &reason : left) {
            out.say("  warning after the second pass: " + reason + "\n");
        }
    }

    out.say("\n");
    // An explicit abort waits for the daemon's answer and reports a refusal, so "discarded" is
    // said only once the daemon has confirmed it. The destructor's abort would keep silent about a
    // refusal.
    if (!ask_yes(out, "store this calibration?", true)) {
        s.abort();
        out.say("calibration discarded: the meter keeps its previous calibration\n");
        out.step_json({{"step", "abort"}});
        return;
    }
    const Json finished = s.finish();
    out.step_json({{"step", "finish"}, {"result", finished}});
    out.say("calibration stored (" + result_state(finished) + ")\n\nCheck:\n");
    // Two loads check different corrections: PF 1 shows the gain, while at 60 degrees (PF 0.5) a
    // phase error weighs far more on the active power.
    for (const double lag : {0.0, 60.0}) {
        wait_for_enter(out, "apply " + number_text(un, 0) + " V, " + number_text(ib, 3) + " A, " +
                                (lag == 0 ? "PF 1" : "PF 0.5 inductive"));
        const rn8209_api::Snapshot snapshot = snapshot_after_restart(options.socket);
        show_check(out, snapshot, un, ib, lag);
        out.step_json({{"step", "check"}, {"lag_degrees", lag}, {"snapshot", Json(snapshot)}});
    }
}

}  // namespace

void run_calibrate(const GlobalOptions &options, const CalibrateOptions &given) {
    if (given.procedure && !find_procedure(*given.procedure)) {
        throw UsageError(unknown_procedure(*given.procedure));
    }
    const int text_fd = options.json ? STDERR_FILENO : STDOUT_FILENO;
    const Report out{options.json, text_fd, is_terminal(text_fd)};
    // The guided walk needs a terminal to answer its questions. With input from a pipe or file and
    // no procedure given, the lines are read as a script.
    const bool guided = !given.procedure && is_terminal(STDIN_FILENO);
    if (given.procedure) {
        const Procedure &step = *find_procedure(*given.procedure);
        procedure_request(step, given);  // every reference there and well-formed, before connecting
        // With the procedure on the command line standard input is not read, so config_param could
        // not come first; this is refused before the daemon is contacted.
        if (step.needs_config) {
            throw UsageError("calibrate: " + std::string(step.name) +
                             " needs config_param earlier in the same session (a session "
                             "starts from a cleared calibration); give the steps one per line "
                             "on standard input, or run rn8209ctl calibrate in a terminal");
        }
    }
    // Called only for its check, so that an unusable channel is reported before the connection is
    // made.
    channel_of(given);

    Connection daemon(options.socket);
    catch_stop_signals();
    // From here a stop signal makes a wait on the daemon fail instead of ending the process, so
    // that the stack unwinds and Session can send its abort.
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
            // The error is built anew to add the outcome to its text; the daemon's error code is
            // passed along for callers that look at it.
            throw Error(Failure::answer,
                        std::string(e.what()) +
                            " (calibration aborted: the meter keeps its previous calibration)",
                        e.code());
        }
        // Other failures, such as a timeout, go on unchanged.
        throw;
    }
}

}  // namespace rn8209_ctl
