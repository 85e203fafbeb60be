// The register table and its lookups: identifiers, addresses, widths and not-found answers.
#include <gtest/gtest.h>

#include <cstdint>

#include "driver/rn8209_driver.h"
#include "driver/src/register_access.h"
#include "support/chip_register_map.h"

namespace {

using rn8209_test::chip_address;
using rn8209_test::kChipMap;

// The expected access rule, written apart from the driver's table. Registers that are writable are
// also the ones marked write-protected, so both columns are checked against this one function.
bool is_read_write(uint32_t id) {
    return id <= RN8209_REG_CFG_21 || id == RN8209_REG_SYS_40;
}

// The lookup must return the table row itself, not a copy, and a row's position must equal its
// identifier. The one-byte loop variable needs RN8209_REG_COUNT to stay below 256, or the loop
// would never end.
TEST(RegisterMap, EveryIdentifierMapsToItsChipRegister) {
    for (uint8_t id = 0; id < RN8209_REG_COUNT; ++id) {
        SCOPED_TRACE(testing::Message() << "id " << int{id});
        const rn8209_reg_t *row = rn8209_get_reg_by_name(id);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row, &register_list_init[id]);
        EXPECT_EQ(row->id, id);
        EXPECT_EQ(row->address, kChipMap[id].address);
        EXPECT_EQ(row->length, kChipMap[id].width);
        EXPECT_EQ(row->access, is_read_write(id) ? RN8209_ACCESS_RW : RN8209_ACCESS_RO);
        EXPECT_EQ(row->write_protected, is_read_write(id) ? 1u : 0u);
        EXPECT_EQ(row->reserved, 0);
        EXPECT_EQ(rn8209_get_reg_length_by_name(id), kChipMap[id].width);
        EXPECT_EQ(rn8209_reg_address(id), kChipMap[id].address);
    }
}

// This also proves that no address is used twice: with a duplicate, the lookup by address could
// return only one of the two rows and the other identifier would fail.
TEST(RegisterMap, ByAddressFindsTheSameRowAsByName) {
    for (uint8_t id = 0; id < RN8209_REG_COUNT; ++id) {
        const uint8_t address = kChipMap[id].address;
        SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << int{address});
        EXPECT_EQ(rn8209_get_reg_by_address(address), rn8209_get_reg_by_name(id));
        EXPECT_EQ(rn8209_get_reg_name_by_address(address), id);
        EXPECT_EQ(rn8209_get_reg_length_by_address(address), kChipMap[id].width);
    }
}

// The addresses and the width are literal numbers here, so an error made in both the driver's
// table and kChipMap would still be noticed.
TEST(RegisterMap, LastTwoRowsStandAddressDescending) {
    EXPECT_EQ(rn8209_get_reg_name_by_address(0x7E), RN8209_REG_SYS_7E);
    EXPECT_EQ(rn8209_get_reg_name_by_address(0x7F), RN8209_REG_DEVICE_ID);
    const rn8209_reg_t *device_id = rn8209_get_reg_by_name(RN8209_REG_DEVICE_ID);
    ASSERT_NE(device_id, nullptr);
    EXPECT_EQ(device_id->address, 0x7F);
    EXPECT_EQ(device_id->length, 3);
}

TEST(RegisterMap, GroupsFollowTheRegisterKinds) {
    for (uint32_t id = 0; id < RN8209_REG_COUNT; ++id) {
        // The group follows the identifier range alone, with no exception such as is_read_write
        // makes for SYS_40.
        const uint32_t expected = id <= RN8209_REG_CFG_21 ? 0u : id <= RN8209_REG_MEAS_35 ? 1u : 2u;
        EXPECT_EQ(register_list_init[id].group, expected) << "id " << id;
    }
}

TEST(RegisterMap, WidthsOfTheOddRegisters) {
    struct Case {
        rn8209_reg_id_t id;
        uint8_t length;
    };
    // Widths that a caller could easily assume wrongly: the phase registers have one byte, while
    // the power registers have four.
    constexpr Case kCases[] = {
        {RN8209_REG_ACTIVE_POWER_PHASE_A, 1},
        {RN8209_REG_ACTIVE_POWER_PHASE_B, 1},
        {RN8209_REG_FREQUENCY, 2},
        {RN8209_REG_ACTIVE_POWER_A, 4},
        {RN8209_REG_ACTIVE_POWER_B, 4},
        {RN8209_REG_REACTIVE_POWER, 4},
        {RN8209_REG_SYS_44, 4},
        {RN8209_REG_INT_FLAG, 1},
    };
    for (const Case &c : kCases)
        EXPECT_EQ(rn8209_get_reg_length_by_name(c.id), c.length) << int{c.id};
}

TEST(RegisterMap, UnknownIdentifiersAreNotFound) {
    for (uint8_t id : {uint8_t{50}, uint8_t{51}, uint8_t{0x7F}, uint8_t{0xFF}}) {
        SCOPED_TRACE(int{id});
        EXPECT_EQ(rn8209_get_reg_by_name(id), nullptr);
        // Not found is reported as RN8209_REG_COUNT, not as zero, so a caller has to compare
        // against it before using the result as a length.
        EXPECT_EQ(rn8209_get_reg_length_by_name(id), RN8209_REG_COUNT);
    }
}

TEST(RegisterMap, AddressesWithoutARegisterAreNotFound) {
    // Gaps in the map, the gap before the identification registers, and beyond 7 bits.
    for (uint8_t address : {uint8_t{0x18}, uint8_t{0x1F}, uint8_t{0x2E}, uint8_t{0x33},
                            uint8_t{0x46}, uint8_t{0x7D}, uint8_t{0x80}, uint8_t{0xFF}}) {
        SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << int{address});
        EXPECT_EQ(rn8209_get_reg_by_address(address), nullptr);
        // The identifier lookup and the length lookup share the same not-found value; only the row
        // lookup returns null.
        EXPECT_EQ(rn8209_get_reg_name_by_address(address), RN8209_REG_COUNT);
        EXPECT_EQ(rn8209_get_reg_length_by_address(address), RN8209_REG_COUNT);
    }
}

TEST(RegisterMap, TranslationComparesTheWholeIdentifier) {
    // An identifier that only matches a row in its low byte has no address.
    EXPECT_EQ(rn8209_reg_address(RN8209_REG_COUNT), RN8209_INVALID_ADDRESS);
    // Narrowing the argument to eight bits before the search would turn this into the address of
    // VOLTAGE_RMS.
    EXPECT_EQ(rn8209_reg_address(0x100u + RN8209_REG_VOLTAGE_RMS), RN8209_INVALID_ADDRESS);
    EXPECT_EQ(rn8209_reg_address(0xFFFFFFFFu), RN8209_INVALID_ADDRESS);
    // The same register without the extra 0x100 is found, so the misses above come from the high
    // bits.
    EXPECT_EQ(rn8209_reg_address(RN8209_REG_VOLTAGE_RMS), chip_address(RN8209_REG_VOLTAGE_RMS));
}

}  // namespace
