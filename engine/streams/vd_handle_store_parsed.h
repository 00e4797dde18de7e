// The store of parsed blocklets into a local pool: presence by hash and length, blocklets stored
// with their data (one or an array, looking for duplicates or taking them as new), or by
// reference to a copy the pool holds; the store's open clusters handed back, its end and its
// BLOB.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_blob_t;
struct vd_handle_store_parsed_t;
struct vd_parsed_blocklet_t;

zr_errstack_t *vd_handle_store_parsed_query(vd_handle_store_parsed_t *store, zr_log_t *log,
                                            const vd_parsed_blocklet_t *blocklet, bool *present,
                                            uint32_t *cluster);
zr_errstack_t *vd_handle_store_parsed_data(vd_handle_store_parsed_t *store, zr_log_t *log,
                                           const vd_parsed_blocklet_t *blocklet);
// Arrays of vd_parsed_blocklet_t with data, never empty: looking for duplicates first, or (the
// cached form) searching only what the pool holds in memory and storing the rest as new.
zr_errstack_t *vd_handle_store_parsed_data_array(vd_handle_store_parsed_t *store, zr_log_t *log,
                                                 const zr_array_t *blocklets);
zr_errstack_t *vd_handle_store_parsed_data_cached_array(vd_handle_store_parsed_t *store,
                                                        zr_log_t *log, const zr_array_t *blocklets);
// stored is false when the pool no longer holds the blocklet.
zr_errstack_t *vd_handle_store_parsed_hash(vd_handle_store_parsed_t *store, zr_log_t *log,
                                           const vd_parsed_blocklet_t *blocklet,
                                           uint32_t cluster_hint, bool *stored);
zr_errstack_t *vd_handle_store_parsed_flush(vd_handle_store_parsed_t *store, zr_log_t *log);
zr_errstack_t *vd_handle_store_parsed_cancel(vd_handle_store_parsed_t *store, zr_log_t *log);
bool vd_handle_store_parsed_has_ended(vd_handle_store_parsed_t *store);
uint64_t vd_handle_store_parsed_get_length(vd_handle_store_parsed_t *store);
vd_blob_t *vd_handle_store_parsed_get_blob(vd_handle_store_parsed_t *store);
