// The session-level face of a parsed store: created on a local session's engine transaction,
// each call checks the handle and forwards to the pool's parsed store. Remote sessions have no
// parsed store; their only call here is the reference increment by tag (vd_handle_query.h).
#pragma once

#include "engine/streams/vd_store_parsed.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_blob_blocklet_t;
struct vd_blob_t;
struct vd_parsed_blocklet_t;
struct vd_session_handle_t;

inline constexpr uint32_t VD_HANDLE_STORE_PARSED_HEAD = 0xD57478D0;
inline constexpr uint32_t VD_HANDLE_STORE_PARSED_TAIL = 0xC3019CC1;
inline constexpr uint32_t VD_HANDLE_STORE_PARSED_HEAD_DEAD = 0x2A8B872F;
inline constexpr uint32_t VD_HANDLE_STORE_PARSED_TAIL_DEAD = 0x3CFE633E;

struct vd_handle_store_parsed_t {
    uint32_t mag1;
    vd_session_handle_t *session; // not owned
    vd_store_parsed_t *store;     // owned
    uint32_t mag2;
};

void vd_handle_store_parsed_check(const vd_handle_store_parsed_t *handle);
// Code 7 on a session that is not local; a store that cannot be made is not handed out.
zr_errstack_t *vd_handle_store_parsed_create(vd_session_handle_t *session,
                                             const vd_store_parsed_options_t *options,
                                             zr_log_t *log, vd_handle_store_parsed_t **out);
vd_session_handle_t *vd_handle_store_parsed_get_session_handle(vd_handle_store_parsed_t *handle);

zr_errstack_t *vd_handle_store_parsed_query(vd_handle_store_parsed_t *store, zr_log_t *log,
                                            const vd_parsed_blocklet_t *blocklet, bool *present,
                                            uint32_t *cluster);
zr_errstack_t *vd_handle_store_parsed_data(vd_handle_store_parsed_t *store, zr_log_t *log,
                                           const vd_parsed_blocklet_t *blocklet);
zr_errstack_t *vd_handle_store_parsed_data_cached(vd_handle_store_parsed_t *store, zr_log_t *log,
                                                  const vd_parsed_blocklet_t *blocklet);
// Arrays of vd_parsed_blocklet_t with data, never empty: looking for duplicates first, or (the
// cached form) searching only what the pool holds in memory and storing the rest as new.
zr_errstack_t *vd_handle_store_parsed_data_array(vd_handle_store_parsed_t *store, zr_log_t *log,
                                                 const zr_array_t *blocklets);
zr_errstack_t *vd_handle_store_parsed_data_cached_array(vd_handle_store_parsed_t *store,
                                                        zr_log_t *log, const zr_array_t *blocklets);
// stored is false when the pool does not hold the blocklet. A blocklet flagged collided (a
// peer's menu may say so) is refused with code 8, and a store that checks data with code 7.
zr_errstack_t *vd_handle_store_parsed_hash(vd_handle_store_parsed_t *store, zr_log_t *log,
                                           const vd_parsed_blocklet_t *blocklet,
                                           uint32_t cluster_hint, bool *stored);
zr_errstack_t *vd_handle_store_parsed_reference(vd_handle_store_parsed_t *store, zr_log_t *log,
                                                const vd_parsed_blocklet_t *blocklet,
                                                uint32_t cluster, bool accept_corrupt,
                                                bool *corrupt);
void vd_handle_store_parsed_set_offset(vd_handle_store_parsed_t *store, zr_log_t *log,
                                       uint64_t offset);
uint64_t vd_handle_store_parsed_get_offset(vd_handle_store_parsed_t *store);
zr_errstack_t *vd_handle_store_parsed_flush(vd_handle_store_parsed_t *store, zr_log_t *log);
bool vd_handle_store_parsed_find_hole(vd_handle_store_parsed_t *store, uint64_t offset,
                                      uint64_t *start, uint64_t *length);
zr_errstack_t *vd_handle_store_parsed_get_blocklet_at_offset(vd_handle_store_parsed_t *store,
                                                             zr_log_t *log, uint64_t offset,
                                                             uint64_t ordinal, bool *found,
                                                             bool *more,
                                                             vd_blob_blocklet_t *blocklet);
uint64_t vd_handle_store_parsed_get_blocklet_count(vd_handle_store_parsed_t *store);
vd_blob_t *vd_handle_store_parsed_get_blob(vd_handle_store_parsed_t *store);
void vd_handle_store_parsed_set_blob_flag(vd_handle_store_parsed_t *store, zr_log_t *log,
                                          uint32_t flag, bool value);
uint64_t vd_handle_store_parsed_get_length(vd_handle_store_parsed_t *store);
uint32_t vd_handle_store_parsed_get_blob_flags(vd_handle_store_parsed_t *store);
// tag: the pool's tag width.
zr_errstack_t *vd_handle_store_parsed_finish(vd_handle_store_parsed_t *store, zr_log_t *log,
                                             const uint8_t *tag);
zr_errstack_t *vd_handle_store_parsed_cancel(vd_handle_store_parsed_t *store, zr_log_t *log);
void vd_handle_store_parsed_get_operation_statistics(vd_handle_store_parsed_t *store,
                                                     vd_operation_statistics_t *out);
bool vd_handle_store_parsed_has_ended(vd_handle_store_parsed_t *store);
// Destroys the store with the handle; the session stays.
void vd_handle_store_parsed_destroy(vd_handle_store_parsed_t *store, zr_log_t *log);
