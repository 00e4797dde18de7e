// Hash, read and write worker threads.
#include "utility/core/zr_worker.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_iostat.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_service_hooks.h"
#include "utility/core/zr_wrapper.h"

#include <cstring>

namespace {

// Runs hashing, file reads and file writes on threads of their own, one piece of work at a time,
// with the awake variable as the handshake. The caller fills the work fields while the variable is
// IDLE and then sets HANDED_OVER; the worker does the work, stores the results and sets IDLE
// again, so the plain fields belong to one side at a time. A wait picks up the results and any
// error of file work. Destroying a worker raises its stop flag, wakes it through the same variable
// and joins the thread before the memory is freed.
constexpr uint32_t IDLE = 1;
constexpr uint32_t HANDED_OVER = 0;

// Only stop ends this loop, as adding to the signature reports no failure; the loops of the file
// workers also end on an error.
void hash_thread(void *argument) {
    auto *worker = static_cast<hash_thread_t *>(argument);
    hash_thread_check(worker);
    const zr_signature_hooks_t *signatures = zr_hooks_signature();
    while (worker->stop.load() == 0) {
        mutex_variable_wait_equal(worker->awake, HANDED_OVER);
        // Stop is tested again because stop_worker wakes the thread with HANDED_OVER too; without
        // this test the thread would take its old data for new work.
        if (worker->stop.load() != 0)
            break;
        if (worker->data == nullptr)
            ZR_ASSERT_FAIL("hash_thread.hash_thread: Data is NULL.");
        else
            signatures->add(worker->signature, worker->data, worker->length);
        // Must come last: on seeing IDLE, a caller may reuse the buffer or take the digest.
        mutex_variable_set(worker->awake, IDLE);
    }
    zr_thread_exit();
}

// Leaves the loop for good after an end of file or an error, with the variable at IDLE, so a later
// wait returns at once with the last result.
void read_thread_run(void *argument) {
    auto *worker = static_cast<read_thread_t *>(argument);
    read_thread_check(worker);
    while (worker->stop.load() == 0 && worker->end_of_file == 0 && worker->in_error == 0) {
        mutex_variable_wait_equal(worker->awake, HANDED_OVER);
        if (worker->stop.load() != 0)
            break;
        if (worker->buffer == nullptr) {
            ZR_ASSERT_FAIL("Buffer is NULL!");
        } else {
            uint32_t got = 0;
            zr_errstack_t *error =
                zr_wrapper_file_read(nullptr, worker->context, nullptr, worker->file,
                                     worker->buffer, worker->request, &got);
            worker->got = got;
            if (error != nullptr) {
                worker->pending_error = error;
                worker->in_error = 1;
            } else if (got == 0) {
                // Only 0 bytes without an error count as the end; a read shorter than the request
                // does not.
                worker->end_of_file = 1;
            }
        }
        // The results have to be stored before this, since read_thread_wait and read_thread_load
        // look at them as soon as they see IDLE.
        mutex_variable_set(worker->awake, IDLE);
    }
    zr_thread_exit();
}

// An error ends the thread. in_error stays set even after write_thread_wait has taken the error
// away, which lets write_thread_write know that no thread is left to take work.
void write_thread(void *argument) {
    auto *worker = static_cast<write_thread_t *>(argument);
    write_thread_check(worker);
    while (worker->stop.load() == 0 && worker->in_error == 0) {
        mutex_variable_wait_equal(worker->awake, HANDED_OVER);
        if (worker->stop.load() != 0)
            break;
        if (worker->buffer == nullptr) {
            ZR_ASSERT_FAIL("write_thread: Buffer is NULL!");
        } else {
            int64_t written = 0;
            zr_errstack_t *error =
                zr_wrapper_file_write(nullptr, worker->context, nullptr, worker->file,
                                      worker->buffer, worker->length, &written);
            if (error != nullptr) {
                worker->pending_error = error;
                worker->in_error = 1;
            }
        }
        mutex_variable_set(worker->awake, IDLE);
    }
    zr_thread_exit();
}

// Wakes the worker to end and joins it.
void stop_worker(std::atomic<uint32_t> *stop, zr_mutex_variable_t *awake, zr_thread_t *thread) {
    // Stop goes up before the wake; in the other order the worker could wake, see no stop and
    // repeat its last work. Work handed over but not yet begun is skipped, so a caller who needs
    // it done must wait first.
    stop->store(1);
    // A busy worker may overwrite this with IDLE when it finishes, but its loop condition then
    // sees stop, so the join returns either way.
    mutex_variable_set(awake, HANDED_OVER);
    zr_thread_join(thread);
}

// The awake variable, idle, and the thread of a worker; on failure neither is left.
zr_errstack_t *start_worker(void *context, const char *variable_name, void (*run)(void *),
                            void *worker, const char *thread_name, zr_mutex_variable_t **awake,
                            zr_thread_t **thread) {
    zr_errstack_t *error =
        zr_wrapper_mutex_variable_create(context, nullptr, IDLE, variable_name, awake);
    if (error == nullptr)
        error = zr_wrapper_thread_create(context, nullptr, run, worker, thread_name, thread);
    // A variable that exists here means that the thread failed; the wrapper leaves NULL when the
    // variable itself could not be made.
    if (error != nullptr && *awake != nullptr) {
        mutex_variable_destroy(*awake);
        *awake = nullptr;
    }
    return error;
}

// Ends a file worker and drops the error that nobody waited for.
void end_file_worker(std::atomic<uint32_t> *stop, zr_mutex_variable_t *awake, zr_thread_t *thread,
                     zr_errstack_t *pending_error) {
    stop_worker(stop, awake, thread);
    // Only after the join, because setting this variable may be the worker's last step.
    mutex_variable_destroy(awake);
    if (pending_error != nullptr)
        zr_errstack_destroy(pending_error);
}

} // namespace

// Makes the variable, then the signature, then the thread, which comes last because it may use the
// other two as soon as it runs. A function number for which the hooks give no signature yields an
// error with code 8. On failure *out stays NULL and the parts already made are released.
zr_errstack_t *hash_thread_create(hash_thread_t **out, void *context, uint32_t function) {
    *out = nullptr;
    auto *worker = static_cast<hash_thread_t *>(zr_mem_alloc(sizeof(hash_thread_t)));
    // The zeroes are relied on: the error path below tells by NULL which parts exist, and stop has
    // to start at 0.
    memset(static_cast<void *>(worker), 0, sizeof *worker);
    worker->head_guard = HASH_THREAD_HEAD;
    worker->tail_guard = HASH_THREAD_TAIL;
    const zr_signature_hooks_t *signatures = zr_hooks_signature();
    zr_errstack_t *error = zr_wrapper_mutex_variable_create(
        context, nullptr, IDLE, "hash thread awake variable", &worker->awake);
    if (error == nullptr) {
        worker->signature = signatures->create(function);
        if (worker->signature == nullptr)
            error = zr_errstack_create(8, "Signature function %u is not available.", function);
    }
    if (error == nullptr)
        error = zr_wrapper_thread_create(context, nullptr, hash_thread, worker, "hash_thread",
                                         &worker->thread);
    if (error != nullptr) {
        if (worker->signature != nullptr)
            signatures->destroy(worker->signature);
        if (worker->awake != nullptr)
            mutex_variable_destroy(worker->awake);
        zr_mem_free(worker);
        return error;
    }
    zr_thread_set_priority(worker->thread, ZR_THREAD_PRIORITY_LOWEST);
    *out = worker;
    return nullptr;
}

// Blocks until the previous buffer is done, so submits can follow each other without a wait in
// between. Only the pointer is kept: the data must stay in place, unchanged, until the worker is
// idle again.
void hash_thread_submit(hash_thread_t *worker, const void *data, uint32_t length) {
    hash_thread_check(worker);
    mutex_variable_wait_equal(worker->awake, IDLE);
    worker->data = data;
    worker->length = length;
    mutex_variable_set(worker->awake, HANDED_OVER);
}

// On return the last submitted buffer has been added and may be reused. Returns at once when
// nothing was submitted.
void hash_thread_wait(hash_thread_t *worker) {
    hash_thread_check(worker);
    mutex_variable_wait_equal(worker->awake, IDLE);
}

// The wait keeps the digest from being taken while the thread is still adding a buffer.
void hash_thread_get_digest(hash_thread_t *worker, uint8_t *digest) {
    hash_thread_wait(worker);
    zr_hooks_signature()->answer_into(worker->signature, digest);
}

void hash_thread_destroy(hash_thread_t *worker) {
    hash_thread_check(worker);
    stop_worker(&worker->stop, worker->awake, worker->thread);
    mutex_variable_destroy(worker->awake);
    // Comes after the join, as the thread may use the signature until it ends.
    zr_hooks_signature()->destroy(worker->signature);
    // The guards get other values before the free, so they no longer pass hash_thread_check.
    worker->head_guard = 0x39093E7B;
    worker->tail_guard = 0x3EBBE19C;
    zr_mem_free(worker);
}

void hash_thread_check(const hash_thread_t *worker) {
    if (worker == nullptr)
        ZR_ASSERT_FAIL("hash_thread_check: Thread is NULL.");
    else if (worker->head_guard != HASH_THREAD_HEAD)
        ZR_ASSERT_FAIL("hash_thread_check: Mag1.");
    else if (worker->tail_guard != HASH_THREAD_TAIL)
        ZR_ASSERT_FAIL("hash_thread_check: Mag2.");
}

// The worker borrows the file: read_thread_destroy does not close it, and it must stay open until
// the thread has been joined.
zr_errstack_t *read_thread_create(read_thread_t **out, void *context, zr_file_t *file) {
    *out = nullptr;
    auto *worker = static_cast<read_thread_t *>(zr_mem_alloc(sizeof(read_thread_t)));
    memset(static_cast<void *>(worker), 0, sizeof *worker);
    worker->head_guard = READ_THREAD_HEAD;
    worker->tail_guard = READ_THREAD_TAIL;
    worker->context = context;
    worker->file = file;
    zr_errstack_t *error = start_worker(context, "read thread awake variable", read_thread_run,
                                        worker, "read_thread", &worker->awake, &worker->thread);
    if (error != nullptr) {
        zr_mem_free(worker);
        return error;
    }
    *out = worker;
    return nullptr;
}

// Hands over one read and returns without waiting. The buffer needs room for request bytes and
// must be left alone until read_thread_wait returns, which has to happen before the next load.
void read_thread_load(read_thread_t *worker, void *buffer, uint32_t request) {
    read_thread_check(worker);
    if (mutex_variable_get(worker->awake) != IDLE) {
        ZR_ASSERT_FAIL("Attempt to load when thread is busy.");
        return;
    }
    // After an error, as after an end of file, the thread has left its loop. Work handed over now
    // would leave the variable at 0 with nobody to set it back, and the next wait would hang.
    if (worker->in_error != 0) {
        ZR_ASSERT_FAIL("Attempt to load when thread is in error.");
        return;
    }
    if (worker->end_of_file != 0) {
        ZR_ASSERT_FAIL("Attempt to load after reaching EOF.");
        return;
    }
    worker->buffer = buffer;
    worker->request = request;
    mutex_variable_set(worker->awake, HANDED_OVER);
}

// May be called again without a new load: the count and the end flag then repeat the last result,
// and both are 0 before the first load.
zr_errstack_t *read_thread_wait(read_thread_t *worker, uint32_t *got, uint32_t *end_of_file) {
    read_thread_check(worker);
    // The worker goes idle also after a failure, so this never waits for work that is not
    // coming.
    mutex_variable_wait_equal(worker->awake, IDLE);
    *got = worker->got;
    *end_of_file = worker->end_of_file;
    zr_errstack_t *error = worker->pending_error;
    // The caller owns the error from here on; clearing the field keeps read_thread_destroy from
    // freeing it a second time.
    worker->pending_error = nullptr;
    return error;
}

void read_thread_destroy(read_thread_t *worker) {
    read_thread_check(worker);
    end_file_worker(&worker->stop, worker->awake, worker->thread, worker->pending_error);
    worker->head_guard = 0x2B0F307B;
    worker->tail_guard = 0x1E7BB16F;
    zr_mem_free(worker);
}

void read_thread_check(const read_thread_t *worker) {
    if (worker == nullptr)
        ZR_ASSERT_FAIL("Thread is NULL.");
    else if (worker->head_guard != READ_THREAD_HEAD)
        ZR_ASSERT_FAIL("Mag1.");
    else if (worker->tail_guard != READ_THREAD_TAIL)
        ZR_ASSERT_FAIL("Mag2.");
}

zr_errstack_t *write_thread_create(write_thread_t **out, void *context, zr_file_t *file) {
    *out = nullptr;
    auto *worker = static_cast<write_thread_t *>(zr_mem_alloc(sizeof(write_thread_t)));
    memset(static_cast<void *>(worker), 0, sizeof *worker);
    worker->head_guard = WRITE_THREAD_HEAD;
    worker->tail_guard = WRITE_THREAD_TAIL;
    worker->context = context;
    worker->file = file;
    zr_errstack_t *error = start_worker(context, "write thread awake variable", write_thread,
                                        worker, "write_thread", &worker->awake, &worker->thread);
    if (error != nullptr) {
        zr_mem_free(worker);
        return error;
    }
    *out = worker;
    return nullptr;
}

// Returns before the bytes are written, so the buffer must stay unchanged until write_thread_wait
// returns. A busy worker is an assertion failure here, whereas hash_thread_submit would wait.
void write_thread_write(write_thread_t *worker, const void *buffer, uint32_t length) {
    write_thread_check(worker);
    if (mutex_variable_get(worker->awake) != IDLE) {
        ZR_ASSERT_FAIL("write_thread_write: Attempt to write when thread is busy.");
        return;
    }
    if (worker->in_error != 0) {
        ZR_ASSERT_FAIL("write_thread_write: Attempt to write when thread is in error.");
        return;
    }
    worker->buffer = buffer;
    worker->length = length;
    mutex_variable_set(worker->awake, HANDED_OVER);
}

// Waits for the last write handed over and passes its error to the caller, who then owns it. NULL
// also when nothing has been handed over yet.
zr_errstack_t *write_thread_wait(write_thread_t *worker) {
    write_thread_check(worker);
    mutex_variable_wait_equal(worker->awake, IDLE);
    zr_errstack_t *error = worker->pending_error;
    worker->pending_error = nullptr;
    return error;
}

// The length given with the last accepted write, not a count of bytes that reached the file; 0
// before the first one.
uint32_t write_thread_last_length(const write_thread_t *worker) {
    write_thread_check(worker);
    return worker->length;
}

void write_thread_destroy(write_thread_t *worker) {
    write_thread_check(worker);
    end_file_worker(&worker->stop, worker->awake, worker->thread, worker->pending_error);
    worker->head_guard = 0x22B18D59;
    worker->tail_guard = 0x1FF0DEA8;
    zr_mem_free(worker);
}

void write_thread_check(const write_thread_t *worker) {
    if (worker == nullptr)
        ZR_ASSERT_FAIL("write_thread_check: Thread is NULL.");
    else if (worker->head_guard != WRITE_THREAD_HEAD)
        ZR_ASSERT_FAIL("write_thread_check: Mag1.");
    else if (worker->tail_guard != WRITE_THREAD_TAIL)
        ZR_ASSERT_FAIL("write_thread_check: Mag2.");
}
