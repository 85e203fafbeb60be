// Reading a program's section of a settings file.
#include "config/settings_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace rn8209_config {
namespace {

// Strips blanks, tabs and the carriage return that CRLF files leave before the newline. The result
// is a view into text, so the caller's string must outlive it; a line of blanks alone gives an
// empty view.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Serves two purposes: read_settings accepts only these characters in a name, and setting_named_in
// takes any other character as a word boundary.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// The text in single quotes. Built by appending: GCC 12 at -O3 reports a false -Wrestrict
// overlap inside operator+(const char *, std::string &&) (GCC bug 105329).
std::string quoted(std::string_view text) {
    std::string out(1, '\'');
    out.append(text).push_back('\'');
    return out;
}

// Whether an argument sets the option or parameter name: "--name", "--name=...", "name=...".
bool sets(std::string_view argument, std::string_view name) {
    // The bare "--name" counts too, because its value may follow as the next argument. Equal
    // prefixes with unequal sizes mean the argument is longer, so the index after the name stays
    // in range.
    if (argument.substr(0, 2) == "--") {
        argument.remove_prefix(2);
        return argument.substr(0, name.size()) == name &&
               (argument.size() == name.size() || argument[name.size()] == '=');
    }
    // Without dashes the '=' is required: a lone word equal to the name may just be the value of
    // another option.
    return argument.size() > name.size() && argument.substr(0, name.size()) == name &&
           argument[name.size()] == '=';
}

}  // namespace

std::string SettingsFile::where(const Setting &setting) const {
    return path + ":" + std::to_string(setting.line);
}

std::optional<SettingsFile> read_settings(const std::string &path, std::string_view section,
                                          std::string *error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot read it: " + std::strerror(errno);
        return std::nullopt;
    }
    SettingsFile file{path, {}};
    std::string current;
    std::string text;
    // Counts every physical line, including skipped ones and other sections, so reported numbers
    // match the file.
    for (int line = 1; std::getline(in, text); ++line) {
        // This view dies with the next getline into text, which is why name and value are copied
        // when stored.
        const std::string_view content = trimmed(text);
        const auto fail = [&](const std::string &why) {
            *error = path + ":" + std::to_string(line) + ": " + why;
            return std::nullopt;
        };
        // Comments are recognised only at the start of a line: in "a = b # c" the value is "b #
        // c".
        if (content.empty() || content.front() == '#' || content.front() == ';')
            continue;
        if (content.front() == '[') {
            if (content.back() != ']' || content.size() < 3)
                return fail(quoted(content) + " is no [section]");
            current = std::string(trimmed(content.substr(1, content.size() - 2)));
            continue;
        }
        // Splits at the first '=', so "a = b=c" gives the value "b=c". Without any '=' the name is
        // the whole line, and the next check rejects it.
        const auto equals = content.find('=');
        const std::string_view name = trimmed(content.substr(0, equals));
        if (equals == std::string_view::npos || name.empty() ||
            !std::all_of(name.begin(), name.end(), name_char))
            return fail(quoted(content) + " is neither [section] nor name = value");
        if (current.empty())
            return fail(quoted(name) + " stands before the first [section]");
        // Comes after the syntax checks, so a malformed line in another program's section still
        // fails the read, while a duplicate there goes unnoticed.
        if (current != section)
            continue;
        std::string_view value = trimmed(content.substr(equals + 1));
        // The size check keeps a lone quote from serving as both opening and closing one. Trimming
        // came first, so blanks inside the quotes survive.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // A section may be opened again further down; its settings add up, and a name repeated
        // across the parts is still caught.
        const auto twice = std::find_if(file.settings.begin(), file.settings.end(),
                                        [&](const Setting &s) { return s.name == name; });
        if (twice != file.settings.end())
            return fail(quoted(name) + " is set already, on line " + std::to_string(twice->line));
        file.settings.push_back({std::string(name), std::string(value), line});
    }
    return file;
}

std::optional<std::string> config_option(const std::vector<std::string> &args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config")
            return i + 1 < args.size() ? args[i + 1] : std::string();
        // The prefix is 9 characters long, so "--config=" alone yields an empty string.
        if (args[i].rfind("--config=", 0) == 0)
            return args[i].substr(9);
    }
    return std::nullopt;
}

// Each result points into file.settings, so file must outlive the arguments and its vector must
// stay unchanged.
std::vector<Argument> settings_arguments(const SettingsFile &file,
                                         const std::vector<std::string> &command_line,
                                         std::span<const std::string_view> parameters) {
    std::vector<Argument> arguments;
    for (const Setting &setting : file.settings) {
        const bool overridden =
            std::any_of(command_line.begin(), command_line.end(),
                        [&](const std::string &arg) { return sets(arg, setting.name); });
        if (overridden)
            continue;
        const bool parameter =
            std::find(parameters.begin(), parameters.end(), setting.name) != parameters.end();
        arguments.push_back(
            {(parameter ? "" : "--") + setting.name + "=" + setting.value, &setting});
    }
    return arguments;
}

const Setting *setting_named_in(const SettingsFile &file, std::string_view message) {
    for (const Setting &setting : file.settings) {
        for (const std::string &form : {"--" + setting.name, setting.name + "="}) {
            // Searching on after a rejected hit matters: for interval, "--interval-max needs
            // --interval" fails at the first hit and matches at the second.
            for (size_t at = message.find(form); at != std::string_view::npos;
                 at = message.find(form, at + 1)) {
                const size_t end = at + form.size();
                // A dash is a name character, so "socket=" does not match within "--socket=x"; the
                // "--socket" form finds that one, ended by the '='.
                const bool starts = at == 0 || !name_char(message[at - 1]);
                const bool ends =
                    form.back() == '=' || end == message.size() || !name_char(message[end]);
                if (starts && ends)
                    return &setting;
            }
        }
    }
    return nullptr;
}

}  // namespace rn8209_config
