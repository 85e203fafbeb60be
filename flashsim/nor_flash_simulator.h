/*
 * A 1 MiB NOR flash simulated in memory: erase sets a sector to 0xFF, programming only clears
 * bits, per-sector erase counters with a wear limit, bad-sector flags, and two image files
 * (raw data and wear metadata) that keep it across restarts.
 */
#ifndef RN8209_NOR_FLASH_SIMULATOR_H
#define RN8209_NOR_FLASH_SIMULATOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FLASH_TOTAL_SIZE (1024U * 1024U)
#define FLASH_SECTOR_SIZE 4096U
#define FLASH_SECTOR_COUNT 256U
#define FLASH_MAX_ADDRESS 0xFFFFFU
/* A sector may be erased while its counter is at most this. */
#define FLASH_MAX_ERASE_COUNT 99999U
#define FLASH_PATH_SIZE 256
#define FLASH_META_MAGIC "FLASH_META_v1"
#define FLASH_META_FILE_SIZE 1297U
#define FLASH_DEFAULT_DATA_FILE "flash_data.bin"
#define FLASH_DEFAULT_META_FILE "flash_meta.bin"

/* Result codes. */
#define FLASH_OK 0
/* A missing device, buffer or length; not initialized; a program that crosses a sector. */
#define FLASH_ERR_PARAM 1
#define FLASH_ERR_NOT_ERASED 2 /* a bit would have to change from 0 to 1 */
#define FLASH_ERR_BAD_BLOCK 3  /* the sector is marked bad */
#define FLASH_ERR_WORN_OUT 4   /* the sector reached its erase limit and is now marked bad */
#define FLASH_ERR_RANGE 5      /* an address beyond FLASH_MAX_ADDRESS */
#define FLASH_ERR_FILE 6       /* an image file was missing, unreadable or short */

typedef struct {
    uint8_t *memory;            /* FLASH_TOTAL_SIZE bytes */
    uint32_t *erase_counts;     /* FLASH_SECTOR_COUNT counters */
    uint8_t *bad_blocks;        /* FLASH_SECTOR_COUNT flags, 1 = bad */
    uint32_t total_erase_count; /* erases over all sectors */
    uint32_t initialized;       /* 1 once set up; erase refuses while 0 */
    char data_file_path[FLASH_PATH_SIZE];
    char meta_file_path[FLASH_PATH_SIZE];
    /* 1 when flash_init found something at the path that it could not use as that image (a
     * directory, an unreadable file, a file larger than an image, or one file for both images):
     * it was not loaded, and no save replaces it. */
    uint8_t data_file_refused;
    uint8_t meta_file_refused;
    /* Private to the image functions: what the image files hold and the changes made since, so
     * that a save writes only those. Null for a device its caller laid out (its saves write the
     * whole files). */
    struct nor_flash_image_state *image_state;
} nor_flash_t;

/* The device operations work in memory only and return at once; the files change only through
 * the image functions below. Results are the FLASH_ codes above. */

/* Sets the sector holding address to 0xFF and counts the erase. Refused for a device not
 * initialized, a bad sector, or one past its erase limit (which it then marks bad: WORN_OUT). */
int flash_erase_sector(nor_flash_t *flash, uint32_t address);
/* Programs length bytes at address, all or nothing: each stored byte becomes stored AND data.
 * Refused (nothing changed) when the range leaves the flash or a sector, the sector is bad, or a
 * bit would have to rise from 0 to 1 (NOT_ERASED). */
int flash_write_page(nor_flash_t *flash, uint32_t address, const uint8_t *data, uint32_t length);
/* flash_write_page of one byte. */
int flash_write_byte(nor_flash_t *flash, uint32_t address, uint8_t value);
/* Copies length bytes from address into the caller's buffer; bad sectors read as they are. */
int flash_read(nor_flash_t *flash, uint32_t address, uint8_t *buffer, uint32_t length);
/* flash_read of one byte. */
int flash_read_byte(nor_flash_t *flash, uint32_t address, uint8_t *value);
/* Programs pattern over length bytes at address (AND), but only when the first byte of every
 * sector the range touches reads 0xFF; otherwise, or for a range outside the flash, nothing. */
void flash_fill_pattern(nor_flash_t *flash, uint32_t address, uint32_t length, uint8_t pattern);
/* The sector's erase counter; 0 for a sector out of range or no device. */
uint32_t flash_get_sector_erase_count(const nor_flash_t *flash, uint32_t sector);
/* 1 when the sector is marked bad, else 0 (also out of range or no device). */
int flash_is_bad_block(const nor_flash_t *flash, uint32_t sector);
/* Logs size, file names, total erases and bad sectors ("nor_flash: " information lines). */
void flash_dump_info(const nor_flash_t *flash);
/* Logs a sector's erase count, bad flag and its first length bytes (at most a sector) in hex. */
void flash_dump_sector(const nor_flash_t *flash, uint32_t sector, uint32_t length);

/* The image functions block on file I/O. A save writes what changed since the files were last
 * written or read: in place, one flash operation after the other in the order they were made,
 * each flushed to the disk (fdatasync) before the next; then any page of the flash that changed
 * otherwise. A save cut at any moment (the process killed, the power gone, the disk full) leaves
 * the data file as the flash was after some of the operations, the one in flight torn at most,
 * as a power cut leaves a real flash; the metadata file changes by one write of the changed bytes
 * and stays loadable. A file this device has not written or read whole, one that was replaced or
 * resized since, and a save of more changes than the journal holds (a calibration or a clear
 * that erases most of the flash) write the whole file instead: beside the old one, flushed and
 * renamed over it, so that a cut leaves the old or the new image. */

/* Creates the device (null or empty paths select the defaults), removes a temporary file left
 * by an interrupted save, loads the image files that exist and writes both files. A file that
 * cannot be this device's image is logged and refused (see data_file_refused). Null when memory
 * runs out. Every failed save logs a "nor_flash: " error line naming the file and the error.
 * The caller owns the device and releases it with flash_deinit or flash_close. */
nor_flash_t *flash_init(const char *data_path, const char *meta_path);
/* Saves both files, then frees the device; nothing for null. */
void flash_deinit(nor_flash_t *flash);
/* flash_deinit that tells how the save went: flash_save_all's result (FLASH_ERR_PARAM for
 * null). */
int flash_close(nor_flash_t *flash);
/* Reads the data file into the flash: a shorter file fills the start and keeps the rest, a
 * longer one gives its first 1 MiB. FLASH_ERR_FILE when it cannot be opened or read. */
int flash_load_data(nor_flash_t *flash);
/* Writes the 1 MiB of the flash to the data file; FLASH_ERR_FILE when the file was refused at
 * init or the write failed (logged). */
int flash_save_data(nor_flash_t *flash);
/* Reads the metadata file (magic, erase counters, bad flags, total) into the device; a file that
 * is short or lacks the magic gives FLASH_ERR_FILE, keeping what was read before the fault. */
int flash_load_metadata(nor_flash_t *flash);
/* Writes the FLASH_META_FILE_SIZE-byte metadata file; FLASH_ERR_FILE as for the data file. */
int flash_save_metadata(nor_flash_t *flash);
/* Saves both files (the metadata even when the data failed): the first failure, or FLASH_OK. */
int flash_save_all(nor_flash_t *flash);

#ifdef __cplusplus
}
#endif

#endif
