// SelectCompression: the client picks the network link compression from the server's offer.
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "filters/compress/compress.h"
#include "utility/core/zr_string.h"

namespace {

// The client's preference, best first.
const uint32_t preference[] = {COMPRESS_LZ_JB, COMPRESS_FAST_GZIP, COMPRESS_GZIP, COMPRESS_BZIP2,
                               COMPRESS_RLC,   COMPRESS_NONE,      COMPRESS_NULL};

} // namespace

// Takes the first of the client's preferences that the server's list contains; the order of the
// server's list plays no part. For an offer of gzip and bzip2 the choice is gzip, which stands
// earlier in the preference table.
zr_errstack_t *vd_trans_select_compression_client(transact_t *t, zr_rope_t *offered,
                                                  uint32_t *compression) {
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        vd_trans_send(t, 0, "SelectCompression");
        vd_rope_ptr holder = vd_rope_new();
        zr_rope_t *list = holder.get();
        own = vd_trans_read_channel_text(t, 2, VD_TRANS_WHOLE_TEXT_MAX, list);
        if (own != nullptr) {
            return;
        }
        const char *chosen = nullptr;
        for (uint32_t id : preference) {
            if (zr_string_list_contains(list, compress_algorithm_name(id), ZR_CASE_SENSITIVE)) {
                chosen = compress_algorithm_name(id);
                *compression = id;
                break;
            }
        }
        // Nothing in common: offered and compression keep the values the caller gave them, and
        // "Bye" takes the place of a method name on channel 1.
        if (chosen == nullptr) {
            own = vd_trans_error(VD_TRANS_PROTOCOL_MISMATCH,
                                 "The server provided the following list of compression "
                                 "methods.\n\"%s\".\nUnfortunately this client software does "
                                 "not know any of these methods.",
                                 zr_rope_text(list));
            vd_trans_send(t, 1, "Bye");
            return;
        }
        // The offer is handed to the caller before the status is known, so it is filled in even
        // when the server then refuses the choice.
        zr_rope_set_rope(offered, list);
        transact_write_text(t, 1, chosen);
        transact_send_eot(t);
        // A refusal lands in own, but the exchange is still run to its end and completed.
        own = vd_trans_receive_status(t, 0, 1);
        transact_wait_eot(t);
        transact_complete(t);
    });
}
