// Data-mover write and read: bytes go out of cache pages as asynchronous write requests, and
// come back into cache pages that read replies fill on arrival, with a read-ahead in front of
// the reader and, with checksums on, MD5 digests of the pages.
//
// With checksums on, a page's digest is taken while its bytes are first copied out to a reader,
// and every later read of the page checks the page against it. Each byte is hashed once on its
// way to the caller: a read of one whole page hands the page's digest back as the digest of the
// bytes it returned. A read that must hash its pages takes the pages past it that are already
// complete in the cache (the read-ahead's) into the same batch; such a page stays marked as
// checked, and the read that hands it out next takes its bytes without hashing them again.
#include "transport/dm_int.h"

#include "platform/clock.h"
#include "transport/md5.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// A read that found its page without the bytes it needs asks for them again; a data mover
// that keeps answering without them fails the read after this many fruitless requests.
constexpr int DM_READ_RETRIES = 3;

// The most of a checked read's own pages one batch holds (a small cache has few to lend).
constexpr int DM_DIGEST_BATCH = 16;
// Pages whose digests one batch takes side by side, the read's own and those checked ahead of
// it (the widest group md5_many hashes at once); also the most pages past the read a batch looks
// at.
constexpr int DM_DIGEST_WIDTH = 32;
// Not an error: a batch found a page changed under way and leaves it to the read of one page.
constexpr int DM_READ_ONE_BY_ONE = 1;

// Keep this many free pages out of the read-ahead's reach, for the reader's own page and the
// writers of other files.
constexpr uint32_t DM_READAHEAD_MARGIN = 1;

void digest_hex(const uint8_t d[16], char out[33]) {
    md5_to_hex(out, d);
}

// The digest of a whole page buffer, taken while the bytes [pos, pos + n) are copied out of it
// to dst: piece by piece, so that each piece is still in the cache when it is copied.
void copy_and_digest(const uint8_t *page, uint32_t psz, uint8_t *dst, uint32_t pos, uint32_t n,
                     uint8_t digest[16]) {
    constexpr uint32_t piece = 16384;
    md5_ctx_t ctx;
    md5_init(&ctx);
    for (uint32_t at = 0; at < psz; at += piece) {
        uint32_t len = std::min(piece, psz - at);
        md5_update(&ctx, page + at, len);
        uint32_t from = std::max(at, pos), to = std::min(at + len, pos + n);
        if (from < to)
            std::memcpy(dst + (from - pos), page + from, to - from);
    }
    md5_final(&ctx, digest);
}

// Whether a read is of one whole page that holds data throughout, so that the digest of the
// bytes it returns is the page's own.
bool whole_page_read(dmoff_t offset, int32_t length, dmoff_t page_start, uint32_t psz,
                     const pcache_entry_t *p) {
    return offset == page_start && uint32_t(length) == psz && p->vstart == 0 &&
           p->usz.load() == psz;
}

// Requests sent while one lives are written together when it ends (or by any wait before).
struct write_burst {
    dm_client *c;
    explicit write_burst(dm_client *client) : c(client) { xcomm_hold_writes(&c->endp); }
    ~write_burst() { xcomm_release_writes(&c->xctx, &c->endp); }
    write_burst(const write_burst &) = delete;
    write_burst &operator=(const write_burst &) = delete;
};

// A locked page that no longer holds what its digest was taken of.
void forget_digest(pcache_entry_t *p) {
    p->digest_valid = false;
    p->digest_checked = false;
}

// Whether a locked page was checked against its digest since it was last handed out; the
// caller is about to hand it out, so the next reader checks it again.
bool take_checked(pcache_entry_t *p) {
    bool checked = p->digest_valid && p->digest_checked;
    p->digest_checked = false;
    return checked;
}

// Whether a locked page past a read may be checked ahead of its reader: it holds all the data
// of the file it can hold, no reply or transfer is under way into it, and it is not checked.
bool ready_to_check(const pcache_entry_t *p, uint32_t psz, uint64_t file_size) {
    uint64_t full = std::min<uint64_t>(psz, file_size - p->offset);
    return (p->state.load() & (PCACHE_PENDING | PCACHE_BUSY)) == 0 && p->rd_pending == 0 &&
           p->vstart == 0 && p->usz.load() == full && !p->digest_checked;
}

// Takes in the replies the connection already holds and handles their completions, without
// waiting for more (bounded: a fast data mover does not keep the reader here).
void take_arrived(dm_client *c) {
    struct timeval now = {0, 0};
    for (int i = 0; i < DM_DIGEST_WIDTH; i++) {
        xcomm_msg_t *m = nullptr;
        if (xcomm_endp_wait(&c->xctx, &c->endp, &m, &now) != 0 || m == nullptr)
            return;
        dm_take(c, m);
    }
}

// Releases one reference of a page the caller does not hold locked.
void put_page(dm_client *c, pcache_entry_t *p) {
    std::lock_guard<std::mutex> g(p->lock);
    pcache_freepg(c->pc, p);
}

// Writes a write's or a read's data-mover header into the request and records what its
// completion needs: the file's slot and generation, and the page bytes go from or come into.
// The header is the request's first piece; a write adds the bytes as the second.
dm_req_t *fill_transfer(xcomm_msg_t *m, dm_file_handle_t *df, uint8_t cmd, uint8_t kind,
                        dmoff_t offset, pcache_entry_t *page, uint32_t pos, uint32_t n) {
    dm_req_t *r = dm_req_of(m);
    dm_hdr_t h{};
    h.cmd = cmd;
    dm_hdr_set_len(&h, n);
    h.file_id = df->file_id;
    h.file_slot = df->file_slot;
    h.offset = offset;
    dm_hdr_hton(&h, r->wire_hdr);
    m->sgl[0].iov_base = r->wire_hdr;
    m->sgl[0].iov_len = DM_HDR_SIZE;
    m->sgl_ents = 1;
    r->kind = kind;
    r->page = page;
    r->page_pos = pos;
    r->length = n;
    r->slot = df->slot_index;
    r->gen = df->gen;
    r->offset = offset;
    return r;
}

} // namespace

pcache_entry_t *dm_get_page(dm_client *c, file_io_t *f, dmoff_t page_start, int *rc,
                            bool whole) {
    *rc = 0;
    uint64_t deadline = korvane_clock_ms() + korvane_scaled_bound_ms(DM_REQUEST_LIMIT_MS);
    for (;;) {
        int created = 0;
        pcache_entry_t *p =
            pcache_lookup_insert(c->pc, f, page_start, &created, PCACHE_SYNC | PCACHE_NOWAIT);
        if (p != nullptr) {
            ++p->refs;
            if (created == 1) {
                // A new page holds nothing yet; the shadow file is its backing store. A page
                // about to be written whole keeps none of it: nothing is read.
                pcache_iosubmit(c->pc, p, PCACHE_IO_READ | PCACHE_IO_SYNC, page_start,
                                whole ? 0 : c->pc->pg_sz);
            } else {
                pcache_wait_idle(c->pc, p);
                pcache_take_free(c->pc, p);
            }
            return p;
        }
        // No free page: every page is held by requests in flight, whose completions free them.
        int w = dm_collect_round(c, 1, __func__);
        if (w != 0) {
            *rc = w;
            return nullptr;
        }
        if (korvane_clock_ms() > deadline) {
            // Every page is held by requests the data mover has not answered: a time-out, not
            // a lack of memory.
            DM_ERR(c, "%s: page allocation failed\n", __func__);
            *rc = dm_give_up(c, __func__);
            return nullptr;
        }
    }
}

bool dm_readahead_room(dm_client *c) {
    return pcache_free_count(c->pc) > DM_READAHEAD_MARGIN;
}

int dm_rmt_write(dm_client *c, dm_file_handle_t *df, dmoff_t offset, pcache_entry_t *page,
                 uint32_t pos, uint32_t n, int sync) {
    int rc = 0;
    xcomm_msg_t *m = dm_msg_wait(c, &rc);
    if (m == nullptr)
        return rc;
    int recorded = df->f->recorded_error.load();
    if (recorded != 0) {
        dm_msg_put(c, m);
        return recorded;
    }
    dm_req_t *r = fill_transfer(m, df, DM_CMD_WRITE, DM_REQ_WRITE, offset, page, pos, n);
    m->sgl[1].iov_base = page->data + pos;
    m->sgl[1].iov_len = n;
    m->sgl_ents = 2;
    ++df->inflight;
    if (!sync) {
        rc = dm_async_rpc(c, m);
        if (rc != 0) {
            --df->inflight;
            r->page = nullptr; // the caller keeps its reference
            dm_msg_put(c, m);
        }
        return rc;
    }
    bool owned = true;
    rc = dm_sync_rpc(c, m, &owned);
    if (!owned)
        return rc; // the request keeps the page until it is collected
    if (rc != 0) {
        --df->inflight;
        if (rc == XCOMM_ERR_DROPPED)
            dm_record_error(c, r->slot, r->gen, rc);
        pcache_entry_t *p = r->page.exchange(nullptr);
        if (p != nullptr)
            put_page(c, p);
        dm_sync_free(m, true);
        return rc;
    }
    int wrc = dm_rmt_write_done(c, m, m->rmsg);
    dm_inflight_done(c, r->slot, r->gen);
    dm_sync_free(m, true);
    if (wrc < 0)
        return wrc;
    return df->f->recorded_error.load();
}

int dm_rmt_write_done(dm_client *c, xcomm_msg_t *req, xcomm_msg_t *rsp) {
    dm_req_t *r = dm_req_of(req);
    dm_hdr_t h;
    dm_hdr_ntoh(xcomm_msg_data(rsp), &h);
    int rc = 0;
    if (h.cmd != DM_CMD_WRITE || xcomm_hdr_payload(&rsp->hdr) < uint32_t(DM_HDR_SIZE)) {
        rc = DM_ERR_BADMSG;
        dm_record_error(c, r->slot, r->gen, rc); // the bytes' fate is unknown
    } else if (h.file_slot >= DM_MAX_FILES) {
        DM_ERR(c, "%s: cmd=%d, id=%d invalid\n", __func__, h.cmd, h.file_slot);
        rc = DM_ERR_BADFILE;
        dm_record_error(c, r->slot, r->gen, rc);
    } else {
        int status = dm_hdr_status(&h);
        if (status != 0) {
            DM_ERR(c, "%s: cmd=%d, off=%llu failed [%d]\n", __func__, h.cmd,
                   (unsigned long long)h.offset, status);
            dm_record_error(c, r->slot, r->gen, status);
        }
    }
    pcache_entry_t *p = r->page.exchange(nullptr);
    if (p != nullptr) {
        std::lock_guard<std::mutex> g(p->lock);
        DM_TRACE(c, "%s: f[%s] off[%llu] sz[%d]\n", __func__, p->f != nullptr ? p->f->name : "",
                 (unsigned long long)r->offset, int(p->usz.load()));
        pcache_freepg(c->pc, p);
    } else {
        DM_ERR(c, "%s: no pce found for off[%llu]\n", __func__, (unsigned long long)r->offset);
        dm_record_error(c, r->slot, r->gen, DM_ERR_NOPAGE);
    }
    return rc;
}

int32_t dm_write_ex(dm_file_handle_t *df, const void *buffer, dmoff_t offset, int32_t length,
                    int sync) {
    if (df == nullptr || df->client == nullptr || df->f == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "Invalid Arguments\n");
        return DM_ERR_INVALID_ARGS;
    }
    if (length < 0)
        return DM_ERR_INVALID_LEN;
    if (length == 0)
        return 0;
    if (buffer == nullptr)
        return DM_ERR_INVALID_ARGS;
    dm_client *c = df->client;
    const uint32_t psz = c->pc->pg_sz;
    const auto *src = static_cast<const uint8_t *>(buffer);
    dmoff_t off = offset;
    dmoff_t end = offset + uint64_t(length);
    // The pieces of one call go out together, in as few writes as the socket takes.
    write_burst burst(c);
    while (off < end) {
        dmoff_t page_start = off - off % psz;
        uint32_t pos = uint32_t(off - page_start);
        uint32_t n = uint32_t(std::min<dmoff_t>(end - off, psz - pos));
        int rc = 0;
        pcache_entry_t *p = dm_get_page(c, df->f, page_start, &rc, n == psz);
        if (p == nullptr) {
            DM_ERR(c, "%s: page allocation failed\n", __func__);
            return rc != 0 ? rc : -12;
        }
        std::memcpy(p->data + pos, src + (off - offset), n);
        pcache_add_data(p, pos, n);
        forget_digest(p); // the page no longer holds what arrived
        p->lock.unlock();
        rc = c->ops.write(c, df, off, p, pos, n, sync);
        if (rc != 0) {
            put_page(c, p);
            DM_ERR(c, "%s: remote write failed [%d]\n", __func__, rc);
            return rc;
        }
        DM_TRACE(c, "%s: wrote f[%s] off[%lld] sz[%d]\n", __func__, df->f->name, (long long)offset,
                 int(n));
        off += n;
    }
    return length;
}

int32_t dm_write(dm_file_handle_t *df, const void *buffer, dmoff_t offset, int32_t length) {
    if (df == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "%s: NULL file handle\n", __func__);
        return DM_ERR_INVALID_ARGS;
    }
    dm_client *c = df->client;
    if (c == nullptr || df->f == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "%s: NULL client handle\n", __func__);
        return DM_ERR_INVALID_ARGS;
    }
    // A negative length (a caller's 2 GiB or more seen as 32 bits) is refused, never written.
    if (length < 0 || offset > DM_MAX_WRITE_END || DM_MAX_WRITE_END - offset < uint64_t(length)) {
        DM_ERR(c, "%s: , Invalid Offset: off=%llu\n", __func__, (unsigned long long)offset);
        return DM_ERR_INVALID_LEN;
    }
    // The reservation in 64 bits: a step of 4096 MiB or more does not wrap, and a step below
    // the write's length leaves nothing (not an underflow to about 4 GiB), so that the next
    // write is synchronous again.
    int sync = 0;
    const uint64_t len = uint64_t(length);
    if ((df->flags & DM_FILE_CREATED) && c->cfg.pref_reserve_mb != 0) {
        if (len > df->reserve_left) {
            sync = 1;
        } else {
            df->reserve_left -= len;
        }
    }
    int32_t rc = dm_write_ex(df, buffer, offset, length, sync);
    if (sync && rc >= 0) {
        const uint64_t have = df->reserve_left + uint64_t(c->cfg.pref_reserve_mb) * 1048576u;
        df->reserve_left = have > len ? have - len : 0;
    }
    if (rc < 0)
        DM_ERR(c, "%s: off=%llu, len=%d failed [rc=%d]\n", __func__, (unsigned long long)offset,
               length, rc);
    if (rc == DM_ERR_NOSPC || rc >= 0) {
        int expected = DM_ERR_NOSPC;
        if (df->f->recorded_error.compare_exchange_strong(expected, 0))
            return DM_ERR_NOSPC;
    }
    return rc;
}

int32_t dm_write_sync(dm_file_handle_t *df, const void *buffer, dmoff_t offset, int32_t length) {
    return dm_write_ex(df, buffer, offset, length, 1);
}

// Reading.

xcomm_msg_t *dm_rd_rsp_alloc(const xcomm_hdr_t *xhdr, dm_client *c, const dm_hdr_t *dh,
                             uint32_t payload) {
    // Not a reply, or a read reply before the session has its page cache (one the appliance
    // sends during the configuration exchange): taken into a message of its own.
    if (xhdr->type != XCOMM_MSG_RSP || c->pc == nullptr)
        return xcomm_msg_new(payload);
    uint32_t n = payload - DM_HDR_SIZE;
    const uint32_t psz = c->pc->pg_sz;
    uint32_t pos = uint32_t(dh->offset % psz);
    // The message first: the pool's lock is never taken under a page lock.
    xcomm_msg_t *m = dm_msg_get(c);
    if (m == nullptr)
        return xcomm_msg_new(payload);
    pcache_entry_t *p = nullptr;
    // A reply that fits no page reserved for it is still taken in (so the connection lives
    // on), into a message of its own that no reader will ever see.
    if (dh->file_slot >= DM_MAX_FILES) {
        DM_ERR(c, "%s: cmd=%d, id=%d invalid\n", __func__, dh->cmd, dh->file_slot);
    } else if (uint64_t(pos) + n > psz) {
        DM_ERR(c, "pce->usz: %d pg_sz: %d\n", int(pos + n), int(psz));
    } else {
        std::lock_guard<std::mutex> g(c->mutex);
        dm_file_handle_t &df = c->files[dh->file_slot];
        if (df.f == nullptr || df.file_id != dh->file_id) {
            DM_ERR(c, "Invalid Arguments df(%p), df->f(%p)\n", static_cast<void *>(&df),
                   static_cast<void *>(df.f));
        } else {
            p = pcache_lookup(c->pc, df.f, dh->offset - pos, 0);
            if (p != nullptr && p->rd_pending == 0) {
                p->lock.unlock();
                p = nullptr;
            }
        }
    }
    if (p == nullptr) {
        dm_msg_put(c, m);
        return xcomm_msg_new(payload);
    }
    dm_req_t *r = dm_req_of(m);
    r->kind = DM_REQ_REPLY;
    r->page = p; // the reservation made with the request keeps the page
    r->page_pos = pos;
    r->length = n;
    r->offset = dh->offset;
    xcomm_hdr_set_payload(&m->hdr, payload);
    m->sgl[0].iov_base = r->wire_hdr;
    m->sgl[0].iov_len = DM_HDR_SIZE;
    m->sgl[1].iov_base = p->data + pos;
    m->sgl[1].iov_len = n;
    m->sgl_ents = n > 0 ? 2 : 1;
    p->lock.unlock();
    return m;
}

void dm_release_rd_page(xcomm_endp_t *endp, xcomm_msg_t *req) {
    dm_req_t *r = dm_req_of(req);
    if (endp == nullptr || r == nullptr)
        return;
    pcache_entry_t *p = r->page.exchange(nullptr);
    if (p == nullptr)
        return; // already released (callbacks may run twice when a connection goes)
    dm_client *c = r->client;
    xcomm_msg_t *rsp = req->rmsg;
    dm_req_t *rr = dm_req_of(rsp);
    bool arrived = rsp != nullptr && rr != nullptr && rr->kind == DM_REQ_REPLY &&
                   rr->page.load() == p &&
                   (req->status == XCOMM_MSG_DONE || req->status == XCOMM_MSG_DISCARD);
    std::lock_guard<std::mutex> g(p->lock);
    if (arrived) {
        dm_hdr_t h;
        dm_hdr_ntoh(rr->wire_hdr, &h);
        r->reply_status = dm_hdr_status(&h);
        if (r->reply_status == 0 && h.cmd == DM_CMD_READ)
            pcache_add_data(p, rr->page_pos, rr->length);
        rr->page = nullptr;
        // New bytes: the page's digest is taken again by its next reader.
        forget_digest(p);
    }
    if (p->rd_pending > 0)
        --p->rd_pending;
    if (p->rd_pending == 0)
        p->state.fetch_and(uint16_t(~PCACHE_PENDING));
    pcache_freepg(c->pc, p);
    req->flag |= XCOMM_MSG_FLAG_RELEASED;
}

int dm_rmt_read_done(dm_client *c, xcomm_msg_t *req, xcomm_msg_t *rsp) {
    dm_req_t *r = dm_req_of(req);
    dm_req_t *rr = dm_req_of(rsp);
    dm_hdr_t h;
    dm_hdr_ntoh(rr != nullptr ? rr->wire_hdr : xcomm_msg_data(rsp), &h);
    if (h.file_slot >= DM_MAX_FILES)
        return DM_ERR_BADFILE;
    int status = rr != nullptr ? r->reply_status : dm_hdr_status(&h);
    if (rr == nullptr && status == 0)
        status = DM_ERR_NOPAGE; // the bytes went nowhere a reader can see
    if (status != 0) {
        DM_DEBUG(c, "%s: cmd=%d, off=%llu failed [%d]\n", __func__, h.cmd,
                 (unsigned long long)h.offset, status);
        std::lock_guard<std::mutex> g(c->mutex);
        if (r->slot < DM_MAX_FILES && c->files[r->slot].gen == r->gen)
            c->files[r->slot].read_error = status;
    }
    return 0;
}

// Sends a read for bytes of a page the caller holds locked and referenced: the request takes a
// reference of its own and marks the page pending until its reply is in. The page comes back
// unlocked, still referenced by the caller.
static int dm_rmt_read_page(dm_client *c, dm_file_handle_t *df, pcache_entry_t *p, dmoff_t offset,
                            uint32_t n) {
    const uint32_t psz = c->pc->pg_sz;
    dmoff_t page_start = offset - offset % psz;
    uint32_t pos = uint32_t(offset - page_start);
    ++p->refs;
    ++p->rd_pending;
    p->state.fetch_or(PCACHE_PENDING);
    p->lock.unlock();

    int rc = 0;
    xcomm_msg_t *m = dm_msg_wait(c, &rc);
    int recorded = df->read_error.load();
    if (m == nullptr || recorded != 0) {
        if (m != nullptr)
            dm_msg_put(c, m);
        std::lock_guard<std::mutex> g(p->lock);
        if (--p->rd_pending == 0)
            p->state.fetch_and(uint16_t(~PCACHE_PENDING));
        pcache_freepg(c->pc, p);
        return m == nullptr ? rc : recorded;
    }
    fill_transfer(m, df, DM_CMD_READ, DM_REQ_READ, offset, p, pos, n);
    m->completion_cb = dm_release_rd_page;
    DM_TRACE(c, "%s: filename = %s, pce offset=%llu\n", __func__, df->f->name,
             (unsigned long long)page_start);
    ++df->inflight;
    rc = dm_async_rpc(c, m);
    if (rc != 0) {
        --df->inflight;
        dm_release_rd_page(&c->endp, m);
        dm_msg_put(c, m);
    }
    return rc;
}

int dm_rmt_read(dm_client *c, dm_file_handle_t *df, dmoff_t offset, int flags, uint32_t n) {
    (void)flags;
    df->read_error = 0;
    const uint32_t psz = c->pc->pg_sz;
    dmoff_t page_start = offset - offset % psz;
    uint32_t pos = uint32_t(offset - page_start);
    // The page is reserved now, while this thread may still collect completions to free one;
    // the reply is then received into it without ever waiting for the cache.
    int rc = 0;
    pcache_entry_t *p = dm_get_page(c, df->f, page_start, &rc);
    if (p == nullptr)
        return rc;
    if ((p->state.load() & PCACHE_PENDING) || pcache_has_data(p, pos, n)) {
        pcache_freepg(c->pc, p);
        p->lock.unlock();
        return 0; // asked for already, or here
    }
    rc = dm_rmt_read_page(c, df, p, offset, n);
    put_page(c, p);
    return rc;
}

// Waits, holding the caller's reference, until no read reply streams into the page; returns
// with the page locked. 0, or the error that ended the wait.
static int dm_wait_page(dm_client *c, pcache_entry_t *p) {
    uint64_t deadline = korvane_clock_ms() + korvane_scaled_bound_ms(DM_REQUEST_LIMIT_MS);
    for (;;) {
        p->lock.lock();
        if (!(p->state.load() & PCACHE_PENDING))
            return 0;
        p->lock.unlock();
        int w = 0;
        if (c->gave_up.load()) {
            p->lock.lock();
            return XCOMM_ERR_TIMEOUT;
        }
        if (!dm_endp_busy(c))
            dm_pause(); // another thread is finishing what it collected
        else if ((w = dm_collect_round(c, 1, __func__)) != 0) {
            p->lock.lock();
            return w;
        }
        if (korvane_clock_ms() > deadline) {
            DM_ERR(c, "%s: unexpected pce state, offset=%llu\n", __func__,
                   (unsigned long long)p->offset);
            // Given up before the page's lock is taken: dropping the connection completes the
            // reply streaming into it.
            int rc = dm_give_up(c, __func__);
            p->lock.lock();
            return rc;
        }
    }
}

static int dm_client_readahead(dm_client *c, dm_file_handle_t *df, dmoff_t offset,
                               uint32_t length) {
    const uint64_t psz = c->pc->pg_sz;
    dmoff_t P = offset - offset % psz;
    uint64_t span = (length / psz + 1) * psz;
    // At most a quarter of the cache in front of the reader: further ahead, the pages brought
    // in and not yet read are the oldest free ones, and the read-ahead takes them again.
    uint64_t cache = uint64_t(c->cache_bytes);
    if (df->cl_ra_end > df->cl_ra_start && df->cl_ra_end - df->cl_ra_start > cache / 4 &&
        P >= df->cl_ra_start && P + span <= df->cl_ra_end)
        return 1;
    dmoff_t next = df->cl_ra_end;
    if (df->ra_active) {
        if (P < df->cl_ra_start || P > df->cl_ra_end)
            next = P;
    } else {
        df->cl_ra_end = P;
        next = P;
        span = uint64_t(df->ra_factor > 0 ? df->ra_factor : 1) * span;
        df->ra_active = 1;
    }
    if (next >= df->stats.sz)
        return 1;
    if (next + span > df->stats.sz)
        span = df->stats.sz - next;
    dmoff_t at = next;
    dmoff_t stop = next + span;
    write_burst burst(c);
    while (at < stop) {
        // The read-ahead never takes the last free pages: a reader or writer must still find
        // one without waiting on requests that only it would collect.
        if (!dm_readahead_room(c))
            break;
        uint32_t n = uint32_t(std::min<uint64_t>(stop - at, psz - at % psz));
        int rc = dm_rmt_read(c, df, at, 0, n);
        if (rc != 0)
            return rc;
        at += n;
    }
    df->cl_ra_end = at;
    return 1;
}

// The page of the file at page_start, locked, referenced by the caller and holding the bytes
// [pos, pos + n) of it; missing bytes are asked for (again) and waited for. Null with *rc set
// when the page cannot be had.
static pcache_entry_t *dm_ready_page(dm_client *c, dm_file_handle_t *df, dmoff_t page_start,
                                     uint32_t pos, uint32_t n, int *rc) {
    const uint32_t psz = c->pc->pg_sz;
    // The reader holds its own reference from here to the copy, so the page cannot be taken
    // for another file while its reply comes in.
    pcache_entry_t *p = dm_get_page(c, df->f, page_start, rc);
    int fruitless = 0;
    uint32_t covered = pos; // the page holds data from pos up to here
    while (p != nullptr) {
        if (p->state.load() & PCACHE_PENDING) {
            p->lock.unlock();
            *rc = dm_wait_page(c, p);
            if (*rc != 0)
                break;
            continue;
        }
        if (pcache_has_data(p, pos, n))
            return p;
        // Missing, or fewer bytes than the reader needs (a short reply, say): ask for what is
        // missing, never hand out bytes the page does not vouch for.
        uint32_t from = pos;
        if (p->vstart <= pos && p->usz.load() > pos)
            from = p->usz.load();
        if (from > covered) {
            covered = from; // progress: a short reply brought some of it
            fruitless = 0;
        }
        int recorded = df->read_error.load();
        if (recorded != 0 && fruitless > 0) {
            *rc = recorded;
            break;
        }
        if (++fruitless > DM_READ_RETRIES) {
            *rc = DM_ERR_NOPAGE;
            break;
        }
        df->read_error = 0;
        *rc = dm_rmt_read_page(c, df, p, page_start + from, psz - from);
        if (*rc != 0) {
            p->lock.lock();
            break;
        }
        *rc = dm_wait_page(c, p);
        if (*rc != 0)
            break;
    }
    if (p != nullptr) {
        pcache_freepg(c->pc, p);
        p->lock.unlock();
    }
    if (*rc == 0)
        *rc = DM_ERR_NOPAGE;
    return nullptr;
}

// Checks a locked page's digest taken now against the one its first read took, or keeps it as
// that one; false (and the line) when they differ.
static bool dm_page_digest_holds(dm_client *c, dm_file_handle_t *df, pcache_entry_t *p,
                                 const uint8_t now[16], uint32_t pos) {
    if (p->digest_valid && std::memcmp(now, p->digest, 16) != 0) {
        char exp[33], got[33];
        digest_hex(p->digest, exp);
        digest_hex(now, got);
        DM_ERR(c,
               "%s: md5 digest did not match: file_name = %s, offset = %llu, exp_digest = %s, "
               "rec_digest = %s\n",
               "dm_read", df->f->name, (unsigned long long)pos, exp, got);
        return false;
    }
    if (!p->digest_valid) {
        std::memcpy(p->digest, now, 16);
        p->digest_valid = true;
    }
    if (c->log.debug.load(std::memory_order_relaxed)) {
        char hex[33];
        digest_hex(now, hex);
        DM_DEBUG(c, "%s: file_name = %s, offset = %llu, data digest = %s\n", "dm_read", df->f->name,
                 (unsigned long long)pos, hex);
    }
    return true;
}

// Reads [off, end) of the file, at most DM_DIGEST_BATCH pages of it from off on, into dst; the
// pages not checked since they were last handed out are hashed side by side (md5_many) and
// checked, together with up to DM_DIGEST_WIDTH of them in all of the complete pages just past
// the read, which are kept as checked for their reader. *next is where the read got to.
// 0; a negative code; or DM_READ_ONE_BY_ONE when a page changed under way, to be read alone.
static int dm_read_pages_checked(dm_client *c, dm_file_handle_t *df, uint8_t *dst, dmoff_t off,
                                 dmoff_t end, dmoff_t *next) {
    const uint32_t psz = c->pc->pg_sz;
    struct piece {
        pcache_entry_t *page;
        uint32_t pos, n;
        uint8_t *to;
    } pieces[DM_DIGEST_BATCH];
    pcache_entry_t *ahead[DM_DIGEST_WIDTH]; // complete pages past the read, referenced
    int count = 0, ahead_count = 0;
    int rc = 0;
    pcache_entry_t *order[DM_DIGEST_BATCH + DM_DIGEST_WIDTH];
    int held = 0;
    auto release = [&](bool locked) {
        for (int i = 0; i < held; i++) {
            if (!locked)
                order[i]->lock.lock();
            pcache_freepg(c->pc, order[i]);
            order[i]->lock.unlock();
        }
    };
    // Kept in the order of their addresses, the order they are locked in.
    auto hold = [&](pcache_entry_t *p) {
        int j = held++;
        for (; j > 0 && std::less<pcache_entry_t *>()(p, order[j - 1]); --j)
            order[j] = order[j - 1];
        order[j] = p;
    };
    // Every page of the batch ready, referenced; unlocked meanwhile, so that waiting for one
    // never holds another's lock.
    int to_hash = 0;
    dmoff_t at = off;
    for (; at < end && count < DM_DIGEST_BATCH;) {
        dmoff_t page_start = at - at % psz;
        uint32_t pos = uint32_t(at - page_start);
        uint32_t n = uint32_t(std::min<dmoff_t>(end - at, psz - pos));
        pcache_entry_t *p = dm_ready_page(c, df, page_start, pos, n, &rc);
        if (p == nullptr) {
            release(false);
            return rc;
        }
        to_hash += p->digest_valid && p->digest_checked ? 0 : 1;
        p->lock.unlock();
        pieces[count++] = {p, pos, n, dst + (at - off)};
        hold(p);
        at += n;
    }
    // A batch to hash: filled up with the complete pages that follow, up to the first one that
    // is not there or not complete yet (replies already received are taken in first).
    if (to_hash > 0 && to_hash < DM_DIGEST_WIDTH)
        take_arrived(c);
    for (dmoff_t page_start = at + (psz - at % psz) % psz;
         to_hash > 0 && to_hash + ahead_count < DM_DIGEST_WIDTH && page_start < df->stats.sz &&
         page_start < uint64_t(at) + uint64_t(DM_DIGEST_WIDTH) * psz;
         page_start += psz) {
        pcache_entry_t *p = pcache_lookup(c->pc, df->f, page_start, 0);
        if (p == nullptr)
            break;
        if (p->offset != page_start || !ready_to_check(p, psz, df->stats.sz)) {
            bool checked = p->offset == page_start && p->digest_checked;
            p->lock.unlock();
            if (checked)
                continue; // an earlier batch checked it
            break;
        }
        ++p->refs;
        pcache_take_free(c->pc, p);
        p->lock.unlock();
        ahead[ahead_count++] = p;
        hold(p);
    }
    // Then all of them locked, in the order of their addresses (no other lock is taken
    // meanwhile), hashed, checked and copied out.
    for (int i = 0; i < held; i++)
        order[i]->lock.lock();
    bool changed = false;
    const uint8_t *data[DM_DIGEST_BATCH + DM_DIGEST_WIDTH];
    uint8_t digests[DM_DIGEST_BATCH + DM_DIGEST_WIDTH][16];
    pcache_entry_t *hashed[DM_DIGEST_BATCH + DM_DIGEST_WIDTH];
    uint32_t hashed_pos[DM_DIGEST_BATCH]; // of the read's own pages, for the line on a mismatch
    int hashed_count = 0;
    for (int i = 0; i < count; i++) {
        pcache_entry_t *p = pieces[i].page;
        changed = changed || (p->state.load() & PCACHE_PENDING) ||
                  !pcache_has_data(p, pieces[i].pos, pieces[i].n);
        if (!(p->digest_valid && p->digest_checked)) {
            hashed_pos[hashed_count] = pieces[i].pos;
            hashed[hashed_count++] = p;
        }
    }
    const int own_hashed = hashed_count;
    // A page ahead that changed meanwhile (a request for it, a check by another reader) is
    // left to its reader.
    for (int i = 0; i < ahead_count; i++)
        if (ready_to_check(ahead[i], psz, df->stats.sz))
            hashed[hashed_count++] = ahead[i];
    if (!changed && hashed_count > 0) {
        for (int i = 0; i < hashed_count; i++)
            data[i] = hashed[i]->data;
        md5_many(data, psz, digests, uint32_t(hashed_count));
        for (int i = 0; i < own_hashed && rc == 0; i++)
            if (!dm_page_digest_holds(c, df, hashed[i], digests[i], hashed_pos[i]))
                rc = DM_ERR_BADMSG;
        // A page ahead that does not match its digest is not marked: its reader hashes it
        // again and fails there.
        for (int i = own_hashed; i < hashed_count; i++) {
            pcache_entry_t *p = hashed[i];
            if (p->digest_valid && std::memcmp(p->digest, digests[i], 16) != 0)
                continue;
            std::memcpy(p->digest, digests[i], 16);
            p->digest_valid = true;
            p->digest_checked = true;
        }
    }
    if (!changed && rc == 0) {
        for (int i = 0; i < count; i++) {
            take_checked(pieces[i].page);
            std::memcpy(pieces[i].to, pieces[i].page->data + pieces[i].pos, pieces[i].n);
        }
        *next = off + uint64_t(pieces[count - 1].to - dst) + pieces[count - 1].n;
    }
    release(true);
    return changed ? DM_READ_ONE_BY_ONE : rc;
}

int32_t dm_read(dm_file_handle_t *df, void *buffer, dmoff_t offset, int32_t length,
                uint8_t *digest) {
    if (df == nullptr || df->f == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "Invalid Arguments\n");
        return DM_ERR_INVALID_ARGS;
    }
    dm_client *c = df->client;
    if (c == nullptr || c->pc == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "Invalid Arguments dc(%p), dc->pc(%p)\n",
                 static_cast<void *>(c), c != nullptr ? static_cast<void *>(c->pc) : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    if (length < 0 || length >= DM_MAX_READ)
        return DM_ERR_INVALID_LEN;
    if (offset >= df->stats.sz || length == 0)
        return 0;
    if (buffer == nullptr)
        return DM_ERR_INVALID_ARGS;
    if (uint64_t(length) > df->stats.sz - offset)
        length = int32_t(df->stats.sz - offset);
    const bool checksums = get_comp_data_chksums() != 0;
    int rc = 0;
    if (df->ra_factor != 0) {
        rc = dm_client_readahead(c, df, offset, uint32_t(length));
        if (rc < 0) {
            DM_ERR(c, "%s: off=%llu, len=%d failed [%d]\n", __func__, (unsigned long long)offset,
                   length, rc);
            return rc;
        }
    }
    md5_ctx_t md5;
    md5_init(&md5);
    const uint32_t psz = c->pc->pg_sz;
    uint8_t page_digest[16] = {};
    bool page_is_digest = false; // the read returned one whole page, whose digest is in hand
    auto *dst = static_cast<uint8_t *>(buffer);
    dmoff_t off = offset;
    dmoff_t end = offset + uint64_t(length);
    while (off < end) {
        // Without a digest of the bytes to hand back, the pages' own digests are taken side by
        // side, several pages at a time.
        if (checksums && digest == nullptr) {
            dmoff_t next = off;
            rc = dm_read_pages_checked(c, df, dst + (off - offset), off, end, &next);
            if (rc == 0) {
                off = next;
                df->cl_ra_start = off - off % psz;
                continue;
            }
            if (rc != DM_READ_ONE_BY_ONE) {
                DM_ERR(c, "%s: off=%llu, len=%d failed [%d]\n", __func__,
                       (unsigned long long)offset, length, rc);
                return rc;
            }
        }
        dmoff_t page_start = off - off % psz;
        uint32_t pos = uint32_t(off - page_start);
        uint32_t n = uint32_t(std::min<dmoff_t>(end - off, psz - pos));
        pcache_entry_t *p = dm_ready_page(c, df, page_start, pos, n, &rc);
        if (p == nullptr) {
            DM_ERR(c, "%s: off=%llu, len=%d failed [%d]\n", __func__, (unsigned long long)offset,
                   length, rc);
            return rc;
        }
        if (checksums) {
            uint8_t now[16];
            if (take_checked(p)) {
                // Checked ahead of this read, by an earlier one.
                std::memcpy(dst + (off - offset), p->data + pos, n);
                std::memcpy(now, p->digest, 16);
            } else {
                // One pass over the page: its digest, and the caller's bytes copied out of it.
                copy_and_digest(p->data, psz, dst + (off - offset), pos, n, now);
                if (!dm_page_digest_holds(c, df, p, now, pos)) {
                    // The page changed since its digest was taken: its bytes are not handed
                    // out.
                    pcache_freepg(c->pc, p);
                    p->lock.unlock();
                    return DM_ERR_BADMSG;
                }
            }
            // The returned bytes are the whole page: their digest is the page's.
            if (digest != nullptr && whole_page_read(offset, length, page_start, psz, p)) {
                std::memcpy(page_digest, now, 16);
                page_is_digest = true;
            } else if (digest != nullptr) {
                md5_update(&md5, p->data + pos, n);
            }
        } else {
            std::memcpy(dst + (off - offset), p->data + pos, n);
        }
        pcache_freepg(c->pc, p);
        off += n;
        df->cl_ra_start = off - off % psz;
        p->lock.unlock();
    }
    if (checksums && digest != nullptr) {
        if (page_is_digest)
            std::memcpy(digest, page_digest, 16);
        else
            md5_final(&md5, digest);
    }
    return length;
}
