// Cluster views (stand-in: an empty record).
#include "engine/cluster/vd_cluster_view.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

namespace {
constexpr uint32_t HEAD = 0xC1057E12;
constexpr uint32_t TAIL = 0x7E12C105;
} // namespace

struct vd_cluster_view_t {
    uint32_t head_guard;
    vd_session_journal_t *journal;
    uint32_t tail_guard;
};

zr_errstack_t *vd_cluster_view_create(vd_cluster_view_t **view, zr_log_t *, vd_cluster_cache_t *,
                                      const vd_settings_t *, vd_statistics_t *, vd_states_t *,
                                      vd_session_journal_t *journal) {
    auto *v = static_cast<vd_cluster_view_t *>(zr_mem_alloc(sizeof(vd_cluster_view_t)));
    v->head_guard = HEAD;
    v->journal = journal;
    v->tail_guard = TAIL;
    *view = v;
    return nullptr;
}

zr_errstack_t *vd_cluster_view_commit(vd_cluster_view_t *view, zr_log_t *) {
    ZR_ASSERT(view != nullptr && view->head_guard == HEAD && view->tail_guard == TAIL,
              "Bad cluster view.");
    return nullptr;
}

void vd_cluster_view_destroy(vd_cluster_view_t *view) {
    ZR_ASSERT(view != nullptr && view->head_guard == HEAD && view->tail_guard == TAIL,
              "Bad cluster view.");
    view->head_guard = ~HEAD;
    view->tail_guard = ~TAIL;
    zr_mem_free(view);
}
