// Background requests of a local retrieve stream: issued in batches under a limit, read one
// after another by the stream's "retrieve_stream" thread, collected in the order issued, and
// the memory budget of the buffers a server makes for them.
#include "engine/settings/vd_log.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_retrieve_stream.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_datetime.h"
#include "utility/core/zr_miscsys.h"

#include <algorithm>

namespace {

// Longest sleep of a wait without a time limit; after each slice the wait looks again for a hard
// cancel.
constexpr uint32_t WAIT_SLICE_MS = 5000;
// Longest sleep of the idle thread before it looks at the state and the queue again, even when no
// broadcast reaches it.
constexpr uint32_t THREAD_POLL_MS = 100;
// Refused at issue: the thread counts it finished when its turn comes, reading nothing.
constexpr uint32_t REQUEST_REFUSED = 0x0A5E0F11;

// Called with the request mutex held, because the thread state changes under it. It only reports;
// the caller goes on.
void assert_running(const vd_retrieve_stream_t *s) {
    if (s->thread_state == VD_RETRIEVE_THREAD_FINISHED)
        ZR_ASSERT_FAIL("Retrieve stream thread is finished.");
}

// Body of the background thread. The counter completed splits the queue: entries before it are
// finished and wait to be collected, the entry at that index is the next to serve. The mutex is
// held throughout except while sleeping and during the read itself, and the loop ends once
// stop_requests changes the state.
void serve_requests(void *argument) {
    auto *s = static_cast<vd_retrieve_stream_t *>(argument);
    zr_mutex_lock(s->request_mutex);
    s->thread_state = VD_RETRIEVE_THREAD_RUNNING;
    windows_condition_broadcast(s->condition);
    while (s->thread_state == VD_RETRIEVE_THREAD_RUNNING) {
        if (s->completed >= s->requests->size()) {
            windows_condition_timed_wait(s->condition, THREAD_POLL_MS);
            continue;
        }
        vd_retrieve_stream_entry_t *entry = (*s->requests)[s->completed];
        if (entry->state == REQUEST_REFUSED) {
            ++s->completed;
            windows_condition_broadcast(s->condition);
            continue;
        }
        if (entry->state != VD_RETRIEVE_REQUEST_QUEUED) {
            windows_condition_timed_wait(s->condition, THREAD_POLL_MS);
            continue;
        }
        // Marked before the mutex is given up, so that a cancel arriving during the read leaves
        // this request alone. Its entry cannot be collected meanwhile: wait_request pops only
        // finished entries, and this one is not counted yet.
        entry->state = VD_RETRIEVE_REQUEST_TAKEN;
        vd_retrieve_stream_request_t *r = entry->request;
        zr_mutex_unlock(s->request_mutex);
        void *to = nullptr;
        uint32_t bytes = 0;
        zr_errstack_t *error = vd_stream_buffer_get_data(r->buffer, &to);
        if (error == nullptr)
            error = vd_retrieve_stream_read_at(s, s->log, to, r->length, r->offset, &bytes);
        zr_mutex_lock(s->request_mutex);
        // The count rises before the result is stored, yet no waiter sees the gap: the mutex stays
        // held until the loop sleeps, starts the next read or ends, and by then the error or the
        // byte count is in the request.
        ++s->completed;
        windows_condition_broadcast(s->condition);
        if (error != nullptr)
            vd_retrieve_stream_request_set_error(r, error);
        else
            vd_retrieve_stream_request_set_bytes_read(r, bytes);
    }
    zr_mutex_unlock(s->request_mutex);
}

// Called with the request mutex held. The queue must exist before the thread does, since the
// thread reads its size as soon as it runs.
zr_errstack_t *start_thread(vd_retrieve_stream_t *s) {
    if (s->thread != nullptr)
        ZR_ASSERT_FAIL("Background thread already active.");
    s->requests = new std::deque<vd_retrieve_stream_entry_t *>();
    zr_thread_t *thread = nullptr;
    if (zr_errstack_t *e =
            vd_wrapper_create_thread(s->log, serve_requests, s, "retrieve_stream", &thread)) {
        // The state is still NOT_STARTED here, so the next issue tries to start the thread again
        // with a new queue.
        delete s->requests;
        s->requests = nullptr;
        return e;
    }
    s->thread = thread;
    // The new thread needs the mutex to announce itself, so it can do so only while this wait has
    // given the mutex up. The loop guards against wakeups that come before the state has changed.
    while (s->thread_state == VD_RETRIEVE_THREAD_NOT_STARTED)
        windows_condition_wait(s->condition);
    return nullptr;
}

// A request that cannot be served as asked fails at once and is handed back in its turn.
zr_errstack_t *refusal_of(const vd_retrieve_stream_request_t *r) {
    if (r->buffer == nullptr)
        return zr_errstack_create(8, "A retrieve stream request has no buffer.");
    // Checked before queueing, because the thread later reads length bytes to the buffer's data
    // without looking at the room again. A length equal to the room is accepted.
    const uint32_t room = vd_stream_buffer_get_usable_length(r->buffer);
    if (r->length > room)
        return zr_errstack_create(8,
                                  "A retrieve stream request of %u bytes does not fit its "
                                  "buffer of %u bytes.",
                                  r->length, room);
    return nullptr;
}

} // namespace

// Numbers the requests and queues them in array order, starting the thread on the first call that
// has any. The limit is tested for the whole batch before anything is queued, so it admits all or
// none. A refused single request does not fail the call: its error travels in the request. An
// empty batch succeeds without starting the thread.
zr_errstack_t *vd_retrieve_stream_issue_requests(vd_retrieve_stream_t *s,
                                                 vd_retrieve_stream_request_t **requests,
                                                 uint32_t count) {
    vd_retrieve_stream_check(s);
    if (requests == nullptr && count != 0) {
        ZR_ASSERT_FAIL("NULL array object.");
        return zr_errstack_create(8, "NULL array object.");
    }
    if (count == 0)
        return nullptr;
    zr_mutex_lock(s->request_mutex);
    assert_running(s);
    zr_errstack_t *error = nullptr;
    if (s->thread_state == VD_RETRIEVE_THREAD_NOT_STARTED)
        error = start_thread(s);
    // Finished requests not yet collected count against the limit too. With a limit of 10 and 8
    // entries held, a batch of 3 is turned away because 8 > 10 - 3. The test count > limit comes
    // first, since the subtraction would wrap around for a larger batch.
    if (error == nullptr &&
        (count > s->request_limit || s->requests->size() > uint64_t(s->request_limit) - count))
        error = zr_errstack_create(10009, "Retrieve stream queue limit reached.");
    for (uint32_t i = 0; error == nullptr && i < count; ++i) {
        vd_retrieve_stream_request_t *r = requests[i];
        vd_retrieve_stream_request_check(r);
        // Counted up under the mutex, so numbers follow the queue order and are not given twice.
        // This is the number cancel_request looks for; a refused request uses one up as well.
        r->number = ++s->request_counter;
        auto *entry = new vd_retrieve_stream_entry_t{r, VD_RETRIEVE_REQUEST_MADE};
        if (zr_errstack_t *refused = refusal_of(r)) {
            // Nothing is read into it; it comes back with the error at its place in the order.
            vd_retrieve_stream_request_set_error(r, refused);
            entry->state = REQUEST_REFUSED;
        } else {
            entry->state = VD_RETRIEVE_REQUEST_QUEUED;
        }
        s->requests->push_back(entry);
    }
    windows_condition_broadcast(s->condition);
    zr_mutex_unlock(s->request_mutex);
    return error;
}

// Hands out the oldest request once it is finished, whether it was read, failed or was refused,
// and the caller has the request from then on. An error returned here is about the wait; the error
// of the read is in the request. A timeout of 0xFFFFFFFF waits without limit. On timeout or cancel
// the queue is unchanged and the call can be repeated.
zr_errstack_t *vd_retrieve_stream_wait_request(vd_retrieve_stream_t *s, uint32_t timeout_ms,
                                               vd_retrieve_stream_request_t **out) {
    vd_retrieve_stream_check(s);
    if (*out != nullptr) {
        ZR_ASSERT_FAIL("Request must be NULL.");
        return zr_errstack_create(8, "Request must be NULL.");
    }
    const bool limited = timeout_ms != 0xFFFFFFFF;
    const uint64_t start = zr_time_milliseconds();
    uint32_t slice = limited ? timeout_ms : WAIT_SLICE_MS;
    zr_mutex_lock(s->request_mutex);
    assert_running(s);
    zr_errstack_t *error = nullptr;
    while (s->completed == 0) {
        if (zr_miscsys_hard_cancel_requested()) {
            error = zr_errstack_create(10017, "Hard terminating, operation cancelled.");
            break;
        }
        if (limited) {
            const uint64_t now = zr_time_milliseconds();
            // A clock that was set back counts as no time passed, instead of wrapping to a huge
            // unsigned difference.
            const uint64_t elapsed = now > start ? now - start : 0;
            if (now > start && elapsed >= timeout_ms) {
                error = zr_errstack_create(
                    10032, "Timeout occurred waiting for a retrieve stream request.");
                break;
            }
            // Only the rest of the time is slept after an early wakeup: with a timeout of 700 ms
            // and 200 ms gone, the slice is 500.
            slice = static_cast<uint32_t>(timeout_ms - elapsed);
        }
        // A thread never started has nothing to complete: only the clock can end the wait.
        windows_condition_timed_wait(s->condition, std::max<uint32_t>(slice, 1));
        assert_running(s);
    }
    if (error == nullptr) {
        vd_retrieve_stream_entry_t *entry = s->requests->front();
        s->requests->pop_front();
        // Removing the front shifts every index by one, so the counter must fall with it for the
        // thread to find its place. With 5 entries and 3 finished, the next to serve is index 3;
        // afterwards it is index 2 of 4, the same entry.
        --s->completed;
        *out = entry->request;
        delete entry;
        windows_condition_broadcast(s->condition);
    }
    zr_mutex_unlock(s->request_mutex);
    return error;
}

// Puts a cancel error on a request that is still queued. The entry keeps its place and is
// collected in its turn. A request being read, finished or refused is left as it is, and the call
// still succeeds; a number that was never issued or has been collected already is an error.
zr_errstack_t *vd_retrieve_stream_cancel_request(vd_retrieve_stream_t *s, uint64_t number) {
    vd_retrieve_stream_check(s);
    zr_mutex_lock(s->request_mutex);
    assert_running(s);
    zr_errstack_t *error = nullptr;
    if (s->thread_state == VD_RETRIEVE_THREAD_NOT_STARTED) {
        error = zr_errstack_create(
            7, "Retrieve requests may only be cancelled after a request has been issued.");
    } else {
        auto it = std::find_if(s->requests->begin(), s->requests->end(),
                               [number](auto *e) { return e->request->number == number; });
        if (it == s->requests->end())
            error = zr_errstack_create(8, "Unknown retrieve stream token.");
        else if ((*it)->state == VD_RETRIEVE_REQUEST_QUEUED &&
                 it - s->requests->begin() >= std::ptrdiff_t(s->completed))
            vd_retrieve_stream_request_set_error(
                (*it)->request,
                zr_errstack_create(10017, "Retrieve stream request cancelled by client."));
    }
    zr_mutex_unlock(s->request_mutex);
    return error;
}

// Ends the thread and destroys what is still queued. Without a thread there is no queue either, so
// there is nothing to do.
void vd_retrieve_stream_stop_requests(vd_retrieve_stream_t *s) {
    if (s->thread == nullptr)
        return;
    zr_mutex_lock(s->request_mutex);
    s->thread_state = VD_RETRIEVE_THREAD_FINISHED;
    windows_condition_broadcast(s->condition);
    // The mutex must be free before the join: the thread needs it to wake up and see the new
    // state, or to finish a read, and would otherwise never end.
    zr_mutex_unlock(s->request_mutex);
    zr_thread_join(s->thread);
    zr_mutex_lock(s->request_mutex);
    s->thread = nullptr;
    if (!s->requests->empty() && s->log != nullptr)
        VD_LOG(s->log, ZR_LOG_WARNING,
               "Retrieve stream destroyed while holding at least one retrieve stream request.");
    // Requests nobody collected are destroyed together with their buffers. This has to follow the
    // join, since the thread may have been reading into one of them.
    for (vd_retrieve_stream_entry_t *e : *s->requests) {
        vd_stream_buffer_destroy(e->request->buffer, s->log);
        vd_retrieve_stream_request_destroy(e->request);
        delete e;
    }
    delete s->requests;
    s->requests = nullptr;
    windows_condition_broadcast(s->condition);
    zr_mutex_unlock(s->request_mutex);
}

// Makes a buffer of the asked type; *out stays NULL on error. Only buffers that are not shared are
// charged to the stream's memory limit, and only after their creation has succeeded. A start
// offset must lie inside the buffer: for 4096 bytes, 4095 is accepted and 4096 is not.
zr_errstack_t *vd_retrieve_stream_create_budget_buffer(vd_retrieve_stream_t *s,
                                                       vd_server_access_t *access, uint32_t type,
                                                       uint32_t length, uint32_t start_offset,
                                                       uint32_t segment_kind,
                                                       const zr_rope_t *segment_name,
                                                       vd_stream_buffer_t **out) {
    vd_retrieve_stream_check(s);
    *out = nullptr;
    // Length and start offset come from the client.
    if (length == 0 || (start_offset != 0 && start_offset >= length))
        return zr_errstack_create(8,
                                  "A retrieve stream buffer of %u bytes cannot start at offset "
                                  "%u.",
                                  length, start_offset);
    vd_stream_buffer_t *buffer = nullptr;
    if (type == VD_STREAM_BUFFER_SHARED) {
        buffer = vd_stream_buffer_create_shared(access, segment_name, segment_kind, length);
    } else {
        // Compared with what is left rather than by adding, since used + length could overflow 32
        // bits. With a limit of 1000 and 700 used, 400 is refused because only 300 are left.
        if (length > s->memory_limit - s->memory_used)
            return zr_errstack_create(10009,
                                      "Request would exceed the server's retrieve stream buffer "
                                      "memory limit. Limit %u, used %u, requested %u.",
                                      s->memory_limit, s->memory_used, length);
        if (zr_errstack_t *e = vd_stream_buffer_create_owned(length, &buffer))
            return e;
        s->memory_used += length;
    }
    if (start_offset != 0)
        vd_stream_buffer_set_offset(buffer, start_offset);
    *out = buffer;
    return nullptr;
}

void vd_retrieve_stream_release_budget_buffer(vd_retrieve_stream_t *s, vd_stream_buffer_t *b) {
    vd_retrieve_stream_check(s);
    if (b == nullptr)
        return;
    if (vd_stream_buffer_get_type(b) == VD_STREAM_BUFFER_MEMORY) {
        // The charge was the full length, so the start offset is added to the usable length again:
        // 3584 usable after an offset of 512 gives back 4096. The subtraction is capped so that
        // the unsigned counter stops at 0.
        const uint32_t n = vd_stream_buffer_get_usable_length(b) + vd_stream_buffer_get_offset(b);
        s->memory_used -= std::min(s->memory_used, n);
    }
    vd_stream_buffer_destroy(b, s->log);
}
