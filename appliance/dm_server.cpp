// The appliance's data mover: serves the data-mover commands on an XCOMM server endpoint and
// keeps the files under a root directory; with fault knobs for tests.
#include "appliance/dm_server.h"

#include "platform/clock.h"
#include "transport/dm.h"
#include "transport/xcomm.h"
#include "transport/xcomm_ssl.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

namespace {

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// A read-only mapping of one window of a file: read replies on plain connections are sent
// straight from it, without a copy into the reply. Replies keep it alive until they are freed.
// Its unmapping is left to the server's writer while that runs (see release_window), so that
// the thread sending the replies does not spend its time on it.
struct file_window {
    void *base = MAP_FAILED;
    size_t len = 0;
    dm_server_t *server = nullptr;
    bool span = false; // a file's writable mapping (landing::span): let go by the releaser
    ~file_window();
};
using window_ref = std::shared_ptr<file_window>;

// Mappings cover windows of this size (a multiple of the client's page, so that no reply,
// which never passes a page end, straddles two).
constexpr uint64_t WINDOW_SIZE = uint64_t(64) << 20;

// A reader that goes through a file in order has the bytes this far ahead of it brought into
// its mapping beforehand, in steps of this size (a divisor of the window, so that no step
// straddles two): faulting them in one page run at a time while sending costs the sending
// thread a third of its time.
constexpr uint64_t READ_AHEAD = uint64_t(16) << 20;
constexpr uint64_t AHEAD_STEP = uint64_t(4) << 20;
static_assert(WINDOW_SIZE % AHEAD_STEP == 0 && READ_AHEAD % AHEAD_STEP == 0);

// Writes that add to a file are received straight into its pages, which the preparer threads
// allocate (fallocate) and map (MADV_POPULATE_WRITE) this far ahead of the writes, in steps of
// this size: the receiving thread's copy is then the only one, and the page allocation, which
// costs a new file's writer as much as the copy, runs beside it on several threads.
constexpr uint64_t LAND_AHEAD = uint64_t(32) << 20;
constexpr uint64_t LAND_STEP = uint64_t(2) << 20;
// Four: on a virtual machine whose host takes freed memory back, each new page of a large put
// is also a fault on the host, and two preparers fell behind the receiving thread (a 2 GiB put
// at 0.57-0.65 x plain TCP with two, 0.70-0.79 with four or six; 512 MiB alike with each).
constexpr int PREPARERS = 4;
// A file's writable mapping is made once, over this much of it (address space only): mapping
// and unmapping while the preparers bring pages in would make them all wait for one another.
// Bytes past it are written with pwrite.
constexpr uint64_t LAND_SPAN = uint64_t(64) << 30;

// The space past the end a file had at its open, into which its writes are received in place.
// Under the server's land_mutex but for fd, dev, ino (fixed) and what grow_mutex guards.
struct landing {
    int fd = -1; // a descriptor of its own: the preparers use it after the file's may be closed
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t from = 0;     // bytes below are the file's own: never received in place
    uint64_t recv_end = 0; // the furthest end of a write received for the file
    uint64_t start = 0;    // the run of prepared pages begins here (page aligned)...
    uint64_t ready_to = 0; // ...and ends here
    uint64_t asked_to = 0; // steps handed to the preparers end here
    uint64_t gen = 0;      // steps of an earlier run (before a jump, or a stop) are dropped
    std::set<uint64_t> done; // starts of steps prepared past ready_to
    window_ref span; // the writable mapping of [0, LAND_SPAN), made at the first step
    unsigned in_flight = 0; // writes received, or being received, in place and not yet freed
    bool stopped = false;   // takes no more writes in place
    bool cut_due = false;   // the file is cut to cut_to once in_flight is 0
    // Another open truncated the file: writes received in place and not yet handled lost their
    // bytes with it, and fail.
    std::atomic<bool> torn{false};
    uint64_t cut_to = 0;
    std::mutex grow_mutex;  // around growing the file and cutting it
    uint64_t grown_to = 0;  // under grow_mutex: how far fallocate took the file
    bool grow_closed = false; // under grow_mutex: cut, grows no more
    uint64_t grow_gen = 0;    // under grow_mutex: steps of an earlier run grow it no more
    ~landing() {
        if (fd >= 0)
            ::close(fd);
    }
};
using landing_ref = std::shared_ptr<landing>;

// What a message keeps alive: the mapping a read reply is sent from, or the landing and the
// mapping a write was received into.
struct msg_hold {
    window_ref window;
    landing_ref land;
};

} // namespace

struct dm_server_t {
    dm_server_options opt;
    dm_server_stats stats;
    xcomm_ctx_t ctx{};
    xcomm_endp_t endp{};
    std::thread thread; // receives requests and keeps the connections going
    std::thread writer; // handles the requests in their order of arrival
    std::atomic<bool> stop{false};
    std::atomic<bool> serving{true}; // the receiving thread runs and sends the writer's replies
    struct open_file {
        int fd;
        std::string path;
        // The connection that opened it: the file id is valid on that connection only, and the
        // file is closed when the connection goes.
        const xcomm_fd_t *owner = nullptr;
        uint64_t size = 0;                        // the file's end, as its writes have moved it
        std::map<uint64_t, window_ref> maps;      // by window index
        std::shared_ptr<dm_server_reader> reader; // reads go here instead of the file
        // Writes that failed and were not written again since: (offset, length, status). A
        // synchronize or close answers the first of them: the file lacks those bytes.
        struct failed_write {
            uint64_t offset;
            uint32_t length;
            int status;
        };
        std::vector<failed_write> failed;
        uint64_t read_end = 0; // where the last read from a mapping ended
        uint64_t ahead_to = 0; // how far the mapping was asked to be brought in ahead of it
        // Set while writes may be received in place; its file may then be longer than the
        // bytes written (size), up to the steps prepared ahead: cut at the close.
        landing_ref land;
    };
    // Touched by the writer alone.
    std::map<uint16_t, open_file> files;
    // Connections that ended, whose files the writer closes (under queue_mutex).
    std::vector<const xcomm_fd_t *> closed;
    uint16_t next_id = 1;
    uint64_t writes_seen = 0;
    bool dropped = false;

    // Requests received and not yet handled, in their order; bounded, so that a writer that
    // falls behind slows the receiving down instead of filling memory.
    std::mutex queue_mutex;
    std::condition_variable queue_ready, queue_room;
    std::deque<xcomm_msg_t *> queue;
    bool writer_busy = false; // handling a request it took from the queue
    bool writer_stop = false;
    // Work on mappings that the writer does while it has no request (under queue_mutex):
    // bringing a step of a window in ahead of its reader, unmapping windows no reply uses.
    struct populate_step {
        window_ref window;
        size_t from, len; // within the window
    };
    std::deque<populate_step> to_populate;
    std::vector<std::pair<void *, size_t>> to_unmap;
    bool chores_open = true; // false once the writer has ended: windows then unmap at once

    struct delayed {
        uint64_t due_ms;
        xcomm_msg_t *rsp;
    };
    std::mutex held_mutex;
    std::deque<delayed> held; // replies waiting for their delay, or for a free slot
    transport_log_t log;
    // Page-sized messages kept for reuse: the data of every write passes through one, and
    // allocating (and zeroing) each anew would cost more than the transfer.
    std::mutex spare_mutex;
    std::vector<xcomm_msg_t *> spare;

    // Files whose writes are received in place, by connection and file id, and the steps of
    // preparing their pages, for the preparer threads.
    struct land_step {
        landing_ref land;
        uint64_t gen, from, to;
    };
    std::mutex land_mutex;
    std::condition_variable land_ready;
    std::condition_variable land_done; // a step was prepared
    std::map<std::pair<const xcomm_fd_t *, uint16_t>, landing_ref> landings;
    std::deque<land_step> land_steps;
    bool land_stop = false;
    std::vector<std::thread> preparers;

    // Writable mappings no write uses any more, for the releaser thread to unmap. Unmapping
    // the pages a put received costs about a third of what receiving them did (more once the
    // file is deleted: its pages go with the mapping); done by the writer between requests, it
    // held the next put's first requests back that long.
    std::mutex release_mutex;
    std::condition_variable release_ready;
    std::vector<std::pair<void *, size_t>> to_release;
    bool release_stop = false;
    bool release_open = true; // false once the releaser has ended: mappings then unmap at once
    std::thread releaser;
};

file_window::~file_window() {
    if (base == MAP_FAILED)
        return;
    if (server != nullptr && span) {
        std::lock_guard<std::mutex> g(server->release_mutex);
        if (server->release_open) {
            server->to_release.emplace_back(base, len);
            server->release_ready.notify_one();
            return;
        }
    } else if (server != nullptr) {
        std::lock_guard<std::mutex> g(server->queue_mutex);
        if (server->chores_open) {
            server->to_unmap.emplace_back(base, len);
            server->queue_ready.notify_one();
            return;
        }
    }
    ::munmap(base, len);
}

namespace {

int16_t status_of_errno(int e) {
    if (e == ENOSPC || e == EDQUOT)
        return int16_t(DM_ERR_NOSPC);
    if (e == EACCES || e == EPERM || e == EROFS)
        return int16_t(DM_ERR_PERM);
    if (e == ENOENT || e == EISDIR || e == ENOTDIR)
        return int16_t(DM_ERR_BADFILE);
    return int16_t(DM_ERR_AIO);
}

int mkdirs_for(const std::string &path) {
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/')
            continue;
        std::string dir = path.substr(0, i);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

constexpr uint32_t BIG_MSG = DM_HDR_SIZE + DM_PAGE_SIZE + 4096;
constexpr size_t SPARE_MAX = 1100;

// Cuts a file that preparing took past its bytes back to size; nothing grows it afterwards.
// A file cut or written past the prepared space since (by another open) is left alone.
void cut_landing(landing &l, uint64_t size) {
    std::lock_guard<std::mutex> g(l.grow_mutex);
    if (l.grow_closed)
        return; // cut once: what the file holds since is another open's
    struct stat st;
    if (l.grown_to > size && ::fstat(l.fd, &st) == 0 && uint64_t(st.st_size) > size &&
        uint64_t(st.st_size) <= l.grown_to)
        ::ftruncate(l.fd, off_t(size));
    l.grow_closed = true;
}

// Lets go of what a message kept; the last write received in place of a stopped file cuts it.
void release_hold(dm_server_t *s, msg_hold *h) {
    if (h == nullptr)
        return;
    if (landing_ref l = std::move(h->land)) {
        bool cut = false;
        {
            std::lock_guard<std::mutex> g(s->land_mutex);
            cut = --l->in_flight == 0 && l->cut_due;
            if (cut)
                l->cut_due = false;
        }
        if (cut)
            cut_landing(*l, l->cut_to);
    }
    delete h;
}

// A message for payload bytes; page-sized ones come from the spare list.
xcomm_msg_t *msg_get(dm_server_t *s, uint32_t payload) {
    if (payload == 0 || payload > BIG_MSG)
        return xcomm_msg_new(payload);
    xcomm_msg_t *m = nullptr;
    {
        std::lock_guard<std::mutex> g(s->spare_mutex);
        if (!s->spare.empty()) {
            m = s->spare.back();
            s->spare.pop_back();
        }
    }
    if (m != nullptr) {
        std::memset(m, 0, offsetof(xcomm_msg_t, magic));
    } else {
        m = xcomm_msg_new(BIG_MSG);
        if (m == nullptr)
            return nullptr;
    }
    m->ctx = s;
    xcomm_hdr_set_payload(&m->hdr, payload);
    m->sgl[0].iov_base = xcomm_msg_data(m);
    m->sgl[0].iov_len = payload;
    m->sgl_ents = 1;
    return m;
}

void msg_put(dm_server_t *s, xcomm_msg_t *m) {
    if (m == nullptr)
        return;
    // A reply sent from a file's mapping lets go of it, a write received in place of its file.
    release_hold(s, static_cast<msg_hold *>(m->user));
    m->user = nullptr;
    if (m->ctx == s) {
        std::lock_guard<std::mutex> g(s->spare_mutex);
        if (s->spare.size() < SPARE_MAX) {
            s->spare.push_back(m);
            return;
        }
    }
    xcomm_msg_free(m);
}

// Under land_mutex: hands the preparers the steps that keep a file's prepared pages ahead of
// a write that ends at end: LAND_RAMP times as far ahead as the file has grown since its open,
// from one step up to LAND_AHEAD. A short file so has little prepared past its end (each step
// costs the writer's pwrites the inode's lock while it is allocated, and the cut at the
// synchronize waits for the step being brought in); a long one soon has the whole lead (with a
// lead only as long as the file, receiving overtook the preparers in some puts, and the writes
// it overtook went through pwrite).
constexpr uint64_t LAND_RAMP = 4;
void ask_ahead(dm_server_t *s, const landing_ref &l, uint64_t end) {
    bool asked = false;
    const uint64_t grown = end - std::min(end, l->from);
    const uint64_t lead = std::clamp(grown * LAND_RAMP, LAND_STEP, LAND_AHEAD);
    while (l->asked_to < std::min(end + lead, LAND_SPAN)) {
        const uint64_t from = l->asked_to, to = from - from % LAND_STEP + LAND_STEP;
        s->land_steps.push_back({l, l->gen, from, to});
        l->asked_to = to;
        asked = true;
    }
    if (asked)
        s->land_ready.notify_all();
}

// A write that adds to a file whose pages are prepared is received straight into them: the
// message then holds the request's header alone, its data lies in the file. Only a write past
// every earlier write of the file is (so that none handled after it can overlap it), and only
// into space the file did not hold at its open (a failed one is made a hole again). Null: the
// write is received into a message as any request.
xcomm_msg_t *place_write(dm_server_t *s, xcomm_fd_t *fd, const unsigned char *dm_bytes,
                         uint32_t payload) {
    dm_hdr_t h;
    dm_hdr_ntoh(dm_bytes, &h);
    const uint32_t len = dm_hdr_len(&h);
    if (h.cmd != DM_CMD_WRITE || len == 0 || len > DM_PAGE_SIZE || payload != DM_HDR_SIZE + len)
        return nullptr;
    const uint64_t off = h.offset, end = off + len;
    if (end < off || end > LAND_SPAN)
        return nullptr;
    window_ref w;
    landing_ref l;
    {
        std::lock_guard<std::mutex> g(s->land_mutex);
        auto it = s->landings.find({fd, h.file_id});
        if (it == s->landings.end() || it->second->stopped)
            return nullptr;
        l = it->second;
        const bool past_all = off >= l->recv_end;
        l->recv_end = std::max(l->recv_end, end);
        if (!past_all || off < l->from)
            return nullptr;
        if (off > l->asked_to) { // a jump ahead: what it passed over stays a hole
            ++l->gen;
            l->done.clear();
            l->start = l->ready_to = l->asked_to = off - off % 4096;
        }
        ask_ahead(s, l, end);
        if (off < l->start || end > l->ready_to || !l->span)
            return nullptr;
        w = l->span;
        ++l->in_flight;
    }
    xcomm_msg_t *m = msg_get(s, payload);
    if (m == nullptr) {
        release_hold(s, new msg_hold{nullptr, std::move(l)});
        return nullptr;
    }
    m->sgl[0].iov_len = DM_HDR_SIZE;
    m->sgl[1].iov_base = static_cast<uint8_t *>(w->base) + off;
    m->sgl[1].iov_len = len;
    m->sgl_ents = 2;
    m->user = new msg_hold{std::move(w), std::move(l)};
    return m;
}

xcomm_msg_t *server_alloc(xcomm_endp_t *endp, xcomm_fd_t *fd, const unsigned char *hdr_bytes) {
    auto *s = static_cast<dm_server_t *>(endp->user);
    xcomm_hdr_t xh;
    xcomm_hdr_ntoh(hdr_bytes, &xh);
    const uint32_t payload = xcomm_hdr_payload(&xh);
    // Requests come with their data-mover header read ahead (the endpoint's peek size).
    if (xh.type == XCOMM_MSG_REQ && payload > uint32_t(DM_HDR_SIZE))
        if (xcomm_msg_t *m = place_write(s, fd, hdr_bytes + XCOMM_HDR_SIZE, payload))
            return m;
    return msg_get(s, payload);
}

// The preparers: each takes a step, grows the file over it (fallocate: the space is then the
// file's, so that no byte received into it can meet a full file system) and brings its pages
// into the file's writable mapping. Steps run side by side (only growing the file is one at a
// time); a step that fails ends receiving in place for its file, whose writes then go through
// pwrite and meet the file system's answer there.
void prepare_loop(dm_server_t *s) {
    std::unique_lock<std::mutex> g(s->land_mutex);
    for (;;) {
        s->land_ready.wait(g, [s] { return s->land_stop || !s->land_steps.empty(); });
        if (s->land_stop)
            return;
        dm_server_t::land_step step = std::move(s->land_steps.front());
        s->land_steps.pop_front();
        landing &l = *step.land;
        if (l.stopped || step.gen != l.gen) {
            g.unlock();
            step.land.reset(); // may be the last reference
            g.lock();
            continue;
        }
        if (!l.span) {
            auto w = std::make_shared<file_window>();
            w->len = size_t(LAND_SPAN);
            w->base = ::mmap(nullptr, w->len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE,
                             l.fd, 0);
            if (w->base != MAP_FAILED) {
                w->server = s;
                w->span = true;
                l.span = std::move(w);
            }
        }
        window_ref w = l.span;
        g.unlock();
        bool ok = w != nullptr;
        if (s->opt.prepare_pause_ms != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(s->opt.prepare_pause_ms));
        if (ok) {
            std::lock_guard<std::mutex> grow(l.grow_mutex);
            ok = !l.grow_closed && step.gen >= l.grow_gen && !s->opt.allocate_ahead_fails &&
                 ::fallocate(l.fd, 0, off_t(step.from), off_t(step.to - step.from)) == 0;
            if (ok)
                l.grown_to = std::max(l.grown_to, step.to);
        }
        const uint64_t page_from = step.from - step.from % 4096;
        ok = ok && ::madvise(static_cast<uint8_t *>(w->base) + page_from,
                             size_t(step.to - page_from), MADV_POPULATE_WRITE) == 0;
        g.lock();
        if (!ok && step.gen == l.gen)
            l.stopped = true; // not for a step whose space a synchronize cut away meanwhile
        if (ok && step.gen == l.gen && !l.stopped) {
            l.done.insert(step.from);
            for (auto d = l.done.find(l.ready_to); d != l.done.end(); d = l.done.find(l.ready_to)) {
                l.done.erase(d);
                l.ready_to = l.ready_to - l.ready_to % LAND_STEP + LAND_STEP;
            }
        }
        s->land_done.notify_all();
        g.unlock();
        w.reset(); // may unmap, which takes the queue's lock
        step.land.reset();
        g.lock();
    }
}

// The releaser: unmaps the writable mappings handed to it, until the server stops and none is
// left.
void release_loop(dm_server_t *s) {
    std::unique_lock<std::mutex> g(s->release_mutex);
    for (;;) {
        s->release_ready.wait(g, [s] { return s->release_stop || !s->to_release.empty(); });
        if (s->to_release.empty()) {
            s->release_open = false;
            return;
        }
        std::vector<std::pair<void *, size_t>> batch;
        batch.swap(s->to_release);
        g.unlock();
        for (auto &[base, len] : batch)
            ::munmap(base, len);
        g.lock();
    }
}

// Ends receiving a file's writes in place: the file is cut to its bytes (size) once no write
// received in place is in flight (one may arrive for a file id its client has closed). For
// another open of the file, at once: a writing one keeps every byte received (the writes on
// their way are still handled), a truncating one cuts nothing, since the truncation takes the
// space, and the writes received in place and not yet handled fail.
enum class stop_for { close, writer, truncation };
void stop_landing(dm_server_t *s, dm_server_t::open_file &f, stop_for why = stop_for::close) {
    const landing_ref l = f.land;
    if (!l)
        return;
    window_ref span;
    bool cut_now;
    uint64_t cut_to;
    {
        std::lock_guard<std::mutex> g(s->land_mutex);
        for (auto it = s->landings.begin(); it != s->landings.end(); ++it)
            if (it->second == l) {
                s->landings.erase(it);
                break;
            }
        l->stopped = true;
        ++l->gen;
        span.swap(l->span);
        if (why == stop_for::truncation)
            l->torn = true;
        cut_to = why == stop_for::writer ? std::max(f.size, l->recv_end) : f.size;
        cut_now = why != stop_for::close || l->in_flight == 0;
        l->cut_to = cut_to;
        l->cut_due = !cut_now;
    }
    if (why == stop_for::truncation) {
        std::lock_guard<std::mutex> g(l->grow_mutex);
        l->grow_closed = true; // nothing grows the file past the truncation
    } else if (cut_now) {
        cut_landing(*l, cut_to);
    }
}

// Writes received in place reach the disk with the file's own: their mappings are synced first.
void sync_landing(dm_server_t *s, dm_server_t::open_file &f) {
    if (!f.land)
        return;
    window_ref span;
    uint64_t end;
    {
        std::lock_guard<std::mutex> g(s->land_mutex);
        span = f.land->span;
        end = std::min(f.land->asked_to, LAND_SPAN);
    }
    if (span)
        ::msync(span->base, size_t(end), MS_SYNC);
}

// At a synchronize the file is cut back to the bytes it was sent: those written, and those of
// writes received since (in place, they are in the file already, and no cut may take them).
// Preparing starts again from there at the next write.
void trim_landing(dm_server_t *s, dm_server_t::open_file &f) {
    if (!f.land)
        return;
    landing &l = *f.land;
    std::lock_guard<std::mutex> g(s->land_mutex);
    if (l.stopped)
        return;
    const uint64_t keep = std::max(f.size, l.recv_end);
    ++l.gen;
    l.done.clear();
    l.start = l.ready_to = l.asked_to = std::max(l.start, keep - keep % 4096);
    std::lock_guard<std::mutex> grow(l.grow_mutex);
    l.grow_gen = l.gen;
    struct stat st;
    if (l.grown_to > keep && ::fstat(l.fd, &st) == 0 && uint64_t(st.st_size) > keep &&
        uint64_t(st.st_size) <= l.grown_to)
        ::ftruncate(l.fd, off_t(keep));
    l.grown_to = std::min(l.grown_to, keep);
}

int server_free(xcomm_msg_t *m) {
    if (m != nullptr && m->ctx != nullptr)
        msg_put(static_cast<dm_server_t *>(m->ctx), m);
    else if (m != nullptr)
        xcomm_msg_free(m);
    return 0;
}

xcomm_msg_t *new_reply(dm_server_t *s, const xcomm_msg_t *req, const dm_hdr_t &h, uint32_t extra) {
    xcomm_msg_t *rsp = msg_get(s, DM_HDR_SIZE + extra);
    if (rsp == nullptr)
        return nullptr;
    rsp->hdr.type = XCOMM_MSG_RSP;
    rsp->hdr.rpc_id = req->hdr.rpc_id;
    rsp->hdr.tag = req->hdr.tag;
    rsp->fd = req->fd;
    dm_hdr_hton(&h, xcomm_msg_data(rsp));
    return rsp;
}

std::string server_path(dm_server_t *s, const char *name) {
    return s->opt.resolve ? s->opt.resolve(name) : dm_server_path(s->opt.root, name);
}

void set_status(dm_hdr_t &h, int status) {
    h.status = uint16_t(int16_t(status));
}

// Set on the thread that receives (serve), while it runs.
thread_local bool on_serve_thread = false;

// Replies keep their order: once one waits (for its delay, or for a free slot), the later ones
// wait behind it. The writer's replies are sent by the receiving thread, which holds the
// endpoint while it receives: sending them itself, the writer would wait for every receive to
// end before it could go on to the next write.
void send_or_hold(dm_server_t *s, xcomm_msg_t *rsp) {
    if (rsp == nullptr)
        return;
    bool nudge = false;
    {
        std::lock_guard<std::mutex> g(s->held_mutex);
        if (s->opt.delay_ms != 0 || !s->held.empty()) {
            s->held.push_back({korvane_clock_ms() + s->opt.delay_ms, rsp});
            return;
        }
        if (!on_serve_thread && s->serving.load()) {
            s->held.push_back({0, rsp});
            nudge = true;
        } else {
            int rc = xcomm_send_msg(&s->ctx, &s->endp, rsp);
            if (rc == XCOMM_ERR_BUSY)
                s->held.push_back({0, rsp});
            else if (rc != 0)
                msg_put(s, rsp);
        }
    }
    // Later replies join this one without a nudge of their own: the pass it ends sends them all.
    if (nudge)
        xcomm_endp_nudge(&s->endp);
}

void send_due(dm_server_t *s) {
    std::lock_guard<std::mutex> g(s->held_mutex);
    uint64_t now = korvane_clock_ms();
    while (!s->held.empty() && s->held.front().due_ms <= now) {
        xcomm_msg_t *rsp = s->held.front().rsp;
        int rc = xcomm_send_msg(&s->ctx, &s->endp, rsp);
        if (rc == XCOMM_ERR_BUSY)
            return; // try again after the next pass
        s->held.pop_front();
        if (rc != 0)
            msg_put(s, rsp);
    }
}

// Cuts the connection a request arrived on, as a failing network would.
void drop_connection(dm_server_t *s, xcomm_msg_t *req) {
    xcomm_endp_lock(&s->endp);
    xcomm_fd_t *fd = req->fd;
    if (fd != nullptr && fd->sock >= 0) {
        if (s->opt.drop_refuses_reconnect)
            fd->reconnect.allowed = 0;
        // The peer gets a reset, and this side's next call on the descriptor fails, as with a
        // broken network: an unconnected socket takes the descriptor's place.
        struct linger hard = {1, 0};
        ::setsockopt(fd->sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        int stand_in = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (stand_in >= 0) {
            ::dup2(stand_in, fd->sock);
            ::close(stand_in);
        } else {
            ::shutdown(fd->sock, SHUT_RDWR);
        }
    }
    xcomm_endp_unlock(&s->endp);
    ++s->stats.drops;
}

// The open file of an id on the connection a request came on, or files.end().
std::map<uint16_t, dm_server_t::open_file>::iterator file_of(dm_server_t *s, const xcomm_msg_t *req,
                                                             uint16_t id) {
    auto it = s->files.find(id);
    return it != s->files.end() && it->second.owner == req->fd ? it : s->files.end();
}

// The endpoint's callback for a connection that ended for good (not one held for a reconnect).
void connection_closed(xcomm_endp_t *endp, xcomm_fd_t *fd, int) {
    auto *s = static_cast<dm_server_t *>(endp->user);
    std::lock_guard<std::mutex> g(s->queue_mutex);
    s->closed.push_back(fd);
    s->queue_ready.notify_one();
}

// Closes the files of the connections that ended, so that a client that went away leaks no
// descriptor (and a deleted image's space comes back).
void close_files_of_ended(dm_server_t *s) {
    std::vector<const xcomm_fd_t *> ended;
    {
        std::lock_guard<std::mutex> g(s->queue_mutex);
        ended.swap(s->closed);
    }
    for (const xcomm_fd_t *fd : ended)
        for (auto it = s->files.begin(); it != s->files.end();) {
            if (it->second.owner != fd) {
                ++it;
                continue;
            }
            stop_landing(s, it->second);
            ::close(it->second.fd);
            it = s->files.erase(it);
        }
}

void handle_config(dm_server_t *s, xcomm_msg_t *req, const uint8_t *p, uint32_t n) {
    ++s->stats.configs;
    dm_config_t cfg{};
    if (n >= uint32_t(DM_CONFIG_SIZE))
        dm_config_ntoh(p, &cfg);
    cfg.hdr.cmd = DM_CMD_CONFIG;
    set_status(cfg.hdr, n >= uint32_t(DM_CONFIG_SIZE) ? 0 : DM_ERR_BADMSG);
    cfg.pref_bsz = s->opt.pref_bsz;
    cfg.pref_reserve_mb = s->opt.pref_reserve_mb;
    xcomm_msg_t *rsp = new_reply(s, req, cfg.hdr, DM_CONFIG_SIZE - DM_HDR_SIZE);
    if (rsp != nullptr)
        dm_config_hton(&cfg, xcomm_msg_data(rsp));
    send_or_hold(s, rsp);
}

// A file open for writing receives the writes that add to it in place, from its first such
// write on (nothing is prepared before). Only where it lives in memory: a file system on disk
// has no pages to find for a write, and there a mapping's faults cost more than pwrite.
void start_landing(dm_server_t *s, dm_server_t::open_file &f, uint16_t id) {
    constexpr decltype(statfs::f_type) IN_MEMORY = 0x01021994; // tmpfs
    struct statfs fs;
    if (!s->opt.in_place_anywhere && (::fstatfs(f.fd, &fs) != 0 || fs.f_type != IN_MEMORY))
        return;
    struct stat st;
    if (::fstat(f.fd, &st) != 0)
        return;
    auto l = std::make_shared<landing>();
    l->fd = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
    if (l->fd < 0)
        return;
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    l->from = l->recv_end = f.size;
    l->start = l->ready_to = l->asked_to = f.size - f.size % 4096;
    l->grown_to = uint64_t(st.st_size);
    f.land = l;
    std::lock_guard<std::mutex> g(s->land_mutex);
    s->landings[{f.owner, id}] = std::move(l);
}

void handle_open(dm_server_t *s, xcomm_msg_t *req, const uint8_t *p, uint32_t n) {
    ++s->stats.opens;
    dm_open_req_t in{};
    dm_open_rsp_t out{};
    int status = 0;
    std::string path;
    if (n < uint32_t(DM_OPEN_BODY_SIZE) + 1 ||
        std::memchr(p + DM_OPEN_BODY_SIZE, '\0', n - DM_OPEN_BODY_SIZE) == nullptr) {
        status = DM_ERR_BADMSG;
    } else {
        dm_open_req_ntoh(p, &in);
        s->stats.last_open_flags = in.flags;
        path = server_path(s, reinterpret_cast<const char *>(p + DM_OPEN_BODY_SIZE));
        if (path.empty())
            status = DM_ERR_PERM;
    }
    out.hdr = in.hdr;
    if (status == 0) {
        int flags = (in.flags & DM_OPEN_RW) ? O_RDWR : O_RDONLY;
        if (in.flags & DM_OPEN_CREATE) {
            flags |= O_CREAT;
            mkdirs_for(path);
        }
        if (in.flags & DM_OPEN_TRUNC) {
            flags |= O_TRUNC;
            // Other opens of the file no longer receive into its pages: they are cut away.
            struct stat old;
            if (::stat(path.c_str(), &old) == 0)
                for (auto &[id, other] : s->files)
                    if (other.land && other.land->dev == old.st_dev && other.land->ino == old.st_ino)
                        stop_landing(s, other, stop_for::truncation);
        }
        std::shared_ptr<dm_server_reader> reader;
        if (!(in.flags & (DM_OPEN_CREATE | DM_OPEN_TRUNC)) && s->opt.open_reader)
            reader = s->opt.open_reader(path);
        int fd = reader && reader->status != 0 ? -1 : ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        struct stat st;
        if (reader && reader->status != 0) {
            status = reader->status;
        } else if (fd < 0) {
            status = status_of_errno(errno);
        } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            status = DM_ERR_BADFILE;
        } else if (s->files.size() >= 65535) {
            ::close(fd);
            status = DM_ERR_NOFILES;
        } else {
            while (s->next_id == 0 || s->files.count(s->next_id) != 0)
                ++s->next_id;
            uint16_t id = s->next_id++;
            const bool writes = !reader && (flags & O_ACCMODE) == O_RDWR;
            uint64_t size = reader ? reader->size : uint64_t(st.st_size);
            // A file another open writes in place may be longer than its bytes so far; two
            // opens that write one file write it with pwrite, in the order of their requests.
            bool shared = false;
            for (auto &[other_id, other] : s->files) {
                struct stat ost;
                if (other.reader || ::fstat(other.fd, &ost) != 0 || ost.st_dev != st.st_dev ||
                    ost.st_ino != st.st_ino)
                    continue;
                if (other.land && writes)
                    stop_landing(s, other, stop_for::writer);
                if (other.land)
                    size = std::min(size, other.size);
                shared = shared || (::fcntl(other.fd, F_GETFL) & O_ACCMODE) == O_RDWR;
            }
            auto &f = s->files[id] = dm_server_t::open_file{fd, path, req->fd, size, {}, reader, {}};
            if (writes && !shared)
                start_landing(s, f, id);
            out.hdr.file_id = id;
            out.uid = in.uid;
            out.gid = in.gid;
            out.attr[0] = in.attr[0];
            out.attr[1] = in.attr[1];
            out.size = size;
        }
    }
    set_status(out.hdr, status);
    xcomm_msg_t *rsp = new_reply(s, req, out.hdr, DM_OPEN_RSP_SIZE - DM_HDR_SIZE);
    if (rsp != nullptr)
        dm_open_rsp_hton(&out, xcomm_msg_data(rsp));
    send_or_hold(s, rsp);
}

void handle_file_cmd(dm_server_t *s, xcomm_msg_t *req, dm_hdr_t h) {
    auto it = file_of(s, req, h.file_id);
    int status = 0;
    if (it == s->files.end()) {
        status = DM_ERR_BADFILE;
    } else if (h.cmd == DM_CMD_CLOSE || h.cmd == DM_CMD_SYNC) {
        ++(h.cmd == DM_CMD_CLOSE ? s->stats.closes : s->stats.syncs);
        // Every earlier write of the file has been handled (they come first in the queue): the
        // answer says whether all of them are on disk.
        sync_landing(s, it->second);
        if (h.cmd == DM_CMD_CLOSE)
            stop_landing(s, it->second);
        else
            trim_landing(s, it->second);
        if (::fsync(it->second.fd) != 0)
            status = status_of_errno(errno);
        if (!it->second.failed.empty())
            status = it->second.failed.front().status;
        if (h.cmd == DM_CMD_CLOSE) {
            ::close(it->second.fd); // replies in flight keep their mappings
            s->files.erase(it);
        }
    } else {
        ++s->stats.checks;
    }
    set_status(h, status);
    send_or_hold(s, new_reply(s, req, h, 0));
}

// A failed write is remembered until the same bytes are written again.
void note_write(dm_server_t::open_file &f, uint64_t offset, uint32_t len, int status) {
    if (status != 0) {
        if (f.failed.size() < 1024) // the first is what is answered
            f.failed.push_back({offset, len, status});
        return;
    }
    auto covered = [&](const dm_server_t::open_file::failed_write &w) {
        return w.offset >= offset && w.offset + w.length <= offset + len;
    };
    f.failed.erase(std::remove_if(f.failed.begin(), f.failed.end(), covered), f.failed.end());
}

// A write that came before the pages it adds to were prepared (receiving overtook the
// preparers): waits for them (bounded) and copies its bytes into those pages, as receiving in
// place would have. Its pwrite would allocate the pages itself and wait for the file's lock
// while a preparer holds it, with every later reply queued behind. False: pwrite it.
bool copy_into_prepared(dm_server_t *s, xcomm_fd_t *fd, const dm_hdr_t &h, const uint8_t *data,
                        uint32_t len) {
    const uint64_t off = h.offset, end = off + len;
    std::unique_lock<std::mutex> g(s->land_mutex);
    auto it = s->landings.find({fd, h.file_id});
    if (it == s->landings.end())
        return false;
    landing_ref l = it->second;
    // Whether the write may go into the pages; while it may not only for want of steps still
    // being prepared, it waits.
    auto open_to = [&](uint64_t until) {
        return !l->stopped && !l->torn.load() && off >= l->start && off >= l->from && end <= until;
    };
    auto ready = [&] { return open_to(l->ready_to) && l->span; };
    if (!s->land_done.wait_for(g, std::chrono::milliseconds(korvane_scaled_bound_ms(50)),
                               [&] { return ready() || !open_to(l->asked_to); }) ||
        !ready())
        return false;
    window_ref w = l->span;
    ++l->in_flight;
    g.unlock();
    std::memcpy(static_cast<uint8_t *>(w->base) + off, data, len);
    release_hold(s, new msg_hold{std::move(w), std::move(l)});
    return true;
}

void handle_write(dm_server_t *s, xcomm_msg_t *req, dm_hdr_t h, const uint8_t *p, uint32_t n) {
    uint64_t nth = ++s->writes_seen;
    ++s->stats.writes;
    uint32_t len = n - DM_HDR_SIZE;
    int status = 0;
    auto it = file_of(s, req, h.file_id);
    // Received in place: its bytes are in the file already, in space that was not the file's.
    const auto *hold = static_cast<const msg_hold *>(req->user);
    const bool in_place = hold != nullptr && hold->land != nullptr;
    if (it == s->files.end()) {
        status = DM_ERR_BADFILE;
    } else if (len != dm_hdr_len(&h)) {
        status = DM_ERR_INVALID_LEN;
    } else if (it->second.reader) {
        status = DM_ERR_PERM; // its bytes are not the file's to write
    } else if (in_place && hold->land->torn.load()) {
        status = DM_ERR_AIO; // received into space another open's truncation took
    } else if (s->opt.fail_write_n != 0 &&
               (nth == s->opt.fail_write_n ||
                (s->opt.fail_write_every && nth > s->opt.fail_write_n))) {
        status = s->opt.fail_write_status;
    } else if (uint64_t end = h.offset + len;
               end > it->second.size && s->opt.claim_space &&
               !s->opt.claim_space(it->second.path, end - it->second.size)) {
        status = DM_ERR_NOSPC; // the LSU holds no room for what the write adds
    } else {
        it->second.size = std::max(it->second.size, end);
        if (s->opt.write_pause_ms != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(s->opt.write_pause_ms));
        size_t done = in_place ? len : 0;
        if (!in_place && copy_into_prepared(s, req->fd, h, p + DM_HDR_SIZE, len)) {
            done = len;
            ++s->stats.writes_into_prepared;
        }
        if (in_place)
            ++s->stats.writes_in_place;
        while (done < len) {
            ssize_t w =
                ::pwrite(it->second.fd, p + DM_HDR_SIZE + done, len - done, off_t(h.offset + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                status = status_of_errno(w < 0 ? errno : EIO);
                break;
            }
            done += size_t(w);
        }
        s->stats.bytes_written += done;
    }
    if (in_place && status != 0 && it != s->files.end() && !hold->land->torn.load())
        // Nothing of a failed write stays: its space reads as zeros, as before it came.
        ::fallocate(it->second.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(h.offset),
                    off_t(len));
    if (it != s->files.end())
        note_write(it->second, h.offset, len, status);
    set_status(h, status);
    send_or_hold(s, new_reply(s, req, h, 0));
    if (s->opt.drop_after_writes != 0 && !s->dropped && nth == s->opt.drop_after_writes) {
        s->dropped = true;
        drop_connection(s, req);
    }
}

// The mapping of the window of a file that holds [offset, offset + n), which must lie inside
// the file; null when the file cannot be mapped.
window_ref window_for(dm_server_t *s, dm_server_t::open_file &f, uint64_t offset, uint32_t n,
                      uint64_t size) {
    uint64_t index = offset / WINDOW_SIZE;
    uint64_t start = index * WINDOW_SIZE;
    auto it = f.maps.find(index);
    if (it != f.maps.end() && it->second->len >= offset + n - start)
        return it->second;
    // A reader moves on: windows behind it are let go (replies in flight keep theirs).
    while (f.maps.size() >= 4)
        f.maps.erase(f.maps.begin()->first != index ? f.maps.begin() : std::next(f.maps.begin()));
    auto w = std::make_shared<file_window>();
    w->len = size_t(std::min(WINDOW_SIZE, size - start));
    w->base = ::mmap(nullptr, w->len, PROT_READ, MAP_SHARED, f.fd, off_t(start));
    if (w->base == MAP_FAILED)
        return nullptr;
    w->server = s;
    f.maps[index] = w;
    return w;
}

// After a read of [offset, offset + n) from a mapping: when it follows the last one, asks the
// writer to bring the next READ_AHEAD bytes into their mappings, a step at a time. A read
// elsewhere asks for nothing; the bytes are then faulted in as they are sent.
void read_ahead(dm_server_t *s, dm_server_t::open_file &f, uint64_t offset, uint32_t n,
                uint64_t size) {
    const bool in_order = offset == f.read_end;
    f.read_end = offset + n;
    if (!in_order)
        return;
    uint64_t want = f.read_end + READ_AHEAD;
    want = want >= size ? size : want - want % AHEAD_STEP;
    f.ahead_to = std::max(f.ahead_to, f.read_end);
    std::vector<dm_server_t::populate_step> steps;
    while (f.ahead_to < want) {
        const uint64_t from = f.ahead_to;
        const uint64_t to = std::min(want, from - from % AHEAD_STEP + AHEAD_STEP);
        window_ref w = window_for(s, f, from, uint32_t(to - from), size);
        if (!w)
            break;
        const uint64_t start = from - from % WINDOW_SIZE;
        steps.push_back({std::move(w), size_t(from - start), size_t(to - from)});
        f.ahead_to = to;
    }
    if (steps.empty())
        return;
    std::lock_guard<std::mutex> g(s->queue_mutex);
    for (auto &step : steps)
        s->to_populate.push_back(std::move(step));
    s->queue_ready.notify_one();
}

void handle_read(dm_server_t *s, xcomm_msg_t *req, dm_hdr_t h) {
    ++s->stats.reads;
    auto it = file_of(s, req, h.file_id);
    uint32_t want = dm_hdr_len(&h);
    // A reply never runs past the end of the client's page.
    uint32_t room = DM_PAGE_SIZE - uint32_t(h.offset % DM_PAGE_SIZE);
    if (want > room)
        want = room;
    if (s->opt.short_read != 0 && want > s->opt.short_read)
        want = s->opt.short_read;
    struct stat st;
    if (it == s->files.end() || ::fstat(it->second.fd, &st) != 0) {
        set_status(h, DM_ERR_BADFILE);
        send_or_hold(s, new_reply(s, req, h, 0));
        return;
    }
    // The reply carries exactly the bytes there are.
    const std::shared_ptr<dm_server_reader> reader = it->second.reader;
    uint64_t size = reader              ? reader->size
                    : it->second.land ? std::min(it->second.size, uint64_t(st.st_size))
                                      : uint64_t(st.st_size);
    uint32_t n = h.offset >= size ? 0 : uint32_t(std::min<uint64_t>(want, size - h.offset));
    if (reader) {
        xcomm_msg_t *rsp = new_reply(s, req, h, n);
        if (rsp == nullptr)
            return;
        const bool ok = n == 0 || reader->read(h.offset, xcomm_msg_data(rsp) + DM_HDR_SIZE, n);
        s->stats.bytes_read += ok ? n : 0;
        rsp->sgl[0].iov_len = DM_HDR_SIZE + (ok ? n : 0);
        set_status(h, ok ? 0 : DM_ERR_BADFILE);
        dm_hdr_hton(&h, xcomm_msg_data(rsp));
        send_or_hold(s, rsp);
        return;
    }
    // On a plain connection the bytes go out of the file's mapping (sending them from the
    // file itself would leave the reader to copy them cold from memory); under TLS they are
    // encrypted from a buffer anyway.
    window_ref w;
    if (n > 0 && s->opt.tls_dir.empty())
        w = window_for(s, it->second, h.offset, n, size);
    if (w) {
        read_ahead(s, it->second, h.offset, n, size);
        xcomm_msg_t *rsp = new_reply(s, req, h, 0);
        if (rsp == nullptr)
            return;
        uint64_t start = h.offset - h.offset % WINDOW_SIZE;
        rsp->sgl[1].iov_base = static_cast<uint8_t *>(w->base) + (h.offset - start);
        rsp->sgl[1].iov_len = n;
        rsp->sgl_ents = 2;
        rsp->user = new msg_hold{std::move(w), nullptr};
        s->stats.bytes_read += n;
        set_status(h, 0);
        dm_hdr_hton(&h, xcomm_msg_data(rsp));
        send_or_hold(s, rsp);
        return;
    }
    xcomm_msg_t *rsp = new_reply(s, req, h, n);
    if (rsp == nullptr)
        return;
    uint8_t *data = xcomm_msg_data(rsp) + DM_HDR_SIZE;
    size_t done = 0;
    int status = 0;
    while (done < n) {
        ssize_t r = ::pread(it->second.fd, data + done, n - done, off_t(h.offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            status = status_of_errno(errno);
        if (r <= 0)
            break;
        done += size_t(r);
    }
    s->stats.bytes_read += done;
    rsp->sgl[0].iov_len = DM_HDR_SIZE + done;
    set_status(h, done < n ? status : 0);
    dm_hdr_hton(&h, xcomm_msg_data(rsp));
    send_or_hold(s, rsp);
}

void handle_delete(dm_server_t *s, xcomm_msg_t *req, dm_hdr_t h, const uint8_t *p, uint32_t n) {
    ++s->stats.deletes;
    int status = 0;
    if (n <= uint32_t(DM_HDR_SIZE) ||
        std::memchr(p + DM_HDR_SIZE, '\0', n - DM_HDR_SIZE) == nullptr) {
        status = DM_ERR_BADMSG;
    } else {
        std::string path = server_path(s, reinterpret_cast<const char *>(p + DM_HDR_SIZE));
        if (path.empty())
            status = DM_ERR_PERM;
        else if (::unlink(path.c_str()) != 0)
            status = status_of_errno(errno);
    }
    set_status(h, status);
    send_or_hold(s, new_reply(s, req, h, 0));
}

void handle_request(dm_server_t *s, xcomm_msg_t *req) {
    uint32_t n = xcomm_hdr_payload(&req->hdr);
    const uint8_t *p = xcomm_msg_data(req);
    if (n < uint32_t(DM_HDR_SIZE))
        return;
    dm_hdr_t h;
    dm_hdr_ntoh(p, &h);
    close_files_of_ended(s);
    if (int(h.cmd) == s->opt.unanswered_cmd)
        return;
    switch (h.cmd) {
    case DM_CMD_CONFIG:
        handle_config(s, req, p, n);
        break;
    case DM_CMD_OPEN:
        handle_open(s, req, p, n);
        break;
    case DM_CMD_CLOSE:
    case DM_CMD_SYNC:
    case DM_CMD_CHECK:
        handle_file_cmd(s, req, h);
        break;
    case DM_CMD_READ:
        handle_read(s, req, h);
        break;
    case DM_CMD_WRITE:
        handle_write(s, req, h, p, n);
        break;
    case DM_CMD_DELETE:
        handle_delete(s, req, h, p, n);
        break;
    default:
        set_status(h, DM_ERR_BADMSG);
        send_or_hold(s, new_reply(s, req, h, 0));
        break;
    }
}

// Requests queued for the writer, at most; about 32 MiB of writes.
constexpr size_t QUEUE_MAX = 128;

bool is_read(xcomm_msg_t *m) {
    return xcomm_hdr_payload(&m->hdr) >= uint32_t(DM_HDR_SIZE) &&
           xcomm_msg_data(m)[0] == DM_CMD_READ;
}

// Hands the requests the endpoint completed to the writer, in their order, waiting while its
// queue is full; frees the rest (answers the clients acknowledged, cancelled messages).
void drain_completed(dm_server_t *s) {
    // Taken several at a time: while the connection is writing, its requests stay on the
    // endpoint's queue, and each take would walk past all of them again.
    xcomm_msg_t *batch[64];
    for (;;) {
        const int count = xcomm_endp_take(&s->endp, batch, 64);
        if (count == 0)
            return;
        for (int i = 0; i < count; i++) {
            xcomm_msg_t *m = batch[i];
            if (m->hdr.type == XCOMM_MSG_REQ && m->status == XCOMM_MSG_DONE) {
                ++s->stats.requests;
                std::unique_lock<std::mutex> g(s->queue_mutex);
                // A read while the writer has nothing to do, nor anything before it to wait
                // for, is answered here at once: the writer stays idle meanwhile, since only
                // this thread hands it requests.
                if (s->queue.empty() && !s->writer_busy && is_read(m)) {
                    g.unlock();
                    handle_request(s, m);
                    server_free(m);
                    continue;
                }
                s->queue_room.wait(g,
                                   [s] { return s->queue.size() < QUEUE_MAX || s->stop.load(); });
                s->queue.push_back(m);
                s->queue_ready.notify_one();
                continue;
            }
            if (m->rmsg != nullptr)
                server_free(m->rmsg);
            server_free(m);
        }
        send_due(s); // the writer's replies so far go out between batches
        // A take that found fewer than it could walked the whole queue: what completes from
        // now on is found at the next pass, after the next select (which is what completes
        // requests), not by another walk past the held ones now.
        if (count < 64)
            return;
    }
}

void serve(dm_server_t *s) {
    on_serve_thread = true;
    struct timeval tv = {0, 20000};
    while (!s->stop.load()) {
        xcomm_select(&s->ctx, &s->endp, &tv);
        drain_completed(s);
        send_due(s);
    }
    // From now on the writer sends its replies itself (those it left are freed at the stop).
    s->serving = false;
    send_due(s);
}

// The writer: every request is handled here, one after the other in the order they arrived,
// so that a write is on disk before its answer goes out and a synchronize or close comes after
// every write sent before it.
// Between requests it does the work on mappings the readers left it, one step of bringing in
// at a time (from a disk that is a read of its own; a request that arrives meanwhile comes
// first), with the lock released: dropping a window may need it.
void do_mapping_chores(std::unique_lock<std::mutex> &g, dm_server_t *s) {
    std::vector<std::pair<void *, size_t>> unmaps;
    unmaps.swap(s->to_unmap);
    std::vector<dm_server_t::populate_step> steps;
    if (!s->to_populate.empty()) {
        steps.push_back(std::move(s->to_populate.front()));
        s->to_populate.pop_front();
    }
    g.unlock();
    for (auto &[base, len] : unmaps)
        ::munmap(base, len);
    for (auto &step : steps)
        // Fails only where the file has shrunk since; the reads there fail on their own.
        ::madvise(static_cast<uint8_t *>(step.window->base) + step.from, step.len,
                  MADV_POPULATE_READ);
    steps.clear(); // may queue unmaps, so outside the lock
    g.lock();
}

void write_loop(dm_server_t *s) {
    for (;;) {
        xcomm_msg_t *m;
        {
            std::unique_lock<std::mutex> g(s->queue_mutex);
            s->queue_ready.wait(g, [s] {
                return !s->queue.empty() || s->writer_stop || !s->closed.empty() ||
                       !s->to_populate.empty() || !s->to_unmap.empty();
            });
            if (s->queue.empty() && (!s->to_populate.empty() || !s->to_unmap.empty())) {
                do_mapping_chores(g, s);
                continue;
            }
            if (s->queue.empty() && !s->closed.empty() && !s->writer_stop) {
                // A connection ended while nothing waits: its files close now, not at the next
                // request (busy meanwhile, so that no read is answered beside it).
                s->writer_busy = true;
                g.unlock();
                close_files_of_ended(s);
                g.lock();
                s->writer_busy = false;
                continue;
            }
            if (s->queue.empty()) {
                // Windows that go from now on unmap where they go; nothing more is brought in.
                s->chores_open = false;
                std::deque<dm_server_t::populate_step> unused;
                unused.swap(s->to_populate);
                std::vector<std::pair<void *, size_t>> unmaps;
                unmaps.swap(s->to_unmap);
                g.unlock();
                for (auto &[base, len] : unmaps)
                    ::munmap(base, len);
                return;
            }
            m = s->queue.front();
            s->queue.pop_front();
            s->writer_busy = true;
            s->queue_room.notify_one();
        }
        handle_request(s, m);
        if (m->rmsg != nullptr)
            server_free(m->rmsg);
        server_free(m);
        std::lock_guard<std::mutex> g(s->queue_mutex);
        s->writer_busy = false;
    }
}

} // namespace

std::string dm_server_path(const std::string &root, const char *name) {
    if (name == nullptr || *name == '\0')
        return std::string();
    std::string rel, part;
    auto flush = [&]() -> bool {
        if (part.empty() || part == ".") {
            part.clear();
            return true;
        }
        if (part == "..")
            return false;
        rel += '/';
        rel += part;
        part.clear();
        return true;
    };
    for (const char *c = name; *c != '\0'; ++c) {
        if (*c == '/' || *c == '\\') {
            if (!flush())
                return std::string();
        } else {
            part += *c;
        }
    }
    if (!flush() || rel.empty())
        return std::string();
    return root + rel;
}

dm_server_t *dm_server_start(const dm_server_options &options, int *rc) {
    int dummy;
    if (rc == nullptr)
        rc = &dummy;
    auto *s = new dm_server_t;
    s->opt = options;
    if (s->opt.port == 0)
        s->opt.port = DM_DEFAULT_PORT;
    *rc = xcomm_ctx_init(&s->ctx);
    if (*rc != 0) {
        delete s;
        return nullptr;
    }
    std::string name = std::to_string(s->opt.port) + "@" + s->opt.address;
    *rc = xcomm_endp_init(&s->ctx, &s->endp, 64, name.c_str(), 1024, htons(DM_DEFAULT_PORT), 0);
    if (*rc != 0) {
        xcomm_ctx_shutdown(&s->ctx);
        delete s;
        return nullptr;
    }
    s->endp.peek_sz = XCOMM_HDR_SIZE + DM_HDR_SIZE;
    s->endp.max_payload = DM_HDR_SIZE + DM_PAGE_SIZE + 4096;
    s->endp.reconnect_hold = s->opt.reconnect_hold_s;
    s->endp.log = &s->log;
    s->endp.user = s;
    s->endp.alloc_cb = server_alloc;
    s->endp.free_cb = server_free;
    s->endp.closed_cb = connection_closed;
    if (!s->opt.tls_dir.empty()) {
        *rc = xcomm_ssl_set_cert_dir(&s->endp, s->opt.tls_dir.c_str());
        s->endp.ssl_flags |= XCOMM_SSL_REQUIRED;
    }
    // Listen now, so a client may connect as soon as this returns.
    xcomm_endp_lock(&s->endp);
    if (*rc == 0)
        *rc = xcomm_listen(&s->ctx, &s->endp);
    xcomm_endp_unlock(&s->endp);
    if (*rc != 0) {
        xcomm_endp_shutdown(&s->ctx, &s->endp);
        xcomm_endp_release(&s->endp, &s->ctx);
        xcomm_ctx_shutdown(&s->ctx);
        delete s;
        return nullptr;
    }
    s->writer = std::thread(write_loop, s);
    s->releaser = std::thread(release_loop, s);
    for (int i = 0; i < PREPARERS; i++)
        s->preparers.emplace_back(prepare_loop, s);
    s->thread = std::thread(serve, s);
    return s;
}

void dm_server_stop(dm_server_t *s) {
    if (s == nullptr)
        return;
    {
        std::lock_guard<std::mutex> g(s->queue_mutex);
        s->stop = true;
        s->queue_room.notify_all();
    }
    s->thread.join();
    {
        // What was received is still handled, as a data mover that stops takes in no more.
        std::lock_guard<std::mutex> g(s->queue_mutex);
        s->writer_stop = true;
        s->queue_ready.notify_all();
    }
    s->writer.join();
    {
        std::lock_guard<std::mutex> g(s->land_mutex);
        s->land_stop = true;
        s->land_ready.notify_all();
        s->land_done.notify_all();
    }
    for (auto &t : s->preparers)
        t.join();
    s->land_steps.clear();
    for (auto &d : s->held)
        msg_put(s, d.rsp);
    s->held.clear();
    xcomm_endp_shutdown(&s->ctx, &s->endp);
    for (xcomm_msg_t *m : s->spare)
        xcomm_msg_free(m);
    s->spare.clear();
    xcomm_endp_release(&s->endp, &s->ctx);
    xcomm_ctx_shutdown(&s->ctx);
    for (auto &f : s->files) {
        stop_landing(s, f.second);
        ::close(f.second.fd);
    }
    s->files.clear(); // their windows need the server's lock, gone before the files would go
    {
        std::lock_guard<std::mutex> g(s->release_mutex);
        s->release_stop = true;
        s->release_ready.notify_all();
    }
    s->releaser.join();
    delete s;
}

const dm_server_stats &dm_server_get_stats(const dm_server_t *s) {
    return s->stats;
}
