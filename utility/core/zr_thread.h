// Named library threads with a fixed stack, thread keys, and the per-thread exception state
// whose stack of exception contexts lets a raise unwind to the innermost protected call.
#pragma once

#include "utility/core/zr_check.h"
#include "utility/core/zr_raise.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <pthread.h>

inline constexpr uint32_t ZR_THREAD_HEAD = 0x45DFE1B3;
inline constexpr uint32_t ZR_THREAD_TAIL = 0x56DF31A5;
inline constexpr uint32_t ZR_THREAD_KEY_HEAD = 0xD4BFAD78;
inline constexpr uint32_t ZR_THREAD_KEY_TAIL = 0xE4FEDC11;
inline constexpr uint32_t ZR_EXCEPTION_STATE_HEAD = 0xBCE321AC;
inline constexpr uint32_t ZR_EXCEPTION_STATE_TAIL = 0xDA583F0A;
inline constexpr uint32_t ZR_EXCEPT_CONTEXT_HEAD = 0xFB8A5D30;
inline constexpr uint32_t ZR_EXCEPT_CONTEXT_TAIL = 0xD9F2E7A2;

inline constexpr uint32_t ZR_THREAD_STACK_SIZE = 0x80000;
inline constexpr uint32_t ZR_THREAD_NAME_SIZE = 16;
// The code a raise through exception contexts carries (its text is what catchers compare).
inline constexpr uint32_t ZR_RAISE_NO_CODE = 0xFFFFFFFF;

enum : uint32_t {
    ZR_THREAD_PRIORITY_LOWEST = 0,
    ZR_THREAD_PRIORITY_NORMAL = 1,
    ZR_THREAD_PRIORITY_HIGHEST = 2
};

using zr_thread_body_t = void (*)(void *argument);

struct zr_thread_t {
    uint32_t head_guard;
    std::atomic<uint32_t> thread_id; // published by the new thread before its body runs
    pthread_t handle;
    char name[ZR_THREAD_NAME_SIZE];
    zr_thread_body_t body;
    void *argument;
    uint32_t tail_guard;
};

struct zr_thread_key_t {
    uint32_t head_guard;
    pthread_key_t slot;
    uint32_t tail_guard;
};

// A context lives on the protected caller's stack. A raise leaves through a C++ exception
// (zr_raise_t), so no jump buffer is kept.
struct zr_except_context_t {
    uint32_t head_guard;
    zr_except_context_t *previous;
    uint32_t tail_guard;
};

struct zr_exception_state_t {
    uint32_t head_guard;
    zr_except_context_t *top;
    const char *text; // the last raised text; its address is the exception's identity
    uint32_t info;
    uint32_t tail_guard;
};

// Threads. The name (printf format, NULL for none) keeps at most 15 characters, of letters,
// digits and '_' only. NULL when the system cannot start the thread.
zr_thread_t *zr_thread_create(zr_thread_body_t body, void *argument, const char *format, ...)
    ZR_PRINTF(3, 4);
zr_thread_t *zr_thread_vcreate(const char *format, va_list args, uint32_t stack_size,
                               zr_thread_body_t body, void *argument);
void zr_thread_join(zr_thread_t *thread);
// Ends the calling library thread after its clean-up; a body may also simply return.
[[noreturn]] void zr_thread_exit();
// 0 lowest, 1 normal, 2 highest; 1 when the system took it.
int zr_thread_set_priority(zr_thread_t *thread, uint32_t priority);
void zr_thread_check(const zr_thread_t *thread);
void zr_thread_package_initialise();
void zr_thread_package_finalise();

// Thread keys: a private pointer per thread. No destructor is offered (the flag must be 0).
zr_thread_key_t *zr_thread_key_create(uint32_t destructor);
void zr_thread_key_set(zr_thread_key_t *key, void *value);
void *zr_thread_key_get(zr_thread_key_t *key);
void zr_thread_key_destroy(zr_thread_key_t *key);
void zr_thread_key_check(const zr_thread_key_t *key);

// Exception state: a thread without a state of its own uses the main thread's.
zr_exception_state_t *zr_thread_get_exception_state();
zr_exception_state_t *zr_except_state();
void zr_thread_attach_exception_state();
void zr_thread_detach_exception_state();

// Contexts. zr_except_push makes the context the state's top; zr_except_pop runs the pop
// test against the top and restores the previous one.
void zr_except_push(zr_except_context_t *context);
void zr_except_pop(zr_except_context_t *context);
void _expop(zr_except_context_t *context, zr_except_context_t *top);
// Records the text and unwinds to the innermost context (a zr_raise_t with that text).
[[noreturn]] void _exrai(const char *text);
// Raises a caught zr_raise_t on to the next outer context, with the checks of _exrai.
[[noreturn]] void zr_except_raise_further(const zr_raise_t &raised);
void zr_except_abort(const char *text);

// A protected call: the context is pushed for the scope's lifetime and popped when it ends,
// on the normal path and while a raise unwinds through it.
//
//     try {
//         zr_except_scope scope;
//         work();
//     } catch (const zr_raise_t &raised) {
//         if (raised.text() != my_text)
//             zr_except_raise_further(raised);
//         ...handle...
//     }
class zr_except_scope {
public:
    zr_except_scope() { zr_except_push(&context_); }
    ~zr_except_scope() { zr_except_pop(&context_); }
    zr_except_scope(const zr_except_scope &) = delete;
    zr_except_scope &operator=(const zr_except_scope &) = delete;

private:
    zr_except_context_t context_;
};
