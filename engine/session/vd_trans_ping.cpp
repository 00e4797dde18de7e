// Ping: the client asks whether the server and the connection are alive.
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"

zr_errstack_t *vd_trans_ping_client(transact_t *t) {
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        transact_write_text(t, 0, "Ping");
        transact_send_eot(t);
        own = vd_trans_receive_status(t, 0, 1);
        transact_wait_eot(t);
        transact_complete(t);
    });
}
