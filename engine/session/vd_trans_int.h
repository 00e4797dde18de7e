// Private to the transaction modules: the frames the client and server halves run in, and the
// small readers they share.
#pragma once

#include "engine/session/vd_trans.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_operation_statistics.h"
#include "utility/core/zr_thread.h"

#include <cstring>
#include <memory>
#include <string>

inline bool vd_trans_is_transaction_error(const zr_raise_t &raised) {
    return raised.text() == transact_error_text ||
           std::strcmp(raised.text(), transact_error_text) == 0;
}

// A client half: body(own) runs inside its own exception context and leaves its result in own.
// When the transaction layer raises its failure, the result is what the body had already built,
// else the network error made from the transaction; any other raise goes on.
template <typename Body> zr_errstack_t *vd_trans_client_frame(transact_t *t, Body body) {
    zr_errstack_t *own = nullptr;
    try {
        zr_except_scope scope;
        body(own);
    } catch (const zr_raise_t &raised) {
        if (!vd_trans_is_transaction_error(raised))
            zr_except_raise_further(raised);
        if (own == nullptr)
            own = vd_trans_exception_error(t);
    }
    return own;
}

// A server half: body(prepared) answers the dispatcher's number. When the transaction layer
// raises, the prepared error is logged and destroyed and the failure is raised again.
template <typename Body> int vd_trans_server_frame(zr_log_t *log, Body body) {
    zr_errstack_t *prepared = nullptr;
    try {
        zr_except_scope scope;
        return body(prepared);
    } catch (const zr_raise_t &raised) {
        if (!vd_trans_is_transaction_error(raised))
            zr_except_raise_further(raised);
        if (prepared != nullptr) {
            vd_trans_log_error(log, prepared);
            zr_errstack_destroy(prepared);
        }
        _exrai(transact_error_text);
    }
}

// The operation statistics a server sends after its status: three big-endian 64-bit counts on
// the channel, set into statistics; false (statistics untouched) when fewer bytes arrive.
inline bool vd_trans_take_operation_counts(transact_t *t, uint16_t channel,
                                           vd_operation_statistics_t *statistics) {
    uint64_t v[3] = {};
    for (uint64_t &value : v) {
        uint8_t b[8];
        if (transact_read(t, channel, b, 8) != 8)
            return false;
        value = vd_get_be64(b);
    }
    vd_operation_statistics_set(statistics, v[0], v[1], v[2]);
    return true;
}

// A rope that a raise passing through does not leak.
struct vd_rope_deleter {
    void operator()(zr_rope_t *rope) const { zr_rope_destroy(rope); }
};
using vd_rope_ptr = std::unique_ptr<zr_rope_t, vd_rope_deleter>;
inline vd_rope_ptr vd_rope_new() {
    return vd_rope_ptr(zr_rope_create(nullptr));
}

// The text of a channel read with the limit (see vd_trans_read_channel_text), as a string.
zr_errstack_t *vd_trans_read_string(transact_t *t, uint16_t channel, uint32_t limit,
                                    std::string *text);

// "OK" or "Bye" and friends: writes the text on the channel and ends it.
void vd_trans_send(transact_t *t, uint16_t channel, const char *text);
