// The frame of every vfst2_ call and the library state it guards.
#include "vfst/vfst2_frame.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_file_path.h"
#include "utility/core/zr_hash_table.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_raise.h"
#include "utility/core/zr_stack_trace.h"
#include "utility/core/zr_thread.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Size in bytes, final NUL included, of both the message work area and the stored assertion text,
// so each holds at most 16,383 characters.
constexpr uint32_t MESSAGE_AREA = 16384;
constexpr uint32_t NAME_SIZE = 128;
constexpr int32_t API_RANK = 0x7FFFFFFF;

// Initialised on first use by api_mutex_ready, not at load time. It guards initialised, the
// live-handle table and the writing of trace lines.
zr_mutex_t api_mutex;
uint32_t initialised = 0; // under the API mutex
// Once the assertion hook sets this, vfst2_api_enter refuses further calls until
// vfst2_clear_failed. It is atomic because the hook and vfst2_api_enter access it without the API
// mutex.
std::atomic<uint32_t> failed{0};
zr_hash_table_t *live_handles = nullptr;
std::atomic<uint32_t> handle_count{0};
char assertion_text[MESSAGE_AREA];
char application_name[NAME_SIZE] = "VFST_API";
std::atomic<vfst2_assertion_handler_t> host_handler{nullptr};
std::atomic<uint32_t> host_user_value{0};
std::atomic<vfst2_abort_t> abort_function{nullptr};

// Does nothing when the mutex is already valid, so every entry can call it. False means the
// initialisation was refused, and then the mutex must not be locked.
bool api_mutex_ready() {
    if (zr_mutex_is_valid(&api_mutex))
        return true;
    return zr_mutex_initialise(&api_mutex, "VFST_API", API_RANK) != 0;
}

// The table compares this number and never follows the pointer, so the address of an object
// already destroyed can still be looked up.
uint64_t key_of(const void *handle) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

void event(const char *format, ...) ZR_PRINTF(1, 2);
void event(const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_low_log_event_v(ZR_LOG_ASSERT, application_name, format, args);
    va_end(args);
}

} // namespace

void vfst2_lock_api() {
    zr_mutex_lock(&api_mutex);
}

void vfst2_unlock_api() {
    zr_mutex_unlock(&api_mutex);
}

// The caller must hold the API mutex, because initialised is a plain integer. failed alone could
// be read without it.
bool vfst2_is_running() {
    return initialised != 0 && failed.load() == 0;
}

void vfst2_set_initialised(bool on) {
    initialised = on ? 1 : 0;
}

// Clears the flag only; the stored assertion text and the registered handler stay as they are.
void vfst2_clear_failed() {
    failed.store(0);
}

// Formats on the stack first, then copies exactly the used length to the heap. With a NULL message
// nothing is formatted; otherwise *message is always overwritten, without freeing what it held.
void vfst2_report_error_v(char **message, const char *format, va_list args) {
    if (message == nullptr)
        return;
    char area[MESSAGE_AREA];
    int n = vsnprintf(area, sizeof area, format, args);
    // vsnprintf returns the length the full text would have had, not what fitted. A
    // 20,000-character text gives n = 20000 and is cut to 16,383; a formatting error (negative n)
    // gives an empty string.
    size_t length = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof area ? n : sizeof area - 1);
    // From the runtime heap, so that the host frees it with vfst2_free whatever the engine's
    // memory banks do meanwhile; no text when even that is refused.
    auto *text = static_cast<char *>(malloc(length + 1));
    if (text != nullptr) {
        memcpy(text, area, length);
        text[length] = '\0';
    }
    *message = text;
}

void vfst2_report_error(char **message, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfst2_report_error_v(message, format, args);
    va_end(args);
}

// Pairs with the malloc in vfst2_report_error_v. Unlike free, it answers NULL with an
// invalid-argument status.
extern "C" vfst2_status_t vfst2_free(char *text) {
    if (text == nullptr)
        return VFST2_INVALID_ARGUMENT;
    free(text);
    return VFST2_SUCCESS;
}

extern "C" vfst2_status_t vfst2_register_assertion_handler(vfst2_assertion_handler_t handler,
                                                           uint32_t user_value, uint32_t flags_low,
                                                           uint32_t flags_high) {
    if (flags_low != 0 || flags_high != 0)
        return VFST2_INVALID_ARGUMENT;
    vfst2_assertion_handler_t none = nullptr;
    // The exchange succeeds only while no handler is stored, so when two threads register at once
    // one gets VFST2_ALREADY_CALLED and the first handler stays.
    if (!host_handler.compare_exchange_strong(none, handler))
        return VFST2_ALREADY_CALLED;
    host_user_value.store(user_value);
    return VFST2_SUCCESS;
}

// The checks run in a fixed order: mutex, initialised, failed. A library that is both
// uninitialised and failed therefore answers VFST2_API_NOT_INITIALIZED. The API mutex is no longer
// held on return, so the caller must not hold it on entry.
vfst2_status_t vfst2_api_enter(const char *name, char **message) {
    if (!api_mutex_ready()) {
        vfst2_report_error(message, "%s() failed: Unable to initialize mutex.", name);
        return VFST2_GENERAL_ERROR;
    }
    vfst2_lock_api();
    // Copied under the lock so that the message is built after the unlock.
    uint32_t running = initialised;
    vfst2_unlock_api();
    if (running == 0) {
        vfst2_report_error(message, "%s() called when API uninitialized.", name);
        return VFST2_API_NOT_INITIALIZED;
    }
    if (failed.load() != 0) {
        vfst2_report_error(message,
                           "%s() called when a previous VFST API call caused an internal error or "
                           "assertion failure.",
                           name);
        return VFST2_PREVIOUS_INTERNAL_ERROR;
    }
    return VFST2_SUCCESS;
}

void vfst2_trace(const char *name, bool entering, vfst2_status_t status) {
    // The environment is read and the file opened and closed for each line, so nothing stays open
    // between calls. An unset variable or a name that fails the check turns tracing off.
    const char *path = getenv("VFST2_API_DEBUG_FILE");
    if (path == nullptr || !zr_file_path_is_printable_name(path))
        return;
    // Append mode puts each line at the current end of the file, even when several processes share
    // it. A new file is readable and writable by its owner only, and the descriptor is not
    // inherited across exec.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char line[512];
    int n;
    uint64_t now = zr_time_microseconds();
    if (entering)
        n = snprintf(line, sizeof line, "%" PRIu32 ":%" PRIu64 ":%s<-ENTER\n", zr_thread_self_id(),
                     now, name);
    else
        n = snprintf(line, sizeof line, "%" PRIu32 ":%" PRIu64 ":%s->RETURN:\"%s\"(0x%07X)\n",
                     zr_thread_self_id(), now, name, vfst2_status_name(status), status);
    if (n > 0) {
        // snprintf reports the untruncated length. For n = 600 only 511 bytes are in the buffer,
        // and writing n bytes would read past its end.
        size_t length = static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1;
        ssize_t written = write(fd, line, length);
        (void)written; // a trace line that cannot be written is skipped
    }
    close(fd);
}

// Conflicting combinations are tested before the allowed mask, so a forbidden pair gets its own
// text even when the call accepts neither flag. The first match decides the message.
vfst2_status_t vfst2_check_flags(const char *name, uint32_t flags_low, uint32_t flags_high,
                                 uint64_t allowed, char **message) {
    // The cast must come before the shift, since shifting a 32-bit value by 32 is undefined. High
    // 0x1 and low 0x2 give 0x100000002.
    uint64_t flags = static_cast<uint64_t>(flags_high) << 32 | flags_low;
    auto both = [flags](uint64_t a, uint64_t b) { return (flags & a) != 0 && (flags & b) != 0; };
    const char *text = nullptr;
    if (both(VFST2_FLAG_COLOCATED, VFST2_FLAG_VNP))
        text = "VFST2_FLAG_COLOCATED and VFST2_FLAG_VNP can not be specified together.";
    else if (both(VFST2_FLAG_BACKGROUND, VFST2_FLAG_FOREGROUND))
        text = "VFST2_FLAG_FOREGROUND and VFST2_FLAG_BACKGROUND can not be specified together.";
    else if (both(VFST2_FLAG_VNP, VFST2_FLAG_SKIP_DEDUPLICATION))
        text = "VFST2_FLAG_VNP and VFST2_FLAG_SKIP_DEDUPLICATION can not be specified together.";
    else if ((flags & VFST2_FLAG_FILTER_RANDOM) != 0 && (flags & VFST2_FLAG_FILTER_METADATA) == 0)
        text = "VFST2_FLAG_FILTER_RANDOM must be specified with VFST2_FLAG_FILTER_METADATA.";
    if (text != nullptr) {
        vfst2_report_error(message, "%s() failed: %s", name, text);
        return VFST2_INVALID_ARGUMENT;
    }
    // Only the offending bits are reported: flags 0x7 with allowed 0x5 leave 0x2, printed as
    // 0x00000002.
    if ((flags & ~allowed) != 0) {
        vfst2_report_error(message, "%s() failed: Invalid flag encountered '0x%08llX'.", name,
                           static_cast<unsigned long long>(flags & ~allowed));
        return VFST2_INVALID_ARGUMENT;
    }
    return VFST2_SUCCESS;
}

vfst2_status_t vfst2_check_not_null(const char *name, const void *pointer, const char *parameter,
                                    char **message) {
    if (pointer != nullptr)
        return VFST2_SUCCESS;
    vfst2_report_error(message, "%s() failed: Parameter \"%s\" is NULL.", name, parameter);
    return VFST2_INVALID_ARGUMENT;
}

// Takes ownership of the stack. Code and text are both used before the stack is destroyed, so the
// caller must not touch it afterwards. A NULL stack means success and sets *message to NULL.
vfst2_status_t vfst2_errstack_to_status(zr_errstack_t *error, const char *name, char **message) {
    if (error == nullptr) {
        if (message != nullptr)
            *message = nullptr;
        return VFST2_SUCCESS;
    }
    vfst2_status_t status = vfst2_internal_to_status(zr_errstack_get_code(error));
    vfst2_report_error(message, "%s() failed: %s", name,
                       zr_errstack_get_text(error, ZR_ERRSTACK_LAYOUT_PEOPLE));
    zr_errstack_destroy(error);
    return status;
}

// Out of memory gets a fixed text and its own status, ignoring the raise's text. Every other code
// becomes an internal error, with an empty text when none was given.
vfst2_status_t vfst2_raised(const char *name, char **message, uint32_t code, const char *text) {
    if (code == ZR_RAISE_OUT_OF_MEMORY_CODE) {
        vfst2_report_error(message, "%s() failed: Out of memory.", name);
        return VFST2_OUT_OF_MEMORY;
    }
    vfst2_report_error(message, "%s() failed: %s", name, text != nullptr ? text : "");
    return VFST2_INTERNAL_ERROR;
}

// A refused call returns before the trace, so it leaves neither an enter nor a return line. The
// lock is taken afresh because vfst2_api_enter has released it.
vfst2_status_t vfst2_frame_enter(const char *name, char **message) {
    vfst2_status_t status = vfst2_api_enter(name, message);
    if (status != VFST2_SUCCESS)
        return status;
    vfst2_lock_api();
    vfst2_trace(name, true, 0);
    vfst2_unlock_api();
    return VFST2_SUCCESS;
}

vfst2_status_t vfst2_frame_leave(const char *name, vfst2_status_t status) {
    vfst2_lock_api();
    // An assertion during the call, or in another thread meanwhile, replaces even a successful
    // status. It is applied before the trace so that the file shows what the caller receives.
    if (failed.load() != 0)
        status = VFST2_INTERNAL_ERROR;
    vfst2_trace(name, false, status);
    vfst2_unlock_api();
    return status;
}

vfst2_exception_context::vfst2_exception_context() {
    zr_exception_state_t *before = zr_thread_get_exception_state();
    zr_thread_attach_exception_state();
    // True only if the attach changed the thread's state. In a nested call that finds the same
    // state before and after, the destructor leaves it for the outer call to detach.
    attached_ = zr_thread_get_exception_state() != before;
}

vfst2_exception_context::~vfst2_exception_context() {
    if (attached_)
        zr_thread_detach_exception_state();
}

bool vfst2_handle_table_create() {
    live_handles = zr_hash_table_create(32, sizeof(uint64_t), sizeof(uint64_t));
    return live_handles != nullptr;
}

void vfst2_handle_table_destroy() {
    if (live_handles != nullptr)
        zr_hash_table_destroy(live_handles);
    // With the pointer back to NULL, later insert, remove and contains calls answer false instead
    // of reaching the destroyed table.
    live_handles = nullptr;
}

bool vfst2_handle_table_insert(const void *handle) {
    // The value is a placeholder: contains tests only whether the key is present.
    uint64_t key = key_of(handle), value = 1;
    return live_handles != nullptr && zr_hash_table_insert(live_handles, &key, &value) == 0;
}

bool vfst2_handle_table_remove(const void *handle) {
    uint64_t key = key_of(handle);
    return live_handles != nullptr && zr_hash_table_remove(live_handles, &key) == 1;
}

bool vfst2_handle_table_contains(const void *handle) {
    uint64_t key = key_of(handle);
    return live_handles != nullptr && zr_hash_table_find(live_handles, &key) != nullptr;
}

void vfst2_handle_count_add(int32_t n) {
    // A negative n works through unsigned wraparound: -1 becomes 0xFFFFFFFF, and 5 plus that gives
    // 4.
    handle_count.fetch_add(static_cast<uint32_t>(n));
}

uint32_t vfst2_handle_count() {
    return handle_count.load();
}

const char *vfst2_assertion_text() {
    return assertion_text;
}

const char *vfst2_application_name() {
    return application_name;
}

void vfst2_set_application_name(const char *name) {
    // Names longer than 127 characters are cut, and NULL restores the default name.
    snprintf(application_name, sizeof application_name, "%s", name != nullptr ? name : "VFST_API");
}

void vfst2_set_abort_for_test(vfst2_abort_t function) {
    abort_function.store(function);
}

int vfst2_assertion_hook(const char *report) {
    // Set before anything else, so that other threads' new calls are already refused while the
    // report is written and the handler runs.
    failed.store(1);
    snprintf(assertion_text, sizeof assertion_text, "VFST internal error: Assertion failure: %s",
             report);
    // Passed as an argument, not as the format, because the report may contain percent signs.
    event("%s", assertion_text);
    zr_stack_trace_t trace;
    zr_stack_trace_capture(&trace);
    zr_stack_trace_dump(&trace, ZR_LOG_ASSERT);
    if (vfst2_assertion_handler_t handler = host_handler.load()) {
        event("Calling assertion handler function.");
        // The handler cannot prevent the end: if it returns, the abort steps still follow.
        handler(host_user_value.load(), 0, 0);
    }
    event("Aborting.");
    zr_assert_reset_recursion();
    // With a replacement function set, the hook returns 0 and the process continues with failed
    // still set, so vfst2_frame_leave turns the running call's status into an internal error.
    if (vfst2_abort_t function = abort_function.load()) {
        function();
        return 0;
    }
    abort();
}
