// Threads, thread keys and exception contexts over pthreads and C++ exceptions.
#include "utility/core/zr_thread.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_service_hooks.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>

namespace {

// Runs named threads and per-thread keys over pthreads, and keeps a linked stack of exception
// contexts that is checked before a raise is thrown as a C++ exception. A new thread attaches its
// own exception state, publishes its id, runs its body and detaches the state again; a thread
// without a state of its own falls back to main_state. Contexts live in their callers' frames and
// must be popped in the reverse order of their pushes. Thread records, keys, states and contexts
// carry a guard value at each end, which is overwritten with a dead value on release or pop so
// that the check functions can tell stale ones. A created thread's record is freed by
// zr_thread_join.
constexpr uint32_t THREAD_DEAD_HEAD = 0xBA201E4C;
constexpr uint32_t THREAD_DEAD_TAIL = 0xA920CE5A;
constexpr uint32_t KEY_DEAD_HEAD = 0x2B405287;
constexpr uint32_t KEY_DEAD_TAIL = 0x1B0123EE;
constexpr uint32_t STATE_DEAD_HEAD = 0x431CDE53;
constexpr uint32_t STATE_DEAD_TAIL = 0x25A7C0F5;
constexpr uint32_t CONTEXT_POPPED_HEAD = 0x0475A2CF;
constexpr uint32_t CONTEXT_POPPED_TAIL = 0x260D185D;

const char corrupted_text[] = "_exrai: Target exception context has been corrupted. This could\n"
                              "        be because an exception context wasn't popped, or it\n"
                              "        could be just a common garden-variety C corruption :-)\n";

// Static storage, so detaching does not touch it; it is shared by the threads that have attached
// no state of their own.
zr_exception_state_t main_state = {ZR_EXCEPTION_STATE_HEAD, nullptr, nullptr, 0,
                                   ZR_EXCEPTION_STATE_TAIL};
// 0 means that no main thread is recorded, which is the one value is_main_thread may replace.
std::atomic<uint32_t> main_thread{0};
// Nested starts are counted here in a plain integer, so starts and finalises must not run at the
// same time.
uint32_t package_starts = 0;

// The library's own slot of each thread: its exception state when it has one of its own.
thread_local zr_exception_state_t *own_state = nullptr;

// Claims the main role when it is free. With 0 stored, thread 100 puts its id there and gets true;
// thread 200 then finds 100 and gets false.
bool is_main_thread() {
    uint32_t self = zr_thread_self_id();
    uint32_t expected = 0;
    // Before the package starts, the first thread that asks is the main thread.
    if (main_thread.compare_exchange_strong(expected, self))
        return true;
    // The failed exchange has loaded the recorded id into expected, so this compares the caller
    // with the recorded main thread.
    return expected == self;
}

// The calling thread's stack range, for telling a context left behind in a dead frame.
struct stack_range {
    // Both ends stay 0 when pthreads cannot give the range; deliverable takes a high end of 0 as
    // unknown and skips its position test.
    uintptr_t low = 0;
    uintptr_t high = 0;
};

stack_range current_stack() {
    // The range is worked out on a thread's first call and kept for that thread, as its stack does
    // not move.
    thread_local stack_range range = [] {
        stack_range r;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *base = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0) {
                // pthreads gives the lowest address as the base, so a base of 0x10000 with size
                // 0x8000 yields the range 0x10000 to 0x18000.
                r.low = reinterpret_cast<uintptr_t>(base);
                r.high = r.low + size;
            }
            pthread_attr_destroy(&attr);
        }
        return r;
    }();
    return range;
}

// A popped context fails this test as well as an overwritten one, because _expop replaces both
// guards.
bool context_alive(const zr_except_context_t *context) {
    return context->head_guard == ZR_EXCEPT_CONTEXT_HEAD &&
           context->tail_guard == ZR_EXCEPT_CONTEXT_TAIL;
}

// Checks the innermost context before a raise is delivered to it; false when none can take it
// (the abort report has then been given).
__attribute__((noinline)) bool deliverable(zr_exception_state_t *state) {
    if (state->top == nullptr) {
        zr_except_abort("_exrai: Unhandled exception.\n");
        return false;
    }
    // Stacks grow down: a context between the stack's low end and this frame lies in a frame
    // that has been left without its pop.
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // The function is kept out of line so that its frame lies below those of its callers. With
    // this frame at 0x5000, a context at 0x6000 belongs to a live caller and one at 0x3000 to a
    // frame already left.
    auto at = reinterpret_cast<uintptr_t>(state->top);
    stack_range stack = current_stack();
    // The position is tested before the guards, since later calls may have overwritten a dead
    // frame and the report would then speak of corruption instead of the missing pop.
    if (at >= stack.low && at < here && stack.high != 0) {
        zr_except_abort("_exrai: Target exception context is no longer legitimate.\n"
                        "        Exception context resides beneath the top of stack.\n"
                        "        This means that earlier on, control must have left an\n"
                        "        exception context without first popping its handler.\n"
                        "        Look for jumps out of exception contexts that are not\n"
                        "        immediately preceded by calls to EX_POP.\n");
        return false;
    }
    if (!context_alive(state->top)) {
        zr_except_abort(corrupted_text);
        return false;
    }
    return true;
}

// An empty name passes, which is what a thread created without a format has.
bool name_is_legal(const char *name) {
    for (const char *p = name; *p != '\0'; ++p) {
        char c = *p;
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '_')
            return false;
    }
    return true;
}

// The socket clean-up comes first so that it still runs with the thread's own exception state;
// after the detach a lookup would give main_state.
void end_of_thread() {
    zr_hooks_secure_socket_thread_cleanup();
    zr_thread_detach_exception_state();
}

void *thread_start(void *record) {
    auto *thread = static_cast<zr_thread_t *>(record);
    // Attached before anything else, so that contexts pushed by the body go on this thread's own
    // stack and not on the shared one.
    zr_thread_attach_exception_state();
    // Linux takes at most 16 bytes here with the terminator, which is the size of the name field.
    if (thread->name[0] != '\0')
        pthread_setname_np(pthread_self(), thread->name);
    thread->thread_id.store(zr_thread_self_id());
    thread->thread_id.notify_all();
    try {
        thread->body(thread->argument);
    } catch (const zr_raise_t &raised) {
        // A raise that no protected call of this thread took (the out-of-memory raise leaves
        // without looking at the contexts).
        zr_thread_get_exception_state()->text = raised.text();
        zr_except_abort("_exrai: Unhandled exception.\n");
    }
    // Also reached when zr_except_abort returns, so the state is released on that path too.
    end_of_thread();
    return nullptr;
}

} // namespace

zr_thread_t *zr_thread_create(zr_thread_body_t body, void *argument, const char *format, ...) {
    va_list args;
    va_start(args, format);
    zr_thread_t *thread = zr_thread_vcreate(format, args, ZR_THREAD_STACK_SIZE, body, argument);
    va_end(args);
    return thread;
}

zr_thread_t *zr_thread_vcreate(const char *format, va_list args, uint32_t stack_size,
                               zr_thread_body_t body, void *argument) {
    auto *thread = static_cast<zr_thread_t *>(zr_mem_alloc(sizeof(zr_thread_t)));
    // Zeroing sets thread_id to 0, the value the creator waits on below, and leaves the name empty
    // when there is no format.
    memset(static_cast<void *>(thread), 0, sizeof *thread);
    if (format != nullptr) {
        va_list copy;
        va_copy(copy, args);
        // Cuts the name to 15 characters: "network_receiver" becomes "network_receive". The
        // legality test that follows sees only what was kept.
        vsnprintf(thread->name, sizeof thread->name, format, copy);
        va_end(copy);
    }
    if (!name_is_legal(thread->name)) {
        ZR_ASSERT_FAIL("Illegal characters in thread name: '%s'.", thread->name);
    }
    // The record has to be complete before pthread_create, because the new thread reads it at
    // once.
    thread->body = body;
    thread->argument = argument;
    thread->head_guard = ZR_THREAD_HEAD;
    thread->tail_guard = ZR_THREAD_TAIL;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        zr_mem_free(thread);
        return nullptr;
    }
    pthread_attr_setstacksize(&attr, stack_size);
    int rc = pthread_create(&thread->handle, &attr, thread_start, thread);
    pthread_attr_destroy(&attr);
    // No thread was started, so nothing else holds the record and it can be freed here.
    if (rc != 0) {
        zr_mem_free(thread);
        return nullptr;
    }
    // The id is the new thread's own; wait until it has published it, so that the priority and
    // the diagnostics see it.
    thread->thread_id.wait(0);
    return thread;
}

// Waits for the thread and then frees its record, so the pointer must not be used afterwards and a
// thread can be joined only once.
void zr_thread_join(zr_thread_t *thread) {
    zr_thread_check(thread);
    pthread_join(thread->handle, nullptr);
    thread->head_guard = THREAD_DEAD_HEAD;
    thread->tail_guard = THREAD_DEAD_TAIL;
    zr_mem_free(thread);
}

void zr_thread_exit() {
    // pthread_exit does not return to thread_start, so the clean-up done there after the body has
    // to be done here.
    end_of_thread();
    pthread_exit(nullptr);
}

int zr_thread_set_priority(zr_thread_t *thread, uint32_t priority) {
    zr_thread_check(thread);
    // Nice values of the thread under the normal scheduler; raising one needs privilege.
    int nice_value;
    switch (priority) {
    case ZR_THREAD_PRIORITY_LOWEST:
        nice_value = 10;
        break;
    case ZR_THREAD_PRIORITY_NORMAL:
        nice_value = 0;
        break;
    case ZR_THREAD_PRIORITY_HIGHEST:
        nice_value = -10;
        break;
    // If the assertion returns, an unknown priority is treated like the highest one.
    default:
        ZR_ASSERT_FAIL("Unknown thread priority.");
        nice_value = -10;
        break;
    }
    // Linux applies PRIO_PROCESS to the single thread whose kernel id is given, not to the whole
    // process. A lower nice value means a larger share of the processor.
    return setpriority(PRIO_PROCESS, thread->thread_id.load(), nice_value) == 0 ? 1 : 0;
}

// The null test comes first in the chain, so the guards are read only through a non-null pointer.
void zr_thread_check(const zr_thread_t *thread) {
    if (thread == nullptr)
        ZR_ASSERT_FAIL("Thread is NULL!");
    else if (thread->head_guard != ZR_THREAD_HEAD)
        ZR_ASSERT_FAIL("Mag1 failed.");
    else if (thread->tail_guard != ZR_THREAD_TAIL)
        ZR_ASSERT_FAIL("Mag2 failed.");
}

void zr_thread_package_initialise() {
    if (package_starts == 0xFFFFFFFF) {
        ZR_ASSERT_FAIL("Thread pkg init count overflow.");
        return;
    }
    // Only the step from 0 to 1 records the caller, replacing a main thread that an earlier state
    // lookup may have claimed.
    if (package_starts++ == 0)
        main_thread.store(zr_thread_self_id());
}

void zr_thread_package_finalise() {
    if (package_starts == 0) {
        ZR_ASSERT_FAIL("Thread pkg init unmatched with finalise.");
        return;
    }
    // After two starts the first finalise leaves 1 and keeps the main thread; the second reaches 0
    // and frees the role.
    if (--package_starts == 0)
        main_thread.store(0);
}

zr_thread_key_t *zr_thread_key_create(uint32_t destructor) {
    if (destructor != 0)
        ZR_ASSERT_FAIL("Destructor function pointer not implemented.");
    auto *key = static_cast<zr_thread_key_t *>(zr_mem_alloc(sizeof(zr_thread_key_t)));
    if (pthread_key_create(&key->slot, nullptr) != 0) {
        ZR_ASSERT_FAIL("Key creation failed");
        zr_mem_free(key);
        return nullptr;
    }
    // The guards are written only once the pthread key exists, so a key that passes the check has
    // a valid slot.
    key->head_guard = ZR_THREAD_KEY_HEAD;
    key->tail_guard = ZR_THREAD_KEY_TAIL;
    return key;
}

void zr_thread_key_set(zr_thread_key_t *key, void *value) {
    zr_thread_key_check(key);
    // The check above reports a null key but may return, so null is tested again before the slot
    // is read.
    if (key == nullptr || pthread_setspecific(key->slot, value) != 0)
        ZR_ASSERT_FAIL("Key set failed");
}

// The result is also null on a thread that has not yet set a value for this key.
void *zr_thread_key_get(zr_thread_key_t *key) {
    if (key == nullptr) {
        ZR_ASSERT_FAIL("Key is NULL! Please check thread package initialization.");
        return nullptr;
    }
    zr_thread_key_check(key);
    return pthread_getspecific(key->slot);
}

void zr_thread_key_destroy(zr_thread_key_t *key) {
    zr_thread_key_check(key);
    if (key == nullptr)
        return;
    // pthreads runs no destructor on deletion, so whatever the stored values point to remains the
    // caller's to release.
    if (pthread_key_delete(key->slot) != 0)
        ZR_ASSERT_FAIL("Key deletion failed");
    key->head_guard = KEY_DEAD_HEAD;
    key->tail_guard = KEY_DEAD_TAIL;
    zr_mem_free(key);
}

void zr_thread_key_check(const zr_thread_key_t *key) {
    if (key == nullptr)
        ZR_ASSERT_FAIL("Key is NULL!");
    else if (key->head_guard != ZR_THREAD_KEY_HEAD)
        ZR_ASSERT_FAIL("Mag1 failed.");
    else if (key->tail_guard != ZR_THREAD_KEY_TAIL)
        ZR_ASSERT_FAIL("Mag2 failed.");
}

zr_exception_state_t *zr_thread_get_exception_state() {
    if (own_state != nullptr)
        return own_state;
    // Called for its side effect: when no main thread is recorded yet, the calling thread becomes
    // it.
    is_main_thread();
    return &main_state;
}

zr_exception_state_t *zr_except_state() {
    return zr_thread_get_exception_state();
}

// Does nothing on a second call or on the recorded main thread, which keeps using main_state.
void zr_thread_attach_exception_state() {
    // Attaching does not make a thread the main one: only asking for the state does.
    if (own_state != nullptr || main_thread.load() == zr_thread_self_id())
        return;
    auto *state = static_cast<zr_exception_state_t *>(zr_mem_alloc(sizeof(zr_exception_state_t)));
    *state = {ZR_EXCEPTION_STATE_HEAD, nullptr, nullptr, 0, ZR_EXCEPTION_STATE_TAIL};
    own_state = state;
}

void zr_thread_detach_exception_state() {
    zr_exception_state_t *state = own_state;
    if (state == nullptr)
        return;
    // Unlinked before it is marked and freed, so that a lookup made meanwhile cannot return the
    // dying state.
    own_state = nullptr;
    state->head_guard = STATE_DEAD_HEAD;
    state->tail_guard = STATE_DEAD_TAIL;
    state->top = nullptr;
    zr_mem_free(state);
}

// Links the caller's context without copying it, so it must stay in place until its pop. After
// pushing A and then B, the top is B and B's previous is A; popping B makes A the top again.
void zr_except_push(zr_except_context_t *context) {
    zr_exception_state_t *state = zr_thread_get_exception_state();
    context->head_guard = ZR_EXCEPT_CONTEXT_HEAD;
    context->tail_guard = ZR_EXCEPT_CONTEXT_TAIL;
    context->previous = state->top;
    state->top = context;
}

void zr_except_pop(zr_except_context_t *context) {
    zr_exception_state_t *state = zr_thread_get_exception_state();
    zr_except_context_t *previous = context->previous;
    _expop(context, state->top);
    state->top = previous;
}

// Tests and marks the context but leaves the stack alone; zr_except_pop does the unlinking.
void _expop(zr_except_context_t *context, zr_except_context_t *top) {
    if (context != top) {
        if (top == nullptr)
            ZR_ASSERT_FAIL("_expop: Context stack is empty.");
        else
            ZR_ASSERT_FAIL("_expop: Top of context stack is not the current context.");
    }
    if (!context_alive(context))
        ZR_ASSERT_FAIL("_expop: Target exception context has been corrupted. This could\n"
                       "        be because an exception context wasn't popped, or it\n"
                       "        could be just a common garden-variety C corruption :-)\n"
                       "Aborting program after exception error.");
    // With the guards replaced, a second pop of this context or a raise towards it fails
    // context_alive.
    context->head_guard = CONTEXT_POPPED_HEAD;
    context->tail_guard = CONTEXT_POPPED_TAIL;
}

void _exrai(const char *text) {
    zr_exception_state_t *state = zr_thread_get_exception_state();
    // Stored before the check, because zr_except_abort takes the description from the state. The
    // pointer itself is kept and catchers compare it by address, so the text must outlive the
    // raise.
    state->text = text;
    deliverable(state);
    // The throw follows whatever deliverable answered, so a raise does not return to its caller
    // even when the abort report does.
    throw zr_raise_t(text, ZR_RAISE_NO_CODE);
}

// When a catch block runs, zr_except_scope has already popped its own context, so the top checked
// here is the next outer one.
void zr_except_raise_further(const zr_raise_t &raised) {
    zr_exception_state_t *state = zr_thread_get_exception_state();
    state->text = raised.text();
    deliverable(state);
    throw raised;
}

void zr_except_abort(const char *text) {
    zr_exception_state_t *state = zr_thread_get_exception_state();
    const char *raised = state->text != nullptr ? state->text : "";
    // The address of the text serves as the exception id, printed in decimal and in hex; without a
    // text it is 0.
    auto id = reinterpret_cast<uintptr_t>(state->text);
    ZR_ASSERT_FAIL("%s        Exception desc is : \"%s\".\n"
                   "        Exception id   is : %" PRIuPTR " (= %" PRIxPTR ")\n"
                   "        Exception info is : %u (= %x)\n"
                   "Aborting program after exception error.",
                   text, raised, id, id, state->info, state->info);
}
