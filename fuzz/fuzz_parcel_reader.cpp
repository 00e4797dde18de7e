// The parcel reader on outside input: the bytes a peer sends reach a transaction's receive side
// over a loopback connection, plain or under AES-256 (the first byte chooses); every read must
// end in a parcel or an error, never an assertion, a crash or unbounded memory.
#include "fuzz/net_fuzz.h"
#include "filters/encrypt/encrypt.h"
#include "utility/net/cs.h"
#include "utility/net/transact.h"

#include <cstdint>
#include <vector>

using net_fuzz::drop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cs_t *reader = nullptr;
    zr_socket_t *peer = nullptr;
    if (size < 1 || size > (1 << 20) || !net_fuzz::connection(&reader, &peer))
        return 0;
    // The peer's bytes in a thread-free way: the socket buffers hold up to 1 MiB plus slack.
    transact_t *t = transact_create(reader);
    if ((data[0] & 1) != 0) {
        static const uint8_t key[32] = {1, 2, 3};
        transact_receive_decrypt(t->receive, &ef_aes256cbc, key, 32);
    }
    size_t done = 1;
    std::vector<uint8_t> sink(1 << 16);
    zr_errstack_t *e = nullptr;
    while (e == nullptr) {
        while (done < size) {
            int32_t n = zr_socket_write(peer, data + done, int32_t(size - done));
            if (n <= 0)
                break;
            done += size_t(n);
        }
        if (done >= size)
            zr_socket_shutdown(peer, 1);
        e = transact_receive_parcel_nothrow(t);
        for (uint16_t c = 0; c < 32 && e == nullptr; c++)
            while (transact_receive_retrieve(t->receive, c, sink.data(), uint32_t(sink.size())) >
                   0) {
            }
        if (e == nullptr && transact_receive_eot(t->receive)) {
            transact_receive_reset(t->receive);
            t->number++;
        }
    }
    drop(e);
    transact_destroy(t);
    drop(cs_destroy(reader));
    zr_socket_close(peer);
    return 0;
}
