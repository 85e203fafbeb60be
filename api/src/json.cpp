// The API's JSON text and lookups.
#include "api/json.h"

#include <algorithm>

namespace rn8209_api {

std::string dump(const Json &value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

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
    return Json::parse(line.begin(), line.end(), nullptr, false);
}

namespace {

constexpr std::string_view kSpace = " \t\r\n";

// Past the string that starts at AT (its opening quote); npos when it does not end.
size_t past_string(std::string_view text, size_t at) {
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

// Past the value that starts at AT; npos when it does not end. Only the bounds are found: the
// whole text parsed as JSON already.
size_t past_value(std::string_view text, size_t at) {
    if (at >= text.size())
        return std::string_view::npos;
    if (text[at] == '"')
        return past_string(text, at);
    if (text[at] != '{' && text[at] != '[') {
        const size_t end = text.find_first_of(",]} \t\r\n", at);
        return end == std::string_view::npos ? text.size() : end;
    }
    int depth = 0;
    for (size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            i = past_string(text, i);
            if (i == std::string_view::npos)
                return i;
            --i;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> member_text(std::string_view line, std::string_view key) {
    std::optional<std::string_view> found;
    size_t i = line.find_first_not_of(kSpace);
    if (i == std::string_view::npos || line[i] != '{')
        return found;
    for (++i;;) {
        i = line.find_first_not_of(kSpace, i);
        if (i == std::string_view::npos || line[i] != '"')
            return found;  // '}': the end of the object
        const size_t key_end = past_string(line, i);
        const size_t colon = line.find(':', key_end == std::string_view::npos ? i : key_end);
        if (key_end == std::string_view::npos || colon == std::string_view::npos)
            return found;
        const Json name = parse_line(line.substr(i, key_end - i));
        i = line.find_first_not_of(kSpace, colon + 1);
        const size_t value_end = past_value(line, i);
        if (value_end == std::string_view::npos)
            return found;
        if (name.is_string() && name.get_ref<const std::string &>() == key)
            found = line.substr(i, value_end - i);
        i = line.find_first_not_of(kSpace, value_end);
        if (i == std::string_view::npos || line[i] != ',')
            return found;
        ++i;
    }
}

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
