// Data-mover files and settings: open, close, synchronize, check, stat and delete of remote
// files through a client's 32 slots, and the process-wide settings the plugin may change.
#include "transport/dm_int.h"

#include "platform/clock.h"
#include "transport/dm_shadow.h"

#include <cerrno>
#include <cstring>

namespace {

// Both settings are process-wide, shared by the sessions of all clients. They are atomic because
// no client's mutex guards them.
std::atomic<int> g_comp_data_chksums{0};
std::atomic<int> g_read_ahead{16};

// Longest name a delete request takes, without its terminating NUL: 4096 bytes pass, 4097 are
// refused with DM_ERR_INVALID_LEN.
constexpr size_t DM_DELETE_NAME_MAX = 4096;

// Takes the head of the free list, or answers null when the client's slots are all in use.
// dm_client_file_put pushes to the same head, so the slot released last is reused first and late
// replies to its previous open are a real case.
dm_file_handle_t *dm_client_file_get(dm_client *c) {
    std::lock_guard<std::mutex> g(c->mutex);
    dm_file_handle_t *df = c->free_files;
    if (df == nullptr)
        return nullptr;
    c->free_files = df->next_free;
    df->next_free = nullptr;
    --c->free_file_cnt;
    // Release bumps the count as well, so an open that got 1 leaves 2 behind and the next open
    // gets 3. A request that remembers 1 matches neither the free slot nor its next holder.
    ++df->gen;
    df->flags = 0;
    df->reserve_left = 0;
    df->inflight = 0;
    df->read_error = 0;
    df->file_id = 0;
    df->file_slot = 0;
    df->cl_ra_start = df->cl_ra_end = 0;
    df->ra_active = 0;
    df->shadow_path[0] = '\0';
    return df;
}

// Takes the client's mutex itself, so a caller must not hold it: std::mutex is not recursive. The
// file and its shadow must be dealt with before, since df->f is simply forgotten here.
void dm_client_file_put(dm_client *c, dm_file_handle_t *df) {
    std::lock_guard<std::mutex> g(c->mutex);
    df->f = nullptr;
    df->client = nullptr;
    ++df->gen;
    df->next_free = c->free_files;
    c->free_files = df;
    ++c->free_file_cnt;
}

// Drops the file's pages, its shadow file and the slot.
void dm_release_file(dm_client *c, dm_file_handle_t *df) {
    // Kept in a local because df->f is cleared before the file is closed. The order matters: pages
    // go first, then the slot stops naming the file, and only then is it closed, so that a
    // completion that looks it up under the mutex cannot get a closed file.
    file_io_t *f = df->f;
    pcache_release_file(c->pc, f);
    {
        std::lock_guard<std::mutex> g(c->mutex);
        df->f = nullptr; // late completions no longer find the file
    }
    file_io_close(f);
    dm_shadow_unlink(df->shadow_path, &c->log);
    // Last step: from here on another dm_open may own the slot, so df must not be touched again.
    dm_client_file_put(c, df);
}

// Waits, bounded, until no request of this open is in flight. 0, or the error that ended it.
int dm_drain(dm_client *c, dm_file_handle_t *df) {
    // Set once for the whole drain: completions that arrive do not move it.
    uint64_t deadline = korvane_clock_ms() + korvane_scaled_bound_ms(DM_REQUEST_LIMIT_MS);
    while (df->inflight.load() > 0) {
        int rc = dm_collect_round(c, 1, __func__);
        if (rc != 0)
            return rc;
        // The count is read again after the round, so a drain whose last reply came in just past
        // the deadline still succeeds.
        if (df->inflight.load() > 0 && korvane_clock_ms() > deadline) {
            DM_ERR(c, "%s: %d requests of %s unanswered\n", __func__, df->inflight.load(),
                   df->f->name);
            return dm_give_up(c, __func__);
        }
    }
    return 0;
}

bool quiet_name(const char *name) {
    // Failed opens of such names are not logged as errors; the caller still gets the error code.
    return std::strstr(name, "/BEOST_S") != nullptr;
}

int32_t sign16(uint32_t id) {
    // Keeps the low 16 bits and reads them as signed: 65534 becomes -2, and 70000 becomes 4464.
    return int32_t(int16_t(uint16_t(id)));
}

} // namespace

int set_comp_data_chksums(int value) {
    g_comp_data_chksums = value;
    return value;
}
int get_comp_data_chksums() {
    return g_comp_data_chksums.load();
}
int set_dm_client_read_ahead(int value) {
    g_read_ahead = value;
    // Answers the value just set, not the previous one. Files already open keep their own copy,
    // taken in dm_open.
    return value;
}
int get_dm_read_ahead_value() {
    return g_read_ahead.load();
}

// Changes one of the transport options 1 to 6 for the whole process. The value must be exactly
// four bytes; nothing is stored unless the pointer, size and option number have all passed.
int dm_set_opts(int option, void *value, int value_size) {
    if (value == nullptr)
        return DM_ERR_INVALID_ARGS;
    if (value_size != 4) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "valsize=%d, not supported\n", value_size);
        return DM_ERR_INVALID_LEN;
    }
    int32_t v;
    // Copied bytewise, so the caller's pointer needs no particular alignment.
    std::memcpy(&v, value, 4);
    TLOG_DEBUG(nullptr, "%s: opt=%d, val=%d\n", __func__, option, v);
    if (option < 1 || option > 6) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "opt=%d, not supported\n", option);
        return DM_ERR_INVALID_LEN;
    }
    // This option is a switch, so any nonzero value is stored as 1.
    if (option == XCOMM_OPT_NODELAY)
        v = v != 0 ? 1 : 0;
    xcomm_config_set(option, v);
    return 0;
}

int dm_get_opts(int option, void *value, int value_size) {
    if (value == nullptr)
        return DM_ERR_INVALID_ARGS;
    if (value_size != 4) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "valsize=%d, not supported\n", value_size);
        return DM_ERR_INVALID_LEN;
    }
    if (option < 1 || option > 6) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "opt=%d, not supported\n", option);
        return DM_ERR_INVALID_LEN;
    }
    int32_t v = xcomm_config_get(option);
    std::memcpy(value, &v, 4);
    return 0;
}

// Opens in three stages: a slot, the local shadow file, then the remote file through ops.open. A
// failure undoes the stages already done and answers null with the reason in error; on success
// error is 0. The handle belongs to the client's slot array and is given back by dm_close, never
// freed.
dm_file_handle_t *dm_open(dm_client *c, const char *name, int32_t flags, int32_t *error) {
    if (c == nullptr || error == nullptr || name == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "Invalid Arguments dc(%p), errp(%p)\n",
                 static_cast<void *>(c), static_cast<void *>(error));
        if (error != nullptr)
            *error = DM_ERR_INVALID_ARGS;
        return nullptr;
    }
    *error = 0;
    dm_file_handle_t *df = dm_client_file_get(c);
    if (df == nullptr) {
        DM_ERR(c, "%s: dm_client_file_get failed\n", __func__);
        *error = DM_ERR_NOFILES;
        return nullptr;
    }
    df->ra_factor = g_read_ahead.load();
    std::string path = dm_shadow_path(name);
    std::snprintf(df->shadow_path, sizeof df->shadow_path, "%s", path.c_str());
    int rc = 0;
    file_io_t *f = dm_shadow_open(df->shadow_path, &rc);
    if (f == nullptr) {
        int e = errno;
        DM_ERR(c, "%s: file_io_open (%s) failed [%d] errno=%d:%s\n", __func__, df->shadow_path, rc,
               e, std::strerror(e));
        *error = rc;
        dm_client_file_put(c, df);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(c->mutex);
        df->f = f;
    }
    rc = c->ops.open(c, name, df, flags);
    *error = rc;
    if (rc != 0) {
        // Saved first, because closing and unlinking the shadow file may change errno before it is
        // logged.
        int e = errno;
        {
            std::lock_guard<std::mutex> g(c->mutex);
            df->f = nullptr;
        }
        file_io_close(f);
        dm_shadow_unlink(df->shadow_path, &c->log);
        if (!quiet_name(name))
            DM_ERR(c, "%s: dm_rmt_open failed for %s, dm_error:%s, errno=%d\n", __func__,
                   df->shadow_path, xcomm_err_name(rc), e);
        dm_client_file_put(c, df);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(c->mutex);
        // Set last: dm_close, dm_synchronize and dm_check refuse a handle without a client, so a
        // half-opened slot cannot be used through them.
        df->client = c;
    }
    DM_DEBUG(c, "%s: dc = %p, file name = %s\n", __func__, static_cast<void *>(c), name);
    return df;
}

// Sends the open request and fills the slot from the reply. It needs df->f already set, and leaves
// the slot and shadow file to its caller on failure.
int dm_rmt_open(dm_client *c, const char *name, dm_file_handle_t *df, int32_t flags) {
    if (c == nullptr || name == nullptr || df == nullptr || df->f == nullptr) {
        DM_ERR(c, "Invalid Arguments dmc(%p), fname(%p), df(%p), df->f(%p)\n",
               static_cast<void *>(c), static_cast<const void *>(name), static_cast<void *>(df),
               df != nullptr ? static_cast<void *>(df->f) : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    // A longer name would be cut to the name of another file: refuse it.
    if (std::strlen(name) > size_t(DM_NAME_MAX)) {
        DM_ERR(c, "%s: file name too long (%zu)\n", __func__, std::strlen(name));
        return DM_ERR_INVALID_LEN;
    }
    char wire_name[FILE_IO_NAME_MAX + 1];
    file_io_path_to_slashes(name, wire_name);
    // Both bits mark the slot as created, but only DM_O_CREAT asks the data mover to create. So
    // 0x8502 goes out as 0x3 (read-write, create), while the reopen 0x9002 goes out as 0x1 and
    // still marks the slot.
    if (flags & (DM_O_CREAT | DM_O_CREATED))
        df->flags |= DM_FILE_CREATED;
    df->cl_ra_start = df->cl_ra_end = 0;
    df->ra_active = 0;
    df->uid = sign16(df->f->status.st_uid);
    df->gid = sign16(df->f->status.st_gid);

    size_t name_len = std::strlen(wire_name);
    // The name follows the fixed part with its NUL: a name of 3 bytes makes a request of 48 + 3 +
    // 1 = 52 bytes.
    xcomm_msg_t *m = dm_msg_sync_new(c, uint32_t(DM_OPEN_BODY_SIZE + name_len + 1));
    if (m == nullptr)
        return DM_ERR_NOMEM;
    dm_open_req_t req{};
    req.hdr.cmd = DM_CMD_OPEN;
    req.hdr.file_slot = df->slot_index;
    req.uid = df->uid;
    req.gid = df->gid;
    req.attr[0] = df->attr[0];
    req.attr[1] = df->attr[1];
    req.size = df->stats.sz;
    if (flags & DM_O_RDWR)
        req.flags |= DM_OPEN_RW;
    if (flags & DM_O_CREAT)
        req.flags |= DM_OPEN_CREATE;
    if (flags & DM_O_TRUNC)
        req.flags |= DM_OPEN_TRUNC;
    // Read-only is asked for only when no flag at all is given; 0x8000 alone sends no open flag.
    if (flags == 0)
        req.flags |= DM_OPEN_RDONLY;
    auto *body = static_cast<uint8_t *>(m->sgl[0].iov_base);
    dm_open_req_hton(&req, body);
    std::memcpy(body + DM_OPEN_BODY_SIZE, wire_name, name_len + 1);

    // dm_sync_rpc may change who owns the message, and dm_sync_free must learn the outcome. Hence
    // there is no return between the two: every failure only sets rc.
    bool owned = true;
    int rc = dm_sync_rpc(c, m, &owned);
    if (rc == 0) {
        xcomm_msg_t *rsp = m->rmsg;
        // A short reply can still carry a refusal in its header, so that status is passed on. A
        // short reply with status 0 lacks the file's data and counts as malformed.
        if (xcomm_hdr_payload(&rsp->hdr) < uint32_t(DM_OPEN_RSP_SIZE)) {
            dm_hdr_t h;
            dm_hdr_ntoh(xcomm_msg_data(rsp), &h);
            rc = dm_hdr_status(&h) != 0 ? dm_hdr_status(&h) : DM_ERR_BADMSG;
        } else {
            dm_open_rsp_t out;
            dm_open_rsp_ntoh(xcomm_msg_data(rsp), &out);
            rc = dm_hdr_status(&out.hdr);
            // Every reply names its file by the slot: one that names another slot would land
            // on another file.
            if (rc == 0 && (out.hdr.cmd != DM_CMD_OPEN || out.hdr.file_slot != df->slot_index))
                rc = DM_ERR_BADMSG;
            if (rc == 0) {
                // The slot takes these values only from an accepted reply. file_id and file_slot
                // go into the later sync and close requests, and the size is also put in the local
                // status, where dm_stat finds it.
                df->file_id = out.hdr.file_id;
                df->file_slot = out.hdr.file_slot;
                df->uid = out.uid;
                df->gid = out.gid;
                df->attr[0] = out.attr[0];
                df->attr[1] = out.attr[1];
                df->stats.sz = out.size;
                df->f->status.st_size = off_t(out.size);
                DM_TRACE(c, "%s: dm_open_req[%s] ok\n", __func__, wire_name);
            }
        }
    }
    if (rc != 0 && !quiet_name(name))
        DM_ERR(c, "%s: dm_open_req[%s] failed - [%d]\n", __func__, wire_name, rc);
    dm_sync_free(m, owned);
    return rc;
}

// One exchange serves both commands, as they differ only in cmd. Success needs three things: the
// request went through, the reply repeats the command with status 0, and no earlier write of the
// file recorded an error.
int dm_rmt_sync_or_close(dm_client *c, dm_file_handle_t *df, int cmd) {
    xcomm_msg_t *m = dm_msg_sync_new(c, DM_HDR_SIZE);
    if (m == nullptr)
        return DM_ERR_NOMEM;
    dm_hdr_t h{};
    h.cmd = uint8_t(cmd);
    h.file_id = df->file_id;
    h.file_slot = df->file_slot;
    dm_hdr_hton(&h, static_cast<uint8_t *>(m->sgl[0].iov_base));
    bool owned = true;
    int rc = dm_sync_rpc(c, m, &owned);
    if (rc == 0) {
        dm_hdr_t out;
        dm_hdr_ntoh(xcomm_msg_data(m->rmsg), &out);
        rc = out.cmd == h.cmd ? dm_hdr_status(&out) : DM_ERR_BADMSG;
        if (rc != 0)
            DM_ERR(c, "%s: dm_close_req failed - [%d]\n", __func__, rc);
    }
    dm_sync_free(m, owned);
    // A failure of the request itself comes first; recorded write errors are looked at only after
    // a good reply.
    if (rc != 0)
        return rc;
    // Replies come back in order: those of earlier writes are in by now, only maybe not yet
    // looked at.
    dm_collect_ready(c);
    // Errors of earlier asynchronous writes, out-of-space included: the caller must learn that
    // bytes it was told were taken never reached the appliance.
    int recorded = df->f->recorded_error.load();
    if (recorded != 0) {
        DM_ERR(c, "%s: file error found - [%d]\n", __func__, recorded);
        return recorded;
    }
    DM_TRACE(c, "%s: dm_close_req ok\n", __func__);
    return 0;
}

// Deletes by name alone, without a slot, so the id and slot in the header stay 0. The name must
// not be null; dm_delete checks that.
int dm_rmt_delete(dm_client *c, const char *name) {
    size_t len = std::strlen(name);
    if (len > DM_DELETE_NAME_MAX)
        return DM_ERR_INVALID_LEN;
    xcomm_msg_t *m = dm_msg_sync_new(c, uint32_t(DM_HDR_SIZE + len + 1));
    if (m == nullptr)
        return DM_ERR_NOMEM;
    dm_hdr_t h{};
    h.cmd = DM_CMD_DELETE;
    auto *body = static_cast<uint8_t *>(m->sgl[0].iov_base);
    dm_hdr_hton(&h, body);
    std::memcpy(body + DM_HDR_SIZE, name, len + 1);
    bool owned = true;
    int rc = dm_sync_rpc(c, m, &owned);
    if (rc == 0) {
        dm_hdr_t out;
        dm_hdr_ntoh(xcomm_msg_data(m->rmsg), &out);
        rc = out.cmd == DM_CMD_DELETE ? dm_hdr_status(&out) : DM_ERR_BADMSG;
    }
    dm_sync_free(m, owned);
    if (rc != 0)
        DM_ERR(c, "%s: dm_delete_req[%s] failed - [%d]\n", __func__, name, rc);
    else
        DM_TRACE(c, "%s: dm_delete_req[%s] ok\n", __func__, name);
    return rc;
}

// Once the arguments pass, the slot is released whatever the result, so the handle must not be
// used again even after an error.
int dm_close(dm_file_handle_t *df) {
    if (df == nullptr || df->f == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "Invalid Arguments df(%p), df->f(%p)\n",
                 static_cast<void *>(df), df != nullptr ? static_cast<void *>(df->f) : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    dm_client *c = df->client;
    if (c == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "Invalid Arguments\n");
        return DM_ERR_BADFILE;
    }
    // The close request is sent even when the drain failed, and the first error is the one
    // answered: a drain that timed out hides a later close error.
    int result = dm_drain(c, df);
    int rc = c->ops.close(c, df, DM_CMD_CLOSE);
    if (rc != 0 && result == 0)
        result = rc;
    dm_release_file(c, df);
    return result;
}

// On success the file stays open. On failure it is drained and released here, so the caller must
// not go on to dm_close it: the slot may already belong to another open.
int dm_synchronize(dm_file_handle_t *df) {
    if (df == nullptr || df->f == nullptr || df->client == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "Invalid Arguments df(%p), df->f(%p)\n",
                 static_cast<void *>(df), df != nullptr ? static_cast<void *>(df->f) : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    dm_client *c = df->client;
    int rc = c->ops.synchronize(c, df, DM_CMD_SYNC);
    if (rc != 0) {
        // The drain's own result is dropped, since the synchronize error is the one to report.
        dm_drain(c, df);
        dm_release_file(c, df);
    }
    return rc;
}

// Unlike dm_synchronize, a failure here leaves the file open, and the caller still has to close
// it.
int dm_check(dm_file_handle_t *df) {
    if (df == nullptr || df->f == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "%s: Invalid Arguments df(%p), df->f(%p)\n", __func__,
                 static_cast<void *>(df), df != nullptr ? static_cast<void *>(df->f) : nullptr);
        return DM_ERR_INVALID_ARGS;
    }
    if (df->client == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "%s: NULL file handle\n", __func__);
        return DM_ERR_INVALID_ARGS;
    }
    return df->client->ops.check(df->client, df, DM_CMD_CHECK);
}

// Answers from the local status record without asking the data mover.
int dm_stat(dm_file_handle_t *df, struct stat *record) {
    if (df == nullptr || df->f == nullptr || record == nullptr)
        return DM_ERR_INVALID_ARGS;
    *record = df->f->status;
    return 0;
}

int dm_delete(dm_client *c, const char *name) {
    if (c == nullptr || name == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "Invalid Arguments\n");
        return DM_ERR_INVALID_ARGS;
    }
    // The shadow file goes first and is not restored, even when the remote delete then fails.
    std::string path = dm_shadow_path(name);
    if (!path.empty())
        dm_shadow_unlink(path.c_str(), &c->log);
    return c->ops.remove(c, name);
}
