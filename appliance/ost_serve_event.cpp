// The appliance's answers to the event messages (next event, payload fragments, delete, events
// posted by the host), to administrator alerts and to the registration of automatic
// replication.
#include "appliance/ost_server.h"

#include "appliance/zulsim_jobs.h"
#include "appliance/zulsim_store.h"
#include "transport/ost_records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Serves a host's polling for events and lets it post its own. The handlers work on one shared
// event list under jobs->lock: a host asks for the next event after a sequence number, fetches
// that event's image records in one or more replies, and can delete it. Posting goes the other
// way: a first message either finishes an event or leaves it incomplete under an id, and
// continuations append one record each until the last finishes it. Incomplete events stay hidden
// from the next-event and payload answers. Alerts and replication registrations are logged and
// answered with success.
constexpr int32_t NO_EVENTS = zulsim_status(STS_ERR_NO_EVENTS);
// What one OST_GET_EVENT_PAYLOAD reply carries: a few fragments, and never more bytes than a
// message of the XCOMM-MI carrier holds.
constexpr size_t FRAGMENTS_PER_REPLY = 2;
constexpr size_t REPLY_BYTES = 3500;
// The host's payload: a 520-byte head, then one 12048-byte image record per fragment.
constexpr uint64_t PAYLOAD_HEAD = 520, PAYLOAD_FRAGMENT = 12048;

// A null string in a request counts as an empty one; building a std::string from a null pointer
// would be undefined.
std::string text(const char *s) {
    return s ? s : "";
}

// The store's lock is released again before this returns, so the posting handler does not hold it
// together with jobs->lock. The answer is a snapshot.
bool server_exists(zulsim_ost_conn_t *c, const std::string &name) {
    std::lock_guard<std::mutex> lock(c->context->store->lock);
    return c->context->store->servers.count(name) != 0;
}

// The jobs, or null with the reply's status set.
zulsim_jobs_t *jobs_of(zulsim_ost_conn_t *c, int32_t *status) {
    zulsim_jobs_t *jobs = zulsim_jobs();
    if (!jobs) {
        c->last_error = "the appliance is stopping";
        *status = zulsim_status(STS_ERR_SHUT_DOWN);
    }
    return jobs;
}

// The complete event of a server with a sequence number, or the end of the jobs' events.
std::vector<zulsim_event_t>::iterator find_event(zulsim_jobs_t *jobs, const std::string &server,
                                                 uint64_t sequence) {
    // The caller must hold jobs->lock for as long as it uses the iterator, because adding to or
    // erasing from the vector can invalidate it. The test of e.complete keeps a half-posted event
    // out even where its sequence would match.
    return std::find_if(jobs->events.begin(), jobs->events.end(), [&](const zulsim_event_t &e) {
        return e.sequence == sequence && e.server == server && e.complete;
    });
}

// Keeps the first image record of a posted payload; false with the reply's status set.
bool take_fragment(zulsim_ost_conn_t *c, const ost_event_payload_t &p, zulsim_event_t *event,
                   int32_t *status) {
    // This check comes first because p.images[0] is read below: a message with no record, or with
    // two, is refused before that.
    if (p.kind != OST_EVT_IMG_DUP || p.image_count != 1) {
        c->last_error = "a posted event carries one image-duplication record per message";
        *status = zulsim_status(STS_ERR_INVALID_ARG);
        return false;
    }
    // The record is kept in encoded form, which the payload handler decodes again for each reply.
    // It is appended only once encoding has worked, so a refused message leaves the event's
    // earlier fragments as they were.
    std::vector<uint8_t> bytes;
    if (!zulsim_encode_image_info(&p.images[0], &bytes)) {
        c->last_error = "the image record of the event does not encode";
        *status = zulsim_status(STS_ERR_SOFTWARE);
        return false;
    }
    event->fragments.push_back(std::move(bytes));
    return true;
}

} // namespace

// The host holds the cursor: req->sequence is the last event it has seen, and the comparison is
// strict. With events 4, 7 and 9 stored, asking after 4 gives 7 and asking after 9 gives
// NO_EVENTS. The first match in list order wins, so the list must stay in ascending sequence.
// Nothing is consumed here; the same question gives the same event until it is deleted.
void zulsim_serve_get_event(zulsim_ost_conn_t *c, ost_event_request_t *req,
                            ost_get_event_reply_t *rep) {
    zulsim_jobs_t *jobs = jobs_of(c, &rep->status);
    if (!jobs)
        return;
    const std::string server = text(req->server_name);
    std::lock_guard<std::mutex> lock(jobs->lock);
    for (const auto &e : jobs->events) {
        if (!e.complete || e.server != server || e.sequence <= req->sequence)
            continue;
        rep->event.event_id = e.id;
        rep->event.sequence = e.sequence;
        zulsim_set_text(&rep->event.server_name, e.server);
        rep->event.body.kind = OST_EVENT_DETACHED;
        // The length is worked out from the fragment count rather than from the stored bytes:
        // three fragments give 520 + 3 * 12048 = 36664.
        rep->event.body.payload_length = PAYLOAD_HEAD + e.fragments.size() * PAYLOAD_FRAGMENT;
        rep->event.body.payload_type = e.payload_type;
        rep->event.body.value = e.value;
        rep->status = 0;
        zulsim_log("ost conn=%llu event %llu after %llu for %s", (unsigned long long)c->id,
                   (unsigned long long)e.sequence, (unsigned long long)req->sequence,
                   server.c_str());
        return;
    }
    c->last_error = "no event after " + std::to_string(req->sequence) + " for " + server;
    rep->status = NO_EVENTS;
}

// req->value is the index of the first fragment wanted. A host reads a long payload by raising it
// by the number of images received until it reaches total_fragments.
void zulsim_serve_event_payload(zulsim_ost_conn_t *c, ost_event_request_t *req,
                                ost_event_payload_reply_t *rep) {
    zulsim_jobs_t *jobs = jobs_of(c, &rep->status);
    if (!jobs)
        return;
    std::lock_guard<std::mutex> lock(jobs->lock);
    auto found = find_event(jobs, text(req->server_name), req->sequence);
    if (found == jobs->events.end()) {
        c->last_error = "no event " + std::to_string(req->sequence);
        rep->status = NO_EVENTS;
        return;
    }
    const zulsim_event_t *e = &*found;
    // A negative index becomes one past the end, so the check below refuses it. An event without
    // fragments refuses index 0 as well.
    const size_t first = req->value < 0 ? e->fragments.size() : size_t(req->value);
    if (first >= e->fragments.size()) {
        c->last_error = "event " + std::to_string(e->sequence) + " has no fragment " +
                        std::to_string(req->value);
        rep->status = zulsim_status(STS_ERR_INVALID_ARG);
        return;
    }
    // The first fragment is taken whatever its size, so each reply makes progress; the byte limit
    // decides on the second. Records of 1500 and 1600 bytes go together, while 2000 and 1600 would
    // make 3600 and only the first is sent. As first is in range, count ends at 1 or more.
    size_t count = 0, bytes = 0;
    while (first + count < e->fragments.size() && count < FRAGMENTS_PER_REPLY &&
           (count == 0 || bytes + e->fragments[first + count].size() <= REPLY_BYTES))
        bytes += e->fragments[first + count++].size();
    // Built aside and put in place whole, so that a failure leaves a reply that still encodes.
    ost_event_payload_t p{};
    auto routine = &ost_xdr_thunk<ost_event_payload_t, xdr_ost_event_payload>;
    p.kind = OST_EVT_IMG_DUP;
    zulsim_set_text(&p.text, e->text);
    p.total_fragments = e->fragments.size();
    // The array is zeroed so that records not yet decoded hold null pointers, which lets
    // ost_xdr_free release p after a failure half way through.
    p.images = static_cast<ost_image_info_v2_t *>(std::calloc(count, sizeof(ost_image_info_v2_t)));
    p.image_count = p.images ? static_cast<u_int>(count) : 0;
    bool ok = p.images && p.text;
    for (size_t k = 0; ok && k < count; k++)
        ok = zulsim_decode_image_info(e->fragments[first + k], &p.images[k]);
    if (!ok) {
        ost_xdr_free(routine, &p);
        c->last_error = "the stored fragments of the event cannot be sent";
        rep->status = zulsim_status(STS_ERR_SOFTWARE);
        return;
    }
    // What the reply held before is released first, or it would leak. After the assignment the
    // reply owns p's text and array, so p must not be freed here.
    ost_xdr_free(routine, &rep->payload);
    rep->payload = p;
    rep->payload_type = e->payload_type;
    rep->status = 0;
    zulsim_log("ost conn=%llu event %llu fragments %zu to %zu of %zu", (unsigned long long)c->id,
               (unsigned long long)e->sequence, first, first + count - 1, e->fragments.size());
}

// The number in req->handle is tried as the sequence of a complete event first, then as the id of
// an incomplete one. If a complete event has sequence 5 and an incomplete one has id 5, the
// complete one goes.
void zulsim_serve_delete_event(zulsim_ost_conn_t *c, ost_handle_text_t *req, ost_status_t *rep) {
    zulsim_jobs_t *jobs = jobs_of(c, &rep->status);
    if (!jobs)
        return;
    std::lock_guard<std::mutex> lock(jobs->lock);
    auto found = find_event(jobs, text(req->text), req->handle);
    if (found == jobs->events.end()) {
        // An event whose posting failed part way is deleted by the id its poster was given.
        found =
            std::find_if(jobs->events.begin(), jobs->events.end(), [&](const zulsim_event_t &e) {
                return !e.complete && e.id == req->handle && e.server == text(req->text);
            });
    }
    if (found == jobs->events.end()) {
        c->last_error = "no event " + std::to_string(req->handle) + " for " + text(req->text);
        rep->status = zulsim_status(STS_ERR_NOT_FOUND);
        return;
    }
    jobs->events.erase(found);
    rep->status = 0;
    zulsim_log("ost conn=%llu deleted event %llu", (unsigned long long)c->id,
               (unsigned long long)req->handle);
}

void zulsim_serve_add_event(zulsim_ost_conn_t *c, ost_add_event_request_t *req,
                            ost_handle_reply_t *rep) {
    const std::string server = text(req->server_name);
    if (!server_exists(c, server)) {
        c->last_error = "no storage server named " + server;
        rep->status = zulsim_status(STS_ERR_NO_DEVICE);
        return;
    }
    zulsim_jobs_t *jobs = jobs_of(c, &rep->status);
    if (!jobs)
        return;
    // The event is built and its record encoded before the lock is taken, so a refused message
    // leaves the list untouched.
    zulsim_event_t event;
    event.server = server;
    event.payload_type = req->payload_type;
    event.text = text(req->payload.text);
    if (!take_fragment(c, req->payload, &event, &rep->status))
        return;
    std::lock_guard<std::mutex> lock(jobs->lock);
    // With more set, the event enters the list without zulsim_post_event and stays incomplete; the
    // id returned is what continuations must quote.
    if (req->more) {
        event.id = jobs->next_event_id++;
        jobs->events.push_back(std::move(event));
        rep->handle = jobs->events.back().id;
    } else {
        zulsim_post_event(jobs, std::move(event));
        // The local event has been moved from, so its id is read from the end of the list, which
        // the lock still held keeps in place.
        rep->handle = jobs->events.back().id;
    }
    rep->status = 0;
    zulsim_log("ost conn=%llu added event id %llu for %s, %d fragments announced, more %u",
               (unsigned long long)c->id, (unsigned long long)rep->handle, server.c_str(),
               req->total_fragments, req->more);
}

// Id, server and incompleteness must all match, so an event already finished cannot grow. Three
// records arrive as an add with more set, a continuation with more set and a continuation without
// it.
void zulsim_serve_add_event_contd(zulsim_ost_conn_t *c, ost_add_event_contd_request_t *req,
                                  ost_status_t *rep) {
    zulsim_jobs_t *jobs = jobs_of(c, &rep->status);
    if (!jobs)
        return;
    std::lock_guard<std::mutex> lock(jobs->lock);
    for (auto it = jobs->events.begin(); it != jobs->events.end(); ++it) {
        if (it->id != req->event_id || it->complete || it->server != text(req->server_name))
            continue;
        if (!take_fragment(c, req->payload, &*it, &rep->status))
            return;
        if (!req->more) {
            // Finished: it takes its place in the sequence now, keeping the id handed out.
            zulsim_event_t event = std::move(*it);
            // The move has to come before the erase, which destroys the element and invalidates
            // the iterator; the return below leaves the loop before it could be advanced.
            jobs->events.erase(it);
            zulsim_post_event(jobs, std::move(event));
        }
        rep->status = 0;
        zulsim_log("ost conn=%llu continued event id %llu, more %u", (unsigned long long)c->id,
                   (unsigned long long)req->event_id, req->more);
        return;
    }
    c->last_error = "no event being added with id " + std::to_string(req->event_id);
    rep->status = zulsim_status(STS_ERR_NOT_FOUND);
}

void zulsim_serve_admin_alert(zulsim_ost_conn_t *c, ost_admin_alert_request_t *req,
                              ost_status_t *rep) {
    // The temporary string from text() lives until the end of the full call, so its c_str() stays
    // valid while the line is formatted.
    zulsim_log("ost conn=%llu admin alert image=%llu pid=%llu seconds=%llu flags=0x%llx text=%s",
               (unsigned long long)c->id, (unsigned long long)req->handle,
               (unsigned long long)req->pid, (unsigned long long)req->time,
               (unsigned long long)req->flags, text(req->text).c_str());
    rep->status = 0;
}

void zulsim_serve_autorep_register(zulsim_ost_conn_t *c, ost_autorep_register_request_t *req,
                                   ost_status_t *rep) {
    zulsim_log("ost conn=%llu autorep register %s | %s | %s | %s | %s value %u",
               (unsigned long long)c->id, text(req->texts[0]).c_str(), text(req->texts[1]).c_str(),
               text(req->texts[2]).c_str(), text(req->texts[3]).c_str(),
               text(req->texts[4]).c_str(), req->value);
    rep->status = 0;
}
