// The verify-BLOBs job: batches, their restart tag, the job's counts and its scrub times.
#include "engine/maintenance/vd_verify_blobs.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_bplus_tree.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/maintenance/vd_states.h"
#include "engine/maintenance/vd_verify_blob.h"
#include "engine/maintenance/vd_work_entry_common.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_mutex.h"

#include <vector>

namespace {

constexpr uint32_t HEAD = 0x14E38C21;
constexpr uint32_t TAIL = 0x73A6CC48;
// The dead guards are the bitwise complements of the live ones, so neither can match in check().
constexpr uint32_t HEAD_DEAD = 0xEB1C73DE;
constexpr uint32_t TAIL_DEAD = 0x8C5933B7;
constexpr int32_t MUTEX_RANK = 37;

} // namespace

// State of one job, kept across its batches. vd_verify_blobs_execute runs one batch per call under
// the mutex; between calls the transaction stays open and the restart tag carries the position.
struct vd_verify_blobs_t {
    uint32_t head_guard;
    bool recovery;
    vd_vollerand_t *pool;
    // Counts instances, not tags, as does remaining.
    uint64_t verified;
    uint64_t remaining;
    zr_mutex_t *mutex;
    // Set once the transaction exists; destruction relies on it to know whether there is one to
    // close.
    bool started;
    vd_transaction_t *transaction;
    bool has_restart; // the restart tag: where the next batch begins
    std::vector<uint8_t> restart;
    // Set at the end of the tree or after the first error; later calls then return at once.
    bool complete;
    uint64_t active;
    // The error that ended the job, owned by it until destruction.
    zr_errstack_t *held;
    vd_work_waiters_t *waiters;
    uint32_t tail_guard;
};

namespace {

// Null is tested first because the guards can only be read through a real pointer.
void check(const vd_verify_blobs_t *job) {
    if (job == nullptr)
        ZR_ASSERT_FAIL("Verify BLOBs is NULL.");
    else if (job->head_guard != HEAD)
        ZR_ASSERT_FAIL("Verify BLOBs MAG1.");
    else if (job->tail_guard != TAIL)
        ZR_ASSERT_FAIL("Verify BLOBs MAG2.");
}

const char *mode_name(const vd_verify_blobs_t *job) {
    return job->recovery ? "recovery" : "non-recovery";
}

void note(zr_log_t *log, uint32_t level, const char *format, const char *text) {
    vd_blob_log(log, level, nullptr, format, text);
}

// Recovery walks the BLOBs through the master journal, the other mode walks the tree itself. The
// caller destroys the iterator.
vd_blob_tree_iterator_t *make_iterator(const vd_verify_blobs_t *job, const void *start,
                                       vd_blob_lock_type_t lock) {
    return job->recovery ? vd_blob_tree_journal_iterator_create(
                               job->pool->blob_tree, job->pool->master_journal, start, lock)
                         : vd_blob_tree_iterator_create(job->pool->blob_tree, start, lock);
}

// Instances up to the batch size, and then every further instance of the batch's last tag, so
// that one tag's instances are never split between two batches.
zr_errstack_t *verify_loop(vd_verify_blobs_t *job, vd_blob_tree_iterator_t *iterator,
                           uint64_t batch, zr_log_t *log, bool *more, uint64_t *count) {
    // The count must start at 0 because the boundary tag is caught by comparing it with batch - 1;
    // a batch of 0 would wrap that value and no boundary would be set.
    ZR_ASSERT(*count == 0, "Zero counter.");
    ZR_ASSERT(batch != 0, "Non-zero batch size.");
    vd_cluster_view_t *view = vd_transaction_get_cluster_view(job->transaction);
    const uint32_t width = vd_blob_tree_get_tag_width(job->pool->blob_tree);
    std::vector<uint8_t> boundary;
    for (;;) {
        vd_blob_t *blob = nullptr;
        if (zr_errstack_t *error = vd_blob_tree_iterator_next(iterator, log, &blob))
            return error;
        if (blob == nullptr) {
            *more = false;
            return nullptr;
        }
        const uint8_t *data = vd_blob_get_tag_data(blob);
        // Copied because the boundary must outlive the BLOB it came from, which is destroyed in
        // each round.
        std::vector<uint8_t> tag(data, data + width);
        if (*count == batch - 1)
            boundary = tag;
        // With a batch of 2 and instances tagged A, B, B, C, the second sets the boundary to B,
        // the third is still checked as it matches, and C stops the loop. The count is then 3, and
        // C is not checked but becomes the restart tag for the next batch.
        if (*count >= batch && tag != boundary) {
            *more = true;
            job->restart = tag;
            job->has_restart = true;
            vd_blob_destroy(blob);
            return nullptr;
        }
        // Fast and without blocklet checking: this job can set a BLOB's corrupt flag but does not
        // clear it.
        zr_errstack_t *error =
            vd_verify_blob_blocklets(job->pool, log, view, nullptr, blob, true, false);
        vd_blob_destroy(blob);
        // Corruption is logged and the instance still counts as verified. Any other error,
        // not-found included, ends the batch before the count goes up.
        if (error != nullptr && zr_errstack_get_code(error) == VD_ERROR_CORRUPT) {
            if (log != nullptr)
                zr_log_errstack(log, ZR_LOG_ERROR, __FILE__, __func__, __LINE__, error);
            zr_errstack_destroy(error);
        } else if (error != nullptr) {
            return error;
        }
        ++*count;
    }
}

// Runs within the first batch, not at creation, so a job that is never executed opens no
// transaction and records no start time.
zr_errstack_t *start(vd_verify_blobs_t *job, zr_log_t *log) {
    if (zr_errstack_t *error = vd_transaction_create(job->pool, log, &job->transaction))
        return error;
    note(log, ZR_LOG_INFORMATION, "Verify BLOBs (%s) has started.", mode_name(job));
    vd_states_set(job->pool->states, VD_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME,
                  zr_datetime_now());
    // Gives the first batch a tag of full width to start from, so it reads its position from the
    // same field as the later ones.
    job->restart.assign(vd_blob_tree_get_tag_width(job->pool->blob_tree), 0);
    job->has_restart = true;
    job->started = true;
    return nullptr;
}

zr_errstack_t *batch(vd_verify_blobs_t *job, zr_log_t *log, bool *more, uint64_t *count) {
    ZR_ASSERT(zr_mutex_is_owned(job->mutex), "Verify BLOBs mutex is not held.");
    *more = false;
    *count = 0;
    if (!job->started)
        if (zr_errstack_t *error = start(job, log))
            return error;
    if (zr_errstack_t *error =
            vd_transaction_start_operation(job->transaction, log, log, VD_ACCESS_SHARED_READ,
                                           VD_OPERATION_ORDINARY, !job->recovery))
        return error;
    // A batch size of 0 from the settings would never move: one BLOB per batch instead.
    const int64_t size = vd_settings_get(job->pool->settings, VD_SETTING_VERIFY_BLOBS_BATCH_SIZE);
    const uint64_t batch_size = size < 1 ? 1 : static_cast<uint64_t>(size);
    // The position is moved out and cleared so that the assertion after the loop can tell whether
    // verify_loop set a new one. After an error none is left, which does no harm because the
    // caller then marks the job complete.
    const std::vector<uint8_t> from = job->restart;
    job->restart.clear();
    job->has_restart = false;
    vd_blob_tree_iterator_t *iterator = make_iterator(job, from.data(), VD_BLOB_LOCK_WRITE);
    zr_errstack_t *error = verify_loop(job, iterator, batch_size, log, more, count);
    if (error == nullptr)
        ZR_ASSERT(*more == job->has_restart, "Contract violation from verify_loop().");
    // The iterator goes before the operation is finished, on success and on error alike; the
    // transaction stays open for the next batch.
    vd_blob_tree_iterator_destroy(iterator);
    vd_transaction_finish_operation(job->transaction);
    return error;
}

} // namespace

zr_errstack_t *vd_verify_blobs_create(vd_vollerand_t *pool, bool recovery, zr_log_t *log,
                                      zr_errstack_t **waiter, vd_verify_blobs_t **out) {
    ZR_ASSERT(out != nullptr, "pp_verify_blobs is NULL.");
    *out = nullptr;
    // The mutex comes first, so a failure here returns before a job exists that would need
    // freeing.
    zr_mutex_t *mutex = nullptr;
    if (zr_errstack_t *error =
            vd_wrapper_create_mutex(log, &mutex, MUTEX_RANK, "Verify BLOBs mutex"))
        return error;
    auto *job = new vd_verify_blobs_t{};
    job->head_guard = HEAD;
    job->tail_guard = TAIL;
    job->recovery = recovery;
    job->pool = pool;
    job->mutex = mutex;
    vd_work_entry_register_waiter(&job->waiters, waiter);
    // Made only to get the count for progress, hence the read lock and no start tag. It needs the
    // mode and the pool, which are set above.
    vd_blob_tree_iterator_t *counted = make_iterator(job, nullptr, VD_BLOB_LOCK_READ);
    job->remaining = vd_blob_tree_iterator_get_count(counted);
    vd_blob_tree_iterator_destroy(counted);
    *out = job;
    return nullptr;
}

uint32_t vd_verify_blobs_execute(void *context, zr_log_t *log) {
    auto *job = static_cast<vd_verify_blobs_t *>(context);
    check(job);
    zr_mutex_hold hold(job->mutex);
    if (job->complete)
        return VD_WORK_COMPLETED;
    const int64_t threads =
        vd_settings_get(job->pool->settings, VD_SETTING_VERIFY_BLOBS_THREAD_COUNT);
    if (job->active >= static_cast<uint64_t>(threads < 1 ? 1 : threads))
        return VD_WORK_WOULD_BLOCK;
    ++job->active;
    bool more = false;
    uint64_t count = 0;
    zr_errstack_t *error = batch(job, log, &more, &count);
    job->verified += count;
    // The total was taken at creation and may since have been outgrown: with 3 remaining and 5
    // verified, this stops at 0 where a plain subtraction would wrap.
    job->remaining -= std::min(count, job->remaining);
    if (error != nullptr || !more)
        job->complete = true;
    if (error != nullptr) {
        zr_errstack_add(error, "Verify BLOBs error reported.");
        // The error is not returned but held for the waiters; the return value says only that the
        // job is complete.
        vd_work_entry_hold_error(&job->held, error, job->waiters, log);
    }
    --job->active;
    return job->complete ? VD_WORK_COMPLETED : VD_WORK_CONTINUE;
}

// Orders jobs by mode alone, non-recovery first. The pool and the progress play no part, so two
// jobs of the same mode compare equal.
int vd_verify_blobs_compare(const void *a, const void *b) {
    const auto *x = static_cast<const vd_verify_blobs_t *>(a);
    const auto *y = static_cast<const vd_verify_blobs_t *>(b);
    check(x);
    check(y);
    return x->recovery == y->recovery ? 0 : (x->recovery ? 1 : -1);
}

// Only the waiters are handed over. The incoming job's counts, position and transaction are not
// carried into the existing one.
void vd_verify_blobs_merge(void *existing, void *incoming) {
    auto *e = static_cast<vd_verify_blobs_t *>(existing);
    auto *n = static_cast<vd_verify_blobs_t *>(incoming);
    check(e);
    check(n);
    vd_work_entry_merge_waiters(n->waiters, e->mutex, e->held, &e->waiters);
}

void vd_verify_blobs_work_units(const void *context, uint64_t *done, uint64_t *remaining) {
    const auto *job = static_cast<const vd_verify_blobs_t *>(context);
    check(job);
    *done = job->verified;
    *remaining = job->remaining;
}

void vd_verify_blobs_destroy(void *context, zr_log_t *log) {
    auto *job = static_cast<vd_verify_blobs_t *>(context);
    check(job);
    ZR_ASSERT(job->active == 0, "Threads remain at destruction.");
    if (job->started) {
        note(log, ZR_LOG_INFORMATION, "Verify BLOBs (%s) is finished.", mode_name(job));
        // The finish time is recorded only for a run that reached the end without an error, so a
        // job dropped halfway leaves the earlier value standing.
        if (job->complete && job->held == nullptr)
            vd_states_set(job->pool->states, VD_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME,
                          zr_datetime_now());
        // There is no caller to return this error to, so it is logged and released, and the
        // clean-up continues.
        if (zr_errstack_t *error = vd_transaction_destroy(job->transaction, log)) {
            vd_blob_log(log, ZR_LOG_ERROR, error, "Failed to destroy verify BLOBs transaction.");
            zr_errstack_destroy(error);
        }
    }
    delete job->waiters;
    zr_mutex_destroy(job->mutex);
    if (job->held != nullptr)
        zr_errstack_destroy(job->held);
    job->head_guard = HEAD_DEAD;
    job->tail_guard = TAIL_DEAD;
    delete job;
}

// Filled by position, so the order must follow the fields of vd_work_entry_type_t. The callbacks
// take the job as an untyped pointer and cast it back to vd_verify_blobs_t.
const vd_work_entry_type_t vd_verify_blobs_type = {
    "SBF",
    VD_WORK_TYPE_SBF,
    vd_verify_blobs_execute,
    vd_verify_blobs_compare,
    vd_verify_blobs_merge,
    vd_verify_blobs_work_units,
    vd_verify_blobs_destroy,
};
