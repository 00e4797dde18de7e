// SelectDifference: the client agrees the differencing protocol from the server's list.
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "utility/core/zr_string.h"

#include <string>

namespace {

// The agreed protocol from the list, or the code-7 refusal.
zr_errstack_t *choose(const zr_rope_t *list, vd_vnp_version_t requested, vd_vnp_version_t *agreed) {
    // The comparison is case-sensitive, so the list must hold the version's name exactly as
    // vd_vnp_version_name gives it.
    auto holds = [&](vd_vnp_version_t v) {
        return zr_string_list_contains(list, vd_vnp_version_name(v), ZR_CASE_SENSITIVE);
    };
    // Going without differencing must itself be offered by name. There is no fallback here: a list
    // that holds only versions 3 and 4 leads to the refusal.
    if (requested == VD_VNP_VERSION_NONE) {
        if (holds(VD_VNP_VERSION_NONE)) {
            *agreed = VD_VNP_VERSION_NONE;
            return nullptr;
        }
        return vd_trans_error(VD_TRANS_NOT_SUPPORTED,
                              "The server provided the following list of differencing "
                              "protocols.\n\"%s\".\nThe server did not provide the %s "
                              "differencing protocol which\nallows this transaction not to "
                              "use differencing.",
                              zr_rope_text(list), vd_vnp_version_name(VD_VNP_VERSION_NONE));
    }
    // The first match wins, in order of preference. If 4 is requested and only 3 is offered, the
    // loop passes 4 twice and agrees on 3. If 3 is requested and only 4 is offered, it agrees on
    // 4, so the result can be higher than the request.
    for (vd_vnp_version_t v : {requested, VD_VNP_VERSION_4, VD_VNP_VERSION_3}) {
        if (holds(v)) {
            *agreed = v;
            return nullptr;
        }
    }
    return vd_trans_error(VD_TRANS_NOT_SUPPORTED,
                          "The server provided the following list of differencing "
                          "protocols.\n\"%s\".\nThe VNP version 3 is not in this list and is "
                          "required\nin order to perform differencing.",
                          zr_rope_text(list));
}

} // namespace

// *offered is set once a protocol has been chosen, even if the server's status is then a failure.
// *protocol changes only after a good status, so on every error the caller's value stays as it
// was.
zr_errstack_t *vd_trans_select_difference_client(transact_t *t, zr_rope_t *offered,
                                                 vd_vnp_version_t *protocol,
                                                 vd_vnp_version_t requested) {
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        if (!vd_vnp_version_is_valid(requested)) {
            // Only the valid versions have a name.
            std::string name = std::to_string(requested);
            // The error is only noted here. The transaction still starts and reads the server's
            // list, so that the server gets a "Bye" in place of a protocol name.
            own = zr_errstack_create(VD_TRANS_NOT_SUPPORTED,
                                     "The requested differencing protocol \"%s\" is unsupported "
                                     "by the client.",
                                     name.c_str());
        }
        vd_trans_send(t, 0, "SelectDifference");
        vd_rope_ptr holder = vd_rope_new();
        zr_rope_t *list = holder.get();
        zr_errstack_t *read = vd_trans_read_channel_text(t, 2, VD_TRANS_WHOLE_TEXT_MAX, list);
        if (read != nullptr) {
            own = zr_errstack_keep_first(own, read);
            return;
        }
        vd_vnp_version_t agreed = VD_VNP_VERSION_UNKNOWN;
        // An invalid request must not reach choose, which would look up a name for it.
        if (own == nullptr)
            own = choose(list, requested, &agreed);
        if (own != nullptr) {
            vd_trans_send(t, 1, "Bye");
            return;
        }
        zr_rope_set_rope(offered, list);
        transact_write_text(t, 1, vd_vnp_version_name(agreed));
        transact_send_eot(t);
        own = vd_trans_receive_status(t, 0, 1);
        if (own == nullptr)
            *protocol = agreed;
        // The end of transmission is awaited whatever the status was, so a refusal by the server
        // also completes the transaction.
        transact_wait_eot(t);
        transact_complete(t);
    });
}
