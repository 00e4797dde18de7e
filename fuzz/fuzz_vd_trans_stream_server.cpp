// The StreamBLOB server on a client's outside input: the opening, then any commands with their
// arguments, over the handle-level streams in memory. The input is channel records (channel
// byte, 16-bit big-endian length, bytes; a record of no bytes ends its channel) that a client
// sends as one exchange; the first byte chooses whether the client counts as being on this
// computer. Every stream must end in a status or the end of the exchange, never an assertion, a
// crash or unbounded memory.
#include "engine/session/vd_trans_stream.h"
#include "engine/settings/vd_param.h"
#include "fuzz/net_fuzz.h"
#include "tests/support/stream_pool/memory_streams.h"

#include <cstdint>
#include <string>

using net_fuzz::drop;

namespace {

void start() {
    static bool done = [] {
        vd_param_t p;
        vd_param_initialise(&p);
        vd_param_fill_defaults(&p);
        vd_param_apply(&p);
        vd_quiet_level = 0;
        return true;
    }();
    (void)done;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > (1 << 16))
        return 0;
    start();
    static korvane_test::memory_streams *streams = [] {
        auto *m = new korvane_test::memory_streams();
        m->blobs[std::string(m->width(), 'A')] = std::string(3000, 'x');
        return m;
    }();
    net_fuzz::reply_pair pair(21);
    if (!pair.ok())
        return 0;
    pair.send_reply(data, size, 1);
    try {
        zr_except_scope scope;
        vd_trans_stream_serve(pair.ours(), nullptr, streams->session(), streams->access(), 0,
                              (data[0] & 1) != 0);
    } catch (const zr_raise_t &) {
    }
    // Stores that finished stay out of the next input's way.
    for (auto it = streams->blobs.begin(); it != streams->blobs.end();)
        it = it->first == std::string(streams->width(), 'A') ? std::next(it)
                                                             : streams->blobs.erase(it);
    return 0;
}
