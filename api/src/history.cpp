// The history and events answers' JSON form.
#include "api/history.h"

#include <algorithm>

#include "api/src/object_reader.h"
#include "api/src/rounding.h"

namespace rn8209_api {

namespace {

constexpr int kValidDecimals = 1;

// Nothing is written as an explicit null instead of leaving the key out, because the readers below
// treat a missing key as a fault.
template <typename T>
Json optional_json(const std::optional<T> &value) {
    return value ? Json(*value) : Json(nullptr);
}

Json range_json(const std::optional<ValueRange> &range, int decimals) {
    if (!range)
        return nullptr;
    return Json{{"min", rounded(range->min, decimals)},
                {"mean", rounded(range->mean, decimals)},
                {"max", rounded(range->max, decimals)}};
}

// A null gives nothing without a fault, while a missing key is recorded by take. The output is
// reset first, so no earlier range survives either case.
void read_range(ObjectReader &r, std::string_view key, std::optional<ValueRange> *out) {
    out->reset();
    const Json *v = r.take(key);
    if (v == nullptr || v->is_null())
        return;
    // The nested reader shares r's error record and extends its path, so a bad "min" under key "x"
    // is reported as "x.min". Through that shared record a fault in here also stops the caller's
    // later reads.
    ObjectReader range = r.object(key);
    ValueRange read;
    range.number("min", &read.min);
    range.number("mean", &read.mean);
    range.number("max", &read.max);
    // A range is stored only with all three numbers read, never half filled.
    if (range.ok())
        *out = read;
}

// An energy object of every value a number, or null (nothing).
void read_energy(ObjectReader &r, std::string_view key, std::optional<Energies> *out) {
    out->reset();
    const Json *v = r.take(key);
    if (v == nullptr || v->is_null())
        return;
    // This read keeps its own error record, with a path that starts inside the energy object, so a
    // fault is copied to r with the key put in front: "a" under "counters" becomes "counters.a".
    // The call is qualified because the variable being declared already hides the function's name
    // in its own initializer.
    Parsed<std::optional<Energies>> read = rn8209_api::read<std::optional<Energies>>(*v);
    if (!read)
        r.fail(key_path(key, read.error.key), read.error.problem);
    else
        *out = *read;
}

// Reads the whole array or leaves the output as it was. A fault inside it is passed on to r with
// its path extended: "[2].start" under "rows" becomes "rows[2].start", as key_path puts no dot
// before a bracket.
template <typename T>
void read_array(ObjectReader &r, std::string_view key, std::vector<T> *out) {
    if (const Json *v = r.take(key)) {
        Parsed<std::vector<T>> read = rn8209_api::read<std::vector<T>>(*v);
        if (read)
            *out = std::move(*read);
        else
            r.fail(key_path(key, read.error.key), read.error.problem);
    }
}

}  // namespace

void to_json(Json &j, const HistoryRow &row) {
    // Counters and increments are tested before energy_json is called, since that function turns
    // nothing into an object full of nulls; a row without them carries one plain null instead.
    // read_energy accepts both forms.
    j = Json{{"start", iso_time(row.start_ms)},
             {"end", iso_time(row.end_ms)},
             {"gap", row.gap},
             {"flags", row.flags},
             {"valid_s", rounded(row.valid_s, kValidDecimals)},
             {"meter_constant", optional_json(row.meter_constant)},
             {"counters", row.counters ? energy_json(row.counters) : Json(nullptr)},
             {"increments", row.increments ? energy_json(row.increments) : Json(nullptr)}};
    // The ranges sit directly in the row object beside "start" and "end", not in an object of
    // their own, so a key in kRowValues must differ from the fixed keys above or it would
    // overwrite one.
    for (const RowValue &value : kRowValues)
        j[value.key] = range_json(row.*value.member, value.decimals);
}

void from_json(const Json &j, Parsed<HistoryRow> &out) {
    ObjectReader r(j, {}, &out.error);
    HistoryRow row;
    r.time("start", &row.start_ms);
    r.time("end", &row.end_ms);
    r.boolean("gap", &row.gap);
    if (const Json *flags = r.take("flags")) {
        // The array test comes first in the loop condition: a value of another type skips the loop
        // and gets its fault below, and is never indexed. A flag outside kRowFlags makes the whole
        // row fail instead of being dropped, so a new flag has to be in that table before a reader
        // accepts it.
        for (size_t i = 0; flags->is_array() && i < flags->size(); ++i) {
            const Json &flag = (*flags)[i];
            if (flag.is_string() &&
                std::find(kRowFlags.begin(), kRowFlags.end(),
                          flag.get_ref<const std::string &>()) != kRowFlags.end())
                row.flags.push_back(flag.get<std::string>());
            else
                r.fail(index_path("flags", i), "must be one of the flags of a row");
        }
        if (!flags->is_array())
            r.fail("flags", "must be an array");
    }
    r.number("valid_s", &row.valid_s);
    r.whole_or_null("meter_constant", &row.meter_constant);
    read_energy(r, "counters", &row.counters);
    read_energy(r, "increments", &row.increments);
    // The same table drives to_json, so a value added to kRowValues is written and read without a
    // change here. Its key then becomes required: a row that lacks it is a fault, while null is
    // accepted.
    for (const RowValue &value : kRowValues)
        read_range(r, value.key, &(row.*value.member));
    if (r.ok())
        out.value = std::move(row);
}

void to_json(Json &j, const HistoryAnswer &answer) {
    j = Json{{"resolution", answer.resolution},
             {"rows", answer.rows},
             {"next", answer.next_ms ? Json(iso_time(*answer.next_ms)) : Json(nullptr)}};
}

void from_json(const Json &j, Parsed<HistoryAnswer> &out) {
    ObjectReader r(j, {}, &out.error);
    HistoryAnswer answer;
    r.text("resolution", &answer.resolution);
    // The lookup is skipped once a fault is recorded, when the resolution may not have been read
    // at all. The message spells out the names, so it must follow kResolutions.
    if (r.ok() && std::find(kResolutions.begin(), kResolutions.end(), answer.resolution) ==
                      kResolutions.end())
        r.fail("resolution", "must be one of interval, hour, day, month");
    read_array(r, "rows", &answer.rows);
    r.time_or_null("next", &answer.next_ms);
    if (r.ok())
        out.value = std::move(answer);
}

void to_json(Json &j, const EventEntry &event) {
    j = Json{{"id", event.id},
             {"time", iso_time(event.time_ms)},
             {"kind", event.kind},
             {"phase", optional_json(event.phase)},
             {"details", event.details}};
    // The client is one nested object or null, so its four members are present together or not at
    // all.
    j["client"] = event.client ? Json{{"uid", event.client->uid},
                                      {"gid", event.client->gid},
                                      {"pid", event.client->pid},
                                      {"process", event.client->process}}
                               : Json(nullptr);
}

void from_json(const Json &j, Parsed<EventEntry> &out) {
    ObjectReader r(j, {}, &out.error);
    EventEntry event;
    r.whole("id", &event.id);
    r.time("time", &event.time_ms);
    r.text("kind", &event.kind);
    // Null leaves the phase empty, but the key itself must be there. Any string other than the two
    // named is a fault.
    if (const Json *phase = r.take("phase"); phase != nullptr && !phase->is_null()) {
        if (phase->is_string() && (*phase == "begin" || *phase == "end"))
            event.phase = phase->get<std::string>();
        else
            r.fail("phase", "must be \"begin\", \"end\" or null");
    }
    // The details are kept as raw JSON and only checked to be an object; null is refused here,
    // unlike for phase and client.
    if (const Json *details = r.take("details")) {
        if (details->is_object())
            event.details = *details;
        else
            r.fail("details", "must be an object");
    }
    if (const Json *client = r.take("client"); client != nullptr && !client->is_null()) {
        ObjectReader c = r.object("client");
        EventClient who;
        c.whole("uid", &who.uid);
        c.whole("gid", &who.gid);
        c.whole("pid", &who.pid);
        c.text("process", &who.process);
        // Assigned even when a member failed to read: c writes to the same error record as r, so
        // the check at the end then discards the whole event.
        event.client = std::move(who);
    }
    if (r.ok())
        out.value = std::move(event);
}

void to_json(Json &j, const EventsAnswer &answer) {
    // Here "next" is a whole number or null, whereas the history answer's "next" is a time text.
    j = Json{{"events", answer.events}, {"next", optional_json(answer.next)}};
}

void from_json(const Json &j, Parsed<EventsAnswer> &out) {
    ObjectReader r(j, {}, &out.error);
    EventsAnswer answer;
    read_array(r, "events", &answer.events);
    r.whole_or_null("next", &answer.next);
    if (r.ok())
        out.value = std::move(answer);
}

}  // namespace rn8209_api
