/*
 * The emulated RN8209 chip: register file, serial framing, measurement model, energy pulses over
 * chip time and injectable faults. Chip time is the kernel layer's clock (kernel_clock_ns), so in
 * tests that run the virtual clock the chip lives in virtual time.
 */
#ifndef RN8209_EMULATOR_H
#define RN8209_EMULATOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rn8209_emu rn8209_emu_t; /* opaque */

/* What the bench applies to the meter. */
typedef struct {
    double voltage;   /* V rms */
    double current_a; /* A rms, channel A */
    double current_b; /* A rms, channel B */
    double phi_deg;   /* angle by which the current lags the voltage; positive = inductive */
    double frequency; /* Hz */
} rn8209_emu_operating_point_t;

/* True front-end signal factors and injected imperfections. */
typedef struct {
    double vf;                       /* volts of voltage-channel signal at 220 V */
    double cf_a;                     /* volts of current-channel signal per ampere, channel A */
    double cf_b;                     /* the same, channel B */
    double phase_error_a_deg;        /* d_A */
    double phase_error_b_deg;        /* d_B */
    double reactive_phase_error_rad; /* d_Q */
    double power_offset_a;           /* p0_A, register counts */
    double power_offset_b;           /* p0_B */
    double reactive_offset;          /* q0 */
    double noise_floor_a;            /* n_A, RMS register counts */
    double noise_floor_b;            /* n_B */
    double reading_noise; /* amplitude of seeded noise on every reading, counts; 0 = off */
} rn8209_emu_front_end_t;

/* Faults; all off when zero. */
typedef struct {
    int absent;              /* no answer at all */
    double reply_loss_p;     /* probability that a reply is lost */
    double reply_bitflip_p;  /* probability that a reply has one bit flipped */
    int reply_cut;           /* replies lose this many trailing bytes */
    uint32_t reply_delay_ms; /* replies become readable this long after the command */
    int writes_ignored;      /* write frames do not take */
    int checksum_busy_stuck; /* METER_STATUS bit 16 never clears */
    double reset_at_s;       /* chip resets once at this chip time (seconds since
                                creation); 0 = never */
    double line_noise_p;     /* probability of a noise byte before each reply */
    uint32_t seed;           /* makes every random fault reproducible */
    uint32_t reply_split_ms; /* the second half of every reply follows this long after the first */
    double garbage_burst_p;  /* probability of a burst of 2-8 random bytes after a reply */
} rn8209_emu_faults_t;

/* Unless noted, the functions below take a null emulator (or a null record) as a call that does
 * nothing, never block, and allocate nothing; one emulator is used from one thread at a time. */

/* Nominal front end: vf 0.2, cf 0.001 on both channels, no imperfections. */
rn8209_emu_front_end_t rn8209_emu_nominal_front_end(void);

/* A chip after power-on (reset values, reset bits set), nominal front end, 220 V, no current,
 * 50 Hz. Null when memory runs out; the caller owns it and ends it with rn8209_emu_destroy. */
rn8209_emu_t *rn8209_emu_create(void);
/* Frees an emulator from rn8209_emu_create (detach it first if attached); null is allowed. */
void rn8209_emu_destroy(rn8209_emu_t *emu);

/* The setters below first bring the model up to kernel_clock_ns(), so energy until now counts
 * at the old settings. Applying an operating point or a front end releases every poked
 * computed register. */
void rn8209_emu_set_operating_point(rn8209_emu_t *emu, const rn8209_emu_operating_point_t *op);
/* Copies the operating point in force into *op. */
void rn8209_emu_get_operating_point(const rn8209_emu_t *emu, rn8209_emu_operating_point_t *op);
void rn8209_emu_set_front_end(rn8209_emu_t *emu, const rn8209_emu_front_end_t *fe);
/* Every call restarts the random faults and the reading noise from faults->seed; a changed
 * reset_at_s schedules its reset anew. */
void rn8209_emu_set_faults(rn8209_emu_t *emu, const rn8209_emu_faults_t *faults);
/* How long METER_STATUS reports its checksum busy after a write (default 300 ms of chip time). */
void rn8209_emu_set_checksum_busy_ms(rn8209_emu_t *emu, uint32_t ms);
/* Wire timing: at a baud rate above 0 every byte takes its bit times on the line in each
 * direction, 10 (start, 8 data, stop) or 11 with a parity bit (a command is taken when its last
 * byte is complete; reply bytes become readable one after the other). 0, the default, makes
 * bytes take no time. */
void rn8209_emu_set_baud(rn8209_emu_t *emu, uint32_t baud);

/* The parity bit of the chip's characters (none by default). */
typedef enum {
    RN8209_EMU_PARITY_NONE = 0,
    RN8209_EMU_PARITY_EVEN = 1,
    RN8209_EMU_PARITY_ODD = 2
} rn8209_emu_parity_t;
void rn8209_emu_set_parity(rn8209_emu_t *emu, rn8209_emu_parity_t parity);

/* Bytes from the driver, handed to the line at clock time now_ns (the model is brought up to
 * now_ns first); an absent chip drops them. Complete frames are served as their last byte
 * arrives: replies queue on the line, writes take effect as the chip's protection allows. */
void rn8209_emu_receive(rn8209_emu_t *emu, const uint8_t *bytes, size_t count, uint64_t now_ns);
/* Reply bytes readable at now_ns, up to max, oldest first; returns how many were taken. Bytes
 * not taken stay on the line for a later call, as on a real line. */
size_t rn8209_emu_transmit(rn8209_emu_t *emu, uint8_t *out, size_t max, uint64_t now_ns);
/* Clock time of the next thing the line will do by itself (a received byte complete, a reply
 * byte readable), or UINT64_MAX when nothing is pending. */
uint64_t rn8209_emu_next_event_ns(const rn8209_emu_t *emu);

/* Brings the model up to now_ns (energy integration, busy bit, scheduled reset). */
void rn8209_emu_advance(rn8209_emu_t *emu, uint64_t now_ns);

/* Register file, for tests and tools: the value as the chip would send it (no read side effects,
 * no reading noise) and a direct store that bypasses protection. Poking a computed register
 * (RMS, frequency, powers, METER_STATUS) pins that value until the operating point or the front
 * end changes or the chip resets; poking SYS_STATUS sets its write-enable and reset bits. Both
 * bring the model up to kernel_clock_ns() first; an address without a register peeks as 0 and
 * pokes nothing. */
uint32_t rn8209_emu_peek(rn8209_emu_t *emu, uint8_t address);
void rn8209_emu_poke(rn8209_emu_t *emu, uint8_t address, uint32_t value);
/* Power-on or reset frame: reset values, counters cleared, writes disabled, reset bits set. */
void rn8209_emu_reset(rn8209_emu_t *emu);

/* The exact true energy delivered since creation (kWh, kvarh; magnitudes integrated) and the
 * pulses the chip has emitted into its counters since creation (not wrapped), both brought up
 * to kernel_clock_ns() first. */
double rn8209_emu_true_active_energy_kwh(const rn8209_emu_t *emu);
double rn8209_emu_true_reactive_energy_kvarh(const rn8209_emu_t *emu);
uint64_t rn8209_emu_active_pulses(const rn8209_emu_t *emu);
uint64_t rn8209_emu_reactive_pulses(const rn8209_emu_t *emu);
/* Frames the chip acted on since creation: reads of an existing register, and writes and
 * commands with a valid checksum. 0 for a null emulator, as are the five above. */
uint64_t rn8209_emu_frames_served(const rn8209_emu_t *emu);

/* In-process transport: these two functions fit the driver's serial hooks and talk to the
 * emulator attached here (one at a time; null detaches), at chip time kernel_clock_ns(). The
 * write returns count, or 0 when no chip is attached or it is absent; the read returns up to
 * count bytes of the reply bytes readable now, 0 when none. Bytes not read stay on the line
 * (also across the next frame), as on a real UART. The attached emulator stays the caller's;
 * the link is module-wide, so one thread at a time. */
void rn8209_emu_attach(rn8209_emu_t *emu);
uint8_t rn8209_emu_serial_write(const uint8_t *buf, uint8_t count);
uint8_t rn8209_emu_serial_read(uint8_t *buf, uint8_t count);

/* Pseudo-terminal transport. Opens a pty pair with the emulator's end in raw mode; writes the
 * slave's path (for the serial link to open) into slave_path. Returns the master descriptor or a
 * negative error number. */
int rn8209_emu_pty_open(char *slave_path, size_t path_size);
/* Serves whatever the driver wrote to the pty and writes due reply bytes; never blocks. The
 * chip hears the port only while the port's line settings match its own, as on a wire: its
 * parity and, when it has wire timing, its baud rate (a pty always carries 8 data bits). Bytes
 * sent at other settings are lost, so a mismatch looks like a silent chip. The pty starts at
 * 9600 8N1. */
void rn8209_emu_pty_pump(rn8209_emu_t *emu, int master_fd);
/* Blocks until the driver writes to the pty, the line's next event comes due (see
 * rn8209_emu_next_event_ns) or wake_fd (ignored when negative) becomes readable, at most
 * timeout_ms (-1: no limit); the caller pumps next. Returns the poll result: > 0 a descriptor is
 * ready, 0 the time ran out, < 0 a negative error number (-EINTR on a signal). */
int rn8209_emu_pty_wait(const rn8209_emu_t *emu, int master_fd, int wake_fd, int timeout_ms);
/* Closes a pair opened by rn8209_emu_pty_open (the master and the emulator's slave end). */
void rn8209_emu_pty_close(int master_fd);

#ifdef __cplusplus
}
#endif

#endif
