// Shared by the networking fuzzers: one loopback listener for the whole run, through which
// each input reaches our end of a fresh connection.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/net/zr_listener.h"

namespace net_fuzz {

inline void drop(zr_errstack_t *e) {
    if (e != nullptr)
        zr_errstack_destroy(e);
}

inline zr_listener_t *listener() {
    static zr_listener_t *l = [] {
        zr_listener_t *made = nullptr;
        drop(zr_listener_create("127.0.0.1", 0, 16, &made));
        return made;
    }();
    return l;
}

} // namespace net_fuzz
