// Calibration: opening (flash erased, block cleared, calibration registers zeroed), the eight
// procedures that measure, program a register and record the result in params, the second-pass
// refines of the phase and offset corrections, and closing (block sealed and stored, chip
// reprogrammed, fresh pulse-count record, checksum captured). No procedure programs a value its
// register cannot hold: it refuses and keeps what it needed for the embedding system to log.
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>

#include "driver/rn8209_driver.h"
#include "driver/src/calibration_math.h"
#include "driver/src/flash_map.h"
#include "driver/src/param_block.h"
#include "driver/src/persistence.h"
#include "driver/src/register_access.h"

namespace cal = rn8209_calibration;

namespace {

constexpr std::size_t kRmsSamples = 6;
// The sum of these samples goes to cal::power_offset_correction without the count, so a change
// here alters what that function receives and has to be matched there.
constexpr std::size_t kOffsetSamples = 20;
constexpr std::size_t kRefinePhaseSamples = 6;  // the first pass takes one reading
constexpr int kClosingChecksumReads = 5;        // one right after the other
constexpr double kSmallestReference = 1e-10;

// Six readings of one RMS register.
using RmsSamples = std::array<uint32_t, kRmsSamples>;

// Every calibration call starts by clearing the instance's refusal record.
void clear_refusal(rn8209_t *inst) {
    // The public calls clear the record before they check inst, so a null pointer has to pass
    // through here without harm.
    if (inst != nullptr)
        inst->internal.refused = 0;
}

// Keeps what a register would have needed; always false, the procedure's result.
bool refuse(rn8209_t *inst, rn8209_reg_id_t reg, float needed, int32_t minimum, int32_t maximum) {
    // Callers have already checked inst for null. The record is filled before the flag is set, and
    // rn8209_calibration_last_error hands the record out only while the flag is nonzero.
    inst->internal.refusal = {static_cast<uint32_t>(reg), needed, minimum, maximum};
    inst->internal.refused = 1;
    return false;
}

// For correction registers whose limits follow from their width in bits. Registers with an
// unsigned range, such as the pulse constant and the start thresholds, call refuse directly with
// their own limits.
bool refuse_signed(rn8209_t *inst, rn8209_reg_id_t reg, float needed, unsigned bits) {
    const cal::signed_range range = cal::signed_correction_range(bits);
    return refuse(inst, reg, needed, range.minimum, range.maximum);
}

// Width of the active power phase registers only. The reactive power phase register is handled
// with kCorrectionBits, like the gains and offsets.
constexpr unsigned kPhaseBits = 8;
constexpr unsigned kCorrectionBits = 16;
// Kept as a signed 32-bit value because the refusal record takes its limits as int32_t.
constexpr int32_t kRegister16Maximum = 0xFFFF;

// The registers and parameter-block fields of one measuring channel.
struct Channel {
    rn8209_reg_id_t current_rms;
    rn8209_reg_id_t current_rms_offset;
    rn8209_reg_id_t active_power;
    rn8209_reg_id_t active_power_gain;
    rn8209_reg_id_t active_power_phase;
    // Each channel has its own offset register for active and for reactive power, but there is no
    // reactive power reading here: both channels sample the one RN8209_REG_REACTIVE_POWER.
    rn8209_reg_id_t active_power_offset;
    rn8209_reg_id_t reactive_power_offset;
    // From here on the members are byte offsets into rn8209_param_block_t, meant for store_field,
    // so that one procedure body can record its result for either channel.
    std::size_t current_rms_offset_field;
    std::size_t active_power_gain_field;
    std::size_t active_power_phase_field;
    std::size_t active_power_offset_field;
    std::size_t reactive_power_offset_field;
    std::size_t current_coefficient_field;
};

// The entries are filled by position, so their order must follow the members of Channel. Two
// registers or two offsets swapped by mistake still compile, and a result would then land in the
// wrong register or field.
constexpr std::array<Channel, 2> kChannels{{
    {RN8209_REG_CURRENT_RMS_A, RN8209_REG_CURRENT_RMS_OFFSET_A, RN8209_REG_ACTIVE_POWER_A,
     RN8209_REG_ACTIVE_POWER_GAIN_A, RN8209_REG_ACTIVE_POWER_PHASE_A,
     RN8209_REG_ACTIVE_POWER_OFFSET_A, RN8209_REG_REACTIVE_POWER_OFFSET_A,
     offsetof(rn8209_param_block_t, current_rms_offset_a),
     offsetof(rn8209_param_block_t, active_power_gain_a),
     offsetof(rn8209_param_block_t, active_power_phase_a),
     offsetof(rn8209_param_block_t, active_power_offset_a),
     offsetof(rn8209_param_block_t, reactive_power_offset_a),
     offsetof(rn8209_param_block_t, current_coefficient_a)},
    {RN8209_REG_CURRENT_RMS_B, RN8209_REG_CURRENT_RMS_OFFSET_B, RN8209_REG_ACTIVE_POWER_B,
     RN8209_REG_ACTIVE_POWER_GAIN_B, RN8209_REG_ACTIVE_POWER_PHASE_B,
     RN8209_REG_ACTIVE_POWER_OFFSET_B, RN8209_REG_REACTIVE_POWER_OFFSET_B,
     offsetof(rn8209_param_block_t, current_rms_offset_b),
     offsetof(rn8209_param_block_t, active_power_gain_b),
     offsetof(rn8209_param_block_t, active_power_phase_b),
     offsetof(rn8209_param_block_t, active_power_offset_b),
     offsetof(rn8209_param_block_t, reactive_power_offset_b),
     offsetof(rn8209_param_block_t, current_coefficient_b)},
}};

// store_field writes each field with the width of the value the procedure computes.
static_assert(sizeof(rn8209_param_block_t::active_power_phase_a) == sizeof(uint8_t));
static_assert(sizeof(rn8209_param_block_t::active_power_gain_b) == sizeof(uint16_t));
static_assert(sizeof(rn8209_param_block_t::reactive_power_offset_b) == sizeof(uint16_t));
static_assert(sizeof(rn8209_param_block_t::current_rms_offset_b) == sizeof(uint16_t));
static_assert(sizeof(rn8209_param_block_t::current_coefficient_b) == sizeof(float));

// Channel 0 selects the _A registers; any other value the _B registers.
const Channel &channel_of(uint8_t channel) {
    return kChannels[channel == 0 ? 0 : 1];
}

// Stores a value into the packed block at a field's offset.
template <typename T>
void store_field(rn8209_param_block_t &params, std::size_t offset, T value) {
    // A field of the packed block may be unaligned, so its bytes are copied instead of being
    // assigned through a typed pointer. The number of bytes comes from T, not from the field:
    // callers cast to uint8_t or uint16_t first, because a plain uint32_t would write four bytes
    // and spill into the next fields.
    std::memcpy(reinterpret_cast<uint8_t *>(&params) + offset, &value, sizeof value);
}

bool read(rn8209_t *inst, rn8209_reg_id_t id, uint32_t &word) {
    return rn8209_read_word(inst, id, &word);
}

// Reads registers whose values are not used; any failure fails the caller.
template <typename... Ids>
bool read_and_discard(rn8209_t *inst, Ids... ids) {
    uint32_t ignored = 0;
    // The fold reads the registers from left to right and stops at the first failure, so the order
    // of the arguments is the order on the link. The same register may be named twice.
    return (read(inst, ids, ignored) && ...);
}

// Writes a calibration register and lets the chip settle.
bool write_settled(rn8209_t *inst, rn8209_reg_id_t id, uint32_t value) {
    if (!rn8209_write_word(inst, id, value))
        return false;
    // The wait happens only after a successful write. The embedding system must have supplied
    // delay_ms, and the call blocks for that time.
    inst->delay_ms(RN8209_CAL_SETTLE_MS);
    return true;
}

void pause_after_sample(rn8209_t *inst) {
    // Runs after the last sample of a series too, so twenty samples cost twenty intervals on top
    // of the transfers.
    inst->delay_ms(RN8209_SAMPLE_INTERVAL_MS);
}

bool positive(uint32_t reading) {
    // A word with the top bit set, such as 0x80000001, turns negative and is rejected, and so is
    // 0.
    return static_cast<int32_t>(reading) > 0;
}

// Six pairs of voltage and current RMS readings; a reading that is not positive (as signed 32
// bits) fails.
bool sample_voltage_and_current(rn8209_t *inst, const Channel &ch, RmsSamples &voltage,
                                RmsSamples &current) {
    for (std::size_t i = 0; i < kRmsSamples; ++i) {
        // Voltage and current are read one right after the other, with the pause only after the
        // pair, so both values of a pair belong to nearly the same moment.
        if (!read(inst, RN8209_REG_VOLTAGE_RMS, voltage[i]) ||
            !read(inst, ch.current_rms, current[i]))
            return false;
        // One bad reading ends the whole series. The arrays are then only partly filled, and the
        // callers drop them.
        if (!positive(voltage[i]) || !positive(current[i]))
            return false;
        pause_after_sample(inst);
    }
    return true;
}

// A reference of zero leaves the relative errors undefined.
bool usable_reference(float reference) {
    // The comparison is written so that a NaN would fail as well, not only zero and negative
    // values.
    return static_cast<double>(reference) >= kSmallestReference;
}

// Selects the set of registers, so that the first pass and the refine each need one body for
// active and reactive power.
enum class OffsetKind { active, reactive };

// The register to program, the power register to sample, and the byte offset in the parameter
// block where the programmed value is recorded.
struct OffsetRegisters {
    rn8209_reg_id_t offset;
    rn8209_reg_id_t sampled;
    std::size_t field;
};

// For reactive power the channel decides which offset register and field are used, but not what is
// sampled: both channels read the same reactive power register.
OffsetRegisters offset_registers(const Channel &ch, OffsetKind kind) {
    if (kind == OffsetKind::active)
        return {ch.active_power_offset, ch.active_power, ch.active_power_offset_field};
    return {ch.reactive_power_offset, RN8209_REG_REACTIVE_POWER, ch.reactive_power_offset_field};
}

// Twenty samples of a power register, added as 32-bit integers with wrap-around.
bool sum_offset_samples(rn8209_t *inst, rn8209_reg_id_t sampled, int32_t &sum) {
    // The sum is kept unsigned because signed overflow would be undefined. Negative readings still
    // add up correctly: 0xFFFFFFFB (-5) plus 3 gives 0xFFFFFFFE, which the cast at the end turns
    // into -2. The result is the true sum as long as it fits 32 signed bits, which holds for
    // twenty readings of magnitude up to 107374182.
    uint32_t total = 0;
    for (std::size_t i = 0; i < kOffsetSamples; ++i) {
        uint32_t reading = 0;
        if (!read(inst, sampled, reading))
            return false;
        total += reading;
        pause_after_sample(inst);
    }
    sum = static_cast<int32_t>(total);
    return true;
}

// Twenty samples of the channel's active power or of the reactive power, compared with the
// reading the reference should give; the difference goes into the offset register.
bool calibrate_power_offset(rn8209_t *inst, uint8_t channel, uint32_t power_ref, OffsetKind kind) {
    // The first pass works from a cleared register. It needs the power coefficient that configure
    // puts into params, because opening the calibration sets that field to 0.
    clear_refusal(inst);
    const float reference = cal::from_ten_thousandths(power_ref);
    if (!usable_reference(reference) || inst == nullptr)
        return false;
    const Channel &ch = channel_of(channel);
    const OffsetRegisters regs = offset_registers(ch, kind);

    int32_t sum = 0;
    // The old offset is removed first, so the samples show the uncorrected error. That is why the
    // correction already in place is passed as 0.0f further down. The power registers are read
    // once and dropped before sampling starts, and a failure of those reads still aborts the
    // procedure.
    if (!write_settled(inst, regs.offset, 0) ||
        !read_and_discard(inst, ch.active_power, RN8209_REG_REACTIVE_POWER) ||
        !sum_offset_samples(inst, regs.sampled, sum))
        return false;
    const cal::register_value offset =
        cal::power_offset_correction(sum, reference, inst->params.power_coefficient, 0.0f);
    // On refusal the register stays at the 0 written above, and the field in params keeps its
    // previous value.
    if (!offset.fits)
        return refuse_signed(inst, regs.offset, offset.needed, kCorrectionBits);
    if (!write_settled(inst, regs.offset, offset.value) ||
        !read_and_discard(inst, ch.active_power, RN8209_REG_REACTIVE_POWER))
        return false;
    // Recorded only once the write and the reads after it have succeeded. The cast keeps the low
    // 16 bits, which is the two's complement form of a negative offset.
    store_field(inst->params, regs.field, static_cast<uint16_t>(offset.value));
    return true;
}

// ---- Second pass ----

// A refine runs inside an open calibration or on a calibrated, started chip.
bool refinable(const rn8209_t *inst, float reference) {
    // The null check comes first because the other tests dereference inst. The coefficient must be
    // above zero since the phase refine divides by it. The idle state that closing leaves behind
    // is not accepted, so a refine belongs before closing or after the chip has become ready.
    return inst != nullptr &&
           (inst->state == RN8209_STATE_CALIBRATING || inst->state == RN8209_STATE_READY) &&
           inst->params.power_coefficient > 0.0f && usable_reference(reference);
}

// The correction a register holds, read from the chip as a signed value.
bool read_in_place(rn8209_t *inst, rn8209_reg_id_t reg, unsigned bits, float &in_place) {
    uint32_t word = 0;
    if (!read(inst, reg, word))
        return false;
    // The casts extend the sign from the register's own width, and the masks drop the bits above
    // it. An 8-bit phase of 0xFE becomes -2; without the int8_t step it would count as 254 and the
    // refined correction would start from the wrong place.
    in_place = bits == kPhaseBits ? static_cast<float>(static_cast<int8_t>(word & 0xFFu))
                                  : static_cast<float>(static_cast<int16_t>(word & 0xFFFFu));
    return true;
}

// The average of six readings of a power register (signed).
bool average_power(rn8209_t *inst, rn8209_reg_id_t reg, float &average) {
    // Six signed 32-bit readings cannot overflow a 64-bit sum, so nothing wraps here, unlike in
    // sum_offset_samples.
    int64_t sum = 0;
    for (std::size_t i = 0; i < kRefinePhaseSamples; ++i) {
        uint32_t reading = 0;
        if (!read(inst, reg, reading))
            return false;
        sum += static_cast<int32_t>(reading);
        pause_after_sample(inst);
    }
    // The sum becomes a double before the division. Dividing the integer by the size_t count would
    // drop the fraction and, where size_t has 64 bits, turn a negative sum into a huge positive
    // one. A sum of -15 gives -2.5.
    average = static_cast<float>(static_cast<double>(sum) / kRefinePhaseSamples);
    return true;
}

// On a started chip the refined register changes the chip's checksum: it becomes the reference
// the supervision compares with, as after start-up.
bool keep_checksum_when_ready(rn8209_t *inst) {
    // While a calibration is open the wait is skipped, because closing captures the checksum
    // itself. On a ready chip a failed wait moves the instance to the register error state, and
    // refinable then rejects further refines.
    if (inst->state != RN8209_STATE_READY ||
        rn8209_wait_for_checksum(inst, kChecksumSettleReads, kChecksumPollMs))
        return true;
    inst->state = RN8209_STATE_REG_ERROR;
    return false;
}

// Programs a refined correction, records it and lets the readings settle.
template <typename Field>
bool program_refined(rn8209_t *inst, const Channel &ch, rn8209_reg_id_t reg, std::size_t field,
                     uint32_t value) {
    // The value is recorded right after the write, before the reads and the checksum wait, so
    // params matches the chip even if one of those later steps fails. Only the block in memory
    // changes here; flash is updated when the parameters are stored or the calibration is closed.
    if (!write_settled(inst, reg, value))
        return false;
    store_field(inst->params, field, static_cast<Field>(value));
    return read_and_discard(inst, ch.active_power, RN8209_REG_REACTIVE_POWER) &&
           keep_checksum_when_ready(inst);
}

// Unlike calibrate_power_offset, this never clears the register. The samples already contain the
// present correction, so that correction is read from the chip and handed to the calculation along
// with the sum.
bool refine_power_offset(rn8209_t *inst, uint8_t channel, uint32_t power_ref, OffsetKind kind) {
    clear_refusal(inst);
    const float reference = cal::from_ten_thousandths(power_ref);
    if (!refinable(inst, reference))
        return false;
    const Channel &ch = channel_of(channel);
    const OffsetRegisters regs = offset_registers(ch, kind);
    float in_place = 0.0f;
    int32_t sum = 0;
    if (!read_in_place(inst, regs.offset, kCorrectionBits, in_place) ||
        !read_and_discard(inst, ch.active_power, RN8209_REG_REACTIVE_POWER) ||
        !sum_offset_samples(inst, regs.sampled, sum))
        return false;
    const cal::register_value offset =
        cal::power_offset_correction(sum, reference, inst->params.power_coefficient, in_place);
    // Nothing has been written up to this point, so a refusal leaves the earlier correction
    // working in the chip and recorded in params.
    if (!offset.fits)
        return refuse_signed(inst, regs.offset, offset.needed, kCorrectionBits);
    return program_refined<uint16_t>(inst, ch, regs.offset, regs.field, offset.value);
}

// ---- Current RMS offsets ----

// The offset that cancels what the channel's RMS register reads with no current, from the
// average of SAMPLES readings (24 bits each, so even 255 of them add up without a wrap).
bool measure_rms_offset(rn8209_t *inst, uint8_t channel, std::size_t samples) {
    // No current may flow in the channel while this runs, since whatever the register reads is
    // taken as the error to cancel. SAMPLES must not be zero because it divides the sum; the
    // callers in this file pass at least six.
    clear_refusal(inst);
    if (inst == nullptr)
        return false;
    const Channel &ch = channel_of(channel);
    // The old offset is cleared first, otherwise the average would contain its effect and the new
    // value would cancel only what is left over.
    if (!write_settled(inst, ch.current_rms_offset, 0) || !read_and_discard(inst, ch.current_rms))
        return false;
    // The largest case is 255 readings of 0xFFFFFF, which make 4278189825 and still fit 32
    // unsigned bits.
    uint32_t sum = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        uint32_t reading = 0;
        if (!read(inst, ch.current_rms, reading))
            return false;
        sum += reading;
        pause_after_sample(inst);
    }
    // The average is an integer division that drops the fraction: a sum of 1003 over 6 samples
    // gives 167.
    const cal::register_value offset = cal::rms_offset(sum / static_cast<uint32_t>(samples));
    // When the offset is refused, the register remains at 0 and the recorded field is unchanged.
    if (!offset.fits)
        return refuse_signed(inst, ch.current_rms_offset, offset.needed, kCorrectionBits);
    if (!write_settled(inst, ch.current_rms_offset, offset.value) ||
        !read_and_discard(inst, ch.current_rms))
        return false;
    store_field(inst->params, ch.current_rms_offset_field, static_cast<uint16_t>(offset.value));
    return true;
}

// ---- Configuration ----

// The standard threshold (80 % of the power at 0.4 % of the rated current) or the one for a
// chosen starting current.
cal::register_value threshold_for(uint32_t rated, float power_coefficient,
                                  std::optional<float> starting_amps) {
    // This asks whether a starting current was given, not whether it is nonzero. The public
    // function turns away a zero before it gets here. With a chosen current, the rated current
    // plays no part in the threshold.
    if (starting_amps)
        return cal::start_threshold_for(*starting_amps, power_coefficient);
    return cal::start_threshold(rated, power_coefficient);
}

bool configure(rn8209_t *inst, uint32_t current_rating, uint32_t pulses_per_kwh,
               std::optional<float> starting_amps) {
    // Everything is calculated and checked before the first write, so a refusal of the pulse
    // constant or the threshold leaves chip and params as they were. The first pass of the other
    // power procedures builds on the power coefficient set here.
    clear_refusal(inst);
    const uint32_t rated = cal::rated_amperes(current_rating);
    // The block keeps both in 16 bits; a wider value would be recorded wrongly.
    if (inst == nullptr || rated == 0 || rated > 0xFFFF || pulses_per_kwh > 0xFFFF)
        return false;
    uint32_t syscon = 0;
    // The gains used below come from what the chip's SYSCON register holds now, so the gain
    // setting must already be in place when this runs and must not change afterwards without a new
    // configuration.
    if (!read_and_discard(inst, RN8209_REG_CURRENT_RMS_A, RN8209_REG_VOLTAGE_RMS) ||
        !read(inst, RN8209_REG_SYSCON, syscon))
        return false;
    const cal::syscon_gains gains = cal::decode_syscon_gains(syscon);

    const uint32_t pulse_const =
        cal::pulse_constant(rated, inst->config.voltage_channel_factor,
                            inst->config.current_channel_factor, gains, pulses_per_kwh);
    // 0 would stop the chip's pulses and make the power coefficient infinite.
    if (pulse_const == 0 || pulse_const > kRegister16Maximum)
        return refuse(inst, RN8209_REG_PULSE_CONST, static_cast<float>(pulse_const), 1,
                      kRegister16Maximum);
    // Both values depend only on the pulse constant: a threshold that does not fit is refused
    // before anything is written.
    const float power_coefficient = cal::power_coefficient(pulse_const, pulses_per_kwh);
    const cal::register_value threshold = threshold_for(rated, power_coefficient, starting_amps);
    // Both threshold registers get the same value, so one refusal, reported under the first
    // register, stands for both.
    if (!threshold.fits)
        return refuse(inst, RN8209_REG_START_THRESHOLD_1, threshold.needed, 1,
                      static_cast<int32_t>(cal::kStartThresholdMaximum));

    if (!write_settled(inst, RN8209_REG_PULSE_CONST, pulse_const))
        return false;
    // Set as soon as the pulse constant is in the chip, because it is derived from that constant.
    // The remaining fields are recorded only after both thresholds have been written.
    inst->params.power_coefficient = power_coefficient;
    if (!write_settled(inst, RN8209_REG_START_THRESHOLD_1, threshold.value) ||
        !write_settled(inst, RN8209_REG_START_THRESHOLD_2, threshold.value))
        return false;

    // The casts cannot cut anything off: rated and pulses_per_kwh were limited to 16 bits at the
    // start, and the pulse constant was checked against kRegister16Maximum.
    inst->params.rated_current = static_cast<uint16_t>(rated);
    inst->params.meter_constant = static_cast<uint16_t>(pulses_per_kwh);
    inst->params.pulse_const = static_cast<uint16_t>(pulse_const);
    inst->params.start_threshold_1 = static_cast<uint16_t>(threshold.value);
    inst->params.start_threshold_2 = static_cast<uint16_t>(threshold.value);

    // Configuration ends by measuring the RMS offsets of both channels, so it has to run with no
    // current in either of them. Channel B is skipped when A fails. This also preserves A's
    // refusal record, which the call for B would clear.
    return rn8209_calibration_one_phase_effective_value(inst, 0) &&
           rn8209_calibration_one_phase_effective_value(inst, 1);
}

// The block's signature and check byte.
void seal(rn8209_param_block_t &params) {
    // The check byte is calculated last, over a block that already carries its signature. A later
    // change to params makes it stale, so each path that stores the block seals it again first.
    params.signature[0] = 0x82;
    params.signature[1] = 0x09;
    params.signature[2] = 0x00;
    params.check_byte = rn8209_param_block_check_byte(&params);
}

// Rewrites one flash copy of the block and reads it back.
bool store_copy(rn8209_t *inst, uint32_t address) {
    const auto *block = reinterpret_cast<const uint8_t *>(&inst->params);
    // The flash functions return 0 on success. The erase must come before the write, and a failed
    // erase prevents the write.
    if (inst->erase_flash(address) != 0 ||
        inst->write_flash(address, block, sizeof inst->params) != 0)
        return false;
    // The comparison uses a separate buffer filled from flash, so a write that reported success
    // but stored something else is still noticed.
    rn8209_param_block_t back{};
    return inst->read_flash(address, reinterpret_cast<uint8_t *>(&back), sizeof back) == 0 &&
           std::memcmp(&back, &inst->params, sizeof back) == 0;
}

}  // namespace

bool rn8209_calibration_init(rn8209_t *inst) {
    clear_refusal(inst);
    if (inst == nullptr)
        return false;
    // The state changes before the layout check, so it is already calibrating when a geometry is
    // turned down. Restoring parameters depends on this state.
    inst->state = RN8209_STATE_CALIBRATING;
    // Closing writes slot 0 and reloads the counters, so a geometry without a slot is refused
    // before anything is erased.
    if (!rn8209_pulse_layout_usable(inst))
        return false;
    // This takes in both copies of the parameter block and the pulse-count slots. Closing relies
    // on it, because it writes all of these without erasing first.
    for (uint32_t sector = 0; sector < inst->flash_sector_count; ++sector)
        inst->erase_flash(rn8209_flash::sector_address(inst->flash_sector_size, sector));
    // A zero power coefficient also keeps refines out until the configuration has run or a block
    // has been restored.
    std::memset(&inst->params, 0, sizeof inst->params);
    // With the block cleared this writes 0 to each calibration register in identifier order.
    return rn8209_program_calibration_registers(inst);
}

bool rn8209_calibration_finish(rn8209_t *inst) {
    clear_refusal(inst);
    if (inst == nullptr)
        return false;
    // The flash layout is resolved before the block is sealed, so a layout that cannot be mapped
    // ends the call with params and flash untouched.
    rn8209_flash::Map map{};
    if (!rn8209_flash::map_of(inst, &map))
        return false;
    seal(inst->params);
    const auto *block = reinterpret_cast<const uint8_t *>(&inst->params);
    // These are plain writes into sectors that rn8209_calibration_init erased, so closing must
    // follow an opening. Rewriting the block on its own is the task of
    // rn8209_calibration_store_params.
    inst->write_flash(rn8209_param_copy_a_address(inst), block, sizeof inst->params);
    inst->write_flash(rn8209_param_copy_b_address(inst), block, sizeof inst->params);

    // Puts the whole block into the chip again. For parameters brought in by
    // rn8209_calibration_restore_params this is the step that programs them, since restoring
    // changes only memory. On failure the block copies have already been written to flash.
    if (!rn8209_program_calibration_registers(inst)) {
        inst->state = RN8209_STATE_REG_ERROR;
        return false;
    }

    // The record starts from zeroed memory before the builder fills it in. One marker byte in each
    // bitmap then goes with the record in slot 0, so bitmaps and slot must be changed together.
    rn8209_energy_record_t fresh{};
    rn8209_build_fresh_record(inst, &fresh);
    inst->write_flash(map.bitmap_a(), &rn8209_flash::kSlotZeroTaken, 1);
    inst->write_flash(map.slot_address(0), reinterpret_cast<const uint8_t *>(&fresh), sizeof fresh);
    inst->write_flash(map.bitmap_b(), &rn8209_flash::kSlotZeroTaken, 1);

    // Five reads back to back cover the chip's busy time on a link that paces each frame; on a
    // faster one the wait goes on with start-up's pauses.
    if (!rn8209_wait_for_checksum(inst, kClosingChecksumReads, 0) &&
        !rn8209_wait_for_checksum(inst, kChecksumSettleReads, kChecksumPollMs)) {
        inst->state = RN8209_STATE_REG_ERROR;
        return false;
    }

    // The counters are reloaded through the normal loading path, after slot 0 and its bitmaps have
    // been written. Loading them earlier would miss the fresh record.
    if (!rn8209_load_pulse_cnt(inst))
        return false;
    // The instance ends up idle, not ready, so refining and storing parameters are rejected until
    // its state changes again.
    inst->state = RN8209_STATE_IDLE;
    return true;
}

bool rn8209_calibration_restore_params(rn8209_t *inst, const rn8209_param_block_t *block) {
    clear_refusal(inst);
    // Accepted only while a calibration is open, because closing is what seals the block, stores
    // it and programs it into the chip.
    if (inst == nullptr || block == nullptr || inst->state != RN8209_STATE_CALIBRATING)
        return false;
    // The whole block is replaced, including results already measured in this calibration, so
    // restore first and measure afterwards. The signature and check byte copied along are
    // rewritten when the block is sealed.
    inst->params = *block;
    return true;
}

bool rn8209_calibration_one_phase_config_param(rn8209_t *inst, uint32_t current_rating,
                                               uint32_t pulses_per_kwh) {
    return configure(inst, current_rating, pulses_per_kwh, std::nullopt);
}

bool rn8209_calibration_one_phase_config_param_with_starting_current(rn8209_t *inst,
                                                                     uint32_t current_rating,
                                                                     uint32_t pulses_per_kwh,
                                                                     uint32_t starting_current) {
    // configure is not reached on this path, so the refusal record is cleared here. Otherwise
    // rn8209_calibration_last_error would still report the refusal of an earlier call.
    if (starting_current == 0) {
        clear_refusal(inst);
        return false;
    }
    return configure(inst, current_rating, pulses_per_kwh,
                     cal::from_ten_thousandths(starting_current));
}

bool rn8209_calibration_one_phase_effective_value(rn8209_t *inst, uint8_t channel) {
    return measure_rms_offset(inst, channel, kRmsSamples);
}

bool rn8209_calibration_one_phase_effective_value_averaged(rn8209_t *inst, uint8_t channel,
                                                           uint8_t samples) {
    // Fewer samples than the plain variant takes are rejected. The upper limit comes from the
    // uint8_t parameter: 255 samples are what the 32-bit sum in measure_rms_offset can hold, so
    // widening the type would need a wider sum.
    if (samples < kRmsSamples) {
        clear_refusal(inst);
        return false;
    }
    return measure_rms_offset(inst, channel, samples);
}

bool rn8209_calibration_one_phase_voltage_current_conversion_coefficient(rn8209_t *inst,
                                                                         uint8_t channel,
                                                                         uint32_t voltage_ref,
                                                                         uint32_t current_ref) {
    clear_refusal(inst);
    if (inst == nullptr)
        return false;
    const Channel &ch = channel_of(channel);
    RmsSamples voltage{};
    RmsSamples current{};
    // All samples are taken before either coefficient is stored, so a failed reading leaves both
    // as they were.
    if (!sample_voltage_and_current(inst, ch, voltage, current))
        return false;
    // There is one voltage coefficient for both channels, so the channel calibrated last
    // determines it. The current coefficient is kept per channel.
    inst->params.voltage_coefficient = cal::conversion_coefficient(
        cal::from_ten_thousandths(voltage_ref), cal::wrapping_sum(voltage));
    store_field(inst->params, ch.current_coefficient_field,
                cal::conversion_coefficient(cal::from_ten_thousandths(current_ref),
                                            cal::wrapping_sum(current)));
    return true;
}

bool rn8209_calibration_one_phase_active_power_gain(rn8209_t *inst, uint8_t channel,
                                                    uint32_t voltage_ref, uint32_t current_ref) {
    clear_refusal(inst);
    const float voltage_reference = cal::from_ten_thousandths(voltage_ref);
    const float current_reference = cal::from_ten_thousandths(current_ref);
    if (inst == nullptr)
        return false;
    const Channel &ch = channel_of(channel);
    RmsSamples voltage{};
    RmsSamples current{};
    // The gain is cleared before measuring. The power readings are only dropped here: the error is
    // worked out from the voltage and current samples, the two references and the power
    // coefficient, which must have been configured before.
    if (!write_settled(inst, ch.active_power_gain, 0) ||
        !read_and_discard(inst, ch.active_power, RN8209_REG_REACTIVE_POWER) ||
        !sample_voltage_and_current(inst, ch, voltage, current))
        return false;
    const float err =
        cal::gain_error(cal::wrapping_sum(current), cal::wrapping_sum(voltage), voltage_reference,
                        current_reference, inst->params.power_coefficient);
    const cal::register_value gain = cal::gain_correction(err);
    if (!gain.fits)
        return refuse_signed(inst, ch.active_power_gain, gain.needed, kCorrectionBits);
    if (!write_settled(inst, ch.active_power_gain, gain.value) ||
        !read_and_discard(inst, ch.active_power, RN8209_REG_REACTIVE_POWER))
        return false;
    store_field(inst->params, ch.active_power_gain_field, static_cast<uint16_t>(gain.value));
    // The conversion coefficients follow from the same references with a fresh set of samples, so
    // voltage and current must stay applied until this returns. If this part fails the result is
    // false, although the gain is already programmed and recorded.
    return rn8209_calibration_one_phase_voltage_current_conversion_coefficient(
        inst, channel, voltage_ref, current_ref);
}

bool rn8209_calibration_one_phase_active_power_phase(rn8209_t *inst, uint8_t channel,
                                                     uint32_t power_ref) {
    clear_refusal(inst);
    const float reference = cal::from_ten_thousandths(power_ref);
    if (inst == nullptr || !usable_reference(reference))
        return false;
    const Channel &ch = channel_of(channel);
    if (!write_settled(inst, ch.active_power_phase, 0) ||
        !read_and_discard(inst, ch.active_power, RN8209_REG_REACTIVE_POWER))
        return false;
    // The power register reading the reference power should give.
    const float expected = reference / inst->params.power_coefficient;
    uint32_t reading = 0;
    if (!read(inst, ch.active_power, reading))
        return false;
    // The reading is converted to signed before it becomes a float, so 0xFFFFFF00 counts as -256.
    // It is compared in register units: a reference of 1100 with a power coefficient of 0.5 gives
    // an expected reading of 2200.
    const cal::register_value phase = cal::active_phase_correction(
        static_cast<float>(static_cast<int32_t>(reading)), expected, 0.0f);
    if (!phase.fits)
        return refuse_signed(inst, ch.active_power_phase, phase.needed, kPhaseBits);
    // The phase register is read back here, but its value is not compared; only a failed transfer
    // counts. A second settling time and another dropped pair of readings follow before the result
    // is recorded.
    if (!write_settled(inst, ch.active_power_phase, phase.value) ||
        !read_and_discard(inst, ch.active_power, ch.active_power_phase))
        return false;
    inst->delay_ms(RN8209_CAL_SETTLE_MS);
    if (!read_and_discard(inst, ch.active_power, RN8209_REG_REACTIVE_POWER))
        return false;
    // Stored as one byte in two's complement, so a correction of -3 is kept as 0xFD.
    store_field(inst->params, ch.active_power_phase_field, static_cast<uint8_t>(phase.value));
    return true;
}

bool rn8209_calibration_one_phase_reactive_power_phase(rn8209_t *inst, uint8_t /*channel*/,
                                                       uint32_t reactive_power_ref) {
    clear_refusal(inst);
    const float reference = cal::from_ten_thousandths(reactive_power_ref);
    if (inst == nullptr || !usable_reference(reference))
        return false;
    uint32_t reading = 0;
    // The reactive reading that counts is the second one after the register was cleared. The first
    // one, and the active power readings around it, are dropped.
    if (!write_settled(inst, RN8209_REG_REACTIVE_POWER_PHASE, 0) ||
        !read_and_discard(inst, RN8209_REG_ACTIVE_POWER_A, RN8209_REG_REACTIVE_POWER,
                          RN8209_REG_ACTIVE_POWER_A) ||
        !read(inst, RN8209_REG_REACTIVE_POWER, reading))
        return false;
    // This takes the coefficient and the reference separately, where the active power version
    // takes an expected reading. All arguments are floats, so a wrong order would compile without
    // a warning.
    const cal::register_value phase = cal::reactive_phase_correction(
        inst->params.power_coefficient, static_cast<float>(static_cast<int32_t>(reading)),
        reference, 0.0f);
    if (!phase.fits)
        return refuse_signed(inst, RN8209_REG_REACTIVE_POWER_PHASE, phase.needed, kCorrectionBits);
    if (!write_settled(inst, RN8209_REG_REACTIVE_POWER_PHASE, phase.value) ||
        !read_and_discard(inst, RN8209_REG_ACTIVE_POWER_A, RN8209_REG_REACTIVE_POWER))
        return false;
    // Assigned directly and not through store_field, because this field belongs to no channel.
    inst->params.reactive_power_phase = static_cast<uint16_t>(phase.value);
    return true;
}

bool rn8209_calibration_one_phase_active_power_offset(rn8209_t *inst, uint8_t channel,
                                                      uint32_t power_ref) {
    return calibrate_power_offset(inst, channel, power_ref, OffsetKind::active);
}

bool rn8209_calibration_one_phase_reactive_power_offset(rn8209_t *inst, uint8_t channel,
                                                        uint32_t reactive_power_ref) {
    return calibrate_power_offset(inst, channel, reactive_power_ref, OffsetKind::reactive);
}

bool rn8209_calibration_last_error(const rn8209_t *inst, rn8209_calibration_error_t *error) {
    // False means that the last calibration call recorded no refusal; the call may still have
    // failed for another reason, such as a link error. In that case *error is left untouched.
    // Asking does not clear the record, so it can be read repeatedly until the next calibration
    // call.
    if (inst == nullptr || error == nullptr || inst->internal.refused == 0)
        return false;
    *error = inst->internal.refusal;
    return true;
}

bool rn8209_calibration_refine_active_power_phase(rn8209_t *inst, uint8_t channel,
                                                  uint32_t power_ref) {
    clear_refusal(inst);
    const float reference = cal::from_ten_thousandths(power_ref);
    if (!refinable(inst, reference))
        return false;
    const Channel &ch = channel_of(channel);
    float in_place = 0.0f;
    float average = 0.0f;
    // The register keeps its correction while the power is sampled, so the average shows the error
    // that is left. Taking six readings reduces the scatter that the single reading of the first
    // pass would carry over.
    if (!read_in_place(inst, ch.active_power_phase, kPhaseBits, in_place) ||
        !read_and_discard(inst, ch.active_power, RN8209_REG_REACTIVE_POWER) ||
        !average_power(inst, ch.active_power, average))
        return false;
    const cal::register_value phase =
        cal::active_phase_correction(average, reference / inst->params.power_coefficient, in_place);
    if (!phase.fits)
        return refuse_signed(inst, ch.active_power_phase, phase.needed, kPhaseBits);
    // The template argument sets how many bytes are recorded: the active phase field is one byte,
    // and uint16_t here would overwrite the byte after it.
    return program_refined<uint8_t>(inst, ch, ch.active_power_phase, ch.active_power_phase_field,
                                    phase.value);
}

bool rn8209_calibration_refine_reactive_power_phase(rn8209_t *inst, uint8_t /*channel*/,
                                                    uint32_t reactive_power_ref) {
    clear_refusal(inst);
    const float reference = cal::from_ten_thousandths(reactive_power_ref);
    if (!refinable(inst, reference))
        return false;
    const Channel &ch = kChannels[0];  // one reactive phase register, read with channel A's power
    float in_place = 0.0f;
    float average = 0.0f;
    if (!read_in_place(inst, RN8209_REG_REACTIVE_POWER_PHASE, kCorrectionBits, in_place) ||
        !read_and_discard(inst, ch.active_power, RN8209_REG_REACTIVE_POWER) ||
        !average_power(inst, RN8209_REG_REACTIVE_POWER, average))
        return false;
    const cal::register_value phase = cal::reactive_phase_correction(inst->params.power_coefficient,
                                                                     average, reference, in_place);
    if (!phase.fits)
        return refuse_signed(inst, RN8209_REG_REACTIVE_POWER_PHASE, phase.needed, kCorrectionBits);
    // The reactive phase has no entry in Channel, so its field offset is given directly. ch serves
    // only to name the active power register that is read and dropped after the write.
    return program_refined<uint16_t>(inst, ch, RN8209_REG_REACTIVE_POWER_PHASE,
                                     offsetof(rn8209_param_block_t, reactive_power_phase),
                                     phase.value);
}

bool rn8209_calibration_refine_active_power_offset(rn8209_t *inst, uint8_t channel,
                                                   uint32_t power_ref) {
    return refine_power_offset(inst, channel, power_ref, OffsetKind::active);
}

bool rn8209_calibration_refine_reactive_power_offset(rn8209_t *inst, uint8_t channel,
                                                     uint32_t reactive_power_ref) {
    return refine_power_offset(inst, channel, reactive_power_ref, OffsetKind::reactive);
}

bool rn8209_calibration_store_params(rn8209_t *inst) {
    clear_refusal(inst);
    // Both accepted states can follow a refine, which changes params in memory only. This call
    // makes such a change last without a new calibration.
    if (inst == nullptr ||
        (inst->state != RN8209_STATE_READY && inst->state != RN8209_STATE_CALIBRATING))
        return false;
    seal(inst->params);
    // Work on copy B does not begin until copy A has been rewritten and read back correctly. If A
    // fails, the steps for B are not run at all.
    return store_copy(inst, rn8209_param_copy_a_address(inst)) &&
           store_copy(inst, rn8209_param_copy_b_address(inst));
}
