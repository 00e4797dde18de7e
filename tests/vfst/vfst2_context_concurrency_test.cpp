// A store or retrieve context destroyed while another thread keeps calling on it: the destroy
// waits for the call inside, and the calls after it are refused.
#include "tests/vfst/vfst2_remote_rig.h"
#include "tests/vfst/vfst2_test_support.h"
#include "vfst/vfst2_retrieve.h"
#include "vfst/vfst2_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Two hundred rounds repeat the race, because a single destroy may fall between two calls of the
// other thread and meet none inside. One started session serves all the contexts and is finished
// only after the last of them is gone.
TEST(Vfst2ContextConcurrency, ADestroyWaitsForTheCallsInside) {
    IN_CHILD({
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        vfst2_test::remote_rig rig("");
        vfst2_session_t *s = nullptr;
        ASSERT_EQ(vfst2_session_create(rig.handle, 0, 0, &s, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_session_start(s, 0, 0, nullptr), VFST2_SUCCESS);
        for (int round = 0; round < 200; round++) {
            // Even rounds take a store context and odd ones a retrieve context, 100 of each; the
            // pointer of the other kind stays NULL and is not passed on.
            const bool store = round % 2 == 0;
            vfst2_store_t *st = nullptr;
            vfst2_retrieve_t *r = nullptr;
            ASSERT_EQ(store ? vfst2_store_create(s, 0, 0, &st, nullptr)
                            : vfst2_retrieve_create(s, 0, 0, &r, nullptr),
                      VFST2_SUCCESS);
            std::atomic<uint32_t> calls{0};
            std::atomic<vfst2_status_t> last{VFST2_SUCCESS};
            std::thread caller([&] {
                uint64_t value = 0;
                while (true) {
                    // Refused as not started while the context lives.
                    vfst2_status_t status = store ? vfst2_store_tell(st, 0, 0, &value, nullptr)
                                                  : vfst2_retrieve_tell(r, 0, 0, &value, nullptr);
                    // Any answer but VFST2_NOT_STARTED ends the loop, so it is the destroy that
                    // lets the thread finish.
                    if (status != VFST2_NOT_STARTED) {
                        last = status;
                        break;
                    }
                    calls++;
                }
            });
            // Ten answered calls prove that the thread is in its loop, so the destroy meets
            // running calls and not a thread still starting.
            while (calls.load() < 10)
                std::this_thread::yield();
            EXPECT_EQ(store ? vfst2_store_destroy(st, 0, 0, nullptr)
                            : vfst2_retrieve_destroy(r, 0, 0, nullptr),
                      VFST2_SUCCESS);
            // The thread holds st, r, calls and last by reference, so it must end before the round
            // does, and only then is last final.
            caller.join();
            EXPECT_EQ(last.load(), VFST2_INVALID_HANDLE) << "refused once the context is gone";
        }
        ASSERT_EQ(vfst2_session_finish(s, 0, 0, nullptr), VFST2_SUCCESS);
        ASSERT_EQ(vfst2_session_destroy(s, 0, 0, nullptr), VFST2_SUCCESS);
    });
}

} // namespace
