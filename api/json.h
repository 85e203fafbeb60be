// JSON as the local API writes and reads it: one type for the daemon and every tool, one line of
// text per object, and lookups that never throw.
//
// nlohmann's functions are inline, and each one is compiled as the program that uses it is:
// throwing in the tools, aborting under -fno-exceptions in the daemon. api/ is therefore built
// twice from the same sources (api/CMakeLists.txt): rn8209::api for the daemon, with
// JSON_NOEXCEPTION for every file that links it, and rn8209::api_exceptions for the tools. A
// program links one of the two, so it holds one definition of each nlohmann function. Nothing
// here throws or aborts on outside input: every reader checks a value's type before it takes it.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rn8209_api {

// Objects keep their members in the order they were written, as the daemon's texts show them.
using Json = nlohmann::ordered_json;

// One line of JSON text (no newline); invalid UTF-8 in a string is replaced rather than refused.
std::string dump(const Json &value);

// The deepest nesting of arrays and objects a line from outside may have, the line's own object
// counting 1. The API's deepest answer, a snapshot's quadrant energies per tariff, nests 6 deep,
// and an "id" nested up to 63 deep in a request comes back at the same depth in its answers.
// Writing, copying and comparing a JSON value recurse once per level, so a line nested without
// bound would overflow the stack of whoever reads it.
inline constexpr size_t kDeepestNesting = 64;

// How deep LINE nests arrays and objects (0 for a scalar), counted as a parser would for a line
// that is JSON.
size_t nesting_depth(std::string_view line);

// A line of text as JSON; a discarded value (is_discarded()) when it is not JSON or nests deeper
// than kDeepestNesting (nesting_depth tells the two apart).
Json parse_line(std::string_view line);

// The member KEY of OBJECT; nullptr when OBJECT is not an object or has no such member.
const Json *member(const Json &object, std::string_view key);

// The number VALUE holds; nothing when VALUE is absent or not a number.
std::optional<double> number(const Json *value);
// The text VALUE holds; FALLBACK when VALUE is absent or not a string.
std::string text(const Json *value, std::string_view fallback);

// What is wrong with a JSON value read as one of the API's records: where (a key path from the
// value read, "energy.tariffs[2].import_active_kwh"; empty for the value itself) and what.
struct ReadError {
    std::string key;
    std::string problem;  // "missing", "must be a number or null", ...

    // "energy.tariffs[2].import_active_kwh: must be a number or null".
    std::string text() const { return key.empty() ? problem : key + ": " + problem; }
};

// The outcome of reading a record: the value, or the error that names the key.
template <typename T>
struct Parsed {
    std::optional<T> value;
    ReadError error;

    explicit operator bool() const { return value.has_value(); }
    const T &operator*() const { return *value; }
    T &operator*() { return *value; }
    const T *operator->() const { return &*value; }
    T *operator->() { return &*value; }
};

// PARENT's path extended by a key or an element: ("chip", "status") gives "chip.status",
// ("tariffs", "[2]") gives "tariffs[2]"; either side may be empty.
std::string key_path(std::string_view parent, std::string_view child);
// An element's path: ("tariffs", 2) gives "tariffs[2]".
std::string index_path(std::string_view parent, size_t index);

// An array whose every element reads as a T; a fault names its element ("[3].value").
template <typename T>
void from_json(const Json &j, Parsed<std::vector<T>> &out);

// VALUE read as a T through the record's from_json(const Json &, Parsed<T> &), which every
// record of the API provides (nlohmann's protocol: value.get<Parsed<T>>() does the same).
template <typename T>
Parsed<T> read(const Json &value) {
    Parsed<T> out;
    from_json(value, out);
    return out;
}

// The member KEY of OBJECT read as a T; a missing member, or a fault inside it, names the path
// from OBJECT ("snapshot.chip.status").
template <typename T>
Parsed<T> read(const Json &object, std::string_view key) {
    const Json *value = member(object, key);
    if (value == nullptr) {
        Parsed<T> out;
        out.error = {std::string(key), "missing"};
        return out;
    }
    Parsed<T> out = read<T>(*value);
    if (!out)
        out.error.key = key_path(key, out.error.key);
    return out;
}

template <typename T>
void from_json(const Json &j, Parsed<std::vector<T>> &out) {
    if (!j.is_array()) {
        out.error = {{}, "must be an array"};
        return;
    }
    std::vector<T> elements;
    for (size_t i = 0; i < j.size(); ++i) {
        Parsed<T> element = read<T>(j[i]);
        if (!element) {
            out.error = {key_path(index_path({}, i), element.error.key), element.error.problem};
            return;
        }
        elements.push_back(std::move(*element));
    }
    out.value = std::move(elements);
}

}  // namespace rn8209_api
