/*
 * The meter serial link: the port the RN8209 chip hangs on, opened as a file through the kernel
 * layer, with read and write functions shaped like the driver's serial hooks. One port per
 * module; the functions keep it in module-wide state and are not thread-safe.
 */
#ifndef RN8209_METER_UART_H
#define RN8209_METER_UART_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads up to count reply bytes; returns how many arrived before it stopped, 0 when none. */
typedef uint8_t (*meter_uart_read_t)(uint8_t *buf, uint8_t count);
/* Writes count bytes, then pauses 100 ms; returns the bytes written, 0 on failure. */
typedef uint8_t (*meter_uart_write_t)(const uint8_t *buf, uint8_t count);

/* The port's read and write functions, for the driver instance's serial hooks. */
typedef struct {
    meter_uart_read_t read;
    meter_uart_write_t write;
} meter_uart_io_t;

/* Opens the port at path (raw bytes, 9600 8N1) unless it is open already. 0 on success or when
 * already open; -EINVAL for a null or empty path; otherwise the negative error number. */
int meter_uart_open(const char *path);

/* Closes the port if it is open. */
void meter_uart_close(void);

bool meter_uart_is_open(void);

meter_uart_io_t meter_uart_io(void);

#ifdef __cplusplus
}
#endif

#endif
