// The SML decoders on outside input: a peer's bytes read as a HELLO or a GO with its address
// records over a loopback connection (the first byte chooses); every outcome is a 0 or 1
// answer, never an assertion or a crash.
#include "fuzz/net_fuzz.h"
#include "utility/core/zr_array.h"
#include "utility/net/zr_sml_wire.h"

#include <cstdint>

using net_fuzz::drop;
using net_fuzz::listener;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096 || listener() == nullptr)
        return 0;
    zr_socket_t *ours = nullptr;
    drop(
        zr_socket_connect("127.0.0.1", zr_listener_get_port(listener()), 5000, 13, nullptr, &ours));
    zr_socket_t *peer = nullptr;
    drop(zr_listener_accept(listener(), 5000000, 0, 5000, &peer));
    if (ours != nullptr && peer != nullptr) {
        zr_socket_write(peer, data + 1, int32_t(size - 1));
        zr_socket_shutdown(peer, 1);
        zr_sml_t sml;
        zr_sml_init(&sml);
        sml.node_id = 1;
        if ((data[0] & 1) != 0) {
            zr_array_t *records = nullptr;
            uint32_t node;
            uint16_t port, rate, version;
            sml_wait_go(&sml, ours, &node, &port, &rate, &version, &records);
            if (records != nullptr)
                zr_array_destroy(records);
        } else {
            uint16_t bundle, version, strand, rate;
            uint32_t node;
            sml_wait_hello(&sml, ours, &bundle, &node, &version, &strand, &rate);
        }
    }
    zr_socket_close(ours);
    zr_socket_close(peer);
    return 0;
}
