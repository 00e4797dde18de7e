// Cluster iterators over lists, the header log, every number, or cluster table flags.
#include "engine/maintenance/vd_cluster_iterator.h"

#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_header_log_iterator.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_master_journal.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"

namespace {

// Hands out cluster numbers one at a time for maintenance passes, whatever their source: a
// caller's list, the header log, every number, or the cluster table's flags. Each create function
// builds a record through one helper, which stores the kind and the highest cluster number, and
// then attaches the one source that this kind needs. The next and count functions switch on the
// kind and forward to that source. Zero is never a usable cluster number here: it marks the end of
// a walk and also accompanies an error, so callers must look at the error first. Destroying the
// iterator releases the source with it.
vd_cluster_iterator_t *make(vd_cluster_view_t *view, uint32_t kind) {
    auto *iterator =
        static_cast<vd_cluster_iterator_t *>(zr_mem_alloc(sizeof(vd_cluster_iterator_t)));
    *iterator = {};
    iterator->head_guard = VD_CLUSTER_ITERATOR_HEAD;
    iterator->tail_guard = VD_CLUSTER_ITERATOR_TAIL;
    iterator->kind = kind;
    // Fixed for the whole walk: clusters added to the pool afterwards do not raise this limit.
    iterator->highest = vd_cluster_view_get_highest_cluster_number(view, nullptr);
    return iterator;
}

zr_errstack_t *over_log(vd_cluster_view_t *view, bool all, vd_cluster_iterator_t **out) {
    *out = nullptr;
    vd_cluster_cache_t *cache = vd_cluster_view_get_cluster_cache(view);
    if (cache == nullptr)
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "The pool has no cluster cache.");
    vd_cluster_header_log_t *log = nullptr;
    if (zr_errstack_t *error = vd_cluster_cache_get_header_log(cache, nullptr, &log))
        return error;
    // The record is allocated only after the cache and the log were obtained, so the early returns
    // above have nothing to free.
    vd_cluster_iterator_t *iterator =
        make(view, all ? VD_CLUSTER_ITERATOR_ALL : VD_CLUSTER_ITERATOR_LOGGED);
    iterator->logged = vd_cluster_header_log_iterator_create(log, iterator->highest, all);
    *out = iterator;
    return nullptr;
}

zr_errstack_t *no_table() {
    return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "The cluster table cannot be read.");
}

} // namespace

void vd_cluster_iterator_check(const vd_cluster_iterator_t *iterator, uint32_t strength) {
    if (iterator == nullptr) {
        ZR_ASSERT_FAIL("Cluster_Iterator is NULL.");
        return;
    }
    ZR_ASSERT(iterator->head_guard == VD_CLUSTER_ITERATOR_HEAD, "Cluster_Iterator MAG1.");
    ZR_ASSERT(iterator->tail_guard == VD_CLUSTER_ITERATOR_TAIL, "Cluster_Iterator MAG2.");
    // The cheap strength stops at the two guard words, which is what next, count and destroy ask
    // for on entry. A stronger check goes on into the inner iterator of a logged walk.
    if (strength == ZR_CHECK_GUARDS)
        return;
    if (iterator->kind == VD_CLUSTER_ITERATOR_LOGGED && iterator->logged != nullptr)
        vd_cluster_header_log_iterator_check(iterator->logged);
}

vd_cluster_iterator_t *vd_cluster_iterator_create_from_list(vd_cluster_view_t *view,
                                                            zr_array_t *numbers) {
    // The walk reads the elements as uint32_t, so another element size would yield wrong numbers.
    ZR_ASSERT(numbers != nullptr && zr_array_element_size(numbers) == 4,
              "Not an array of cluster numbers.");
    vd_cluster_iterator_t *iterator = make(view, VD_CLUSTER_ITERATOR_LIST);
    // The array belongs to the iterator from here on and is destroyed with it, so the caller must
    // not free it.
    iterator->list = numbers;
    return iterator;
}

zr_errstack_t *vd_cluster_iterator_create_logged(vd_cluster_view_t *view,
                                                 vd_cluster_iterator_t **out) {
    return over_log(view, false, out);
}

zr_errstack_t *vd_cluster_iterator_create_all(vd_cluster_view_t *view,
                                              vd_cluster_iterator_t **out) {
    return over_log(view, true, out);
}

// This function has no error result. When the table is missing the iterator is still returned,
// with a null table, and both next and count then report that the table cannot be read.
vd_cluster_iterator_t *vd_cluster_iterator_create_from_table(vd_cluster_view_t *view,
                                                             uint8_t flags) {
    vd_cluster_iterator_t *iterator = make(view, VD_CLUSTER_ITERATOR_TABLE);
    vd_cluster_cache_t *cache = vd_cluster_view_get_cluster_cache(view);
    // A table that cannot be read (a cache that fails to start) is the walk's first error.
    vd_cluster_table_t *table =
        cache != nullptr ? vd_cluster_cache_get_cluster_table(cache, nullptr) : nullptr;
    if (table != nullptr)
        iterator->table = vd_cluster_table_iterator_create(table, flags);
    return iterator;
}

zr_errstack_t *vd_cluster_iterator_create_for_recovery(vd_cluster_view_t *view,
                                                       vd_master_journal_t *master,
                                                       vd_cluster_iterator_t **out) {
    *out = nullptr;
    // A damaged journal cannot be relied on to name the open clusters, so recovery falls back to
    // walking every cluster that has a header.
    if (vd_master_journal_was_damaged(master))
        return vd_cluster_iterator_create_logged(view, out);
    // Sorted and distinct already.
    *out = vd_cluster_iterator_create_from_list(view, vd_master_journal_get_open_clusters(master));
    return nullptr;
}

zr_errstack_t *vd_cluster_iterator_next(vd_cluster_iterator_t *iterator, uint32_t *number) {
    vd_cluster_iterator_check(iterator, ZR_CHECK_GUARDS);
    *number = 0;
    zr_errstack_t *error = nullptr;
    switch (iterator->kind) {
    case VD_CLUSTER_ITERATOR_LIST:
        if (iterator->position < zr_array_count(iterator->list)) {
            const uint32_t n =
                *static_cast<const uint32_t *>(zr_array_get(iterator->list, iterator->position));
            // A number above the limit is not stepped over: the position stays on it, so every
            // later call ends here too. With the list 3, 7, 12 and a highest cluster of 10, the
            // calls give 3, 7, 0, 0. Entries behind the 12 are not reached, which loses nothing
            // when the list is sorted.
            if (n <= iterator->highest) {
                *number = n;
                ++iterator->position;
            }
        }
        break;
    case VD_CLUSTER_ITERATOR_TABLE:
        if (iterator->table == nullptr)
            error = no_table();
        else if ((error = vd_cluster_table_iterator_next(iterator->table, number)) != nullptr)
            *number = 0;
        break;
    case VD_CLUSTER_ITERATOR_LOGGED:
    case VD_CLUSTER_ITERATOR_ALL:
        *number = vd_cluster_header_log_iterator_next(iterator->logged);
        break;
    default:
        ZR_ASSERT_FAIL("Unknown iterator type.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Unknown iterator type.");
    }
    // Reached after a failed table read as well, because the number was reset to 0 there; an error
    // therefore marks the walk as done too.
    if (*number == 0)
        iterator->done = true;
    return error;
}

// Does not move the walk. For a list this is an upper bound, since numbers above the highest
// cluster are counted although next stops at them: 3, 7, 12 with a highest of 10 counts 3 but
// yields 2.
zr_errstack_t *vd_cluster_iterator_count(vd_cluster_iterator_t *iterator, uint32_t *count) {
    vd_cluster_iterator_check(iterator, ZR_CHECK_GUARDS);
    ZR_ASSERT(count != nullptr, "Count pointer is NULL");
    *count = 0;
    switch (iterator->kind) {
    case VD_CLUSTER_ITERATOR_LIST:
        *count = zr_array_count(iterator->list);
        return nullptr;
    case VD_CLUSTER_ITERATOR_TABLE:
        if (iterator->table == nullptr)
            return no_table();
        if (zr_errstack_t *error = vd_cluster_table_iterator_count(iterator->table, count)) {
            *count = 0;
            return error;
        }
        return nullptr;
    case VD_CLUSTER_ITERATOR_LOGGED:
    case VD_CLUSTER_ITERATOR_ALL:
        *count = vd_cluster_header_log_iterator_count(iterator->logged);
        return nullptr;
    default:
        ZR_ASSERT_FAIL("Unknown iterator type.");
        return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "Unknown iterator type.");
    }
}

bool vd_cluster_iterator_is_logged(const vd_cluster_iterator_t *iterator) {
    vd_cluster_iterator_check(iterator, ZR_CHECK_GUARDS);
    // False for the walk over all numbers, even though it runs on the same kind of header log
    // iterator.
    return iterator->kind == VD_CLUSTER_ITERATOR_LOGGED;
}

void vd_cluster_iterator_destroy(vd_cluster_iterator_t *iterator) {
    vd_cluster_iterator_check(iterator, ZR_CHECK_GUARDS);
    // At most one of the three sources is set, depending on the kind. Testing the pointers instead
    // of the kind also covers a table walk whose table was missing.
    if (iterator->list != nullptr)
        zr_array_destroy(iterator->list);
    if (iterator->table != nullptr)
        vd_cluster_table_iterator_destroy(iterator->table);
    if (iterator->logged != nullptr)
        vd_cluster_header_log_iterator_destroy(iterator->logged);
    iterator->head_guard = VD_CLUSTER_ITERATOR_HEAD_DEAD;
    iterator->tail_guard = VD_CLUSTER_ITERATOR_TAIL_DEAD;
    zr_mem_free(iterator);
}
