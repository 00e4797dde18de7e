// The appliance's events and background copies, as a listener module without a listener.
#include "appliance/zulsim_jobs.h"

#include "transport/ost_records.h"

#include <memory>

namespace {

// Holds the appliance's one set of events and background copies between the module's start and
// stop, and converts image records to and from the XDR bytes that events carry. Others reach the
// set through this pointer.
std::atomic<zulsim_jobs_t *> running{nullptr};

void *jobs_start(zulsim_context_t *context, std::string *) {
    auto *jobs = new zulsim_jobs_t;
    jobs->context = context;
    running = jobs;
    return jobs;
}

void jobs_stop(void *state) {
    auto *jobs = static_cast<zulsim_jobs_t *>(state);
    // Cleared first, so that new look-ups get null while the copies wind down.
    running = nullptr;
    std::vector<std::shared_ptr<zulsim_async_t>> copies;
    {
        // The copies are gathered under the lock but joined without it, as a worker waiting for
        // the lock could otherwise never end.
        std::lock_guard<std::mutex> lock(jobs->lock);
        for (auto &[id, copy] : jobs->copies)
            copies.push_back(copy);
    }
    for (auto &copy : copies) {
        copy->cancel = true;
        if (copy->worker.joinable())
            copy->worker.join();
    }
    delete jobs;
}

} // namespace

const zulsim_module_t zulsim_jobs_module = {"jobs", jobs_start, jobs_stop};

zulsim_jobs_t *zulsim_jobs() {
    return running.load();
}

bool zulsim_encode_image_info(ost_image_info_v2_t *record, std::vector<uint8_t> *out) {
    // The encoding must fit in 64 KiB; a larger record fails and leaves *out empty.
    out->assign(64 * 1024, 0);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(out->data()), static_cast<u_int>(out->size()),
                  XDR_ENCODE);
    bool ok = xdr_ost_image_info_v2(&x, record);
    u_int used = xdr_getpos(&x);
    xdr_destroy(&x);
    out->resize(ok ? used : 0);
    return ok;
}

bool zulsim_decode_image_info(const std::vector<uint8_t> &bytes, ost_image_info_v2_t *record) {
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(const_cast<uint8_t *>(bytes.data())),
                  static_cast<u_int>(bytes.size()), XDR_DECODE);
    bool ok = xdr_ost_image_info_v2(&x, record);
    xdr_destroy(&x);
    return ok;
}

uint64_t zulsim_post_event(zulsim_jobs_t *jobs, zulsim_event_t event) {
    // An id of 0 means none was given.
    if (!event.id)
        event.id = jobs->next_event_id++;
    // Numbered and appended under the caller's lock, which keeps events in sequence order.
    event.sequence = jobs->next_sequence++;
    event.complete = true;
    zulsim_log("event %llu (id %llu) for %s with %zu fragments", (unsigned long long)event.sequence,
               (unsigned long long)event.id, event.server.c_str(), event.fragments.size());
    jobs->events.push_back(std::move(event));
    return jobs->events.back().sequence;
}
