// The short data transactions of a session, client and server halves: QueryBLOB (reference
// count, length and per-copy values of a BLOB named by its tag), QueryBLOBLength (exists and
// length) and StoreParsedTag (more references to a BLOB the server already holds).
#pragma once

#include "engine/settings/vd_operation_statistics.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/net/transact.h"

#include <cstdint>

struct vd_client_t;
struct vd_session_handle_t;

// The values of QueryBLOB: the flags and the three per-copy header statistics come from the
// BLOB tree's query; an older server that sends none leaves them 0.
struct vd_blob_query_t {
    uint32_t references;
    uint64_t length;
    uint32_t flags;
    uint32_t statistics[3];
};

// Clients. The out values are 0 unless the query succeeded.
zr_errstack_t *vd_trans_query_blob(transact_t *transaction, const void *tag, uint32_t tag_length,
                                   vd_blob_query_t *query);
zr_errstack_t *vd_trans_query_blob_length(transact_t *transaction, const void *tag,
                                          uint32_t tag_length, uint32_t *exists, uint64_t *length);
// The statistics are valid only when the server offers its operation statistics and sent them.
zr_errstack_t *vd_trans_store_parsed_tag(vd_client_t *client, const void *tag, uint32_t tag_length,
                                         uint32_t count, bool accept_corrupt,
                                         vd_operation_statistics_t *statistics);

// Servers, on the connection's session. The queries answer through the transaction; a
// malformed StoreParsedTag gives 2 (no status is sent), else 0.
void vd_trans_query_blob_serve(transact_t *transaction, zr_log_t *log,
                               vd_session_handle_t *session);
void vd_trans_query_blob_length_serve(transact_t *transaction, zr_log_t *log,
                                      vd_session_handle_t *session);
int vd_trans_store_parsed_tag_server(transact_t *transaction, zr_log_t *log,
                                     vd_session_handle_t *session);
