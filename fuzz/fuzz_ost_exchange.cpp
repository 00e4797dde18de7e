// Feeds arbitrary bytes to the plugin as what the appliance sends on the record stream while
// a request waits for its reply: records in any fragments, peer requests, replies to other
// messages, broken bodies. The first byte picks the message sent (its row of the table); the
// rest is the appliance's stream, which ends after the bytes. Whatever arrives must end in a
// result code, never a crash, a hang or a leak; the appliance's record reader gets the same bytes.
#include "appliance/zulsim_record.h"
#include "lib/stspiKorvane/comm.h"
#include "tests/support/peer_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    const ost_msg_table_entry_t *row = &ost_msg_table[data[0] % OST_MESSAGE_COUNT];
    int fds[2];
    if (!korvane_test::peer_stream(data + 1, size - 1, fds))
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
    if (korvane_test::peer_stream(data + 1, size - 1, fds)) {
        std::vector<uint8_t> rec;
        while (zulsim_read_record(fds[0], &rec) == ZULSIM_RECORD_OK) {
        }
        close(fds[0]);
        close(fds[1]);
    }
    return 0;
}
