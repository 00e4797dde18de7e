// Shared by the networking fuzzers: one loopback listener for the whole run, through which
// each input reaches our end of a fresh connection.
#pragma once

#include "utility/core/zr_errstack.h"
#include "utility/core/zr_thread.h"
#include "utility/net/cs.h"
#include "utility/net/transact.h"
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

// Two transaction ends over one fresh loopback connection: ours and the peer's, which sends an
// input as its whole reply before ours reads (the socket buffers hold it). ok() is false when
// the connection could not be made.
class reply_pair {
public:
    explicit reply_pair(uint32_t channels = TRANSACT_DEFAULT_CHANNELS) : channels_(channels) {
        if (listener() == nullptr)
            return;
        drop(cs_connect("127.0.0.1", zr_listener_get_port(listener()), 5000, nullptr, nullptr,
                        nullptr, &client_));
        zr_socket_t *accepted = nullptr;
        drop(zr_listener_accept(listener(), 5000000, 0, 5000, &accepted));
        if (accepted != nullptr)
            drop(cs_create_accepted(accepted, 5000, nullptr, &server_));
        if (client_ == nullptr || server_ == nullptr)
            return;
        peer_ = transact_create(server_);
        ours_ = transact_create(client_);
        transact_set_channel_count(peer_, channels);
        transact_set_channel_count(ours_, channels);
    }
    ~reply_pair() {
        if (ours_ != nullptr)
            transact_destroy(ours_);
        if (peer_ != nullptr)
            transact_destroy(peer_);
        drop(cs_destroy(client_));
        drop(cs_destroy(server_));
    }
    reply_pair(const reply_pair &) = delete;
    reply_pair &operator=(const reply_pair &) = delete;
    bool ok() const { return ours_ != nullptr; }
    transact_t *ours() const { return ours_; }

    // The input from byte `at` as channel records (channel byte, 16-bit big-endian length,
    // bytes; a record of no bytes ends its channel), then the peer's EOT.
    void send_reply(const uint8_t *data, size_t size, size_t at) {
        bool ended[TRANSACT_CHANNELS] = {};
        while (at + 3 <= size) {
            uint16_t channel = uint16_t(data[at] % channels_);
            size_t n = size_t(data[at + 1]) << 8 | data[at + 2];
            at += 3;
            if (n > size - at)
                n = size - at;
            if (!ended[channel]) {
                drop(n != 0 ? transact_write_nothrow(peer_, channel, data + at, uint32_t(n))
                            : transact_end_channel_nothrow(peer_, channel));
                ended[channel] = n == 0;
            }
            at += n;
        }
        try {
            zr_except_scope scope;
            transact_send_eot(peer_);
        } catch (const zr_raise_t &) {
        }
    }

private:
    uint32_t channels_;
    cs_t *client_ = nullptr;
    cs_t *server_ = nullptr;
    transact_t *peer_ = nullptr;
    transact_t *ours_ = nullptr;
};

} // namespace net_fuzz
