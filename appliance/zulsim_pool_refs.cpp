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

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// Up to length bytes from the stream's position; fewer only where the BLOB ends.
zr_errstack_t *read_on(vd_handle_retrieve_stream_t *stream, zr_log_t *log, uint8_t *buffer,
                       uint32_t length, uint32_t *done) {
    zr_errstack_t *e = nullptr;
    for (*done = 0; !e && *done < length;) {
        uint32_t count = 0;
        e = vd_handle_retrieve_stream_read(stream, log, buffer + *done, length - *done, &count);
        if (count == 0)
            break;
        *done += count;
    }
    return e;
}

std::string ends_before(uint64_t offset) {
    return "the BLOB ends before offset " + std::to_string(offset);
}

// How far ahead of the caller a cursor reads while its extent goes on: one retrieve of this
// many bytes spans enough blocklets for the pool's retrieve workers to share it, where a data
// mover's page alone would keep one of them busy at a time.
constexpr uint32_t WINDOW_SIZE = 8u << 20;

// One image's reads: a session for as long as the image is open, the retrieve of the BLOB read
// last while reads go on in it, and the window of its bytes read ahead of the caller. A read
// elsewhere in the same BLOB seeks; another BLOB gets a retrieve of its own.
struct follower_t;

struct cursor {
    std::mutex lock;
    engine_pool *pool = nullptr;
    zr_log_t *log = nullptr;
    vd_session_handle_t *session = nullptr;
    vd_handle_retrieve_stream_t *stream = nullptr;
    std::string tag; // the stream's BLOB, and the window's
    std::vector<uint8_t> window;
    uint64_t window_start = 0; // BLOB offset of window[0]
    uint32_t window_bytes = 0;
    std::unique_ptr<follower_t> ahead; // while the image's extents are followed
};

zr_errstack_t *let_go(cursor *c) {
    zr_errstack_t *e = nullptr;
    if (c->stream)
        e = vd_handle_retrieve_stream_destroy(c->stream, c->log);
    c->stream = nullptr;
    c->tag.clear();
    c->window_bytes = 0;
    return e;
}

// Everything the cursor holds given back; it can start again.
zr_errstack_t *end_all(cursor *c) {
    zr_errstack_t *e = let_go(c);
    if (c->session)
        e = zr_errstack_keep_first(e, vd_session_handle_destroy(c->session, c->log));
    c->session = nullptr;
    if (c->log)
        zr_log_destroy(c->log);
    c->log = nullptr;
    return e;
}

void *open_cursor(void *pool) {
    auto *c = new cursor;
    c->pool = static_cast<engine_pool *>(pool);
    return c;
}

// The cursor's stream on the BLOB, at the offset.
zr_errstack_t *position(cursor *c, const uint8_t *tag, const std::string &name, uint64_t offset) {
    engine_pool *p = c->pool;
    zr_errstack_t *e = nullptr;
    if (!c->session) {
        c->log = zr_log_create(nullptr, "zulsim image reads", nullptr);
        if ((e = vd_session_handle_create(p->handle, c->log, &c->session)))
            c->session = nullptr;
    }
    if (!e && c->stream && c->tag != name)
        e = let_go(c);
    if (!e && !c->stream) {
        e = vd_handle_retrieve_stream_create(c->session, c->log, tag, p->width, false, false,
                                             nullptr, &c->stream);
        if (e)
            c->stream = nullptr;
        else
            c->tag = name;
    }
    if (!e && vd_handle_retrieve_stream_tell(c->stream) != offset)
        e = vd_handle_retrieve_stream_seek(c->stream, c->log, offset);
    return e;
}

// Following an image's extents: threads of the cursor's own, each with a session and a retrieve
// of its own, read the windows of the extents in image order, each the next window not yet
// taken, up to AHEAD windows before the caller. The pool reads several windows at once (mostly
// of other clusters, which its workers read side by side) and the next BLOB while the caller
// sends the last. A read where the windows are not starts them there; a read of no extent
// followed goes the cursor's own way.
constexpr size_t READERS = 3;
constexpr size_t AHEAD = 4;

struct piece_t {
    std::string tag;
    uint64_t tag_offset;
    uint64_t length;
};

struct window_t {
    std::string tag;
    uint64_t start = 0; // BLOB offset of bytes[0]
    uint32_t length = 0;
    bool done = false;
    std::vector<uint8_t> bytes;
    std::string error; // the window's read failed
};

struct ahead_t {
    std::vector<piece_t> plan;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::unique_ptr<window_t>> windows; // in image order, taken or read
    std::vector<std::vector<uint8_t>> spare;       // window buffers to reuse
    size_t piece = 0;                              // the next window to take
    uint64_t within = 0;
    bool parked = true;      // nothing to take until a read says where
    uint64_t generation = 0; // a window taken under an older one is thrown away
    bool stop = false;
    std::vector<std::thread> threads;
};

void read_ahead(ahead_t *a, cursor *reader) {
    std::unique_lock<std::mutex> l(a->lock);
    for (;;) {
        a->changed.wait(l, [a] { return a->stop || (!a->parked && a->windows.size() < AHEAD); });
        if (a->stop)
            return;
        const piece_t &p = a->plan[a->piece];
        auto slot = std::make_unique<window_t>();
        window_t *w = slot.get();
        w->tag = p.tag;
        w->start = p.tag_offset + a->within;
        w->length = uint32_t(std::min<uint64_t>(WINDOW_SIZE, p.length - a->within));
        a->windows.push_back(std::move(slot));
        a->within += w->length;
        // A window that ends its extent lets the BLOB go once read, as the caller's last read
        // of the extent would.
        const bool ends = a->within == p.length;
        if (ends) {
            a->within = 0;
            if (++a->piece == a->plan.size())
                a->parked = true;
        }
        const uint64_t generation = a->generation;
        const std::string tag = w->tag;
        const uint64_t start = w->start;
        const uint32_t n = w->length;
        std::vector<uint8_t> bytes;
        if (!a->spare.empty()) {
            bytes = std::move(a->spare.back());
            a->spare.pop_back();
        }
        l.unlock();
        bytes.resize(n);
        uint32_t done = 0;
        std::string error;
        zr_errstack_t *e =
            position(reader, reinterpret_cast<const uint8_t *>(tag.data()), tag, start);
        if (!e)
            e = read_on(reader->stream, reader->log, bytes.data(), n, &done);
        if (!e && done == n && ends)
            e = let_go(reader);
        if (e || done < n) {
            e = zr_errstack_keep_first(e, end_all(reader));
            error = e ? text_of(e) : ends_before(start + n);
        }
        l.lock();
        if (generation != a->generation) {
            a->spare.push_back(std::move(bytes)); // w went with its generation
            continue;
        }
        w->bytes = std::move(bytes);
        w->error = std::move(error);
        w->done = true;
        if (!w->error.empty())
            a->parked = true;
        a->changed.notify_all();
    }
}

// Forgets every window; the ones being read are thrown away when done.
void drop_windows(ahead_t *a) {
    for (auto &w : a->windows)
        if (w->done)
            a->spare.push_back(std::move(w->bytes));
    a->windows.clear();
    ++a->generation;
}

// Where BLOB bytes (name, at) lie in the plan: the first such extent from the next window's on,
// else from the image's start; plan.size() for none.
size_t plan_place(const ahead_t *a, const std::string &name, uint64_t at) {
    const size_t n = a->plan.size();
    for (size_t k = 0; k < n; ++k) {
        const piece_t &p = a->plan[(a->piece + k) % n];
        if (p.tag == name && at >= p.tag_offset && at - p.tag_offset < p.length)
            return (a->piece + k) % n;
    }
    return n;
}

enum class ahead_outcome { served, failed, off_plan };

// Serves the read from the windows, waiting for the ones being read; *got says how many bytes
// were served (with off_plan the rest goes the cursor's own way).
ahead_outcome ahead_read(ahead_t *a, const std::string &name, uint64_t offset, uint8_t *buffer,
                         uint32_t length, uint32_t *got, std::string *error) {
    std::unique_lock<std::mutex> l(a->lock);
    *got = 0;
    while (*got < length) {
        const uint64_t at = offset + *got;
        if (!a->windows.empty()) {
            window_t &w = *a->windows.front();
            if (w.tag == name && at >= w.start && at - w.start < w.length) {
                if (!w.done) {
                    a->changed.wait(l);
                    continue;
                }
                if (!w.error.empty()) {
                    *error = w.error;
                    drop_windows(a);
                    a->parked = true;
                    return ahead_outcome::failed;
                }
                const uint32_t n =
                    uint32_t(std::min<uint64_t>(length - *got, w.start + w.length - at));
                std::memcpy(buffer + *got, w.bytes.data() + (at - w.start), n);
                *got += n;
                if (at + n == w.start + w.length) {
                    a->spare.push_back(std::move(w.bytes));
                    a->windows.pop_front();
                    a->changed.notify_all();
                }
                continue;
            }
        } else if (!a->parked && a->plan[a->piece].tag == name &&
                   at == a->plan[a->piece].tag_offset + a->within) {
            a->changed.wait(l);
            continue;
        }
        const size_t k = plan_place(a, name, at);
        if (k == a->plan.size())
            return ahead_outcome::off_plan;
        drop_windows(a);
        a->piece = k;
        a->within = at - a->plan[k].tag_offset;
        a->parked = false;
        a->changed.notify_all();
    }
    return ahead_outcome::served;
}

struct follower_t {
    ahead_t ahead;
    cursor readers[READERS];
};

void follow(void *handle, const std::vector<zulsim_extent_t> &extents) {
    auto *c = static_cast<cursor *>(handle);
    std::lock_guard<std::mutex> hold(c->lock);
    if (c->ahead || extents.empty())
        return;
    auto f = std::make_unique<follower_t>();
    for (const zulsim_extent_t &x : extents)
        f->ahead.plan.push_back({x.tag, x.tag_offset, x.length});
    for (cursor &r : f->readers) {
        r.pool = c->pool;
        f->ahead.threads.emplace_back(read_ahead, &f->ahead, &r);
    }
    c->ahead = std::move(f);
}

void stop_following(follower_t *f) {
    {
        std::lock_guard<std::mutex> l(f->ahead.lock);
        f->ahead.stop = true;
    }
    f->ahead.changed.notify_all();
    for (std::thread &t : f->ahead.threads)
        t.join();
    for (cursor &r : f->readers)
        if (zr_errstack_t *e = end_all(&r))
            zulsim_log("an image's reads ahead of the pool did not end cleanly: %s",
                       text_of(e).c_str());
}

bool cursor_read(void *handle, const uint8_t *tag, uint64_t offset, uint8_t *buffer,
                 uint32_t length, uint64_t more, std::string *error) {
    auto *c = static_cast<cursor *>(handle);
    std::lock_guard<std::mutex> hold(c->lock);
    const std::string name(reinterpret_cast<const char *>(tag), c->pool->width);
    zr_errstack_t *e = nullptr;
    if (c->ahead) {
        uint32_t got = 0;
        switch (ahead_read(&c->ahead->ahead, name, offset, buffer, length, &got, error)) {
        case ahead_outcome::served:
            return true;
        case ahead_outcome::failed:
            // What failed may lie past this read's own bytes, anywhere in its window: the
            // rest of the read goes alone, and fails only where its own bytes do.
            if ((e = end_all(c)))
                zr_errstack_destroy(e);
            e = nullptr;
            error->clear();
            more = 0;
            [[fallthrough]];
        case ahead_outcome::off_plan:
            offset += got;
            buffer += got;
            length -= got;
            break;
        }
    }
    bool whole = false;
    if (c->tag == name && offset >= c->window_start &&
        offset + length <= c->window_start + c->window_bytes) {
        std::memcpy(buffer, c->window.data() + (offset - c->window_start), length);
        whole = true;
    } else if (more == 0 || uint64_t(length) >= WINDOW_SIZE) {
        // Nothing of the extent follows (or the read is as large as a window): it goes
        // straight to the caller.
        uint32_t done = 0;
        if (!(e = position(c, tag, name, offset)))
            e = read_on(c->stream, c->log, buffer, length, &done);
        c->window_bytes = 0;
        whole = done == length;
    } else {
        const uint32_t ahead = uint32_t(std::min<uint64_t>(WINDOW_SIZE, length + more));
        c->window_bytes = 0;
        if (c->window.size() < ahead)
            c->window.resize(WINDOW_SIZE);
        uint32_t done = 0;
        if (!(e = position(c, tag, name, offset)))
            e = read_on(c->stream, c->log, c->window.data(), ahead, &done);
        if (!e) {
            c->window_start = offset;
            c->window_bytes = done;
        }
        whole = done >= length;
        if (!e && whole)
            std::memcpy(buffer, c->window.data(), length);
    }
    if (!e && whole) {
        if (more == 0)
            e = let_go(c);
        if (!e)
            return true;
    }
    e = zr_errstack_keep_first(e, end_all(c));
    *error = e ? text_of(e) : ends_before(offset + length);
    return false;
}

// A read of its own: its session ends with it.
bool read(void *pool, const uint8_t *tag, uint64_t offset, uint8_t *buffer, uint32_t length,
          std::string *error) {
    cursor c;
    c.pool = static_cast<engine_pool *>(pool);
    bool ok = cursor_read(&c, tag, offset, buffer, length, 0, error);
    if (zr_errstack_t *e = end_all(&c)) {
        if (ok)
            *error = text_of(e);
        else
            zr_errstack_destroy(e);
        ok = false;
    }
    return ok;
}

void close_cursor(void *handle) {
    auto *c = static_cast<cursor *>(handle);
    if (c->ahead)
        stop_following(c->ahead.get());
    if (zr_errstack_t *e = end_all(c))
        zulsim_log("an image's reads of the pool did not end cleanly: %s", text_of(e).c_str());
    delete c;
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
        p->face = {p.get(),     width_of,    add,          release, read,
                   open_cursor, cursor_read, close_cursor, follow};
        entry = std::move(p);
    }
    return &entry->face;
}

} // namespace

const zulsim_blob_refs_t *zulsim_engine_blob_refs(zulsim_context_t *context,
                                                  const std::string &server) {
    return engine_refs(context, server);
}
