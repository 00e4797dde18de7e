// The cluster pool.
#include "engine/cluster/vd_cluster_pool.h"

#include "engine/cluster/vd_cluster.h"
#include "engine/settings/vd_progress.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_object_pool.h"

namespace {

// Guards stored in the pool struct and compared by vd_cluster_pool_check, so that an overwritten
// or wrong pointer is likely to show up early.
constexpr uint32_t HEAD = 0xA121A97D;
constexpr uint32_t TAIL = 0xD438590B;
// Bitwise complements of the live guards, written just before the pool is freed so that a
// destroyed pool no longer matches.
constexpr uint32_t HEAD_DEAD = 0x5EDE5682;
constexpr uint32_t TAIL_DEAD = 0x2BC7A6F4;
constexpr int32_t RANK = 28;

// Keeps the unsigned total - outstanding in the full check from wrapping. The caller holds the
// pool mutex.
void check_counts(const vd_cluster_pool_t *pool) {
    ZR_ASSERT(pool->outstanding <= pool->total, "Outstanding clusters outnumber total clusters.");
}

} // namespace

// The mutex is made first, so a failure there returns with nothing else allocated and *out still
// null.
zr_errstack_t *vd_cluster_pool_create(const vd_settings_t *settings, vd_states_t *states,
                                      uint32_t count, zr_log_t *log, vd_cluster_pool_t **out) {
    *out = nullptr;
    zr_mutex_t *mutex = nullptr;
    if (zr_errstack_t *error = vd_wrapper_create_mutex(log, &mutex, RANK, "Cluster pool mutex.")) {
        zr_errstack_add(error, "Error creating cluster pool.");
        return error;
    }
    auto *pool = static_cast<vd_cluster_pool_t *>(zr_mem_alloc(sizeof(vd_cluster_pool_t)));
    pool->head_guard = HEAD;
    pool->mutex = mutex;
    pool->settings = settings;
    pool->states = states;
    pool->idle = object_pool_create(count);
    pool->total = 0;
    pool->outstanding = 0;
    // Measured once, so that vd_cluster_pool_memory_size can multiply instead of visiting
    // clusters, some of which are handed out.
    pool->memory_per_cluster = vd_cluster_memory_size(settings, states);
    pool->tail_guard = TAIL;
    *out = pool;
    zr_progress_t *progress = vd_progress_create(log, "Creating cluster pool", count, nullptr);
    zr_errstack_t *error = nullptr;
    // Cancelling ends the loop early and returns the error with *out already set. The pool then
    // holds the clusters made so far and total matches them, so the caller still has a pool to
    // destroy.
    for (uint32_t i = 0; i < count && error == nullptr; ++i) {
        vd_cluster_t *cluster = vd_cluster_create(0, false, settings, states);
        {
            // The cluster is built before the lock is taken. The object pool and total change
            // together under it, so a full check never sees one without the other.
            zr_mutex_hold hold(pool->mutex);
            object_pool_put_object(pool->idle, cluster);
            ++pool->total;
        }
        error = vd_progress_update_check_cancel(progress, i + 1, log);
    }
    vd_progress_finish(progress, error);
    vd_progress_destroy(progress);
    return error;
}

// The guards are compared at every strength, without the mutex. Only ZR_CHECK_FULL locks the pool
// and compares the counts.
void vd_cluster_pool_check(vd_cluster_pool_t *pool, uint32_t strength) {
    ZR_ASSERT(pool != nullptr, "Cluster pool is NULL.");
    if (pool == nullptr)
        return;
    ZR_ASSERT(pool->head_guard == HEAD, "Cluster pool MAG1.");
    ZR_ASSERT(pool->tail_guard == TAIL, "Cluster pool MAG2.");
    if (strength != ZR_CHECK_FULL)
        return;
    zr_mutex_hold hold(pool->mutex);
    check_counts(pool);
    uint32_t idle = object_pool_count(pool->idle);
    // The central rule of the pool: each counted cluster is either idle or outstanding. With total
    // 8 and outstanding 3, the object pool must hold 5.
    ZR_ASSERT(idle == pool->total - pool->outstanding, "Object pool count is %u, we expected %u.",
              idle, pool->total - pool->outstanding);
}

namespace {

// An idle cluster, or nullptr when none is (a new one is then counted as taken).
vd_cluster_t *take_idle(vd_cluster_pool_t *pool) {
    vd_cluster_pool_check(pool, ZR_CHECK_GUARDS);
    vd_cluster_t *cluster = nullptr;
    zr_mutex_hold hold(pool->mutex);
    // Equal counts mean that the object pool is empty, so it is not asked for a cluster.
    if (pool->outstanding < pool->total) {
        void *object = nullptr;
        object_pool_get_object(pool->idle, &object);
        cluster = static_cast<vd_cluster_t *>(object);
    } else {
        // The new cluster is counted before it exists, so that the caller can create it after the
        // mutex is released. Going from 4 of 4 outstanding to 5 of 5 leaves the expected idle
        // count at 0.
        ++pool->total;
    }
    ++pool->outstanding;
    return cluster;
}

} // namespace

// Never waits for a cluster to come back: when none is idle the pool grows beyond the count it was
// created with. Creating or resetting runs outside the mutex, as the cluster is already counted as
// outstanding for this caller.
vd_cluster_t *vd_cluster_pool_get(vd_cluster_pool_t *pool, uint32_t number, bool complete) {
    vd_cluster_t *cluster = take_idle(pool);
    if (cluster == nullptr)
        return vd_cluster_create(number, complete, pool->settings, pool->states);
    vd_cluster_reset(cluster, number, complete);
    return cluster;
}

// Differs from vd_cluster_pool_get in how an idle cluster is reset; a newly created one starts as
// not complete.
vd_cluster_t *vd_cluster_pool_get_for_load(vd_cluster_pool_t *pool, uint32_t number) {
    vd_cluster_t *cluster = take_idle(pool);
    if (cluster == nullptr)
        return vd_cluster_create(number, false, pool->settings, pool->states);
    vd_cluster_reset_for_load(cluster, number);
    return cluster;
}

// A complete cluster gives up its body, which is destroyed here before the cluster goes idle. This
// happens before locking, while the cluster still belongs to the caller.
void vd_cluster_pool_put(vd_cluster_pool_t *pool, vd_cluster_t *cluster) {
    vd_cluster_pool_check(pool, ZR_CHECK_GUARDS);
    if (vd_cluster_is_complete(cluster))
        vd_cluster_body_destroy(vd_cluster_release_body(cluster));
    zr_mutex_hold hold(pool->mutex);
    ZR_ASSERT(pool->outstanding > 0, "No clusters are outstanding.");
    // Decrementing a zero count would wrap and break the comparison with total in take_idle.
    if (pool->outstanding == 0)
        return;
    object_pool_put_object(pool->idle, cluster);
    --pool->outstanding;
}

// Only idle clusters can be destroyed, so the pool cannot shrink below the outstanding count. With
// total 10 and outstanding 4, a count of 4 destroys the 6 idle ones, while a count of 3 needs 7
// and returns an error. That test comes before any change, so a failed resize leaves the pool as
// it was. The mutex is held throughout, so gets and puts wait.
zr_errstack_t *vd_cluster_pool_resize(vd_cluster_pool_t *pool, uint32_t count) {
    vd_cluster_pool_check(pool, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(pool->mutex);
    if (count < pool->total) {
        uint32_t shrink = pool->total - count;
        uint32_t idle = object_pool_count(pool->idle);
        if (idle < shrink) {
            zr_errstack_t *error = zr_errstack_create(
                1,
                "Need to shrink the cluster pool by %u clusters, but only %u clusters are in its "
                "object pool.",
                shrink, idle);
            zr_errstack_add(error, "Error shrinking cluster pool.");
            return error;
        }
        for (uint32_t i = 0; i < shrink; ++i) {
            void *object = nullptr;
            object_pool_get_object(pool->idle, &object);
            vd_cluster_destroy(static_cast<vd_cluster_t *>(object));
            --pool->total;
        }
    }
    // Does nothing after a shrink, which has already brought total down to count.
    while (pool->total < count) {
        object_pool_put_object(pool->idle,
                               vd_cluster_create(0, false, pool->settings, pool->states));
        ++pool->total;
    }
    ZR_ASSERT(pool->total == count, "Must either return an error stack or have the expected size.");
    return nullptr;
}

uint64_t vd_cluster_pool_memory_size(vd_cluster_pool_t *pool) {
    vd_cluster_pool_check(pool, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(pool->mutex);
    // Outstanding clusters are included, because total covers them as well as the idle ones.
    return object_pool_memory_size(pool->idle) + pool->total * pool->memory_per_cluster +
           sizeof(vd_cluster_pool_t);
}

uint32_t vd_cluster_pool_get_count(vd_cluster_pool_t *pool) {
    vd_cluster_pool_check(pool, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(pool->mutex);
    return pool->total;
}

uint32_t vd_cluster_pool_get_outstanding(vd_cluster_pool_t *pool) {
    vd_cluster_pool_check(pool, ZR_CHECK_GUARDS);
    zr_mutex_hold hold(pool->mutex);
    return pool->outstanding;
}

// No other thread may still use the pool: the idle clusters are drained without the mutex, which
// is then destroyed too.
void vd_cluster_pool_destroy(vd_cluster_pool_t *pool, zr_log_t *log) {
    vd_cluster_pool_check(pool, ZR_CHECK_FULL);
    // The loop below reaches only idle clusters, so every cluster must have been put back first.
    // That also makes the progress total equal the number destroyed.
    ZR_ASSERT(pool->outstanding == 0, "There are outstanding clusters.");
    zr_progress_t *progress =
        vd_progress_create(log, "Destroying cluster pool", pool->total, nullptr);
    uint32_t done = 0;
    while (object_pool_count(pool->idle) > 0) {
        void *object = nullptr;
        object_pool_get_object(pool->idle, &object);
        vd_cluster_destroy(static_cast<vd_cluster_t *>(object));
        vd_progress_update(progress, ++done);
    }
    vd_progress_finish(progress, nullptr);
    vd_progress_destroy(progress);
    zr_mutex_destroy(pool->mutex);
    object_pool_destroy(pool->idle);
    pool->head_guard = HEAD_DEAD;
    pool->tail_guard = TAIL_DEAD;
    zr_mem_free(pool);
}
