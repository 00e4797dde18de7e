// Stack traces through backtrace(3); symbols, files and lines through the compiler's
// libbacktrace where the build has it, otherwise through the dynamic symbol table.
#include "utility/core/zr_stack_trace.h"

#include "utility/core/zr_hooks.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <mutex>
#include <string>

#if defined(KORVANE_HAVE_LIBBACKTRACE)
#include <backtrace.h>
#endif

namespace {

// Captures raw return addresses cheaply and leaves the costly symbol lookup to the time of
// printing. A dump resolves each address, through libbacktrace if built in and then through
// dladdr, and formats one line per resolved address. Each line goes to the event log and, if
// given, to a stream and a writer. The constant caps a symbol's length, since demangled template
// names can grow very long.
constexpr size_t symbol_limit = 2000;

struct resolved {
    std::string file;
    std::string symbol;
    unsigned long line = 0;
};

// Names that are not mangled, such as those of C functions, make the demangler report failure and
// are returned unchanged. The demangler allocates its result with malloc, hence the free, which
// accepts NULL too.
std::string demangled(const char *name) {
    int status = 0;
    char *text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = (status == 0 && text != nullptr) ? text : name;
    free(text);
    if (result.size() > symbol_limit)
        result.resize(symbol_limit);
    return result;
}

#if defined(KORVANE_HAVE_LIBBACKTRACE)
// Built once and kept for the life of the process, because libbacktrace offers no way to free a
// state. The argument 1 declares use from several threads. A NULL state sends resolve on to
// dladdr.
backtrace_state *symbol_state() {
    static backtrace_state *state = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        state = backtrace_create_state(
            nullptr, 1, [](void *, const char *, int) {}, nullptr);
    });
    return state;
}

int on_pcinfo(void *data, uintptr_t, const char *file, int line, const char *function) {
    auto *out = static_cast<resolved *>(data);
    // Returning 0 lets libbacktrace go on to the next enclosing frame; a nonzero answer ends the
    // walk.
    if (function == nullptr)
        return 0;
    out->symbol = demangled(function);
    if (file != nullptr) {
        out->file = file;
        out->line = static_cast<unsigned long>(line);
    }
    return 1; // the innermost (possibly inlined) frame names the place
}

void on_syminfo(void *data, uintptr_t, const char *symbol, uintptr_t, uintptr_t) {
    if (symbol != nullptr)
        static_cast<resolved *>(data)->symbol = demangled(symbol);
}
#endif

// Tries the sources from richest to poorest, each only while the symbol is still empty. The step
// back by one byte matters when a call is the last instruction of a function: the return address
// then already belongs to whatever follows.
bool resolve(uint64_t address, resolved *out) {
    // A return address points past the call; the call itself is one byte earlier.
    uintptr_t pc = static_cast<uintptr_t>(address) - 1;
#if defined(KORVANE_HAVE_LIBBACKTRACE)
    if (backtrace_state *state = symbol_state()) {
        backtrace_pcinfo(
            state, pc, on_pcinfo, [](void *, const char *, int) {}, out);
        if (out->symbol.empty())
            backtrace_syminfo(
                state, pc, on_syminfo, [](void *, const char *, int) {}, out);
    }
#endif
    if (out->symbol.empty()) {
        Dl_info info;
        // dladdr can find the containing module and still have no symbol for the address, hence
        // the second test.
        if (dladdr(reinterpret_cast<void *>(pc), &info) != 0 && info.dli_sname != nullptr)
            out->symbol = demangled(info.dli_sname);
    }
    return !out->symbol.empty();
}

} // namespace

// Stores at most 32 addresses, so the outermost frames of a deeper stack are dropped. Entries from
// count onward are not written and must not be read.
void zr_stack_trace_capture(zr_stack_trace_t *trace) {
    if (trace == nullptr)
        return;
    void *frames[ZR_STACK_TRACE_DEPTH];
    int count = backtrace(frames, static_cast<int>(ZR_STACK_TRACE_DEPTH));
    if (count < 0)
        count = 0;
    for (int i = 0; i < count; ++i)
        trace->addresses[i] = reinterpret_cast<uintptr_t>(frames[i]);
    trace->count = static_cast<uint32_t>(count);
}

void zr_stack_trace_emit_line(uint32_t level, void *context, const char *format, va_list args,
                              FILE *stream, zr_stack_trace_writer_t writer) {
    // A va_list cannot be reused once a function has consumed it, so each destination gets its own
    // copy and the caller's args stays unconsumed.
    va_list copy;
    va_copy(copy, args);
    zr_hooks_event_log_v(level, nullptr, format, copy);
    va_end(copy);
    if (stream != nullptr) {
        va_copy(copy, args);
        vfprintf(stream, format, copy);
        va_end(copy);
        // Only the stream gets a newline; the event log and the writer receive the format without
        // one.
        fputc('\n', stream);
    }
    if (writer != nullptr) {
        va_copy(copy, args);
        writer(context, format, copy);
        va_end(copy);
    }
}

namespace {
// Declared apart from the definition to carry the format check: format is the fifth parameter and
// its arguments begin at the sixth.
void emit(uint32_t level, void *context, FILE *stream, zr_stack_trace_writer_t writer,
          const char *format, ...) ZR_PRINTF(5, 6);
void emit(uint32_t level, void *context, FILE *stream, zr_stack_trace_writer_t writer,
          const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_stack_trace_emit_line(level, context, format, args, stream, writer);
    va_end(args);
}
} // namespace

void stacktrace_dmp(zr_stack_trace_writer_t writer, void *context, const zr_stack_trace_t *trace,
                    FILE *stream, uint32_t level) {
    if (trace == nullptr)
        return;
    // Clamped so that a damaged or uninitialised count cannot lead past the array.
    uint32_t count = trace->count < ZR_STACK_TRACE_DEPTH ? trace->count : ZR_STACK_TRACE_DEPTH;
    for (uint32_t i = 0; i < count; ++i) {
        // Fresh for each address, so a file or line from the previous frame cannot leak into this
        // one.
        resolved where;
        if (!resolve(trace->addresses[i], &where))
            continue;
        // The number is the frame's position, not a count of printed lines: if the second address
        // does not resolve, the output goes from 1 to 3.
        emit(level, context, stream, writer, "stacktrace_dmp(%u): %s(%s) line: %lu", i + 1,
             where.file.empty() ? "??" : where.file.c_str(), where.symbol.c_str(), where.line);
    }
}

// Reaches the event log only, as it passes neither stream nor writer.
void zr_stack_trace_dump(const zr_stack_trace_t *trace, uint32_t level) {
    stacktrace_dmp(nullptr, nullptr, trace, nullptr, level);
}

void zr_stack_trace_dump_to_log(const zr_stack_trace_t *trace, zr_stack_trace_writer_t writer,
                                void *context) {
    stacktrace_dmp(writer, context, trace, nullptr, ZR_EVENT_LEVEL_DEBUG);
}
