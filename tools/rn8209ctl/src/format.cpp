// Texts of rn8209ctl built from the daemon's answers.
#include "tools/rn8209ctl/src/format.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace rn8209_ctl {
namespace {

using nlohmann::json;

const json &member(const json &object, const char *key) {
    static const json kNone;
    if (!object.is_object()) {
        return kNone;
    }
    const auto found = object.find(key);
    return found == object.end() ? kNone : *found;
}

const json &element(const json &array, std::size_t index) {
    static const json kNone;
    return array.is_array() && index < array.size() ? array[index] : kNone;
}

std::string text_of(const json &value, const char *absent = "n/a") {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return absent;
    }
    return value.dump();
}

std::string line(const char *label, const std::string &value) {
    char head[32];
    std::snprintf(head, sizeof head, "%-16s", label);
    return std::string(head) + value + "\n";
}

std::string pad(const std::string &text, int width, bool left) {
    const int gap = width - static_cast<int>(text.size());
    if (gap <= 0) {
        return text;
    }
    return left ? text + std::string(gap, ' ') : std::string(gap, ' ') + text;
}

struct EnergyRow {
    const char *label;
    const char *key;
    int quadrant;  // index into quadrant_reactive_kvarh, or -1 for KEY itself
};

constexpr EnergyRow kEnergyRows[] = {
    {"import active (kWh)", "import_active_kwh", -1},
    {"export active (kWh)", "export_active_kwh", -1},
    {"import reactive (kvarh)", "import_reactive_kvarh", -1},
    {"export reactive (kvarh)", "export_reactive_kvarh", -1},
    {"reactive Q1 (kvarh)", "quadrant_reactive_kvarh", 0},
    {"reactive Q2 (kvarh)", "quadrant_reactive_kvarh", 1},
    {"reactive Q3 (kvarh)", "quadrant_reactive_kvarh", 2},
    {"reactive Q4 (kvarh)", "quadrant_reactive_kvarh", 3},
};

const json &energy_value(const json &block, const EnergyRow &row) {
    const json &value = member(block, row.key);
    return row.quadrant < 0 ? value : element(value, static_cast<std::size_t>(row.quadrant));
}

// One table of the energy rows over the chosen columns; CELL turns a value into its text.
template <typename Cell>
std::string energy_grid(const json &top, const std::vector<int> &columns, Cell cell) {
    constexpr int kLabelWidth = 25;
    constexpr int kColumnWidth = 14;
    std::string out = pad("", kLabelWidth, true);
    for (int column : columns) {
        out += pad(column == 0 ? "all tariffs" : "tariff " + std::to_string(column), kColumnWidth,
                   false);
    }
    out += "\n";
    for (const EnergyRow &row : kEnergyRows) {
        out += pad(row.label, kLabelWidth, true);
        for (int column : columns) {
            const json &block =
                column == 0 ? top
                            : element(member(top, "tariffs"), static_cast<std::size_t>(column - 1));
            out += pad(cell(energy_value(block, row)), kColumnWidth, false);
        }
        out += "\n";
    }
    return out;
}

}  // namespace

std::string fixed(const json &number, int decimals) {
    if (!number.is_number()) {
        return "n/a";
    }
    const double value = number.get<double>();
    if (!std::isfinite(value)) {
        return "n/a";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string with_unit(const json &number, int decimals, const char *unit) {
    const std::string value = fixed(number, decimals);
    return value == "n/a" ? value : value + " " + unit;
}

std::string state_text(const json &snapshot) {
    const json &state = member(snapshot, "state");
    const json &code = member(state, "code");
    std::string text = text_of(member(state, "text"), "unknown");
    if (code.is_number_integer()) {
        text += " (" + std::to_string(code.get<long long>()) + ")";
    }
    return text;
}

std::string status_block(const json &snapshot) {
    const json &chip = member(snapshot, "chip");
    std::string chip_text = text_of(member(chip, "status"), "unknown");
    const json &id = member(chip, "device_id");
    if (id.is_number_unsigned() || id.is_number_integer()) {
        char hex[32];
        std::snprintf(hex, sizeof hex, ", device 0x%06llX", id.get<unsigned long long>());
        chip_text += hex;
    }
    const json &checksum = member(chip, "checksum_ok");
    if (checksum.is_boolean()) {
        chip_text += checksum.get<bool>() ? ", checksum ok" : ", checksum WRONG";
    }
    const json &failures = member(chip, "link_failures");
    if (failures.is_number()) {
        chip_text += ", " + failures.dump() + " link failures";
    }

    const json &energy = member(snapshot, "energy");
    const json &tariff = member(snapshot, "tariff");
    const json &rotation = member(snapshot, "rotation");
    std::string rotation_text = text_of(member(rotation, "count"));
    if (member(rotation, "duration_ms").is_number()) {
        rotation_text += ", " + fixed(member(rotation, "duration_ms"), 1) + " ms each";
    }

    std::string out;
    out += line("meter", text_of(member(snapshot, "name"), "unnamed"));
    out += line("time", text_of(member(snapshot, "time")));
    out += line("state", state_text(snapshot));
    out += line("chip", chip_text);
    out += line("voltage", with_unit(member(snapshot, "voltage_v"), 2, "V"));
    out += line("current", with_unit(member(snapshot, "current_a"), 4, "A"));
    out += line("frequency", with_unit(member(snapshot, "frequency_hz"), 2, "Hz"));
    out += line("active power", with_unit(member(snapshot, "active_power_w"), 1, "W"));
    out += line("reactive power", with_unit(member(snapshot, "reactive_power_var"), 1, "var"));
    out += line("apparent power", with_unit(member(snapshot, "apparent_power_va"), 1, "VA"));
    out += line("power factor", fixed(member(snapshot, "power_factor"), 3));
    out += line("tariff", tariff.is_null() ? "none (no schedule)" : text_of(tariff));
    out += line("import active", with_unit(member(energy, "import_active_kwh"), 4, "kWh"));
    out += line("export active", with_unit(member(energy, "export_active_kwh"), 4, "kWh"));
    out += line("import reactive", with_unit(member(energy, "import_reactive_kvarh"), 4, "kvarh"));
    out += line("export reactive", with_unit(member(energy, "export_reactive_kvarh"), 4, "kvarh"));
    out += line("last save", text_of(member(snapshot, "saved_at"), "never"));
    out += line("rotations", rotation_text);
    return out;
}

std::string snapshot_line(const json &snapshot) {
    const json &energy = member(snapshot, "energy");
    std::string out = text_of(member(snapshot, "time"), "-");
    out += " " + state_text(snapshot);
    out += "  " + with_unit(member(snapshot, "voltage_v"), 2, "V");
    out += "  " + with_unit(member(snapshot, "current_a"), 4, "A");
    out += "  " + with_unit(member(snapshot, "frequency_hz"), 2, "Hz");
    out += "  " + with_unit(member(snapshot, "active_power_w"), 1, "W");
    out += "  " + with_unit(member(snapshot, "reactive_power_var"), 1, "var");
    out += "  " + with_unit(member(snapshot, "apparent_power_va"), 1, "VA");
    out += "  PF " + fixed(member(snapshot, "power_factor"), 3);
    out += "  import " + with_unit(member(energy, "import_active_kwh"), 4, "kWh");
    out += "  export " + with_unit(member(energy, "export_active_kwh"), 4, "kWh");
    return out;
}

std::string energy_table(const json &energy, const json &bcd, std::optional<int> tariff) {
    std::vector<int> columns;
    if (tariff) {
        columns = {*tariff};
    } else {
        columns = {0, 1, 2, 3, 4};
    }
    std::string out =
        energy_grid(energy, columns, [](const json &value) { return fixed(value, 4); });
    if (!bcd.is_null()) {
        out += "\nBCD, least significant byte first:\n";
        out += energy_grid(bcd, columns, [](const json &value) { return text_of(value); });
    }
    return out;
}

std::string register_heading() {
    return "name                        address  width  access  value\n";
}

std::string register_hex(const json &value, const json &width) {
    if (!value.is_number_integer() && !value.is_number_unsigned()) {
        return "n/a";
    }
    const int digits = width.is_number_integer() ? 2 * width.get<int>() : 0;
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, value.get<unsigned long long>());
    return text;
}

std::string register_row(const json &reg) {
    const json &address = member(reg, "address");
    char address_text[16] = "?";
    if (address.is_number_integer()) {
        std::snprintf(address_text, sizeof address_text, "0x%02X", address.get<unsigned>());
    }
    const json &value = member(reg, "value");
    std::string access = text_of(member(reg, "access"), "?");
    if (member(reg, "write_protected").is_boolean() && member(reg, "write_protected").get<bool>()) {
        access += " wp";
    }
    std::string value_text = register_hex(value, member(reg, "width"));
    if (value.is_number()) {
        value_text += " (" + value.dump() + ")";
    } else {
        value_text = "n/a (not readable now)";
    }
    return pad(text_of(member(reg, "name"), "?"), 28, true) + pad(address_text, 9, true) +
           pad(text_of(member(reg, "width"), "?"), 7, true) + pad(access, 8, true) + value_text +
           "\n";
}

}  // namespace rn8209_ctl
