// Shared by the networking fuzzers: one loopback listener for the whole run, through which
// each input reaches our end of a fresh connection.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/net/cs.h"
#include "utility/net/zr_listener.h"
#include "utility/net/zr_socket.h"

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

// A fresh connection: our end as a stream and the peer's raw socket; false (both NULL) when it
// could not be made.
inline bool connection(cs_t **ours, zr_socket_t **peer) {
    *ours = nullptr;
    *peer = nullptr;
    if (listener() == nullptr)
        return false;
    drop(cs_connect("127.0.0.1", zr_listener_get_port(listener()), 5000, nullptr, nullptr, nullptr,
                    ours));
    drop(zr_listener_accept(listener(), 5000000, 0, 5000, peer));
    if (*ours != nullptr && *peer != nullptr)
        return true;
    drop(cs_destroy(*ours));
    zr_socket_close(*peer);
    *ours = nullptr;
    *peer = nullptr;
    return false;
}

} // namespace net_fuzz
