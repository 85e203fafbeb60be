// Erase, program, read and fill of the simulated NOR flash, with the checks of real NOR flash:
// erase sets a whole sector to 0xFF, programming can only clear bits and must stay in one sector.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "flashsim/nor_flash_simulator.h"
#include "image_journal.h"
#include "nor_flash_geometry.h"

namespace {

using rn8209_flashsim::last_address;
using rn8209_flashsim::sector_of;
using rn8209_flashsim::usable;

// The bytes [address, address + length) once the range is known to lie inside the flash.
std::span<uint8_t> bytes_at(nor_flash_t *flash, uint32_t address, uint32_t length) {
    return {flash->memory + address, length};
}

// Both loops below go a 64-bit word at a time (then byte by byte for the tail), without an early
// exit: the compiler does not vectorise a byte loop at -O2, and words make a page program ten times
// faster (bench_flashsim, BM_FlashWritePage).
using Word = uint64_t;

Word load_word(const uint8_t *bytes) {
    Word word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// The bits that programming wanted over stored would have to raise from 0 to 1 (zero: none).
Word bits_to_raise(std::span<const uint8_t> stored, std::span<const uint8_t> wanted) {
    Word raised = 0;
    size_t i = 0;
    for (; i + sizeof(Word) <= stored.size(); i += sizeof(Word))
        raised |= load_word(&wanted[i]) & ~load_word(&stored[i]);
    for (; i < stored.size(); ++i)
        raised |= static_cast<Word>(wanted[i] & ~stored[i]);
    return raised;
}

// Programs wanted over stored: NOR programming only clears bits.
void clear_bits(std::span<uint8_t> stored, std::span<const uint8_t> wanted) {
    size_t i = 0;
    for (; i + sizeof(Word) <= stored.size(); i += sizeof(Word)) {
        const Word programmed = load_word(&stored[i]) & load_word(&wanted[i]);
        std::memcpy(&stored[i], &programmed, sizeof programmed);
    }
    for (; i < stored.size(); ++i)
        stored[i] = static_cast<uint8_t>(stored[i] & wanted[i]);
}

}  // namespace

extern "C" {

int flash_erase_sector(nor_flash_t *flash, uint32_t address) {
    if (!usable(flash) || flash->initialized == 0)
        return FLASH_ERR_PARAM;
    const uint32_t sector = sector_of(address);
    if (sector >= FLASH_SECTOR_COUNT)
        return FLASH_ERR_RANGE;
    if (flash->bad_blocks[sector] != 0)
        return FLASH_ERR_BAD_BLOCK;
    if (flash->erase_counts[sector] > FLASH_MAX_ERASE_COUNT) {
        flash->bad_blocks[sector] = 1;
        return FLASH_ERR_WORN_OUT;
    }
    std::ranges::fill(bytes_at(flash, sector * FLASH_SECTOR_SIZE, FLASH_SECTOR_SIZE), 0xFF);
    ++flash->erase_counts[sector];
    ++flash->total_erase_count;
    rn8209_flashsim::journal_erase(flash, address);
    return FLASH_OK;
}

int flash_write_page(nor_flash_t *flash, uint32_t address, const uint8_t *data, uint32_t length) {
    if (!usable(flash) || data == nullptr || length == 0)
        return FLASH_ERR_PARAM;
    if (last_address(address, length) > FLASH_MAX_ADDRESS)
        return FLASH_ERR_RANGE;
    if (flash->bad_blocks[sector_of(address)] != 0)
        return FLASH_ERR_BAD_BLOCK;
    if (sector_of(address) != sector_of(static_cast<uint32_t>(last_address(address, length)))) {
        return FLASH_ERR_PARAM;
    }
    const auto stored = bytes_at(flash, address, length);
    const std::span<const uint8_t> wanted{data, length};
    // All or nothing: a byte that needs a 0 bit to become 1 refuses the whole write.
    if (bits_to_raise(stored, wanted) != 0)
        return FLASH_ERR_NOT_ERASED;
    // A program that changes nothing (the bytes are stored already) leaves the images as they are.
    if (std::memcmp(stored.data(), wanted.data(), length) == 0)
        return FLASH_OK;
    clear_bits(stored, wanted);
    rn8209_flashsim::journal_program(flash, address, length);
    return FLASH_OK;
}

int flash_write_byte(nor_flash_t *flash, uint32_t address, uint8_t value) {
    if (!usable(flash))
        return FLASH_ERR_PARAM;
    return flash_write_page(flash, address, &value, 1);
}

int flash_read(nor_flash_t *flash, uint32_t address, uint8_t *buffer, uint32_t length) {
    if (!usable(flash) || buffer == nullptr || length == 0)
        return FLASH_ERR_PARAM;
    if (last_address(address, length) > FLASH_MAX_ADDRESS)
        return FLASH_ERR_RANGE;
    std::ranges::copy(bytes_at(flash, address, length), buffer);
    return FLASH_OK;
}

int flash_read_byte(nor_flash_t *flash, uint32_t address, uint8_t *value) {
    if (!usable(flash) || value == nullptr)
        return FLASH_ERR_PARAM;
    return flash_read(flash, address, value, 1);
}

void flash_fill_pattern(nor_flash_t *flash, uint32_t address, uint32_t length, uint8_t pattern) {
    if (!usable(flash) || length == 0 || last_address(address, length) > FLASH_MAX_ADDRESS)
        return;
    const uint32_t last = static_cast<uint32_t>(last_address(address, length));
    // Only a range whose sectors all begin erased is filled.
    for (uint32_t sector = sector_of(address); sector <= sector_of(last); ++sector) {
        if (flash->memory[sector * FLASH_SECTOR_SIZE] != 0xFF)
            return;
    }
    for (uint8_t &byte : bytes_at(flash, address, length)) {
        byte = static_cast<uint8_t>(byte & pattern);
    }
    // Per sector, as a program may not cross one.
    for (uint32_t at = address; at <= last;) {
        const uint32_t sector_end = (sector_of(at) + 1) * FLASH_SECTOR_SIZE;
        const uint32_t chunk = std::min(last + 1 - at, sector_end - at);
        rn8209_flashsim::journal_program(flash, at, chunk);
        at += chunk;
    }
}

uint32_t flash_get_sector_erase_count(const nor_flash_t *flash, uint32_t sector) {
    if (!usable(flash) || sector >= FLASH_SECTOR_COUNT)
        return 0;
    return flash->erase_counts[sector];
}

int flash_is_bad_block(const nor_flash_t *flash, uint32_t sector) {
    if (!usable(flash) || sector >= FLASH_SECTOR_COUNT)
        return 0;
    return flash->bad_blocks[sector] != 0 ? 1 : 0;
}

}  // extern "C"
