// Builds and inspects what the driver keeps in flash (parameter block copies, slot bitmap,
// pulse-count records) directly in a harness's flash memory, independently of the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver_harness.h"
#include "pu/pu_mem_tracker.h"

namespace rn8209_test {

constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kSlotsPerSector = kSectorSize / 256;
constexpr uint32_t kSlotCount = (256 - 4) * kSlotsPerSector;  // 4032
constexpr uint32_t kBitmapBytes = (kSlotCount + 7) / 8;       // 504
constexpr uint32_t kBitmapA = kSectorSize;
constexpr uint32_t kBitmapB = 3 * kSectorSize;
constexpr uint32_t kParamCopyA = 0;
constexpr uint32_t kParamCopyB = 2 * kSectorSize;
constexpr uint32_t kFreshRecordCrc = 0x21F69BA5u;

constexpr uint32_t slot_address(uint32_t k) {
    return (4 + k / kSlotsPerSector) * kSectorSize + (k % kSlotsPerSector) * 256;
}

inline uint8_t block_check_byte(const rn8209_param_block_t &block) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&block);
    uint8_t sum = 0;
    for (std::size_t i = 0; i < 51; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return static_cast<uint8_t>(~sum);
}

// A sealed block. The coefficients suit the emulator's nominal front end with the nominal
// configuration (gU 2, gI 8).
inline rn8209_param_block_t sealed_block(uint16_t meter_constant = 3200,
                                         uint16_t pulse_const = 0x1000) {
    rn8209_param_block_t b{};
    b.signature[0] = 0x82;
    b.signature[1] = 0x09;
    b.rated_current = 5;
    b.meter_constant = meter_constant;
    b.pulse_const = pulse_const;
    b.start_threshold_1 = 0x0060;
    b.start_threshold_2 = 0x0120;
    b.active_power_gain_a = 0x0102;
    b.active_power_gain_b = 0x0304;
    b.active_power_phase_a = 0x05;
    b.active_power_phase_b = 0x06;
    b.reactive_power_phase = 0x0708;
    b.active_power_offset_a = 0x090A;
    b.active_power_offset_b = 0x0B0C;
    b.reactive_power_offset_a = 0x0D0E;
    b.reactive_power_offset_b = 0x0F10;
    b.current_rms_offset_a = 0x0011;
    b.current_rms_offset_b = 0x0012;
    b.cfg_10 = 0;
    b.voltage_coefficient = 220.0f / (0.4f * 8388608.0f);
    b.current_coefficient_a = 1.0f / (0.008f * 8388608.0f);
    b.current_coefficient_b = b.current_coefficient_a;
    b.power_coefficient = 1.0f;
    b.check_byte = block_check_byte(b);
    return b;
}

// Writes bytes straight into the flash memory, as if an earlier run had programmed them.
inline void put(DriverHarness &h, uint32_t address, const void *data, std::size_t length) {
    std::memcpy(h.flash.memory + address, data, length);
}

inline void put_block(DriverHarness &h, uint32_t address, const rn8209_param_block_t &b) {
    put(h, address, &b, sizeof b);
}

// A record as the driver writes it: marker 1, reserved 0xFF, the given counters.
inline rn8209_energy_record_t make_record(uint32_t forward_active, bool with_crc = true,
                                          uint32_t marker = 1) {
    rn8209_energy_record_t r{};
    r.marker = marker;
    r.pulses[0].forward_active = forward_active;
    r.pulses[1].reverse_reactive = forward_active * 3;
    std::memset(r.reserved, 0xFF, sizeof r.reserved);
    r.check =
        with_crc ? standard_crc32(reinterpret_cast<const uint8_t *>(&r), 252) : RN8209_NO_CRC_CHECK;
    return r;
}

inline rn8209_energy_record_t read_slot(const DriverHarness &h, uint32_t k) {
    rn8209_energy_record_t r{};
    std::memcpy(&r, h.flash.memory + slot_address(k), sizeof r);
    return r;
}

// Slots 0 .. written - 1 hold records whose forward_active is slot + 1; both bitmap copies
// mark them used.
inline void lay_ring(DriverHarness &h, uint32_t written, bool with_crc = true) {
    for (uint32_t k = 0; k < written; ++k) {
        const rn8209_energy_record_t r = make_record(k + 1, with_crc);
        put(h, slot_address(k), &r, sizeof r);
        for (uint8_t *copy : {h.flash.memory + kBitmapA, h.flash.memory + kBitmapB})
            copy[k / 8] = static_cast<uint8_t>(copy[k / 8] & ~(0x80u >> (k % 8)));
    }
}

inline bool same_record(const rn8209_energy_record_t &a, const rn8209_energy_record_t &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Returns the bitmap arrays a load handed to the instance.
inline void release_bitmap(rn8209_t &inst) {
    if (inst.slot_bitmap.copy_a != nullptr)
        PU_FREE(inst.slot_bitmap.copy_a);
    if (inst.slot_bitmap.copy_b != nullptr)
        PU_FREE(inst.slot_bitmap.copy_b);
    inst.slot_bitmap = {};
}

}  // namespace rn8209_test
