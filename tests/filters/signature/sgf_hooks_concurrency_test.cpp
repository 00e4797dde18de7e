// The utility library's hash worker running the signature functions through the hooks the
// data filters register.
#include "filters/signature/sgf_hooks.h"
#include "filters/signature/sf_md5.h"
#include "utility/core/zr_service_hooks.h"
#include "utility/core/zr_worker.h"

#include "tests/filters/signature/sgf_test_support.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SgfHooksConcurrency, HashWorkerRunsTheRegisteredFunctions) {
    // The worker finds its signature functions through these hooks, so they must be registered
    // before one is created.
    sgf_register_library_hooks();
    std::string message;
    // 200 times 19 characters make 3800 bytes, submitted as 1000 and then 2800, so the worker has
    // to keep the pieces in order.
    for (int i = 0; i < 200; ++i)
        message += "pieces of a stream ";
    for (int32_t id : {SGF_MD5, SGF_CRC32C}) {
        hash_thread_t *worker = nullptr;
        ASSERT_ZR_OK(hash_thread_create(&worker, nullptr, static_cast<uint32_t>(id)));
        hash_thread_submit(worker, message.data(), 1000);
        hash_thread_submit(worker, message.data() + 1000,
                           static_cast<uint32_t>(message.size() - 1000));
        // 16 bytes are enough for both members used here; CRC32C fills only four, so the
        // comparison takes the width from the member.
        uint8_t digest[16];
        hash_thread_get_digest(worker, digest);
        hash_thread_destroy(worker);
        sgf_test::object s(id);
        sgf_add(s.get(), message.data(), static_cast<uint32_t>(message.size()));
        EXPECT_EQ(sgf_test::hex(digest, sgf_width_of(id)), s.digest()) << id;
    }
    // An unknown number, and a member not in this build (if any), are errors, not assertions.
    zr_test::assert_capture asserts;
    std::vector<uint32_t> refused = {26, 0xFFFFFFFF};
    for (int32_t id = 0; id < SGF_COUNT; ++id) {
        if (!sgf_is_built(id)) {
            refused.push_back(static_cast<uint32_t>(id));
            // One such member is enough. If every member is built, the list keeps just the two
            // unknown numbers.
            break;
        }
    }
    for (uint32_t id : refused) {
        hash_thread_t *worker = nullptr;
        // On failure the worker pointer stays null and the caller owns the returned error stack,
        // which is why it is destroyed below. The message shows the number unsigned, so 0xFFFFFFFF
        // reads 4294967295.
        zr_errstack_t *error = hash_thread_create(&worker, nullptr, id);
        EXPECT_EQ(zr_test::stack_lines(error),
                  "Signature function " + std::to_string(id) + " is not available.");
        EXPECT_EQ(worker, nullptr);
        if (error != nullptr)
            zr_errstack_destroy(error);
    }
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
    // The hook is global to the process, so it is cleared for the tests that run after this one.
    zr_hooks_set_signature(nullptr);
}

} // namespace
