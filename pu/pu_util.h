/* BCD conversion, byte, text and address encodings, logging and the crash report. */
#ifndef RN8209_PU_UTIL_H
#define RN8209_PU_UTIL_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- BCD ---- */

uint8_t hex_to_bcd8(uint8_t value);
uint8_t bcd_to_hex8(uint8_t bcd);
uint16_t hex_to_bcd16(uint16_t value);
uint16_t bcd_to_hex16(uint16_t bcd);
uint32_t hex_to_bcd32(uint32_t value);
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

void pu_reverse_byte_array(uint8_t *bytes, uint64_t length);
void pu_reverse_byte_array_by_endian(uint8_t *bytes, uint16_t length, int endian);
int pu_get_current_endian(void);
void pu_print_endian_info(void);
void pu_remove_spaces(char *text);
pu_data_t *pu_base64_encode(const uint8_t *bytes, uint16_t length);
pu_data_t *pu_base64_decode(const char *text);
pu_data_t *pu_byte_array_to_hex_string(const pu_data_t *bytes);
pu_data_t *pu_hex_string_to_byte_array(const pu_data_t *text);
const char *pu_inet_ntoa(uint32_t address);
uint32_t pu_inet_aton(const char *text);
int check_memory_is_zero(const uint8_t *bytes, uint16_t length);
void pu_data_free(pu_data_t *data);
void pu_data_t_free(pu_data_t data);
void pu_data_move(pu_data_t *destination, pu_data_t *source);
pu_data_t *pu_data_copy(const pu_data_t *data);
pu_data_t *pu_data_reverse(const pu_data_t *data);
void pu_data_dump(const pu_data_t *data);
uint8_t *pu_get_stream_position_pointer(pu_stream_t *stream);
int pu_seek_stream(pu_stream_t *stream, uint16_t offset);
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

int32_t pu_vfprintf(void *stream, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
int32_t pu_fprintf(void *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
int32_t pu_fflush(void *stream);
void pu_get_log_time(char *buffer, int32_t size);
const char *pu_get_level_str(uint32_t level);
void pu_set_log_level(uint32_t level);
uint32_t pu_get_log_level(void);
void pu_log_printf(uint32_t level, const char *file, int32_t line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void pu_log_hex(uint32_t level, const char *file, int32_t line, const uint8_t *bytes,
                uint64_t count);
void pu_crash_info(void *stream);
void pu_stash_thread_info(void);

#ifdef __cplusplus
}
#endif

#endif
