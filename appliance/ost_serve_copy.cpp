// The appliance's answers to the copy messages: copy extents of optimized duplication into an
// image named by server, replication address, LSU and file name; includes of synthetic
// backups; and asynchronous whole-image copies that run in the background until they end or
// are cancelled, announcing their result as an event when asked to.
#include "appliance/ost_server.h"

#include "appliance/zulsim_copy.h"
#include "appliance/zulsim_extent.h"
#include "appliance/zulsim_jobs.h"
#include "appliance/zulsim_store.h"
#include "transport/ost_records.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Copies image data inside the appliance on behalf of OST messages, either while the client waits
// or on a worker thread. Extent copies and includes resolve both images to paths under the store
// lock, then try vfst_copy and fall back to copying plain bytes. An asynchronous copy first
// registers an incomplete target image, then runs in run_copy, while later wait and cancel
// messages find it by id in the jobs table. Where both locks are needed, jobs->lock is taken
// before store->lock; keeping that order avoids a deadlock between the worker and the handler that
// starts it.
constexpr int32_t IMAGE_COMPLETE = 0x4;
// What a wait message reports as the copy's error until the copy is done.
constexpr int32_t STATUS_BUSY = zulsim_status(STS_ERR_BUSY);
constexpr int32_t STATUS_ABORTED = zulsim_status(STS_ERR_ABORTED);

// Strings of a decoded message may be null, and building a std::string from null is undefined, so
// null becomes the empty string.
std::string text(const char *s) {
    return s ? s : "";
}

// The name a replication client uses for an image: basename "db" and date "1700" give
// "db_1700.img". It is not the key of the images table, which zulsim_image_key makes.
std::string file_name(const zulsim_image_t &im) {
    return im.basename + "_" + im.date + ".img";
}

// An LSU of a server, or null with the status.
zulsim_lsu_t *find_lsu(zulsim_ost_conn_t *c, const std::string &server, const std::string &lsu,
                       int32_t *status) {
    // The caller must hold store->lock, and the pointer returned is good only while it does. On
    // failure both the status and the connection's last_error are set.
    auto &servers = c->context->store->servers;
    auto s = servers.find(server);
    if (s == servers.end()) {
        c->last_error = "no storage server named " + server;
        *status = zulsim_status(STS_ERR_NO_DEVICE);
        return nullptr;
    }
    auto l = s->second.lsus.find(lsu);
    if (l == s->second.lsus.end()) {
        c->last_error = "no LSU named " + lsu + " on " + server;
        *status = zulsim_status(STS_ERR_NOT_FOUND);
        return nullptr;
    }
    return &l->second;
}

// Fills a record with allocated copies of the image's texts, which the caller has to free. Fields
// with no value here get empty strings instead of staying null.
void fill_image_info(const zulsim_image_t &im, const std::string &server, ost_image_info_v2_t *r) {
    zulsim_set_text(&r->def.def.basename, im.basename);
    zulsim_set_text(&r->def.def.img_date, im.date);
    zulsim_set_text(&r->def.def.short_text, im.short_text);
    zulsim_set_text(&r->def.def.long_text, im.long_text);
    r->def.def.word = im.word;
    r->def.def.img_flags = im.flags;
    zulsim_set_text(&r->def.def.last_text, im.last_text);
    for (char **t : {&r->def.application_name, &r->def.application_text, &r->def.app_text1,
                     &r->def.app_text2, &r->def.app_text3, &r->long_text})
        zulsim_set_text(t, "");
    zulsim_set_text(&r->server_name, server);
    r->version = 10;
    r->value1 = im.size;
    r->flags = im.complete ? IMAGE_COMPLETE : 0;
}

// The body of an asynchronous copy's thread.
void run_copy(zulsim_jobs_t *jobs, std::shared_ptr<zulsim_async_t> copy) {
    zulsim_context_t *context = jobs->context;
    zulsim_store_t *store = context->store;
    const auto start = std::chrono::steady_clock::now();
    std::string from, to, error;
    {
        // The handler that started this thread still holds the store lock, so this waits until the
        // copy has been fully registered.
        std::lock_guard<std::mutex> lock(store->lock);
        int32_t status = 0;
        // A worker has no client connection, yet find_lsu wants one for its error text. This
        // throwaway takes the text, which nobody reads.
        zulsim_ost_conn_t none;
        none.context = context;
        zulsim_lsu_t *src = find_lsu(&none, copy->server, copy->source_lsu, &status);
        zulsim_lsu_t *dst = find_lsu(&none, copy->server, copy->target_lsu, &status);
        auto s = src ? src->images.find(copy->source_key) : decltype(src->images.end()){};
        auto d = dst ? dst->images.find(copy->target_key) : decltype(dst->images.end()){};
        // The iterators are compared only after both LSUs are known to exist; without an LSU they
        // are mere placeholders.
        if (src && dst && s != src->images.end() && d != dst->images.end()) {
            from = zulsim_image_path(store, copy->server, copy->source_lsu, s->second);
            to = zulsim_image_path(store, copy->server, copy->target_lsu, d->second);
        }
    }
    int64_t copied = -1;
    if (from.empty() || to.empty())
        error = "the images of the copy are gone";
    else
        copied = zulsim_copy_range(from, 0, to, 0, UINT64_MAX, &error, &copy->cancel, &copy->bytes);
    // A test appliance can be asked to take its time, so that a copy is seen running.
    const auto least = std::chrono::milliseconds(context->config->async_copy_ms);
    // The setting is a least total time, not an extra delay: with 500 ms and a copy that took 120
    // ms, this waits about 380 ms more. A cancel ends the wait within about 5 ms.
    while (!copy->cancel && std::chrono::steady_clock::now() - start < least)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    int32_t result = 0;
    // A failed copy is reported as a system error even if a cancel was asked for as well.
    if (copied < 0) {
        zulsim_log("async copy %s failed: %s", copy->id.c_str(), error.c_str());
        result = zulsim_status(STS_ERR_SYSCALL);
    } else if (copy->cancel) {
        result = STATUS_ABORTED;
    }
    // Same order as in zulsim_serve_async_copy. Both locks stay held to the end, so table, store
    // and result change together for anyone who takes them.
    std::lock_guard<std::mutex> jl(jobs->lock);
    std::lock_guard<std::mutex> lock(store->lock);
    int32_t status = 0;
    zulsim_ost_conn_t none;
    none.context = context;
    zulsim_lsu_t *lsu = find_lsu(&none, copy->server, copy->target_lsu, &status);
    auto im = lsu ? lsu->images.find(copy->target_key) : decltype(lsu->images.end()){};
    if (!lsu || im == lsu->images.end()) {
        if (result == 0)
            result = zulsim_status(STS_ERR_NOT_FOUND); // deleted while it was being copied
    } else if (result != 0) {
        // A failed or cancelled copy leaves neither record nor file behind, so the same target
        // name can be used again.
        lsu->images.erase(im);
        ::unlink(to.c_str());
    } else {
        // Until now the target was listed as incomplete with size 0. Its bytes are counted into
        // the LSU's use only here, once the copy has succeeded.
        im->second.size = static_cast<uint64_t>(copied);
        im->second.complete = true;
        lsu->used += im->second.size;
        if (copy->event_flags) {
            zulsim_event_t event;
            event.server = copy->server;
            event.text = copy->image_set;
            // Zeroed first, so that a field fill_image_info does not set holds no stray value when
            // the record is encoded and freed.
            ost_image_info_v2_t record{};
            fill_image_info(im->second, copy->server, &record);
            std::vector<uint8_t> bytes;
            if (zulsim_encode_image_info(&record, &bytes)) {
                event.fragments.push_back(std::move(bytes));
                zulsim_post_event(jobs, std::move(event));
            }
            ost_xdr_free(&ost_xdr_thunk<ost_image_info_v2_t, xdr_ost_image_info_v2>, &record);
        }
    }
    // An earlier failure is kept; a failed save only replaces a result of success.
    if (!zulsim_store_save(store) && result == 0)
        result = zulsim_status(STS_ERR_SYSCALL);
    // The error is stored before done, so a handler that sees done set reads the final result and
    // not the busy status.
    copy->error = result;
    copy->done = true;
    zulsim_log("async copy %s ended: %lld bytes, status 0x%x", copy->id.c_str(), (long long)copied,
               (unsigned)result);
}

// Copies between Parvel images by their extents; false when neither is one.
bool vfst_copy(zulsim_ost_conn_t *c, const std::string &from, uint64_t offset, uint64_t length,
               const std::string &to, uint64_t to_offset, bool whole, ost_handle_reply_t *rep) {
    // Takes the store lock itself, so callers must have released theirs; a std::mutex locked twice
    // by one thread would hang or worse.
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    // One image with an extent map is enough to take this route. False leaves the reply untouched,
    // and the caller goes on with a plain byte copy.
    if (!zulsim_extent_exists(zulsim_extent_path(from)) &&
        !zulsim_extent_exists(zulsim_extent_path(to)))
        return false;
    uint64_t copied = 0;
    // A failure here still returns true: the request has been answered through the status, and the
    // byte copy must not be tried after it.
    rep->status = zulsim_vfst_copy(c, from, offset, length, to, to_offset, whole, &copied);
    rep->handle = copied;
    zulsim_log("ost conn=%llu copied %llu bytes of extents at %llu of %s to %llu of %s, status "
               "0x%x",
               (unsigned long long)c->id, (unsigned long long)copied, (unsigned long long)offset,
               from.c_str(), (unsigned long long)to_offset, to.c_str(), (unsigned)rep->status);
    return true;
}

} // namespace

// Turns a handle of this connection into the path of its data file. Expects the caller to hold
// store->lock. An empty string means failure, with the status and last_error already set, so
// callers need only return.
std::string zulsim_open_image_path(zulsim_ost_conn_t *c, uint64_t handle, int32_t *status,
                                   bool for_writing) {
    auto it = c->images.find(handle);
    // A handle opened for reading is refused for writing with the same status as an unknown one.
    if (it == c->images.end() || (for_writing && !it->second.write)) {
        c->last_error = "no image open" + std::string(for_writing ? " for writing" : "") +
                        " with handle " + std::to_string(handle);
        *status = zulsim_status(STS_ERR_INVALID_ARG);
        return "";
    }
    zulsim_lsu_t *lsu = find_lsu(c, c->server, it->second.lsu, status);
    if (!lsu)
        return "";
    // The handle stores the image's key, not a pointer, so an image deleted while open is noticed
    // here.
    auto im = lsu->images.find(it->second.key);
    if (im == lsu->images.end()) {
        c->last_error = "the image of handle " + std::to_string(handle) + " is gone";
        *status = zulsim_status(STS_ERR_NOT_FOUND);
        return "";
    }
    return zulsim_image_path(c->context->store, c->server, lsu->name, im->second);
}

// Checks the request, registers the target image and starts the worker, then replies with the
// copy's id without waiting for any data to be copied.
void zulsim_serve_async_copy(zulsim_ost_conn_t *c, ost_async_copy_request_t *req,
                             ost_status_text_t *rep) {
    zulsim_jobs_t *jobs = zulsim_jobs();
    if (!jobs) {
        rep->status = zulsim_status(STS_ERR_SHUT_DOWN);
        return;
    }
    if (c->server.empty()) {
        c->last_error = "no storage server is open";
        rep->status = zulsim_status(STS_ERR_NO_DEVICE);
        return;
    }
    auto copy = std::make_shared<zulsim_async_t>();
    copy->server = c->server;
    copy->source_lsu = text(req->source_lsu);
    // Without a target LSU the copy stays in the source's.
    copy->target_lsu = req->no_target ? copy->source_lsu : text(req->target_lsu);
    copy->source_key =
        zulsim_image_key(text(req->source.def.basename), text(req->source.def.img_date));
    copy->target_key =
        zulsim_image_key(text(req->target.def.basename), text(req->target.def.img_date));
    copy->image_set = text(req->image_set);
    copy->event_flags = req->event_flags;
    // Waits see "busy" from the start, before the worker has run at all.
    copy->error = STATUS_BUSY;

    zulsim_store_t *store = c->context->store;
    // Held until the handler returns. The checks, the new target image and the table entry thus
    // form one step, and the worker cannot look anything up before they are complete.
    std::lock_guard<std::mutex> jl(jobs->lock);
    std::lock_guard<std::mutex> lock(store->lock);
    zulsim_lsu_t *src_lsu = find_lsu(c, c->server, copy->source_lsu, &rep->status);
    zulsim_lsu_t *dst_lsu =
        src_lsu ? find_lsu(c, c->server, copy->target_lsu, &rep->status) : nullptr;
    if (!dst_lsu)
        return;
    auto src = src_lsu->images.find(copy->source_key);
    // An image still being written, or itself the target of a running copy, has no final content
    // yet and is refused with its own status.
    if (src == src_lsu->images.end() || !src->second.complete) {
        c->last_error = "no complete image " + copy->source_key + " in " + copy->source_lsu;
        rep->status =
            zulsim_status(src == src_lsu->images.end() ? STS_ERR_NOT_FOUND : STS_ERR_IMAGE_STATE);
        return;
    }
    // An incomplete target counts as existing too, so two copies cannot write to the same image.
    // This also catches a request that names the source as its own target.
    if (dst_lsu->images.count(copy->target_key)) {
        c->last_error = "image " + copy->target_key + " exists in " + copy->target_lsu;
        rep->status = zulsim_status(STS_ERR_EXISTS);
        return;
    }
    // A copy of the source's record, so texts and flags carry over; name, size and completeness
    // are then replaced.
    zulsim_image_t target = src->second;
    target.basename = text(req->target.def.basename);
    target.date = text(req->target.def.img_date);
    target.complete = false;
    target.size = 0;
    dst_lsu->images[copy->target_key] = target;
    if (!zulsim_store_save(store)) {
        // Takes the new image back out, so that memory agrees with the state file that could not
        // be written.
        dst_lsu->images.erase(copy->target_key);
        c->last_error = "cannot write the state file";
        rep->status = zulsim_status(STS_ERR_SYSCALL);
        return;
    }
    copy->id = "zulsim-copy-" + std::to_string(jobs->next_copy++);
    // The table and the thread each hold a reference, so neither depends on how long the other
    // lives.
    jobs->copies[copy->id] = copy;
    copy->worker = std::thread(run_copy, jobs, copy);
    zulsim_set_text(&rep->text, copy->id);
    rep->status = 0;
    zulsim_log("ost conn=%llu async copy %s: %s/%s_%s -> %s/%s_%s, image set %s, event flags 0x%x",
               (unsigned long long)c->id, copy->id.c_str(), copy->source_lsu.c_str(),
               text(req->source.def.basename).c_str(), text(req->source.def.img_date).c_str(),
               copy->target_lsu.c_str(), target.basename.c_str(), target.date.c_str(),
               copy->image_set.c_str(), copy->event_flags);
}

// Does not block until the copy ends: a running copy is answered at once with the bytes moved so
// far and the busy status in aio_error. The status of the reply itself is 0 whenever the id is
// known.
void zulsim_serve_async_wait(zulsim_ost_conn_t *c, ost_name_value_t *req,
                             ost_async_wait_reply_t *rep) {
    zulsim_jobs_t *jobs = zulsim_jobs();
    std::shared_ptr<zulsim_async_t> copy;
    if (jobs) {
        std::lock_guard<std::mutex> lock(jobs->lock);
        auto it = jobs->copies.find(text(req->name));
        if (it != jobs->copies.end())
            copy = it->second;
    }
    if (!copy) {
        c->last_error = "no asynchronous copy " + text(req->name);
        rep->status = zulsim_status(STS_ERR_NOT_FOUND);
        return;
    }
    rep->result.aio_bytes_transferred = copy->bytes;
    rep->result.aio_error = copy->done ? copy->error.load() : STATUS_BUSY;
    rep->status = 0;
    // An ended copy has told its result; the host lets its operation go now.
    if (copy->done) {
        std::lock_guard<std::mutex> lock(jobs->lock);
        jobs->copies.erase(copy->id);
    }
    // A std::thread destroyed while still joinable ends the whole process, so the worker is joined
    // before the last reference can go.
    if (copy->done && copy->worker.joinable())
        copy->worker.join();
}

void zulsim_serve_async_cancel(zulsim_ost_conn_t *c, ost_name_t *req, ost_status_t *rep) {
    zulsim_jobs_t *jobs = zulsim_jobs();
    std::shared_ptr<zulsim_async_t> copy;
    if (jobs) {
        std::lock_guard<std::mutex> lock(jobs->lock);
        auto it = jobs->copies.find(text(req->name));
        if (it != jobs->copies.end()) {
            copy = it->second;
            // Removed under the lock, so a later wait or cancel with this id is told there is no
            // such copy. The shared pointer keeps the record usable below.
            jobs->copies.erase(it);
        }
    }
    if (!copy) {
        c->last_error = "no asynchronous copy " + text(req->name);
        rep->status = zulsim_status(STS_ERR_NOT_FOUND);
        return;
    }
    copy->cancel = true;
    // The jobs lock has been released by now, and must be: run_copy takes it to settle its result,
    // so joining while holding it would never return. If the copy had already succeeded, its image
    // stays and the cancel is still answered with 0.
    copy->worker.join();
    rep->status = 0;
    zulsim_log("ost conn=%llu cancelled async copy %s", (unsigned long long)c->id,
               copy->id.c_str());
}

// Copies one range of an open image into a target named by address, server, LSU and file name. The
// reply's handle field carries the number of bytes copied, which may be fewer than asked for.
void zulsim_serve_copy_extent(zulsim_ost_conn_t *c, ost_copy_extent_request_t *req,
                              ost_handle_reply_t *rep) {
    zulsim_store_t *store = c->context->store;
    std::string from, to;
    {
        // The lock covers only the lookups. It has to be released before vfst_copy, which takes it
        // again.
        std::lock_guard<std::mutex> lock(store->lock);
        from = zulsim_open_image_path(c, req->source_handle, &rep->status, false);
        if (from.empty())
            return;
        if (text(req->target_address) != c->context->config->address) {
            c->last_error =
                "replication address " + text(req->target_address) + " is not this appliance's";
            rep->status = zulsim_status(STS_ERR_NO_DEVICE);
            return;
        }
        zulsim_lsu_t *lsu =
            find_lsu(c, text(req->target_server), text(req->target_lsu), &rep->status);
        if (!lsu)
            return;
        // The request gives a file name and not a key, so every image of the LSU is compared.
        for (const auto &[key, im] : lsu->images)
            if (file_name(im) == text(req->target_image))
                to = zulsim_image_path(store, text(req->target_server), lsu->name, im);
        if (to.empty()) {
            c->last_error = "no image " + text(req->target_image) + " in " + lsu->name;
            rep->status = zulsim_status(STS_ERR_NOT_FOUND);
            return;
        }
    }
    uint64_t length = req->length;
    // A limit of 0 means none. With a limit of 1000 a request for 4000 bytes copies 1000 and says
    // so in the reply, while the log line below shows the length as requested.
    if (c->context->config->copy_limit && length > c->context->config->copy_limit)
        length = c->context->config->copy_limit;
    if (vfst_copy(c, from, req->source_offset, length, to, req->target_offset, false, rep))
        return;
    std::string error;
    int64_t copied =
        zulsim_copy_range(from, req->source_offset, to, req->target_offset, length, &error);
    zulsim_log("ost conn=%llu copy extent source=%llu offset=%llu length=%llu -> %s/%s/%s "
               "offset=%llu flags=0x%x timeout=%d copied=%lld",
               (unsigned long long)c->id, (unsigned long long)req->source_handle,
               (unsigned long long)req->source_offset, (unsigned long long)req->length,
               text(req->target_server).c_str(), text(req->target_lsu).c_str(),
               text(req->target_image).c_str(), (unsigned long long)req->target_offset, req->flags,
               req->timeout, (long long)copied);
    if (copied < 0) {
        c->last_error = error;
        rep->status = zulsim_status(STS_ERR_SYSCALL);
        return;
    }
    rep->handle = static_cast<uint64_t>(copied);
    rep->status = 0;
}

// Copies a range between two images open on the same connection, the target open for writing.
// Unlike a copy extent, it must move the full length: copy_limit does not apply and a short copy
// is an error.
void zulsim_serve_include(zulsim_ost_conn_t *c, ost_include_request_t *req,
                          ost_handle_reply_t *rep) {
    std::string from, to;
    {
        std::lock_guard<std::mutex> lock(c->context->store->lock);
        from = zulsim_open_image_path(c, req->source_handle, &rep->status, false);
        // The target is looked up only if the source was found, so the source's status is not
        // overwritten and the one test for an empty path covers both.
        to = from.empty() ? "" : zulsim_open_image_path(c, req->target_handle, &rep->status, true);
        if (to.empty())
            return;
    }
    if (vfst_copy(c, from, req->source_offset, req->length, to, req->target_offset, true, rep))
        return;
    std::string error;
    int64_t copied =
        zulsim_copy_range(from, req->source_offset, to, req->target_offset, req->length, &error);
    zulsim_log("ost conn=%llu include source=%llu offset=%llu target=%llu offset=%llu "
               "length=%llu included=%lld",
               (unsigned long long)c->id, (unsigned long long)req->source_handle,
               (unsigned long long)req->source_offset, (unsigned long long)req->target_handle,
               (unsigned long long)req->target_offset, (unsigned long long)req->length,
               (long long)copied);
    // If 4000 bytes were asked for and the source ended after 3000, the request fails as an
    // invalid argument; a failed copy is a system error instead.
    if (copied < 0 || static_cast<uint64_t>(copied) != req->length) {
        c->last_error = copied < 0 ? error : "the source ends inside the range to include";
        rep->status = zulsim_status(copied < 0 ? STS_ERR_SYSCALL : STS_ERR_INVALID_ARG);
        return;
    }
    rep->handle = static_cast<uint64_t>(copied);
    rep->status = 0;
}
