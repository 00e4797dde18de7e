// The engine's program parameters (product name, edition, version, release date, revision),
// applied once for the whole process, and the small process-wide services that rest on them:
// version texts and banners, run-time and memory reports, the quiet level, and the argument
// checks and range helpers the engine shares.
#pragma once

#include "utility/core/zr_datetime.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <atomic>
#include <cstdint>

struct zr_o_stream_t;

inline constexpr uint32_t VD_PARAM_HEAD = 0xD74D28C0;
inline constexpr uint32_t VD_PARAM_TAIL = 0xB04E4205;
inline constexpr uint32_t VD_PARAM_TEXT_SIZE = 100; // of the version texts

// Texts are the caller's; apply copies them.
struct vd_param_t {
    uint32_t head_guard;
    uint32_t flag;
    uint32_t number;
    const char *extra_file_name;
    const char *product_name; // event source of the engine's system-log entries
    const char *short_name;   // event source of assertion, memory-handler and leak events
    const char *server_word;
    const char *server_word_capitalised;
    uint32_t version; // packed: branch, major, minor, build
    const char *revision;
    zr_datetime_t release_date;
    const char *build_name;
    const char *edition;
    uint32_t limit;
    uint32_t version_separator; // one character
    const char *bom_name;
    uint32_t tail_guard;
};

vd_param_t *vd_param_initialise(vd_param_t *param);
vd_param_t *vd_param_fill_defaults(vd_param_t *param);
// Copies the record into the process-wide parameters, once; a NULL record, one with wrong guard
// words, or any record after the first is ignored. Registers the program texts the utility
// library reads (event sources, server word, program name, version separator).
void vd_param_apply(const vd_param_t *param);
bool vd_param_is_applied();
// The process-wide parameters: every text is set (never NULL) once applied; before, all zero.
const vd_param_t *vd_param_current();
void vd_param_check();

// The engine's 120 record types, by head guard word, in the utility library's object table.
void vd_register_object_types();
// The rows of the type table, and row i's name and word (0: not registered by this build).
uint32_t vd_object_type_count();
const char *vd_object_type_name(uint32_t i, uint32_t *guard);

// Console quiet level: while not 0 the banner and the reports print nothing.
extern std::atomic<uint32_t> vd_quiet_level;

// Into buffers of VD_PARAM_TEXT_SIZE bytes.
const char *vd_format_program_version(char *buffer);
const char *vd_format_version(uint32_t version, zr_datetime_t release_date, uint32_t revision,
                              char *buffer);
uint32_t vd_get_program_revision();
void vd_print_version_banner(zr_o_stream_t *stream, bool underline);

struct vd_run_timer_t {
    zr_dt_tv_t start;
    uint64_t counter; // microseconds of the monotonic clock
};
void vd_run_timer_start(vd_run_timer_t *timer);
void vd_print_run_time_report(zr_o_stream_t *stream, uint32_t *warnings,
                              const vd_run_timer_t *timer);
void vd_print_memory_report(zr_o_stream_t *stream);

// Index cache modes.
inline constexpr uint32_t VD_INDEX_CACHE_DISK = 0;
inline constexpr uint32_t VD_INDEX_CACHE_HYBRID = 1;
inline constexpr uint32_t VD_INDEX_CACHE_MEMORY = 2;
inline constexpr uint32_t VD_INDEX_CACHE_COMPACT = 3;
inline constexpr uint32_t VD_INDEX_CACHE_EXTENDED = 4;
void vd_print_index_cache_mode(zr_o_stream_t *stream, uint32_t mode);

// Code 10017 when the process has been told to terminate.
zr_errstack_t *vd_check_cancel(zr_log_t *log);
// Code 8 unless a multiple of 512 from 512 to 262,144.
zr_errstack_t *vd_check_block_size(int64_t value);

// Adds the value modulo 2^16 to each whole 16-bit word of the buffer (machine order).
void vd_munge_buffer(void *buffer, uint32_t length, uint16_t value);

struct vd_range_t {
    uint64_t start;
    uint64_t length;
};
// 1 with the smallest range covering both when they overlap or lie at most gap apart; else 0
// with range a.
int vd_range_merge(vd_range_t a, vd_range_t b, uint64_t gap, vd_range_t *merged);
const uint8_t *vd_pointer_add_clamped(const uint8_t *base, uint64_t offset, const uint8_t *end);
int vd_compare_u32(const void *a, const void *b);
