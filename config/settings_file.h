// The programs' settings files: /etc/rn8209/INSTANCE.conf holds one INI section per program
// ([rn8209d], [rn8209-mqtt], ...) of "name = value" lines, each an option of that program
// without its leading "--" (or a name=value parameter of the daemon). A program reads its own
// section, turns each setting into the command-line argument it stands for, and lets its own
// parser judge it; the command line wins over the file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rn8209_config {

struct Setting {
    std::string name;
    std::string value;
    int line = 0;  // 1-based line in the file
};

struct SettingsFile {
    std::string path;
    std::vector<Setting> settings;  // of the section read, in file order

    // "PATH:LINE" of a setting, the place every complaint about it names.
    std::string where(const Setting &setting) const;
};

// Reads the settings of [section] from the file at path. Blank lines and lines starting with
// '#' or ';' are skipped; a value may be quoted with "..." (kept as it is inside). Nothing, with
// "PATH: reason" or "PATH:LINE: reason" in *error, for a file that cannot be read, a line that is
// neither a [section] nor name = value, or a setting given twice in the section.
std::optional<SettingsFile> read_settings(const std::string &path, std::string_view section,
                                          std::string *error);

// The value of "--config FILE" / "--config=FILE" among args: nothing without one; an empty
// string when the option has no value.
std::optional<std::string> config_option(const std::vector<std::string> &args);

// A command-line argument that a setting stands for.
struct Argument {
    std::string text;
    const Setting *setting;  // points into the SettingsFile
};

// The arguments the file's settings stand for, to come before the command line's: "NAME=VALUE"
// for the names in parameters (the daemon's module parameters), "--NAME=VALUE" for the rest. A
// setting whose option or parameter the command line gives too is left out: the command line
// wins.
std::vector<Argument> settings_arguments(const SettingsFile &file,
                                         const std::vector<std::string> &command_line,
                                         std::span<const std::string_view> parameters = {});

// The setting a parser's complaint is about: the first whose "--NAME" (or "NAME=") appears in
// message as a whole word, or nothing when the message names none of them.
const Setting *setting_named_in(const SettingsFile &file, std::string_view message);

}  // namespace rn8209_config
