// The handle-level streams in memory: the table a local session's streams go to while an
// instance lives.
#include "tests/support/stream_pool/memory_streams.h"

#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/streams/vd_handle_query.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace korvane_test {

namespace {

// Serves store and retrieve calls from a map of BLOBs, through two tables of functions that the
// constructor registers and the destructor takes back. The functions get no pointer to the
// instance, so they reach its BLOBs and switches through this one, which has to be set while the
// tables are registered. Creating a stream hands out a heap object as an opaque pointer; the later
// calls cast it back, and the destroy call deletes it. A retrieve works on its own copy of a BLOB,
// and a store reaches the map only when it is finished.
memory_streams *current = nullptr;

// What the memory buffers of one stream's requests may hold at once, as a pool's retrieve
// stream limits them.
constexpr uint32_t MEMORY_LIMIT = 16u << 20;
// What one store may hold: a write past it fails as a store that is out of room does. A client
// may seek a store to 4 GiB before it writes, which a pool's file holds as a hole and memory
// would have to hold whole.
constexpr uint64_t STORE_LIMIT = uint64_t(64) << 20;

// The state of one retrieve stream. done holds issued requests that wait has not handed out yet,
// oldest first; next is the number the next request gets, starting at 1.
struct retrieve {
    std::string data;
    uint64_t pos = 0;
    uint64_t next = 1;
    std::vector<vd_retrieve_stream_request_t *> done;
    uint32_t used = 0; // by memory buffers
};
// The state of one store stream. Finishing and cancelling both set ended, but only finishing files
// data in the map.
struct store {
    std::string data;
    uint64_t pos = 0;
    bool ended = false;
};
// The opaque pointer says nothing of its type: this cast is for what retrieve_create made, the one
// below it for what store_create made.
retrieve *r(void *s) {
    return static_cast<retrieve *>(s);
}
store *w(void *s) {
    return static_cast<store *>(s);
}

// The bytes are copied into the stream, so a test may change or erase the BLOB while it is being
// read. An unknown tag is error 5 and leaves *out unset.
zr_errstack_t *retrieve_create(vd_session_handle_t *, zr_log_t *, const uint8_t *tag, uint32_t n,
                               bool, zr_observe_t *, void **out) {
    auto it = current->blobs.find(std::string(reinterpret_cast<const char *>(tag), n));
    if (it == current->blobs.end())
        return zr_errstack_create(5, "BLOB is not in the vollerand.");
    *out = new retrieve{it->second};
    return nullptr;
}
uint64_t length(void *s) {
    return r(s)->data.size();
}
uint64_t tell(void *s) {
    return r(s)->pos;
}
// Reads at most what is left, which near the end is less than asked: with 10 bytes stored and pos
// 8, a read of 4 gives a count of 2. The inner min keeps the subtraction from wrapping when a seek
// went past the end; the count is then 0, with no error.
zr_errstack_t *read(void *s, zr_log_t *, void *buffer, uint32_t n, uint32_t *count) {
    retrieve *x = r(s);
    *count = uint32_t(std::min<uint64_t>(n, x->data.size() - std::min(x->pos, x->data.size())));
    if (*count != 0)
        std::memcpy(buffer, x->data.data() + x->pos, *count);
    x->pos += *count;
    return nullptr;
}
// Any offset is accepted, even past the end; reads there return nothing.
zr_errstack_t *seek(void *s, zr_log_t *, uint64_t offset) {
    r(s)->pos = offset;
    return nullptr;
}
// Only buffers in the stream's own memory count against MEMORY_LIMIT; shared ones are made from
// the client's access and key and are not charged.
zr_errstack_t *create_buffer(void *s, vd_server_access_t *access, uint32_t kind, uint32_t n,
                             uint32_t, uint32_t segment_kind, const zr_rope_t *key,
                             vd_stream_buffer_t **out) {
    if (kind == VD_STREAM_BUFFER_SHARED) {
        *out = vd_stream_buffer_create_shared(access, key, segment_kind, n);
        return nullptr;
    }
    retrieve *x = r(s);
    // Comparing with what is left avoids the overflow that used + n could have. With 12 MiB used,
    // 4 MiB are left and a request for 5 MiB is refused.
    if (n > MEMORY_LIMIT - x->used)
        return zr_errstack_create(10009,
                                  "Request would exceed the server's retrieve stream buffer memory "
                                  "limit. Limit %u, used %u, requested %u.",
                                  MEMORY_LIMIT, x->used, n);
    zr_errstack_t *e = vd_stream_buffer_create_owned(n, out);
    // Charged only once the buffer exists, so a failed creation uses up none of the limit.
    if (e == nullptr)
        x->used += n;
    return e;
}
void release_buffer(void *s, vd_stream_buffer_t *b, zr_log_t *log) {
    // The type and length have to be read before the buffer is destroyed. This returns what
    // create_buffer charged.
    if (vd_stream_buffer_get_type(b) == VD_STREAM_BUFFER_MEMORY)
        r(s)->used -= b->length;
    vd_stream_buffer_destroy(b, log);
}
// Completes each request on the spot and queues it for wait. The call itself succeeds even when a
// request fails, since that error travels with the request.
zr_errstack_t *issue(void *s, vd_retrieve_stream_request_t **requests, uint32_t n) {
    retrieve *x = r(s);
    for (uint32_t i = 0; i < n; i++) {
        vd_retrieve_stream_request_set_number(requests[i], x->next++);
        void *at = nullptr;
        vd_stream_buffer_t *b = vd_retrieve_stream_request_get_buffer(requests[i]);
        if (zr_errstack_t *e = vd_stream_buffer_get_data(b, &at)) {
            vd_retrieve_stream_request_set_error(requests[i], e);
        } else {
            uint64_t from = vd_retrieve_stream_request_get_offset(requests[i]);
            // A range past the end is cut short as in read: offset 6 and length 8 on 10 bytes give
            // 4, and offset 20 gives 0.
            uint32_t got = uint32_t(
                std::min<uint64_t>(vd_retrieve_stream_request_get_length(requests[i]),
                                   x->data.size() - std::min<uint64_t>(from, x->data.size())));
            if (got != 0)
                std::memcpy(at, x->data.data() + from, got);
            vd_retrieve_stream_request_set_bytes_read(requests[i], got);
        }
        // Failed requests are queued as well, so each one issued can be waited for.
        x->done.push_back(requests[i]);
    }
    return nullptr;
}
// Hands out requests in the order they were issued. The timeout is ignored: issue has already
// completed everything, so with an empty queue waiting could bring nothing and the timeout error
// comes at once.
zr_errstack_t *wait(void *s, uint32_t, zr_log_t *, vd_retrieve_stream_request_t **out) {
    retrieve *x = r(s);
    if (x->done.empty())
        return zr_errstack_create(10032, "Timeout occurred waiting for a retrieve stream request.");
    *out = x->done.front();
    x->done.erase(x->done.begin());
    return nullptr;
}
// By the time a request has a number to cancel, issue has completed it, so it stays in the queue
// for wait.
zr_errstack_t *cancel_request(void *, uint64_t) {
    return nullptr;
}
// Requests nobody waited for are still the stream's to free. The buffer goes first because it is
// reached through its request.
zr_errstack_t *retrieve_destroy(void *s, zr_log_t *log) {
    for (auto *q : r(s)->done) {
        vd_stream_buffer_destroy(vd_retrieve_stream_request_get_buffer(q), log);
        vd_retrieve_stream_request_destroy(q);
    }
    delete r(s);
    return nullptr;
}
zr_errstack_t *store_create(vd_session_handle_t *, zr_log_t *, const vd_store_format_t *,
                            const vd_store_options_t *, bool, zr_observe_t *, void **out) {
    *out = new store;
    return nullptr;
}
zr_errstack_t *write(void *s, zr_log_t *, const void *data, uint32_t n) {
    store *x = w(s);
    // The first test keeps the subtraction in the second from wrapping after a seek beyond the
    // limit. A write that ends exactly at the limit passes.
    if (x->pos > STORE_LIMIT || n > STORE_LIMIT - x->pos)
        return zr_errstack_create(28, "The store in memory has no room for %u bytes at %llu.", n,
                                  static_cast<unsigned long long>(x->pos));
    // Grows but never shrinks, so rewriting earlier bytes keeps the tail. A gap left by a seek is
    // filled with zeros: after 4 bytes, a seek to 10 and a write of 3, the store has 13 bytes and
    // 4 to 9 are zero.
    if (x->data.size() < x->pos + n)
        x->data.resize(x->pos + n);
    if (n != 0)
        std::memcpy(x->data.data() + x->pos, data, n);
    x->pos += n;
    return nullptr;
}
// Writes land in data at once, so this step has nothing left to do.
zr_errstack_t *nothing(void *, zr_log_t *) {
    return nullptr;
}
// Seeking neither grows the store nor fails; the limit is checked by the next write.
zr_errstack_t *store_seek(void *s, zr_log_t *, uint64_t offset) {
    w(s)->pos = offset;
    return nullptr;
}
uint64_t store_tell(void *s) {
    return w(s)->pos;
}
uint64_t store_length(void *s) {
    return w(s)->data.size();
}
// Copies a range of a stored BLOB into the store, cut at the BLOB's end: offset 90 and length 20
// of 100 bytes take 10.
zr_errstack_t *segment(void *s, zr_log_t *log, const uint8_t *tag, uint32_t n, bool,
                       uint64_t offset, uint64_t length, uint64_t *taken, uint32_t *corrupt) {
    const std::string &from = current->blobs[std::string(reinterpret_cast<const char *>(tag), n)];
    *taken = std::min<uint64_t>(length, from.size() - std::min<uint64_t>(offset, from.size()));
    *corrupt = current->segments_corrupt ? 1 : 0;
    // Going through write puts the bytes at the store's position, moves it on and applies the same
    // limit. *taken and *corrupt are already set if that fails.
    return write(s, log, from.data() + offset, uint32_t(*taken));
}
// Writes exactly width() bytes with no terminator, so the caller's buffer must hold that many. The
// tag follows the bytes held now and can change with later writes.
zr_errstack_t *store_tag(void *s, zr_log_t *, uint8_t *tag) {
    std::string t = current->tag_of(w(s)->data);
    std::memcpy(tag, t.data(), current->width());
    return nullptr;
}
// Files a copy of the bytes, replacing any BLOB already under that tag. Tags depend on length
// alone, so two different stores of equal length collide and the later one wins.
zr_errstack_t *store_finish(void *s, zr_log_t *log, uint8_t *tag) {
    store_tag(s, log, tag);
    current->blobs[current->tag_of(w(s)->data)] = w(s)->data;
    w(s)->ended = true;
    return nullptr;
}
zr_errstack_t *statistics(void *s, vd_operation_statistics_t *out) {
    if (current->statistics_fail)
        return zr_errstack_create(7, "Vollerand feature is not supported.");
    // Only the size comes from the store; the 2 and 1 are fixed values.
    vd_operation_statistics_set(out, w(s)->data.size(), 2, 1);
    return nullptr;
}
bool ended(void *s) {
    return w(s)->ended;
}
zr_errstack_t *store_cancel(void *s, zr_log_t *) {
    w(s)->ended = true;
    return nullptr;
}
zr_errstack_t *store_destroy(void *s, zr_log_t *) {
    delete w(s);
    return nullptr;
}
// The entries are matched by position. Several share a signature, such as length and tell, so
// swapping them would still compile and answer the wrong question.
const vd_handle_local_streams_t table{
    retrieve_create,  length,         tell,         read,         seek,
    create_buffer,    release_buffer, issue,        wait,         cancel_request,
    retrieve_destroy, store_create,   write,        nothing,      store_seek,
    store_tell,       store_length,   segment,      store_tag,    store_finish,
    statistics,       ended,          store_cancel, store_destroy};

// The questions about stored BLOBs, answered from the same BLOBs.
zr_errstack_t *query_length(vd_session_handle_t *, zr_log_t *, const void *tag, uint32_t n,
                            uint32_t *exists, uint64_t *length) {
    auto it = current->blobs.find(std::string(static_cast<const char *>(tag), n));
    *exists = it != current->blobs.end() ? 1 : 0;
    *length = it != current->blobs.end() ? it->second.size() : 0;
    return nullptr;
}
// For an unknown tag q is left as the caller filled it, and no error is returned.
zr_errstack_t *query_full(vd_session_handle_t *, zr_log_t *, const void *tag, uint32_t n,
                          vd_blob_query_t *q) {
    auto it = current->blobs.find(std::string(static_cast<const char *>(tag), n));
    if (it != current->blobs.end())
        *q = {1, it->second.size(), 0, {0, 0, 0}};
    return nullptr;
}
zr_errstack_t *no_increment(vd_session_handle_t *, zr_log_t *, const void *, uint32_t, uint32_t,
                            bool, bool, bool, vd_operation_statistics_t *) {
    return zr_errstack_create(7, "Vollerand feature is not supported.");
}
const vd_handle_local_queries_t queries{query_length, query_full, no_increment};

// For set-up and teardown steps that have no way to return an error: it prints the error and ends
// the process.
void must(zr_errstack_t *e) {
    if (e != nullptr) {
        zr_errstack_print(e);
        std::abort();
    }
}

} // namespace

memory_streams::memory_streams() {
    mkdir((dir_.path() + "/admin").c_str(), 0700);
    pool_ = vd_vollerand_create((dir_.path() + "/").c_str());
    handle_ = vd_handle_create(VD_HANDLE_LOCAL, nullptr, "pool");
    handle_->pool = pool_;
    must(vd_access_create(&pool_->access, pool_));
    vd_transaction_t *transaction = nullptr;
    must(vd_transaction_create(pool_, nullptr, &transaction));
    session_ = {
        VD_SESSION_HANDLE_HEAD, handle_, VD_SESSION_HANDLE_TYPE_LOCAL, transaction, nullptr, 0, 0,
        VD_SESSION_HANDLE_TAIL};
    // Asked only after session_ is filled in, since the width is read from the session. Tags used
    // as keys in blobs need this length to match those of stores.
    width_ = vd_session_handle_get_blob_tag_size(&session_);
    access_ = vd_server_access_create(nullptr);
    // Set before the tables are registered, because their functions use it without a check. The
    // tables registered before are kept for the destructor.
    current = this;
    before_ = vd_handle_set_local_streams(&table);
    queries_before_ = vd_handle_set_local_queries(&queries);
}

// Undoes the constructor, putting the former tables back before current is cleared, so that no
// registered function can meet a null instance.
memory_streams::~memory_streams() {
    vd_handle_set_local_streams(before_);
    vd_handle_set_local_queries(queries_before_);
    current = nullptr;
    vd_server_access_destroy(access_);
    must(vd_transaction_destroy(session_.transaction, nullptr));
    vd_access_destroy(pool_->access);
    // These two pointers are cleared so that the pool no longer refers to the destroyed access,
    // and the handle no longer to the pool, when each is destroyed.
    pool_->access = nullptr;
    handle_->pool = nullptr;
    vd_handle_destroy(handle_);
    vd_vollerand_destroy(pool_);
}

std::string memory_streams::tag_of(const std::string &data) const {
    // One letter repeated, chosen by the length modulo 26: no bytes give all 'a', and both 1 and
    // 27 bytes give all 'b'.
    return std::string(width_, char('a' + data.size() % 26));
}

} // namespace korvane_test
