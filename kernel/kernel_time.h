/* Time: msleep and a monotonic clock, real or virtual. */
#ifndef RN8209_KERNEL_TIME_H
#define RN8209_KERNEL_TIME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Sleeps ms milliseconds. On the real clock the caller's thread sleeps; on the virtual clock the
 * time advances at once by ms and every registered listener runs before msleep returns.
 */
void msleep(unsigned int ms);

/* Monotonic time in nanoseconds: the real clock's, or the virtual clock's (starts at 0). */
uint64_t kernel_clock_ns(void);

/* Switches between the real clock (0, the default) and the virtual clock (non-zero). Switching
 * to the virtual clock resets it to 0 and keeps the listeners. */
void kernel_clock_set_virtual(int use_virtual);
int kernel_clock_is_virtual(void); /* non-zero while the virtual clock runs */

/* Advances the virtual clock by ns and runs the listeners; nothing on the real clock. */
void kernel_clock_advance_ns(uint64_t ns);

/*
 * Called with the new virtual time after every advance (msleep or kernel_clock_advance_ns).
 * Returns a handle for removal, or -1 when the table of listeners is full.
 */
typedef void (*kernel_clock_listener_t)(void *context, uint64_t now_ns);
int kernel_clock_add_listener(kernel_clock_listener_t listener, void *context);
/* Removes the listener of handle; a handle already removed (or -1) is ignored. */
void kernel_clock_remove_listener(int handle);

#ifdef __cplusplus
}
#endif

#endif
