// The handle-level questions about stored BLOBs and the reference increment: on a remote session
// the QueryBLOBLength, QueryBLOB and StoreParsedTag transactions, on a local one the pool's own
// answers, which the pool's streams register.
#pragma once

#include "engine/session/vd_trans_data.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_session_handle_t;

// Exists and length; a server without the length query is asked QueryBLOB, and a reference
// count other than 0 means the BLOB exists.
zr_errstack_t *vd_handle_query_blob(vd_session_handle_t *session, zr_log_t *log, const void *tag,
                                    uint32_t tag_length, uint32_t *exists, uint64_t *length);
// The BLOB reference count (remotely with the length the QueryBLOB answer carries).
zr_errstack_t *vd_handle_query_blob_references(vd_session_handle_t *session, zr_log_t *log,
                                               const void *tag, uint32_t tag_length,
                                               uint32_t *references, uint64_t *length);
zr_errstack_t *vd_handle_query_blob_full(vd_session_handle_t *session, zr_log_t *log,
                                         const void *tag, uint32_t tag_length,
                                         vd_blob_query_t *query);
// count more references to the stored BLOB; the statistics are filled where the store counts.
zr_errstack_t *vd_handle_store_parsed_increment_reference_count(
    vd_session_handle_t *session, zr_log_t *log, const void *tag, uint32_t tag_length,
    uint32_t count, bool accept_corrupt, bool log_each, bool defer_flush,
    vd_operation_statistics_t *statistics);

// The answers of a local session. Without a registration a local session answers code 7
// "Vollerand feature is not supported.".
struct vd_handle_local_queries_t {
    zr_errstack_t *(*query_blob)(vd_session_handle_t *session, zr_log_t *log, const void *tag,
                                 uint32_t tag_length, uint32_t *exists, uint64_t *length);
    zr_errstack_t *(*query_blob_full)(vd_session_handle_t *session, zr_log_t *log, const void *tag,
                                      uint32_t tag_length, vd_blob_query_t *query);
    zr_errstack_t *(*increment_reference_count)(vd_session_handle_t *session, zr_log_t *log,
                                                const void *tag, uint32_t tag_length,
                                                uint32_t count, bool accept_corrupt, bool log_each,
                                                bool defer_flush,
                                                vd_operation_statistics_t *statistics);
};
// Gives the previous registration back (NULL: none).
const vd_handle_local_queries_t *vd_handle_set_local_queries(const vd_handle_local_queries_t *q);
