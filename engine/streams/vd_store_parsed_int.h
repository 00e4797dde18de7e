// The steps the parsed store's data, hash-only and finishing calls share.
#pragma once

#include "engine/streams/vd_store_parsed.h"

#include <cstdint>

struct vd_cycle_lock_t;

namespace vd_store_parsed_steps {

// An error stack for a store that failed or ended (nothing touched), else NULL.
zr_errstack_t *state_error(const vd_store_parsed_t *store, const char *ended_text);
// The first cluster slot that holds one.
vd_cluster_t *held(const vd_store_parsed_t *store);
void empty_slots(vd_store_parsed_t *store);
zr_errstack_t *hand_back(vd_store_parsed_t *store, zr_log_t *log, vd_cluster_t **slot,
                         bool release_fill = false);
zr_errstack_t *hand_all_back(vd_store_parsed_t *store, zr_log_t *log);
// A held cluster goes back first when the lock cannot be had at once.
zr_errstack_t *lock_cycle(vd_store_parsed_t *store, zr_log_t *log, const uint8_t *hash,
                          vd_cycle_lock_t *lock);
void unlock_cycle(vd_store_parsed_t *store, zr_log_t *log, vd_cycle_lock_t *lock);
zr_errstack_t *tick(vd_store_parsed_t *store, zr_log_t *log, uint64_t bytes);
// Code 7 when the blocklet's range is written already.
zr_errstack_t *check_range(vd_store_parsed_t *store, const vd_parsed_blocklet_t *blocklet);
bool stores_as_pattern(const vd_store_parsed_t *store, const vd_parsed_blocklet_t *blocklet);
zr_errstack_t *store_pattern(vd_store_parsed_t *store, zr_log_t *log,
                             const vd_parsed_blocklet_t *blocklet);
// Blocklet i of the cluster against the parsed blocklet: by data when it has any, else by hash
// and length (0: any, then taken from the record).
zr_errstack_t *match_at(vd_store_parsed_t *store, zr_log_t *log, vd_cluster_t *cluster, uint32_t *i,
                        vd_parsed_blocklet_t *blocklet, bool *matched, bool *collided);
// Takes the cluster into the match slot (the other slots emptied) and refers to its record.
zr_errstack_t *record_match(vd_store_parsed_t *store, zr_log_t *log, vd_cluster_t *cluster,
                            uint32_t i, vd_parsed_blocklet_t *blocklet);
// A second copy of record i of the cluster in the match slot, which goes back meanwhile.
zr_errstack_t *store_duplicate(vd_store_parsed_t *store, zr_log_t *log, uint32_t i);
// In the held cluster; a match the budget refuses leaves *limited set.
zr_errstack_t *match_held(vd_store_parsed_t *store, zr_log_t *log, vd_parsed_blocklet_t *blocklet,
                          bool *matched, bool *limited, bool *collided);
// After a matcher: the cluster it hands back takes the match slot, unless it is the one it was
// given, which goes back to its own slot.
void take_back(vd_store_parsed_t *store, vd_cluster_t *given, vd_cluster_t **given_slot,
               vd_cluster_t *returned);
// Takes the held cluster out of its slot for a matcher.
vd_cluster_t *lend_held(vd_store_parsed_t *store, vd_cluster_t ***slot);
void advance(vd_store_parsed_t *store, const vd_parsed_blocklet_t *blocklet);
// The failure of a storing call: the BLOB cancelled for the codes that spoil it, the store failed.
zr_errstack_t *roll_back(vd_store_parsed_t *store, zr_log_t *log, zr_errstack_t *error);
uint64_t hash_key(const vd_parsed_blocklet_t *blocklet);
uint32_t hash_length(const vd_store_parsed_t *store);

} // namespace vd_store_parsed_steps
