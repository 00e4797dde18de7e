// Engine transactions on a pool object: operations under the pool's access locks and what a
// destroy inside an operation gives back.
#include "engine/session/vd_transaction.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "tests/engine/session/session_rig.h"
#include "tests/support/testsupport.h"

#include <sys/stat.h>

using session_rig::take;

namespace {

// Members initialise in declaration order, so dir has to stay above root, whose initialiser calls
// dir.path(). They go in reverse order after the destructor body, so the directory on disk
// outlasts the pool that was created in it.
struct pool_object {
    korvane_test::TempDir dir;
    std::string root = dir.path() + "/";
    vd_vollerand_t *pool = nullptr;
    pool_object() {
        mkdir((root + "admin").c_str(), 0700);
        pool = vd_vollerand_create(root.c_str());
        EXPECT_ZR_OK(vd_access_create(&pool->access, pool));
    }
    // The lock object was made for this pool and is taken down first. Clearing pool->access keeps
    // the freed pointer from reaching vd_vollerand_destroy.
    ~pool_object() {
        vd_access_destroy(pool->access);
        pool->access = nullptr;
        vd_vollerand_destroy(pool);
    }
};

TEST(VdTransaction, ASecondOperationIsRefusedAndTheFirstLockStays) {
    pool_object p;
    vd_transaction_t *t = nullptr;
    ASSERT_ZR_OK(vd_transaction_create(p.pool, nullptr, &t));
    // A new transaction starts read only; starting an operation with shared write access clears
    // the flag.
    EXPECT_EQ(t->read_only, 1u);
    ASSERT_ZR_OK(vd_transaction_start_operation(t, nullptr, nullptr, VD_ACCESS_SHARED_WRITE,
                                                VD_OPERATION_ORDINARY, true));
    EXPECT_EQ(t->read_only, 0u);
    vd_access_lock_t *first = t->lock;
    EXPECT_EQ(take(vd_transaction_start_operation(t, nullptr, nullptr, VD_ACCESS_SHARED_READ,
                                                  VD_OPERATION_ORDINARY, true)),
              "10010: Already in operation.");
    // Comparing pointers shows that the refused start neither replaced nor dropped the lock held
    // by the first one.
    EXPECT_EQ(t->lock, first);
    EXPECT_EQ(vd_transaction_in_operation(t), 1);
    // The pool still counts the first operation: an exclusive writer does not fit beside it.
    vd_access_lock_t *other = nullptr;
    EXPECT_ZR_CODE(vd_access_acquire(p.pool->access, VD_ACCESS_EXCLUSIVE_WRITE,
                                     VD_OPERATION_ORDINARY, 1, &other),
                   10019u);
    vd_transaction_finish_operation(t);
    // One finish is enough to unlock the pool, so the refused start left no count of its own
    // behind.
    EXPECT_FALSE(vd_access_is_locked(p.pool->access));
    EXPECT_EQ(t->read_only, 0u) << "read only is never set again";
    EXPECT_EQ(take(vd_transaction_finish_compaction(t)), "10010: No compaction in progress.");
    EXPECT_ZR_OK(vd_transaction_destroy(t, nullptr));
}

TEST(VdTransaction, DestroyedInsideAnOperationItReleasesTheLock) {
    pool_object p;
    vd_test::log_capture log;
    vd_transaction_t *t = nullptr;
    ASSERT_ZR_OK(vd_transaction_create(p.pool, log.log(), &t));
    ASSERT_ZR_OK(vd_transaction_start_operation(t, log.log(), nullptr, VD_ACCESS_EXCLUSIVE_WRITE,
                                                VD_OPERATION_ORDINARY, true));
    EXPECT_TRUE(vd_access_is_locked(p.pool->access));
    EXPECT_ZR_OK(vd_transaction_destroy(t, log.log()));
    EXPECT_FALSE(vd_access_is_locked(p.pool->access));
    // The whole vector is compared, so exactly one message at assert level is accepted, although
    // the destroy itself reports success.
    EXPECT_EQ(log.at(ZR_LOG_ASSERT),
              std::vector<std::string>{"Transaction destroyed while still in operation."});
}

TEST(VdTransaction, SharedReadsLeaveItReadOnly) {
    pool_object p;
    vd_transaction_t *t = nullptr;
    ASSERT_ZR_OK(vd_transaction_create(p.pool, nullptr, &t));
    // The second round can start because the first finish ended its operation; a start without it
    // would be refused as in the first test.
    for (int i = 0; i < 2; i++) {
        ASSERT_ZR_OK(vd_transaction_start_operation(t, nullptr, nullptr, VD_ACCESS_SHARED_READ,
                                                    VD_OPERATION_ORDINARY, true));
        vd_transaction_finish_operation(t);
    }
    EXPECT_EQ(t->read_only, 1u);
    EXPECT_ZR_OK(vd_transaction_destroy(t, nullptr));
}

} // namespace
