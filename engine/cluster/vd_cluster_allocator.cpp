// The cluster allocator.
#include "engine/cluster/vd_cluster_allocator.h"

#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <initializer_list>

namespace {

// Hands out cluster numbers in batches and takes them back, with one mutex around the lists. The
// list out holds each number that must not be chosen as new: those held by callers, those waiting
// in kept or fill, and those above the limit. Allocation uses kept numbers first and then asks the
// reuse table for new ones. A released number goes back to kept or leaves out, while a partly
// filled cluster waits in fill and is passed along with a later batch.
constexpr uint32_t HEAD = 0xE9620F78;
constexpr uint32_t TAIL = 0xD728640F;
// The bitwise complements of HEAD and TAIL, written at destruction so that a guard check on a
// destroyed allocator can fail.
constexpr uint32_t HEAD_DEAD = 0x169DF087;
constexpr uint32_t TAIL_DEAD = 0x28D79BF0;
constexpr int32_t RANK = 14;
constexpr uint32_t NODES = 10000;

uint32_t at(const zr_array_t *array, uint32_t i) {
    return *static_cast<const uint32_t *>(zr_array_get(array, i));
}

// The stack must not be empty, since n - 1 would wrap; vd_cluster_allocator_allocate tests the
// count first.
uint32_t pop(zr_array_t *stack) {
    const uint32_t n = zr_array_count(stack);
    const uint32_t top = at(stack, n - 1);
    zr_array_set_count(stack, n - 1);
    return top;
}

// The caller holds the allocator mutex.
void give_back(vd_cluster_allocator_t *allocator, uint32_t number, bool keep) {
    // A kept number stays in out, so the reuse table cannot offer it while it waits. Once the
    // stack is at its limit, keep has no effect and the number becomes free like any other.
    if (keep && zr_array_count(allocator->kept) < VD_CLUSTER_ALLOCATOR_KEPT_LIMIT)
        zr_array_append(allocator->kept, &number);
    else
        zr_range_list_remove(allocator->out, number, number);
}

// A fill cluster for a batch whose first number is t: the highest listed one not above t, else
// the first listed. Listed fill clusters stay out (no new number can be one of them), so the one
// chosen passes straight to the caller.
uint32_t take_fill(vd_cluster_allocator_t *allocator, uint32_t t) {
    const uint32_t n = zr_array_count(allocator->fill);
    ZR_ASSERT(n != 0, "There are no fill clusters.");
    uint32_t chosen = 0;
    for (uint32_t i = 1; i < n; ++i) {
        const uint32_t e = at(allocator->fill, i);
        if (e > at(allocator->fill, chosen) && e <= t)
            chosen = i;
    }
    const uint32_t fill = at(allocator->fill, chosen);
    // Leaves the fill list but stays in out, since the caller now holds it.
    // vd_cluster_allocator_release_array can list it again.
    zr_array_remove(allocator->fill, chosen);
    return fill;
}

} // namespace

void vd_cluster_allocator_check_guards(const vd_cluster_allocator_t *allocator) {
    ZR_ASSERT(allocator != nullptr, "Cluster allocator is NULL.");
    if (allocator == nullptr)
        return;
    ZR_ASSERT(allocator->head_guard == HEAD, "Magic1.");
    ZR_ASSERT(allocator->tail_guard == TAIL, "Magic2.");
}

zr_errstack_t *vd_cluster_allocator_create(vd_cluster_allocator_t **out, vd_cluster_table_t *table,
                                           vd_statistics_t *stats, zr_log_t *log,
                                           const vd_settings_t *settings) {
    *out = nullptr;
    zr_mutex_t *mutex = nullptr;
    if (zr_errstack_t *error =
            vd_wrapper_create_mutex(log, &mutex, RANK, "cluster allocator mutex"))
        return error;
    vd_cluster_reuse_table_t *reuse = nullptr;
    // The mutex is the only thing made so far, so it is all that has to be undone; the caller's
    // pointer is still null.
    if (zr_errstack_t *error = vd_cluster_reuse_table_create(&reuse, table, stats, log, settings)) {
        zr_mutex_destroy(mutex);
        return error;
    }
    auto *allocator =
        static_cast<vd_cluster_allocator_t *>(zr_mem_alloc(sizeof(vd_cluster_allocator_t)));
    allocator->head_guard = HEAD;
    allocator->reuse = reuse;
    allocator->log = log;
    allocator->mutex = mutex;
    allocator->limit =
        static_cast<uint32_t>(vd_settings_get(settings, VD_SETTING_MAX_CLUSTER_COUNT));
    allocator->out = zr_range_list_create(NODES);
    // Numbers above the limit are entered as taken, so they are never chosen: a limit of 1000
    // blocks 1001 to UINT32_MAX. With the limit at UINT32_MAX there is nothing to block, and limit
    // + 1 would wrap to 0 and block every number.
    if (allocator->limit != UINT32_MAX)
        zr_range_list_add(allocator->out, allocator->limit + 1, UINT32_MAX);
    allocator->fill = zr_array_create_with_count(4, 1024);
    // The array is created with 1024 elements; the count goes back to zero because the list must
    // start empty.
    zr_array_set_count(allocator->fill, 0);
    allocator->kept = zr_array_create(4);
    allocator->tail_guard = TAIL;
    *out = allocator;
    return nullptr;
}

void vd_cluster_allocator_destroy(vd_cluster_allocator_t *allocator) {
    vd_cluster_allocator_check_guards(allocator);
    // Takes out what the allocator itself put or left in the list: the range above the limit, then
    // the kept and fill numbers. What remains is held by callers, and the assertion demands that
    // there is none.
    if (allocator->limit != UINT32_MAX)
        zr_range_list_remove(allocator->out, allocator->limit + 1, UINT32_MAX);
    for (const zr_array_t *list : {allocator->kept, allocator->fill})
        for (uint32_t i = 0; i < zr_array_count(list); ++i)
            zr_range_list_remove(allocator->out, at(list, i), at(list, i));
    ZR_ASSERT(zr_range_list_count(allocator->out) == 0, "Clusters are still allocated.");
    zr_errstack_t *ignored = vd_cluster_reuse_table_destroy(allocator->reuse);
    if (ignored != nullptr)
        zr_errstack_destroy(ignored);
    zr_range_list_destroy(allocator->out);
    zr_array_destroy(allocator->fill);
    zr_array_destroy(allocator->kept);
    zr_mutex_destroy(allocator->mutex);
    allocator->head_guard = HEAD_DEAD;
    allocator->tail_guard = TAIL_DEAD;
    zr_mem_free(allocator);
}

zr_errstack_t *vd_cluster_allocator_allocate(vd_cluster_allocator_t *allocator, uint32_t count,
                                             uint32_t *fill_cluster, zr_array_t *numbers) {
    vd_cluster_allocator_check_guards(allocator);
    ZR_ASSERT(numbers != nullptr, "Cluster number array is NULL.");
    ZR_ASSERT(zr_array_element_size(numbers) == 4, "Cluster number array elements are wrong type.");
    ZR_ASSERT(count != 0, "Asked to allocate 0 clusters.");
    *fill_cluster = 0;
    zr_mutex_hold hold(allocator->mutex);
    // The array may already hold numbers. A failure removes only what this call appended.
    const uint32_t before = zr_array_count(numbers);
    uint32_t popped = 0; // the first numbers of the batch came from the kept stack
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t number = 0;
        if (zr_array_count(allocator->kept) != 0) {
            // A kept number never left out, so it is not added again. Nothing refills the stack
            // while the mutex is held, so the kept numbers come before all new ones in the batch,
            // which the rollback relies on.
            number = pop(allocator->kept);
            ++popped;
        } else if (zr_errstack_t *error =
                       vd_cluster_reuse_table_allocate(allocator->reuse, allocator->out, &number)) {
            // Everything goes back as it was: new numbers leave the set, kept ones are kept
            // again in their order.
            for (uint32_t j = zr_array_count(numbers); j-- > before + popped;)
                zr_range_list_remove(allocator->out, at(numbers, j), at(numbers, j));
            for (uint32_t j = before + popped; j-- > before;)
                zr_array_append(allocator->kept, zr_array_get(numbers, j));
            // Example: 2 numbers were there before, 3 were popped and 2 were new when the error
            // came. Indexes 6 and 5 leave out, then 4, 3 and 2 go back on the stack, so the one
            // popped first is on top again, and the count returns to 2.
            zr_array_set_count(numbers, before);
            return error;
        } else {
            // Entered at once, so that the next round of this loop already sees the number as
            // taken.
            zr_range_list_add(allocator->out, number, number);
        }
        zr_array_append(numbers, &number);
    }
    // If no fill cluster is waiting, the caller gets 0, which vd_cluster_allocator_release_array
    // reads as none.
    if (zr_array_count(numbers) != 0 && zr_array_count(allocator->fill) != 0)
        *fill_cluster = take_fill(allocator, at(numbers, 0));
    return nullptr;
}

void vd_cluster_allocator_release(vd_cluster_allocator_t *allocator, uint32_t number, bool keep) {
    vd_cluster_allocator_check_guards(allocator);
    zr_mutex_hold hold(allocator->mutex);
    give_back(allocator, number, keep);
}

void vd_cluster_allocator_release_array(vd_cluster_allocator_t *allocator, uint32_t fill_cluster,
                                        const zr_array_t *numbers, bool keep) {
    vd_cluster_allocator_check_guards(allocator);
    ZR_ASSERT(zr_array_element_size(numbers) == 4, "Array is not an array of cluster numbers.");
    zr_mutex_hold hold(allocator->mutex);
    // Goes backwards so that the stack gives the numbers out in their old order: 5, 6, 7 are
    // pushed as 7, 6, 5 and popped as 5, 6, 7. The fill cluster is skipped, or it could be handed
    // out as a new number.
    for (uint32_t i = zr_array_count(numbers); i-- > 0;)
        if (at(numbers, i) != fill_cluster)
            give_back(allocator, at(numbers, i), keep);
    if (fill_cluster != 0) {
        // A partly filled cluster is never handed out again as a new number: it stays out, off
        // the kept stack, and waits in the fill list for the next batch.
        zr_range_list_add(allocator->out, fill_cluster, fill_cluster);
        zr_array_append(allocator->fill, &fill_cluster);
    }
}

// Goes straight to the reuse table and does not take the allocator mutex; the reuse pointer does
// not change between creation and destruction.
zr_errstack_t *vd_cluster_allocator_mark(vd_cluster_allocator_t *allocator, uint32_t cluster,
                                         bool reusable, uint32_t tag) {
    vd_cluster_allocator_check_guards(allocator);
    return vd_cluster_reuse_table_mark(allocator->reuse, cluster, reusable, tag);
}

zr_errstack_t *vd_cluster_allocator_check(vd_cluster_allocator_t *allocator, uint32_t cluster,
                                          bool reusable) {
    vd_cluster_allocator_check_guards(allocator);
    return vd_cluster_reuse_table_check(allocator->reuse, cluster, reusable);
}
