/* BCD conversion, byte, text and address encodings, logging and the crash report. */
#ifndef RN8209_PU_UTIL_H
#define RN8209_PU_UTIL_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- BCD ---- */
/* Pure conversions: nothing is refused, nothing blocks or allocates. */

/* Tens digit in the high half-byte, units in the low; above 99 the low 8 bits of
 * (value / 10) * 16 + value % 10 (100 gives 0xA0). */
uint8_t hex_to_bcd8(uint8_t value);
/* High half-byte * 10 + low half-byte; half-bytes above 9 count with their value (0x1F: 25). */
uint8_t bcd_to_hex8(uint8_t bcd);
/* The four lowest decimal digits as BCD (12345 gives 0x2345). */
uint16_t hex_to_bcd16(uint16_t value);
/* The four half-bytes read as decimal digits, most significant first (0xFFFF gives 16665). */
uint16_t bcd_to_hex16(uint16_t bcd);
/* The eight lowest decimal digits as BCD (4294967295 gives 0x94967295). */
uint32_t hex_to_bcd32(uint32_t value);
/* The eight half-bytes read as decimal digits (0xFFFFFFFF gives 166666665). */
uint32_t bcd_to_hex32(uint32_t bcd);
/* value as n (1 to 4) bytes of packed BCD, least significant pair of digits first.
 * 1 on success; 0 for a bad n or a value too large (the n bytes are then zero). */
int pu_convert_to_bcd(uint32_t value, uint8_t *out, int32_t n);

/* ---- Owned byte buffers and encodings ---- */

typedef struct {
    uint64_t size; /* bytes the record stands for */
    uint8_t *data; /* tracked block of the producing operation */
} pu_data_t;

typedef struct {
    uint8_t *buf;
    uint32_t capacity;
    uint32_t position;  /* never above capacity */
    uint32_t requested; /* lengths of all writes attempted while writable */
    uint32_t writable;  /* 0 refuses every write */
} pu_stream_t;

#define PU_LITTLE_ENDIAN 0
#define PU_BIG_ENDIAN 1

/* A pu_data_t * that a function returns is the caller's: a new tracked record with tracked bytes,
 * released with pu_data_free. Null means refused or out of memory. None of these block. */

/* The 32-bit word held in bytes[0..3], least significant byte first. */
uint32_t pu_get_le32(const uint8_t *bytes);
/* Stores value into bytes[0..3], least significant byte first. */
void pu_put_le32(uint8_t *bytes, uint32_t value);
/* Reverses the bytes in place; nothing for null bytes or a length below 2. */
void pu_reverse_byte_array(uint8_t *bytes, uint64_t length);
/* pu_reverse_byte_array when endian is not PU_LITTLE_ENDIAN (converts to or from big-endian). */
void pu_reverse_byte_array_by_endian(uint8_t *bytes, uint16_t length, int endian);
/* The target's byte order: always PU_LITTLE_ENDIAN. */
int pu_get_current_endian(void);
/* Prints nothing. */
void pu_print_endian_info(void);
/* Removes, in place, every white-space byte (0x09-0x0D, 0x20, 0xA0) of a writable, terminated
 * text, keeping the others in order. */
void pu_remove_spaces(char *text);
/* The Base64 text of length bytes, zero-terminated (size without the zero). */
pu_data_t *pu_base64_encode(const uint8_t *bytes, uint16_t length);
/* The bytes of a zero-terminated Base64 text; null for an empty text or a length that is not a
 * multiple of 4 (other characters are not checked). */
pu_data_t *pu_base64_decode(const char *text);
/* Upper-case hex text of the record's bytes, two characters a byte. */
pu_data_t *pu_byte_array_to_hex_string(const pu_data_t *bytes);
/* Bytes from the zero-terminated hex text in text->data (size is not read): null for an odd or
 * empty text; a pair that does not scan gives 0. */
pu_data_t *pu_hex_string_to_byte_array(const pu_data_t *text);
/* Dotted text of an IPv4 address (first octet most significant) in a static buffer that the next
 * call overwrites: not for two threads. */
const char *pu_inet_ntoa(uint32_t address);
/* Up to four "%d." parts of a terminated text as an address; unread parts count 0, no range check
 * (a part above 255 spills into its neighbour). */
uint32_t pu_inet_aton(const char *text);
/* 1 when every byte is 0 (also for length 0), else 0. */
int check_memory_is_zero(const uint8_t *bytes, uint16_t length);
/* Releases the record's bytes and the record; nothing for null. */
void pu_data_free(pu_data_t *data);
/* Releases the bytes of a record the caller keeps. */
void pu_data_t_free(pu_data_t data);
/* destination takes source's size and bytes; the source record is released. */
void pu_data_move(pu_data_t *destination, pu_data_t *source);
/* A new record holding a copy of the bytes; null also for size 0 or one above SIZE_MAX. */
pu_data_t *pu_data_copy(const pu_data_t *data);
/* pu_data_copy with the bytes reversed. */
pu_data_t *pu_data_reverse(const pu_data_t *data);
/* Prints nothing. */
void pu_data_dump(const pu_data_t *data);
/* buf + position; null for a null stream. */
uint8_t *pu_get_stream_position_pointer(pu_stream_t *stream);
/* Moves position forward by offset: 0, or -1 (position unchanged) past capacity or for null. */
int pu_seek_stream(pu_stream_t *stream, uint16_t offset);
/* Copies length bytes at position and advances it: length, or 0 (nothing written) for a null
 * stream or bytes, length 0, a stream not writable, or a write past capacity. Every attempt on a
 * writable stream adds length to requested. */
uint16_t pu_write_stream(pu_stream_t *stream, const uint8_t *bytes, uint16_t length);

/* ---- Logging and crash report ---- */

#define PU_LOG_DEBUG 0U
#define PU_LOG_INFO 1U
#define PU_LOG_WARN 2U
#define PU_LOG_ERROR 3U
#define PU_LOG_FATAL 4U

extern uint32_t g_log_level;
extern const char pu_log_file_name[128];
extern int64_t pu_log_file_fd;

/* Fault record left by an outside fault handler; 108 bytes, little-endian words. */
#define PU_BACKTRACE_MAGIC 0x54565A51U
typedef struct {
    uint32_t handler_words[6]; /* written by the fault handler, not read here */
    uint32_t lr;               /* return address at the fault */
    uint32_t pc;               /* faulting instruction */
    uint32_t handler_word;     /* written by the fault handler, not read here */
    uint32_t reason;           /* fault class code */
    uint32_t magic;            /* valid only when PU_BACKTRACE_MAGIC */
    char message[64];          /* zero-terminated text, empty when message[0] is 0 */
} pu_backtrace_context_t;

extern pu_backtrace_context_t g_backtrace_context;

/* Output goes to the kernel log (the stream arguments are ignored); nothing here allocates. */

/* Formats into a 256-byte buffer (longer text is cut at 255 characters) and logs it; returns the
 * length the whole text would have had. */
int32_t pu_vfprintf(void *stream, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
/* The variadic pu_vfprintf. */
int32_t pu_fprintf(void *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Does nothing; 0. */
int32_t pu_fflush(void *stream);
/* Writes an empty text (buffer[0] = 0) when buffer is not null and size above 0. */
void pu_get_log_time(char *buffer, int32_t size);
/* The level's name; "UNKNOWN" above PU_LOG_FATAL. A constant text. */
const char *pu_get_level_str(uint32_t level);
/* Sets g_log_level, the lowest level that is written (no check). */
void pu_set_log_level(uint32_t level);
/* g_log_level. */
uint32_t pu_get_log_level(void);
/* One coloured message at level (nothing below g_log_level); levels from PU_LOG_ERROR up name the
 * caller's file and line. Several kernel log writes, so other output may come between them. */
void pu_log_printf(uint32_t level, const char *file, int32_t line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* A levelled hex dump of count bytes, 16 a line, through one static line buffer: not for two
 * threads at once. */
void pu_log_hex(uint32_t level, const char *file, int32_t line, const uint8_t *bytes,
                uint64_t count);
/* Reports the fault in g_backtrace_context when its magic is intact and, unless its reason is 0,
 * wipes the record with 0xAA so that a fault is reported once; an invalid record is wiped silently.
 */
void pu_crash_info(void *stream);
/* Clears the message of g_backtrace_context; weak, a platform layer may replace it. */
void pu_stash_thread_info(void);

#ifdef __cplusplus
}
#endif

#endif
