// Compile-time checks of the byte layouts that are copied to and from flash or fixed by the
// chip's register table, and of the member order of the driver instance.
#include <cstddef>

#include "driver/rn8209_driver.h"

// Generates no code or data: each assertion stops the build when a member moves or changes size.
// Structures with a fixed byte layout are pinned by exact size and offset, while the instance is
// pinned mainly by the relative order of its members, because pointer width and padding may differ
// between targets. Whoever changes one of these structures has to change the matching assertions
// as well, and for flash data that means blocks already stored no longer match.
static_assert(sizeof(rn8209_reg_t) == 16);
static_assert(offsetof(rn8209_reg_t, id) == 0);
static_assert(offsetof(rn8209_reg_t, address) == 4);
static_assert(offsetof(rn8209_reg_t, access) == 5);
static_assert(offsetof(rn8209_reg_t, length) == 6);
// The reserved byte fills offset 7, so the four single bytes at 4 to 7 leave group on a 4-byte
// boundary.
static_assert(offsetof(rn8209_reg_t, reserved) == 7);
static_assert(offsetof(rn8209_reg_t, group) == 8);
static_assert(offsetof(rn8209_reg_t, write_protected) == 12);

// Eleven members of 4 bytes each, 11 * 4 = 44, with no gaps.
static_assert(sizeof(rn8209_config_t) == 44);
static_assert(offsetof(rn8209_config_t, syscon) == 0);
static_assert(offsetof(rn8209_config_t, cfg_01) == 4);
// cfg_17 stands between cfg_01 and cfg_11, so sorting the members by number would break the
// layout.
static_assert(offsetof(rn8209_config_t, cfg_17) == 8);
static_assert(offsetof(rn8209_config_t, cfg_11) == 12);
static_assert(offsetof(rn8209_config_t, cfg_12) == 16);
static_assert(offsetof(rn8209_config_t, cfg_13) == 20);
static_assert(offsetof(rn8209_config_t, cfg_14) == 24);
static_assert(offsetof(rn8209_config_t, cfg_15) == 28);
static_assert(offsetof(rn8209_config_t, cfg_16) == 32);
static_assert(offsetof(rn8209_config_t, voltage_channel_factor) == 36);
static_assert(offsetof(rn8209_config_t, current_channel_factor) == 40);

// The parameter block is packed: the multi-byte fields stand at odd offsets.
static_assert(sizeof(rn8209_param_block_t) == 52);
// Alignment 1 lets the block lie at any address, such as inside a byte buffer. Its multi-byte
// fields may then be misaligned, so they should be accessed through the structure and not through
// a plain pointer to the field.
static_assert(alignof(rn8209_param_block_t) == 1);
static_assert(offsetof(rn8209_param_block_t, signature) == 0);
// The signature takes bytes 0 to 2, which is what pushes the two-byte fields after it to odd
// offsets.
static_assert(offsetof(rn8209_param_block_t, rated_current) == 3);
static_assert(offsetof(rn8209_param_block_t, meter_constant) == 5);
static_assert(offsetof(rn8209_param_block_t, pulse_const) == 7);
static_assert(offsetof(rn8209_param_block_t, start_threshold_1) == 9);
static_assert(offsetof(rn8209_param_block_t, start_threshold_2) == 11);
static_assert(offsetof(rn8209_param_block_t, active_power_gain_a) == 13);
static_assert(offsetof(rn8209_param_block_t, active_power_gain_b) == 15);
static_assert(offsetof(rn8209_param_block_t, active_power_phase_a) == 17);
// The two active power phases are single bytes at 17 and 18, between two-byte neighbours.
static_assert(offsetof(rn8209_param_block_t, active_power_phase_b) == 18);
static_assert(offsetof(rn8209_param_block_t, reactive_power_phase) == 19);
static_assert(offsetof(rn8209_param_block_t, active_power_offset_a) == 21);
static_assert(offsetof(rn8209_param_block_t, active_power_offset_b) == 23);
static_assert(offsetof(rn8209_param_block_t, reactive_power_offset_a) == 25);
static_assert(offsetof(rn8209_param_block_t, reactive_power_offset_b) == 27);
static_assert(offsetof(rn8209_param_block_t, current_rms_offset_a) == 29);
static_assert(offsetof(rn8209_param_block_t, current_rms_offset_b) == 31);
static_assert(offsetof(rn8209_param_block_t, cfg_10) == 33);
// Four 4-byte coefficients run from here: 35, 39, 43 and 47, ending at byte 50.
static_assert(offsetof(rn8209_param_block_t, voltage_coefficient) == 35);
static_assert(offsetof(rn8209_param_block_t, current_coefficient_a) == 39);
static_assert(offsetof(rn8209_param_block_t, current_coefficient_b) == 43);
static_assert(offsetof(rn8209_param_block_t, power_coefficient) == 47);
// The check byte is the last of the 52 bytes, directly after the data.
static_assert(offsetof(rn8209_param_block_t, check_byte) == 51);
static_assert(sizeof(float) == 4);

// The quadrant counts fill the second half, bytes 16 to 31.
static_assert(sizeof(rn8209_pulse_counts_t) == 32);
static_assert(offsetof(rn8209_pulse_counts_t, quadrant_reactive) == 16);
static_assert(sizeof(rn8209_energy_record_t) == 256);
static_assert(offsetof(rn8209_energy_record_t, marker) == 0);
static_assert(offsetof(rn8209_energy_record_t, pulses) == 4);
// The pulses span bytes 4 to 163, 160 bytes or room for five 32-byte sets of counts. A new field
// has to come out of the reserved area so that check stays at 252 and the record still fills
// exactly one 256-byte slot.
static_assert(offsetof(rn8209_energy_record_t, reserved) == 164);
static_assert(offsetof(rn8209_energy_record_t, check) == 252);

static_assert(sizeof(rn8209_energy_values_t) == 13 * sizeof(float));
static_assert(offsetof(rn8209_energy_values_t, quadrant_reactive) == 7 * sizeof(float));
static_assert(offsetof(rn8209_energy_values_t, combined_reactive_2) == 12 * sizeof(float));

// Members of the instance stand in their documented order.
#define RN8209_BEFORE(a, b) static_assert(offsetof(rn8209_t, a) < offsetof(rn8209_t, b))
static_assert(offsetof(rn8209_t, state) == 0);
RN8209_BEFORE(state, delay_ms);
RN8209_BEFORE(delay_ms, serial_read);
RN8209_BEFORE(serial_read, serial_write);
RN8209_BEFORE(serial_write, crc32);
RN8209_BEFORE(crc32, flash_page_size);
RN8209_BEFORE(flash_page_size, flash_sector_size);
RN8209_BEFORE(flash_sector_size, flash_sector_count);
RN8209_BEFORE(flash_sector_count, flash_top_address);
RN8209_BEFORE(flash_top_address, read_flash);
RN8209_BEFORE(read_flash, write_flash);
RN8209_BEFORE(write_flash, erase_flash);
RN8209_BEFORE(erase_flash, config);
RN8209_BEFORE(config, params);
RN8209_BEFORE(params, gain_current_a);
RN8209_BEFORE(gain_current_a, gain_current_b);
RN8209_BEFORE(gain_current_b, gain_voltage);
RN8209_BEFORE(gain_voltage, current_raw);
RN8209_BEFORE(current_raw, voltage_raw);
RN8209_BEFORE(voltage_raw, active_power_raw);
RN8209_BEFORE(active_power_raw, reactive_power_raw);
RN8209_BEFORE(reactive_power_raw, voltage);
RN8209_BEFORE(voltage, current);
RN8209_BEFORE(current, apparent_power);
RN8209_BEFORE(apparent_power, active_power);
RN8209_BEFORE(active_power, reactive_power);
RN8209_BEFORE(reactive_power, power_factor);
RN8209_BEFORE(power_factor, frequency);
RN8209_BEFORE(frequency, active_direction);
RN8209_BEFORE(active_direction, reactive_direction);
RN8209_BEFORE(reactive_direction, quadrant);
RN8209_BEFORE(quadrant, tariff);
RN8209_BEFORE(tariff, int_flag_valid);
RN8209_BEFORE(int_flag_valid, int_flag);
RN8209_BEFORE(int_flag, slot_bitmap);
RN8209_BEFORE(slot_bitmap, get_tariff);
RN8209_BEFORE(get_tariff, active_first_read);
RN8209_BEFORE(active_first_read, reactive_first_read);
RN8209_BEFORE(reactive_first_read, stash_pending);
RN8209_BEFORE(stash_pending, record);
RN8209_BEFORE(record, energy);
RN8209_BEFORE(energy, tagged_words);
RN8209_BEFORE(tagged_words, checksum);
RN8209_BEFORE(checksum, internal);  // the driver's own part comes last
#undef RN8209_BEFORE

// The embedded flash records keep their exact size inside the instance.
static_assert(sizeof(rn8209_t::params) == 52);
// sizeof does not evaluate its operand, so no instance is needed. A pointer in place of the
// embedded record would fail here.
static_assert(sizeof(rn8209_t::record) == 256);
static_assert(sizeof(rn8209_t::config) == 44);
