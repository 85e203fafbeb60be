// The daemon's history and events, asked for a page.
#include "daemon_queries.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "api/commands.h"
#include "api/history.h"
#include "tools/client/rn8209_client.h"

namespace rn8209_web {
namespace {

using rn8209_api::Json;

// Turns a page's query parameters into one daemon request, and the daemon's reply or failure into
// an HTTP status with JSON text. Both per-meter endpoints go through ask: fields_of checks the
// parameters first, so a bad one is answered without opening a connection; then the call is made,
// and failure maps a client error to a status. latest_events builds on query_events, asking the
// meters one after another and merging what they give. No state is kept between calls.
constexpr std::int64_t kLatestDefault = 20;

// Errors share these two keys; latest_events reads "message" back out to say why a meter is
// missing.
QueryAnswer error(int status, std::string_view code, const std::string &message) {
    return {status, rn8209_api::dump(Json{{"error", code}, {"message", message}})};
}

// The parameters as the request's fields: text as it came (the daemon judges it), the whole
// numbers as numbers; nothing with ERROR set for one not in FIELDS, given twice, or not a number.
template <std::size_t N>
std::optional<Json> fields_of(const QueryParameters &parameters,
                              const std::array<rn8209_api::RequestField, N> &fields,
                              QueryAnswer &problem) {
    Json request = Json::object();
    for (const auto &[name, value] : parameters) {
        // The init-capture makes a plain reference, as a lambda could not capture a structured
        // binding by name before C++20.
        const auto field = std::find_if(fields.begin(), fields.end(),
                                        [&name = name](const auto &f) { return f.name == name; });
        if (field == fields.end()) {
            std::string known;
            for (const auto &f : fields)
                known += (known.empty() ? "" : ", ") + std::string(f.name);
            problem = error(400, "bad_request",
                            "no parameter '" + name + "' here; the parameters are " + known);
            return std::nullopt;
        }
        // The multimap keeps both values of limit=5&limit=9; without this check the later one
        // would silently replace the first.
        if (request.contains(name)) {
            problem = error(400, "bad_request", "the parameter '" + name + "' is given twice");
            return std::nullopt;
        }
        if (field->kind == rn8209_api::FieldKind::whole_number) {
            std::uint64_t number = 0;
            const auto [end, fault] =
                std::from_chars(value.data(), value.data() + value.size(), number);
            // from_chars stops at the first character that is no digit: "12x" gives 12 with END at
            // the x, so END must be the end of the text. For an unsigned type it refuses a sign,
            // and a value too large for 64 bits comes back as a fault.
            if (fault != std::errc() || end != value.data() + value.size() || value.empty()) {
                problem = error(
                    400, "bad_request",
                    "the parameter '" + name + "' must be a whole number, not '" + value + "'");
                return std::nullopt;
            }
            request[name] = number;
        } else {
            request[name] = value;
        }
    }
    return request;
}

// The daemon's failure as the endpoint's answer.
QueryAnswer failure(const MeterSource &meter, const rn8209_client::Error &e) {
    using rn8209_client::Failure;
    // A request the daemon calls bad becomes a 400, as its values came from the page unjudged. The
    // daemon's other error answers keep their own code under 503, so that the page can tell them
    // from a daemon that is away.
    switch (e.kind()) {
        case Failure::answer:
            if (e.code() == "bad_request")
                return error(400, "bad_request", e.what());
            return error(503, e.code(), "meter \"" + meter.name + "\": " + e.what());
        case Failure::timeout:
            return error(504, "daemon_slow", "meter \"" + meter.name + "\": " + e.what());
        case Failure::protocol:
            return error(502, "bad_answer", "meter \"" + meter.name + "\": " + e.what());
        default:
            return error(503, "daemon_away", "meter \"" + meter.name + "\": " + e.what());
    }
}

template <typename Answer, std::size_t N>
QueryAnswer ask(const MeterSource &meter, const rn8209_api::Command &command,
                const std::array<rn8209_api::RequestField, N> &fields,
                const QueryParameters &parameters) {
    QueryAnswer problem;
    std::optional<Json> request = fields_of(parameters, fields, problem);
    if (!request)
        return problem;
    (*request)["cmd"] = command.name;
    try {
        rn8209_client::Connection daemon(meter.socket);
        Json answer = daemon.read<Answer>(daemon.call(*request));
        answer["meter"] = meter.name;
        return {200, rn8209_api::dump(answer)};
    } catch (const rn8209_client::Error &e) {
        return failure(meter, e);
    }
}

}  // namespace

QueryAnswer query_history(const MeterSource &meter, const QueryParameters &parameters) {
    return ask<rn8209_api::HistoryAnswer>(meter, rn8209_api::kHistoryCommand,
                                          rn8209_api::kHistoryFields, parameters);
}

QueryAnswer query_events(const MeterSource &meter, const QueryParameters &parameters) {
    return ask<rn8209_api::EventsAnswer>(meter, rn8209_api::kEventsCommand,
                                         rn8209_api::kEventsFields, parameters);
}

QueryAnswer latest_events(const std::vector<MeterSource> &meters,
                          const QueryParameters &parameters) {
    constexpr std::array<rn8209_api::RequestField, 1> kFields{rn8209_api::kLimitField};
    QueryAnswer problem;
    std::optional<Json> fields = fields_of(parameters, kFields, problem);
    if (!fields)
        return problem;
    // The range is checked here and not left to the daemon, because the same limit also cuts the
    // merged list below.
    const std::int64_t limit = fields->value("limit", kLatestDefault);
    if (limit < 1 || limit > static_cast<std::int64_t>(rn8209_api::kEventsMostLimit))
        return error(400, "bad_request",
                     "the parameter 'limit' must be from 1 to " +
                         std::to_string(rn8209_api::kEventsMostLimit));
    Json events = Json::array();
    Json unavailable = Json::array();
    for (const MeterSource &meter : meters) {
        // Each meter is asked for the full limit, since the newest events may all be from one of
        // them: with limit 20 and three meters, up to 60 are gathered and 20 kept.
        const QueryParameters asked{{"limit", std::to_string(limit)},
                                    {"order", std::string(rn8209_api::kNewestFirst)}};
        const QueryAnswer answer = query_events(meter, asked);
        const Json j = Json::parse(answer.json);
        // One failing meter does not fail the whole answer: the status stays 200, even when no
        // meter could be asked.
        if (answer.status != 200) {
            unavailable.push_back({{"meter", meter.name}, {"message", j["message"]}});
            continue;
        }
        for (Json event : j["events"]) {
            event["meter"] = meter.name;
            events.push_back(std::move(event));
        }
    }
    // ISO times of one form sort as text.
    std::stable_sort(events.begin(), events.end(), [](const Json &a, const Json &b) {
        // Newest first; events with equal times stay in the order of METERS, as the sort is
        // stable.
        return a["time"].get<std::string>() > b["time"].get<std::string>();
    });
    if (events.size() > static_cast<std::size_t>(limit))
        events.erase(events.begin() + limit, events.end());
    return {200, rn8209_api::dump(Json{{"events", events}, {"unavailable", unavailable}})};
}

}  // namespace rn8209_web
