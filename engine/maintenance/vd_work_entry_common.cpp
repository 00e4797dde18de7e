// Waiter error slots of the verify jobs.
#include "engine/maintenance/vd_work_entry_common.h"

#include "utility/core/zr_assert.h"

// Delivers a job's first error to the callers that wait on it. Callers register the address of an
// error variable, a merge moves the addresses of a duplicate request over to the existing job, and
// holding the first error writes a separate copy into each empty slot. The list is allocated on
// the first registration, so NULL means nobody waits, and a list that exists is expected to be
// non-empty. A registered variable must stay valid until the job can no longer report.
void vd_work_entry_register_waiter(vd_work_waiters_t **waiters, zr_errstack_t **slot) {
    if (slot == nullptr)
        return;
    *slot = nullptr;
    if (*waiters == nullptr)
        *waiters = new vd_work_waiters_t;
    (*waiters)->push_back(slot);
}

void vd_work_entry_report_error(const zr_errstack_t *error, vd_work_waiters_t *waiters,
                                zr_log_t *log) {
    if (waiters == nullptr) {
        if (log != nullptr)
            zr_log_errstack(log, ZR_LOG_WARNING, __FILE__, __func__, __LINE__,
                            const_cast<zr_errstack_t *>(error));
        return;
    }
    ZR_ASSERT(!waiters->empty(), "Empty array.");
    for (zr_errstack_t **slot : *waiters) {
        ZR_ASSERT(*slot == nullptr, "!NULL error stack.");
        // A slot that is already filled keeps its error; overwriting it would lose the only
        // pointer to that copy.
        if (*slot == nullptr)
            *slot = zr_errstack_copy(error);
    }
}

void vd_work_entry_log_error(zr_errstack_t *error, zr_log_t *log) {
    if (log != nullptr)
        zr_log_errstack(log, ZR_LOG_WARNING, __FILE__, __func__, __LINE__, error);
    zr_errstack_destroy(error);
}

void vd_work_entry_merge_waiters(const vd_work_waiters_t *incoming, zr_mutex_t *existing_mutex,
                                 const zr_errstack_t *existing_error,
                                 vd_work_waiters_t **existing) {
    if (incoming == nullptr)
        return;
    ZR_ASSERT(!incoming->empty(), "Empty array.");
    zr_mutex_hold hold(existing_mutex);
    if (*existing == nullptr)
        *existing = new vd_work_waiters_t;
    for (zr_errstack_t **slot : *incoming) {
        (*existing)->push_back(slot);
        // The job reports only its first error, so a caller joining after the failure gets its
        // copy here or not at all.
        if (existing_error != nullptr && *slot == nullptr)
            *slot = zr_errstack_copy(existing_error);
    }
}

// Takes ownership of error in both cases: kept in *held, or logged and destroyed.
void vd_work_entry_hold_error(zr_errstack_t **held, zr_errstack_t *error,
                              vd_work_waiters_t *waiters, zr_log_t *log) {
    if (*held != nullptr) {
        vd_work_entry_log_error(error, log);
        return;
    }
    *held = error;
    vd_work_entry_report_error(error, waiters, log);
}
