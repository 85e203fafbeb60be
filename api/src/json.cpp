// The API's JSON text and lookups.
#include "api/json.h"

#include <algorithm>

namespace rn8209_api {

// The indent of -1 keeps the text on one line. Invalid UTF-8 in a string is replaced by U+FFFD,
// where nlohmann's default handler would throw.
std::string dump(const Json &value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Counts brackets without parsing, ignoring those inside strings: [{"a":"[["}] gives 2. Malformed
// text still gets a number; judging it is left to the parser.
size_t nesting_depth(std::string_view line) {
    size_t depth = 0;
    size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : line) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The guard on closing brackets keeps a stray one from wrapping the unsigned depth
            // round to a huge value.
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

Json parse_line(std::string_view line) {
    // Counted before parsing, so that no value deeper than the limit is ever built.
    if (nesting_depth(line) > kDeepestNesting)
        return Json(Json::value_t::discarded);
    // With exceptions off, a syntax error gives a discarded value, the same result as too deep a
    // nesting, so callers have one case to test.
    return Json::parse(line.begin(), line.end(), nullptr, false);
}

// The pointer refers into the object and lasts no longer than it. A member holding null is found;
// nullptr means absent or not an object.
const Json *member(const Json &object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<double> number(const Json *value) {
    if (value == nullptr || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

std::string text(const Json *value, std::string_view fallback) {
    return value != nullptr && value->is_string() ? value->get<std::string>()
                                                  : std::string(fallback);
}

// An empty side adds no dot: "a" and "b" give "a.b", "a" and "[0]" give "a[0]".
std::string key_path(std::string_view parent, std::string_view child) {
    if (parent.empty())
        return std::string(child);
    if (child.empty())
        return std::string(parent);
    return std::string(parent) + (child.front() == '[' ? "" : ".") + std::string(child);
}

std::string index_path(std::string_view parent, size_t index) {
    return std::string(parent) + "[" + std::to_string(index) + "]";
}

}  // namespace rn8209_api
