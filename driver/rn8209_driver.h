/*
 * RN8209 single-phase energy-metering chip driver.
 *
 * The driver reaches its platform only through the hooks in its instance (serial port, sleep,
 * CRC, flash). The embedding system clears an instance to zero, fills in the hooks and the flash
 * geometry, and starts it with rn8209_init.
 *
 * Every instance keeps its own state, so two instances in one process (two chips) meter, save and
 * calibrate independently. Module-wide are only the constant tables (register_list_init,
 * rn8209_calc_functions, rn8209_calc_functions_count) and two counters for inspection, shared by
 * all instances: communition_faild_counter and rn8209_flash_faults. Those counters and the
 * utility library's memory tracker (the pulse-count load allocates through it) are plain
 * variables, so all calls into the driver, on any instance, come from one thread at a time.
 */
#ifndef RN8209_DRIVER_H
#define RN8209_DRIVER_H

#include <stdbool.h>
#include <stdint.h>

#include "pu/pu_doublecheck_bitmap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Constants ---- */

#define RN8209_RETRY_COUNT 5         /* attempts per serial transaction and per handshake */
#define RN8209_INVALID_ADDRESS 0xFFU /* answer of the identifier-to-address translation */
#define RN8209_ACCESS_RW 6U
#define RN8209_ACCESS_RO 4U
#define RN8209_CAL_SETTLE_MS 700U       /* pause after each calibration register write */
#define RN8209_SAMPLE_INTERVAL_MS 350U  /* pause after each calibration sample */
#define RN8209_NO_CRC_CHECK 0xAA5555AAU /* record check word without a crc32 hook */
#define RN8209_TARIFF_NONE 0xFFU        /* tariff reported without a get_tariff hook */
#define RN8209_TARIFF_BLOCKS 5          /* block 0: all tariffs; blocks 1-4: tariffs 1-4 */

/* Driver state codes (rn8209_t.state). */
#define RN8209_STATE_IDLE 0U
#define RN8209_STATE_PARAM_BAD 2U
#define RN8209_STATE_CALIBRATING 3U
#define RN8209_STATE_READY 4U
#define RN8209_STATE_REG_ERROR 8U
#define RN8209_STATE_PULSE_ERROR 9U

/* ---- Register map ---- */

typedef enum {
    RN8209_REG_SYSCON = 0,
    RN8209_REG_CFG_01 = 1,
    RN8209_REG_PULSE_CONST = 2,
    RN8209_REG_START_THRESHOLD_1 = 3,
    RN8209_REG_START_THRESHOLD_2 = 4,
    RN8209_REG_ACTIVE_POWER_GAIN_A = 5,
    RN8209_REG_ACTIVE_POWER_GAIN_B = 6,
    RN8209_REG_ACTIVE_POWER_PHASE_A = 7,
    RN8209_REG_ACTIVE_POWER_PHASE_B = 8,
    RN8209_REG_REACTIVE_POWER_PHASE = 9,
    RN8209_REG_ACTIVE_POWER_OFFSET_A = 10,
    RN8209_REG_ACTIVE_POWER_OFFSET_B = 11,
    RN8209_REG_REACTIVE_POWER_OFFSET_A = 12,
    RN8209_REG_REACTIVE_POWER_OFFSET_B = 13,
    RN8209_REG_CURRENT_RMS_OFFSET_A = 14,
    RN8209_REG_CURRENT_RMS_OFFSET_B = 15,
    RN8209_REG_CFG_10 = 16,
    RN8209_REG_CFG_11 = 17,
    RN8209_REG_CFG_12 = 18,
    RN8209_REG_CFG_13 = 19,
    RN8209_REG_CFG_14 = 20,
    RN8209_REG_CFG_15 = 21,
    RN8209_REG_CFG_16 = 22,
    RN8209_REG_CFG_17 = 23,
    RN8209_REG_CFG_20 = 24,
    RN8209_REG_CFG_21 = 25,
    RN8209_REG_CURRENT_RMS_A = 26,
    RN8209_REG_CURRENT_RMS_B = 27,
    RN8209_REG_VOLTAGE_RMS = 28,
    RN8209_REG_FREQUENCY = 29,
    RN8209_REG_ACTIVE_POWER_A = 30,
    RN8209_REG_ACTIVE_POWER_B = 31,
    RN8209_REG_REACTIVE_POWER = 32,
    RN8209_REG_ACTIVE_ENERGY = 33,
    RN8209_REG_MEAS_2A = 34,
    RN8209_REG_REACTIVE_ENERGY = 35,
    RN8209_REG_MEAS_2C = 36,
    RN8209_REG_METER_STATUS = 37,
    RN8209_REG_MEAS_30 = 38,
    RN8209_REG_MEAS_31 = 39,
    RN8209_REG_MEAS_32 = 40,
    RN8209_REG_MEAS_35 = 41,
    RN8209_REG_SYS_40 = 42,
    RN8209_REG_INT_FLAG = 43,
    RN8209_REG_SYS_42 = 44,
    RN8209_REG_SYS_STATUS = 45,
    RN8209_REG_SYS_44 = 46,
    RN8209_REG_SYS_45 = 47,
    RN8209_REG_DEVICE_ID = 48,
    RN8209_REG_SYS_7E = 49,
    RN8209_REG_COUNT = 50 /* number of rows; also the not-found answer of the lookups */
} rn8209_reg_id_t;

/* One row of the register table, 16 bytes. */
typedef struct {
    uint32_t id;              /* rn8209_reg_id_t; equals the row's index */
    uint8_t address;          /* chip address 0x00-0x7F */
    uint8_t access;           /* RN8209_ACCESS_RW or RN8209_ACCESS_RO */
    uint8_t length;           /* width on the wire, 1 to 4 bytes */
    uint8_t reserved;         /* always 0 */
    uint32_t group;           /* 0 programmable, 1 measurement, 2 flag/status/identification */
    uint32_t write_protected; /* 1: writes need the write-enable handshake */
} rn8209_reg_t;

extern const rn8209_reg_t register_list_init[RN8209_REG_COUNT];

/* ---- Records kept in flash and the start-up configuration ---- */

/* Start-up configuration, 44 bytes; only the low 16 bits of the register fields reach the chip. */
typedef struct {
    uint32_t syscon; /* RN8209_REG_SYSCON */
    uint32_t
        cfg_01; /* RN8209_REG_CFG_01; bit 15 set: energy counters read as pulses since last read */
    uint32_t cfg_17; /* RN8209_REG_CFG_17 */
    uint32_t cfg_11;
    uint32_t cfg_12;
    uint32_t cfg_13;
    uint32_t cfg_14;
    uint32_t cfg_15;
    uint32_t cfg_16;
    float voltage_channel_factor; /* voltage-channel signal (V) at 220 V, for the pulse constant */
    float
        current_channel_factor; /* current-channel signal (V) per ampere, for the pulse constant */
} rn8209_config_t;

/* Parameter block, 52 bytes, packed, little-endian; identical in flash and in the instance. */
typedef struct __attribute__((packed)) {
    uint8_t signature[3];    /* 0x82 0x09 0x00 once sealed by calibration finish */
    uint16_t rated_current;  /* whole amperes */
    uint16_t meter_constant; /* pulses per kWh */
    uint16_t pulse_const;    /* registers 2..16 in identifier order, each as wide as its register */
    uint16_t start_threshold_1;
    uint16_t start_threshold_2;
    uint16_t active_power_gain_a;
    uint16_t active_power_gain_b;
    uint8_t active_power_phase_a;
    uint8_t active_power_phase_b;
    uint16_t reactive_power_phase;
    uint16_t active_power_offset_a;
    uint16_t active_power_offset_b;
    uint16_t reactive_power_offset_a;
    uint16_t reactive_power_offset_b;
    uint16_t current_rms_offset_a;
    uint16_t current_rms_offset_b;
    uint16_t cfg_10;
    float voltage_coefficient;   /* volts per unit of RN8209_REG_VOLTAGE_RMS */
    float current_coefficient_a; /* amperes per unit of RN8209_REG_CURRENT_RMS_A */
    float current_coefficient_b; /* amperes per unit of RN8209_REG_CURRENT_RMS_B */
    float power_coefficient;     /* watts per unit of the power registers */
    uint8_t check_byte;          /* NOT of the 8-bit sum of bytes 0..50 */
} rn8209_param_block_t;

/* Eight pulse counters of one tariff block, 32 bytes. */
typedef struct {
    uint32_t forward_active;
    uint32_t reverse_active;
    uint32_t forward_reactive;
    uint32_t reverse_reactive;
    uint32_t quadrant_reactive[4]; /* quadrants I to IV */
} rn8209_pulse_counts_t;

/* Pulse-count record, 256 bytes, little-endian. */
typedef struct {
    uint32_t marker;                                    /* 1 in every record the driver writes */
    rn8209_pulse_counts_t pulses[RN8209_TARIFF_BLOCKS]; /* block 0 all tariffs, 1-4 per tariff */
    uint8_t reserved[88]; /* 0xFF in a fresh record, carried unchanged */
    uint32_t check;       /* crc32 over bytes 0..251, or 0xAA5555AA */
} rn8209_energy_record_t;

/* Energy values of one tariff block: kWh and kvarh derived from the pulse counters. */
typedef struct {
    float forward_active;
    float reverse_active;
    float total_active;
    float combined_active;
    float forward_reactive;
    float reverse_reactive;
    float total_reactive;
    float quadrant_reactive[4];
    float combined_reactive_1;
    float combined_reactive_2;
} rn8209_energy_values_t;

/* A calibration procedure's refusal: the value a register would have needed (see
 * rn8209_calibration_last_error). */
typedef struct {
    uint32_t reg;    /* rn8209_reg_id_t of the register that was not programmed */
    float needed;    /* what the register would have to hold, in its own units: 0.02-degree steps
                        (active phase), power-register counts (power offsets), 1/32768 (gain,
                        reactive phase), 256 squared counts (RMS offsets), 256 power counts (start
                        thresholds), the pulse constant; +-4500 steps beyond the in-place value
                        when no angle explains the reading; NaN when the arithmetic had no result */
    int32_t minimum; /* the register's range, in the same units */
    int32_t maximum;
} rn8209_calibration_error_t;

/* What the driver remembers of one free-running energy counter of the chip. */
typedef struct {
    uint32_t last_reading; /* the previous reading (24 bits) */
    uint32_t wrap_pending; /* pulses from it up to the wrap, for a reading that fell below it while
                              no overflow was reported; added once the flag reports the wrap */
    uint8_t has_reading;   /* 1 once a reading was taken since the instance was cleared */
} rn8209_counter_history_t;

/* The driver's own working state in an instance, at its end. The embedding system clears it with
 * the instance and never reads or writes it: what it needs of it goes through the functions
 * below. It outlives rn8209_init (the counter histories and the settings are kept over a
 * restart; see rn8209_restore_pulse_counts). */
typedef struct {
    rn8209_counter_history_t active;   /* RN8209_REG_ACTIVE_ENERGY */
    rn8209_counter_history_t reactive; /* RN8209_REG_REACTIVE_ENERGY */
    uint32_t max_plausible_pulses;     /* rn8209_set_energy_confirmation; 0: off */
    uint8_t counters_loaded;           /* 1 once a load or a restore put counters into record */
    uint8_t gains_taken;               /* 1 once rn8209_check_syscon took its reference gains */
    uint8_t reference_gains[3]; /* gain_current_a, gain_current_b, gain_voltage as first seen */
    uint8_t refused;            /* 1: the most recent calibration call refused a value */
    rn8209_calibration_error_t refusal; /* that refusal */
    /* The last record handed to flash, or the baseline the first save after start-up took: what
     * each save compares the record with. */
    rn8209_energy_record_t last_saved;
} rn8209_internal_t;

/* ---- The driver instance ---- */

typedef struct rn8209 rn8209_t;

struct rn8209 {
    uint32_t state; /* RN8209_STATE_* */

    /* Platform hooks and flash geometry, set by the embedding system before rn8209_init. */

    /* Sleeps the given number of milliseconds (start-up and calibration pauses). */
    void (*delay_ms)(uint16_t ms);
    /* Reads up to count reply bytes from the chip into buf; returns how many arrived. */
    uint8_t (*serial_read)(uint8_t *buf, uint8_t count);
    /* Sends count bytes of a frame to the chip; the result is not looked at. */
    uint8_t (*serial_write)(const uint8_t *buf, uint8_t count);
    /* Check value of pulse-count records; may be null (records then carry 0xAA5555AA). */
    uint32_t (*crc32)(const uint8_t *buf, uint32_t len);
    uint32_t flash_page_size;    /* stored for the embedding system; not read by the driver */
    uint32_t flash_sector_size;  /* unit of erasure and of the flash layout */
    uint32_t flash_sector_count; /* sectors the driver may use from address 0 */
    uint32_t flash_top_address;  /* last flash address; stored, not read */
    /* Reads len bytes of flash at addr; 0 or -1. */
    int32_t (*read_flash)(uint32_t addr, uint8_t *buf, uint16_t len);
    /* Programs len bytes at addr (NOR: only 1-to-0 bit changes take effect); 0 or -1. */
    int32_t (*write_flash)(uint32_t addr, const uint8_t *buf, uint16_t len);
    /* Erases the whole sector holding addr to 0xFF; 0 or -1. */
    int32_t (*erase_flash)(uint32_t addr);

    rn8209_config_t config;      /* copy of the start-up configuration */
    rn8209_param_block_t params; /* image of the parameter block */

    uint8_t gain_current_a; /* 1, 2, 8 or 16 from SYSCON bits 0-1; 0 until checked */
    uint8_t gain_current_b; /* never derived; stays 0 */
    uint8_t gain_voltage;   /* 1, 2 or 4 from SYSCON bits 2-3 */

    uint32_t current_raw;        /* last RN8209_REG_CURRENT_RMS_A reading */
    uint32_t voltage_raw;        /* last RN8209_REG_VOLTAGE_RMS reading */
    uint32_t active_power_raw;   /* last RN8209_REG_ACTIVE_POWER_A reading (two's complement) */
    uint32_t reactive_power_raw; /* last RN8209_REG_REACTIVE_POWER reading (two's complement) */
    float voltage;               /* V */
    float current;               /* A */
    float apparent_power;        /* VA */
    float active_power;          /* W, signed */
    float reactive_power;        /* var, signed */
    float power_factor;          /* active / apparent */
    float frequency;             /* Hz */

    uint32_t active_direction;   /* 0 forward, 1 reverse, for the last active increment */
    uint32_t reactive_direction; /* 0 forward, 1 reverse, for the last reactive increment */
    uint32_t quadrant;           /* 0-3 for quadrants I-IV */
    uint32_t tariff;             /* tariff in force (1-4) from get_tariff; 0xFF without hook */
    uint8_t int_flag_valid;      /* 1 when the last RN8209_REG_INT_FLAG read succeeded */
    uint32_t int_flag;           /* that reading; bit 3 active, bit 4 reactive counter overflow */
    /* Which pulse-count record slots are taken. rn8209_load_pulse_cnt allocates its two arrays
     * (PU_CALLOC) and releases those of an earlier load; the last pair belongs to the instance
     * until whoever ends the instance releases copy_a and copy_b with PU_FREE. */
    pu_doublecheck_bitmap_t slot_bitmap;
    /* Tariff in force for this instance (1-4); supplied by the embedding system, may be null. */
    uint32_t (*get_tariff)(rn8209_t *inst);
    uint8_t active_first_read;   /* 1: the next active counter reading only sets the reference */
    uint8_t reactive_first_read; /* 1: the same for reactive energy */
    /* 1: the next save only takes the record as its baseline (the interface's name: the record is
     * stashed as the baseline, not written) */
    uint8_t stash_pending;
    rn8209_energy_record_t record;                       /* image of the pulse-count record */
    rn8209_energy_values_t energy[RN8209_TARIFF_BLOCKS]; /* block 0 all tariffs, 1-4 per tariff */
    /* The combination words (the interface's name: each tags which energies a combined value adds
     * or subtracts): active, reactive 1, reactive 2. */
    uint8_t tagged_words[3];

    uint16_t checksum; /* low 16 bits of RN8209_REG_METER_STATUS after programming */

    rn8209_internal_t internal; /* the driver's own; not for the embedding system */
};

/* ---- Register map lookups ---- */

/* Lookups in the constant table register_list_init; they touch no chip and never block. */
/* The row of register identifier id, or null for an identifier out of range ("by name": the
 * identifier, RN8209_REG_..., names the register; every by-name function takes it). */
const rn8209_reg_t *rn8209_get_reg_by_name(uint8_t id);
/* The row of the register at a chip address, or null when no register lives there. */
const rn8209_reg_t *rn8209_get_reg_by_address(uint8_t address);
/* The identifier of the register at address, or RN8209_REG_COUNT when there is none. */
uint8_t rn8209_get_reg_name_by_address(uint8_t address);
/* The width in bytes (1 to 4) of register id, or RN8209_REG_COUNT for one out of range. */
uint8_t rn8209_get_reg_length_by_name(uint8_t id);
/* The width in bytes of the register at address, or RN8209_REG_COUNT when there is none. */
uint8_t rn8209_get_reg_length_by_address(uint8_t address);

/* ---- Register access (values: little-endian, buffers of at least 4 bytes) ---- */

/* Failed serial attempts of all instances together, for inspection; module-wide. */
extern uint64_t communition_faild_counter;

/* Each transaction blocks in the serial hooks (the module's link pauses 100 ms after every frame)
 * and tries at most five times; every failed attempt counts in communition_faild_counter. They
 * need the serial hooks bound; the instance's state is neither read nor changed. */
/* Reads the register at address into value (4 bytes cleared, then little-endian of its width);
 * true when a reply with a matching checksum arrived. False, with no traffic, for an address
 * without a register. */
bool rn8209_read_register_by_address(rn8209_t *inst, uint8_t address, uint8_t *value);
/* Writes the register at address from value, with the write-enable handshake around protected
 * registers and a read-back; true only when the read-back confirmed the value. */
bool rn8209_write_register_by_address(rn8209_t *inst, uint8_t address, const uint8_t *value);
/* rn8209_read_register_by_address by identifier; false for an identifier out of range. */
bool rn8209_read_register_by_name(rn8209_t *inst, rn8209_reg_id_t id, uint8_t *value);
/* rn8209_write_register_by_address by identifier; false for an identifier out of range. */
bool rn8209_write_register_by_name(rn8209_t *inst, rn8209_reg_id_t id, const uint8_t *value);
/* The write-enable handshake: true once the chip reports writes enabled. */
bool rn8209_write_enable(rn8209_t *inst);
/* The write-disable handshake: true once the chip reports writes disabled. */
bool rn8209_write_disable(rn8209_t *inst);

/* What a register write achieved. */
typedef struct {
    bool confirmed;      /* a read-back showed the written value */
    bool left_protected; /* the chip reported writes disabled afterwards, or the register needs no
                            write-enable handshake */
} rn8209_write_outcome_t;

/* rn8209_write_register_by_address, saying in *outcome (may be null) what the write achieved.
 * After a protected write that failed anywhere (enable, read-back or disable), the disable
 * handshake is repeated (at most twice in all) until the chip reports writes disabled; a chip
 * that answered nothing gets one disable frame without status read. True when the write was
 * confirmed and the chip left protected. */
bool rn8209_write_register_checked(rn8209_t *inst, uint8_t address, const uint8_t *value,
                                   rn8209_write_outcome_t *outcome);

/* The write-disable handshake, repeated (at most twice) until the chip reports writes disabled.
 * True when it did. Supervision uses it on a chip it finds write-enabled. */
bool rn8209_close_writes(rn8209_t *inst);

/* ---- Start-up ---- */

/* Starts the chip: copies config, programs the configuration registers, loads the parameter
 * block (repairing a damaged copy from the other), programs the calibration registers, waits for
 * the chip's register checksum and loads the pulse counters. Ends in state READY (true), or
 * PARAM_BAD (no intact parameter block: uncalibrated), REG_ERROR or PULSE_ERROR (false).
 * Needs every hook and the flash geometry bound; blocks for many frames and the pauses of the
 * checksum wait (350 ms each). */
bool rn8209_init(rn8209_t *inst, const rn8209_config_t *config);

/* Takes the instance out of service: state IDLE, so that neither the sampling cycle nor a save
 * runs until rn8209_init starts it again; for an embedding system that changed the flash or the
 * chip under the instance (image files put back, for example). The counters stay readable
 * (rn8209_get_energy_counters). No traffic; a null pointer is ignored. */
void rn8209_stop(rn8209_t *inst);

/* ---- Supervision ---- */

/* True when the chip reports a reset since start-up (SYS_STATUS bits 0-1); false when it does not
 * or could not be read. A chip found open to writes is closed first. State unchanged. */
bool rn8209_check_reboot(rn8209_t *inst);
/* Resets the chip (write-enable, reset frame, until it answers again); true once it answers.
 * Weak: a definition elsewhere replaces it. The caller runs rn8209_init afterwards. */
bool meter_chip_exec_reboot(rn8209_t *inst);
/* The chip's frame checksum of count bytes (the complement of their sum); no traffic. */
uint8_t rn8209_checksum(const uint8_t *bytes, uint8_t count);
/* Reads the chip's register checksum (METER_STATUS low 16 bits) into *checksum; false when the
 * read failed or the chip is still computing it. One read, no pause. */
bool rn8209_get_checksum(rn8209_t *inst, uint16_t *checksum);
/* In state READY: true when the chip's checksum equals the one kept at start-up (a chip still
 * computing passes once); false for a changed checksum or a failed read. True in other states. */
bool rn8209_check_checksum(rn8209_t *inst);
/* Waits for the chip's register checksum as start-up does (up to ten reads 350 ms apart) and
 * keeps it as the reference rn8209_check_checksum compares with: for an embedding system that
 * changed a programmable register on purpose. Any state. False, the reference unchanged, when no
 * read gave it or for a null pointer. */
bool rn8209_keep_checksum(rn8209_t *inst);
/* Reads SYSCON and stores the gains it selects in the instance; in state READY also compares them
 * with those of the instance's first check in READY: false when they changed or the read failed. */
bool rn8209_check_syscon(rn8209_t *inst);
/* Does nothing: the driver never logs. It stays so that embedding code written against this
 * interface, which names it, still links. */
void rn8209_print_register_by_name(rn8209_t *inst, rn8209_reg_id_t id);

/* ---- Measurement and energy steps ---- */

/* The seventeen steps of the sampling rotation. Each reads at most two registers (a few frames
 * on the serial link) and updates the instance's measurements or energy state; false when a read
 * failed (the instance then keeps its last values). rn8209_calc_cycle runs them in order. */
bool rn8209_calc_current(rn8209_t *inst);
bool rn8209_calc_voltage(rn8209_t *inst);
bool rn8209_calc_frequency(rn8209_t *inst);
bool rn8209_calc_active_power(rn8209_t *inst);
bool rn8209_calc_reactive_power(rn8209_t *inst);
bool rn8209_calc_apparent_power(rn8209_t *inst);
bool rn8209_calc_power_factor(rn8209_t *inst);
bool rn8209_read_reg(rn8209_t *inst);
bool rn8209_update_quadrant(rn8209_t *inst);
bool rn8209_update_tariff(rn8209_t *inst);
bool rn8209_calc_active_energy(rn8209_t *inst);
bool rn8209_calc_reactive_energy(rn8209_t *inst);
bool rn8209_calc_total_active_energy(rn8209_t *inst);
bool rn8209_calc_total_reactive_energy(rn8209_t *inst);
bool rn8209_calc_combined_active_energy(rn8209_t *inst);
bool rn8209_calc_combined_reactive_energy_1(rn8209_t *inst);
bool rn8209_calc_combined_reactive_energy_2(rn8209_t *inst);

/* Confirmation of energy counter readings, against a corrupted reply that passes its 8-bit
 * checksum (about 1 in 256 random corruptions do). A free-running counter reading whose
 * increment exceeds max_pulses is read a second time: when the second continues the first by at
 * most max_pulses it is taken (the counter really moved that far), else it is taken only when
 * its own increment is at most max_pulses, and otherwise the step fails and nothing changes.
 * Plausible increments cost no second read. Choose max_pulses above what the meter's maximum
 * power yields between two readings: P_max [kW] x interval [h] x meter constant, with margin.
 * 0, the default of a cleared instance, takes every reading as it is; read-clear counters are
 * never read twice. The setting is the instance's and outlives rn8209_init. */
void rn8209_set_energy_confirmation(rn8209_t *inst, uint32_t max_pulses);

/* ---- Sampling cycle ---- */

typedef struct {
    bool (*function)(rn8209_t *inst);
    const char *name;
} rn8209_calc_function_t;

/* The seventeen steps in rotation order, and their number; constant, module-wide. */
extern const rn8209_calc_function_t rn8209_calc_functions[17];
extern const uint64_t rn8209_calc_functions_count;

/* Runs step index % 17 of rn8209_calc_functions. False, with nothing run, outside states
 * CALIBRATING and READY; a step that fails puts the instance in state REG_ERROR (true is still
 * returned: the step ran). Blocks for the step's frames. */
bool rn8209_calc_cycle(rn8209_t *inst, uint64_t index);

/* ---- Pulse-count persistence ---- */

/* These block on the flash hooks only (no chip traffic). Whatever the bitmap copies show (torn,
 * flipped, stale, refusing writes), a save reports success only when the next load returns the
 * record it wrote. */
/* Reads both slot-bitmap copies and takes the newest intact record into inst->record. Allocates
 * the bitmap's two arrays (see slot_bitmap: the instance owns them) and releases those of an
 * earlier load. A record with a right check but a marker other than 1 was not written by this
 * driver: it is stepped over like a damaged one (rn8209_flash_faults.foreign_records). True when
 * a record was found; false with state PULSE_ERROR for an unusable flash geometry, a failed read
 * or no record; false, state unchanged, when memory runs out. */
bool rn8209_load_pulse_cnt(rn8209_t *inst);
/* In state READY: writes inst->record into the next free slot (erasing the next sector as the
 * ring reaches it) when the counters changed since the last save; the first call after start-up
 * only takes the record as its baseline. The save reads the bitmap copies back as a load would;
 * when they would lead a load elsewhere (stray or stale marks), it rewrites both to end at its
 * slot (rn8209_flash_faults.bitmap_rewrites) and reads them again. True when saved or nothing
 * changed; false when not ready, no bitmap is loaded, the flash refused the record, or no copy
 * could be made to show it (the newest record before it stays the one a load returns; the next
 * save tries again). */
bool rn8209_save_pulse_cnt(rn8209_t *inst);
/* In state CALIBRATING or READY: erases every record sector and both bitmap copies and writes a
 * fresh record (counters zero) into slot 0, keeping the newest old record until the fresh one is
 * what a load returns; then loads again. True when the load returns the fresh record; false when
 * it could not be made the newest (the instance then holds what the load found) or memory ran
 * out. Blocks for up to 254 sector erases. */
bool rn8209_clear_energy(rn8209_t *inst);

/* ---- Energy for the embedding system ----
 *
 * What an embedding system needs of the energy state goes through these calls, so that it never
 * writes record, energy or the first-read flags itself, and pulses become kWh in one place. No
 * chip traffic, no flash access (saving stays rn8209_save_pulse_cnt), no pause. */

/* The eight counters of one tariff block as energy: kWh (active) and kvarh (reactive). */
typedef struct {
    double forward_active;
    double reverse_active;
    double forward_reactive;
    double reverse_reactive;
    double quadrant_reactive[4]; /* quadrants I to IV */
} rn8209_energy_amounts_t;

/* The pulse counters and the energy they make; block 0 over all tariffs, 1-4 per tariff. */
typedef struct {
    uint16_t meter_constant; /* pulses per kWh (kvarh), from params; 0: uncalibrated */
    rn8209_pulse_counts_t pulses[RN8209_TARIFF_BLOCKS];
    /* pulses / meter_constant in double precision; all 0 when the meter constant is 0 */
    rn8209_energy_amounts_t amounts[RN8209_TARIFF_BLOCKS];
} rn8209_energy_counters_t;

/* True with the instance's pulse counters and their energy in *out once a load (start-up,
 * calibration close, a clear) or rn8209_restore_pulse_counts has put counters into the instance,
 * whatever the state since, so that counters counted before a chip fault can be carried over a
 * restart. Every block and quadrant is worked out from its counters at the call, whichever the
 * sampling steps refreshed last. False, *out untouched, before that or for a null pointer. */
bool rn8209_get_energy_counters(const rn8209_t *inst, rn8209_energy_counters_t *out);

/* pulses / meter_constant with `decimals` decimals (0 to 9), truncated, as n bytes (1-4) of packed
 * BCD in out, least significant digits first: the digits of the exact quotient, so the same
 * number as the amount rn8209_get_energy_counters gives, cut after those decimals. A meter
 * constant of 0 gives 0. False, out untouched, for a null out or more than 9 decimals; false
 * with the n bytes zero for a bad n or a value too large for them. */
bool rn8209_energy_to_bcd(uint32_t pulses, uint16_t meter_constant, uint8_t decimals, uint8_t *out,
                          uint8_t n);

/* In state READY: puts pulse counters kept from before a restart or a calibration (taken with
 * rn8209_get_energy_counters) back into the instance, so that counting goes on from them: the
 * record takes them, every energy value of every block follows at once, and the next
 * rn8209_save_pulse_cnt writes them (a baseline the first save after start-up would take is
 * taken now, from the record start-up loaded). chip_counted_on tells whether the chip's energy
 * counters went on from the driver's last readings: true after a restart that did not reset the
 * chip (a lost link, a changed checksum programmed again), so that the next readings add what
 * the chip counted meanwhile; false after a chip reset or a calibration (its counters hold
 * pulses counted under other settings), so that the next readings only take their reference, as
 * after start-up. A counter this instance never read always takes its reference. False, nothing
 * changed, in another state or for a null pointer. */
bool rn8209_restore_pulse_counts(rn8209_t *inst,
                                 const rn8209_pulse_counts_t pulses[RN8209_TARIFF_BLOCKS],
                                 bool chip_counted_on);

/* The driver's last readings of the chip's two free-running energy counters: what their next
 * readings are compared with. */
typedef struct {
    rn8209_counter_history_t active;   /* RN8209_REG_ACTIVE_ENERGY */
    rn8209_counter_history_t reactive; /* RN8209_REG_REACTIVE_ENERGY */
} rn8209_counter_readings_t;

/* The readings the counters in the record go with, for an embedding system that keeps them beside
 * each save: a later process, whose instance never read the chip, puts them back with
 * rn8209_set_counter_readings and counts on from them. No traffic; any state. False, *out
 * untouched, for a null pointer. */
bool rn8209_get_counter_readings(const rn8209_t *inst, rn8209_counter_readings_t *out);
/* Puts readings taken with rn8209_get_counter_readings back into the instance: the next
 * rn8209_restore_pulse_counts with chip_counted_on true then adds what the chip counted since
 * those readings, as after a restart within one process. Only for a chip that was not reset and
 * whose counters went on since (the embedding system checks the reset indication and the
 * register checksum before it programs the chip again). No traffic; any state; the counters are
 * not touched. False, nothing changed, for a null pointer. */
bool rn8209_set_counter_readings(rn8209_t *inst, const rn8209_counter_readings_t *readings);

/* Flash trouble the persistence met and worked around since the program started, module-wide:
 * the counts of all instances together. The driver never logs: an embedding system reads these to
 * report a failing flash. */
typedef struct {
    uint32_t skipped_sectors;       /* record sectors stepped over: they would not erase */
    uint32_t last_skipped_sector;   /* the sector stepped over most recently */
    uint32_t erase_retries;         /* erases redone because the sector did not read blank */
    uint32_t bitmap_erase_failures; /* bitmap copies that would not erase; the other one leads */
    uint32_t bitmap_write_failures; /* bitmap marks a copy refused; the other copy holds them */
    uint32_t foreign_records;       /* records with a right check but a marker other than 1, stepped
                                       over by a load: not written by this driver */
    uint32_t bitmap_rewrites; /* saves that found the copies would not show their record (stray
                                 or stale marks) and rewrote both to end at it */
} rn8209_flash_faults_t;

extern rn8209_flash_faults_t rn8209_flash_faults;

/* ---- Value getters (false in states other than 3 and 4 unless noted) ----
 *
 * Every getter only reads what the last sampling steps left in the instance: no chip traffic,
 * no pause, nothing changed, nothing allocated. Each returns false, *out untouched, for a null
 * instance or out, an index out of range (quadrant 0-3, tariff t 0-4) or, unless noted, a state
 * other than CALIBRATING or READY. */

/* plain: true with the float (V, A, Hz, W, var, VA, kWh, kvarh) in *out; quadrant 0-3 is I-IV */
bool rn8209_get_phase_a_current(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_voltage(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_frequency(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_active_power(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_reactive_power(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_apparent_power(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_power_factor(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_forward_active_energy(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_reverse_active_energy(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_total_active_energy(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_combined_active_energy(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_forward_reactive_energy(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_reverse_reactive_energy(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_total_reactive_energy(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_combined_reactive_energy_1(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_combined_reactive_energy_2(const rn8209_t *inst, float *out);
bool rn8209_get_phase_a_quadrant_reactive_energy(const rn8209_t *inst, float *out,
                                                 uint8_t quadrant);

/* BCD: the value times 10^-p, truncated, as n bytes (1-4) of packed BCD in out, least
 * significant digits first; signed ones mark a negative value in bit 7 of byte n - 1. False also
 * for a bad n or a value too large for n bytes. */
bool rn8209_get_phase_a_current_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n, int32_t p);
bool rn8209_get_phase_a_voltage_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n, int32_t p);
bool rn8209_get_phase_a_frequency_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n, int32_t p);
bool rn8209_get_phase_a_active_power_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                         int32_t p); /* signed */
bool rn8209_get_phase_a_reactive_power_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                           int32_t p); /* signed */
bool rn8209_get_phase_a_apparent_power_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                           int32_t p); /* signed */
bool rn8209_get_phase_a_power_factor_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                         int32_t p); /* signed */
bool rn8209_get_phase_a_forward_active_energy_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                  int32_t p);
bool rn8209_get_phase_a_reverse_active_energy_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                  int32_t p);
bool rn8209_get_phase_a_active_energy_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n, int32_t p);
bool rn8209_get_phase_a_total_active_energy_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                int32_t p);
bool rn8209_get_phase_a_forward_reactive_energy_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                    int32_t p);
bool rn8209_get_phase_a_reverse_reactive_energy_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                    int32_t p);
bool rn8209_get_phase_a_total_reactive_energy_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                  int32_t p);
bool rn8209_get_phase_a_combined_reactive_energy_1_bcd(const rn8209_t *inst, uint8_t *out,
                                                       uint8_t n, int32_t p);
bool rn8209_get_phase_a_combined_reactive_energy_2_bcd(const rn8209_t *inst, uint8_t *out,
                                                       uint8_t n, int32_t p);
bool rn8209_get_phase_a_quadrant_reactive_energy_bcd(const rn8209_t *inst, uint8_t *out,
                                                     uint8_t quadrant, uint8_t n, int32_t p);

/* plain by tariff: as plain, from block t (0 all tariffs, 1-4 a tariff) */
bool rn8209_get_forward_active_energy_by_tariff(const rn8209_t *inst, float *out, uint8_t t);
bool rn8209_get_reverse_active_energy_by_tariff(const rn8209_t *inst, float *out, uint8_t t);
bool rn8209_get_combined_active_energy_by_tariff(const rn8209_t *inst, float *out, uint8_t t);
/* the next three have no state check; the quadrant one reads the quadrant in force
 * (inst->quadrant) and returns false when that is not 0-3 */
bool rn8209_get_combined_reactive_energy_1_by_tariff(const rn8209_t *inst, float *out, uint8_t t);
bool rn8209_get_combined_reactive_energy_2_by_tariff(const rn8209_t *inst, float *out, uint8_t t);
bool rn8209_get_quadrant_reactive_energy_by_tariff(const rn8209_t *inst, float *out, uint8_t t);

/* BCD by tariff: as BCD, from block t (0 all tariffs, 1-4 a tariff) */
bool rn8209_get_forward_active_energy_by_tariff_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                    uint8_t t, int32_t p);
bool rn8209_get_reverse_active_energy_by_tariff_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                    uint8_t t, int32_t p);
bool rn8209_get_combined_active_energy_by_tariff_bcd(const rn8209_t *inst, uint8_t *out, uint8_t n,
                                                     uint8_t t, int32_t p);
bool rn8209_get_combined_reactive_energy_1_by_tariff_bcd(const rn8209_t *inst, uint8_t *out,
                                                         uint8_t n, uint8_t t, int32_t p);
bool rn8209_get_combined_reactive_energy_2_by_tariff_bcd(const rn8209_t *inst, uint8_t *out,
                                                         uint8_t n, uint8_t t, int32_t p);
bool rn8209_get_quadrant_reactive_energy_by_tariff_bcd(const rn8209_t *inst, uint8_t *out,
                                                       uint8_t t, uint8_t quadrant, uint8_t n,
                                                       int32_t p);

/* combination words (inst->tagged_words): selector 1 active, 2 reactive 1, 3 reactive 2. No
 * traffic, no pause; false, nothing touched, for a null pointer or a state other than
 * CALIBRATING or READY. */
/* True with the selected word in *out; a selector other than 1-3 leaves *out untouched, still true.
 */
bool rn8209_get_tagged_words(const rn8209_t *inst, uint8_t *out, uint8_t selector);
/* True with value stored as the selected word; a selector other than 1-3 stores nothing, still
 * true. The words steer the combined energy steps; they live in the instance only, not in flash. */
bool rn8209_set_tagged_words(rn8209_t *inst, uint8_t value, uint8_t selector);
/* The selected word as n bytes (1-4) of packed BCD; false for a selector other than 1-3 or a bad
 * n. */
bool rn8209_get_tagged_words_bcd(const rn8209_t *inst, uint8_t *out, uint8_t selector, uint8_t n);

/* ---- Calibration (physical arguments in ten-thousandths of their unit) ---- */

/* A calibration: rn8209_calibration_init, the configuration calibration, the procedures below
 * per channel under the reference load they name, rn8209_calibration_finish, then rn8209_init.
 * Every calibration call first clears the instance's refusal record
 * (rn8209_calibration_last_error). A procedure programs its register to 0, measures, programs the
 * correction and records it in params; false, with the correction not programmed, on a failed
 * register access or a refusal. Each calibration register write is followed by a 700 ms pause, and
 * samples are 350 ms apart (RMS offsets: 6 samples, power offsets: 20), plus the serial link's time
 * per frame. */

/* Enters state CALIBRATING, erases every flash sector the driver uses (parameter block, bitmaps,
 * records: the energy is lost), clears params and writes 0 to each calibration register. False,
 * before anything is erased, for a null instance or a flash geometry without a record slot. */
bool rn8209_calibration_init(rn8209_t *inst);
/* Seals params into both flash copies of the parameter block, programs the calibration registers,
 * writes a fresh record into slot 0, waits for the chip's checksum and loads the counters; true
 * and state IDLE (run rn8209_init next), or false (state REG_ERROR after a register fault). The
 * checksum wait reads five times back to back; while the chip still computes it after that (it
 * takes the chip about 300 ms after a changed register, which five reads on a fast link do not
 * cover), it reads on as start-up does, up to ten times 350 ms apart. */
bool rn8209_calibration_finish(rn8209_t *inst);
/* In state CALIBRATING: puts a parameter block kept from before the calibration (a copy of params
 * taken before rn8209_calibration_init) back into params, so that rn8209_calibration_finish
 * stores it and programs the chip with it: how an aborted calibration keeps the calibration in
 * force. Neither chip nor flash is touched. False, nothing changed, in another state or for a
 * null pointer. */
bool rn8209_calibration_restore_params(rn8209_t *inst, const rn8209_param_block_t *block);
bool rn8209_calibration_one_phase_config_param(rn8209_t *inst, uint32_t current_rating,
                                               uint32_t pulses_per_kwh);
/* The current RMS offset of a channel ("effective value": the RMS value), run with no current
 * flowing; the configuration calibration runs it for both channels. */
bool rn8209_calibration_one_phase_effective_value(rn8209_t *inst, uint8_t channel);
bool rn8209_calibration_one_phase_active_power_gain(rn8209_t *inst, uint8_t channel,
                                                    uint32_t voltage_ref, uint32_t current_ref);
bool rn8209_calibration_one_phase_voltage_current_conversion_coefficient(rn8209_t *inst,
                                                                         uint8_t channel,
                                                                         uint32_t voltage_ref,
                                                                         uint32_t current_ref);
bool rn8209_calibration_one_phase_active_power_phase(rn8209_t *inst, uint8_t channel,
                                                     uint32_t power_ref);
bool rn8209_calibration_one_phase_reactive_power_phase(rn8209_t *inst, uint8_t channel,
                                                       uint32_t reactive_power_ref);
bool rn8209_calibration_one_phase_active_power_offset(rn8209_t *inst, uint8_t channel,
                                                      uint32_t power_ref);
bool rn8209_calibration_one_phase_reactive_power_offset(rn8209_t *inst, uint8_t channel,
                                                        uint32_t reactive_power_ref);

/* As rn8209_calibration_one_phase_config_param, with the starting current chosen instead of
 * 0.4 % of the rated current: both start thresholds become 80 % of the power at
 * `starting_current` (ten-thousandths of an ampere) and 220 V, in units of 256 power-register
 * counts. For class 0.2S, which starts at 0.1 % In, pass a thousandth of the rated current (50
 * for 5 A). A starting current of 0, or one whose threshold does not fit 1 to 0xFFFF, returns
 * false before anything is written. Blocks like rn8209_calibration_one_phase_config_param: 9.1 s of
 * pauses (three settled writes and two RMS offset calibrations) plus the serial link's time per
 * frame. */
bool rn8209_calibration_one_phase_config_param_with_starting_current(rn8209_t *inst,
                                                                     uint32_t current_rating,
                                                                     uint32_t pulses_per_kwh,
                                                                     uint32_t starting_current);
/* As rn8209_calibration_one_phase_effective_value, with the offset worked out from the average
 * of `samples` readings (6 to 255) instead of six: the reading noise of the average, and with it
 * the current shown at low load and at none, shrinks with the square root of the count (30
 * readings: 2.2 times less than six). Blocks 1.4 s plus 350 ms per reading, plus the serial
 * link's time per frame. Fewer than six readings return false before anything is sent. */
bool rn8209_calibration_one_phase_effective_value_averaged(rn8209_t *inst, uint8_t channel,
                                                           uint8_t samples);

/* ---- Calibration: refusals ----
 *
 * A procedure never programs a value its register cannot hold: when the computed correction,
 * threshold or pulse constant lies outside the register's range it returns false, writes no
 * value (a first-pass procedure leaves the 0 it measured with; a refine leaves the correction in
 * place), records nothing in params, and keeps what it needed here. The driver does not log;
 * the embedding system reads the record and logs it. */

/* Copies the refusal of the most recent calibration call on this instance into *error and
 * returns true. Returns false, *error untouched, when that call refused no value: it succeeded,
 * or failed for another reason (a register access, an argument, the state), or for a null
 * pointer. Every calibration call clears the record when it starts. */
bool rn8209_calibration_last_error(const rn8209_t *inst, rn8209_calibration_error_t *error);

/* ---- Calibration: the second pass ----
 *
 * One pass cannot separate a large power offset from a phase error: the phase is measured while
 * the offset is still uncorrected. A test bench therefore runs the phase and offset steps a second
 * time. Each refine takes the same channel, reference and load as its first-pass procedure,
 * measures with the correction in place (the register is not cleared first) and programs the
 * correction in place plus what the measurement still asks for, recorded in params as usual.
 * Order of a second pass: active phase, active offset, reactive offset, reactive phase.
 *
 * What they need:
 * - state RN8209_STATE_CALIBRATING (inside an open calibration, after the configuration
 *   calibration and the first pass of the same procedure) or RN8209_STATE_READY (a calibrated
 *   chip after a successful rn8209_init); any other state returns false with nothing sent;
 * - a power coefficient in params (set by the configuration calibration or loaded by start-up);
 * - the load of the first-pass procedure applied to the meter.
 * Inside a calibration, rn8209_calibration_finish stores the refined block as usual. On a ready
 * chip each refine, after its write, waits for the chip's register checksum (up to ten reads 350
 * ms apart) and keeps it as the reference of rn8209_check_checksum (a failed wait: state
 * RN8209_STATE_REG_ERROR, false); the flash is not touched, so call
 * rn8209_calibration_store_params to keep the refined corrections over a restart.
 * A null instance, a reference of 0 or a failed register access returns false; a correction
 * outside the register's range returns false with the register unchanged (see the refusals).
 * Blocking: the phase refines pause 6 x 350 ms + 700 ms (2.8 s), the offset refines 20 x 350 ms
 * + 700 ms (7.7 s); on a ready chip the checksum wait adds up to 3.15 s; the serial link adds its
 * own time per frame (100 ms on the module's link: about 15 frames for a phase refine, 30 for an
 * offset refine). */
bool rn8209_calibration_refine_active_power_phase(rn8209_t *inst, uint8_t channel,
                                                  uint32_t power_ref);
bool rn8209_calibration_refine_reactive_power_phase(rn8209_t *inst, uint8_t channel,
                                                    uint32_t reactive_power_ref);
bool rn8209_calibration_refine_active_power_offset(rn8209_t *inst, uint8_t channel,
                                                   uint32_t power_ref);
bool rn8209_calibration_refine_reactive_power_offset(rn8209_t *inst, uint8_t channel,
                                                     uint32_t reactive_power_ref);

/* Seals params (signature and check byte) and rewrites both flash copies of the parameter block:
 * copy A at address 0, then copy B two sectors on, each erased, written and read back. Pulse-count
 * records and chip registers are not touched. For corrections refined on a ready chip (inside a
 * calibration rn8209_calibration_finish stores the block). Stops at the first copy that fails,
 * so the other still holds a sealed block for start-up to repair from: false. Needs state
 * RN8209_STATE_READY or RN8209_STATE_CALIBRATING; blocks for two sector erases and writes. */
bool rn8209_calibration_store_params(rn8209_t *inst);

#ifdef __cplusplus
}
#endif

#endif
