// The 64-byte head of every cluster header log entry, which the cluster header index repeats for
// each log offset: log offset, time stamp, cluster number and move count, little-endian, sealed
// by the first eight bytes of an MD5 of the rest.
#pragma once

#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

inline constexpr uint32_t VD_CLUSTER_HEADER_LOG_HEADER_SIZE = 64;
// The time stamp of an index record that stands for an offset without a readable entry.
inline constexpr uint64_t VD_CLUSTER_HEADER_LOG_DUMMY = UINT64_MAX;
// Move counts stop here.
inline constexpr uint32_t VD_CLUSTER_HEADER_LOG_MOVE_LIMIT = 0xFFFFFFFE;

struct vd_cluster_header_log_header_t {
    uint64_t offset;
    uint64_t time_stamp;
    uint32_t cluster;
    uint32_t move_count;
    uint8_t check[8]; // as read
};

// Writes the header into 64 bytes; the record's own check is not used.
void vd_cluster_header_log_header_write(uint8_t *area,
                                        const vd_cluster_header_log_header_t *header);
// False, with the record unchanged, when the check does not hold.
bool vd_cluster_header_log_header_read(const uint8_t *area, zr_log_t *log,
                                       vd_cluster_header_log_header_t *header);
// The same over n consecutive 64-byte records, their checks computed side by side: sound[i] is 1
// when record i passed (headers[i] then holds it), else 0.
void vd_cluster_header_log_header_read_many(const uint8_t *area, uint32_t n,
                                            vd_cluster_header_log_header_t *headers,
                                            uint8_t *sound);
// The move count of a header moved forward: one more (held at the limit), or 1 when the previous
// header could not be read.
uint32_t vd_cluster_header_log_next_move_count(uint32_t previous, bool previous_readable);

// One entry to append to the log (the caller builds an array of them).
inline constexpr uint32_t VD_CLUSTER_HEADER_LOG_KIND_KNOWN = 0; // in the log, or repeated
inline constexpr uint32_t VD_CLUSTER_HEADER_LOG_KIND_NEW = 1;   // first of a cluster new to the log
inline constexpr uint32_t VD_CLUSTER_HEADER_LOG_KIND_DUMMY = 2; // an index rebuild's placeholder

struct vd_cluster_header_log_item_t {
    uint32_t cluster;
    uint32_t kind;
    uint8_t *entry; // E bytes; the log fills the first 64
    uint32_t move_count;
};

// E, the bytes of one log entry: the serialised header size of the pool.
uint32_t vd_cluster_header_log_entry_size(const vd_settings_t *settings, vd_states_t *states);
// Code 9 when the low-space threshold (in entries) is not above the critical one, or the header
// buffer cannot hold one entry.
zr_errstack_t *vd_cluster_header_log_check_settings(const vd_settings_t *settings,
                                                    vd_states_t *states);
