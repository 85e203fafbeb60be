// The snapshot's JSON form: written with the resolution the meter has, null for every value the
// driver refused; read back with every key checked.
#include "api/snapshot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "api/src/object_reader.h"
#include "api/src/rounding.h"

namespace rn8209_api {

namespace {

// Converts snapshots and their energy blocks to JSON and back, and holds the time and rounding
// helpers and a few verdicts on a snapshot's state. Writing goes through small functions that turn
// an absent value into null. Reading passes an ObjectReader down through helpers that note a
// failure on it and carry on; the result is handed over only if the reader is still ok at the end,
// so a caller gets no half-read value. The block templates serve numbers and texts alike, with the
// leaf_of overloads telling the two apart.
constexpr int kEnergyDecimals = 6;
constexpr int kRotationDecimals = 1;

template <typename T>
Json optional_json(const std::optional<T> &value) {
    return value ? Json(*value) : Json(nullptr);
}

// ---- Energy blocks, whatever their values are.

template <typename Value, typename Leaf>
Json block_json(const EnergyBlockOf<Value> &block, Leaf leaf) {
    Json j = Json::object();
    // The table pairs each key with its member pointer. read_block and for_each_leaf walk the same
    // table, so a direction added there is written, read and checked without changes here.
    for (const EnergyDirection<Value> &direction : kEnergyDirectionsOf<Value>)
        j[direction.key] = leaf(block.*direction.member);
    Json quadrants = Json::array();
    for (const Value &q : block.quadrant_reactive)
        quadrants.push_back(leaf(q));
    j[kQuadrantReactiveKey] = std::move(quadrants);
    return j;
}

// The block over all tariffs with the blocks of tariffs 1 to 4 under "tariffs".
template <typename Value, typename Leaf>
Json blocks_json(const std::array<EnergyBlockOf<Value>, kEnergyBlocks> &blocks, Leaf leaf) {
    Json all = block_json(blocks[0], leaf);
    Json tariffs = Json::array();
    // The array index is one below the block index: blocks[1] becomes tariffs[0]. read_blocks adds
    // the one back.
    for (size_t t = 1; t < kEnergyBlocks; ++t)
        tariffs.push_back(block_json(blocks[t], leaf));
    all[kTariffsKey] = std::move(tariffs);
    return all;
}

// A value of a block as read: a number or null, or a text or null.
bool leaf_of(const Json &v, std::optional<double> *out) {
    // Null is accepted but leaves *out as it was, so the caller must pass in an empty optional for
    // null to read as nothing.
    if (v.is_number())
        *out = v.get<double>();
    return v.is_number() || v.is_null();
}
bool leaf_of(const Json &v, std::optional<std::string> *out) {
    if (v.is_string())
        *out = v.get_ref<const std::string &>();
    return v.is_string() || v.is_null();
}
// The unnamed pointer only selects the overload by leaf type and is never dereferenced.
constexpr const char *leaf_kind(const std::optional<double> *) {
    return "must be a number or null";
}
constexpr const char *leaf_kind(const std::optional<std::string> *) {
    return "must be a string or null";
}

template <typename Leaf>
void read_block(ObjectReader &r, EnergyBlockOf<Leaf> *block) {
    for (const EnergyDirection<Leaf> &direction : kEnergyDirectionsOf<Leaf>) {
        Leaf *leaf = &(block->*direction.member);
        // A null pointer from take is passed over, so this message is given only for a value that
        // is there but has the wrong type.
        if (const Json *v = r.take(direction.key); v != nullptr && !leaf_of(*v, leaf))
            r.fail(direction.key, leaf_kind(leaf));
    }
    const Json *quadrants = r.array(kQuadrantReactiveKey, kQuadrants);
    // The array is indexed up to kQuadrants without a look at its size; the length handed to
    // r.array is what the loop counts on.
    for (size_t q = 0; quadrants != nullptr && q < kQuadrants; ++q) {
        Leaf *leaf = &block->quadrant_reactive[q];
        if (!leaf_of((*quadrants)[q], leaf))
            r.fail(index_path(kQuadrantReactiveKey, q), leaf_kind(leaf));
    }
}

template <typename Leaf>
void read_blocks(ObjectReader &r, std::array<EnergyBlockOf<Leaf>, kEnergyBlocks> *blocks) {
    read_block(r, &(*blocks)[0]);
    const Json *tariffs = r.array(kTariffsKey, kTariffs);
    for (size_t t = 0; tariffs != nullptr && t < kTariffs; ++t) {
        ObjectReader tariff = r.element(kTariffsKey, *tariffs, t);
        read_block(tariff, &(*blocks)[t + 1]);
    }
}

// Calls F(path, leaf) for every value of the blocks, in the order of the JSON text.
template <typename Leaf, typename F>
void for_each_leaf(std::array<EnergyBlockOf<Leaf>, kEnergyBlocks> &blocks, F f) {
    for (size_t b = 0; b < kEnergyBlocks; ++b) {
        // Block 0 sits at the top level and has no prefix; block 2 gets the path of element 1 of
        // the tariffs array, matching the shift made in blocks_json.
        const std::string block = b == 0 ? std::string() : index_path(kTariffsKey, b - 1);
        for (const EnergyDirection<Leaf> &direction : kEnergyDirectionsOf<Leaf>)
            f(key_path(block, direction.key), blocks[b].*direction.member);
        for (size_t q = 0; q < kQuadrants; ++q)
            f(key_path(block, index_path(kQuadrantReactiveKey, q)), blocks[b].quadrant_reactive[q]);
    }
}

// The energies of R's object: every value a number, or every value null (nothing).
std::optional<Energies> read_energies(ObjectReader &r) {
    std::array<EnergyBlockOf<std::optional<double>>, kEnergyBlocks> read{};
    read_blocks(r, &read);
    // Stop before the comparison below: a leaf that failed to read is empty too and would be
    // mistaken for a null.
    if (!r.ok())
        return std::nullopt;
    // The first energy decides for all the others. If it is 1.5 and one tariff's quadrant is null,
    // that quadrant's path is reported; if it is null, every number found later is reported
    // instead.
    const bool counting = read[0].import_active.has_value();
    Energies energies{};
    for_each_leaf(read, [&](const std::string &path, const std::optional<double> &leaf) {
        if (leaf.has_value() != counting)
            r.fail(path, counting ? "must be a number, as the other energies are"
                                  : "must be null, as the other energies are");
    });
    // Nothing is returned both for an error and for energies that are all null, so callers must
    // ask the reader's ok() to tell them apart.
    if (!r.ok() || !counting)
        return std::nullopt;
    for (size_t b = 0; b < kEnergyBlocks; ++b) {
        // One index is used for two tables, the plain one and the one for optionals, so both must
        // list the directions in the same order. Each leaf is known to hold a number by now, which
        // is why it is dereferenced without a test.
        for (size_t d = 0; d < kEnergyDirections.size(); ++d)
            energies[b].*kEnergyDirections[d].member =
                *(read[b].*kEnergyDirectionsOf<std::optional<double>>[d].member);
        for (size_t q = 0; q < kQuadrants; ++q)
            energies[b].quadrant_reactive[q] = *read[b].quadrant_reactive[q];
    }
    return energies;
}

Json flash_json(const FlashReport &flash) {
    Json j = Json::object();
    j[kCanSaveKey] = flash.can_save;
    for (const FlashCounter &counter : kFlashCounters) {
        j[counter.key] = flash.*counter.member;
        // The last skipped sector is inserted right after its counter. The key depends on
        // skipped_sectors being in kFlashCounters: without that entry it would not be written,
        // though read_flash asks for it.
        if (counter.member == &FlashReport::skipped_sectors)
            j[kLastSkippedSectorKey] = optional_json(flash.last_skipped_sector);
    }
    return j;
}

// A time as the snapshot writes it, or null for nothing.
Json time_json(const std::optional<int64_t> &ms) {
    return ms ? Json(iso_time(*ms)) : Json(nullptr);
}

// The member KEY as such a time; null, or absent where the key is optional: nothing.
void read_time(ObjectReader &r, std::string_view key, std::optional<int64_t> *out,
               bool optional_key = false) {
    const Json *v = optional_key ? r.take_optional(key) : r.take(key);
    if (v == nullptr || v->is_null())
        return;
    // A value that is not a string becomes nullopt here, so a number and a malformed text end in
    // the same message.
    const auto ms =
        v->is_string() ? parse_iso_time(v->get_ref<const std::string &>()) : std::nullopt;
    if (ms)
        *out = *ms;
    else
        r.fail(key, "must be an ISO 8601 UTC time or null");
}

FlashReport read_flash(ObjectReader r) {
    FlashReport flash;
    r.boolean(kCanSaveKey, &flash.can_save);
    for (const FlashCounter &counter : kFlashCounters)
        r.whole(counter.key, &(flash.*counter.member));
    r.whole_or_null(kLastSkippedSectorKey, &flash.last_skipped_sector);
    return flash;
}

Json optional_text(const std::optional<std::string> &text) {
    return text ? Json(*text) : Json(nullptr);
}

Json periods_json(const PeriodEnergies &periods) {
    Json j = Json::object();
    for (const EnergyPeriod &period : kEnergyPeriods)
        j[period.key] = energy_json(periods.*period.member);
    return j;
}

PeriodEnergies read_periods(ObjectReader r) {
    PeriodEnergies periods;
    for (const EnergyPeriod &period : kEnergyPeriods) {
        ObjectReader energy = r.object(period.key);
        const std::optional<Energies> read = read_energies(energy);
        if (read)
            periods.*period.member = *read;
        else if (energy.ok())
            r.fail(period.key, "must hold numbers, not null");
    }
    return periods;
}

Json history_json(const HistoryReport &h) {
    return Json{{"state", h.state},
                {"path", h.path},
                {"reason", optional_text(h.reason)},
                {"moved_to", optional_text(h.moved_to)},
                {"rows_written", h.rows_written},
                {"events_written", h.events_written},
                {"rows_queued", h.rows_queued},
                {"events_queued", h.events_queued},
                {"rows_merged", h.rows_merged},
                {"events_dropped", h.events_dropped},
                {"last_write", h.last_write_ms ? Json(iso_time(*h.last_write_ms)) : Json(nullptr)}};
}

void read_optional_text(ObjectReader &r, std::string_view key, std::optional<std::string> *out) {
    const Json *v = r.take(key);
    if (v == nullptr || v->is_null())
        return;
    if (v->is_string())
        *out = v->get_ref<const std::string &>();
    else
        r.fail(key, "must be a string or null");
}

HistoryReport read_history(ObjectReader r) {
    HistoryReport h;
    r.text("state", &h.state);
    r.text("path", &h.path);
    read_optional_text(r, "reason", &h.reason);
    read_optional_text(r, "moved_to", &h.moved_to);
    r.whole("rows_written", &h.rows_written);
    r.whole("events_written", &h.events_written);
    r.whole("rows_queued", &h.rows_queued);
    r.whole("events_queued", &h.events_queued);
    r.whole("rows_merged", &h.rows_merged);
    r.whole("events_dropped", &h.events_dropped);
    r.time_or_null("last_write", &h.last_write_ms);
    return h;
}

// ---- Times.

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The number the COUNT digits of TEXT at FROM spell (checked to be digits already).
int digits_at(std::string_view text, size_t from, size_t count) {
    int value = 0;
    // Each step shifts the digits so far by one decimal place: "12" gives 1, then 1 * 10 + 2 = 12.
    for (size_t i = from; i < from + count; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

constexpr int days_in_month(int year, int month) {
    constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year through the 400 rule, 1900 is not. The month must already be 1 to 12,
    // since it indexes the table below.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[static_cast<size_t>(month - 1)];
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (H. Hinnant's algorithm),
// whatever the width of the system's time_t.
constexpr int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end of its year.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // gives -400 / 400 = -1, not 0, and year_of_era stays within 0 to 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    // Months run from March = 0 to February = 11, and (153 * m + 2) / 5 is the number of days
    // before month m: 0 for March, 31 for April, 61 for May.
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    // One leap day every four years, less one every hundred. The 400-year exception needs no term
    // because year_of_era stays below 400.
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 400 * 365 + 97 = 146097 days. Subtracting 719468 moves day 0 from
    // 0000-03-01 to 1970-01-01.
    return era * 146097 + day_of_era - 719468;
}
// For 2000-03-01 the era is 5 and the day of the era 0, so the result is 5 * 146097 - 719468 =
// 11017.
static_assert(days_from_civil(1970, 1, 1) == 0 && days_from_civil(2000, 3, 1) == 11017);

}  // namespace

Json rounded(const std::optional<double> &value, int decimals) {
    // JSON has no number for NaN or infinity, so both are written as null, like a missing value.
    if (!value || !std::isfinite(*value))
        return nullptr;
    const double scale = std::pow(10.0, decimals);
    // With one decimal, 12.34 becomes 123.4, then 123, then 12.3. Halves round away from zero.
    const double result = std::round(*value * scale) / scale;
    // Scaling can overflow to infinity: 1e308 with six decimals does. The value is then returned
    // unrounded.
    return std::isfinite(result) ? result : *value;
}

bool history_writable(const HistoryReport &history) {
    return history.state == "ok" || history.state == "moved_aside";
}

bool flash_healthy(const FlashReport &flash) {
    if (!flash.can_save)
        return false;
    // One counter that is not zero is enough for a no. An entry added to kFlashCounters joins this
    // verdict by itself.
    for (const FlashCounter &counter : kFlashCounters) {
        if (flash.*counter.member != 0)
            return false;
    }
    return true;
}

std::optional<bool> counts_per_tariff(const Snapshot &snapshot) {
    // The evidence is taken in order of strength: a known tariff settles it, then any tariff block
    // that differs from an empty one. Only without either does the voltage decide between "no" and
    // "not known".
    if (snapshot.tariff)
        return true;
    if (snapshot.energy) {
        for (size_t t = 1; t < snapshot.energy->size(); ++t) {
            if ((*snapshot.energy)[t] != EnergyBlock{})
                return true;
        }
    }
    // With no voltage value there is no basis for a no, so the answer stays open.
    if (!snapshot.voltage_v)
        return std::nullopt;
    return false;
}

std::string iso_time(int64_t ms_since_epoch) {
    // Whole seconds rounded down, so that a time before 1970 keeps a positive fraction.
    const int64_t millis = ((ms_since_epoch % 1000) + 1000) % 1000;
    // Taking the fraction off first makes the division exact. For -1 ms the fraction is 999 and
    // the seconds are (-1 - 999) / 1000 = -1, which prints as 1969-12-31T23:59:59.999Z.
    const auto seconds = static_cast<std::time_t>((ms_since_epoch - millis) / 1000);
    std::tm utc{};
    // gmtime_r fills the caller's own struct, where gmtime would use a static one shared between
    // threads.
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

std::optional<int64_t> parse_iso_time(std::string_view text) {
    // "YYYY-MM-DDTHH:MM:SS", a '.' and one or more digits or nothing, "Z"; '0' stands for a digit.
    constexpr std::string_view kFields = "0000-00-00T00:00:00";
    // The text must be longer than the pattern to leave room for the 'Z'; this also keeps every
    // text[i] in the loop below within bounds.
    if (text.size() <= kFields.size() || text.back() != 'Z')
        return std::nullopt;
    for (size_t i = 0; i < kFields.size(); ++i) {
        if (kFields[i] == '0' ? !is_digit(text[i]) : text[i] != kFields[i])
            return std::nullopt;
    }
    // What lies between the seconds and the 'Z', dot included: ".250" for a text ending in
    // "30.250Z", empty for "30Z". A lone dot is refused by the size test below.
    const std::string_view fraction = text.substr(kFields.size(), text.size() - kFields.size() - 1);
    if (!fraction.empty() && (fraction.size() < 2 || fraction[0] != '.' ||
                              !std::all_of(fraction.begin() + 1, fraction.end(), is_digit)))
        return std::nullopt;
    const int year = digits_at(text, 0, 4);
    const int month = digits_at(text, 5, 2);
    const int day = digits_at(text, 8, 2);
    const int hour = digits_at(text, 11, 2);
    const int minute = digits_at(text, 14, 2);
    const int second = digits_at(text, 17, 2);
    // The month is tested before the day because days_in_month indexes its table with it, and ||
    // stops at the first failure. A leap second written as :60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    // The fraction to the nearest millisecond: its first three digits, rounded by the fourth.
    int64_t millis = 0;
    // Index 0 is the dot. Missing digits count as zero, so ".25" gives 250 and an empty fraction
    // gives 0.
    for (size_t i = 1; i <= 3; ++i)
        millis = millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    // ".2506" becomes 251. ".9996" becomes 1000, which the sum at the end carries into the next
    // second.
    if (fraction.size() > 4 && fraction[4] >= '5')
        ++millis;
    const int64_t seconds =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // The fraction is added even before 1970, which mirrors iso_time: 23:59:59.999 on 1969-12-31
    // is -1 * 1000 + 999 = -1.
    return seconds * 1000 + millis;
}

Json energy_json(const std::optional<Energies> &energy) {
    if (energy)
        return blocks_json(*energy, [](double value) { return rounded(value, kEnergyDecimals); });
    // The zero energies only lend their shape: every key is still written, each with null, and
    // read_energies turns that back into nothing.
    return blocks_json(Energies{}, [](double) { return Json(nullptr); });
}

Json bcd_json(const BcdEnergies &bcd) {
    return blocks_json(bcd,
                       [](const std::optional<std::string> &text) { return optional_json(text); });
}

void from_json(const Json &j, Parsed<std::optional<Energies>> &out) {
    ObjectReader r(j, {}, &out.error);
    std::optional<Energies> energies = read_energies(r);
    // Energies that are all null are a valid result and look just like a failed read, so the
    // reader's state decides, not the content.
    if (r.ok())
        out.value = std::move(energies);
}

void from_json(const Json &j, Parsed<BcdEnergies> &out) {
    ObjectReader r(j, {}, &out.error);
    BcdEnergies bcd{};
    // Each text may be null by itself here; the all-or-none rule of read_energies does not apply.
    read_blocks(r, &bcd);
    if (r.ok())
        out.value = std::move(bcd);
}

void to_json(Json &j, const Snapshot &s) {
    j = Json::object();
    j[kSchemaKey] = kSnapshotSchema;
    j[kNameKey] = s.name;
    j[kTimeKey] = iso_time(s.time_ms);
    j[kStateKey] = Json{{kStateCodeKey, s.state}, {kStateTextKey, state_text(s.state)}};
    j[kChipKey] = Json{{kDeviceIdKey, optional_json(s.device_id)},
                       {kChipStatusKey, chip_status_text(s.chip_status)},
                       {kChecksumOkKey, optional_json(s.checksum_ok)},
                       {kLinkFailuresKey, s.link_failures}};
    for (const MeasuredValue &value : kMeasuredValues)
        j[value.key] = rounded(s.*value.member, value.decimals);
    j[kTariffKey] = optional_json(s.tariff);
    j[kEnergyKey] = energy_json(s.energy);
    j[kSavedAtKey] = time_json(s.saved_at_ms);
    if (s.flash)
        j[kFlashKey] = flash_json(*s.flash);
    // With a history but no period energies the key is written as null; with neither it is left
    // out. The reader takes both as nothing.
    if (s.history || s.energy_periods)
        j[kEnergyPeriodsKey] = s.energy_periods ? periods_json(*s.energy_periods) : Json(nullptr);
    if (s.history)
        j[kHistoryKey] = history_json(*s.history);
    if (s.energy_cleared)
        j[kEnergyClearedKey] = Json{{kClearCountKey, s.energy_cleared->count},
                                    {kClearedAtKey, time_json(s.energy_cleared->at_ms)}};
    j[kRotationKey] = Json{{kRotationCountKey, s.rotation_count},
                           {kRotationDurationKey, rounded(s.rotation_ms, kRotationDecimals)}};
    // The two times are written as a pair: if just one is known, the other appears as null.
    if (s.first_reading_ms || s.last_reading_ms) {
        j[kRotationKey][kFirstReadingKey] = time_json(s.first_reading_ms);
        j[kRotationKey][kLastReadingKey] = time_json(s.last_reading_ms);
    }
}

void from_json(const Json &j, Parsed<Snapshot> &out) {
    ObjectReader r(j, {}, &out.error);
    Snapshot s;
    int schema = 0;
    r.whole(kSchemaKey, &schema);
    // The ok() test keeps a schema that could not be read from being reported as schema 0.
    if (r.ok() && schema != kSnapshotSchema)
        r.fail(kSchemaKey, "is " + std::to_string(schema) + "; this reader knows schema " +
                               std::to_string(kSnapshotSchema));
    r.text(kNameKey, &s.name);
    std::string time;
    r.text(kTimeKey, &time);
    if (r.ok()) {
        const auto ms = parse_iso_time(time);
        if (ms)
            s.time_ms = *ms;
        else
            r.fail(kTimeKey, "must be an ISO 8601 UTC time (\"2026-12-21T10:15:30.250Z\")");
    }
    {
        ObjectReader state = r.object(kStateKey);
        state.whole(kStateCodeKey, &s.state);
        // The text must be a string but is then dropped: to_json derives it from the state code.
        std::string text;
        state.text(kStateTextKey, &text);
    }
    {
        ObjectReader chip = r.object(kChipKey);
        chip.whole_or_null(kDeviceIdKey, &s.device_id);
        std::string status;
        chip.text(kChipStatusKey, &status);
        if (chip.ok()) {
            const auto known = std::find_if(kChipStatusTexts.begin(), kChipStatusTexts.end(),
                                            [&status](const char *text) { return status == text; });
            if (known != kChipStatusTexts.end())
                s.chip_status = static_cast<ChipStatus>(known - kChipStatusTexts.begin());
            else
                chip.fail(kChipStatusKey, "must be one of starting, ok, no_port, not_answering");
        }
        chip.boolean_or_null(kChecksumOkKey, &s.checksum_ok);
        chip.whole(kLinkFailuresKey, &s.link_failures);
    }
    for (const MeasuredValue &value : kMeasuredValues)
        r.number_or_null(value.key, &(s.*value.member));
    r.whole_or_null(kTariffKey, &s.tariff);
    if (s.tariff && (*s.tariff < 1 || *s.tariff > kTariffs))
        r.fail(kTariffKey, "must be 1 to 4 or null");
    {
        ObjectReader energy = r.object(kEnergyKey);
        s.energy = read_energies(energy);
    }
    read_time(r, kSavedAtKey, &s.saved_at_ms);
    // The presence of the key is asked first, so a snapshot without flash data reads well and
    // leaves s.flash empty. History and energy clears follow the same pattern.
    if (member(j, kFlashKey) != nullptr)
        s.flash = read_flash(r.object(kFlashKey));
    if (const Json *periods = member(j, kEnergyPeriodsKey);
        periods != nullptr && !periods->is_null())
        s.energy_periods = read_periods(r.object(kEnergyPeriodsKey));
    if (member(j, kHistoryKey) != nullptr)
        s.history = read_history(r.object(kHistoryKey));
    if (member(j, kEnergyClearedKey) != nullptr) {
        ObjectReader cleared = r.object(kEnergyClearedKey);
        EnergyClears clears;
        cleared.whole(kClearCountKey, &clears.count);
        read_time(cleared, kClearedAtKey, &clears.at_ms);
        s.energy_cleared = clears;
    }
    {
        ObjectReader rotation = r.object(kRotationKey);
        rotation.whole(kRotationCountKey, &s.rotation_count);
        rotation.number(kRotationDurationKey, &s.rotation_ms);
        // The last argument lets both keys be absent, as to_json leaves them out when neither time
        // is known.
        read_time(rotation, kFirstReadingKey, &s.first_reading_ms, true);
        read_time(rotation, kLastReadingKey, &s.last_reading_ms, true);
    }
    // The fields of s may be partly filled after an error, so the snapshot is handed over only if
    // no step has failed.
    if (r.ok())
        out.value = std::move(s);
}

}  // namespace rn8209_api
