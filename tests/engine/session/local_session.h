// A local session on a pool object that is not opened: enough for the transactions' server
// halves, whose pool answers a test registers, and for the tag length of the pool's settings.
#pragma once

#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_session_handle.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <sys/stat.h>

struct local_session {
    korvane_test::TempDir dir;
    vd_vollerand_t *pool;
    vd_handle_t *handle = vd_handle_create(VD_HANDLE_LOCAL, nullptr, "pool");
    vd_session_handle_t session{};
    uint32_t width;
    local_session() {
        mkdir((dir.path() + "/admin").c_str(), 0700);
        pool = vd_vollerand_create((dir.path() + "/").c_str());
        handle->pool = pool;
        EXPECT_ZR_OK(vd_access_create(&pool->access, pool));
        vd_transaction_t *transaction = nullptr;
        EXPECT_ZR_OK(vd_transaction_create(pool, nullptr, &transaction));
        session = {VD_SESSION_HANDLE_HEAD,
                   handle,
                   VD_SESSION_HANDLE_TYPE_LOCAL,
                   transaction,
                   nullptr,
                   0,
                   0,
                   VD_SESSION_HANDLE_TAIL};
        width = vd_session_handle_get_blob_tag_size(&session);
    }
    ~local_session() {
        EXPECT_ZR_OK(vd_transaction_destroy(session.transaction, nullptr));
        vd_access_destroy(pool->access);
        pool->access = nullptr;
        handle->pool = nullptr;
        vd_handle_destroy(handle);
        vd_vollerand_destroy(pool);
    }
    local_session(const local_session &) = delete;
    local_session &operator=(const local_session &) = delete;
};
