// What the parts of the cluster header log share: the mutex rules, the busy-cluster claims, entry
// reads and writes, space accounting, the read-ahead and recovery at open.
#pragma once

#include "engine/cluster/vd_cluster_header_log.h"

#include <cstdint>
#include <vector>

// Every function here but the thread's runs with the log mutex held unless it says otherwise.

// Claims the distinct clusters (waiting while another user holds one of them); release wakes
// the waiters.
void vd_cluster_header_log_claim(vd_cluster_header_log_t *chl, const uint32_t *clusters, size_t n);
void vd_cluster_header_log_release(vd_cluster_header_log_t *chl, const uint32_t *clusters,
                                   size_t n);
// A header read's claim of its cluster: a reading slot, taken once no claim holds the cluster
// (waiting meanwhile, and for a free slot). Answers the slot; its table is made.
uint32_t vd_cluster_header_log_claim_reading(vd_cluster_header_log_t *chl, uint32_t cluster);
// Gives the slot back, with the mutex held or not, and wakes the claims that wait.
void vd_cluster_header_log_release_reading(vd_cluster_header_log_t *chl, uint32_t slot);
// n entries from offset o into buffer; the mutex is released during the read.
zr_errstack_t *vd_cluster_header_log_read_entries(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                  uint64_t o, uint32_t n, uint8_t *buffer);
// The same, mutex not held.
zr_errstack_t *vd_cluster_header_log_read_unlocked(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                   uint64_t o, uint32_t n, uint8_t *buffer);
// Writes the list at the tail in runs, rolling over at the capacity end; new_count of the items
// are of kind 1.
zr_errstack_t *vd_cluster_header_log_write_items(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                 vd_cluster_header_log_item_t *items, uint32_t n,
                                                 uint32_t new_count);
// Syncs every file of the log and makes the head the guard.
zr_errstack_t *vd_cluster_header_log_sync_guard(vd_cluster_header_log_t *chl, zr_log_t *log);
// A setting read as a count (negative values as 0).
uint64_t vd_cluster_header_log_setting(const vd_settings_t *settings, uint32_t id);
bool vd_cluster_header_log_in_cyclic_range(uint64_t value, uint64_t start, uint64_t end);

// Space, in entries.
uint64_t vd_cluster_header_log_capacity(vd_cluster_header_log_t *chl, uint64_t new_count);
uint64_t vd_cluster_header_log_free_space(vd_cluster_header_log_t *chl, uint64_t new_count);
bool vd_cluster_header_log_short_of_space(vd_cluster_header_log_t *chl, uint64_t threshold,
                                          uint64_t new_count);
uint64_t vd_cluster_header_log_room_to_end(vd_cluster_header_log_t *chl, uint64_t new_count);

// The read-ahead thread "CHL_read" and the moves.
zr_errstack_t *vd_cluster_header_log_start_read_thread(vd_cluster_header_log_t *chl,
                                                       zr_log_t *log);     // mutex not held
void vd_cluster_header_log_stop_read_thread(vd_cluster_header_log_t *chl); // mutex not held
void vd_cluster_header_log_signal_read_thread(vd_cluster_header_log_t *chl);
bool vd_cluster_header_log_has_buffered(vd_cluster_header_log_t *chl);
// Up to limit move items (dead entries skipped, not counted), or the read-ahead's pending error.
zr_errstack_t *vd_cluster_header_log_take_buffered(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                   uint64_t limit, uint32_t *skipped,
                                                   std::vector<vd_cluster_header_log_item_t> *items,
                                                   uint32_t *moved);
void vd_cluster_header_log_release_buffered(vd_cluster_header_log_t *chl, uint64_t n);
zr_errstack_t *vd_cluster_header_log_critical_space(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                    uint32_t new_count);
zr_errstack_t *vd_cluster_header_log_make_space_at_open(vd_cluster_header_log_t *chl,
                                                        zr_log_t *log);
// The offsets from o on to take in one read of at most n entries: up to the last live one before
// a dead stretch longer than the gap threshold. 0 when o is dead and no live one follows.
uint32_t vd_cluster_header_log_chunk_length(vd_cluster_header_log_t *chl, uint64_t o, uint32_t n);

// Recovery at open.
bool vd_cluster_header_log_decode_entry(vd_cluster_header_log_t *chl, zr_log_t *log,
                                        const uint8_t *entry, uint64_t offset, uint32_t *cluster,
                                        uint32_t *move_count, uint64_t *time_stamp,
                                        uint64_t *entry_offset);
zr_errstack_t *vd_cluster_header_log_find_tail(vd_cluster_header_log_t *chl, zr_log_t *log);
zr_errstack_t *vd_cluster_header_log_open_index(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                const zr_rope_t *pool_directory);
zr_errstack_t *vd_cluster_header_log_rebuild_index(vd_cluster_header_log_t *chl, zr_log_t *log,
                                                   uint64_t index_time_stamp);
// After an unclean shutdown: entries past the tail that a lost write left behind are made
// unreadable, so that later appends never meet one with a time stamp they reuse.
zr_errstack_t *vd_cluster_header_log_clear_stale(vd_cluster_header_log_t *chl, zr_log_t *log);
zr_errstack_t *vd_cluster_header_log_check_bodies(vd_cluster_header_log_t *chl,
                                                  zr_log_t *log); // mutex not held

// Entry buffers: E bytes, or m * E.
uint8_t *vd_cluster_header_log_alloc_entries(vd_cluster_header_log_t *chl, uint64_t m);

// The seal a header read keeps for entry bytes found sound: the CRC-32C of the first half of
// the size bytes (size / 2 of them) in the high word and of the rest in the low one.
uint64_t vd_cluster_header_log_seal(const uint8_t *entry, uint32_t size);
// The same seal, where the bytes from zeros_from to zeros_to are tested for zeros (*zero): zeros
// are taken into the CRC without reading them again.
uint64_t vd_cluster_header_log_seal_over_zeros(const uint8_t *entry, uint32_t size,
                                               uint32_t zeros_from, uint32_t zeros_to, bool *zero);
