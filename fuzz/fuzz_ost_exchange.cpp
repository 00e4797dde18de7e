// Feeds arbitrary bytes to the plugin as what the appliance sends on the record stream while
// a request waits for its reply: records in any fragments, peer requests, replies to other
// messages, broken bodies. The first byte picks the message sent (its row of the table); the
// rest is the appliance's stream, which ends after the bytes. Whatever arrives must end in a
// result code, never a crash, a hang or a leak; the appliance's record reader gets the same bytes.
#include "appliance/zulsim_record.h"
#include "lib/stspiKorvane/comm.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// A connected pair holding the appliance's bytes on one end, closed for writing after them.
bool stream_of(const uint8_t *data, size_t size, int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    int big = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    bool ok = write_all(fds[1], data, size);
    shutdown(fds[1], SHUT_WR);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    const ost_msg_table_entry_t *row = &ost_msg_table[data[0] % OST_MESSAGE_COUNT];
    int fds[2];
    if (!stream_of(data + 1, size - 1, fds))
        return 0;
    ost_connection_t *conn = ostNewConnection();
    if (conn) {
        conn->socket = fds[0];
        // An empty request record of the message: zero bytes decoded.
        void *request = nullptr;
        if (row->request_routine) {
            static std::vector<char> zeros(16384, 0);
            request = std::calloc(1, row->request_size);
            XDR x;
            xdrmem_create(&x, zeros.data(), static_cast<u_int>(zeros.size()), XDR_DECODE);
            if (!row->request_routine(&x, request)) {
                ost_xdr_free(row->request_routine, request);
                std::free(request);
                request = nullptr;
            }
            xdr_destroy(&x);
        }
        if (!row->request_routine || request) {
            void *out = nullptr;
            ostSendRequest(conn, row->message_id, request, &out);
        }
        if (request) {
            ost_xdr_free(row->request_routine, request);
            std::free(request);
        }
        conn->socket = -1; // closed below, not through the socket layer's counting
        ostFreeConnection(conn);
    }
    close(fds[0]);
    close(fds[1]);

    // The appliance reads the same bytes as records.
    if (stream_of(data + 1, size - 1, fds)) {
        std::vector<uint8_t> rec;
        while (zulsim_read_record(fds[0], &rec) == ZULSIM_RECORD_OK) {
        }
        close(fds[0]);
        close(fds[1]);
    }
    return 0;
}
