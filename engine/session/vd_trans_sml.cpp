// SML: agreement on moving the connection to an SML bundle, both halves.
#include "engine/session/vd_trans_sml.h"

#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "engine/settings/vd_log.h"
#include "utility/core/zr_assert.h"

#include <string>

namespace {

const char *yes_no(bool value) {
    return value ? "TRUE" : "FALSE";
}

// "required and agreed", "not required but agreed", ...
void log_outcome(zr_log_t *log, const char *side, bool required, bool agreed) {
    VD_LOG(log, ZR_LOG_DEBUG, "SML %s %s %s %s.", side, required ? "required" : "not required",
           required == agreed ? "and" : "but", agreed ? "agreed" : "not agreed");
}

void switch_over(zr_log_t *log, transact_t *t, const char *side) {
    cs_t *stream = transact_get_cs(t);
    // The bundle's set-up reads the socket itself: bytes the stream has read ahead would be
    // lost to it, so a stream that holds any stays plain.
    if (stream->fill == stream->position && zr_multilink_enable(stream->multilink) != 0)
        VD_LOG(log, ZR_LOG_DEBUG, "SML %s enabled.", side);
    else
        VD_LOG(log, ZR_LOG_ERROR, "SML %s enable failed.", side);
}

} // namespace

zr_errstack_t *vd_trans_sml_client(transact_t *t, zr_sml_t *sml, const vd_credential_t *credential,
                                   zr_log_t *log) {
    if (sml == nullptr) {
        ZR_ASSERT_FAIL("NULL SML object.");
        return nullptr;
    }
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        bool tls = credential != nullptr &&
                   vd_credential_get_method(credential) == VD_SECURITY_METHOD_TLS_SHA256_AES256;
        bool required = !tls && zr_multilink_wants_sml(transact_get_cs(t)->multilink) != 0;
        vd_trans_send(t, 0, "SML");
        vd_trans_send(t, 1, yes_no(required));
        transact_send_eot(t);
        transact_wait_eot(t);
        own = vd_trans_receive_status(t, 0, 1);
        std::string answer;
        zr_errstack_t *read = vd_trans_read_string(t, 2, VD_TRANS_TEXT_MAX, &answer);
        own = zr_errstack_keep_first(own, read);
        bool agreed = own == nullptr && answer == "TRUE";
        transact_complete(t);
        log_outcome(log, "client", required, agreed);
        // A server that agrees to what was not asked for is not followed: the credential may
        // be a TLS one, which a bundle cannot carry.
        if (agreed && required)
            switch_over(log, t, "client");
    });
}

int vd_trans_sml_server(transact_t *t, zr_log_t *log) {
    return vd_trans_server_frame(log, [&](zr_errstack_t *&prepared) {
        std::string request;
        prepared = vd_trans_read_string(t, 1, VD_TRANS_TEXT_MAX, &request);
        // The whole request, its end of the exchange included, is read before the reply goes:
        // once the client has the reply it may begin the bundle's set-up on the socket, and a
        // read of ours after that could take the set-up's first bytes into the stream.
        transact_wait_eot(t);
        bool required = zr_multilink_wants_sml(transact_get_cs(t)->multilink) != 0;
        bool agreed = prepared == nullptr && required && request == "TRUE";
        vd_trans_send(t, 2, yes_no(agreed));
        zr_errstack_t *sent = vd_trans_send_status(t, prepared, 0, 1);
        if (sent != nullptr)
            zr_errstack_destroy(sent);
        if (prepared != nullptr) {
            zr_errstack_destroy(prepared);
            prepared = nullptr;
        }
        log_outcome(log, "server", required, agreed);
        transact_send_eot(t);
        if (agreed)
            switch_over(log, t, "server");
        transact_complete(t);
        return 0;
    });
}
