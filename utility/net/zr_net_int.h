// Private to the networking library: small shared helpers of its modules.
#pragma once

#include "utility/core/zr_errstack.h"

// Frees an error stack that may be none (a result the caller does not pass on).
inline void zr_net_drop(zr_errstack_t *stack) {
    if (stack != nullptr)
        zr_errstack_destroy(stack);
}
