/*
 * The meter serial link: the port the RN8209 chip hangs on, opened as a file through the kernel
 * layer, with read and write functions shaped like the driver's serial hooks. One port per
 * module; the functions keep it in module-wide state and are not thread-safe.
 *
 * Alignment: a reply is only taken from bytes that arrived after its own command and that no
 * earlier command is owed. The chip's frame check is an 8-bit sum, which any rotation of a reply's
 * bytes passes, so a late rest of one reply joined to the head of the next would pass it too.
 * Before every frame the write discards whatever the line holds (counted in discarded_bytes), and
 * a read that finds more bytes than the reply it asked for, or a reply complete sooner than the
 * wire could carry it, refuses it: it discards what is there and returns 0, so the driver
 * retries. A reply to a read command that did not come whole is still owed its bytes (the line is
 * first in, first out): bytes that arrive later pay the oldest such debt first, and a reply read
 * while any is owed is refused. After a broken exchange (a reply refused, short, failing its sum,
 * or stale bytes on the line) the next frame first settles the line: it waits until the line has
 * been quiet for 200 ms, or while a reply that stopped short is owed the rest, until the rest has
 * come or the line has been quiet for 3 s; a quiet settle forgives what is still owed. Both
 * windows grow to twice the latest that an owed byte has arrived after its command (see
 * longest_late_ms), up to 10 s. A reply with no answer at all costs no settle (an absent chip is
 * not slowed down). A healthy line never settles: its exchanges cost what they did before.
 *
 * A lost port (the device vanished: a read or write fails with EIO, ENODEV, ENXIO or EPIPE) is
 * reported by meter_uart_state() as METER_UART_LOST; from then on reads and writes return 0 at
 * once without touching the device, until meter_uart_reopen() (or close and open) succeeds. A
 * service that runs the meter checks the state after a failed transaction and reopens the port,
 * with a pause of its own between attempts (a lost port costs no pacing pause).
 */
#ifndef RN8209_METER_UART_H
#define RN8209_METER_UART_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads up to count reply bytes; returns how many arrived before it stopped, 0 when none or
 * when the reply was refused as misaligned. */
typedef uint8_t (*meter_uart_read_t)(uint8_t *buf, uint8_t count);
/* Discards pending input, writes count bytes and paces them (see meter_uart_pacing_t);
 * returns the bytes written, 0 on failure. */
typedef uint8_t (*meter_uart_write_t)(const uint8_t *buf, uint8_t count);

/* The port's read and write functions, for the driver instance's serial hooks. */
typedef struct {
    meter_uart_read_t read;
    meter_uart_write_t write;
} meter_uart_io_t;

/* How the link paces the frames. */
typedef enum {
    /* Every write is followed by a 100 ms pause; the read takes what is waiting (the default). */
    METER_UART_PACING_FIXED = 0,
    /* A read command is not paused: the read returns as soon as the reply is complete, or gives
     * up 100 ms after the command. A frame that has no reply (write and special frames) is
     * followed only by its time on the wire and a 1 ms gap. */
    METER_UART_PACING_REPLY = 1
} meter_uart_pacing_t;

typedef enum {
    METER_UART_CLOSED = 0,
    METER_UART_OPEN = 1,
    METER_UART_LOST = 2 /* the device vanished; reopen it */
} meter_uart_state_t;

/* Counters since load (never reset), and why the port was lost. */
typedef struct {
    uint64_t bytes_sent;      /* bytes handed to the port */
    uint64_t bytes_received;  /* bytes read from the port, discarded ones included */
    uint64_t discarded_bytes; /* stale input drained before a frame or after a refused reply */
    uint64_t refused_replies; /* replies refused as misaligned (extra bytes, too early, or
                                 arriving while earlier replies were still owed bytes) */
    int lost_error;           /* negative error number that lost the port; 0 when not lost */
    /* The latest, since the port was opened, that a byte owed to a broken reply arrived after
     * its command (at most 5000): the windows that settle the line are twice this, at least
     * 200 ms (3 s while a reply cut short is owed its rest). */
    uint32_t longest_late_ms;
} meter_uart_stats_t;

/* Parity bit of the line's characters. */
typedef enum {
    METER_UART_PARITY_NONE = 0,
    METER_UART_PARITY_EVEN = 1,
    METER_UART_PARITY_ODD = 2
} meter_uart_parity_t;

/* Line settings, applied by the next open: the chip's default is 9600 baud, 8 data bits, no
 * parity, 1 stop bit. A board whose wiring or level shifter needs another rate or parity sets
 * them (the chip must be configured to match). */
typedef struct {
    uint32_t baud;
    meter_uart_parity_t parity;
} meter_uart_line_t;

/* Opens the port at path (raw bytes, the line settings in force) unless it is open already. 0 on
 * success or when already open; -EINVAL for a null or empty path or a path that is a regular file;
 * -EISDIR for a directory; -ENODEV for another kind of file that is no port (a block device);
 * otherwise the negative error number. A character device, a FIFO or a socket is accepted. */
int meter_uart_open(const char *path);

/* Closes the port if it is open (or lost). */
void meter_uart_close(void);

/* Closes the port and opens again the path of the last successful open: the way back from
 * METER_UART_LOST. The result of meter_uart_open, or -ENOENT when nothing was opened yet. */
int meter_uart_reopen(void);

/* True while the port is open, also when it has been lost (it still holds the file). */
bool meter_uart_is_open(void);

meter_uart_state_t meter_uart_state(void);
meter_uart_stats_t meter_uart_stats(void);

/* Pacing of later frames; METER_UART_PACING_FIXED until set. */
void meter_uart_set_pacing(meter_uart_pacing_t pacing);
meter_uart_pacing_t meter_uart_pacing(void);
/* "fixed" or "reply" into *pacing: 0, or -EINVAL (and *pacing unchanged) for other text. */
int meter_uart_parse_pacing(const char *text, meter_uart_pacing_t *pacing);

/* Line settings for later opens (the port open now keeps its own): 0, or -EINVAL (nothing
 * changed) for a rate the port cannot run or an unknown parity. 9600 8N1 until set. */
int meter_uart_set_line(meter_uart_line_t line);
meter_uart_line_t meter_uart_line(void);
/* A decimal baud rate the port can run (1200, 9600, 19200, ...) into *baud: 0, or -EINVAL (and
 * *baud unchanged) for other text. */
int meter_uart_parse_baud(const char *text, uint32_t *baud);
/* "none", "even" or "odd" into *parity: 0, or -EINVAL (and *parity unchanged) for other text. */
int meter_uart_parse_parity(const char *text, meter_uart_parity_t *parity);

meter_uart_io_t meter_uart_io(void);

#ifdef __cplusplus
}
#endif

#endif
