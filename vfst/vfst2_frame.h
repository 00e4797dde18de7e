// The frame every vfst2_ call runs in: the entry guard, the "VFST_API" mutex, the trace file,
// the calling thread's exception context, flag and argument checks, the error stack to status
// translation with its message, and the live-handle table. No raise leaves a call: an exhausted
// memory answers "Out of memory", any other raise "Internal error".
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_raise.h"
#include "vfst/vfst2.h"

#include <cstdarg>
#include <cstdint>

// The state of the library: the API mutex guards the flags, the live-handle table and the trace.
void vfst2_lock_api();
void vfst2_unlock_api();
bool vfst2_is_running(); // initialised and not failed; read under the API mutex
void vfst2_set_initialised(bool on);
void vfst2_clear_failed();

// The guard: 0, or the status (and message) of a call made before the start or after an
// internal failure. "%1s" of its texts takes the call's name.
vfst2_status_t vfst2_api_enter(const char *name, char **message);
// One line of the trace file named by VFST2_API_DEBUG_FILE (when it names a usable file).
void vfst2_trace(const char *name, bool entering, vfst2_status_t status);
// Flag checks in their order; every failure is Invalid argument.
vfst2_status_t vfst2_check_flags(const char *name, uint32_t flags_low, uint32_t flags_high,
                                 uint64_t allowed, char **message);
vfst2_status_t vfst2_check_not_null(const char *name, const void *pointer, const char *parameter,
                                    char **message);
// The status of an error-stack code.
vfst2_status_t vfst2_internal_to_status(uint32_t code);
// The status of the stack and "%s() failed: %1s" with its text; the stack is destroyed.
vfst2_status_t vfst2_errstack_to_status(zr_errstack_t *error, const char *name, char **message);
// A message of at most 16,383 characters into *message (nothing when message is NULL).
void vfst2_report_error(char **message, const char *format, ...) ZR_PRINTF(2, 3);
void vfst2_report_error_v(char **message, const char *format, va_list args);
// The status of a raise that reached the frame, with its message.
vfst2_status_t vfst2_raised(const char *name, char **message, uint32_t code, const char *text);

// The parts of a full frame around a call's checks and body.
vfst2_status_t vfst2_frame_enter(const char *name, char **message);
vfst2_status_t vfst2_frame_leave(const char *name, vfst2_status_t status);

// Keeps the calling thread's exception context for the scope of a call.
class vfst2_exception_context {
public:
    vfst2_exception_context();
    ~vfst2_exception_context();
    vfst2_exception_context(const vfst2_exception_context &) = delete;
    vfst2_exception_context &operator=(const vfst2_exception_context &) = delete;

private:
    bool attached_;
};

// A full frame around body (checks and work), which answers a status.
template <typename Body> vfst2_status_t vfst2_call(const char *name, char **message, Body &&body) {
    vfst2_status_t status = vfst2_frame_enter(name, message);
    if (status != 0)
        return status;
    try {
        vfst2_exception_context context;
        status = body();
    } catch (const zr_raise_t &raised) {
        status = vfst2_raised(name, message, raised.code(), raised.text());
    } catch (...) {
        status = vfst2_raised(name, message, 0, "Unexpected exception.");
    }
    return vfst2_frame_leave(name, status);
}

// The live-handle table, keyed by a handle's address; the caller holds the API mutex.
bool vfst2_handle_table_create();
void vfst2_handle_table_destroy();
bool vfst2_handle_table_insert(const void *handle);
bool vfst2_handle_table_remove(const void *handle);
bool vfst2_handle_table_contains(const void *handle);
// The number of allocated handles, changed atomically and read without a lock.
void vfst2_handle_count_add(int32_t n);
uint32_t vfst2_handle_count();

// The assertion hook the start installs, and its last step: the process ends abnormally.
int vfst2_assertion_hook(const char *report);
using vfst2_abort_t = void (*)();
// For tests: what the hook's last step calls instead of ending the process (NULL: abort).
void vfst2_set_abort_for_test(vfst2_abort_t abort_function);
// The assertion text of the first assertion, "" until one happened.
const char *vfst2_assertion_text();
// The application name of the current start (the hook's event source).
const char *vfst2_application_name();
void vfst2_set_application_name(const char *name);
