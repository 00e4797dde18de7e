// Private to the StreamBLOB client's modules: the command frame and the small steps every
// command shares.
#pragma once

#include "engine/session/vd_trans_int.h"
#include "engine/session/vd_trans_stream.h"

namespace vd_stream_detail {

void put_value(transact_t *t, uint16_t channel, uint64_t value, uint32_t n);
// Waits until the channel holds n bytes (2, 4 or 8) and takes them; false when it ended first.
bool take_value(transact_t *t, uint16_t channel, uint32_t n, uint64_t *value);
void send_command(vd_trans_stream_t *stream, uint8_t command);
// The server's status and end, taken once its EOT has arrived; the stream is closed.
zr_errstack_t *server_end(vd_trans_stream_t *stream);
// After a command that awaits no reply: the server's end when it has arrived.
zr_errstack_t *eot_check(vd_trans_stream_t *stream);
void check_open(const vd_trans_stream_t *stream);

// A command body: a failure of the transaction layer becomes the network error (unless the body
// already holds one) and closes the stream.
template <typename Body> zr_errstack_t *run_command(vd_trans_stream_t *s, Body body) {
    bool raised = true;
    zr_errstack_t *e = vd_trans_client_frame(s->transaction, [&](zr_errstack_t *&own) {
        body(own);
        raised = false;
    });
    if (raised)
        s->closed = 1;
    return e;
}

} // namespace vd_stream_detail
