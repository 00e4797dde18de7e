// Online reference verification: not part of this build. Its work entry type refuses every
// call, and the verify pass that would run it answers 50008.
#pragma once

#include "engine/maintenance/vd_work_queue.h"
#include "utility/core/zr_errstack.h"

inline constexpr uint32_t VD_VERIFY_UNSUPPORTED = 50008;

const char *vd_verify_references_online_status_text();
zr_errstack_t *vd_verify_references_online();

extern const vd_work_entry_type_t vd_verify_references_online_type;
