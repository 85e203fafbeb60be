// Value getters: every quantity as the float the instance holds or as packed BCD scaled by a
// power of ten, for the all-tariff block or a tariff's block, and the combination words.
// Each family has one generic implementation; the C functions only name the value.
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "driver/rn8209_driver.h"
#include "pu/pu_util.h"

namespace {

// Hands out measured values, energies and combination words of a driver instance through thin C
// functions. A value getter names its member by pointer at compile time and passes a Where for the
// energy block and quadrant. The templates get_plain and get_bcd check arguments and state,
// value_of fetches the float, and for BCD it goes on through scale, truncate_saturating and
// pu_convert_to_bcd. The value getters only read, so they return whatever the last update left in
// the instance. The combination words bypass the templates, and their setter is the only function
// here that changes the instance.
constexpr uint8_t kQuadrants = 4;
// Marks a negative value in the last BCD byte; to_bcd ORs it in once the digits are written.
constexpr uint8_t kSignBit = 0x80;

using MeasurementMember = float rn8209_t::*;
using EnergyMember = float rn8209_energy_values_t::*;
using QuadrantMember = float (rn8209_energy_values_t::*)[kQuadrants];

// Which block and which quadrant a getter reads.
struct Where {
    // Index into inst.energy. The default 0 is the all-tariff block, so a by-tariff getter called
    // with t = 0 reads the same block as the getters without a tariff.
    uint8_t block = 0;
    // Counts from 0, so 0 to 3 are accepted. It matters only for quadrant_reactive; for other
    // members it stays 0 and is ignored.
    uint8_t quadrant = 0;
};

// The type of the member pointer decides at compile time where the float is read from, so a getter
// needs no run-time dispatch. Block and quadrant are used as indexes without a check: callers must
// have passed them through valid() first.
template <auto Member>
float value_of(const rn8209_t &inst, Where where) {
    using M = decltype(Member);
    if constexpr (std::is_same_v<M, MeasurementMember>) {
        // Measurements exist once per instance, so where plays no part here.
        return inst.*Member;
    } else if constexpr (std::is_same_v<M, EnergyMember>) {
        return inst.energy[where.block].*Member;
    } else {
        // A pointer to any other kind of member stops the build here instead of being indexed as a
        // quadrant array.
        static_assert(std::is_same_v<M, QuadrantMember>);
        return (inst.energy[where.block].*Member)[where.quadrant];
    }
}

// Dereferences inst, so the callers test for null first, in the same condition or an earlier one.
// Calibration counts as running: values can be read while it is in progress.
bool running(const rn8209_t *inst) {
    return inst->state == RN8209_STATE_CALIBRATING || inst->state == RN8209_STATE_READY;
}

// Guards both array indexes used by value_of. Measurements pass with the default {0, 0}.
bool valid(Where where) {
    return where.block < RN8209_TARIFF_BLOCKS && where.quadrant < kQuadrants;
}

// Whether a plain getter insists on running(). With none, it answers in any state with what the
// instance holds; some by-tariff getters use that.
enum class StateCheck { required, none };
// How to_bcd treats a negative value: unsigned_value turns it into 0, signed_value encodes its
// magnitude and sets kSignBit.
enum class Sign { unsigned_value, signed_value };

// Copies one float to out. On false, out is left untouched, so a caller must look at the result
// before using it.
template <auto Member, StateCheck check = StateCheck::required>
bool get_plain(const rn8209_t *inst, float *out, Where where = {}) {
    // The null test has to come first, because running() and value_of both dereference inst.
    if (inst == nullptr || out == nullptr || !valid(where))
        return false;
    if (check == StateCheck::required && !running(inst))
        return false;
    *out = value_of<Member>(*inst, where);
    return true;
}

// value * 10^-p in single precision; the factor is formed in double by |p| multiplications.
float scale(float value, int32_t p) {
    // Skips the multiplication, so an unscaled value passes through bit for bit.
    if (p == 0)
        return value;
    double factor = 1.0;
    // The magnitude of p is formed in unsigned arithmetic because negating INT32_MIN as a signed
    // number would overflow. The loop below stops once factor is infinite, after about 309 steps,
    // so an extreme p does not cost billions of multiplications.
    const uint32_t count = p < 0 ? 0u - static_cast<uint32_t>(p) : static_cast<uint32_t>(p);
    for (uint32_t i = 0; i < count && std::isfinite(factor); ++i)
        factor *= 10.0;
    // Dividing once at the end keeps powers of ten up to 10^22 exact until this step. With p = 2
    // the factor is 1 / 100, so 12345 becomes about 123.45; with p = -1 it is 10, so 230.5 becomes
    // 2305. A factor that reached infinity turns into 0 here.
    if (p > 0)
        factor = 1.0 / factor;
    // The product is a float with 24 significant bits, so above 16777216 not every whole number
    // can be represented and the low digits of a large scaled value are rounded. Zero times an
    // infinite factor gives NaN, which truncate_saturating maps to 0.
    return value * static_cast<float>(factor);
}

// Converting NaN or an out-of-range float to an integer is undefined behaviour in C++, so those
// cases are settled before the cast.
template <typename Int>
Int truncate_saturating(float value) {
    if (std::isnan(value))
        return 0;
    // For uint32_t the lower limit is 0, so negative values end here as 0. For int32_t it is
    // -2^31, which a float holds exactly.
    if (value <= static_cast<float>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    // In single precision the upper limit rounds up to the next power of two (2^31 or 2^32), so
    // anything at or above it saturates.
    if (value >= static_cast<float>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    // Drops the fraction toward zero without rounding: 2304.9 gives 2304 and -1.9 gives -1.
    return static_cast<Int>(value);
}

// Scales, truncates and encodes into n bytes. The result is true only if pu_convert_to_bcd reports
// 1.
bool to_bcd(float value, uint8_t *out, uint8_t n, int32_t p, Sign sign) {
    const float scaled = scale(value, p);
    if (sign == Sign::unsigned_value)
        return pu_convert_to_bcd(truncate_saturating<uint32_t>(scaled), out, n) == 1;
    const int32_t whole = truncate_saturating<int32_t>(scaled);
    // Unsigned negation gives the magnitude even for the saturated minimum: -2147483648 becomes
    // 2147483648, which int32_t could not hold.
    const uint32_t magnitude =
        whole < 0 ? 0u - static_cast<uint32_t>(whole) : static_cast<uint32_t>(whole);
    const bool converted = pu_convert_to_bcd(magnitude, out, n) == 1;
    // The sign is taken from the unscaled value, not from whole: -0.4 with p = 0 truncates to 0
    // but still gets the sign bit. It must follow the conversion, which writes the digits into
    // out, and n >= 1 keeps n = 0 from addressing out[-1].
    if (value < 0.0f && n >= 1)
        out[n - 1] |= kSignBit;
    return converted;
}

// The BCD counterpart of get_plain. It has no StateCheck parameter: a running instance is required
// for every value, including those whose plain getter works in any state.
template <auto Member, Sign sign = Sign::unsigned_value>
bool get_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n, int32_t p, Where where = {}) {
    // The order matters: inst is tested for null before running() reads its state.
    if (inst == nullptr || out == nullptr || !valid(where) || !running(inst))
        return false;
    return to_bcd(value_of<Member>(*inst, where), out, n, p, sign);
}

// Combination-word selectors 1 to 3 name tagged_words[0] to [2].
bool selects_word(uint8_t selector) {
    return selector >= 1 && selector <= 3;
}

}  // namespace

extern "C" {

// ---- plain ----

bool rn8209_get_phase_a_current(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_t::current>(inst, out);
}
bool rn8209_get_phase_a_voltage(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_t::voltage>(inst, out);
}
bool rn8209_get_phase_a_frequency(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_t::frequency>(inst, out);
}
bool rn8209_get_phase_a_active_power(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_t::active_power>(inst, out);
}
bool rn8209_get_phase_a_reactive_power(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_t::reactive_power>(inst, out);
}
bool rn8209_get_phase_a_apparent_power(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_t::apparent_power>(inst, out);
}
bool rn8209_get_phase_a_power_factor(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_t::power_factor>(inst, out);
}
bool rn8209_get_phase_a_forward_active_energy(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_energy_values_t::forward_active>(inst, out);
}
bool rn8209_get_phase_a_reverse_active_energy(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_energy_values_t::reverse_active>(inst, out);
}
bool rn8209_get_phase_a_total_active_energy(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_energy_values_t::total_active>(inst, out);
}
bool rn8209_get_phase_a_combined_active_energy(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_energy_values_t::combined_active>(inst, out);
}
bool rn8209_get_phase_a_forward_reactive_energy(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_energy_values_t::forward_reactive>(inst, out);
}
bool rn8209_get_phase_a_reverse_reactive_energy(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_energy_values_t::reverse_reactive>(inst, out);
}
bool rn8209_get_phase_a_total_reactive_energy(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_energy_values_t::total_reactive>(inst, out);
}
bool rn8209_get_phase_a_combined_reactive_energy_1(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_energy_values_t::combined_reactive_1>(inst, out);
}
bool rn8209_get_phase_a_combined_reactive_energy_2(const rn8209_t *inst, float *out) {
    return get_plain<&rn8209_energy_values_t::combined_reactive_2>(inst, out);
}
// Here the caller chooses the quadrant, 0 to 3; a larger number makes valid() fail and the getter
// return false.
bool rn8209_get_phase_a_quadrant_reactive_energy(const rn8209_t *inst, float *out,
                                                 uint8_t quadrant) {
    return get_plain<&rn8209_energy_values_t::quadrant_reactive>(inst, out, {0, quadrant});
}

// ---- BCD ----

bool rn8209_get_phase_a_current_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n, int32_t p) {
    return get_bcd<&rn8209_t::current>(inst, out, n, p);
}
bool rn8209_get_phase_a_voltage_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n, int32_t p) {
    return get_bcd<&rn8209_t::voltage>(inst, out, n, p);
}
bool rn8209_get_phase_a_frequency_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n, int32_t p) {
    return get_bcd<&rn8209_t::frequency>(inst, out, n, p);
}
// Powers and the power factor are encoded as signed. For example, a power factor of -0.5 with p =
// -3 gives the digits of 500 and the sign bit in the last byte.
bool rn8209_get_phase_a_active_power_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n, int32_t p) {
    return get_bcd<&rn8209_t::active_power, Sign::signed_value>(inst, out, n, p);
}
bool rn8209_get_phase_a_reactive_power_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                           int32_t p) {
    return get_bcd<&rn8209_t::reactive_power, Sign::signed_value>(inst, out, n, p);
}
bool rn8209_get_phase_a_apparent_power_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                           int32_t p) {
    return get_bcd<&rn8209_t::apparent_power, Sign::signed_value>(inst, out, n, p);
}
bool rn8209_get_phase_a_power_factor_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n, int32_t p) {
    return get_bcd<&rn8209_t::power_factor, Sign::signed_value>(inst, out, n, p);
}
bool rn8209_get_phase_a_forward_active_energy_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                  int32_t p) {
    return get_bcd<&rn8209_energy_values_t::forward_active>(inst, out, n, p);
}
bool rn8209_get_phase_a_reverse_active_energy_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                  int32_t p) {
    return get_bcd<&rn8209_energy_values_t::reverse_active>(inst, out, n, p);
}
// Gives the same result as rn8209_get_phase_a_total_active_energy_bcd: both read total_active of
// block 0.
bool rn8209_get_phase_a_active_energy_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                          int32_t p) {
    return get_bcd<&rn8209_energy_values_t::total_active>(inst, out, n, p);
}
bool rn8209_get_phase_a_total_active_energy_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                int32_t p) {
    return get_bcd<&rn8209_energy_values_t::total_active>(inst, out, n, p);
}
bool rn8209_get_phase_a_forward_reactive_energy_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                    int32_t p) {
    return get_bcd<&rn8209_energy_values_t::forward_reactive>(inst, out, n, p);
}
bool rn8209_get_phase_a_reverse_reactive_energy_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                    int32_t p) {
    return get_bcd<&rn8209_energy_values_t::reverse_reactive>(inst, out, n, p);
}
bool rn8209_get_phase_a_total_reactive_energy_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                  int32_t p) {
    return get_bcd<&rn8209_energy_values_t::total_reactive>(inst, out, n, p);
}
bool rn8209_get_phase_a_combined_reactive_energy_1_bcd(const rn8209_t *inst, uint8_t *out,
                                                       uint8_t n, int32_t p) {
    return get_bcd<&rn8209_energy_values_t::combined_reactive_1>(inst, out, n, p);
}
bool rn8209_get_phase_a_combined_reactive_energy_2_bcd(const rn8209_t *inst, uint8_t *out,
                                                       uint8_t n, int32_t p) {
    return get_bcd<&rn8209_energy_values_t::combined_reactive_2>(inst, out, n, p);
}
// quadrant comes before n. Both are uint8_t, so swapped arguments compile without complaint.
bool rn8209_get_phase_a_quadrant_reactive_energy_bcd(const rn8209_t *inst, uint8_t *out,
                                                     uint8_t quadrant, uint8_t n, int32_t p) {
    return get_bcd<&rn8209_energy_values_t::quadrant_reactive>(inst, out, n, p, {0, quadrant});
}

// ---- plain by tariff ----

bool rn8209_get_forward_active_energy_by_tariff(const rn8209_t *inst, float *out, uint8_t t) {
    return get_plain<&rn8209_energy_values_t::forward_active>(inst, out, {t, 0});
}
bool rn8209_get_reverse_active_energy_by_tariff(const rn8209_t *inst, float *out, uint8_t t) {
    return get_plain<&rn8209_energy_values_t::reverse_active>(inst, out, {t, 0});
}
bool rn8209_get_combined_active_energy_by_tariff(const rn8209_t *inst, float *out, uint8_t t) {
    return get_plain<&rn8209_energy_values_t::combined_active>(inst, out, {t, 0});
}
// Needs no running state, unlike the forward, reverse and combined active getters above; null
// pointers and a bad t are still refused.
bool rn8209_get_combined_reactive_energy_1_by_tariff(const rn8209_t *inst, float *out, uint8_t t) {
    return get_plain<&rn8209_energy_values_t::combined_reactive_1, StateCheck::none>(inst, out,
                                                                                     {t, 0});
}
bool rn8209_get_combined_reactive_energy_2_by_tariff(const rn8209_t *inst, float *out, uint8_t t) {
    return get_plain<&rn8209_energy_values_t::combined_reactive_2, StateCheck::none>(inst, out,
                                                                                     {t, 0});
}
// Takes no quadrant argument: it reads the quadrant currently stored in the instance, so the same
// call can return a different register when that changes.
bool rn8209_get_quadrant_reactive_energy_by_tariff(const rn8209_t *inst, float *out, uint8_t t) {
    // inst is read here before get_plain can test it, hence the separate null check. The range is
    // tested before the cast below, since narrowing to uint8_t would turn 256 into a valid 0.
    if (inst == nullptr || inst->quadrant >= kQuadrants)
        return false;
    const Where where{t, static_cast<uint8_t>(inst->quadrant)};
    return get_plain<&rn8209_energy_values_t::quadrant_reactive, StateCheck::none>(inst, out,
                                                                                   where);
}

// ---- BCD by tariff ----

bool rn8209_get_forward_active_energy_by_tariff_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                    uint8_t t, int32_t p) {
    return get_bcd<&rn8209_energy_values_t::forward_active>(inst, out, n, p, {t, 0});
}
bool rn8209_get_reverse_active_energy_by_tariff_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                    uint8_t t, int32_t p) {
    return get_bcd<&rn8209_energy_values_t::reverse_active>(inst, out, n, p, {t, 0});
}
// With t = 0 this delivers the all-tariff combined active energy as BCD, for which this file has
// no separate getter.
bool rn8209_get_combined_active_energy_by_tariff_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                     uint8_t t, int32_t p) {
    return get_bcd<&rn8209_energy_values_t::combined_active>(inst, out, n, p, {t, 0});
}
bool rn8209_get_combined_reactive_energy_1_by_tariff_bcd(const rn8209_t *inst, uint8_t *out,
                                                         uint8_t n, uint8_t t, int32_t p) {
    return get_bcd<&rn8209_energy_values_t::combined_reactive_1>(inst, out, n, p, {t, 0});
}
bool rn8209_get_combined_reactive_energy_2_by_tariff_bcd(const rn8209_t *inst, uint8_t *out,
                                                         uint8_t n, uint8_t t, int32_t p) {
    return get_bcd<&rn8209_energy_values_t::combined_reactive_2>(inst, out, n, p, {t, 0});
}
// Unlike its plain namesake, this one takes the quadrant from the caller. The order t, quadrant, n
// also differs from the n, t of the other by-tariff BCD getters.
bool rn8209_get_quadrant_reactive_energy_by_tariff_bcd(const rn8209_t *inst, uint8_t *out,
                                                       uint8_t t, uint8_t quadrant, uint8_t n,
                                                       int32_t p) {
    return get_bcd<&rn8209_energy_values_t::quadrant_reactive>(inst, out, n, p, {t, quadrant});
}

// ---- combination words ----

bool rn8209_get_tagged_words(const rn8209_t *inst, uint8_t *out, uint8_t selector) {
    if (inst == nullptr || out == nullptr || !running(inst))
        return false;
    // A selector outside 1 to 3 still returns true but leaves out unchanged, so callers should
    // initialise it.
    if (selects_word(selector))
        *out = inst->tagged_words[selector - 1];
    return true;
}

// Changes the word in the instance only; nothing is saved to flash here. A selector outside 1 to 3
// changes nothing and still returns true.
bool rn8209_set_tagged_words(rn8209_t *inst, uint8_t value, uint8_t selector) {
    if (inst == nullptr || !running(inst))
        return false;
    if (selects_word(selector))
        inst->tagged_words[selector - 1] = value;
    return true;
}

// Here, in contrast to the plain getter, a selector outside 1 to 3 returns false. The word is
// converted as a number, so 0x12 is encoded as decimal 18.
bool rn8209_get_tagged_words_bcd(const rn8209_t *inst, uint8_t *out, uint8_t selector, uint8_t n) {
    if (inst == nullptr || out == nullptr || !running(inst) || !selects_word(selector))
        return false;
    return pu_convert_to_bcd(inst->tagged_words[selector - 1], out, n) == 1;
}

}  // extern "C"
