// The hash matcher keeps the cluster of its last match checked out across the entries of one
// call, so that a run of blocklets stored together costs one index look-up.
#include "engine/vnp/vd_vnp4_hash_matcher.h"

#include "engine/index/vd_cycle_lock.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/vnp/vd_vnp4_menu_reply.h"
#include "engine/vnp/vd_vnp_pool.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

namespace {

// A matched blocklet so flagged is a corrupt copy (one flagged 0x1 the matchers refuse).
constexpr uint32_t CLUSTER_FLAG_CORRUPT = 0x2;

void check(const vd_vnp4_hash_matcher_t *m) {
    ZR_ASSERT(m != nullptr && m->head_guard == VD_VNP4_HASH_MATCHER_HEAD &&
                  m->tail_guard == VD_VNP4_HASH_MATCHER_TAIL,
              "Corrupted hash matcher.");
}

// Gives the held cluster back, if there is one. held is cleared even when the check-in fails, so
// it is not checked in twice; cached_cluster is kept so that checkout can fetch the cluster again.
zr_errstack_t *release(vd_vnp4_hash_matcher_t *m) {
    if (m->held == nullptr)
        return nullptr;
    zr_errstack_t *e = m->calls->cluster_view_checkin(m->view, m->held);
    m->held = nullptr;
    return e;
}

// Needed because a match call ends by releasing its cluster but remembers the number. The caller
// makes sure cached_cluster is not 0, and must still test held after success.
zr_errstack_t *checkout(vd_vnp4_hash_matcher_t *m, zr_log_t *log) {
    if (m->held != nullptr)
        return nullptr;
    return m->calls->cluster_view_checkout(m->view, log, m->cached_cluster, 0, &m->held);
}

// Tries the cached cluster, then the view, then the index, each only if the earlier ones neither
// matched, refused nor failed. With two blocklets in cluster 7, the first may need the index; the
// second is then found in the held cluster.
zr_errstack_t *match_one(vd_vnp4_hash_matcher_t *m, zr_log_t *log, vd_vollerand_t *pool,
                         const vd_parsed_blocklet_t *b, vd_vnp4_menu_result_t *result) {
    const vd_vnp_pool_t *c = m->calls;
    const uint8_t *hash = vd_blocklet_hash_get_bytes(&b->hash);
    const uint32_t width = vd_blocklet_hash_get_width(&b->hash);
    vd_statistics_t *statistics = c->vollerand_get_statistics(pool);
    bool matched = false, refused = false;
    int64_t index = -1;
    zr_errstack_t *e = nullptr;
    if (m->cached_cluster != 0) {
        e = checkout(m, log);
        if (e == nullptr && m->held != nullptr) {
            index = c->cluster_find_blocklet(m->held, hash);
            if (index >= 0)
                matched = c->blocklet_matcher_match_in_cluster(
                    log, statistics, m->held, uint32_t(index), hash, b->blocklet_length, width, 0,
                    1, &refused);
        }
    }
    if (e == nullptr && !matched && !refused) {
        uint32_t at = 0;
        // The look-up works on m->held directly and may change it, so the cached number is taken
        // afresh from held afterwards.
        e = c->blocklet_matcher_find_in_view(pool, m->view, log, m->candidates, hash,
                                             b->blocklet_length, 1, &matched, &m->held, &at,
                                             &refused);
        index = at;
        m->cached_cluster = m->held != nullptr ? c->cluster_get_number(m->held) : 0;
    }
    if (e == nullptr && !matched && !refused) {
        // The old cluster goes back before the index cycle is locked, and its number is forgotten,
        // so a failed index look-up leaves nothing cached.
        e = release(m);
        m->cached_cluster = 0;
        if (e == nullptr) {
            vd_cycle_lock_t lock{};
            c->index_lock_cycle(pool, log, hash, &lock);
            vd_cluster_t *found = nullptr;
            uint32_t at = 0;
            e = c->blocklet_matcher_find_in_index(pool, m->view, log, hash, b->blocklet_length, 1,
                                                  &lock, &found, &at, &refused);
            // Unlocks before the error is looked at, so the cycle is released on failure too.
            c->index_unlock_cycle(pool, log, &lock);
            if (e == nullptr && found != nullptr && !refused) {
                m->held = found;
                m->cached_cluster = c->cluster_get_number(found);
                matched = true;
                index = at;
            } else if (found != nullptr) {
                // A cluster found along with an error or a refusal never becomes m->held, so
                // release would not see it and it must be checked in here. An error of the look-up
                // takes precedence over one of the check-in.
                zr_errstack_t *back = c->cluster_view_checkin(m->view, found);
                e = zr_errstack_keep_first(e, back);
            }
        }
    }
    // Anything short of a clear match asks for the data again. The result is written on an error
    // as well.
    if (e != nullptr || !matched || refused || m->held == nullptr) {
        *result = {VNP4_RESULT_NEEDED, 0};
    } else {
        const bool corrupt =
            (c->cluster_get_blocklet_flags(m->held, uint32_t(index)) & CLUSTER_FLAG_CORRUPT) != 0;
        *result = {corrupt ? VNP4_RESULT_CORRUPT : VNP4_RESULT_PRESENT, m->cached_cluster};
    }
    if (e != nullptr)
        zr_errstack_add(e, "Error storing BLOB.");
    return e;
}

} // namespace

// Keeps calls and the session's view without owning them, so both must outlive the matcher. The
// candidates array is created with 10240 elements and then cleared for its use as a working array.
vd_vnp4_hash_matcher_t *vd_vnp4_hash_matcher_create(const vd_vnp_pool_t *calls,
                                                    vd_session_handle_t *session) {
    auto *m = static_cast<vd_vnp4_hash_matcher_t *>(zr_mem_alloc(sizeof(vd_vnp4_hash_matcher_t)));
    *m = vd_vnp4_hash_matcher_t{VD_VNP4_HASH_MATCHER_HEAD,
                                calls,
                                calls->session_handle_get_cluster_view(session),
                                zr_array_create_with_count(sizeof(uint32_t), 10240),
                                0,
                                nullptr,
                                VD_VNP4_HASH_MATCHER_TAIL};
    zr_array_clear(m->candidates);
    return m;
}

void vd_vnp4_hash_matcher_destroy(vd_vnp4_hash_matcher_t *m) {
    if (m == nullptr)
        return;
    check(m);
    // There is no caller to hand a check-in error to, so it is dropped.
    if (zr_errstack_t *e = release(m))
        zr_errstack_destroy(e);
    zr_array_destroy(m->candidates);
    // The complement can never equal the guard value, so check would fail on a matcher marked this
    // way.
    m->head_guard = ~VD_VNP4_HASH_MATCHER_HEAD;
    m->tail_guard = ~VD_VNP4_HASH_MATCHER_TAIL;
    zr_mem_free(m);
}

zr_errstack_t *vd_vnp4_hash_matcher_match(vd_vnp4_hash_matcher_t *m, zr_log_t *log,
                                          vd_vollerand_t *pool, const zr_array_t *entries,
                                          uint32_t start, zr_array_t *results) {
    check(m);
    zr_errstack_t *e = nullptr;
    const uint32_t n = zr_array_count(entries);
    if (zr_array_count(results) < n) {
        ZR_ASSERT_FAIL("A result for every entry.");
        return zr_errstack_create(10031, "A result for every entry.");
    }
    // Stops at the first error; results after that entry keep the values they had.
    for (uint32_t i = start; i < n && e == nullptr; i++) {
        auto *r = static_cast<vd_vnp4_menu_result_t *>(zr_array_get(results, i));
        // Lets a menu be matched again with the same results: settled entries cost nothing, while
        // needed and corrupt ones are tried anew.
        if (r->code == VNP4_RESULT_PRESENT)
            continue;
        auto *b = static_cast<const vd_parsed_blocklet_t *>(zr_array_get(entries, i));
        if ((b->flags & VD_PARSED_BLOCKLET_PATTERN) != 0) {
            *r = {VNP4_RESULT_PRESENT, 0};
            continue;
        }
        e = match_one(m, log, pool, b, r);
    }
    // Runs after a failure too, so no cluster stays checked out between calls. A matching error is
    // kept ahead of a check-in error.
    return zr_errstack_keep_first(e, release(m));
}
