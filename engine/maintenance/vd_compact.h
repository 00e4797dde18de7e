// Compaction runs on an engine transaction.
// STAND-IN: until engine maintenance defines compaction here, a run cannot start (no local pool
// opens yet): code 7.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_log.h"

#include <cstdint>

struct vd_transaction_t;
struct vd_compact_t;

zr_errstack_t *vd_compact_create(vd_transaction_t *transaction, uint32_t flags,
                                 vd_compact_t **compaction, zr_log_t *log);
zr_errstack_t *vd_compact_destroy(vd_compact_t *compaction);
