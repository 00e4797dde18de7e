// Exception contexts on the calling thread: nested protected calls, pop misuse, corrupted and
// abandoned contexts, the unhandled raise; thread keys and the thread package count.
#include "utility/core/zr_mem.h"
#include "utility/core/zr_thread.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Exercises raises and the calling thread's stack of exception contexts. zr_except_scope pushes a
// context and pops it during unwinding, while the misuse tests push and pop by hand so that they
// can break the order or the guards. Catchers tell raises apart by the address of the text, so
// these two arrays serve as identities. The tests share one thread state, so a test that pushes a
// context has to bring top back to null.
const char inner_text[] = "inner: mine.";
const char outer_text[] = "outer: mine.";

// Lets a unique_ptr return its zr_mem_alloc block when a raise unwinds the frame.
struct freer {
    void operator()(void *p) const { zr_mem_free(p); }
};

// The inner protected call catches only inner_text; everything else goes on outwards.
std::string run_nested(const char *raised, int *cleanups) {
    std::string caught = "none";
    try {
        zr_except_scope outer;
        std::unique_ptr<void, freer> held(zr_mem_alloc(64));
        // Destroyed whenever the outer try block is left, normally or by a raise, so each
        // run_nested call adds one to the count.
        struct counter {
            int *n;
            ~counter() { ++*n; }
        } on_the_way{cleanups};
        try {
            zr_except_scope inner;
            std::unique_ptr<void, freer> also_held(zr_mem_alloc(32));
            _exrai(raised);
        } catch (const zr_raise_t &r) {
            // The inner scope is already popped here, so raising further reaches the outer
            // context. That call leaves by an exception, which keeps "inner" from being stored for
            // another text.
            if (r.text() != inner_text)
                zr_except_raise_further(r);
            caught = "inner";
        }
    } catch (const zr_raise_t &r) {
        if (r.text() == outer_text)
            caught = "outer";
        else
            caught = "foreign";
    }
    return caught;
}

TEST(ZrExcept, RaiseReachesTheCatcherThatOwnsTheText) {
    zr_test::assert_capture capture;
    zr_exception_state_t *state = zr_thread_get_exception_state();
    int cleanups = 0;
    EXPECT_EQ(run_nested(inner_text, &cleanups), "inner");
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(run_nested(outer_text, &cleanups), "outer");
    EXPECT_EQ(cleanups, 2);
    EXPECT_EQ(state->top, nullptr);
    // The state keeps the last raised text even after it was caught.
    EXPECT_EQ(state->text, outer_text);
    EXPECT_EQ(capture.count(), 0u);
}

TEST(ZrExcept, CatchersCompareTheTextByAddress) {
    zr_test::assert_capture capture;
    // Equal characters in a separate array have another address, so neither catcher claims the
    // raise.
    static const char same_characters[] = "inner: mine.";
    int cleanups = 0;
    EXPECT_EQ(run_nested(same_characters, &cleanups), "foreign");
}

TEST(ZrExcept, UnhandledRaiseAborts) {
    zr_test::assert_capture capture;
    // No context is pushed, so this is unhandled. The capturing handler returns, and the raise
    // still goes on as a C++ exception.
    EXPECT_THROW(_exrai(outer_text), zr_raise_t);
    ASSERT_EQ(capture.count(), 1u);
    std::string report = capture.report();
    EXPECT_EQ(capture.message(), "_exrai: Unhandled exception.");
    EXPECT_NE(report.find("Exception desc is : \"outer: mine.\"."), std::string::npos) << report;
    EXPECT_NE(report.find("Aborting program after exception error."), std::string::npos);
}

TEST(ZrExcept, PopMisuseAndCorruption) {
    zr_test::assert_capture capture;
    zr_except_context_t a, b;
    zr_except_push(&a);
    zr_except_push(&b);
    // b is on top, so popping a breaks the order.
    _expop(&a, zr_thread_get_exception_state()->top);
    EXPECT_EQ(capture.only(), "_expop: Top of context stack is not the current context.");
    // a still lies below b and is popped properly at the end, which needs intact guards.
    a.head_guard = ZR_EXCEPT_CONTEXT_HEAD; // that pop test marked it popped
    a.tail_guard = ZR_EXCEPT_CONTEXT_TAIL;

    capture.clear();
    zr_except_context_t lone;
    // Never pushed, so its guards are filled in by hand; otherwise the corruption check would
    // answer before the empty-stack check.
    lone.head_guard = ZR_EXCEPT_CONTEXT_HEAD;
    lone.tail_guard = ZR_EXCEPT_CONTEXT_TAIL;
    _expop(&lone, nullptr);
    EXPECT_EQ(capture.only(), "_expop: Context stack is empty.");

    // One broken guard: both the pop and a raise call it corrupted.
    capture.clear();
    b.tail_guard = 0;
    EXPECT_THROW(_exrai(inner_text), zr_raise_t);
    // The report breaks its line after "This could", and only() returns just the first line. The
    // raise leaves b pushed, so the pop below can meet the same damage.
    EXPECT_EQ(capture.only(), "_exrai: Target exception context has been corrupted. This could");
    capture.clear();
    zr_except_pop(&b);
    EXPECT_EQ(capture.only(), "_expop: Target exception context has been corrupted. This could");
    capture.clear();
    zr_except_pop(&a);
    // A quiet pop of a shows that the pop of b took it off the stack despite the broken guard.
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_EQ(zr_thread_get_exception_state()->top, nullptr);
}

// Leaves its frame, deep in the stack, with the context still pushed: the misuse a raise from
// a shallower frame must refuse.
__attribute__((noinline)) void push_and_leave(int depth) {
    // Volatile and read again after the recursive call, so each frame keeps its 512 bytes and the
    // call cannot become a tail call. Depth 8 makes nine frames, at least 4608 bytes.
    volatile char pad[512];
    pad[0] = 0;
    if (depth > 0) {
        push_and_leave(depth - 1);
    } else {
        zr_except_context_t context;
        zr_except_push(&context);
    }
    (void)pad[0];
}

// Called through a volatile pointer, so the compiler cannot see the target and fold the raise into
// the test's frame.
void (*volatile raise_it)(const char *) = _exrai;

TEST(ZrExcept, ContextLeftWithoutItsPopIsNoLongerLegitimate) {
    zr_test::assert_capture capture;
    push_and_leave(8);
    EXPECT_THROW(raise_it(inner_text), zr_raise_t);
    EXPECT_EQ(capture.only(), "_exrai: Target exception context is no longer legitimate.");
    // top still points into a frame that has ended, so it is reset by hand before another test
    // uses this thread's state.
    zr_thread_get_exception_state()->top = nullptr;
}

TEST(ZrThreadKey, SetGetDestroyAndMisuse) {
    zr_test::assert_capture capture;
    zr_thread_key_t *key = zr_thread_key_create(0);
    EXPECT_EQ(zr_thread_key_get(key), nullptr);
    int value = 3;
    zr_thread_key_set(key, &value);
    EXPECT_EQ(zr_thread_key_get(key), &value);
    zr_thread_key_destroy(key);
    EXPECT_EQ(capture.count(), 0u);

    EXPECT_EQ(zr_thread_key_get(nullptr), nullptr);
    EXPECT_EQ(capture.only(), "Key is NULL! Please check thread package initialization.");
    capture.clear();
    zr_thread_key_t *other = zr_thread_key_create(1);
    // The argument 1, unlike the 0 above, draws this report.
    EXPECT_EQ(capture.only(), "Destructor function pointer not implemented.");
    zr_thread_key_destroy(other);
}

TEST(ZrThreadPackage, StartsAndStopsAreCounted) {
    zr_test::assert_capture capture;
    zr_thread_package_initialise();
    zr_thread_package_initialise();
    zr_thread_package_finalise();
    zr_thread_package_finalise();
    EXPECT_EQ(capture.count(), 0u);
    // Two starts are matched by two stops, so this third stop is the unmatched one.
    zr_thread_package_finalise();
    EXPECT_EQ(capture.only(), "Thread pkg init unmatched with finalise.");
}

} // namespace
