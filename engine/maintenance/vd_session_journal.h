// Session journals: an engine transaction's journal of the BLOB tags and clusters it has open,
// lent a journal file by the pool's master journal.
// STAND-IN: the least an engine transaction needs (create, commit, close) until engine
// maintenance defines the journals here; no entries are kept, since no local pool opens yet.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_settings_t;
struct vd_cluster_cache_t;
struct vd_master_journal_t;
struct vd_session_journal_t;

zr_errstack_t *vd_session_journal_create(const vd_settings_t *settings, zr_log_t *log,
                                         vd_cluster_cache_t *cache, vd_master_journal_t *master,
                                         vd_session_journal_t **journal);
// Hands the closed entries to the master journal.
zr_errstack_t *vd_session_journal_commit(vd_session_journal_t *journal, zr_log_t *log,
                                         uint32_t flags);
// Ends the journal in the master journal and frees it.
zr_errstack_t *vd_session_journal_close(vd_session_journal_t *journal, zr_log_t *log);
