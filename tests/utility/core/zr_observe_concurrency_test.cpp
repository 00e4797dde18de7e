// Observe objects across threads: destroy waits for the last detach; stores and refreshes from
// several threads stay consistent.
#include "utility/core/zr_observe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks that an observe object outlives its users and that its entries survive concurrent
// writers. A context is attached before it is used and detached before the object can go, because
// destroy blocks until the attached count is down to none. One test puts destroy on its own thread
// to see it wait; the other updates and refreshes the same object from four threads.
TEST(ZrObserveConcurrency, DestroyWaitsUntilTheContextIsDetached) {
    zr_observe_t *o = nullptr;
    ASSERT_EQ(zr_observe_create(&o), nullptr);
    int context = 0;
    zr_observe_attach(o, &context);
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        zr_observe_destroy(o);
        destroyed = true;
    });
    // The destroyer blocks on the attached count; detaching lets it go.
    for (int i = 0; i < 1000 && !destroyed.load(); ++i)
        std::this_thread::yield();
    // The bounded loop above only gives the destroyer time to run too early; destroy cannot finish
    // while the context is attached.
    EXPECT_FALSE(destroyed.load());
    zr_observe_detach(o, &context);
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
}

zr_errstack_t *constant(void *, char *value) {
    value[0] = '7';
    return nullptr;
}

TEST(ZrObserveConcurrency, StoresAndRefreshesFromManyThreads) {
    zr_observe_t *o = nullptr;
    ASSERT_EQ(zr_observe_create(&o), nullptr);
    int context = 0;
    zr_observe_attach(o, &context);
    ASSERT_EQ(zr_observe(o, constant, &context, "Constant", 0), nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::string name = "Thread " + std::to_string(t);
            for (int i = 0; i < 500; ++i) {
                zr_observe_update(o, name.c_str(), std::to_string(i).c_str(), 0);
                zr_errstack_t *e = zr_observe_refresh(o);
                EXPECT_EQ(e, nullptr);
            }
        });
    for (std::thread &t : threads)
        t.join();
    // One entry for the observer and one for each of the 4 threads. An update under a known name
    // replaces the value, so 500 rounds add no further entries and the last value is 499.
    EXPECT_EQ(o->entry_count, 5u);
    for (int t = 0; t < 4; ++t) {
        zr_observation_t entry;
        zr_observe_get(o, ("Thread " + std::to_string(t)).c_str(), 0, &entry);
        EXPECT_STREQ(entry.value, "499");
    }
    // Must come before the destroy: on this same thread, destroy would wait for a detach that
    // could never follow.
    zr_observe_detach(o, &context);
    zr_observe_destroy(o);
}

} // namespace
