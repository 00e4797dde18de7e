// A handle destroyed while another thread keeps calling on it: the destroy waits for the calls
// already inside, and the later ones are refused without touching the freed handle.
#include "vfst/vfst2_handle.h"

#include "tests/vfst/vfst2_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(Vfst2HandleConcurrency, ADestroyWaitsForTheCallsInside) {
    IN_CHILD({
        ASSERT_EQ(vfst2_initialize("VFST_OST", nullptr), VFST2_SUCCESS);
        for (int round = 0; round < 500; round++) {
            vfst2_handle_t *h = nullptr;
            ASSERT_EQ(vfst2_handle_create_remote("127.0.0.1", 1062, 60, VFST2_SECURITY_SHA_AES,
                                                 "vs1", "s3cret", 0, 0, &h, nullptr),
                      VFST2_SUCCESS);
            std::atomic<bool> started{false};
            std::atomic<uint32_t> calls{0};
            vfst2_status_t last = VFST2_SUCCESS;
            std::thread caller([&] {
                uint32_t state = 0;
                while (true) {
                    started = true;
                    last = vfst2_handle_get_state(h, &state, 0, 0, nullptr);
                    if (last != VFST2_SUCCESS)
                        break;
                    calls++;
                }
            });
            while (!started || calls.load() < 10)
                std::this_thread::yield();
            EXPECT_EQ(vfst2_handle_destroy(h, 0, 0, nullptr), VFST2_SUCCESS);
            caller.join();
            EXPECT_EQ(last, VFST2_INVALID_HANDLE) << "refused once the handle is gone";
        }
        EXPECT_EQ(vfst2_finalize(nullptr), VFST2_SUCCESS);
    });
}

} // namespace
