// The BLOB questions of a local session, answered from the pool's BLOB tree as one operation on
// the session's engine transaction: exists and length, the full query, the reference count.
#pragma once

#include "engine/session/vd_trans_data.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_blob_tag_t;
struct vd_transaction_t;

// The out values are 0 unless the query succeeded.
zr_errstack_t *vd_query_blob_length(vd_transaction_t *transaction, zr_log_t *log,
                                    const vd_blob_tag_t *tag, uint32_t *exists, uint64_t *length);
zr_errstack_t *vd_query_blob(vd_transaction_t *transaction, zr_log_t *log, const vd_blob_tag_t *tag,
                             vd_blob_query_t *query);
zr_errstack_t *vd_query_blob_reference_count(vd_transaction_t *transaction, zr_log_t *log,
                                             const vd_blob_tag_t *tag, uint32_t *references);
