// Data-mover sessions: creating, connecting and configuring a client, and tearing it down.
#include "transport/dm_int.h"

#include "platform/clock.h"
#include "transport/dm_shadow.h"
#include "transport/xcomm_ssl.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>

namespace {

// The session's log sink hands every line, formatted, to the session's callback.
void dm_log_forward(void *context, int level, const char *file, int line, const char *format,
                    va_list args) {
    // The session registers itself as the log context; a line for a null client, or for a session
    // opened without a callback, is dropped here.
    auto *c = static_cast<dm_client *>(context);
    if (c == nullptr || c->log_cb == nullptr)
        return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    // The text is already formatted and goes out behind a plain %s, so a percent sign in a host or
    // file name is not read as a conversion a second time. Anything past 1023 characters has been
    // cut.
    c->log_cb(c->log_ctx, level, file, line, "%s", text);
}

// Looks the name up as a TCP service with the reentrant call, whose strings live in buf. A lookup
// error, including an entry too large for the buffer, counts as not found.
bool service_exists(const char *name) {
    struct servent result;
    struct servent *found = nullptr;
    char buf[1024];
    return ::getservbyname_r(name, "tcp", &result, buf, sizeof buf, &found) == 0 &&
           found != nullptr;
}

// The session's certificate directory on the endpoint: TLS offered, or demanded when the
// client must have it; the data mover's certificate must name the host the client connects to.
int dm_apply_tls(dm_client *c) {
    int rc = xcomm_ssl_set_cert_dir(&c->endp, c->cert_dir);
    if (rc != 0) {
        DM_ERR(c, "%s: xcomm_ssl_set_cert_dir(%s) failed - [%d]\n", __func__, c->cert_dir, rc);
        return rc;
    }
    if (c->flags & DM_CLIENT_TLS_REQUIRED)
        c->endp.ssl_flags |= XCOMM_SSL_REQUIRED;
    c->endp.verify_mode = 1;
    // The endpoint name has the form service@host, so 7000@dm01 gives dm01 as the name to find in
    // the certificate.
    const char *at = std::strrchr(c->endp_name, '@');
    return xcomm_ssl_set_peer_name(&c->endp, at != nullptr ? at + 1 : c->endp_name);
}

// Shuts the endpoint down; what it still held comes back through the free callback
// (dm_msg_free), which lets go of the pages and replies of our requests.
void dm_endp_teardown(dm_client *c) {
    // The flag makes a second call, or a call before any endpoint was set up, do nothing, so the
    // retry loop, the failure path and shutdown can share this function.
    if (!c->endp_ready)
        return;
    xcomm_endp_shutdown(&c->xctx, &c->endp);
    xcomm_endp_release(&c->endp, &c->xctx);
    c->endp_ready = false;
}

// Undoes a partly finished dm_client_init from any stage after the transport context exists. The
// endpoint goes first because its shutdown still returns messages through dm_msg_free, which needs
// the message state that dm_msg_cleanup takes down. The client object itself is left for
// dm_session to delete.
void fail_cleanup(dm_client *c) {
    dm_endp_teardown(c);
    if (c->ctx_ready) {
        xcomm_ctx_shutdown(&c->xctx);
        c->ctx_ready = false;
    }
    dm_msg_cleanup(c);
}

} // namespace

// Chooses the default by small_cache and lets env replace it only when it is digits throughout:
// 64k and -5 both keep the default. A number outside the limits is moved to the nearer limit
// instead of being refused.
int dm_page_count(int small_cache, const char *env) {
    int pages = small_cache ? DM_SMALL_PAGES : DM_DEFAULT_PAGES;
    if (env == nullptr || *env == '\0')
        return pages;
    for (const char *p = env; *p != '\0'; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return pages;
    // On overflow strtoll gives the largest long long, so an overlong number still ends at
    // DM_MAX_PAGES.
    long long v = std::strtoll(env, nullptr, 10);
    if (v < DM_MIN_PAGES)
        return DM_MIN_PAGES;
    if (v > DM_MAX_PAGES || std::strlen(env) > 9)
        return DM_MAX_PAGES;
    return int(v);
}

// Builds the service@host text that xcomm_endp_open connects to. A nonzero port is used as it is;
// port 0 picks among the dm_client services the system knows.
void dm_endpoint_name(const char *host, int port, char *out, size_t size) {
    if (port != 0) {
        std::snprintf(out, size, "%d@%s", port, host);
        return;
    }
    int n = 0;
    // Counts dm_client and then dm_client1, dm_client2 and so on, stopping at the first gap, so a
    // name after a missing number is not considered. The count is at most 99.
    if (service_exists("dm_client")) {
        n = 1;
        for (int i = 1; i <= 98; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "dm_client%d", i);
            if (!service_exists(name))
                break;
            ++n;
        }
    }
    int e = 0;
    if (n > 0) {
        // Spreads sessions over the services. With dm_client, dm_client1 and dm_client2 known, n
        // is 3 and e is 0, 1 or 2, where 0 stands for the name without a number. The seed is in
        // whole seconds, so calls within one second pick the same service.
        std::minstd_rand gen(static_cast<unsigned>(std::time(nullptr)));
        e = int(gen() % unsigned(n));
    }
    if (n == 0 || e == 0)
        std::snprintf(out, size, "dm_client@%s", host);
    else
        std::snprintf(out, size, "dm_client%d@%s", e, host);
}

dm_client *dm_session(const char *host, int port, void *log_ctx, dm_log_cb_t log_cb, int log_level,
                      int reconnect, int small_cache, const char *cert_dir, int tls_required,
                      int use_poll, int *result) {
    if (result == nullptr || host == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "Invalid Arguments\n");
        if (result != nullptr)
            *result = DM_ERR_INVALID_ARGS;
        return nullptr;
    }
    *result = 0;
    auto *c = new (std::nothrow) dm_client;
    if (c == nullptr) {
        *result = DM_ERR_NOMEM;
        return nullptr;
    }
    c->max_pend = DM_MAX_PEND;
    // The log refers back to this object by address, so the client has to stay where it is until
    // it is deleted.
    transport_log_set_callback(&c->log, dm_log_forward, c);
    dm_endpoint_name(host, port, c->endp_name, sizeof c->endp_name);
    c->log_cb = log_cb;
    c->log_level = log_level;
    if (reconnect)
        c->flags |= DM_CLIENT_RECONNECT;
    if (use_poll)
        c->flags |= DM_CLIENT_USE_POLL;
    c->ops.open = dm_rmt_open;
    c->ops.close = dm_rmt_sync_or_close;
    c->ops.synchronize = dm_rmt_sync_or_close;
    c->ops.check = dm_rmt_sync_or_close;
    c->ops.remove = dm_rmt_delete;
    c->ops.read = dm_rmt_read;
    c->ops.write = dm_rmt_write;
    // The count is settled here because both dm_client_init and cache_bytes below depend on it.
    int pages = dm_page_count(small_cache, std::getenv("DMC_PAGE_CNT"));
    if (cert_dir != nullptr) {
        std::snprintf(c->cert_dir, sizeof c->cert_dir, "%s", cert_dir);
        if (tls_required)
            c->flags |= DM_CLIENT_TLS_REQUIRED;
    }
    // On failure dm_client_init has already released what it set up, so only the object remains to
    // be deleted.
    int rc = dm_client_init(c, pages);
    if (rc != 0) {
        delete c;
        *result = rc;
        return nullptr;
    }
    c->log_ctx = log_ctx;
    // The product is formed in 32 bits, so the largest page count times the page size must stay
    // below 4 GiB.
    c->cache_bytes = uint32_t(pages) * DM_PAGE_SIZE;
    return c;
}

// Brings the client up in dependency order: transport context, file slots, messages, connection,
// remote configuration, page cache. The cache comes last, so no earlier failure has to release it.
int dm_client_init(dm_client *c, int pages) {
    transport_log_set_level(&c->log, c->log_level);
    int rc = xcomm_ctx_init(&c->xctx);
    if (rc != 0) {
        DM_ERR(c, "%s: xcomm_ctx_init failed - [%d]\n", __func__, rc);
        return rc;
    }
    c->ctx_ready = true;
    c->free_files = nullptr;
    c->free_file_cnt = 0;
    // Filling from the last slot down leaves slot 0 at the head of the free list, so slots are
    // first handed out in rising order.
    for (int i = DM_MAX_FILES - 1; i >= 0; --i) {
        c->files[i].slot_index = uint16_t(i);
        c->files[i].next_free = c->free_files;
        c->free_files = &c->files[i];
        ++c->free_file_cnt;
    }
    rc = dm_msg_init(c);
    if (rc != 0) {
        DM_ERR(c, "%s: dm_msg_init failed: - [%d].\n", __func__, rc);
        fail_cleanup(c);
        return rc;
    }
    // Each try builds a fresh endpoint, so every setting below has to be applied again inside the
    // loop. The messages and the context are made once and outlive a failed try.
    for (int attempt = 1;; ++attempt) {
        rc =
            xcomm_endp_init(&c->xctx, &c->endp, c->streams, "", c->max_pend, htons(DM_DEFAULT_PORT),
                            (c->flags & DM_CLIENT_USE_POLL) ? XCOMM_ENDP_INIT_POLL : 0);
        if (rc != 0) {
            DM_ERR(c, "%s: xcomm_endp_init failed - [%d]\n", __func__, rc);
            fail_cleanup(c);
            return rc;
        }
        // Set as soon as the endpoint exists, so that a failure in the TLS setup or the open also
        // tears it down.
        c->endp_ready = true;
        c->endp.alloc_cb = dm_msg_alloc;
        c->endp.free_cb = dm_msg_free;
        c->endp.user = c;
        c->endp.peek_sz = XCOMM_HDR_SIZE + DM_HDR_SIZE;
        c->endp.reconnect_allowed = (c->flags & DM_CLIENT_RECONNECT) ? 1 : 0;
        c->endp.msgs_per_pass = 1;
        c->endp.log = &c->log;
        // The largest message body is one full page with its data-mover header.
        c->endp.max_payload = DM_HDR_SIZE + DM_PAGE_SIZE;
        if (c->cert_dir[0] != '\0') {
            rc = dm_apply_tls(c);
            if (rc != 0) {
                fail_cleanup(c);
                return rc;
            }
        }
        rc = xcomm_endp_open(&c->endp, &c->xctx, c->endp_name);
        if (rc == 0) {
            DM_DEBUG(c, "%s: xcomm_endp_open[%s] successful\n", __func__, c->endp_name);
            break;
        }
        // Both a refused connection (the data mover is not listening yet, as while the
        // appliance restarts it) and one that could not be made are tried again.
        bool retry = rc == XCOMM_ERR_CONN || rc == XCOMM_ERR_CONNREFUSED;
        // The last try gives up without a pause, so there are at most DM_CONNECT_TRIES - 1 sleeps,
        // all of them blocking the caller of dm_session.
        if (!retry || attempt >= DM_CONNECT_TRIES) {
            DM_ERR(c, "%s: xcomm_endp_open[%s] failed - [%d], tries=%d\n", __func__, c->endp_name,
                   rc, attempt);
            fail_cleanup(c);
            return rc;
        }
        DM_WARN(c, "%s: xcomm_endp_open[%s] failed - [%d], try=%d\n", __func__, c->endp_name, rc,
                attempt);
        dm_endp_teardown(c);
        korvane_sleep_ms(DM_CONNECT_PAUSE_MS);
    }
    c->cfg = dm_config_t{};
    c->cfg.pref_bsz = DM_PAGE_SIZE;
    c->cfg.pref_compress = 1;
    c->cfg.pref_dedup = 1;
    // The configuration is passed by pointer and its block size is read again afterwards: a size
    // below one page ends the session, since the cache works in whole pages.
    rc = dm_rmt_config(c, &c->cfg);
    if (rc == 0 && c->cfg.pref_bsz < DM_PAGE_SIZE) {
        DM_ERR(c, "%s: pref_bsz[%u] below %u\n", __func__, c->cfg.pref_bsz, DM_PAGE_SIZE);
        rc = DM_ERR_PAGESZ;
    }
    if (rc != 0) {
        fail_cleanup(c);
        return rc;
    }
    c->pc = pcache_init(pages, pages / 4, &rc);
    if (c->pc == nullptr) {
        DM_ERR(c, "%s: pcache_init failed: - [%d].\n", __func__, rc);
        fail_cleanup(c);
        return rc;
    }
    c->pc->log = &c->log;
    DM_DEBUG(c, "%s: initialized pcache with %d pages\n", __func__, pages);
    return 0;
}

// Failures on the way are logged and do not stop the teardown; the result is 0 in every case.
int dm_client_shutdown(dm_client *c) {
    // The endpoint goes first: every request still in flight is cancelled and finished, so the
    // pages and messages it held come back before they are freed.
    dm_endp_teardown(c);
    for (dm_file_handle_t &df : c->files) {
        if (df.f == nullptr)
            continue;
        // The cache lets go of the file's pages while the file object still exists, because
        // file_io_close deletes it.
        if (c->pc != nullptr)
            pcache_release_file(c->pc, df.f);
        file_io_close(df.f);
        dm_shadow_unlink(df.shadow_path, &c->log);
        df.f = nullptr;
        df.client = nullptr;
        ++df.gen;
    }
    if (c->pc != nullptr) {
        int rc = pcache_cleanup(c->pc, 1);
        if (rc != 0)
            DM_ERR(c, "%s: pcache_cleanup failed - [%d]\n", __func__, rc);
        c->pc = nullptr;
    }
    int rc = dm_msg_cleanup(c);
    if (rc != 0)
        DM_ERR(c, "%s: dm_msg_cleanup failed - [%d]\n", __func__, rc);
    if (c->ctx_ready) {
        rc = xcomm_ctx_shutdown(&c->xctx);
        if (rc != 0)
            DM_ERR(c, "%s: xcomm_ctx_shutdown failed - [%d]\n", __func__, rc);
        c->ctx_ready = false;
    }
    return 0;
}

// Ends a session made by dm_session and frees it; the pointer is invalid afterwards.
void dm_shutdown(dm_client *c) {
    if (c == nullptr) {
        TLOG_SEV(nullptr, XCOMM_LOG_ERROR, "Invalid Arguments\n");
        return;
    }
    dm_client_shutdown(c);
    delete c;
}
