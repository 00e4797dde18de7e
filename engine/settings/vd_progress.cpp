// Progress and cancellation of long engine operations.
#include "engine/settings/vd_progress.h"

#include "engine/settings/vd_param.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_mutex.h"

#include <cstdarg>
#include <cstring>

// Passes progress calls on to the utility library's reporter and adds a cancel test. An operation
// creates a reporter, starts it, updates it as work is done, then finishes and destroys it. Steps
// that may be stopped use vd_progress_update_check_cancel and end the work when it returns an
// error.
zr_progress_t *vd_progress_create(zr_log_t *log, const char *title, uint64_t total,
                                  zr_observe_t *observations) {
    return zr_progress_create(log, title, total, observations);
}

zr_progress_t *vd_progress_create_format(zr_log_t *log, uint64_t total, zr_observe_t *observations,
                                         const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *title = zr_vformat_allocate(format, args);
    va_end(args);
    zr_progress_t *progress = zr_progress_create(log, title, total, observations);
    // The title is freed at once, so this relies on zr_progress_create not keeping the pointer.
    zr_mem_free(title);
    return progress;
}

void vd_progress_set_total(zr_progress_t *progress, uint64_t total) {
    zr_progress_set_total(progress, total);
}

void vd_progress_start(zr_progress_t *progress) {
    zr_progress_begin(progress);
}

void vd_progress_update(zr_progress_t *progress, uint64_t done) {
    zr_progress_update(progress, done);
}

zr_errstack_t *vd_progress_update_check_cancel(zr_progress_t *progress, uint64_t done,
                                               zr_log_t *log) {
    // Recorded before the cancel tests, so a stopped operation still shows how far it came.
    zr_progress_update(progress, done);
    // A termination of the process comes first: its lines say why.
    if (zr_errstack_t *error = vd_check_cancel(log))
        return error;
    zr_observe_t *observations = zr_progress_get_observe(progress);
    // Without observations there is nowhere to read a transaction's cancel request.
    if (observations == nullptr)
        return nullptr;
    zr_observation_t entry;
    zr_observe_get(observations, "Cancel Transaction", 0, &entry);
    // The match is exact, so "true" does not cancel. The code equals the one vd_check_cancel sets,
    // so callers can treat both alike.
    if (strcmp(entry.value, "TRUE") == 0)
        return zr_errstack_create(VD_CANCELLED, "Transaction has been canceled.");
    return nullptr;
}

void vd_progress_finish(zr_progress_t *progress, zr_errstack_t *error) {
    zr_progress_end(progress, error);
}

void vd_progress_destroy(zr_progress_t *progress) {
    zr_progress_destroy(progress);
}

void vd_progress_check(const zr_progress_t *progress) {
    zr_progress_check(progress);
}
