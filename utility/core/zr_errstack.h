// Error stacks: the one way the utility library and the engine report failure. A stack holds a
// code and up to 20 lines of at most 255 characters, in 256-byte frames of an area set aside at
// start, so that a failure can be reported when ordinary memory is exhausted. Lines past the
// twentieth are dropped; an exhausted area answers a shared fallback stack.
#pragma once

#include "utility/core/zr_check.h"

#include <cstdarg>
#include <cstdint>

inline constexpr uint32_t ZR_ERRSTACK_HEAD = 0xBBF97D80;
inline constexpr uint32_t ZR_ERRSTACK_TAIL = 0xC72B193F;
inline constexpr uint32_t ZR_ERRSTACK_MAX_LINES = 20;
inline constexpr uint32_t ZR_ERRSTACK_FRAME_SIZE = 256;
inline constexpr uint32_t ZR_ERRSTACK_AREA_FRAMES = 81920; // 20 MiB
inline constexpr uint32_t ZR_ERRSTACK_NO_CODE = 0xFFFFFFFF;
inline constexpr uint32_t ZR_ERRSTACK_TEXT_SIZE = 5180;

// Text layouts: 1 newest first, indented, for people; 2 oldest first joined by "\n-\n", the wire
// form and the only one that reads back; 3 newest first on one line, for logs; 4 as 1 without
// the final line feed.
inline constexpr uint32_t ZR_ERRSTACK_LAYOUT_PEOPLE = 1;
inline constexpr uint32_t ZR_ERRSTACK_LAYOUT_WIRE = 2;
inline constexpr uint32_t ZR_ERRSTACK_LAYOUT_LOG = 3;
inline constexpr uint32_t ZR_ERRSTACK_LAYOUT_PEOPLE_BARE = 4;

struct zr_errstack_t {
    uint32_t head_guard;
    uint32_t code;
    uint32_t depth;
    char *lines[ZR_ERRSTACK_MAX_LINES]; // oldest first; each a frame
    char *text;                         // text cache, from the general allocator
    uint32_t tail_guard;
};

// The package. zr_errstack_initialise takes the 20 MiB area; the sized form lets tests shrink
// it. The first stack made before a start starts the package with the full area.
void zr_errstack_initialise();
void zr_errstack_initialise_frames(uint32_t frames);
void zr_errstack_finalise();
// True while the package runs, however it was started.
bool zr_errstack_is_initialised();
// Frames in use and the high-water mark (90% of the area), for diagnostics and tests.
uint32_t zr_errstack_frames_taken();
uint32_t zr_errstack_high_water_mark();
// The stack answered when no frame is left: code 10008 and the lines "Internal reference
// #5E7A0B13." and "Error stack memory exhausted."; destroying it does nothing and lines added to
// it are dropped.
zr_errstack_t *zr_errstack_fallback();

zr_errstack_t *zr_errstack_create(uint32_t code, const char *format, ...) ZR_PRINTF(2, 3);
zr_errstack_t *zr_errstack_create_v(uint32_t code, const char *format, va_list args);
zr_errstack_t *zr_errstack_push(zr_errstack_t *stack, uint32_t code, const char *format, ...)
    ZR_PRINTF(3, 4);
// The new line's text ("" when the line was dropped).
const char *zr_errstack_add(zr_errstack_t *stack, const char *format, ...) ZR_PRINTF(2, 3);
const char *zr_errstack_add_v(zr_errstack_t *stack, const char *format, va_list args);
zr_errstack_t *zr_errstack_create_os(int os_error, const char *format, ...) ZR_PRINTF(2, 3);
zr_errstack_t *zr_errstack_create_os_v(int os_error, const char *format, va_list args);
zr_errstack_t *zr_errstack_create_last_error(const char *format, ...) ZR_PRINTF(1, 2);
zr_errstack_t *zr_errstack_create_socket_error(const char *format, ...) ZR_PRINTF(1, 2);
zr_errstack_t *zr_errstack_create_os_reference(const char *reference);
void zr_errstack_destroy(zr_errstack_t *stack);
uint32_t zr_errstack_get_code(const zr_errstack_t *stack);
uint32_t zr_errstack_set_code(zr_errstack_t *stack, uint32_t code);
uint32_t zr_errstack_get_depth(const zr_errstack_t *stack);
// Line i, 0 the oldest.
const char *zr_errstack_get_line(const zr_errstack_t *stack, uint32_t i);
zr_errstack_t *zr_errstack_keep_first(zr_errstack_t *first, zr_errstack_t *second);
zr_errstack_t *zr_errstack_keep_first_except(zr_errstack_t *first, zr_errstack_t *second,
                                             uint32_t code);
// Valid until the next text request on the stack or its destruction; never fails ("" for a
// layout outside 1 to 4).
const char *zr_errstack_get_text(zr_errstack_t *stack, uint32_t layout);
void zr_errstack_format_text(const zr_errstack_t *stack, char *buffer, uint32_t size,
                             uint32_t *length, uint32_t layout);
// Rebuilds a stack from layout 2 (code ZR_ERRSTACK_NO_CODE); text from a peer may hold any
// number of pieces: the first twenty become lines.
zr_errstack_t *zr_errstack_from_text(uint32_t layout, const char *text);
void zr_errstack_print(zr_errstack_t *stack);
// Codes below 10000 are errors, from 10000 (and no code) severe.
bool zr_errstack_is_severe(const zr_errstack_t *stack);
// The stack as reports show it: "E: %s" for an error, "S: %s" for a severe one, with the
// layout-1 text; in the text cache like zr_errstack_get_text.
const char *zr_errstack_get_report(zr_errstack_t *stack);
bool zr_errstack_equal(const zr_errstack_t *a, const zr_errstack_t *b);
zr_errstack_t *zr_errstack_copy(const zr_errstack_t *stack);
void zr_errstack_check(const zr_errstack_t *stack);
void zr_errstack_ot_check(const void *stack, char *report);
bool es_leak_dump();

// Operating-system errors (errno values on this platform).
uint32_t zr_os_error_to_code(int os_error);
// A thread-local text, valid until the thread's next call.
const char *zr_os_error_text(int os_error);
void zr_os_clear_error();
void zr_socket_clear_error();
