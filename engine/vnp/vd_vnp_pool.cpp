#include "engine/vnp/vd_vnp_pool.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_index.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_transaction.h"
#include "engine/streams/vd_handle_query.h"
#include "engine/streams/vd_handle_store_parsed.h"
#include "engine/streams/vd_handle_stream.h"
#include "engine/streams/vd_retrieve_parsed.h"

namespace {

zr_errstack_t *start_operation(vd_session_handle_t *session, zr_log_t *log) {
    return vd_session_handle_start_operation(session, log, log, VD_ACCESS_SHARED_READ,
                                             VD_OPERATION_ORDINARY, false);
}

// The handle retrieve stream of a local session, read unbuffered and not colocated: a
// re-parsing replication reads the stored BLOB's bytes through it in its own buffer.
zr_errstack_t *retrieve_stream_create(vd_session_handle_t *session, zr_log_t *log,
                                      const vd_blob_tag_t *tag, zr_observe_t *observe,
                                      vd_handle_retrieve_stream_t **stream) {
    return vd_handle_retrieve_stream_create(session, log, vd_blob_tag_get_data(tag),
                                            vd_blob_tag_get_width(tag), false, false, observe,
                                            stream);
}
zr_errstack_t *retrieve_stream_read(vd_handle_retrieve_stream_t *stream, zr_log_t *log,
                                    uint8_t *buffer, uint32_t size, uint32_t *count) {
    return vd_handle_retrieve_stream_read(stream, log, buffer, size, count);
}
zr_errstack_t *retrieve_stream_destroy(vd_handle_retrieve_stream_t *stream) {
    return vd_handle_retrieve_stream_destroy(stream, nullptr);
}

// A receiving server's parsed store on a local session. The BLOB always holds a reference of
// its own: a BLOB of none would leave its new blocklets unreferenced, free for compaction.
zr_errstack_t *store_parsed_create(vd_session_handle_t *session,
                                   const vd_vnp_store_options_t *options, zr_log_t *log,
                                   vd_handle_store_parsed_t **store) {
    const vd_store_parsed_options_t parsed{options->check_data,
                                           options->delete_on_cancel,
                                           options->skip_compression,
                                           options->skip_deduplication,
                                           options->skip_filter,
                                           1,
                                           1};
    return vd_handle_store_parsed_create(session, &parsed, log, store);
}
zr_errstack_t *store_parsed_finish(vd_handle_store_parsed_t *store, zr_log_t *log, uint8_t *tag) {
    return vd_handle_store_parsed_finish(store, log, tag);
}
void store_parsed_destroy(vd_handle_store_parsed_t *store, zr_log_t *log) {
    vd_handle_store_parsed_destroy(store, log);
}
// The data store matches the pool's corrupt copy, repairs it in place from the data and
// references it; a copy that cannot be repaired leaves the blocklet stored anew. Either way the
// BLOB names sound data.
zr_errstack_t *store_replacement(vd_handle_store_parsed_t *store, zr_log_t *log,
                                 const vd_parsed_blocklet_t *blocklet) {
    return vd_handle_store_parsed_data(store, log, blocklet);
}

vd_cluster_view_t *cluster_view(vd_session_handle_t *session) {
    return vd_transaction_get_cluster_view(vd_session_handle_get_transaction(session));
}
int64_t find_blocklet(const vd_cluster_t *cluster, const uint8_t *hash) {
    return vd_cluster_find_blocklet(cluster, hash);
}
uint32_t blocklet_flags(const vd_cluster_t *cluster, uint32_t index) {
    return vd_cluster_blocklets_get_flags(vd_cluster_get_blocklets(cluster), index);
}

// The pool's blocklet matchers. A collided blocklet, or one of another length under the hash,
// is refused: the pool holds the hash, but a match by hash alone could name the wrong bytes.

bool match_in_cluster(zr_log_t *log, vd_statistics_t *statistics, vd_cluster_t *cluster,
                      uint32_t index, const uint8_t *hash, uint32_t length, uint32_t width,
                      uint32_t copy_mode, uint32_t accept_corrupt, bool *refused) {
    uint32_t collided = 0;
    const bool matched =
        vd_blocklet_matcher_match_in_cluster(log, statistics, cluster, index, hash, length, width,
                                             copy_mode, accept_corrupt, &collided) != 0;
    *refused = collided != 0;
    return matched && !*refused;
}
zr_errstack_t *find_in_view(vd_vollerand_t *pool, vd_cluster_view_t *view, zr_log_t *log,
                            zr_array_t *candidates, const uint8_t *hash, uint32_t length,
                            uint32_t accept_corrupt, bool *matched, vd_cluster_t **cluster,
                            uint32_t *index, bool *refused) {
    uint32_t found = 0, collided = 0;
    int64_t at = -1;
    zr_errstack_t *e = vd_blocklet_matcher_find_in_view(
        vd_vollerand_get_statistics(pool), view, log, nullptr, candidates, hash,
        vd_vollerand_get_blocklet_hash_length(pool), length, accept_corrupt, &found, cluster, &at,
        &collided);
    *refused = collided != 0;
    *matched = e == nullptr && found != 0 && at >= 0 && !*refused;
    *index = at >= 0 ? uint32_t(at) : 0;
    return e;
}
zr_errstack_t *find_in_index(vd_vollerand_t *pool, vd_cluster_view_t *view, zr_log_t *log,
                             const uint8_t *hash, uint32_t length, uint32_t accept_corrupt,
                             vd_cycle_lock_t *lock, vd_cluster_t **cluster, uint32_t *index,
                             bool *refused) {
    uint32_t collided = 0;
    int64_t at = -1;
    vd_cluster_t *held = nullptr;
    zr_errstack_t *e = vd_blocklet_matcher_find_in_index(
        vd_vollerand_get_index(pool), vd_vollerand_get_statistics(pool), view, log, nullptr, hash,
        vd_vollerand_get_blocklet_hash_length(pool), length, accept_corrupt, lock, &held, &at,
        &collided);
    // Whatever the matcher still holds without a match goes back; a refused match is the
    // caller's to give back.
    if (held != nullptr && at < 0) {
        e = zr_errstack_keep_first(e, vd_cluster_view_checkin(view, held));
        held = nullptr;
    }
    *cluster = held;
    *refused = collided != 0;
    *index = at >= 0 ? uint32_t(at) : 0;
    return e;
}

// A retrieve job: the parsed retrieve's read of the records' data into the memory, started now
// and waited for by its number. The number is the read's own record, which the wait frees; a
// read with nothing to do (no records) is job 0 and waits for nothing. The data arrives as
// stored: the pool's retrieve compresses nothing again, so the compress parameters do not
// apply (a compressed blocklet stays compressed, as the records say).
zr_errstack_t *start_job(vd_retrieve_parsed_t *retrieve, uint8_t *memory, uint64_t size,
                         zr_array_t *records, uint64_t, uint64_t *job) {
    *job = 0;
    auto *read = new vd_retrieve_parsed_job_t{};
    zr_errstack_t *e = vd_retrieve_parsed_read_blocklet_data(retrieve, memory, size, records,
                                                             retrieve->group_key, read);
    if (e != nullptr || read->job == 0) {
        delete read;
        return e;
    }
    *job = reinterpret_cast<uintptr_t>(read);
    return nullptr;
}
zr_errstack_t *wait_job(vd_retrieve_parsed_t *retrieve, uint64_t job, zr_log_t *log,
                        uint32_t *count) {
    *count = 0;
    if (job == 0)
        return nullptr;
    auto *read = reinterpret_cast<vd_retrieve_parsed_job_t *>(uintptr_t(job));
    zr_errstack_t *e = vd_retrieve_parsed_wait_read(retrieve, read, log, count);
    delete read;
    return e;
}
void lock_cycle(vd_vollerand_t *pool, zr_log_t *log, const uint8_t *hash, vd_cycle_lock_t *lock) {
    vd_index_lock_cycle(vd_vollerand_get_index(pool), log, hash, lock);
}
void unlock_cycle(vd_vollerand_t *pool, zr_log_t *log, vd_cycle_lock_t *lock) {
    vd_index_unlock_cycle(vd_vollerand_get_index(pool), log, lock);
}

const vd_vnp_pool_t local_pool = {
    .session_handle_start_operation = start_operation,
    .session_handle_finish_operation = vd_session_handle_finish_operation,
    .session_handle_find_blob = vd_session_handle_find_blob,
    .blob_get_blob_references = vd_blob_get_blob_references,
    .blob_get_length = vd_blob_get_length,
    .blob_get_flags = vd_blob_get_flags,
    .blob_destroy = vd_blob_destroy,
    .session_handle_get_vollerand = vd_session_handle_get_vollerand,
    .vollerand_get_settings = vd_vollerand_get_settings,
    .vollerand_get_statistics = vd_vollerand_get_statistics,
    .vollerand_get_signature_function = vd_vollerand_get_signature_function,
    .vollerand_get_blocklet_hash_length = vd_vollerand_get_blocklet_hash_length,
    .vollerand_get_blob_tag_length = vd_vollerand_get_blob_tag_length,
    .store_parsed_query = vd_handle_store_parsed_query,
    .store_parsed_data = vd_handle_store_parsed_data,
    .store_parsed_store_replacement = store_replacement,
    .store_parsed_data_array = vd_handle_store_parsed_data_array,
    .store_parsed_data_cached_array = vd_handle_store_parsed_data_cached_array,
    .store_parsed_hash = vd_handle_store_parsed_hash,
    .store_parsed_flush = vd_handle_store_parsed_flush,
    .store_parsed_cancel = vd_handle_store_parsed_cancel,
    .store_parsed_has_ended = vd_handle_store_parsed_has_ended,
    .store_parsed_get_length = vd_handle_store_parsed_get_length,
    .store_parsed_get_blob = vd_handle_store_parsed_get_blob,
    .blob_next_sequence_tag = vd_blob_next_sequence_tag,
    .store_parsed_create = store_parsed_create,
    .store_parsed_finish = store_parsed_finish,
    .store_parsed_destroy = store_parsed_destroy,
    .store_parsed_increment_reference_count = vd_handle_store_parsed_increment_reference_count,
    .vollerand_get_log_blob_operations = vd_vollerand_get_log_blob_operations,
    .session_handle_get_cluster_view = cluster_view,
    .cluster_view_checkout = vd_cluster_view_checkout,
    .cluster_view_checkin = vd_cluster_view_checkin,
    .cluster_find_blocklet = find_blocklet,
    .cluster_get_number = vd_cluster_get_number,
    .cluster_get_blocklet_flags = blocklet_flags,
    .blocklet_matcher_match_in_cluster = match_in_cluster,
    .blocklet_matcher_find_in_view = find_in_view,
    .blocklet_matcher_find_in_index = find_in_index,
    .index_lock_cycle = lock_cycle,
    .index_unlock_cycle = unlock_cycle,
    .retrieve_parsed_create = vd_retrieve_parsed_create,
    .retrieve_parsed_get_blocklet_count = vd_retrieve_parsed_get_blocklet_count,
    .retrieve_parsed_next_blocklets = vd_retrieve_parsed_next_blocklets,
    .retrieve_parsed_seek = vd_retrieve_parsed_seek_blocklet,
    .retrieve_parsed_read_blocklets = vd_retrieve_parsed_read_blocklets,
    .retrieve_parsed_start_job = start_job,
    .retrieve_parsed_wait_job = wait_job,
    .retrieve_parsed_test_blob_flag = vd_retrieve_parsed_test_blob_flag,
    .retrieve_parsed_destroy = vd_retrieve_parsed_destroy,
    .retrieve_stream_create = retrieve_stream_create,
    .retrieve_stream_read = retrieve_stream_read,
    .retrieve_stream_at_end = vd_handle_retrieve_stream_at_end,
    .retrieve_stream_test_blob_flag = vd_handle_retrieve_stream_test_blob_flag,
    .retrieve_stream_destroy = retrieve_stream_destroy,
};

} // namespace

const vd_vnp_pool_t *vd_vnp_pool_local() {
    return &local_pool;
}
