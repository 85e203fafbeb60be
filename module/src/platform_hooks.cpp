// The hooks through which the driver reaches the platform: sleep, CRC-32, the flash and the
// serial link.
#include "module/rn8209_platform_hooks.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "kernel/kernel_time.h"
#include "serial/meter_uart.h"

namespace {

// The standard CRC-32 (IEEE 802.3, zlib): reflected polynomial, all-ones start, inverted result.
constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < table.size(); ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        table[i] = crc;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrc32Table = make_crc32_table();

constexpr uint32_t crc32_of(const uint8_t *buf, uint32_t len) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < len; ++i)
        crc = (crc >> 8) ^ kCrc32Table[(crc ^ buf[i]) & 0xFFu];
    return ~crc;
}

constexpr std::array<uint8_t, 9> kCheckInput = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc32_of(kCheckInput.data(), kCheckInput.size()) == 0xCBF43926u);
static_assert(crc32_of(nullptr, 0) == 0u);

}  // namespace

extern "C" {

rn8209_config_t rn8209_board_config(float voltage_channel_factor, float current_channel_factor) {
    rn8209_config_t config{};
    config.syscon = RN8209_BOARD_SYSCON;
    config.cfg_01 = RN8209_BOARD_CFG_01;
    config.cfg_17 = RN8209_BOARD_CFG_17;
    config.voltage_channel_factor = voltage_channel_factor;
    config.current_channel_factor = current_channel_factor;
    return config;
}

nor_flash_t *meter_flash = nullptr;

void kernel_sleep_cb(uint16_t ms) {
    msleep(ms);
}

uint32_t kernel_crc_cb(const uint8_t *buf, uint32_t len) {
    return buf == nullptr ? 0u : crc32_of(buf, len);
}

int32_t flash_read_cb(uint32_t addr, uint8_t *buf, uint16_t len) {
    if (meter_flash == nullptr) {
        return -1;
    }
    return flash_read(meter_flash, addr, buf, len) == FLASH_OK ? 0 : -1;
}

int32_t flash_write_cb(uint32_t addr, const uint8_t *buf, uint16_t len) {
    if (meter_flash == nullptr) {
        return -1;
    }
    // A page program cannot cross a page boundary: the first chunk ends with its page, every
    // further one is a whole page or the remainder. Chunks written before a failure stay.
    uint32_t done = 0;
    while (done < len) {
        const uint32_t address = addr + done;
        const uint32_t chunk = std::min<uint32_t>(
            len - done, RN8209_FLASH_PAGE_SIZE - address % RN8209_FLASH_PAGE_SIZE);
        if (flash_write_page(meter_flash, address, buf + done, chunk) != FLASH_OK) {
            return -1;
        }
        done += chunk;
    }
    return 0;
}

int32_t flash_erase_cb(uint32_t addr) {
    if (meter_flash == nullptr) {
        return -1;
    }
    return flash_erase_sector(meter_flash, addr) == FLASH_OK ? 0 : -1;
}

void rn8209_bind_platform_hooks(rn8209_t *inst) {
    const meter_uart_io_t io = meter_uart_io();
    inst->delay_ms = &kernel_sleep_cb;
    inst->serial_read = io.read;
    inst->serial_write = io.write;
    inst->crc32 = &kernel_crc_cb;
    inst->flash_page_size = RN8209_FLASH_PAGE_SIZE;
    inst->flash_sector_size = FLASH_SECTOR_SIZE;
    inst->flash_sector_count = FLASH_SECTOR_COUNT;
    inst->flash_top_address = FLASH_MAX_ADDRESS;
    inst->read_flash = &flash_read_cb;
    inst->write_flash = &flash_write_cb;
    inst->erase_flash = &flash_erase_cb;
}

}  // extern "C"
