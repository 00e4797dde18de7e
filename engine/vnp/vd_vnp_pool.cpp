#include "engine/vnp/vd_vnp_pool.h"

#include "engine/blob/vd_blob.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_session_handle.h"
#include "engine/streams/vd_handle_query.h"
#include "engine/streams/vd_handle_store_parsed.h"
#include "engine/streams/vd_retrieve_parsed.h"

namespace {

zr_errstack_t *start_operation(vd_session_handle_t *session, zr_log_t *log) {
    return vd_session_handle_start_operation(session, log, log, VD_ACCESS_SHARED_READ,
                                             VD_OPERATION_ORDINARY, false);
}

// The handle retrieve stream is not part of the pool yet: a re-parsing replication cannot read
// a stored BLOB's bytes, and says so.
zr_errstack_t *retrieve_stream_create(vd_session_handle_t *, zr_log_t *, const vd_blob_tag_t *,
                                      zr_observe_t *, vd_handle_retrieve_stream_t **stream) {
    *stream = nullptr;
    return zr_errstack_create(7, "Vollerand feature is not supported.");
}
zr_errstack_t *retrieve_stream_read(vd_handle_retrieve_stream_t *, zr_log_t *, uint8_t *, uint32_t,
                                    uint32_t *count) {
    *count = 0;
    return zr_errstack_create(7, "Vollerand feature is not supported.");
}
bool retrieve_stream_at_end(vd_handle_retrieve_stream_t *) {
    return true;
}
bool retrieve_stream_test_blob_flag(vd_handle_retrieve_stream_t *, uint32_t) {
    return false;
}
zr_errstack_t *retrieve_stream_destroy(vd_handle_retrieve_stream_t *) {
    return nullptr;
}

// Nor is opening a parsed store on a local session: a receiving server refuses the transfer.
zr_errstack_t *store_parsed_create(vd_session_handle_t *, const vd_vnp_store_options_t *,
                                   zr_log_t *, vd_handle_store_parsed_t **store) {
    *store = nullptr;
    return zr_errstack_create(7, "Vollerand feature is not supported.");
}
zr_errstack_t *store_parsed_finish(vd_handle_store_parsed_t *, zr_log_t *, uint8_t *) {
    return zr_errstack_create(7, "Vollerand feature is not supported.");
}
void store_parsed_destroy(vd_handle_store_parsed_t *, zr_log_t *) {}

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
    .retrieve_parsed_create = vd_retrieve_parsed_create,
    .retrieve_parsed_get_blocklet_count = vd_retrieve_parsed_get_blocklet_count,
    .retrieve_parsed_next_blocklets = vd_retrieve_parsed_next_blocklets,
    .retrieve_parsed_seek = vd_retrieve_parsed_seek,
    .retrieve_parsed_read_blocklets = vd_retrieve_parsed_read_blocklets,
    .retrieve_parsed_test_blob_flag = vd_retrieve_parsed_test_blob_flag,
    .retrieve_parsed_destroy = vd_retrieve_parsed_destroy,
    .retrieve_stream_create = retrieve_stream_create,
    .retrieve_stream_read = retrieve_stream_read,
    .retrieve_stream_at_end = retrieve_stream_at_end,
    .retrieve_stream_test_blob_flag = retrieve_stream_test_blob_flag,
    .retrieve_stream_destroy = retrieve_stream_destroy,
};

} // namespace

const vd_vnp_pool_t *vd_vnp_pool_local() {
    return &local_pool;
}
