// The engine's text greeting on outside input, both halves: the client reading what a server
// greets with, and the server reading what a client types (the first byte chooses). Every run
// must end in a result, never an assertion, a crash or a wait past the peer's end.
#include "engine/session/vd_client.h"
#include "fuzz/net_fuzz.h"
#include "fuzz/vd_fuzz.h"
#include "utility/net/cs.h"

#include <cstdint>

using net_fuzz::drop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vd_fuzz::start_parameters();
    cs_t *ours = nullptr;
    zr_socket_t *peer = nullptr;
    if (size < 1 || size > (1 << 16) || !net_fuzz::connection(&ours, &peer))
        return 0;
    // The peer's bytes go first and its end follows, so that no read waits for more.
    for (size_t done = 1; done < size;) {
        int32_t n = zr_socket_write(peer, data + done, int32_t(size - done));
        if (n <= 0)
            break;
        done += size_t(n);
    }
    zr_socket_shutdown(peer, 1);
    if ((data[0] & 1) == 0)
        drop(vd_trans_interactive_client(ours));
    else
        vd_trans_interactive_server(ours, nullptr, 5000, 8);
    drop(cs_destroy(ours));
    zr_socket_close(peer);
    return 0;
}
