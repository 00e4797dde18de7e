// The master journal: the pool's journal files (one per concurrently writing engine
// transaction), lent to session journals, scanned at pool open for what an unclean stop may
// have left incomplete, with damaged files quarantined.
#pragma once

#include "engine/maintenance/vd_journal.h"
#include "utility/core/zr_array.h"
#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"
#include "utility/core/zr_mutex.h"
#include "utility/core/zr_rope.h"

#include <cstdint>

struct vd_settings_t;
struct vd_statistics_t;
struct vd_states_t;
struct zr_quarantine_t;

inline constexpr uint32_t VD_MASTER_JOURNAL_HEAD = 0xD2718779;
inline constexpr uint32_t VD_MASTER_JOURNAL_TAIL = 0xECB1C9D5;
inline constexpr uint32_t VD_MASTER_JOURNAL_HEAD_DEAD = 0x2D8E7886;
inline constexpr uint32_t VD_MASTER_JOURNAL_TAIL_DEAD = 0x134E362A;
inline constexpr uint32_t VD_MASTER_JOURNAL_LOCK_RANK = 36;
// Journal files are numbered 0000 to 9999.
inline constexpr uint32_t VD_MASTER_JOURNAL_MAX_NUMBER = 9999;
// The settings version from which a pool keeps its journals in the journal directory.
inline constexpr uint32_t VD_MASTER_JOURNAL_SETTINGS_VERSION = 116;

inline constexpr uint32_t VD_JOURNAL_SLOT_FREE = 0;      // open, empty, ready to lend
inline constexpr uint32_t VD_JOURNAL_SLOT_ACTIVE = 1;    // lent to a session journal
inline constexpr uint32_t VD_JOURNAL_SLOT_CORRUPT = 2;   // quarantined; no object
inline constexpr uint32_t VD_JOURNAL_SLOT_PENDING = 3;   // found at open holding open entries
inline constexpr uint32_t VD_JOURNAL_SLOT_COLLECTOR = 4; // gathers the open entries given back

struct vd_journal_slot_t {
    uint32_t state;
    uint32_t number;
    vd_journal_t *journal; // NULL in the corrupt state
};

struct vd_master_journal_t {
    uint32_t head_guard;
    zr_mutex_t *mutex;
    zr_rope_t *directory; // ends in "/"
    vd_settings_t *settings;
    vd_statistics_t *statistics;
    vd_states_t *states;
    zr_rope_t *states_path;
    zr_quarantine_t *quarantine; // may be NULL: a damaged file then stays where it is
    bool damaged;
    zr_array_t *slots; // vd_journal_slot_t
    uint32_t tail_guard;
};

zr_errstack_t *vd_master_journal_open(zr_log_t *log, const char *root, vd_settings_t *settings,
                                      vd_statistics_t *statistics, vd_states_t *states,
                                      const char *states_path, zr_quarantine_t *quarantine,
                                      vd_master_journal_t **out);
zr_errstack_t *vd_master_journal_close(vd_master_journal_t *master, zr_log_t *log);

// Exactly one of the error and the journal is returned.
zr_errstack_t *vd_master_journal_take(vd_master_journal_t *master, zr_log_t *log,
                                      vd_journal_t **journal);
// With merge, a journal that still holds open entries keeps them (in the collector).
zr_errstack_t *vd_master_journal_release(vd_master_journal_t *master, zr_log_t *log,
                                         vd_journal_t *journal, bool merge);

// New arrays over the journals found holding open entries at open: distinct tags
// (vd_blob_tag_t) in byte order, distinct u32 cluster numbers ascending.
zr_array_t *vd_master_journal_get_open_blobs(vd_master_journal_t *master);
zr_array_t *vd_master_journal_get_open_clusters(vd_master_journal_t *master);

uint32_t vd_master_journal_count(vd_master_journal_t *master);
bool vd_master_journal_was_damaged(vd_master_journal_t *master);
bool vd_master_journal_has_no_pending(vd_master_journal_t *master);
// After a complete verification: damaged files start again empty, pending journals are
// emptied, and the journal count is written.
zr_errstack_t *vd_master_journal_finish_recovery(vd_master_journal_t *master, zr_log_t *log);
uint64_t vd_master_journal_size(vd_master_journal_t *master);

zr_errstack_t *vd_master_journal_create_directory(vd_statistics_t *statistics, zr_log_t *log,
                                                  const char *root);
void vd_master_journal_check(const vd_master_journal_t *master, uint32_t strength);
