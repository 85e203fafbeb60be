// The meter's state file: its JSON form, read with every value checked, and written atomically.
#include "service/meter_state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "service/json.h"

namespace rn8209_service {

namespace {

// Converts the saved energy entries and the record of clears to JSON text and back. Reading takes
// the file whole or not at all: entry_of() checks the shape and ranges of an entry, and one bad
// entry refuses the file with a problem text. Writing fills a temporary file, syncs it and renames
// it over the old one, so that an interrupted write leaves the previous state in place.
constexpr int kFormat = 1;
constexpr size_t kCountersPerBlock = 8;

// The fields have no names in the file, so their order must stay the one counter_of() reads.
json counter_json(const rn8209_counter_history_t &h) {
    return json::array({h.last_reading, h.wrap_pending, h.has_reading});
}

// Gives false for a missing element, a negative or fractional number, or one above limit. In the
// last case *out is already written, so use it only after true.
bool unsigned_at(const json &array, size_t i, uint64_t limit, uint64_t *out) {
    if (!array.is_array() || i >= array.size() || !array[i].is_number_unsigned())
        return false;
    *out = array[i].get<uint64_t>();
    return *out <= limit;
}

bool counter_of(const json &j, rn8209_counter_history_t *h) {
    uint64_t reading = 0, wrap = 0, has = 0;
    // A reading has 24 bits and ends at 0xFFFFFF; the pending wrap may be one more, 0x1000000, the
    // full span of the counter.
    if (!j.is_array() || j.size() != 3 || !unsigned_at(j, 0, 0xFFFFFF, &reading) ||
        !unsigned_at(j, 1, 0xFFFFFF + 1, &wrap) || !unsigned_at(j, 2, 1, &has))
        return false;
    h->last_reading = static_cast<uint32_t>(reading);
    h->wrap_pending = static_cast<uint32_t>(wrap);
    h->has_reading = static_cast<uint8_t>(has);
    return true;
}

// The counters of a block in the driver's record order.
std::array<uint32_t *, kCountersPerBlock> counters_of(rn8209_pulse_counts_t &c) {
    // This order fixes the positions in the file's pulses array. Changing it would load saved
    // numbers into the wrong counters. The pointers let writing and reading share the one list.
    return {&c.forward_active,       &c.reverse_active,       &c.forward_reactive,
            &c.reverse_reactive,     &c.quadrant_reactive[0], &c.quadrant_reactive[1],
            &c.quadrant_reactive[2], &c.quadrant_reactive[3]};
}

// Takes a copy because counters_of() needs a block it may modify.
json entry_json(SaveEntry e) {
    json pulses = json::array();
    for (rn8209_pulse_counts_t &block : e.pulses)
        for (const uint32_t *counter : counters_of(block))
            pulses.push_back(*counter);
    return json{{"saved_at_ms", e.saved_at_ms},
                {"checksum", e.checksum},
                {"pulses", pulses},
                {"active", counter_json(e.readings.active)},
                {"reactive", counter_json(e.readings.reactive)}};
}

// On false *e may be partly filled, so the caller must discard it. Each pointer is tested for null
// before it is used, and the exact size of pulses keeps the index below within the array.
bool entry_of(const json &j, SaveEntry *e) {
    const json *pulses = rn8209_api::member(j, "pulses");
    const json *saved_at = rn8209_api::member(j, "saved_at_ms");
    const json *active = rn8209_api::member(j, "active");
    const json *reactive = rn8209_api::member(j, "reactive");
    const json *checksum = rn8209_api::member(j, "checksum");
    if (pulses == nullptr || !pulses->is_array() ||
        pulses->size() != RN8209_TARIFF_BLOCKS * kCountersPerBlock || saved_at == nullptr ||
        !saved_at->is_number_integer() || active == nullptr || reactive == nullptr ||
        !counter_of(*active, &e->readings.active) ||
        !counter_of(*reactive, &e->readings.reactive) || checksum == nullptr ||
        !checksum->is_number_unsigned() || checksum->get<uint64_t>() > 0xFFFF)
        return false;
    // Runs on across the blocks: counter 2 of block 1 is element 1 * 8 + 2 = 10.
    size_t i = 0;
    for (rn8209_pulse_counts_t &block : e->pulses) {
        for (uint32_t *counter : counters_of(block)) {
            uint64_t value = 0;
            if (!unsigned_at(*pulses, i++, UINT32_MAX, &value))
                return false;
            *counter = static_cast<uint32_t>(value);
        }
    }
    e->checksum = static_cast<uint16_t>(checksum->get<uint64_t>());
    e->saved_at_ms = saved_at->get<int64_t>();
    return true;
}

// Call it straight after the failed call, before close() or unlink() can change errno.
std::string errno_text(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

// Searches from the back, so of several entries with equal pulses the last one is found. The
// pointer leads into saves and holds only while that entry stays in place.
const SaveEntry *MeterStateFile::entry_for(const PulseCounts &pulses) const {
    for (auto e = saves.rbegin(); e != saves.rend(); ++e) {
        if (std::memcmp(e->pulses.data(), pulses.data(), sizeof pulses) == 0)
            return &*e;
    }
    return nullptr;
}

// An empty result has two meanings, told apart by *problem: empty text means that there is no file
// yet, any other text that the file could not be read or was refused.
std::optional<MeterStateFile> read_meter_state(const std::string &path, std::string *problem) {
    problem->clear();
    std::ifstream in(path);
    if (!in) {
        if (errno != ENOENT)
            *problem = errno_text("cannot read " + path);
        return std::nullopt;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json j = rn8209_api::parse_line(text);
    const json *format = rn8209_api::member(j, "format");
    const json *saves = rn8209_api::member(j, "saves");
    const json *clears = rn8209_api::member(j, "clears");
    MeterStateFile state;
    // The order matters: each pointer is tested for null before it is used. More than two saves
    // are refused, so whoever fills the state for write_meter_state() must keep to two.
    if (format == nullptr || *format != kFormat || saves == nullptr || !saves->is_array() ||
        saves->size() > 2 || clears == nullptr || !clears->is_object()) {
        *problem = path + " is no meter state file of this daemon";
        return std::nullopt;
    }
    for (const json &s : *saves) {
        SaveEntry e;
        if (!entry_of(s, &e)) {
            *problem = path + " holds a damaged save entry";
            return std::nullopt;
        }
        state.saves.push_back(e);
    }
    const json *count = rn8209_api::member(*clears, "count");
    const json *at = rn8209_api::member(*clears, "at_ms");
    // at_ms must be present but may be null, which the writer stores when there is no time of a
    // clear; the field then stays unset.
    if (count == nullptr || !count->is_number_unsigned() || at == nullptr ||
        !(at->is_null() || at->is_number_integer())) {
        *problem = path + " holds damaged clears";
        return std::nullopt;
    }
    state.clears.count = count->get<uint64_t>();
    if (at->is_number_integer())
        state.clears.at_ms = at->get<int64_t>();
    return state;
}

bool write_meter_state(const std::string &path, const MeterStateFile &state, std::string *problem) {
    json saves = json::array();
    for (const SaveEntry &e : state.saves)
        saves.push_back(entry_json(e));
    const json clears{{"count", state.clears.count},
                      {"at_ms", state.clears.at_ms ? json(*state.clears.at_ms) : json(nullptr)}};
    const std::string text =
        dump(json{{"format", kFormat}, {"saves", saves}, {"clears", clears}}) + "\n";
    // Beside the target, because rename() cannot cross file systems.
    const std::string temporary = path + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        *problem = errno_text("cannot create " + temporary);
        return false;
    }
    // A short write counts as a failure. The data is synced before the rename; otherwise a crash
    // could leave the final name on incomplete content.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         fdatasync(fd) == 0;
    if (!written)
        *problem = errno_text("cannot write " + temporary);
    close(fd);
    if (written && rename(temporary.c_str(), path.c_str()) != 0) {
        *problem = errno_text("cannot rename " + temporary);
        return false;
    }
    // The state file itself is still untouched here; only the temporary goes.
    if (!written) {
        unlink(temporary.c_str());
        return false;
    }
    // The rename is durable once the directory is.
    const size_t slash = path.rfind('/');
    // The slash stays in, so that a file in the root gives "/" and not an empty name; a bare file
    // name gives ".".
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

}  // namespace rn8209_service
