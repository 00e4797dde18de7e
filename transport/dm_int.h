// Inside the data-mover client: the private record every request carries, the message pool, the
// three ways a request travels, and the completion routines shared by the client's modules.
#pragma once

#include "transport/dm.h"

#include <atomic>

// What a request of ours remembers, kept in its message's inline area (its first 16 bytes are
// the data-mover header as sent). A message whose ctx is set carries one.
enum : uint8_t {
    DM_REQ_PLAIN = 0, // config, open, close, sync, check, delete
    DM_REQ_WRITE = 1,
    DM_REQ_READ = 2,
    DM_REQ_REPLY = 3, // a pool message receiving a read reply into a page
};

// Who finishes a synchronous request: its sender, or (after its sender gave up waiting) the
// thread that collects it.
enum : int {
    DM_SYNC_WAITING = 0,
    DM_SYNC_COLLECTED = 1, // collected by another thread; its sender takes it from here
    DM_SYNC_ABANDONED = 2, // its sender gave up; whoever collects it frees it
};

struct dm_req_t {
    uint8_t wire_hdr[DM_HDR_SIZE];
    uint32_t magic;
    dm_client *client;
    uint8_t kind;
    bool pooled;
    bool sync;
    std::atomic<int> sync_state;
    // The page the request's data lives in (writes) or is received into (reads); the request
    // holds one reference of it until its completion is handled.
    std::atomic<pcache_entry_t *> page;
    uint32_t page_pos; // position in the page of the request's bytes
    uint32_t length;
    uint16_t slot;
    uint32_t gen;
    uint64_t offset;
    int32_t reply_status;
    xcomm_msg_t *pool_next;
};

inline constexpr uint32_t DM_REQ_MAGIC = 0x444D5251; // "DMRQ"

inline dm_req_t *dm_req_of(xcomm_msg_t *msg) {
    if (msg == nullptr || msg->ctx == nullptr)
        return nullptr;
    auto *r = reinterpret_cast<dm_req_t *>(xcomm_msg_data(msg));
    return r->magic == DM_REQ_MAGIC ? r : nullptr;
}

// The session's sink (the process default while there is no client).
inline transport_log_t *dm_log_of(dm_client *c) {
    return c != nullptr ? &c->log : transport_log_default();
}

#define DM_ERR(c, ...)                                                                             \
    transport_log_sev(dm_log_of(c), __FILE__, __LINE__, XCOMM_LOG_ERROR, __VA_ARGS__)
#define DM_WARN(c, ...)                                                                            \
    transport_log_sev(dm_log_of(c), __FILE__, __LINE__, XCOMM_LOG_WARNING, __VA_ARGS__)
#define DM_DEBUG(c, ...)                                                                           \
    do {                                                                                           \
        transport_log_t *l_ = dm_log_of(c);                                                        \
        if (l_->debug.load(std::memory_order_relaxed))                                             \
            transport_log_debug(l_, __FILE__, __LINE__, __VA_ARGS__);                              \
    } while (0)
#define DM_TRACE(c, ...)                                                                           \
    do {                                                                                           \
        transport_log_t *l_ = dm_log_of(c);                                                        \
        if (l_->dm_detail.load(std::memory_order_relaxed))                                         \
            transport_log_detail(l_, __FILE__, __LINE__, __VA_ARGS__);                             \
    } while (0)

// The pool.
int dm_msg_init(dm_client *c);
int dm_msg_cleanup(dm_client *c);
xcomm_msg_t *dm_msg_get(dm_client *c);
int dm_msg_put(dm_client *c, xcomm_msg_t *m);
int dm_msg_free(xcomm_msg_t *m);
// A pool message, collecting completions while none is free (bounded).
xcomm_msg_t *dm_msg_wait(dm_client *c, int *rc);
// A message of its own for a synchronous request with room for its payload after the header.
xcomm_msg_t *dm_msg_sync_new(dm_client *c, uint32_t payload);
xcomm_msg_t *dm_msg_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const unsigned char *hdr_bytes);

int dm_async_rpc(dm_client *c, xcomm_msg_t *req);
// *owned (when given) tells whether the caller still owns the request afterwards: a request
// whose sender gave up waiting belongs to the transport and later to its collector.
int dm_sync_rpc(dm_client *c, xcomm_msg_t *req, bool *owned = nullptr);
// Frees a synchronous request and its reply when the caller still owns them.
void dm_sync_free(xcomm_msg_t *req, bool owned);
int dm_waitfor_io_msgs(dm_client *c, int n);
// One round of a wait for what completions free (a page, a message, a send slot, the end of a
// file's requests): collects up to n completions, or pauses while another thread holds those
// it collected. 0, or the collector's error, logged under the caller's name fn.
int dm_collect_round(dm_client *c, int n, const char *fn);
// The end of a wait that reached its bound: the first one drops the connection (what is still
// out completes as cancelled) and marks the session, so that later waits end at once. Answers
// XCOMM_ERR_TIMEOUT.
int dm_give_up(dm_client *c, const char *fn);
// Handles one collected message: a synchronous request goes to its waiting sender, any other
// is finished here.
int dm_take(dm_client *c, xcomm_msg_t *m);
// Handles every completion already received, without waiting for more.
void dm_collect_ready(dm_client *c);
// Whether the endpoint holds requests in flight or completions not yet collected.
bool dm_endp_busy(dm_client *c);
int dm_rmt_config(dm_client *c, dm_config_t *cfg);

// Finishes a collected request (not a synchronous one still awaited): releases its page,
// records errors on its file, frees it and its reply. Negative only for a protocol fault.
int dm_complete(dm_client *c, xcomm_msg_t *req);
int dm_rmt_write_done(dm_client *c, xcomm_msg_t *req, xcomm_msg_t *rsp);
int dm_rmt_read_done(dm_client *c, xcomm_msg_t *req, xcomm_msg_t *rsp);
void dm_release_rd_page(xcomm_endp_t *endp, xcomm_msg_t *req);
xcomm_msg_t *dm_rd_rsp_alloc(const xcomm_hdr_t *xhdr, dm_client *c, const dm_hdr_t *dh,
                             uint32_t payload);

// The file open in a slot as long as it is still the open with that generation (the caller
// holds the client's mutex), else null.
file_io_t *dm_slot_file_locked(dm_client *c, uint16_t slot, uint32_t gen);
// Records err on the file of that open unless it has one already.
void dm_record_error(dm_client *c, uint16_t slot, uint32_t gen, int err);
void dm_inflight_done(dm_client *c, uint16_t slot, uint32_t gen);

// Request routines of the operations table.
int dm_rmt_open(dm_client *c, const char *name, dm_file_handle_t *df, int32_t flags);
int dm_rmt_sync_or_close(dm_client *c, dm_file_handle_t *df, int cmd);
int dm_rmt_delete(dm_client *c, const char *name);
int dm_rmt_read(dm_client *c, dm_file_handle_t *df, dmoff_t offset, int flags, uint32_t n);
int dm_rmt_write(dm_client *c, dm_file_handle_t *df, dmoff_t offset, pcache_entry_t *page,
                 uint32_t pos, uint32_t n, int sync);

// A page of a file, referenced and locked, for the data mover's use: never sleeps on the cache;
// while no page is free it collects completions (bounded). Null with *rc set on failure.
// whole: the caller is about to write all of the page, so a new one reads nothing in first.
pcache_entry_t *dm_get_page(dm_client *c, file_io_t *f, dmoff_t page_start, int *rc,
                            bool whole = false);
// Whether another read may reserve a page ahead of the reader.
bool dm_readahead_room(dm_client *c);
// A small pause for waits that have nothing to collect.
void dm_pause();
