// The handle-level BLOB questions and the reference increment by session type: a remote
// session asks its server, a local one the answers its pool registered.
#include "engine/streams/vd_handle_query.h"

#include "engine/blob/vd_blob_tag.h"
#include "engine/session/vd_client.h"
#include "engine/session/vd_query_blob.h"
#include "engine/session/vd_session_handle.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/streams/vd_store_parsed.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

// Decides the local path of the query and increment functions below: while it holds a table, a
// local session's call goes to that table, and while it is null they work on the session's own
// transaction. A remote session is tested first and its calls go to the server whatever is
// registered.
std::atomic<const vd_handle_local_queries_t *> local_queries{nullptr};

bool remote(const vd_session_handle_t *s) {
    return vd_session_handle_get_type(s) == VD_SESSION_HANDLE_TYPE_REMOTE;
}

// Uses the client inside the handle, so it is called only after remote() has said yes; local paths
// take vd_session_handle_get_transaction instead.
transact_t *transaction_of(const vd_session_handle_t *s) {
    return vd_client_get_transaction(vd_session_handle_get_client(s));
}

// A local session's tag as the BLOB tree takes it; no tag is wider than the tree's.
struct local_tag {
    vd_blob_tag_t tag;
    local_tag(const void *bytes, uint32_t n) {
        // Callers refuse wider tags with too_wide before building one, so the width 0 is only a
        // guard that keeps an oversized n out of the tag.
        vd_blob_tag_initialise(&tag, bytes, n <= VD_BLOB_TAG_MAX_WIDTH ? n : 0);
    }
    ~local_tag() { vd_blob_tag_finalise(&tag); }
};

zr_errstack_t *too_wide(uint32_t n) {
    return zr_errstack_create(8, "A BLOB tag of %u bytes is wider than any pool's tags.", n);
}

} // namespace

// The swap is one atomic step, but only the pointer is kept: the table must outlive its
// registration and also the calls that loaded it before the swap.
const vd_handle_local_queries_t *vd_handle_set_local_queries(const vd_handle_local_queries_t *q) {
    return local_queries.exchange(q);
}

zr_errstack_t *vd_handle_query_blob(vd_session_handle_t *s, zr_log_t *log, const void *tag,
                                    uint32_t tag_length, uint32_t *exists, uint64_t *length) {
    *exists = 0;
    *length = 0;
    if (remote(s)) {
        if (vd_session_handle_has_feature(s, VD_SERVER_FEATURES_QUERY_BLOB_LENGTH))
            return vd_trans_query_blob_length(transaction_of(s), tag, tag_length, exists, length);
        // Fallback for a server without the length query: 3 references give exists 1 and 0 give
        // exists 0. On an error both outputs keep the 0 set at the top.
        vd_blob_query_t q{};
        zr_errstack_t *e = vd_trans_query_blob(transaction_of(s), tag, tag_length, &q);
        if (e == nullptr) {
            *exists = q.references != 0 ? 1 : 0;
            *length = q.length;
        }
        return e;
    }
    // Loaded once into q, so the test and the call use the same table even if another thread
    // changes the registration in between.
    if (const vd_handle_local_queries_t *q = local_queries.load())
        return q->query_blob(s, log, tag, tag_length, exists, length);
    if (tag_length > VD_BLOB_TAG_MAX_WIDTH)
        return too_wide(tag_length);
    local_tag t(tag, tag_length);
    return vd_query_blob_length(vd_session_handle_get_transaction(s), log, &t.tag, exists, length);
}

// Same three-way choice as vd_handle_query_blob. The query is cleared first, so a refusal for
// width leaves it all zero.
zr_errstack_t *vd_handle_query_blob_full(vd_session_handle_t *s, zr_log_t *log, const void *tag,
                                         uint32_t tag_length, vd_blob_query_t *query) {
    *query = {};
    if (remote(s))
        return vd_trans_query_blob(transaction_of(s), tag, tag_length, query);
    if (const vd_handle_local_queries_t *q = local_queries.load())
        return q->query_blob_full(s, log, tag, tag_length, query);
    if (tag_length > VD_BLOB_TAG_MAX_WIDTH)
        return too_wide(tag_length);
    local_tag t(tag, tag_length);
    return vd_query_blob(vd_session_handle_get_transaction(s), log, &t.tag, query);
}

zr_errstack_t *vd_handle_query_blob_references(vd_session_handle_t *s, zr_log_t *log,
                                               const void *tag, uint32_t tag_length,
                                               uint32_t *references, uint64_t *length) {
    *references = 0;
    *length = 0;
    // Both of these cases have a full query that yields count and length together, so the work is
    // left to vd_handle_query_blob_full.
    if (remote(s) || local_queries.load() != nullptr) {
        vd_blob_query_t q{};
        zr_errstack_t *e = vd_handle_query_blob_full(s, log, tag, tag_length, &q);
        *references = q.references;
        *length = q.length;
        return e;
    }
    if (tag_length > VD_BLOB_TAG_MAX_WIDTH)
        return too_wide(tag_length);
    // This query gives only the count, so length stays 0 here even for a BLOB that exists.
    local_tag t(tag, tag_length);
    return vd_query_blob_reference_count(vd_session_handle_get_transaction(s), log, &t.tag,
                                         references);
}

zr_errstack_t *vd_handle_store_parsed_increment_reference_count(
    vd_session_handle_t *s, zr_log_t *log, const void *tag, uint32_t tag_length, uint32_t count,
    bool accept_corrupt, bool log_each, bool defer_flush, vd_operation_statistics_t *statistics) {
    if (remote(s))
        return vd_trans_store_parsed_tag(vd_session_handle_get_client(s), tag, tag_length, count,
                                         accept_corrupt, statistics);
    if (const vd_handle_local_queries_t *q = local_queries.load())
        return q->increment_reference_count(s, log, tag, tag_length, count, accept_corrupt,
                                            log_each, defer_flush, statistics);
    // The pool's own tag width applies: a shorter tag is padded with zeros, never read past.
    vd_transaction_t *t = vd_session_handle_get_transaction(s);
    // The vector starts zeroed at the pool's width: with a width of 32 and a tag of 20 bytes, 20
    // are copied and the last 12 stay 0.
    std::vector<uint8_t> bytes(vd_vollerand_get_blob_tag_length(vd_transaction_get_vollerand(t)));
    std::memcpy(bytes.data(), tag, std::min<size_t>(tag_length, bytes.size()));
    return vd_store_parsed_increment_reference_count(t, log, bytes.data(), count, accept_corrupt,
                                                     log_each, defer_flush, statistics);
}
