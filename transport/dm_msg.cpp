// Data-mover requests and replies: the wire records, the client's message pool, the endpoint's
// receive-side allocation, and how a request travels (asynchronous, synchronous, collected).
#include "transport/dm_int.h"

#include "platform/clock.h"
#include "transport/md5.h"
#include "transport/xcomm_int.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace {

// Big-endian byte order keeps the wire records independent of the host: 0x1234 is stored as 12 34.
// Storing byte by byte also means p needs no alignment.
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
// The high half goes first, so the whole value stays big-endian: 0x0000000100000002 becomes 00 00
// 00 01 00 00 00 02.
void put64(uint8_t *p, uint64_t v) {
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}
uint16_t get16(const uint8_t *p) {
    return uint16_t((p[0] << 8) | p[1]);
}
// Each byte is widened to uint32_t before its shift; a plain uint8_t would promote to signed int,
// and a top byte of 0x80 or more shifted by 24 would not fit in it.
uint32_t get32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t get64(const uint8_t *p) {
    return (uint64_t(get32(p)) << 32) | get32(p + 4);
}

// Splits into whole seconds and leftover microseconds, so tv_usec stays below 1000000: 1500 ms
// gives 1 s and 500000 us.
struct timeval ms_to_tv(uint64_t ms) {
    struct timeval tv;
    tv.tv_sec = time_t(ms / 1000);
    tv.tv_usec = suseconds_t((ms % 1000) * 1000);
    return tv;
}

// Puts a request back to its plain, unsent state, whatever its last use left behind. pool_next is
// not touched; it is written when the message is pushed on the free list.
void reset_req(dm_req_t *r, dm_client *c, bool pooled) {
    r->magic = DM_REQ_MAGIC;
    r->client = c;
    r->kind = DM_REQ_PLAIN;
    r->pooled = pooled;
    r->sync = false;
    r->sync_state = DM_SYNC_WAITING;
    r->page = nullptr;
    r->page_pos = 0;
    r->length = 0;
    r->slot = 0;
    r->gen = 0;
    r->offset = 0;
    r->reply_status = 0;
}

// Clears what the previous trip through the transport left in a reused message. The segment array
// keeps its old contents, but sgl_ents of 0 makes them unused until the sender fills entries
// again.
void reset_msg(xcomm_msg_t *m, dm_client *c) {
    std::memset(&m->hdr, 0, sizeof m->hdr);
    m->sgl_ents = 0;
    m->status = 0;
    m->retries = 0;
    m->ctx = c;
    m->user = nullptr;
    m->fd = nullptr;
    m->rmsg = nullptr;
    m->flag = 0;
    m->completion_cb = nullptr;
    m->release_cb = nullptr;
    m->total_bytes = 0;
    m->bytes_processed = 0;
}

// The 16 data-mover header bytes a received or built message carries.
const uint8_t *hdr_bytes_of(xcomm_msg_t *m) {
    // A pooled request keeps its header in wire_hdr, while an unpooled one built by
    // dm_msg_sync_new has it at the start of its first segment. A message without a dm_req_t, such
    // as a plain reply, starts its data with the header.
    dm_req_t *r = dm_req_of(m);
    if (r != nullptr)
        return r->pooled ? r->wire_hdr : reinterpret_cast<const uint8_t *>(m->sgl[0].iov_base);
    return xcomm_msg_data(m);
}

// Frees a request together with its reply. The link is cleared before the request goes, because
// dm_msg_free follows rmsg itself and would free the reply twice.
void free_pair(xcomm_msg_t *req) {
    if (req->rmsg != nullptr)
        dm_msg_free(req->rmsg);
    req->rmsg = nullptr;
    dm_msg_free(req);
}

} // namespace

// The fixed 16-byte layout: command at 0, size_hi at 1, status at 2, file id at 4, slot at 6 and
// the 64-bit offset at 8. Fields are placed one by one, so struct padding never reaches the wire.
void dm_hdr_hton(const dm_hdr_t *h, uint8_t *w) {
    w[0] = h->cmd;
    w[1] = h->size_hi;
    put16(w + 2, h->status);
    put16(w + 4, h->file_id);
    put16(w + 6, h->file_slot);
    put64(w + 8, h->offset);
}

void dm_hdr_ntoh(const uint8_t *w, dm_hdr_t *h) {
    h->cmd = w[0];
    h->size_hi = w[1];
    h->status = get16(w + 2);
    h->file_id = get16(w + 4);
    h->file_slot = get16(w + 6);
    h->offset = get64(w + 8);
}

// Extends the common header to 32 bytes: three 32-bit preferences at 16, 20 and 24, two reserved
// bytes at 28 and the 16-bit pref_reserve_mb at 30. The ntoh side must use the same positions.
void dm_config_hton(const dm_config_t *c, uint8_t *w) {
    dm_hdr_hton(&c->hdr, w);
    put32(w + 16, c->pref_bsz);
    put32(w + 20, c->pref_compress);
    put32(w + 24, c->pref_dedup);
    w[28] = c->reserved[0];
    w[29] = c->reserved[1];
    put16(w + 30, c->pref_reserve_mb);
}

void dm_config_ntoh(const uint8_t *w, dm_config_t *c) {
    dm_hdr_ntoh(w, &c->hdr);
    c->pref_bsz = get32(w + 16);
    c->pref_compress = get32(w + 20);
    c->pref_dedup = get32(w + 24);
    c->reserved[0] = w[28];
    c->reserved[1] = w[29];
    c->pref_reserve_mb = get16(w + 30);
}

// A 48-byte record. The signed uid and gid cross as their 32-bit patterns, so -1 travels as FF FF
// FF FF and comes back as -1 through the int32_t cast on the reading side.
void dm_open_req_hton(const dm_open_req_t *o, uint8_t *w) {
    dm_hdr_hton(&o->hdr, w);
    put32(w + 16, uint32_t(o->uid));
    put32(w + 20, uint32_t(o->gid));
    put32(w + 24, o->attr[0]);
    put32(w + 28, o->attr[1]);
    put64(w + 32, o->size);
    put32(w + 40, o->flags);
    put32(w + 44, o->zero);
}

void dm_open_req_ntoh(const uint8_t *w, dm_open_req_t *o) {
    dm_hdr_ntoh(w, &o->hdr);
    o->uid = int32_t(get32(w + 16));
    o->gid = int32_t(get32(w + 20));
    o->attr[0] = get32(w + 24);
    o->attr[1] = get32(w + 28);
    o->size = get64(w + 32);
    o->flags = get32(w + 40);
    o->zero = get32(w + 44);
}

// Same 48-byte layout as the open request up to the size; the last eight bytes hold the two unused
// words instead of flags and zero.
void dm_open_rsp_hton(const dm_open_rsp_t *o, uint8_t *w) {
    dm_hdr_hton(&o->hdr, w);
    put32(w + 16, uint32_t(o->uid));
    put32(w + 20, uint32_t(o->gid));
    put32(w + 24, o->attr[0]);
    put32(w + 28, o->attr[1]);
    put64(w + 32, o->size);
    put32(w + 40, o->unused[0]);
    put32(w + 44, o->unused[1]);
}

void dm_open_rsp_ntoh(const uint8_t *w, dm_open_rsp_t *o) {
    dm_hdr_ntoh(w, &o->hdr);
    o->uid = int32_t(get32(w + 16));
    o->gid = int32_t(get32(w + 20));
    o->attr[0] = get32(w + 24);
    o->attr[1] = get32(w + 28);
    o->size = get64(w + 32);
    o->unused[0] = get32(w + 40);
    o->unused[1] = get32(w + 44);
}

// A 200 us sleep that keeps the retry loops from spinning on a CPU when a wait returns at once
// with nothing to collect.
void dm_pause() {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Fills the free list with two messages per allowed pending request: a max_pend of 32 gives 64. On
// an allocation failure everything built so far is released again, so the caller gets a full pool
// or an empty one.
int dm_msg_init(dm_client *c) {
    int count = 2 * c->max_pend;
    for (int i = 0; i < count; ++i) {
        xcomm_msg_t *m = xcomm_msg_new(sizeof(dm_req_t));
        if (m == nullptr) {
            dm_msg_cleanup(c);
            return DM_ERR_NOMEM;
        }
        // The request lives inside the message's data area and is constructed there once. Its
        // atomics need a live object, which then lasts across pool round trips until the message
        // is destroyed.
        auto *r = new (xcomm_msg_data(m)) dm_req_t;
        reset_req(r, c, true);
        m->ctx = c;
        // The lock covers one push and is released before the next allocation. It must not be held
        // when dm_msg_cleanup runs, since that takes the same mutex.
        std::lock_guard<std::mutex> g(c->mutex);
        r->pool_next = c->msg_pool;
        c->msg_pool = m;
        ++c->free_msg_cnt;
        ++c->pool_size;
    }
    return 0;
}

// Releases the messages on the free list and no others; one still in use is not reached, so
// requests have to be back in the pool before this runs.
int dm_msg_cleanup(dm_client *c) {
    std::lock_guard<std::mutex> g(c->mutex);
    while (c->msg_pool != nullptr) {
        xcomm_msg_t *m = c->msg_pool;
        auto *r = reinterpret_cast<dm_req_t *>(xcomm_msg_data(m));
        // The link is stored inside the request, so it must be read before the destructor and the
        // free below.
        c->msg_pool = r->pool_next;
        r->~dm_req_t();
        xcomm_msg_free(m);
        --c->free_msg_cnt;
        --c->pool_size;
    }
    return 0;
}

// Pops a message without waiting and returns null when the pool is empty; dm_msg_wait is the
// variant that collects completions until one turns up.
xcomm_msg_t *dm_msg_get(dm_client *c) {
    xcomm_msg_t *m;
    {
        std::lock_guard<std::mutex> g(c->mutex);
        m = c->msg_pool;
        if (m == nullptr)
            return nullptr;
        auto *r = reinterpret_cast<dm_req_t *>(xcomm_msg_data(m));
        c->msg_pool = r->pool_next;
        --c->free_msg_cnt;
    }
    // Once popped, the message belongs to this caller alone, so the resets can run outside the
    // lock.
    auto *r = reinterpret_cast<dm_req_t *>(xcomm_msg_data(m));
    reset_msg(m, c);
    reset_req(r, c, true);
    return m;
}

// Pushes the message on top, so the most recently used one is handed out next. It must be a pooled
// one with its dm_req_t still constructed. Only the free count rises; pool_size counts the
// messages that exist, not those at rest.
int dm_msg_put(dm_client *c, xcomm_msg_t *m) {
    auto *r = reinterpret_cast<dm_req_t *>(xcomm_msg_data(m));
    std::lock_guard<std::mutex> g(c->mutex);
    r->pool_next = c->msg_pool;
    c->msg_pool = m;
    ++c->free_msg_cnt;
    return 0;
}

// The common release path. It first lets go of what an unfinished request still holds, a cache
// page and a reply, and then recycles or destroys the message. A null message counts as success.
int dm_msg_free(xcomm_msg_t *m) {
    if (m == nullptr)
        return 0;
    dm_req_t *r = dm_req_of(m);
    if (r != nullptr && r->kind != DM_REQ_REPLY) {
        // A request the transport gives back uncollected (its endpoint is going away).
        pcache_entry_t *p = r->page.exchange(nullptr);
        if (p != nullptr) {
            std::lock_guard<std::mutex> g(p->lock);
            // Several reads may share a page, so PENDING is cleared by the last one only:
            // rd_pending going from 2 to 1 leaves the bit set, going from 1 to 0 clears it. The
            // test for a positive count keeps it from going below zero.
            if (r->kind == DM_REQ_READ && p->rd_pending > 0 && --p->rd_pending == 0)
                p->state.fetch_and(uint16_t(~PCACHE_PENDING));
            pcache_freepg(r->client->pc, p);
        }
        if (m->rmsg != nullptr) {
            // The link is cut before the nested call, so the reply is not reachable from the
            // request while it is being freed.
            xcomm_msg_t *rsp = m->rmsg;
            m->rmsg = nullptr;
            dm_msg_free(rsp);
        }
    }
    // A recycled message keeps its dm_req_t constructed for the next dm_msg_get. The other path
    // must run the destructor by hand, as placement new has no matching delete.
    if (r != nullptr && r->pooled && m->hdr.type != XCOMM_MSG_ACK)
        return dm_msg_put(r->client, m);
    if (r != nullptr)
        r->~dm_req_t();
    return xcomm_msg_free(m);
}

// Makes a request outside the pool whose payload follows its dm_req_t in the same allocation, so
// one free releases both. The payload starts zeroed, and null is returned when memory runs out.
xcomm_msg_t *dm_msg_sync_new(dm_client *c, uint32_t payload) {
    xcomm_msg_t *m = xcomm_msg_new(uint32_t(sizeof(dm_req_t)) + payload);
    if (m == nullptr)
        return nullptr;
    auto *r = new (xcomm_msg_data(m)) dm_req_t;
    reset_req(r, c, false);
    reset_msg(m, c);
    uint8_t *body = xcomm_msg_data(m) + sizeof(dm_req_t);
    std::memset(body, 0, payload);
    // Set after reset_msg, which puts sgl_ents back to 0. The segment covers the payload only, so
    // the dm_req_t in front of it is not part of what it describes.
    m->sgl[0].iov_base = body;
    m->sgl[0].iov_len = payload;
    m->sgl_ents = 1;
    return m;
}

// Turns an empty pool into a wait: each failed try runs a collection round, whose completions may
// return messages to the pool. A null result comes with the reason in *rc.
xcomm_msg_t *dm_msg_wait(dm_client *c, int *rc) {
    *rc = 0;
    uint64_t deadline = korvane_clock_ms() + korvane_scaled_bound_ms(DM_REQUEST_LIMIT_MS);
    for (;;) {
        xcomm_msg_t *m = dm_msg_get(c);
        if (m != nullptr)
            return m;
        // Another thread may take the message just freed, so a successful round proves nothing and
        // the pool is simply tried again until the deadline.
        int w = dm_collect_round(c, 32, __func__);
        if (w != 0) {
            *rc = w;
            return nullptr;
        }
        if (korvane_clock_ms() > deadline) {
            *rc = dm_give_up(c, __func__);
            return nullptr;
        }
    }
}

// A snapshot under the endpoint lock: completed but uncollected requests count as busy too, since
// their pages and in-flight counts are still to be settled.
bool dm_endp_busy(dm_client *c) {
    xcomm_endp_lock(&c->endp);
    bool busy = c->endp.pending_cnt > 0 || c->endp.completed_cnt > 0;
    xcomm_endp_unlock(&c->endp);
    return busy;
}

// The caller must hold c->mutex, also while it uses the returned file. The generation guards
// against slot reuse: a late reply for slot 3, gen 5 finds no file once the slot carries gen 6.
file_io_t *dm_slot_file_locked(dm_client *c, uint16_t slot, uint32_t gen) {
    if (slot >= DM_MAX_FILES)
        return nullptr;
    dm_file_handle_t &df = c->files[slot];
    return df.gen == gen ? df.f : nullptr;
}

void dm_record_error(dm_client *c, uint16_t slot, uint32_t gen, int err) {
    std::lock_guard<std::mutex> g(c->mutex);
    file_io_t *f = dm_slot_file_locked(c, slot, gen);
    if (f == nullptr)
        return;
    int expected = 0;
    // Only the first error sticks. The exchange succeeds while the field is still 0, so a later
    // failure cannot hide the original cause.
    f->recorded_error.compare_exchange_strong(expected, err);
}

// Balances one request counted in flight on its file. A reply from an earlier use of the slot is
// ignored, as it would otherwise lower the count of the file now there.
void dm_inflight_done(dm_client *c, uint16_t slot, uint32_t gen) {
    std::lock_guard<std::mutex> g(c->mutex);
    if (slot < DM_MAX_FILES && c->files[slot].gen == gen)
        --c->files[slot].inflight;
}

// Chooses the buffer for an incoming message from its first bytes, before the body is received.
// hdr_bytes must hold the transport header followed, for anything but an ACK, by the 16 data-mover
// bytes. Null refuses the message.
xcomm_msg_t *dm_msg_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const unsigned char *hdr_bytes) {
    if (endp == nullptr || fd == nullptr || hdr_bytes == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "Invalid Arguments endp(%p), fd(%p), mhdr(%p)\n",
                 static_cast<void *>(endp), static_cast<void *>(fd),
                 static_cast<const void *>(hdr_bytes));
        return nullptr;
    }
    auto *c = static_cast<dm_client *>(endp->user);
    if (c == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "Invalid Arguments\n");
        return nullptr;
    }
    xcomm_hdr_t xh;
    xcomm_hdr_ntoh(hdr_bytes, &xh);
    uint32_t payload = xcomm_hdr_payload(&xh);
    // Tested before the size checks, because an ACK carries no data-mover header and may have a
    // payload shorter than one.
    if (xh.type == XCOMM_MSG_ACK)
        return xcomm_msg_new(payload);
    if (payload == 0) {
        DM_ERR(c, "%s: Invalid Size\n", __func__);
        return nullptr;
    }
    if (payload < DM_HDR_SIZE) {
        // The read-ahead bytes would not be this message's header.
        DM_ERR(c, "%s: Invalid Size\n", __func__);
        return nullptr;
    }
    dm_hdr_t dh;
    dm_hdr_ntoh(hdr_bytes + XCOMM_HDR_SIZE, &dh);
    DM_TRACE(c, "%s: cmd=%d, off=%llu\n", __func__, dh.cmd, (unsigned long long)dh.offset);
    // DM_CMD_CHECK is the highest command accepted; a larger value is refused before any memory is
    // allocated for it.
    if (dh.cmd > DM_CMD_CHECK) {
        DM_ERR(c, "%s: bad msg[%d]\n", __func__, dh.cmd);
        return nullptr;
    }
    // Read replies get their own allocator, which receives both decoded headers; other commands
    // get a plain buffer of the payload's size.
    if (dh.cmd == DM_CMD_READ)
        return dm_rd_rsp_alloc(&xh, c, &dh, payload);
    xcomm_msg_t *m = xcomm_msg_new(payload);
    if (dh.cmd == DM_CMD_WRITE)
        DM_TRACE(c, "%s: msg=%p\n", __func__, static_cast<void *>(m));
    return m;
}

// Sends without waiting for the reply. While the transport answers BUSY, it collects completions
// to make room and tries again. Any other result, success or failure, goes straight back to the
// caller.
int dm_async_rpc(dm_client *c, xcomm_msg_t *req) {
    req->hdr.type = XCOMM_MSG_REQ;
    uint64_t deadline = korvane_clock_ms() + korvane_scaled_bound_ms(DM_REQUEST_LIMIT_MS);
    for (;;) {
        int rc = xcomm_send_msg(&c->xctx, &c->endp, req);
        if (rc != XCOMM_ERR_BUSY)
            return rc;
        int w = dm_collect_round(c, 32, __func__);
        if (w != 0)
            return w;
        if (korvane_clock_ms() > deadline)
            return dm_give_up(c, __func__);
    }
}

// Pairs with dm_sync_rpc and takes the flag it filled in: with owned false the request belongs to
// whoever collects it, and freeing it here would be a double free.
void dm_sync_free(xcomm_msg_t *req, bool owned) {
    if (owned && req != nullptr)
        free_pair(req);
}

// Sends and waits for the reply, which is left in req->rmsg. The caller frees the request unless
// *owned comes back false, which happens only when the wait is abandoned; req must not be touched
// after that.
int dm_sync_rpc(dm_client *c, xcomm_msg_t *req, bool *owned) {
    bool dummy;
    if (owned == nullptr)
        owned = &dummy;
    *owned = true;
    if (c->gave_up.load())
        return XCOMM_ERR_TIMEOUT;
    dm_req_t *r = dm_req_of(req);
    // Set before the send, because another thread can collect the reply at once and dm_take must
    // already see that a sender is waiting for it.
    r->sync = true;
    r->sync_state = DM_SYNC_WAITING;
    int rc = dm_async_rpc(c, req);
    if (rc != 0)
        return rc;
    // Bounded: a peer that never answers ends the call instead of holding it for ever. The
    // request then stays with the transport and is freed by whoever collects it.
    uint64_t deadline = korvane_clock_ms() + korvane_scaled_bound_ms(DM_REQUEST_LIMIT_MS);
    int hard_error = 0;
    for (;;) {
        // Another thread collected the reply and left it for this one, so the transport has
        // nothing more to deliver for this request.
        if (r->sync_state.load() == DM_SYNC_COLLECTED)
            break;
        xcomm_msg_t *m = req;
        // Slices of at most 200 ms, and never past the bound.
        const uint64_t now = korvane_clock_ms();
        // With 1000 ms left the slice is 200 ms, with 50 ms left it is 50, and past the deadline
        // it is 0. Short slices also let the loop look at sync_state again regularly.
        struct timeval slice =
            ms_to_tv(now < deadline ? std::min<uint64_t>(200, deadline - now) : 0);
        const struct timeval *tv = hard_error != 0 ? Q_POLL : &slice;
        // m goes in as req, and the result is taken as this request's completion only if it comes
        // back the same.
        rc = xcomm_endp_wait(&c->xctx, &c->endp, &m, tv);
        if (rc == 0 && m == req)
            break;
        if (rc == XCOMM_ERR_NOMSG)
            dm_pause();
        else if (rc < 0 && rc != XCOMM_ERR_TIMEOUT)
            hard_error = rc;
        if (hard_error != 0 || korvane_clock_ms() > deadline) {
            int expected = DM_SYNC_WAITING;
            // Settles the race with dm_take: both try to move the state away from WAITING, and
            // only one can win. If this side wins, the collector will free the request; if it
            // loses, the reply is here and the call goes on as normal.
            if (r->sync_state.compare_exchange_strong(expected, DM_SYNC_ABANDONED)) {
                *owned = false;
                // The request may already be freed by its collector at this point, so only its
                // pointer value is printed.
                DM_ERR(c, "%s: no reply to req %p - [%d]\n", __func__, static_cast<void *>(req),
                       hard_error != 0 ? hard_error : XCOMM_ERR_TIMEOUT);
                return hard_error != 0 ? hard_error : dm_give_up(c, __func__);
            }
            break; // collected meanwhile
        }
    }
    // Being collected does not mean being answered: a cancelled request, or one without a reply,
    // is reported as dropped. Callers may therefore use rmsg without a null test when the result
    // is 0.
    if (req->status == XCOMM_MSG_CANCELLED || req->rmsg == nullptr) {
        DM_ERR(c, "%s: req %p cancelled\n", __func__, static_cast<void *>(req));
        return XCOMM_ERR_DROPPED;
    }
    return 0;
}

namespace {

// Takes up to n completions the transport already holds; how many, or an error of one.
int take_completed_now(dm_client *c, int n, int *taken) {
    *taken = 0;
    while (*taken < n) {
        xcomm_msg_t *m = nullptr;
        int rc = xcomm_endp_wait(&c->xctx, &c->endp, &m, Q_POLL);
        if (rc == XCOMM_ERR_NOMSG || (rc == 0 && m == nullptr))
            return 0;
        if (rc < 0)
            return rc;
        // Counted before it is handled, so a completion that ends in an error is still included in
        // the number taken.
        ++*taken;
        int crc = dm_take(c, m);
        if (crc < 0)
            return crc;
    }
    return 0;
}

} // namespace

// The completions already in, or else those of the transport's next pass (this thread's own
// poll, or the end of another thread's), and back to the caller, which looks again at what it
// waits for (a free page or message, the end of a file's requests). Waiting instead until a
// completion came to this thread let a thread sleep through the completion that freed its page
// when another thread took it, until the collection's bound (30 s) ran out.
int dm_waitfor_io_msgs(dm_client *c, int n) {
    int taken = 0;
    int rc = take_completed_now(c, n, &taken);
    if (rc < 0 || taken > 0)
        return rc;
    struct timeval tv = ms_to_tv(korvane_scaled_bound_ms(DM_COLLECT_WAIT_MS));
    // The null message pointer asks for a wait without taking a completion; whatever arrived is
    // then picked up by the second sweep.
    rc = xcomm_endp_wait(&c->xctx, &c->endp, nullptr, &tv);
    if (rc < 0)
        return rc;
    return take_completed_now(c, n, &taken);
}

// Ends the session after a request limit has passed. The exchange lets a single thread log and
// drop the connection; later callers just get the timeout. The flag goes up before the drop, so
// new rounds and synchronous calls already fail at once.
int dm_give_up(dm_client *c, const char *fn) {
    if (!c->gave_up.exchange(true)) {
        DM_ERR(c, "%s: no answer from the data mover within %llu ms, dropping its connection\n", fn,
               static_cast<unsigned long long>(korvane_scaled_bound_ms(DM_REQUEST_LIMIT_MS)));
        xcomm_endp_drop(&c->endp);
    }
    return XCOMM_ERR_TIMEOUT;
}

// One step of a caller's retry loop: 0 means look again, even if nothing arrived, and a negative
// value means stop. A plain timeout is therefore turned into 0, leaving the caller's own deadline
// to decide.
int dm_collect_round(dm_client *c, int n, const char *fn) {
    // A session that gave up waits for nothing more.
    if (c->gave_up.load())
        return XCOMM_ERR_TIMEOUT;
    int w = dm_waitfor_io_msgs(c, n);
    if (w == XCOMM_ERR_NOMSG) {
        dm_pause();
        return 0;
    }
    if (w < 0 && w != XCOMM_ERR_TIMEOUT) {
        DM_ERR(c, "%s: dm_waitfor_io_msgs rc[%d]\n", fn, w);
        return w;
    }
    return 0;
}

// What a completion freed (a page, a message, a file's last request in flight) may be what
// another thread waits for, in a poll of its own or behind another's: both look again.
static void dm_tell_waiters(dm_client *c) {
    xcomm_endp_lock(&c->endp);
    xcomm_endp_changed(&c->endp);
    xcomm_endp_wake(&c->endp);
    xcomm_endp_unlock(&c->endp);
}

// Routes one collected message. A synchronous request with a waiting sender is only marked;
// everything else, including a synchronous request whose sender gave up, is finished and freed by
// dm_complete.
int dm_take(dm_client *c, xcomm_msg_t *m) {
    if (c->log.dm_detail.load(std::memory_order_relaxed)) {
        char line[XCOMM_MSG_STR_SIZE];
        DM_TRACE(c, "%s: %s\n", __func__, xcomm_msg_str(m, line));
    }
    dm_req_t *r = dm_req_of(m);
    if (r != nullptr && r->sync) {
        int expected = DM_SYNC_WAITING;
        // After this exchange the sender may free the message at any moment, so neither m nor r is
        // used again on this path.
        if (r->sync_state.compare_exchange_strong(expected, DM_SYNC_COLLECTED)) {
            dm_tell_waiters(c);
            return 0; // its sender finishes it
        }
    }
    const int rc = dm_complete(c, m);
    // Told after dm_complete, so that a woken thread finds the page, the message or the lowered
    // in-flight count already in place.
    dm_tell_waiters(c);
    return rc;
}

// Drains what has already completed without blocking. The result of a single completion is ignored
// here, so one failed request does not keep the others from being collected.
void dm_collect_ready(dm_client *c) {
    for (;;) {
        xcomm_msg_t *m = nullptr;
        if (xcomm_endp_wait(&c->xctx, &c->endp, &m, Q_POLL) != 0 || m == nullptr)
            return;
        dm_take(c, m);
    }
}

// Finishes a request by its kind, then frees it together with its reply. The request is gone on
// return, so the slot, generation and page are all used before the final free_pair.
int dm_complete(dm_client *c, xcomm_msg_t *req) {
    dm_req_t *r = dm_req_of(req);
    if (r == nullptr || r->kind == DM_REQ_REPLY) {
        free_pair(req);
        return 0;
    }
    int rc = 0;
    // DISCARD counts as answered as long as a reply is attached; a status alone, without a reply,
    // is not enough.
    bool answered =
        req->rmsg != nullptr && (req->status == XCOMM_MSG_DONE || req->status == XCOMM_MSG_DISCARD);
    if (!answered && req->status == XCOMM_MSG_CANCELLED)
        DM_DEBUG(c, "%s: msg %p cancelled, ingnore it\n", __func__, static_cast<void *>(req));
    if (r->kind == DM_REQ_READ) {
        // Runs for unanswered reads as well, so a cancelled read does not skip the page release.
        dm_release_rd_page(&c->endp, req);
        if (answered)
            rc = dm_rmt_read_done(c, req, req->rmsg);
        // Comes after the page work and any error recording: whoever waits for the file's
        // in-flight count to fall must find those results settled.
        dm_inflight_done(c, r->slot, r->gen);
    } else if (r->kind == DM_REQ_WRITE) {
        if (answered) {
            rc = dm_rmt_write_done(c, req, req->rmsg);
        } else {
            // The bytes never reached the appliance: the file must not look complete.
            dm_record_error(c, r->slot, r->gen, XCOMM_ERR_DROPPED);
            // Without a reply, dm_rmt_write_done does not run, so the page is claimed and freed
            // here under its own lock.
            pcache_entry_t *p = r->page.exchange(nullptr);
            if (p != nullptr) {
                std::lock_guard<std::mutex> g(p->lock);
                pcache_freepg(c->pc, p);
            }
        }
        dm_inflight_done(c, r->slot, r->gen);
    }
    if (rc < 0) {
        // The header is taken from the reply, and stays all zero in the log when there is none.
        dm_hdr_t h{};
        if (req->rmsg != nullptr)
            dm_hdr_ntoh(hdr_bytes_of(req->rmsg), &h);
        DM_ERR(c, "%s: cmd=%d, off=%llu failed [%d]\n", __func__, h.cmd,
               (unsigned long long)h.offset, rc);
    }
    free_pair(req);
    return rc;
}

// Exchanges preferences synchronously: cfg supplies the proposal and receives the values from the
// reply. Any reply of full size overwrites them, even if its command or status then makes the call
// return DM_ERR_BADMSG.
int dm_rmt_config(dm_client *c, dm_config_t *cfg) {
    xcomm_msg_t *m = dm_msg_sync_new(c, DM_CONFIG_SIZE);
    if (m == nullptr)
        return DM_ERR_NOMEM;
    // Works on a copy, so the caller's header stays unchanged while the outgoing one is cleared
    // and given its command.
    dm_config_t out = *cfg;
    out.hdr = dm_hdr_t{};
    out.hdr.cmd = DM_CMD_CONFIG;
    dm_config_hton(&out, static_cast<uint8_t *>(m->sgl[0].iov_base));
    bool owned = true;
    int rc = dm_sync_rpc(c, m, &owned);
    if (rc == 0) {
        xcomm_msg_t *rsp = m->rmsg;
        // Checked before decoding, because dm_config_ntoh reads the full record whatever the real
        // length is.
        if (rsp->sgl_ents < 1 || xcomm_hdr_payload(&rsp->hdr) < uint32_t(DM_CONFIG_SIZE)) {
            rc = DM_ERR_BADMSG;
        } else {
            dm_config_t in;
            dm_config_ntoh(xcomm_msg_data(rsp), &in);
            cfg->pref_bsz = in.pref_bsz;
            cfg->pref_compress = in.pref_compress;
            cfg->pref_dedup = in.pref_dedup;
            cfg->pref_reserve_mb = in.pref_reserve_mb;
            int status = dm_hdr_status(&in.hdr);
            if (in.hdr.cmd != DM_CMD_CONFIG || status != 0) {
                DM_ERR(c, "%s: dm_config_req failed - [%d]\n", __func__, status);
                rc = DM_ERR_BADMSG;
            } else {
                DM_DEBUG(c,
                         "%s: dm_config_req ok: pref_bsz[%d], pref_compress[%d], pref_dedup[%d], "
                         "pref_reserve_mb[%u]\n",
                         __func__, int(cfg->pref_bsz), int(cfg->pref_compress),
                         int(cfg->pref_dedup), unsigned(cfg->pref_reserve_mb));
            }
        }
    }
    // Frees the reply along with the request, which is why the values were copied into cfg first.
    // It runs on failures too, and does nothing if the request was abandoned to the transport.
    dm_sync_free(m, owned);
    return rc;
}
