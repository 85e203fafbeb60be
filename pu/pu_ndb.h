/*
 * A ring of fixed-size records in an area of NOR flash, reached only through the hooks in the
 * store's record. Sector 0 of the area holds the slot map (bit set = slot free); sectors 1 to
 * N - 1 hold the slots. Each record is the magic, a rising serial number, the data and a
 * checksum, all integers little-endian.
 *
 * Fill in the geometry and the hooks, then call pu_ndb_load_data before any other call. The
 * load takes the slot map's bytes (a tracked block) and owns them until the next load or
 * pu_ndb_release of that store gives them back; a pointer in slot_map that no load of this
 * process handed out is never freed, so a record that was not zeroed is safe. Calls must not
 * overlap, not even on different stores (they share their record buffers).
 *
 * Every save keeps the newest intact record findable between any two of its flash operations,
 * however the slot map stands (a save or a map erase cut or torn): the load takes the intact
 * record whose serial number is ahead of all others and goes on after its slot. Serials are
 * compared modulo 2^32, so they go on past 0xFFFFFFFF to 0; a save whose serial would not be
 * ahead of every record in the area (serials spread over half the circle, which only records
 * damaged without a checksum function or written by another writer can do) is refused.
 */
#ifndef RN8209_PU_NDB_H
#define RN8209_PU_NDB_H

#include <stdint.h>

#include "pu/pu_bitmap.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PU_NDB_MAGIC 0xAA5555AAU
#define PU_NDB_MAX_DATA_LENGTH 243U /* a record of data + 12 bytes fits in 256 */

/* Results of pu_ndb_get_last_x_data. */
#define PU_NDB_QUERY_OK 0      /* the record's data was copied */
#define PU_NDB_QUERY_DAMAGED 1 /* the slot holds no intact record */
#define PU_NDB_QUERY_TOO_OLD 2 /* x reaches beyond the slots of the area */
#define PU_NDB_QUERY_NOTHING 3 /* nothing stored there (or the store is not loaded) */

/* Flash access; their results are not used. */
typedef int32_t (*pu_ndb_read_fn_t)(uint32_t address, uint8_t *buffer, uint32_t length);
typedef int32_t (*pu_ndb_write_fn_t)(uint32_t address, const uint8_t *buffer, uint32_t length);
typedef int32_t (*pu_ndb_erase_fn_t)(uint32_t address);
/* Record checksum. */
typedef uint32_t (*pu_ndb_crc_fn_t)(const uint8_t *buffer, uint32_t length);

typedef struct {
    uint8_t ready;                /* 1 once a load accepted the area */
    uint32_t sector_size;         /* bytes per sector */
    uint32_t sector_count;        /* sectors in the area, at least 3 */
    uint32_t base_address;        /* flash address of the area's first sector */
    pu_ndb_read_fn_t read_hook;   /* reads flash */
    pu_ndb_write_fn_t write_hook; /* programs flash */
    pu_ndb_erase_fn_t erase_hook; /* erases the sector at an address */
    pu_bitmap_t slot_map;         /* bit i set = slot i free; its bytes belong to the store */
    pu_ndb_crc_fn_t crc_hook;     /* record checksum, or null */
    uint32_t serial;              /* serial number of the newest record */
    /* Kept by the load and the saves: */
    uint32_t next_slot;   /* the slot after the one the ring used last; 0: the area holds nothing */
    uint32_t serial_span; /* how far behind the newest the oldest record's serial lies, at most */
} pu_ndb_t;

/* Accepts the area and copies the newest intact record's data (length bytes, at most
 * PU_NDB_MAX_DATA_LENGTH); it reads every slot of the area. 1 when the area is blank or a
 * record was found, else 0. */
int pu_ndb_load_data(pu_ndb_t *ndb, uint8_t *data, uint32_t length);
/* Appends a record in the next free slot. 1 when it was written and reads back intact: the next
 * load returns it. */
int pu_ndb_save_data(pu_ndb_t *ndb, const uint8_t *data, uint32_t length);
/* Copies the data of the record x slots back from the one the ring used last (x = 0: the newest,
 * unless a save after it was cut); a PU_NDB_QUERY_ result. */
int pu_ndb_get_last_x_data(pu_ndb_t *ndb, uint32_t x, uint8_t *data, uint32_t length);
uint32_t pu_ndb_get_total_serial(const pu_ndb_t *ndb);
/* Gives back the slot map's bytes; the store needs a new load before further use. */
void pu_ndb_release(pu_ndb_t *ndb);

#ifdef __cplusplus
}
#endif

#endif
