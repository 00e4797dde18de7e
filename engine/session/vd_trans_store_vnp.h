// The StoreVNP transaction: one BLOB stored on a server through the VNP3 deduplication protocol,
// from a remote store stream's bytes or from a source server replicating a BLOB it holds. When
// the sender knows the BLOB's tag it first asks whether the server has it, and then only
// references are counted. The server's half receives the blocklets into its pool.
#pragma once

#include "engine/vnp/vd_vnp.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_observe.h"
#include "utility/net/transact.h"

#include <cstdint>

struct vd_client_t;
struct vd_session_handle_t;
struct vd_settings_t;
struct vd_vnp_pool_t;

inline constexpr uint32_t VD_TRANS_STORE_VNP_HEAD = 0xD9AE0E32;
inline constexpr uint32_t VD_TRANS_STORE_VNP_TAIL = 0xE96E125A;
inline constexpr uint32_t VD_TRANS_STORE_VNP_HEAD_DEAD = 0x2651F1CD;
inline constexpr uint32_t VD_TRANS_STORE_VNP_TAIL_DEAD = 0x1691EDA5;

// Bit 0 of a replication's flags: the target counts no reference for the copy.
inline constexpr uint32_t VD_TRANS_STORE_VNP_SKIP_REFERENCE = 1;

// The channels of the request.
enum : uint16_t {
    VD_STORE_VNP_STATUS = 0,
    VD_STORE_VNP_TAG = 1,
    VD_STORE_VNP_PRESENT = 2,
    VD_STORE_VNP_MENU = 3,
    VD_STORE_VNP_ROUND = 4,
    VD_STORE_VNP_STORED_TAG = 5,
    VD_STORE_VNP_ERRORS = 6,
    VD_STORE_VNP_SKIP_COMPRESSION = 8,
    VD_STORE_VNP_COMPRESSED = 9,
    VD_STORE_VNP_UPDATE_REFERENCES = 10,
    VD_STORE_VNP_SKIP_FILTER = 11,
    VD_STORE_VNP_SKIP_COMPACTION = 12,
};

struct vd_trans_store_vnp_parameters_t {
    uint32_t version;    // differencing protocol; only VNP3 stores
    uint32_t compressed; // the sender sends blocklets as it holds them compressed
    uint8_t filter_type; // of the sender's parser; 1: no stream-format filtering
};

struct vd_trans_store_vnp_t {
    uint32_t head_guard;
    transact_t *transaction;
    const vd_settings_t *target_settings;
    uint32_t formats_equal;
    vd_vnp_t *vnp;
    uint32_t finish_pending;
    uint32_t closed;
    uint32_t compressed; // kept only where both pools hold blocklets alike
    zr_log_t *log;
    uint32_t tail_guard;
};

void vd_trans_store_vnp_check(const vd_trans_store_vnp_t *store);

// For a remote store stream on the client's connection: no tag, no local settings.
zr_errstack_t *vd_trans_store_vnp_open(uint32_t version, vd_client_t *client, uint16_t shift,
                                       bool skip_compression, bool skip_compaction,
                                       uint8_t filter_type, zr_observe_t *observe, zr_log_t *log,
                                       vd_trans_store_vnp_t **store);
zr_errstack_t *vd_trans_store_vnp_create(const vd_trans_store_vnp_parameters_t *parameters,
                                         transact_t *transaction,
                                         const vd_settings_t *target_settings,
                                         const vd_settings_t *local_settings, uint16_t shift,
                                         zr_observe_t *observe, zr_log_t *log,
                                         vd_trans_store_vnp_t **store);
// The opening exchange. A tag comes with present (and the BLOB's length and source session
// for a replication's observations); link_compression 0 is none.
zr_errstack_t *vd_trans_store_vnp_client_open(vd_trans_store_vnp_t *store,
                                              uint32_t link_compression, const uint8_t *tag,
                                              uint64_t blob_length, uint32_t flags,
                                              bool skip_compression, bool skip_filter,
                                              bool skip_compaction, zr_observe_t *observe,
                                              bool *present);
zr_errstack_t *vd_trans_store_vnp_write(vd_trans_store_vnp_t *store, const void *data,
                                        uint32_t length);
// tag: the target's tag length of bytes, or NULL.
zr_errstack_t *vd_trans_store_vnp_finish(vd_trans_store_vnp_t *store, uint8_t *tag);
zr_errstack_t *vd_trans_store_vnp_cancel(vd_trans_store_vnp_t *store);
bool vd_trans_store_vnp_is_closed(const vd_trans_store_vnp_t *store);
void vd_trans_store_vnp_destroy(vd_trans_store_vnp_t *store);

// Replication of one BLOB of the source session's pool to the server on the transaction, whose
// settings are target_settings; out_tag receives the target's tag (its tag length of bytes).
zr_errstack_t *vd_trans_store_vnp_replicate(const vd_trans_store_vnp_parameters_t *parameters,
                                            zr_log_t *log, vd_session_handle_t *session,
                                            vd_client_t *client, bool skip_compression,
                                            bool skip_compaction, uint32_t flags,
                                            const uint8_t *tag, uint8_t *out_tag,
                                            zr_observe_t *observe);
zr_errstack_t *vd_trans_store_vnp_replicate_over(
    const vd_vnp_pool_t *calls, const vd_trans_store_vnp_parameters_t *parameters, zr_log_t *log,
    vd_session_handle_t *session, transact_t *transaction, const vd_settings_t *target_settings,
    uint32_t link_compression, bool skip_compression, bool skip_compaction, uint32_t flags,
    const uint8_t *tag, uint8_t *out_tag, zr_observe_t *observe);

// The server's half on the session's pool: 0, or 2 when the connection is to be dropped.
int vd_trans_store_vnp_server(transact_t *transaction, zr_log_t *log, vd_session_handle_t *session,
                              uint32_t link_compression, uint32_t version, zr_observe_t *observe);
int vd_trans_store_vnp_server_with(const vd_vnp_pool_t *calls, transact_t *transaction,
                                   zr_log_t *log, vd_session_handle_t *session,
                                   uint32_t link_compression, uint32_t version,
                                   zr_observe_t *observe);
