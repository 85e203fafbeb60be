// The register table and the lookups over it. Every register is named by its identifier in the
// driver's logic; this table is the only place that knows addresses, widths and protection.
#include <cstddef>

#include "driver/rn8209_driver.h"
#include "register_access.h"

namespace {

// Group numbers stored in each row. rows_well_formed rejects a group above kStatus, so kStatus has
// to stay the highest of them when a group is added.
constexpr uint32_t kProgrammable = 0;
constexpr uint32_t kMeasurement = 1;
constexpr uint32_t kStatus = 2;

// Builds one table row, widening the identifier to 32 bits and filling the reserved field with 0.
// The initializer is positional, so it has to follow the member order of rn8209_reg_t.
constexpr rn8209_reg_t row(rn8209_reg_id_t id, uint8_t address, uint8_t access, uint8_t length,
                           uint32_t group, uint32_t write_protected) {
    return rn8209_reg_t{
        static_cast<uint32_t>(id), address, access, length, 0, group, write_protected};
}

}  // namespace

// A row's position must equal its identifier, so a new register goes where its enumerator value
// puts it. Addresses are not sorted: 0x7F stands before 0x7E, and there are gaps, so an address
// cannot serve as an index or be searched by halving.
constexpr rn8209_reg_t register_list_init[RN8209_REG_COUNT] = {
    row(RN8209_REG_SYSCON, 0x00, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_CFG_01, 0x01, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_PULSE_CONST, 0x02, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_START_THRESHOLD_1, 0x03, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_START_THRESHOLD_2, 0x04, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_ACTIVE_POWER_GAIN_A, 0x05, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_ACTIVE_POWER_GAIN_B, 0x06, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_ACTIVE_POWER_PHASE_A, 0x07, RN8209_ACCESS_RW, 1, kProgrammable, 1),
    row(RN8209_REG_ACTIVE_POWER_PHASE_B, 0x08, RN8209_ACCESS_RW, 1, kProgrammable, 1),
    row(RN8209_REG_REACTIVE_POWER_PHASE, 0x09, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_ACTIVE_POWER_OFFSET_A, 0x0A, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_ACTIVE_POWER_OFFSET_B, 0x0B, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_REACTIVE_POWER_OFFSET_A, 0x0C, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_REACTIVE_POWER_OFFSET_B, 0x0D, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_CURRENT_RMS_OFFSET_A, 0x0E, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_CURRENT_RMS_OFFSET_B, 0x0F, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_CFG_10, 0x10, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_CFG_11, 0x11, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_CFG_12, 0x12, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_CFG_13, 0x13, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_CFG_14, 0x14, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_CFG_15, 0x15, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_CFG_16, 0x16, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_CFG_17, 0x17, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_CFG_20, 0x20, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_CFG_21, 0x21, RN8209_ACCESS_RW, 2, kProgrammable, 1),
    row(RN8209_REG_CURRENT_RMS_A, 0x22, RN8209_ACCESS_RO, 3, kMeasurement, 0),
    row(RN8209_REG_CURRENT_RMS_B, 0x23, RN8209_ACCESS_RO, 3, kMeasurement, 0),
    row(RN8209_REG_VOLTAGE_RMS, 0x24, RN8209_ACCESS_RO, 3, kMeasurement, 0),
    row(RN8209_REG_FREQUENCY, 0x25, RN8209_ACCESS_RO, 2, kMeasurement, 0),
    row(RN8209_REG_ACTIVE_POWER_A, 0x26, RN8209_ACCESS_RO, 4, kMeasurement, 0),
    row(RN8209_REG_ACTIVE_POWER_B, 0x27, RN8209_ACCESS_RO, 4, kMeasurement, 0),
    row(RN8209_REG_REACTIVE_POWER, 0x28, RN8209_ACCESS_RO, 4, kMeasurement, 0),
    row(RN8209_REG_ACTIVE_ENERGY, 0x29, RN8209_ACCESS_RO, 3, kMeasurement, 0),
    row(RN8209_REG_MEAS_2A, 0x2A, RN8209_ACCESS_RO, 3, kMeasurement, 0),
    row(RN8209_REG_REACTIVE_ENERGY, 0x2B, RN8209_ACCESS_RO, 3, kMeasurement, 0),
    row(RN8209_REG_MEAS_2C, 0x2C, RN8209_ACCESS_RO, 3, kMeasurement, 0),
    row(RN8209_REG_METER_STATUS, 0x2D, RN8209_ACCESS_RO, 3, kMeasurement, 0),
    row(RN8209_REG_MEAS_30, 0x30, RN8209_ACCESS_RO, 3, kMeasurement, 0),
    row(RN8209_REG_MEAS_31, 0x31, RN8209_ACCESS_RO, 3, kMeasurement, 0),
    row(RN8209_REG_MEAS_32, 0x32, RN8209_ACCESS_RO, 3, kMeasurement, 0),
    row(RN8209_REG_MEAS_35, 0x35, RN8209_ACCESS_RO, 3, kMeasurement, 0),
    row(RN8209_REG_SYS_40, 0x40, RN8209_ACCESS_RW, 1, kStatus, 1),
    row(RN8209_REG_INT_FLAG, 0x41, RN8209_ACCESS_RO, 1, kStatus, 0),
    row(RN8209_REG_SYS_42, 0x42, RN8209_ACCESS_RO, 1, kStatus, 0),
    row(RN8209_REG_SYS_STATUS, 0x43, RN8209_ACCESS_RO, 1, kStatus, 0),
    row(RN8209_REG_SYS_44, 0x44, RN8209_ACCESS_RO, 4, kStatus, 0),
    row(RN8209_REG_SYS_45, 0x45, RN8209_ACCESS_RO, 2, kStatus, 0),
    row(RN8209_REG_DEVICE_ID, 0x7F, RN8209_ACCESS_RO, 3, kStatus, 0),
    row(RN8209_REG_SYS_7E, 0x7E, RN8209_ACCESS_RO, 3, kStatus, 0),
};

namespace {

// Also catches a table with too few rows: the rows left out would be zero-filled, and id 0 matches
// index 0 only.
constexpr bool ids_equal_row_indexes() {
    for (size_t i = 0; i < RN8209_REG_COUNT; ++i) {
        if (register_list_init[i].id != i)
            return false;
    }
    return true;
}

constexpr bool addresses_unique_and_in_range() {
    for (size_t i = 0; i < RN8209_REG_COUNT; ++i) {
        // Bit 7 of the command byte marks a write, so an address has seven bits. A read masks with
        // 0x7F, and a row at 0x85 would therefore read register 0x05. The limit also keeps
        // RN8209_INVALID_ADDRESS (0xFF) apart from every real address.
        if (register_list_init[i].address > 0x7F)
            return false;
        // Compares each pair once. With a duplicate address, a lookup by address would reach the
        // first of the two rows only and use its width and protection for both.
        for (size_t j = i + 1; j < RN8209_REG_COUNT; ++j) {
            if (register_list_init[i].address == register_list_init[j].address)
                return false;
        }
    }
    return true;
}

constexpr bool rows_well_formed() {
    for (const rn8209_reg_t &r : register_list_init) {
        // The protocol code relies on these widths: values travel through 4-byte buffers, and a
        // write frame has room for the address, four data bytes and the checksum. A length of 5
        // would overrun both.
        if (r.length < 1 || r.length > 4 || r.reserved != 0 || r.group > kStatus)
            return false;
        if (r.access != RN8209_ACCESS_RW && r.access != RN8209_ACCESS_RO)
            return false;
    }
    return true;
}

// Writes are bracketed by the handshake exactly for the read-write rows (ids 0-25 and 42).
constexpr bool protection_matches_access() {
    for (const rn8209_reg_t &r : register_list_init) {
        const bool rw = r.access == RN8209_ACCESS_RW;
        // Compares identifiers, not addresses: the read-write rows come first in the table, up to
        // CFG_21, and SYS_40 is the one exception further down. Another writable register has to
        // be added to this condition as well as to the table.
        const bool expected_rw = r.id <= RN8209_REG_CFG_21 || r.id == RN8209_REG_SYS_40;
        if (rw != expected_rw || r.write_protected != (rw ? 1U : 0U))
            return false;
    }
    return true;
}

static_assert(sizeof register_list_init / sizeof register_list_init[0] == RN8209_REG_COUNT);
// A wrong edit of the table stops the build here, so the lookups need no checks of the rows at run
// time.
static_assert(ids_equal_row_indexes());
static_assert(addresses_unique_and_in_range());
static_assert(rows_well_formed());
static_assert(protection_matches_access());
static_assert(register_list_init[RN8209_REG_VOLTAGE_RMS].address == 0x24);
static_assert(register_list_init[RN8209_REG_DEVICE_ID].address == 0x7F);
static_assert(register_list_init[RN8209_REG_SYS_7E].address == 0x7E);

// First row, scanning from row 0 upward, that satisfies `match`; null when none does.
template <typename Match>
constexpr const rn8209_reg_t *find_row(Match match) {
    // Iterates by reference because the address of the row is handed out: the result points into
    // the table itself and stays valid for the whole run, whereas a pointer to a loop copy would
    // dangle.
    for (const rn8209_reg_t &r : register_list_init) {
        if (match(r))
            return &r;
    }
    return nullptr;
}

constexpr const rn8209_reg_t *row_with_id(uint32_t id) {
    return find_row([id](const rn8209_reg_t &r) { return r.id == id; });
}

constexpr const rn8209_reg_t *row_at(uint8_t address) {
    return find_row([address](const rn8209_reg_t &r) { return r.address == address; });
}

// Two misses checked at compile time: 0x18 lies in the gap between 0x17 and 0x20, and
// RN8209_REG_COUNT is one past the last identifier.
static_assert(row_at(0x18) == nullptr);
static_assert(row_with_id(RN8209_REG_COUNT) == nullptr);

}  // namespace

const rn8209_reg_t *rn8209_get_reg_by_name(uint8_t id) {
    if (id >= RN8209_REG_COUNT)
        return nullptr;
    return row_with_id(id);
}

// Null for an address without a row. The register reads and writes rely on this to fail before
// anything is sent.
const rn8209_reg_t *rn8209_get_reg_by_address(uint8_t address) {
    return row_at(address);
}

// An unknown address yields RN8209_REG_COUNT, one past the last identifier, so compare the result
// with it before using it as an identifier.
uint8_t rn8209_get_reg_name_by_address(uint8_t address) {
    const rn8209_reg_t *r = row_at(address);
    return r != nullptr ? static_cast<uint8_t>(r->id) : static_cast<uint8_t>(RN8209_REG_COUNT);
}

// An unknown identifier yields RN8209_REG_COUNT, not 0. Real widths are 1 to 4, so the two cannot
// be confused, but an unchecked result used as a byte count would run past a 4-byte value buffer.
uint8_t rn8209_get_reg_length_by_name(uint8_t id) {
    const rn8209_reg_t *r = rn8209_get_reg_by_name(id);
    return r != nullptr ? r->length : static_cast<uint8_t>(RN8209_REG_COUNT);
}

// Same failure value as the lookup by identifier: RN8209_REG_COUNT when no row has the address.
uint8_t rn8209_get_reg_length_by_address(uint8_t address) {
    const rn8209_reg_t *r = row_at(address);
    return r != nullptr ? r->length : static_cast<uint8_t>(RN8209_REG_COUNT);
}

// Takes the identifier at full width and does not go through rn8209_get_reg_by_name, whose 8-bit
// parameter would turn 256 into 0 and find SYSCON. Here 256 matches no row and gives
// RN8209_INVALID_ADDRESS.
uint8_t rn8209_reg_address(uint32_t id) {
    const rn8209_reg_t *r = row_with_id(id);
    return r != nullptr ? r->address : static_cast<uint8_t>(RN8209_INVALID_ADDRESS);
}
