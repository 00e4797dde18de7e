// Replication between servers: the log lines a replication writes on either side, the line a
// failed one adds to its error, and the source server's half of a replicate request (it connects
// to a target it is configured for and sends it one of its BLOBs, with StoreVNP or by VNP4).
#pragma once

#include "engine/settings/vd_config.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_rope.h"
#include "utility/net/transact.h"
#include "utility/net/zr_sml.h"

#include <cstdint>

struct vd_session_handle_t;
struct vd_settings_t;
struct vd_vnp_pool_t;
struct vd_vollerand_t;

// The name a requester sends the replicate request under.
inline constexpr const char *VD_TRANS_REPLICATE_NAME = "ReplicateBLOB";

// Adds "Failed to replicate BLOB %s." (or "Failed to replicate." without a tag text).
void vd_trans_replicate_failure_line(const char *tag_text, zr_errstack_t *error);
// The same with the tag's bytes as hexadecimal text.
void vd_trans_replicate_failure_line_bytes(const void *tag, uint32_t tag_length,
                                           zr_errstack_t *error);

// One replication line at Information, when the pool logs its BLOB operations: "Replicated new",
// "Replicated skip reference" or "Replicated matching", the tag, "from" or "to" and the peer of
// the connection; a second tag (the target's, in second_length bytes) that differs from the
// first is written before the peer.
void vd_trans_replicate_log(const vd_vnp_pool_t *calls, vd_vollerand_t *pool, zr_log_t *log,
                            transact_t *transaction, bool from, bool skip_reference, bool is_new,
                            const uint8_t *tag, const uint8_t *second_tag, uint32_t second_length);

// The names the VNP4 server uses for the same two calls.
inline void vd_trans_log_replicate(const vd_vnp_pool_t *calls, vd_vollerand_t *pool, zr_log_t *log,
                                   transact_t *transaction, bool from, bool skip_reference,
                                   bool is_new, const uint8_t *tag, const uint8_t *second_tag,
                                   uint32_t second_length) {
    vd_trans_replicate_log(calls, pool, log, transaction, from, skip_reference, is_new, tag,
                           second_tag, second_length);
}
inline void vd_trans_add_replicate_failure(const void *tag, uint32_t tag_length,
                                           zr_errstack_t *error) {
    vd_trans_replicate_failure_line_bytes(tag, tag_length, error);
}

// The check of a target before anything connects to it: its host must resolve (8), it may not
// be the source's own pool (7; an unknown virtual server on this server 10026), and it must be a
// target the source virtual server's configuration lists (10024).
zr_errstack_t *vd_trans_replicate_check_target(transact_t *transaction,
                                               const vd_config_virtual_server_t *source,
                                               const vd_config_t *config, const char *target_id,
                                               const char *host, uint32_t port);

// The configured target of the source virtual server with this host, port and virtual server,
// or NULL.
const vd_config_replication_target_t *
vd_trans_replicate_find_target(const vd_config_virtual_server_t *source, const char *target_id,
                               const char *host, uint32_t port);

// Connects to the target with its configured credential, replicates the BLOB (by VNP4 when the
// connection agreed VNP4, else with StoreVNP) and ends the connection. out_tag receives the
// target's tag (its tag length, at most 32 bytes; *out_length says how many).
zr_errstack_t *vd_trans_replicate_to_target(const vd_vnp_pool_t *calls,
                                            vd_session_handle_t *session, zr_sml_t *sml,
                                            zr_log_t *log, const uint8_t *tag, uint32_t tag_length,
                                            uint8_t *out_tag, uint32_t *out_length,
                                            const vd_config_replication_target_t *target,
                                            uint32_t protocol, bool skip_compaction,
                                            zr_observe_t *observe);

// The source server's half: 0, or 2 after an unsupported protocol, a missing port or a request
// that arrived on a connection whose parcels are not enciphered.
int vd_trans_replicate_server(transact_t *transaction, zr_sml_t *sml, zr_log_t *log,
                              vd_session_handle_t *session,
                              const vd_config_virtual_server_t *source, const vd_config_t *config);
int vd_trans_replicate_server_with(const vd_vnp_pool_t *calls, transact_t *transaction,
                                   zr_sml_t *sml, zr_log_t *log, vd_session_handle_t *session,
                                   const vd_config_virtual_server_t *source,
                                   const vd_config_t *config);
