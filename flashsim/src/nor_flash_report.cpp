// Reports of the simulated flash to the kernel log, one log call per line or hex byte.
#include <algorithm>
#include <cstdint>

#include "flashsim/nor_flash_simulator.h"
#include "kernel/kernel_log.h"
#include "nor_flash_geometry.h"

namespace {

// Both are converted to int because the log formats print them with %d.
constexpr int kTotalKb = static_cast<int>(FLASH_TOTAL_SIZE / 1024);
constexpr int kSectorCount = static_cast<int>(FLASH_SECTOR_COUNT);
constexpr uint32_t kBytesPerRow = 16;

}  // namespace

extern "C" {

void flash_dump_info(const nor_flash_t *flash) {
    if (!rn8209_flashsim::usable(flash))
        return;
    // Any nonzero flag counts as bad, the same test as in flash_is_bad_block.
    const int bad =
        static_cast<int>(std::count_if(flash->bad_blocks, flash->bad_blocks + FLASH_SECTOR_COUNT,
                                       [](uint8_t flag) { return flag != 0; }));
    _printk(KERN_INFO "nor_flash: Flash Info: Size=%dKB, Sectors=%d\n", kTotalKb, kSectorCount);
    _printk(KERN_INFO "nor_flash: Data File: %s\n", flash->data_file_path);
    _printk(KERN_INFO "nor_flash: Meta File: %s\n", flash->meta_file_path);
    _printk(KERN_INFO "nor_flash: Total Erase Count: %u\n", flash->total_erase_count);
    _printk(KERN_INFO "nor_flash: Bad Blocks: %d/%d\n", bad, kSectorCount);
}

void flash_dump_sector(const nor_flash_t *flash, uint32_t sector, uint32_t length) {
    if (!rn8209_flashsim::usable(flash) || sector >= FLASH_SECTOR_COUNT)
        return;
    // Keeps the dump inside the sector, so no read below leaves the flash memory. It also keeps
    // row + kBytesPerRow from overflowing.
    length = std::min(length, FLASH_SECTOR_SIZE);
    const uint32_t first = sector * FLASH_SECTOR_SIZE;
    // The printed end is inclusive. Sector 2 with length 20 gives 0x00002000-0x00002013.
    _printk(KERN_INFO "nor_flash: Sector %u (0x%08X-0x%08X)\n", sector, first, first + length - 1);
    _printk(KERN_INFO "nor_flash: Erase Count: %u, Bad Block: %s\n", flash->erase_counts[sector],
            flash->bad_blocks[sector] != 0 ? "YES" : "NO");
    for (uint32_t row = 0; row < length; row += kBytesPerRow) {
        _printk(KERN_INFO "nor_flash: 0x%08X: ", first + row);
        // The smaller bound cuts the last row short: with length 20 the row at 0 has 16 bytes and
        // the row at 16 has 4.
        for (uint32_t i = row; i < std::min(row + kBytesPerRow, length); ++i) {
            _printk(KERN_INFO "nor_flash: %02X ", flash->memory[first + i]);
        }
        _printk(KERN_INFO "nor_flash: \n");
    }
}

}  // extern "C"
