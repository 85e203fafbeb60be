// Texts of rn8209ctl built from the daemon's answers.
#include "tools/rn8209ctl/src/format.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace rn8209_ctl {
namespace {

using rn8209_api::Snapshot;

// Turns decoded answers of the daemon into text for the terminal or a CSV file; nothing is printed
// here, each function returns a string. Small helpers pad columns and format numbers, and the
// block and table builders are put together from them. Absent values stay visible as 'n/a', '-' or
// an empty CSV cell rather than as zero. Energy rows are driven by tables of member pointers from
// the API, so labels here must keep the order of those tables, and block 0 is the sum over all
// tariffs while 1 to 4 are the single tariffs.
std::string line(const char *label, const std::string &value) {
    char head[32];
    // Pads the label to 16 columns. The longest label of status_block, 'import reactive', has 15
    // letters, so one space is left before the value.
    std::snprintf(head, sizeof head, "%-16s", label);
    return std::string(head) + value + "\n";
}

// LEFT puts the text at the left edge and the spaces after it: pad("7", 3, true) is '7' and two
// spaces, with false two spaces and '7'. Text as wide as the column or wider is returned whole,
// never cut, so it then touches or shifts the next column. Width is counted in bytes.
std::string pad(const std::string &text, int width, bool left) {
    const int gap = width - static_cast<int>(text.size());
    if (gap <= 0) {
        return text;
    }
    return left ? text + std::string(gap, ' ') : std::string(gap, ' ') + text;
}

// The rows of the energy table: the directions of api/snapshot.h, then the quadrants.
constexpr std::array<const char *, 4> kDirectionLabels{"import active (kWh)", "export active (kWh)",
                                                       "import reactive (kvarh)",
                                                       "export reactive (kvarh)"};
// Labels and directions are matched by index. This catches a different count but not a different
// order, so a reordering in the API has to be repeated here.
static_assert(kDirectionLabels.size() == rn8209_api::kEnergyDirections.size());
// Index q labels quadrant_reactive[q], so Q1 is index 0. A larger kQuadrants needs more labels
// here, as entries left out would be null pointers.
constexpr std::array<const char *, rn8209_api::kQuadrants> kQuadrantLabels{
    "reactive Q1 (kvarh)", "reactive Q2 (kvarh)", "reactive Q3 (kvarh)", "reactive Q4 (kvarh)"};

// One table of the energy rows over the chosen columns (0: all tariffs, 1-4: a tariff), BLOCKS
// holding the values (nothing: every one n/a) and CELL turning a value into its text.
template <typename Value, typename Cell>
std::string energy_grid(
    const std::optional<std::array<rn8209_api::EnergyBlockOf<Value>, rn8209_api::kEnergyBlocks>>
        &blocks,
    const std::vector<int> &columns, Cell cell) {
    // The longest row label, 'export reactive (kvarh)', has 23 characters. The heading and the
    // rows share both widths, which keeps the columns aligned.
    constexpr int kLabelWidth = 25;
    constexpr int kColumnWidth = 14;
    std::string out = pad("", kLabelWidth, true);
    for (int column : columns) {
        out += pad(column == 0 ? "all tariffs" : "tariff " + std::to_string(column), kColumnWidth,
                   false);
    }
    out += "\n";
    // VALUE_OF picks one value from a block and CELL formats it, so the same row code serves
    // numbers and BCD texts. Neither is called when BLOCKS is empty. A column number indexes the
    // array directly and must be below kEnergyBlocks.
    const auto row = [&](const char *label, const auto &value_of) {
        out += pad(label, kLabelWidth, true);
        for (int column : columns) {
            out += pad(blocks ? cell(value_of((*blocks)[static_cast<size_t>(column)])) : "n/a",
                       kColumnWidth, false);
        }
        out += "\n";
    };
    for (size_t d = 0; d < kDirectionLabels.size(); ++d) {
        row(kDirectionLabels[d], [d](const rn8209_api::EnergyBlockOf<Value> &block) {
            // The table of directions is a template over the value type, since a pointer to a
            // member of the double block cannot be used on the BCD block.
            return block.*rn8209_api::kEnergyDirectionsOf<Value>[d].member;
        });
    }
    for (size_t q = 0; q < kQuadrantLabels.size(); ++q) {
        row(kQuadrantLabels[q], [q](const rn8209_api::EnergyBlockOf<Value> &block) {
            return block.quadrant_reactive[q];
        });
    }
    return out;
}

}  // namespace

// An empty optional, NaN and infinity all become 'n/a'. Otherwise the number is rounded to
// DECIMALS places: 230.456 with 2 gives '230.46'.
std::string fixed(std::optional<double> number, int decimals) {
    if (!number || !std::isfinite(*number)) {
        return "n/a";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, *number);
    return text;
}

// Recognises a missing value by the text of fixed, so that 'n/a' gets no unit. The two functions
// must agree on that text.
std::string with_unit(std::optional<double> number, int decimals, std::string_view unit) {
    const std::string value = fixed(number, decimals);
    return value == "n/a" ? value : value + " " + std::string(unit);
}

std::string time_text(int64_t ms_since_epoch, Zone zone) {
    if (zone == Zone::utc) {
        return rn8209_api::iso_time(ms_since_epoch);
    }
    // Drops the milliseconds: 1999 becomes second 1.
    const std::time_t seconds = static_cast<std::time_t>(ms_since_epoch / 1000);
    std::tm local{};
    char text[64];
    // If the time cannot be broken down, or the text does not fit the buffer, the ISO form in UTC
    // is shown instead of nothing.
    if (localtime_r(&seconds, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) {
        return rn8209_api::iso_time(ms_since_epoch);
    }
    return text;
}

std::string state_words(uint32_t state) {
    return std::string(rn8209_api::state_text(state)) + " (" + std::to_string(state) + ")";
}

// Gives 'not reported' without a report, one short phrase when healthy, and otherwise whether it
// can save followed by the counters that are not zero.
std::string flash_words(const std::optional<rn8209_api::FlashReport> &flash) {
    if (!flash) {
        return "not reported";
    }
    if (rn8209_api::flash_healthy(*flash)) {
        return "can save, no faults";
    }
    std::string text = flash->can_save ? "can save"
                                       : "CANNOT SAVE (an image file was refused at start: what is "
                                         "counted now is lost at a stop)";
    std::string faults;
    for (const rn8209_api::FlashCounter &counter : rn8209_api::kFlashCounters) {
        // The table holds pointers to members, so a counter added there appears here without a
        // change.
        const uint32_t count = (*flash).*counter.member;
        if (count == 0) {
            continue;
        }
        faults +=
            (faults.empty() ? "" : ", ") + std::string(counter.label) + " " + std::to_string(count);
        // Comparing the member pointer finds the one counter that has a detail of its own. With 3
        // skipped sectors, the last being 17, its entry ends in '3 (last 17)'.
        if (counter.member == &rn8209_api::FlashReport::skipped_sectors &&
            flash->last_skipped_sector) {
            faults += " (last " + std::to_string(*flash->last_skipped_sector) + ")";
        }
    }
    // The list can be empty here, for example when saving is impossible but no fault was counted.
    if (!faults.empty()) {
        text += ", faults worked around: " + faults;
    }
    return text;
}

std::string status_block(const Snapshot &s, Zone zone) {
    std::string chip_text = rn8209_api::chip_status_text(s.chip_status);
    if (s.device_id) {
        char hex[32];
        // Six digits with leading zeros: 0x8209 is shown as 0x008209.
        std::snprintf(hex, sizeof hex, ", device 0x%06X", *s.device_id);
        chip_text += hex;
    }
    // The outer test asks whether the checksum was reported at all, the inner one for its result.
    // Unreported adds nothing, so it cannot be mistaken for wrong.
    if (s.checksum_ok) {
        chip_text += *s.checksum_ok ? ", checksum ok" : ", checksum WRONG";
    }
    chip_text += ", " + std::to_string(s.link_failures) + " link failures";
    // Reads one member of block 0, the sum over all tariffs. Without energy it returns an empty
    // optional, which with_unit shows as 'n/a'.
    const auto all = [&s](double rn8209_api::EnergyBlock::*member) {
        return s.energy ? std::optional<double>((*s.energy)[0].*member) : std::nullopt;
    };

    std::string out;
    out += line("meter", s.name);
    out += line("time", time_text(s.time_ms, zone));
    out += line("state", state_words(s.state));
    out += line("chip", chip_text);
    out += line("voltage", with_unit(s.voltage_v, 2, "V"));
    out += line("current", with_unit(s.current_a, 4, "A"));
    out += line("frequency", with_unit(s.frequency_hz, 2, "Hz"));
    out += line("active power", with_unit(s.active_power_w, 1, "W"));
    out += line("reactive power", with_unit(s.reactive_power_var, 1, "var"));
    out += line("apparent power", with_unit(s.apparent_power_va, 1, "VA"));
    out += line("power factor", fixed(s.power_factor, 3));
    out += line("tariff", s.tariff ? std::to_string(*s.tariff) : "none (no schedule)");
    out += line("import active", with_unit(all(&rn8209_api::EnergyBlock::import_active), 4, "kWh"));
    out += line("export active", with_unit(all(&rn8209_api::EnergyBlock::export_active), 4, "kWh"));
    out += line("import reactive",
                with_unit(all(&rn8209_api::EnergyBlock::import_reactive), 4, "kvarh"));
    out += line("export reactive",
                with_unit(all(&rn8209_api::EnergyBlock::export_reactive), 4, "kvarh"));
    out += line("last save", s.saved_at_ms ? time_text(*s.saved_at_ms, zone) : "never");
    out += line("flash", flash_words(s.flash));
    out += line("history", history_words(s.history));
    // These two lines are left out when the periods are absent, whereas a missing reading above
    // keeps its line and shows 'n/a'.
    if (s.energy_periods) {
        out += line("import today", with_unit(s.energy_periods->today[0].import_active, 4, "kWh"));
        out += line("import month",
                    with_unit(s.energy_periods->this_month[0].import_active, 4, "kWh"));
    }
    out += line("rotations",
                std::to_string(s.rotation_count) + ", " + fixed(s.rotation_ms, 1) + " ms each");
    return out;
}

// Uses the same units and decimals as status_block, but on one line and without a line break at
// the end, which is left to the caller.
std::string snapshot_line(const Snapshot &s, Zone zone) {
    const auto all = [&s](double rn8209_api::EnergyBlock::*member) {
        return s.energy ? std::optional<double>((*s.energy)[0].*member) : std::nullopt;
    };
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap inside
    // operator+(const char *, std::string &&) (GCC bug 105329).
    std::string out = time_text(s.time_ms, zone);
    // The first argument is written before the text and serves as gap or as caption, as in '  PF
    // '.
    const auto add = [&out](std::string_view gap, const std::string &text) {
        out.append(gap).append(text);
    };
    add(" ", state_words(s.state));
    add("  ", with_unit(s.voltage_v, 2, "V"));
    add("  ", with_unit(s.current_a, 4, "A"));
    add("  ", with_unit(s.frequency_hz, 2, "Hz"));
    add("  ", with_unit(s.active_power_w, 1, "W"));
    add("  ", with_unit(s.reactive_power_var, 1, "var"));
    add("  ", with_unit(s.apparent_power_va, 1, "VA"));
    add("  PF ", fixed(s.power_factor, 3));
    add("  import ", with_unit(all(&rn8209_api::EnergyBlock::import_active), 4, "kWh"));
    add("  export ", with_unit(all(&rn8209_api::EnergyBlock::export_active), 4, "kWh"));
    return out;
}

std::string energy_table(const std::optional<rn8209_api::Energies> &energy,
                         const std::optional<rn8209_api::BcdEnergies> &bcd,
                         std::optional<int> tariff) {
    std::vector<int> columns;
    if (tariff) {
        // The braces make a list of one element holding the tariff, not a list of that length.
        columns = {*tariff};
    } else {
        columns = {0, 1, 2, 3, 4};
    }
    std::string out = energy_grid(energy, columns, [](double value) { return fixed(value, 4); });
    // The second table has the same columns and rows as the first. A BCD value can be missing by
    // itself, so n/a may appear in single cells as well as in the whole table.
    if (bcd) {
        out += "\nBCD, least significant byte first:\n";
        out += energy_grid(bcd, columns, [](const std::optional<std::string> &text) {
            return text.value_or("n/a");
        });
    }
    return out;
}

std::string history_words(const std::optional<rn8209_api::HistoryReport> &history) {
    if (!history) {
        return "not reported";
    }
    if (history->state == rn8209_api::kHistoryOff) {
        return "not kept";
    }
    // Stays empty for a state other than 'ok', which lets the last branch below tell that no known
    // state matched and show the state's own name.
    std::string text = history->state == "ok" ? "ok" : "";
    if (history->state == "moved_aside") {
        text = "ok; a damaged database was moved aside to " + history->moved_to.value_or("?");
    } else if (history->state == "read_only") {
        text = "READ-ONLY, nothing is added";
    } else if (history->state == "write_failing") {
        text = "WRITES FAIL, retried";
    } else if (text.empty()) {
        text = history->state;
    }
    text += ", " + history->path;
    // For a database moved aside the reason is left out; the text already says that it was damaged
    // and where it went.
    if (history->reason && history->state != "moved_aside") {
        text += " (" + *history->reason + ")";
    }
    // One queue with content is enough to show both counts: 3 rows and no events give ', 3 rows
    // and 0 events waiting'.
    if (history->rows_queued + history->events_queued > 0) {
        text += ", " + std::to_string(history->rows_queued) + " rows and " +
                std::to_string(history->events_queued) + " events waiting";
    }
    if (history->events_dropped > 0) {
        text += ", " + std::to_string(history->events_dropped) + " events lost";
    }
    return text;
}

// Here the columns are periods and the rows energies, all taken from one block: 0 for the sum, 1
// to 4 for a tariff. BLOCK is used as an index and must be below kEnergyBlocks.
std::string periods_table(const rn8209_api::PeriodEnergies &periods, int block) {
    // The longest label, 'export active, tariff 1 (kWh)', has 29 characters, so one space remains.
    constexpr int kLabelWidth = 30;
    constexpr int kColumnWidth = 13;
    std::string out = pad("", kLabelWidth, true);
    for (const rn8209_api::EnergyPeriod &period : rn8209_api::kEnergyPeriods) {
        out += pad(std::string(period.label), kColumnWidth, false);
    }
    out += "\n";
    const auto row = [&](const std::string &label, const auto &value_of) {
        out += pad(label, kLabelWidth, true);
        for (const rn8209_api::EnergyPeriod &period : rn8209_api::kEnergyPeriods) {
            // Two steps: period.member selects the energies of that period, then value_of selects
            // the block and the value within them.
            out += pad(fixed(value_of(periods.*period.member), 4), kColumnWidth, false);
        }
        out += "\n";
    };
    const auto b = static_cast<size_t>(block);
    for (size_t d = 0; d < kDirectionLabels.size(); ++d) {
        row(kDirectionLabels[d], [&](const rn8209_api::Energies &e) {
            return e[b].*rn8209_api::kEnergyDirections[d].member;
        });
    }
    for (size_t q = 0; q < kQuadrantLabels.size(); ++q) {
        row(kQuadrantLabels[q],
            [&](const rn8209_api::Energies &e) { return e[b].quadrant_reactive[q]; });
    }
    // The rows per tariff break down the sum, so they follow only when the sum itself was asked
    // for.
    if (block != 0) {
        return out;
    }
    for (size_t t = 1; t < rn8209_api::kEnergyBlocks; ++t) {
        // Relies on the first two directions being import active and export active, in that order,
        // as in the labels above.
        for (size_t d = 0; d < 2; ++d) {
            row(std::string(d == 0 ? "import" : "export") + " active, tariff " + std::to_string(t) +
                    " (kWh)",
                [&](const rn8209_api::Energies &e) {
                    return e[t].*rn8209_api::kEnergyDirections[d].member;
                });
        }
    }
    return out;
}

std::string local_time(int64_t ms_since_epoch, bool with_date) {
    // Rounds down to the whole second for times before 1970 too. For -1 the inner part gives 999,
    // so -1000 / 1000 is second -1, where a plain division would give 0. For 1999 it also gives
    // 999, and the result is 1.
    const auto seconds = static_cast<std::time_t>(
        (ms_since_epoch - (((ms_since_epoch % 1000) + 1000) % 1000)) / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    // No zone is printed, unlike time_text. history_table relies on the date filling the first 10
    // characters.
    std::strftime(text, sizeof text, with_date ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S", &local);
    return text;
}

namespace {

// Three numbers joined by slashes, such as '229.8/230.1/230.6', or one '-' when the row holds no
// range.
std::string range_text(const std::optional<rn8209_api::ValueRange> &range, int decimals) {
    return range ? fixed(range->min, decimals) + "/" + fixed(range->mean, decimals) + "/" +
                       fixed(range->max, decimals)
                 : "-";
}

// An empty result means the row has no increments, which the callers show differently from an
// energy of zero.
std::optional<double> increment_of(const rn8209_api::HistoryRow &row, size_t block,
                                   double rn8209_api::EnergyBlock::*member) {
    return row.increments ? std::optional<double>((*row.increments)[block].*member) : std::nullopt;
}

// Puts 'gap' first and the row's own flags after it, separated by commas; empty when there is
// neither.
std::string flags_text(const rn8209_api::HistoryRow &row) {
    std::string text = row.gap ? "gap" : "";
    for (const std::string &flag : row.flags) {
        text += (text.empty() ? "" : ",") + flag;
    }
    return text;
}

}  // namespace

std::string history_table(const std::vector<rn8209_api::HistoryRow> &rows) {
    // These widths are repeated for the rows and the total below and must change together. A full
    // date and time takes 19 characters, so 20 leaves one space.
    std::string out = pad("start", 20, true) + pad("end", 20, true) + pad("import kWh", 12, false) +
                      pad("export kWh", 12, false) + "  " +
                      pad("voltage min/mean/max V", 26, true) + pad("current max A", 14, true) +
                      pad("power mean W", 13, true) + "flags\n";
    double imported = 0;
    double exported = 0;
    for (const rn8209_api::HistoryRow &row : rows) {
        // The end without its date when it falls on the start's day.
        const bool same_day =
            local_time(row.start_ms).substr(0, 10) == local_time(row.end_ms).substr(0, 10);
        const auto import = increment_of(row, 0, &rn8209_api::EnergyBlock::import_active);
        const auto exp = increment_of(row, 0, &rn8209_api::EnergyBlock::export_active);
        // Adds the unrounded values, so the total can differ in the last digit from the sum of the
        // printed ones. A row without increments counts as zero here but shows '-'.
        imported += import.value_or(0);
        exported += exp.value_or(0);
        out += pad(local_time(row.start_ms), 20, true) +
               pad(local_time(row.end_ms, !same_day), 20, true) +
               pad(import ? fixed(import, 4) : "-", 12, false) +
               pad(exp ? fixed(exp, 4) : "-", 12, false) + "  " +
               pad(range_text(row.voltage_v, 1), 26, true) +
               pad(row.current_a ? fixed(row.current_a->max, 3) : "-", 14, true) +
               pad(row.active_power_w ? fixed(row.active_power_w->mean, 1) : "-", 13, true) +
               flags_text(row);
        // Removes the padding left over when there are no flags. The row starts with its time, so
        // the loop stops before the string is empty.
        while (out.back() == ' ') {
            out.pop_back();
        }
        out += "\n";
    }
    // 40 is the width of the start and end columns together, which puts the sums under import and
    // export. With no rows the table is the heading and a total of 0.0000.
    out += pad("total", 40, true) + pad(fixed(imported, 4), 12, false) +
           pad(fixed(exported, 4), 12, false) + "\n";
    return out;
}

std::string history_csv(const std::vector<rn8209_api::HistoryRow> &rows) {
    // The columns must come in the order in which the row loop writes its cells. Both walk the
    // same API tables, so a new direction or value extends heading and rows alike.
    std::string out = "start,end,gap,flags,valid_s,meter_constant";
    for (const auto &direction : rn8209_api::kEnergyDirections) {
        out += "," + std::string(direction.key);
    }
    // Starts at 1 because block 0, the sum, is already covered by the direction columns.
    for (size_t t = 1; t < rn8209_api::kEnergyBlocks; ++t) {
        out += ",t" + std::to_string(t) + "_import_active_kwh,t" + std::to_string(t) +
               "_export_active_kwh";
    }
    for (const rn8209_api::RowValue &value : rn8209_api::kRowValues) {
        for (const char *stat : {"_min", "_mean", "_max"}) {
            out += "," + std::string(value.key) + stat;
        }
    }
    out += "\n";
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict overlap inside
    // operator+(const char *, std::string &&) (GCC bug 105329).
    const auto cell = [](std::optional<double> value, int decimals) {
        // Each cell brings its own leading comma, so an absent value still yields a comma and the
        // later columns stay in place.
        std::string text(1, ',');
        if (value)
            text.append(fixed(value, decimals));
        return text;
    };
    for (const rn8209_api::HistoryRow &row : rows) {
        // Times are in UTC in ISO form, whereas history_table shows local time.
        out += rn8209_api::iso_time(row.start_ms) + "," + rn8209_api::iso_time(row.end_ms) + "," +
               (row.gap ? "1" : "0") + ",";
        for (size_t i = 0; i < row.flags.size(); ++i) {
            // Flags are joined by spaces, since a comma would start a new column.
            out += (i == 0 ? "" : " ") + row.flags[i];
        }
        out += cell(row.valid_s, 1) + "," +
               (row.meter_constant ? std::to_string(*row.meter_constant) : "");
        for (const auto &direction : rn8209_api::kEnergyDirections) {
            // Six decimals, against four in the table, keep small increments from being rounded
            // away.
            out += cell(increment_of(row, 0, direction.member), 6);
        }
        for (size_t t = 1; t < rn8209_api::kEnergyBlocks; ++t) {
            out += cell(increment_of(row, t, &rn8209_api::EnergyBlock::import_active), 6);
            out += cell(increment_of(row, t, &rn8209_api::EnergyBlock::export_active), 6);
        }
        for (const rn8209_api::RowValue &value : rn8209_api::kRowValues) {
            const std::optional<rn8209_api::ValueRange> &range = row.*value.member;
            // Without a range three empty cells are written, one for each of its headings.
            out += cell(range ? std::optional(range->min) : std::nullopt, value.decimals);
            out += cell(range ? std::optional(range->mean) : std::nullopt, value.decimals);
            out += cell(range ? std::optional(range->max) : std::nullopt, value.decimals);
        }
        out += "\n";
    }
    return out;
}

std::string events_table(const std::vector<rn8209_api::EventEntry> &events) {
    std::string out;
    for (const rn8209_api::EventEntry &event : events) {
        std::string what = event.kind + (event.phase ? " " + *event.phase : "");
        std::string details;
        for (const auto &[key, value] : event.details.items()) {
            // Strings are shown bare; any other JSON value is written as JSON text, so a number
            // appears as its digits.
            details += (details.empty() ? "" : ", ") + key + " " +
                       (value.is_string() ? value.get<std::string>() : rn8209_api::dump(value));
        }
        // The name is padded only when details or a client follow, so a bare event leaves no
        // trailing spaces.
        out += local_time(event.time_ms) + "  " +
               (details.empty() && !event.client ? what : pad(what, 24, true) + details);
        if (event.client) {
            const rn8209_api::EventClient &c = *event.client;
            // The semicolon separates the client from the details and is left out when there are
            // none: 'load 5; by uid 1000 gid 1000 pid 42', but just 'by uid 1000 gid 1000 pid 42'.
            out += (details.empty() ? "" : "; ") + std::string("by uid ") + std::to_string(c.uid) +
                   " gid " + std::to_string(c.gid) + " pid " + std::to_string(c.pid);
            if (!c.process.empty()) {
                out += " (" + c.process + ")";
            }
        }
        out += "\n";
    }
    return out;
}

// The column starts match the widths 28, 9, 7 and 8 used by register_row; change both together.
std::string register_heading() {
    return "name                        address  width  access  value\n";
}

std::string register_hex(std::optional<uint64_t> value, uint32_t width) {
    if (!value) {
        return "n/a";
    }
    char text[32];
    // Two digits per byte of WIDTH: 0x1234 in a register of 3 bytes is shown as 0x001234. The cast
    // matches the type that llX expects.
    std::snprintf(text, sizeof text, "0x%0*llX", static_cast<int>(2 * width),
                  static_cast<unsigned long long>(*value));
    return text;
}

std::string register_value_text(const rn8209_api::RegisterRow &reg) {
    if (!reg.value) {
        return "n/a";
    }
    // A name that find_register does not know gives null, and the value is then shown as unsigned.
    const rn8209_api::RegisterRole *role = rn8209_api::find_register(reg.name);
    long long number = *reg.value;
    if (role != nullptr && role->is_signed && reg.width > 0 && reg.width < 4) {
        // Two's complement for 1 to 3 bytes: values from half the range up are negative. With 3
        // bytes half is 8388608, so 0xFFFFFF is 16777215 - 16777216 = -1, shown as '0xFFFFFF
        // (-1)'.
        const long long half = 1LL << (8 * reg.width - 1);
        if (number >= half) {
            number -= 2 * half;
        }
    } else if (role != nullptr && role->is_signed) {
        // A signed register of 4 bytes has its sign in bit 31, so the conversion to int32_t is
        // enough: 0xFFFFFFFF becomes -1.
        number = static_cast<int32_t>(*reg.value);
    }
    return register_hex(reg.value, reg.width) + " (" + std::to_string(number) + ")";
}

std::string register_row(const rn8209_api::RegisterRow &reg) {
    char address_text[16];
    std::snprintf(address_text, sizeof address_text, "0x%02X", reg.address);
    std::string access = reg.writable ? "rw" : "ro";
    if (reg.write_protected) {
        access += " wp";
    }
    // Says more than the plain 'n/a' of register_value_text, to show that the register exists but
    // gave no value this time.
    const std::string value_text = reg.value ? register_value_text(reg) : "n/a (not readable now)";
    return pad(reg.name, 28, true) + pad(address_text, 9, true) +
           pad(std::to_string(reg.width), 7, true) + pad(access, 8, true) + value_text + "\n";
}

}  // namespace rn8209_ctl
