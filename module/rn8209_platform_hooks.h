/*
 * The platform bindings of a driver instance on this board: sleep, CRC-32, the simulated NOR
 * flash (with its page split) and the meter serial link. The sample module and the metering
 * daemon bind their instance from here, so both reach the flash and the port the same way.
 */
#ifndef RN8209_PLATFORM_HOOKS_H
#define RN8209_PLATFORM_HOOKS_H

#include <stdint.h>

#include "driver/rn8209_driver.h"
#include "flashsim/nor_flash_simulator.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The start-up register words of this board's meter, for rn8209_config_t: SYSCON selects current
 * gain 8 (channel A) and voltage gain 2 in bits 0-3. The channel factors are the caller's. */
#define RN8209_BOARD_SYSCON 0x0316U
#define RN8209_BOARD_CFG_01 0x0380U
#define RN8209_BOARD_CFG_17 0x8001U

/* The start-up configuration of this board's meter: the words above and the two channel factors. */
rn8209_config_t rn8209_board_config(float voltage_channel_factor, float current_channel_factor);

/* Page of the flash: a program never crosses one (the write hook splits there). */
#define RN8209_FLASH_PAGE_SIZE 256U

/* The flash the flash hooks use; null when none was created (the hooks then fail). */
extern nor_flash_t *meter_flash;

/* Hooks bound into the driver instance. */
void kernel_sleep_cb(uint16_t ms);
uint32_t kernel_crc_cb(const uint8_t *buf, uint32_t len); /* standard CRC-32; 0 for length 0 */
int32_t flash_read_cb(uint32_t addr, uint8_t *buf, uint16_t len);
int32_t flash_write_cb(uint32_t addr, const uint8_t *buf, uint16_t len); /* split into pages */
int32_t flash_erase_cb(uint32_t addr);

/* Binds the hooks above, the serial link's read and write and the flash geometry into an
 * instance the caller has cleared to zero. */
void rn8209_bind_platform_hooks(rn8209_t *inst);

#ifdef __cplusplus
}
#endif

#endif
