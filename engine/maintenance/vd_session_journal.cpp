// Session journals (stand-in: an empty record).
#include "engine/maintenance/vd_session_journal.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

namespace {
constexpr uint32_t HEAD = 0x5E55A10C;
constexpr uint32_t TAIL = 0xA10C5E55;
} // namespace

struct vd_session_journal_t {
    uint32_t head_guard;
    vd_master_journal_t *master;
    uint32_t tail_guard;
};

zr_errstack_t *vd_session_journal_create(const vd_settings_t *, zr_log_t *, vd_cluster_cache_t *,
                                         vd_master_journal_t *master,
                                         vd_session_journal_t **journal) {
    auto *j = static_cast<vd_session_journal_t *>(zr_mem_alloc(sizeof(vd_session_journal_t)));
    j->head_guard = HEAD;
    j->master = master;
    j->tail_guard = TAIL;
    *journal = j;
    return nullptr;
}

zr_errstack_t *vd_session_journal_commit(vd_session_journal_t *journal, zr_log_t *, uint32_t) {
    ZR_ASSERT(journal != nullptr && journal->head_guard == HEAD && journal->tail_guard == TAIL,
              "Bad session journal.");
    return nullptr;
}

zr_errstack_t *vd_session_journal_close(vd_session_journal_t *journal, zr_log_t *) {
    ZR_ASSERT(journal != nullptr && journal->head_guard == HEAD && journal->tail_guard == TAIL,
              "Bad session journal.");
    journal->head_guard = ~HEAD;
    journal->tail_guard = ~TAIL;
    zr_mem_free(journal);
    return nullptr;
}
