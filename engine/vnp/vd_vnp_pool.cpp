#include "engine/vnp/vd_vnp_pool.h"

#include "engine/blob/vd_blob.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_session_handle.h"
#include "engine/streams/vd_handle_store_parsed.h"
#include "engine/streams/vd_retrieve_parsed.h"

namespace {

zr_errstack_t *start_operation(vd_session_handle_t *session, zr_log_t *log) {
    return vd_session_handle_start_operation(session, log, log, VD_ACCESS_SHARED_READ,
                                             VD_OPERATION_ORDINARY, false);
}

const vd_vnp_pool_t local_pool = {
    start_operation,
    vd_session_handle_finish_operation,
    vd_session_handle_find_blob,
    vd_blob_get_blob_references,
    vd_blob_get_length,
    vd_blob_get_flags,
    vd_blob_destroy,
    vd_handle_store_parsed_query_presence,
    vd_handle_store_parsed_store_data,
    vd_handle_store_parsed_store_replacement,
    vd_handle_store_parsed_store_by_hash,
    vd_handle_store_parsed_get_length,
    vd_retrieve_parsed_create,
    vd_retrieve_parsed_get_blocklet_count,
    vd_retrieve_parsed_next_blocklets,
    vd_retrieve_parsed_seek,
    vd_retrieve_parsed_read_blocklets,
    vd_retrieve_parsed_test_blob_flag,
    vd_retrieve_parsed_destroy,
};

} // namespace

const vd_vnp_pool_t *vd_vnp_pool_local() {
    return &local_pool;
}
