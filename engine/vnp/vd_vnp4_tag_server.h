// The target's answers to a VNP4 replication's tag requests: whether it already holds the BLOB
// (then it counts one more reference when asked, and no data need cross), and an empty BLOB
// stored at once under its tag.
#pragma once

#include "engine/blob/vd_blob_tag.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"
#include "utility/net/transact.h"

#include <cstdint>

struct vd_session_handle_t;
struct vd_vnp_pool_t;

// Serves every tag request waiting on the channel. *matched counts the BLOBs answered as held,
// *source_corrupt is the last request's flag and tag_text (VD_BLOB_TAG_TEXT_SIZE bytes) its tag.
zr_errstack_t *vd_vnp4_tag_server_run(vd_session_handle_t *session, transact_t *transaction,
                                      uint16_t channel, zr_log_t *log, uint32_t protocol_version,
                                      uint32_t *matched, bool *source_corrupt, char *tag_text,
                                      zr_observe_t *observe);
zr_errstack_t *vd_vnp4_tag_server_run_with(const vd_vnp_pool_t *calls, vd_session_handle_t *session,
                                           transact_t *transaction, uint16_t channel, zr_log_t *log,
                                           uint32_t protocol_version, uint32_t *matched,
                                           bool *source_corrupt, char *tag_text,
                                           zr_observe_t *observe);

// A BLOB of no bytes under the tag, with one reference.
zr_errstack_t *vd_vnp4_tag_server_store_empty_blob(const vd_vnp_pool_t *calls,
                                                   vd_session_handle_t *session,
                                                   const vd_blob_tag_t *tag, zr_log_t *log);
