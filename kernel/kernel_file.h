/* File access from inside the kernel: open, read, write, close, with kernel results. */
#ifndef RN8209_KERNEL_FILE_H
#define RN8209_KERNEL_FILE_H

#include <fcntl.h>
#include <stdint.h>

#include "kernel/kernel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel's open flags; on Linux they equal the user-space values of <fcntl.h>. */
#define KO_RDONLY 00
#define KO_WRONLY 01
#define KO_RDWR 02
#define KO_CREAT 0100
#define KO_TRUNC 01000
#define KO_NOCTTY 0400
#define KO_NONBLOCK 04000

struct file; /* an open file; opaque */

/*
 * Opens path with the kernel flag values above and the creation mode. Returns the file, or an
 * error pointer holding the negative error number (IS_ERR / PTR_ERR).
 */
struct file *filp_open(const char *path, int flags, umode_t mode);

/* Closes the file. owner is accepted for the kernel's signature and not used. Returns 0. */
int filp_close(struct file *filp, void *owner);

/*
 * Reads up to count bytes at *pos and advances *pos by what was read. Returns the byte count,
 * 0 at end of data, or a negative error number; -EAGAIN (-11) means a non-blocking file has no
 * data yet. A device that is not seekable ignores the position (it is still advanced).
 */
ssize_t kernel_read(struct file *filp, void *buf, size_t count, int64_t *pos);

/* Writes count bytes at *pos, advancing it; returns the bytes written or a negative errno. */
ssize_t kernel_write(struct file *filp, const void *buf, size_t count, int64_t *pos);

/* Size in bytes of the file behind filp (0 for a device). */
int64_t kernel_file_size(struct file *filp);

/* Flushes the file's data to the disk. Returns 0 or a negative error number. */
int vfs_fsync(struct file *filp, int datasync);

/* Renames a path over another in one step, then flushes the directory. 0 or negative errno. */
int kernel_path_rename(const char *old_path, const char *new_path);

/* Removes a path. 0 or a negative error number. */
int kernel_path_unlink(const char *path);

/* Kinds of file a path can name. */
#define KERNEL_FILE_REGULAR 1
#define KERNEL_FILE_DIRECTORY 2
#define KERNEL_FILE_OTHER 3 /* a device, a pipe, a socket */

/* What a path names, as the kernel's stat tells it. */
struct kernel_path_info {
    uint64_t device; /* the file system's device number */
    uint64_t inode;  /* with device, tells whether two paths name one file */
    int64_t size;    /* bytes of a regular file */
    umode_t mode;    /* permission bits (07777) */
    int kind;        /* KERNEL_FILE_* */
};

/* Looks the path up, following symbolic links. 0 or a negative error number (-ENOENT when
 * nothing is there). */
int kernel_path_stat(const char *path, struct kernel_path_info *info);

/*
 * Writes into buf (size bytes) the absolute path with every symbolic link, "." and ".."
 * resolved. The last component need not exist: then its directory is resolved, and a symbolic
 * link that points nowhere yet is followed to where it points. 0, -ENAMETOOLONG when buf is
 * too small, or another negative error number.
 */
int kernel_path_resolve(const char *path, char *buf, size_t size);

/* Parity bit of a serial line's characters. */
enum kernel_tty_parity { KTTY_PARITY_NONE = 0, KTTY_PARITY_EVEN = 1, KTTY_PARITY_ODD = 2 };

/* Line settings of a terminal: raw bytes at the given baud rate, 8 data bits, the given parity
 * (characters that fail it are dropped), 1 stop bit, receiver on, modem lines ignored, no flow
 * control, no read timer. A read of a non-blocking file returns at once: what is waiting, or
 * -EAGAIN when nothing is. Returns 0, -ENOTTY when the file is not a terminal, -EINVAL for a
 * rate the terminal interface has no code for or an unknown parity, or another negative error
 * number. */
int kernel_tty_set_raw(struct file *filp, unsigned int baud, enum kernel_tty_parity parity);

/* The terminal interface's speed code (B9600, ...) of a baud rate (50 to 4000000, the termios
 * rates), as cfgetospeed reports it; 0 (B0) for a rate it has no code for. */
unsigned int kernel_tty_speed_code(unsigned int baud);

/* The mode of the inode behind filp (type bits S_IFMT and permissions), or 0 for a bad file. */
umode_t kernel_file_mode(struct file *filp);

/*
 * Waits until filp has input to read or has hung up, for at most timeout_us microseconds.
 * Returns 1 when it has, 0 when the time ran out, or a negative error number. On the virtual
 * clock the time advances by the whole timeout first (as msleep does), then the file is checked.
 */
int kernel_file_wait_input(struct file *filp, uint32_t timeout_us);

/*
 * Fault injection for tests: after limit more bytes have been written (over all files), a write
 * stores only what fits under the limit and returns that short count, and every later write
 * fails with -EIO. A negative limit switches the fault off (the default).
 */
void kernel_file_fail_writes_after(long long limit);

/* Fault injection for tests: while error is a negative error number, every read of a file that
 * is not seekable fails with it. 0 switches the fault off (the default). */
void kernel_file_fail_reads_with(int error);

#ifdef __cplusplus
}
#endif

#endif
