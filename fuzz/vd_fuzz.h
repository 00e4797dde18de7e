// Shared by the engine's fuzzers: the engine parameters at their defaults, set once per run.
#pragma once

#include "engine/settings/vd_param.h"

namespace vd_fuzz {

inline void start_parameters() {
    static bool started = [] {
        vd_param_t p;
        vd_param_initialise(&p);
        vd_param_fill_defaults(&p);
        vd_param_apply(&p);
        return true;
    }();
    (void)started;
}

} // namespace vd_fuzz
