// The retrieve queue of a local pool on disk: the open makes it, reads go through it on a
// session of the pool, and the close ends it.
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_connect_info.h"
#include "engine/session/vd_handle.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "engine/streams/vd_retrieve_queue.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/pool_settings/small_pool_settings.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(VdRetrievePoolOpen, TheOpenMakesTheQueueThatReadsForItsSessionsAndTheCloseEndsIt) {
    ASSERT_ZR_OK(vd_library_initialise());
    {
        // The block ends before vd_library_finalise, so the log capture and the directory are gone
        // by the time the library is shut down.
        korvane_test::TempDir dir;
        const std::string root = dir.path() + "/";
        vd_test::log_capture log;
        vd_settings_t *settings = vd_settings_create();
        korvane_test::set_small_pool_settings(settings);
        // Set before the pool is created and seen after the open as two threads. The settings
        // object is destroyed in between and the open gets only the path, so the value has to come
        // from the pool itself.
        vd_settings_set(settings, VD_SETTING_RETRIEVE_QUEUE_THREAD_COUNT, 2);
        ASSERT_ZR_OK(vd_vollerand_create_pool(root.c_str(), settings, log.log()));
        vd_settings_destroy(settings);
        vd_vollerand_t *pool = vd_vollerand_create(root.c_str());
        ASSERT_ZR_OK(vd_vollerand_open(pool, log.log()));
        vd_retrieve_queue_t *queue = vd_vollerand_get_retrieve_queue(pool);
        ASSERT_NE(queue, nullptr);
        EXPECT_EQ(queue->threads->size(), 2u);

        vd_handle_t *handle = vd_handle_create(VD_HANDLE_LOCAL, nullptr, "pool");
        // The handle only borrows the pool. The pointer is taken back before the handle is
        // destroyed, since the pool is still to be closed and destroyed on its own.
        handle->pool = pool;
        vd_transaction_t *transaction = nullptr;
        ASSERT_ZR_OK(vd_transaction_create(pool, log.log(), &transaction));
        vd_session_handle_t session{VD_SESSION_HANDLE_HEAD,
                                    handle,
                                    VD_SESSION_HANDLE_TYPE_LOCAL,
                                    transaction,
                                    nullptr,
                                    0,
                                    0,
                                    VD_SESSION_HANDLE_TAIL};
        // Pattern blocklets need no cluster: the workers fill them through the session.
        std::vector<uint8_t> out(300, 0);
        // Two neighbouring parts of one buffer: 200 bytes of the pattern 0x61616161, then 100
        // bytes of the pattern 0 from offset 200. The workers write through these records, so run,
        // out and the session must stay in place until the wait returns.
        vd_retrieve_blocklet_t run[2];
        vd_retrieve_blocklet_init(&run[0], nullptr, out.data(), 0, 0, 0x61616161, 200);
        vd_retrieve_blocklet_init(&run[1], nullptr, out.data() + 200, 0, 0, 0, 100);
        const uint64_t job = vd_retrieve_queue_submit(queue, &session, VD_RETRIEVE_PLAIN, run, 2);
        EXPECT_ZR_OK(vd_retrieve_queue_wait(queue, job));
        // Each byte of the pattern is 0x61, so byte order does not matter; the resize adds the 100
        // zero bytes of the second record.
        std::vector<uint8_t> expected(200, 0x61);
        expected.resize(300, 0);
        EXPECT_EQ(out, expected);

        EXPECT_ZR_OK(vd_transaction_destroy(transaction, log.log()));
        handle->pool = nullptr;
        vd_handle_destroy(handle);
        EXPECT_ZR_OK(vd_vollerand_close(pool, true, log.log()));
        // The pool object outlives its close and can still be asked, but the pointer held in queue
        // is not to be used any more.
        EXPECT_EQ(vd_vollerand_get_retrieve_queue(pool), nullptr);
        vd_vollerand_destroy(pool);
    }
    vd_library_finalise();
}

} // namespace
