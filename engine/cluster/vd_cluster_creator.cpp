// The cluster creator.
#include "engine/cluster/vd_cluster_creator.h"

#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>
#include <iterator>
#include <map>

// First number of each range -> last number.
struct vd_cluster_creator_skipped_t {
    // The ranges neither overlap nor touch: insert joins neighbours and erase leaves a gap of one
    // number. The lookups rely on this, as one step back from upper_bound then finds the single
    // range that could hold a number.
    std::map<uint32_t, uint32_t> ranges;
};

namespace {

constexpr uint32_t HEAD = 0x10EB39B1;
constexpr uint32_t TAIL = 0x8C58C091;
// The dead guards are the bitwise complements of the live ones, so a destroyed creator cannot
// match them.
constexpr uint32_t HEAD_DEAD = 0xEF14C64E;
constexpr uint32_t TAIL_DEAD = 0x73A73F6E;
constexpr int32_t RANK = 23;

using ranges_t = std::map<uint32_t, uint32_t>;

// With ranges 3..5 and 9..9, n = 4 makes upper_bound return 9..9; the range before it ends at 5,
// so 4 is inside. For n = 7 the same range ends too early.
bool contains(const ranges_t &r, uint32_t n) {
    auto it = r.upper_bound(n);
    return it != r.begin() && std::prev(it)->second >= n;
}

// first..last lies outside every range.
void insert(ranges_t &r, uint32_t first, uint32_t last) {
    auto next = r.upper_bound(last);
    // The UINT32_MAX test keeps last + 1 from wrapping to 0. Inserting 4..4 between 1..3 and 5..7
    // first absorbs 5..7 and then extends 1..3 to 1..7.
    if (next != r.end() && last != UINT32_MAX && next->first == last + 1) {
        last = next->second;
        next = r.erase(next);
    }
    if (next != r.begin()) {
        auto before = std::prev(next);
        if (before->second + 1 == first) {
            before->second = last;
            return;
        }
    }
    r.emplace(first, last);
}

void erase(ranges_t &r, uint32_t n) {
    auto it = std::prev(r.upper_bound(n));
    const uint32_t first = it->first, last = it->second;
    r.erase(it);
    if (first < n)
        r.emplace(first, n - 1);
    if (n < last)
        r.emplace(n + 1, last);
}

// The caller holds the mutex, which guards both the highest number and the ranges.
bool is_new(const vd_cluster_creator_t *c, uint32_t n) {
    return n > c->highest || contains(c->skipped->ranges, n);
}

} // namespace

void vd_cluster_creator_check(const vd_cluster_creator_t *creator) {
    ZR_ASSERT(creator != nullptr, "Cluster creator is NULL.");
    if (creator == nullptr)
        return;
    ZR_ASSERT(creator->head_guard == HEAD, "Cluster creator MAG1.");
    ZR_ASSERT(creator->tail_guard == TAIL, "Cluster creator MAG2.");
}

zr_errstack_t *vd_cluster_creator_create(const vd_settings_t *settings, vd_states_t *states,
                                         vd_statistics_t *stats, zr_log_t *log, uint32_t count,
                                         uint32_t highest, vd_cluster_body_tree_t *tree,
                                         vd_cluster_pool_t *pool, vd_cluster_creator_t **out) {
    *out = nullptr;
    zr_mutex_t *mutex = nullptr;
    // The mutex comes before the allocation, so a failure here leaves nothing to free.
    if (zr_errstack_t *error =
            vd_wrapper_create_mutex(log, &mutex, RANK, "%s", "cluster creator mutex");
        error != nullptr)
        return error;
    auto *c = static_cast<vd_cluster_creator_t *>(zr_mem_alloc(sizeof(vd_cluster_creator_t)));
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->head_guard = HEAD;
    c->tail_guard = TAIL;
    c->settings = settings;
    c->states = states;
    c->stats = stats;
    c->tree = tree;
    c->pool = pool;
    c->mutex = mutex;
    c->count = count;
    c->highest = highest;
    const int64_t limit = vd_settings_get(settings, VD_SETTING_MAX_CLUSTER_COUNT);
    // A setting of -1, or one too large for 32 bits, becomes UINT32_MAX, which no cluster number
    // can exceed.
    c->limit = limit < 0 || limit > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(limit);
    c->skipped = new vd_cluster_creator_skipped_t;
    *out = c;
    return nullptr;
}

bool vd_cluster_creator_is_new(vd_cluster_creator_t *c, uint32_t number) {
    vd_cluster_creator_check(c);
    zr_mutex_hold hold(c->mutex);
    return is_new(c, number);
}

zr_errstack_t *vd_cluster_creator_create_cluster(vd_cluster_creator_t *c, zr_log_t *log,
                                                 uint32_t number, vd_cluster_t **out) {
    vd_cluster_creator_check(c);
    *out = nullptr;
    zr_mutex_hold hold(c->mutex);
    ZR_ASSERT(is_new(c, number), "Cluster is not new.");
    // The limit bounds the number, not the count: with a limit of 10, number 11 is refused even if
    // few clusters exist.
    if (number > c->limit) {
        zr_errstack_t *error = zr_errstack_create(10016, "Reached maximum number of clusters.");
        zr_errstack_add(error, "Vollerand is full.");
        return error;
    }
    // This can fail, so it runs before the bookkeeping changes; after an error the number is still
    // new.
    if (zr_errstack_t *error = vd_cluster_body_tree_ensure_directories(c->tree, log, number);
        error != nullptr)
        return error;
    if (number > c->highest) {
        // Going from highest 5 to number 9 records 6..8 as skipped. This must use the old highest,
        // so it comes before the store.
        if (number > c->highest + 1)
            insert(c->skipped->ranges, c->highest + 1, number - 1);
        __atomic_store_n(&c->highest, number, __ATOMIC_RELAXED);
    } else {
        // Being new but not above the highest, the number must be in a range, as erase requires.
        erase(c->skipped->ranges, number);
    }
    vd_cluster_t *cluster = vd_cluster_pool_get(c->pool, number, true);
    vd_cluster_set_modified(cluster, 0x02 | 0x04);
    // The mutex keeps the increment whole; the atomic store is for the getters, which read without
    // the mutex.
    __atomic_store_n(&c->count, c->count + 1, __ATOMIC_RELAXED);
    *out = cluster;
    return nullptr;
}

void vd_cluster_creator_uncreate(vd_cluster_creator_t *c, vd_cluster_t *cluster) {
    vd_cluster_creator_check(c);
    const uint32_t number = vd_cluster_get_number(cluster);
    {
        zr_mutex_hold hold(c->mutex);
        ZR_ASSERT(!is_new(c, number), "Cluster is new.");
        // The highest number is not lowered, even when this cluster held it; the number becomes
        // new through the ranges instead.
        insert(c->skipped->ranges, number, number);
        __atomic_store_n(&c->count, c->count - 1, __ATOMIC_RELAXED);
    }
    vd_cluster_pool_put(c->pool, cluster);
}

uint32_t vd_cluster_creator_get_count(const vd_cluster_creator_t *c) {
    vd_cluster_creator_check(c);
    return __atomic_load_n(&c->count, __ATOMIC_RELAXED);
}

uint32_t vd_cluster_creator_get_highest(const vd_cluster_creator_t *c) {
    vd_cluster_creator_check(c);
    return __atomic_load_n(&c->highest, __ATOMIC_RELAXED);
}

void vd_cluster_creator_destroy(vd_cluster_creator_t *c) {
    vd_cluster_creator_check(c);
    // Only the ranges and the mutex belong to the creator; the settings, tree, pool and other
    // pointers are borrowed.
    delete c->skipped;
    zr_mutex_destroy(c->mutex);
    c->head_guard = HEAD_DEAD;
    c->tail_guard = TAIL_DEAD;
    zr_mem_free(c);
}
