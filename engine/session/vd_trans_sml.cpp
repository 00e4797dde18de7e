// The SML transaction, both halves.
#include "engine/session/vd_trans_sml.h"

#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "engine/settings/vd_log.h"
#include "utility/core/zr_assert.h"
#include "utility/net/zr_multilink.h"

namespace {

zr_multilink_t *multilink_of(transact_t *t) {
    return transact_get_cs(t)->multilink;
}

void log_agreement(zr_log_t *log, const char *side, bool asked, bool agreed) {
    VD_LOG(log, ZR_LOG_DEBUG, "SML %s %s %s %s.", side, asked ? "required" : "not required",
           asked == agreed ? "and" : "but", agreed ? "agreed" : "not agreed");
}

} // namespace

zr_errstack_t *vd_trans_sml_client_asking(transact_t *t, zr_sml_t *sml, zr_log_t *log,
                                          bool wanted) {
    ZR_ASSERT(sml != nullptr, "NULL SML object.");
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        transact_write_text(t, 0, "SML");
        transact_write_text(t, 1, wanted ? "TRUE" : "FALSE");
        transact_send_eot(t);
        transact_wait_eot(t);
        own = vd_trans_receive_status(t, 0, 1);
        std::string answer;
        if (own == nullptr)
            own = vd_trans_read_string(t, 2, VD_TRANS_TEXT_MAX, &answer);
        transact_complete(t);
        if (own != nullptr)
            return;
        bool agreed = answer == "TRUE";
        log_agreement(log, "client", wanted, agreed);
        if (agreed) {
            if (zr_multilink_enable(multilink_of(t)) != 0)
                VD_LOG(log, ZR_LOG_DEBUG, "SML client enabled.");
            else
                VD_LOG(log, ZR_LOG_ERROR, "SML client enable failed.");
        }
    });
}

zr_errstack_t *vd_trans_sml_client(transact_t *t, zr_sml_t *sml, zr_log_t *log) {
    return vd_trans_sml_client_asking(t, sml, log, zr_multilink_wants_sml(multilink_of(t)) != 0);
}

int vd_trans_sml_server(transact_t *t, zr_log_t *log) {
    return vd_trans_server_frame(log, [&](zr_errstack_t *&) {
        std::string asked;
        transact_wait_eot(t);
        zr_errstack_t *e = vd_trans_read_string(t, 1, VD_TRANS_TEXT_MAX, &asked);
        bool wants = zr_multilink_wants_sml(multilink_of(t)) != 0;
        bool agreed = e == nullptr && wants && asked == "TRUE";
        if (e != nullptr) {
            vd_trans_log_error(log, e);
            zr_errstack_destroy(e);
        }
        transact_write_text(t, 2, agreed ? "TRUE" : "FALSE");
        if (zr_errstack_t *s = vd_trans_send_status(t, nullptr, 0, 1)) {
            vd_trans_log_error(log, s);
            zr_errstack_destroy(s);
        }
        log_agreement(log, "server", wants, agreed);
        transact_send_eot(t);
        if (agreed) {
            if (zr_multilink_enable(multilink_of(t)) != 0)
                VD_LOG(log, ZR_LOG_DEBUG, "SML server enabled.");
            else
                VD_LOG(log, ZR_LOG_ERROR, "SML server enable failed.");
        }
        transact_complete(t);
        return 0;
    });
}
