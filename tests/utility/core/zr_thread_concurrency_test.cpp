// Library threads: name rules, the fixed stack, bodies that exit, per-thread exception states
// and thread keys, priorities.
#include "utility/core/zr_service_hooks.h"
#include "utility/core/zr_thread.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

// Starts library threads and checks from outside what they saw inside. The shared body, observe,
// writes its findings into a seen that lives on the creator's stack, so the creator joins before
// it reads the fields or lets the object go. The priority and raise tests bring bodies of their
// own, which talk to the test through atomics.
struct seen {
    char name[32] = {};
    size_t stack = 0;
    zr_exception_state_t *state = nullptr;
    bool own_state = false;
    // Starts non-null, so a null after the join shows that the thread really looked the key up.
    void *key_value = reinterpret_cast<void *>(1);
    zr_thread_key_t *key = nullptr;
    bool exit_early = false;
    int after_exit = 0;
};

void observe(void *argument) {
    auto *s = static_cast<seen *>(argument);
    pthread_getname_np(pthread_self(), s->name, sizeof s->name);
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &s->stack);
    pthread_attr_destroy(&attr);
    s->state = zr_thread_get_exception_state();
    s->own_state = s->state->head_guard == ZR_EXCEPTION_STATE_HEAD;
    if (s->key != nullptr)
        s->key_value = zr_thread_key_get(s->key);
    // zr_thread_exit must not return here; if it did, after_exit would become 1.
    if (s->exit_early)
        zr_thread_exit();
    s->after_exit = 1;
}

TEST(ZrThreadConcurrency, NameStackAndOwnExceptionState) {
    zr_test::assert_capture capture;
    seen s;
    s.key = zr_thread_key_create(0);
    int mine = 1;
    // Set on the creating thread only: the new thread has to read null while this one still reads
    // &mine.
    zr_thread_key_set(s.key, &mine);
    zr_thread_t *thread = zr_thread_create(observe, &s, "hash_%s", "thread");
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(thread->thread_id.load(), 0u);
    zr_thread_join(thread);
    EXPECT_STREQ(s.name, "hash_thread");
#if defined(__SANITIZE_THREAD__)
    EXPECT_GE(s.stack, ZR_THREAD_STACK_SIZE); // ThreadSanitizer adds room of its own
#else
    EXPECT_EQ(s.stack, ZR_THREAD_STACK_SIZE);
#endif
    EXPECT_TRUE(s.own_state);
    EXPECT_NE(s.state, zr_thread_get_exception_state());
    EXPECT_EQ(s.key_value, nullptr); // the key is per thread
    EXPECT_EQ(zr_thread_key_get(s.key), &mine);
    zr_thread_key_destroy(s.key);
    EXPECT_EQ(capture.count(), 0u);
}

TEST(ZrThreadConcurrency, NameRules) {
    zr_test::assert_capture capture;
    seen s;
    zr_thread_join(zr_thread_create(observe, &s, "%s", "abcdefghij0123456789"));
    // The 20 characters are cut to 15, since a Linux thread name holds 16 bytes with its
    // terminator. The cut draws no report.
    EXPECT_STREQ(s.name, "abcdefghij01234");
    EXPECT_EQ(capture.count(), 0u);

    zr_thread_join(zr_thread_create(observe, &s, "hash-thread"));
    EXPECT_EQ(capture.only(), "Illegal characters in thread name: 'hash-thread'.");
}

// A plain int is enough: each thread is joined before the next starts or the count is read.
int cleanups = 0;
void count_cleanup() {
    ++cleanups;
}

TEST(ZrThreadConcurrency, ExitRunsTheCleanUpAndEndsTheBody) {
    zr_secure_socket_hooks_t hooks = {nullptr, nullptr, count_cleanup};
    zr_hooks_set_secure_socket(&hooks);
    cleanups = 0;
    seen early;
    early.exit_early = true;
    zr_thread_join(zr_thread_create(observe, &early, "exits"));
    EXPECT_EQ(early.after_exit, 0);
    seen normal;
    zr_thread_join(zr_thread_create(observe, &normal, "returns"));
    EXPECT_EQ(normal.after_exit, 1);
    EXPECT_EQ(cleanups, 2);
    zr_hooks_set_secure_socket(nullptr);
}

TEST(ZrThreadConcurrency, UnknownPriorityAssertsAndUsesHighest) {
    zr_test::assert_capture capture;
    std::atomic<bool> go{false};
    zr_thread_t *thread = zr_thread_create(
        [](void *flag) {
            // Spins until go is set, so the thread is still running during both priority calls.
            while (!static_cast<std::atomic<bool> *>(flag)->load())
                sched_yield();
        },
        &go, "waits");
    EXPECT_EQ(zr_thread_set_priority(thread, ZR_THREAD_PRIORITY_LOWEST), 1);
    zr_thread_set_priority(thread, 5);
    // The first call gave no report, so the single one comes from the value 5.
    EXPECT_EQ(capture.only(), "Unknown thread priority.");
    // Must come before the join, which would otherwise wait forever.
    go = true;
    zr_thread_join(thread);
}

TEST(ZrThreadConcurrency, RaisesStayOnTheirThread) {
    static const char mine[] = "worker: mine.";
    std::atomic<int> caught{0};
    auto body = [](void *counter) {
        try {
            zr_except_scope scope;
            _exrai(mine);
        } catch (const zr_raise_t &r) {
            // Compares addresses, which works across threads because mine is static. Unwinding has
            // already destroyed the scope, so top must be null again. A worker that sees anything
            // else leaves the count below 4.
            if (r.text() == mine && zr_thread_get_exception_state()->top == nullptr)
                static_cast<std::atomic<int> *>(counter)->fetch_add(1);
        }
    };
    zr_thread_t *threads[4];
    for (auto &t : threads)
        t = zr_thread_create(body, &caught, "raiser");
    for (auto *t : threads)
        zr_thread_join(t);
    EXPECT_EQ(caught.load(), 4);
    EXPECT_EQ(zr_thread_get_exception_state()->top, nullptr);
}

} // namespace
