// The request fields' checks and the version answer.
#include "api/commands.h"

#include "api/src/object_reader.h"

namespace rn8209_api {

namespace {

// The wording field_fault quotes after "must be" or in brackets when a field is missing. Each text
// has to agree with what fits accepts for the same kind, so the two switches change together.
std::string description(const RequestField &field) {
    switch (field.kind) {
        case FieldKind::register_ref:
            return "a name (\"VOLTAGE_RMS\") or an address (36 or \"0x24\")";
        case FieldKind::whole_number:
            // A range left fully open reads as "a non-negative integer" rather than quoting the
            // 20-digit maximum; with least 1 and most 4 the text is "an integer from 1 to 4".
            return field.most == std::numeric_limits<uint64_t>::max() && field.least == 0
                       ? "a non-negative integer"
                       : "an integer from " + std::to_string(field.least) + " to " +
                             std::to_string(field.most);
        case FieldKind::text:
            return "a string";
        case FieldKind::yes:
            return "true";
    }
    return {};
}

bool fits(const RequestField &field, const Json &value) {
    switch (field.kind) {
        case FieldKind::register_ref:
            // Only the form is checked here: a string passes whatever name it holds, and an
            // integer passes whatever its size. Both integer tests are needed because nlohmann
            // keeps signed and unsigned integers as different types.
            return value.is_string() || value.is_number_unsigned() ||
                   (value.is_number_integer() && value.get<int64_t>() >= 0);
        case FieldKind::whole_number:
            // The sign is tested before the value is taken as unsigned: -1 would turn into
            // 18446744073709551615 and pass a field whose most is the uint64_t maximum.
            return (value.is_number_unsigned() ||
                    (value.is_number_integer() && value.get<int64_t>() >= 0)) &&
                   value.get<uint64_t>() <= field.most && value.get<uint64_t>() >= field.least;
        case FieldKind::text:
            return value.is_string();
        case FieldKind::yes:
            // An explicit false is refused, so such a field is either true or left out.
            return value.is_boolean() && value.get<bool>();
    }
    return false;
}

}  // namespace

// Returns the fault in words, or nothing when the field is acceptable. A null pointer means the
// field is absent; a JSON null is a present value that fits no kind, so it is a fault even for an
// optional field.
std::optional<std::string> field_fault(const RequestField &field, const Json *value) {
    const std::string name = "the field '" + std::string(field.name) + "'";
    if (value == nullptr)
        return field.required
                   ? std::optional<std::string>(name + " (" + description(field) + ") is missing")
                   : std::nullopt;
    if (!fits(field, *value))
        return name + " must be " + description(field);
    return std::nullopt;
}

std::string command_list() {
    std::string list;
    for (const Command *command : kCommands)
        list += (list.empty() ? "" : ", ") + std::string(command->name);
    return list;
}

Json request(const Command &command) {
    return Json{{kCommandKey, command.name}};
}

void to_json(Json &j, const VersionInfo &info) {
    j = Json{{"version", info.version}, {"schema", info.schema}, {"name", info.name}};
}

void from_json(const Json &j, Parsed<VersionInfo> &out) {
    ObjectReader r(j, {}, &out.error);
    VersionInfo info;
    r.text("version", &info.version);
    r.whole("schema", &info.schema);
    r.text("name", &info.name);
    // The record is handed over whole or not at all; after a fault only out.error is filled.
    if (r.ok())
        out.value = std::move(info);
}

}  // namespace rn8209_api
