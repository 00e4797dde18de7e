// Capture and printing of the calling thread's return addresses, for diagnostics in logs and
// assertion reports.
#pragma once

#include "utility/core/zr_check.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

inline constexpr uint32_t ZR_STACK_TRACE_DEPTH = 32;

// Native return addresses, innermost first.
struct zr_stack_trace_t {
    uint64_t addresses[ZR_STACK_TRACE_DEPTH];
    uint32_t count;
};

// A log's line writer: (context, format, argument list).
using zr_stack_trace_writer_t = void (*)(void *context, const char *format, va_list args);

void zr_stack_trace_capture(zr_stack_trace_t *trace);

// One line per address that resolves to a symbol: "stacktrace_dmp(%u): %s(%s) line: %lu" with
// the index from 1, the source file ("??" when unknown), the symbol and the line (0 when
// unknown). Each line goes to the event log at the level, to the stream and to the writer.
void stacktrace_dmp(zr_stack_trace_writer_t writer, void *context, const zr_stack_trace_t *trace,
                    FILE *stream, uint32_t level);
void zr_stack_trace_dump(const zr_stack_trace_t *trace, uint32_t level);
void zr_stack_trace_dump_to_log(const zr_stack_trace_t *trace, zr_stack_trace_writer_t writer,
                                void *context);
void zr_stack_trace_emit_line(uint32_t level, void *context, const char *format, va_list args,
                              FILE *stream, zr_stack_trace_writer_t writer);
