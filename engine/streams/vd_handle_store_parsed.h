// The store of parsed blocklets into a local pool: presence by hash and length, blocklets stored
// with their data, in place of a corrupt copy, or by reference to a copy the pool holds.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_handle_store_parsed_t;
struct vd_parsed_blocklet_t;

zr_errstack_t *vd_handle_store_parsed_query_presence(vd_handle_store_parsed_t *store, zr_log_t *log,
                                                     const vd_parsed_blocklet_t *blocklet,
                                                     bool *present, uint64_t *location_hint);
zr_errstack_t *vd_handle_store_parsed_store_data(vd_handle_store_parsed_t *store, zr_log_t *log,
                                                 const vd_parsed_blocklet_t *blocklet);
zr_errstack_t *vd_handle_store_parsed_store_replacement(vd_handle_store_parsed_t *store,
                                                        zr_log_t *log,
                                                        const vd_parsed_blocklet_t *blocklet);
// stored is false when the pool no longer holds the blocklet.
zr_errstack_t *vd_handle_store_parsed_store_by_hash(vd_handle_store_parsed_t *store, zr_log_t *log,
                                                    const vd_parsed_blocklet_t *blocklet,
                                                    uint64_t location_hint, bool *stored);
uint64_t vd_handle_store_parsed_get_length(vd_handle_store_parsed_t *store);
