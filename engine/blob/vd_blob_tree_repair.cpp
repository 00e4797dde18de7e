// Repair jobs of the BLOB tree: the work entries ("BTR") that repair a sub-tree out of service
// and put it back, adding a new sub-tree first when none is in service. A failed attempt waits,
// doubling, before the next; after the last attempt the sub-tree is left to an operator.
#include "engine/blob/vd_blob_tree.h"

#include "engine/settings/vd_progress.h"
#include "platform/clock.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_mutex_variable.h"

#include <algorithm>
#include <new>

// Both functions are called here with tree->mutex held, which a new caller should keep to.
zr_errstack_t *vd_blob_tree_add_new_sub_tree(vd_blob_tree_t *tree, zr_log_t *log);
void vd_blob_tree_advance_epoch(vd_blob_tree_t *tree);

namespace {

// The tests form one chain, so a null job is never dereferenced and only the first broken rule is
// reported.
void check(const vd_blob_tree_repair_t *job) {
    if (job == nullptr)
        ZR_ASSERT_FAIL("BLOB tree repair is NULL.");
    else if (job->head_guard != VD_BLOB_TREE_REPAIR_HEAD)
        ZR_ASSERT_FAIL("BLOB tree repair tree MAG1.");
    else if (job->tail_guard != VD_BLOB_TREE_REPAIR_TAIL)
        ZR_ASSERT_FAIL("BLOB tree repair tree MAG2.");
    else if (job->tree == nullptr)
        ZR_ASSERT_FAIL("NULL BLOB tree object.");
    else if (job->status != VD_WORK_CONTINUE && job->status != VD_WORK_COMPLETED)
        ZR_ASSERT_FAIL("Invalid repair work status.");
}

uint32_t execute(void *entry, zr_log_t *log) {
    return vd_blob_tree_repair_execute(static_cast<vd_blob_tree_repair_t *>(entry), log);
}

int compare(const void *a, const void *b) {
    return vd_blob_tree_repair_compare(static_cast<const vd_blob_tree_repair_t *>(a),
                                       static_cast<const vd_blob_tree_repair_t *>(b));
}

void merge(void *existing, void *incoming) {
    vd_blob_tree_repair_merge(static_cast<vd_blob_tree_repair_t *>(existing),
                              static_cast<vd_blob_tree_repair_t *>(incoming));
}

void work_units(const void *entry, uint64_t *done, uint64_t *remaining) {
    vd_blob_tree_repair_work_units(static_cast<const vd_blob_tree_repair_t *>(entry), done,
                                   remaining);
}

void destroy(void *entry, zr_log_t *log) {
    vd_blob_tree_repair_destroy(static_cast<vd_blob_tree_repair_t *>(entry), log);
}

} // namespace

// The initialisers are positional, so the adapters must stay in this order; each of them only
// casts the untyped entry back to a repair job.
const vd_work_entry_type_t vd_blob_tree_repair_type = {"BTR", 4,          execute, compare,
                                                       merge, work_units, destroy};

// Counts the job as outstanding until vd_blob_tree_repair_destroy takes it off again, so each
// created job must be destroyed exactly once.
vd_blob_tree_repair_t *vd_blob_tree_repair_create(vd_blob_tree_t *tree, uint32_t sub_tree) {
    auto *job = new vd_blob_tree_repair_t{};
    job->head_guard = VD_BLOB_TREE_REPAIR_HEAD;
    job->tree = tree;
    job->sub_tree = sub_tree;
    job->status = VD_WORK_CONTINUE;
    job->wait_ms = VD_BLOB_TREE_REPAIR_FIRST_WAIT_MS;
    job->tail_guard = VD_BLOB_TREE_REPAIR_TAIL;
    check(job);
    mutex_variable_increment(tree->outstanding_repairs);
    return job;
}

// Makes at most one repair attempt and returns whether the job is finished, wants another run, or
// cannot run now. Attempts, wait and status are changed only by the run that holds the running
// claim.
uint32_t vd_blob_tree_repair_execute(vd_blob_tree_repair_t *job, zr_log_t *log) {
    check(job);
    vd_blob_tree_t *tree = job->tree;
    vd_blob_tree_check(tree);
    vd_blob_bplus_tree_t *sub_tree = nullptr;
    {
        zr_mutex_hold hold(tree->mutex);
        // Failing to add a sub-tree does not stop the repair of the existing one, so the error is
        // dropped.
        if (zr_errstack_t *error = vd_blob_tree_add_new_sub_tree(tree, log))
            zr_errstack_destroy(error);
        if (job->sub_tree < tree->sub_tree_count)
            sub_tree = tree->sub_trees[job->sub_tree];
        if (sub_tree == nullptr)
            ZR_ASSERT_FAIL("Can never be expected to repair NULL sub-tree.");
    }
    // Works as a try-lock: the first run raises the counter from 0 to 1 and goes on, while a
    // second one sees 2, takes its step back and leaves. Every later exit must lower the counter,
    // or the job would block for good.
    if (job->running.fetch_add(1) + 1 >= 2) {
        job->running.fetch_sub(1);
        return VD_WORK_WOULD_BLOCK;
    }
    uint32_t status = job->status;
    if (status == VD_WORK_CONTINUE && korvane_clock_ms() < job->not_before_ms) {
        // Still waiting after a failed attempt: a failing repair is not retried back to back.
        job->running.fetch_sub(1);
        return VD_WORK_WOULD_BLOCK;
    }
    // A job that is already completed skips the repair and just reports its status again.
    if (status == VD_WORK_CONTINUE && sub_tree != nullptr) {
        ++job->attempts;
        if (log != nullptr)
            zr_log_write(log, ZR_LOG_INFORMATION, __FILE__, "", __LINE__,
                         "Repairing BLOB sub-tree 0x%08X. Attempt %u.", job->sub_tree,
                         job->attempts);
        zr_errstack_t *error = vd_blob_bplus_tree_repair(sub_tree, log);
        if (error != nullptr) {
            // Cancellation ends the job without a retry, and the sub-tree is not counted as
            // available.
            if (zr_errstack_get_code(error) == VD_CANCELLED) {
                job->status = VD_WORK_COMPLETED;
            } else if (job->attempts >= VD_BLOB_TREE_REPAIR_ATTEMPTS) {
                if (log != nullptr)
                    zr_log_write_with_errstack(
                        log, ZR_LOG_ERROR, error, __FILE__, "", __LINE__,
                        "BLOB sub-tree 0x%08X could not be repaired in %u attempts; it stays out "
                        "of service until an operator repairs it.",
                        job->sub_tree, job->attempts);
                job->status = VD_WORK_COMPLETED;
            } else {
                // The current wait is applied before it is doubled: with a first wait of W, the
                // failures are followed by W, 2W, 4W and so on up to the longest wait. The cap
                // acts on the unscaled value.
                job->not_before_ms = korvane_clock_ms() + korvane_scaled_ms(job->wait_ms);
                job->wait_ms = std::min(job->wait_ms * 2, VD_BLOB_TREE_REPAIR_LONGEST_WAIT_MS);
                job->status = VD_WORK_CONTINUE;
            }
            zr_errstack_destroy(error);
        } else {
            // The epoch and the count of available sub-trees change under one hold of the mutex,
            // so others taking it see both or neither. This happens only after a successful
            // repair.
            zr_mutex_hold hold(tree->mutex);
            vd_blob_tree_advance_epoch(tree);
            if (tree->available_count >= tree->sub_tree_count)
                ZR_ASSERT_FAIL("Available sub-tree count too large.");
            else
                ++tree->available_count;
            job->status = VD_WORK_COMPLETED;
        }
    }
    status = job->status;
    if (status != VD_WORK_CONTINUE && status != VD_WORK_COMPLETED)
        ZR_ASSERT_FAIL("Unexpected cached repair status.");
    job->running.fetch_sub(1);
    // The status was copied before the claim was released, so a run starting right after cannot
    // change what is returned.
    return status;
}

// Jobs are ordered by sub-tree number alone, so two jobs for the same sub-tree compare equal
// whatever their attempts or status.
int vd_blob_tree_repair_compare(const vd_blob_tree_repair_t *a, const vd_blob_tree_repair_t *b) {
    check(a);
    check(b);
    return a->sub_tree < b->sub_tree ? -1 : a->sub_tree > b->sub_tree ? 1 : 0;
}

// Nothing is carried over: the existing job keeps its own attempts and wait, and the incoming one
// is neither changed nor freed here.
void vd_blob_tree_repair_merge(vd_blob_tree_repair_t *existing, vd_blob_tree_repair_t *incoming) {
    check(existing);
    check(incoming);
}

void vd_blob_tree_repair_work_units(const vd_blob_tree_repair_t *job, uint64_t *done,
                                    uint64_t *remaining) {
    check(job);
    if (done == nullptr)
        ZR_ASSERT_FAIL("p_work_units_done is NULL.");
    if (remaining == nullptr)
        ZR_ASSERT_FAIL("p_work_units_remaining is NULL.");
    // A job is a single unit, and completed does not mean repaired: after the last failed attempt
    // it also reports 1 done and 0 remaining.
    const bool pending = job->status == VD_WORK_CONTINUE;
    *done = pending ? 0 : 1;
    *remaining = pending ? 1 : 0;
}

void vd_blob_tree_repair_destroy(vd_blob_tree_repair_t *job, zr_log_t *) {
    check(job);
    // Reads the tree through the job, so the tree must outlive all its repair jobs.
    mutex_variable_decrement(job->tree->outstanding_repairs);
    // Overwriting both guards before the delete keeps the memory from still looking like a live
    // job.
    job->head_guard = VD_BLOB_TREE_REPAIR_HEAD_DEAD;
    job->tail_guard = VD_BLOB_TREE_REPAIR_TAIL_DEAD;
    delete job;
}
