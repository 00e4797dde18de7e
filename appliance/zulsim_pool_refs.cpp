// The BLOB references of Parvel images in the engine's own pools: the pool of a virtual server
// as the engine server holds it, one session per change, so that each change is committed and
// the pool flushed before the extent map that needs it is written.
#include "appliance/zulsim_engine.h"
#include "appliance/zulsim_extent.h"

#include "engine/blob/vd_blob_tag.h"
#include "engine/maintenance/vd_delete.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_handle.h"
#include "engine/session/vd_session_handle.h"
#include "engine/streams/vd_handle_query.h"
#include "engine/streams/vd_handle_stream.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct engine_pool {
    vd_handle_t *handle = nullptr;
    uint32_t width = 0;
    zulsim_blob_refs_t face{};
};

std::mutex pools_lock;
// One per open pool: virtual servers that share a root share its entry.
std::map<vd_handle_t *, std::unique_ptr<engine_pool>> pools;

std::string text_of(zr_errstack_t *e) {
    std::string s = zr_errstack_get_text(e, ZR_ERRSTACK_LAYOUT_LOG);
    zr_errstack_destroy(e);
    return s;
}

// Runs one change in a session of its own, with a log of its own; the session's end commits the
// change and flushes the pool.
bool in_session(engine_pool *p,
                const std::function<zr_errstack_t *(vd_session_handle_t *, zr_log_t *)> &fn,
                std::string *error) {
    zr_log_t *log = zr_log_create(nullptr, "zulsim extents", nullptr);
    vd_session_handle_t *session = nullptr;
    zr_errstack_t *e = vd_session_handle_create(p->handle, log, &session);
    if (!e) {
        e = fn(session, log);
        e = zr_errstack_keep_first(e, vd_session_handle_destroy(session, log));
    }
    zr_log_destroy(log);
    if (!e)
        return true;
    *error = text_of(e);
    return false;
}

uint32_t width_of(void *pool) {
    return static_cast<engine_pool *>(pool)->width;
}

bool add(void *pool, const uint8_t *tag, uint32_t count, std::string *error) {
    auto *p = static_cast<engine_pool *>(pool);
    return in_session(
        p,
        [&](vd_session_handle_t *s, zr_log_t *log) {
            return vd_handle_store_parsed_increment_reference_count(s, log, tag, p->width, count,
                                                                    false, false, false, nullptr);
        },
        error);
}

bool release(void *pool, const uint8_t *tag, uint32_t count, std::string *error) {
    auto *p = static_cast<engine_pool *>(pool);
    return in_session(
        p,
        [&](vd_session_handle_t *s, zr_log_t *log) {
            vd_delete_request_t request{};
            vd_blob_tag_initialise(&request.tag, tag, p->width);
            request.reference_count = count;
            request.wait_for_lock = 1;
            return vd_delete_blob(vd_session_handle_get_transaction(s), log, &request, nullptr);
        },
        error);
}

bool read(void *pool, const uint8_t *tag, uint64_t offset, uint8_t *buffer, uint32_t length,
          std::string *error) {
    auto *p = static_cast<engine_pool *>(pool);
    bool short_blob = false;
    const bool ok = in_session(
        p,
        [&](vd_session_handle_t *s, zr_log_t *log) -> zr_errstack_t * {
            vd_handle_retrieve_stream_t *stream = nullptr;
            zr_errstack_t *e = vd_handle_retrieve_stream_create(s, log, tag, p->width, false, false,
                                                                nullptr, &stream);
            if (e)
                return e;
            e = vd_handle_retrieve_stream_seek(stream, log, offset);
            for (uint32_t done = 0; !e && done < length;) {
                uint32_t count = 0;
                e = vd_handle_retrieve_stream_read(stream, log, buffer + done, length - done,
                                                   &count);
                if (!e && count == 0) {
                    short_blob = true;
                    break;
                }
                done += count;
            }
            return zr_errstack_keep_first(e, vd_handle_retrieve_stream_destroy(stream, log));
        },
        error);
    if (ok && short_blob)
        *error = "the BLOB ends before offset " + std::to_string(offset + length);
    return ok && !short_blob;
}

const zulsim_blob_refs_t *engine_refs(zulsim_context_t *, const std::string &server) {
    std::string error;
    vd_handle_t *handle = zulsim_engine_pool_for(server, &error);
    if (!handle) {
        zulsim_log("no pool for Parvel images of virtual server %s: %s", server.c_str(),
                   error.c_str());
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(pools_lock);
    auto &entry = pools[handle];
    if (!entry) {
        auto p = std::make_unique<engine_pool>();
        p->handle = handle;
        p->width = vd_vollerand_get_blob_tag_length(vd_handle_get_pool(handle));
        if (p->width == 0 || p->width > VD_BLOB_TAG_MAX_WIDTH) {
            zulsim_log("the pool of virtual server %s has tags of %u bytes", server.c_str(),
                       p->width);
            pools.erase(handle);
            return nullptr;
        }
        p->face = {p.get(), width_of, add, release, read};
        entry = std::move(p);
    }
    return &entry->face;
}

} // namespace

const zulsim_blob_refs_t *zulsim_engine_blob_refs(zulsim_context_t *context,
                                                  const std::string &server) {
    return engine_refs(context, server);
}
