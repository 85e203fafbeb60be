/*
 * rn8209_sample: the module that serves one RN8209 chip on a serial port. Load creates the
 * simulated flash from its image files, opens the port, binds and starts the driver instance,
 * probes the chip and registers the character device with its diagnostic attribute; unload
 * closes the port, saves the flash and removes the device objects.
 */
#ifndef RN8209_SAMPLE_H
#define RN8209_SAMPLE_H

#include <stdint.h>

#include "driver/rn8209_driver.h"
#include "flashsim/nor_flash_simulator.h"
#include "kernel/kernel_device.h"
#include "kernel/kernel_types.h"
#include "module/rn8209_platform_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RN8209_SAMPLE_NAME "rn8209_sample"
#define RN8209_SAMPLE_LICENSE "GPL"
#define RN8209_CHRDEV_NAME "rn8209"
#define RN8209_CHRDEV_MINORS 256
#define RN8209_CLASS_NAME "rn8209_class"
#define RN8209_DEVICE_NAME "rn8209_device"
#define RN8209_DEVICE_BUFF_SIZE 64

/* Module-wide objects, alive from load to unload (meter_flash: see rn8209_platform_hooks.h). */
extern rn8209_t rn8209_inst;
/* How the save of both image files at the last unload went: FLASH_OK, or a flash result code
 * (FLASH_ERR_FILE: an image file was not written, the log says why; FLASH_ERR_PARAM: there was
 * no flash to save). */
extern int meter_flash_save_result;

/* Module parameters (read-only once loaded): the chip's serial device, the image files, the
 * serial link's pacing, "fixed" (the default: 100 ms after every frame) or "reply" (each reply
 * is read as soon as it is complete; see meter_uart_pacing_t), and the line's baud rate
 * ("9600") and parity ("none", "even" or "odd"; see meter_uart_line_t). */
extern char *uart_dev;
extern char *flash_data_file;
extern char *flash_meta_file;
extern char *link_pacing;
extern char *uart_baud;
extern char *uart_parity;

/* Registers the six parameters with the kernel layer so that they can be set before load.
 * Safe to call again. 0 or a negative error number. */
int rn8209_sample_register_params(void);

/* Load: 0 on success, -1 when the diagnostic attribute could not be created (everything set up
 * so far is released again). */
int init_module(void);
/* Unload. */
void cleanup_module(void);

/* Clears rn8209_inst, binds the hooks and the flash geometry, starts the driver and probes the
 * chip's device identifier; the instance is left ready (state 4). */
void rn8209_register_init(void);

/* The diagnostic attribute "rn8209_device_test" (0600): write "voltage" or "current" to take a
 * raw reading, read back the answer kept in rn8209_device_buff. */
extern char rn8209_device_buff[RN8209_DEVICE_BUFF_SIZE];
extern struct device_attribute dev_attr_rn8209_device_test;
ssize_t echo_rn8209_device(struct device *dev, struct device_attribute *attr, const char *buf,
                           size_t count);
ssize_t cat_rn8209_device(struct device *dev, struct device_attribute *attr, char *buf);

#ifdef __cplusplus
}
#endif

#endif
