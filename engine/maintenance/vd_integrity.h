// Integrity tracking: after an unclean stop, which clusters must be checked when they are next
// read (all of them when the journals were damaged, else those the journals left open), each
// stamped with this pool open's integrity tag once checked so that it is checked only once.
#pragma once

#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex_shared.h"

#include <cstdint>

struct vd_master_journal_t;
struct vd_statistics_t;
struct vd_states_t;
struct vd_cluster_t;

inline constexpr uint32_t VD_INTEGRITY_HEAD = 0xDE4FAD32;
inline constexpr uint32_t VD_INTEGRITY_TAIL = 0xE1D8B320;
inline constexpr uint32_t VD_INTEGRITY_HEAD_DEAD = 0x21B052CD;
inline constexpr uint32_t VD_INTEGRITY_TAIL_DEAD = 0x1E274CDF;
inline constexpr int32_t VD_INTEGRITY_LOCK_RANK = 35;

struct vd_integrity_t {
    uint32_t head_guard;
    zr_mutex_shared_t *mutex; // guards the list
    vd_states_t *states;
    vd_master_journal_t *master;
    bool checking;        // clusters are checked in this pool open
    bool check_all;       // every cluster is
    uint32_t tag;         // this pool open's integrity tag
    zr_array_t *clusters; // u32 cluster numbers ascending, or NULL
    uint32_t tail_guard;
};

// unclean: the pool was not closed cleanly.
zr_errstack_t *vd_integrity_create(vd_master_journal_t *master, zr_log_t *log,
                                   vd_statistics_t *statistics, vd_states_t *states, bool unclean,
                                   vd_integrity_t **out);
void vd_integrity_destroy(vd_integrity_t *integrity);

bool vd_integrity_must_check(vd_integrity_t *integrity, const vd_cluster_t *cluster);
void vd_integrity_mark_checked(vd_integrity_t *integrity, vd_cluster_t *cluster);
void vd_integrity_stop_checking_clusters(vd_integrity_t *integrity);
// After a complete verification: the journals' recovery, then the pool counts as clean.
zr_errstack_t *vd_integrity_finish(vd_integrity_t *integrity, zr_log_t *log);
bool vd_integrity_is_checking(const vd_integrity_t *integrity);
void vd_integrity_check(const vd_integrity_t *integrity, uint32_t strength);
