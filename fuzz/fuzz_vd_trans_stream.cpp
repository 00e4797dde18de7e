// The StreamBLOB client's readers on outside input: the request record reader, and the replies
// to the opening and to each command (read, shared-memory read, range write, tag, statistics,
// finish, unmap, asynchronous issue and wait). The input names the reader (first byte), then
// channel records (channel byte, 16-bit big-endian length, bytes) that a peer sends as one
// reply; every read must end in a result or an error, never an assertion, a crash or unbounded
// memory.
#include "engine/session/vd_client.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_stream.h"
#include "engine/settings/vd_param.h"
#include "engine/settings/vd_settings.h"
#include "fuzz/net_fuzz.h"
#include "utility/core/zr_thread.h"
#include "utility/net/cs.h"
#include "utility/net/transact.h"

#include <cstdint>
#include <string>
#include <vector>

using net_fuzz::drop;

namespace {

constexpr uint32_t CHANNELS = 21;

// The static's initialiser runs on the first call only, so the parameters are applied once per
// process and later inputs reuse them. It has to come before read_reply, which creates clients and
// streams.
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

// Ends an open stream the way its owner would, then frees it.
void close_stream(vd_trans_stream_t *s) {
    // An open that failed can leave no stream at all, so null is accepted here.
    if (s == nullptr)
        return;
    // Cancel is sent only on a stream still open; one that an earlier error or a finish has closed
    // goes straight to the destroy.
    if (!vd_trans_stream_is_closed(s))
        drop(vd_trans_stream_cancel(s));
    vd_trans_stream_destroy(s, nullptr);
}

// Makes a request for 100 bytes at the given offset, with a buffer over the caller's memory. The
// memory must outlive the request, and offset + 100 must stay within it: offsets 0 and 300 cover
// bytes 0 to 99 and 300 to 399 of 4096, so the two do not overlap.
vd_retrieve_stream_request_t *request(std::vector<uint8_t> &memory, uint32_t offset) {
    vd_stream_buffer_t *b = vd_stream_buffer_create(memory.data(), uint32_t(memory.size()));
    vd_stream_buffer_set_offset(b, offset);
    vd_retrieve_stream_request_t *r = vd_retrieve_stream_request_create();
    vd_retrieve_stream_request_set_buffer(r, b);
    vd_retrieve_stream_request_set_length(r, 100);
    return r;
}

// The buffer is reached through the request, so it has to be destroyed first.
void free_request(vd_retrieve_stream_request_t *r) {
    vd_stream_buffer_destroy(vd_retrieve_stream_request_get_buffer(r), nullptr);
    vd_retrieve_stream_request_destroy(r);
}

// The reader byte modulo 11 picks the path: 0 reads a bare request record without a client, 1 to 5
// open a stream for reading, and 6 to 10 create one for writing. A byte of 25 gives 3, the
// shared-memory read; 1 and 10 have no case of their own and reach the finish in the default
// branch.
void read_reply(uint8_t reader, transact_t *t) {
    if (reader % 11 == 0) {
        vd_request_record_t r;
        zr_rope_t *key = zr_rope_create(nullptr);
        zr_errstack_t *carried = nullptr;
        drop(vd_trans_read_request_record(t, 8, &r, key, &carried));
        drop(carried);
        zr_rope_destroy(key);
        return;
    }
    vd_client_t *client = vd_client_create();
    // The client is joined to the peer's transaction by hand, with no connect or Hello exchange,
    // so the first reply it reads is the one to the opening.
    client->transaction = t;
    client->connected = 1;
    drop(vd_server_features_create(
        nullptr, 0,
        "VD_SERVER_FEATURES_TAG_AND_FINISH,VD_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE,"
        "VD_SERVER_FEATURES_STORE_OPERATION_STATISTICS",
        &client->features));
    const uint32_t width = vd_settings_get_blob_tag_length(client->settings);
    const std::string tag(width, 'T');
    const vd_store_format_t format{1, 0};
    const vd_store_options_t options{0, 0, 0, 0, 1, 1, 1};
    const bool create = reader % 11 >= 6;
    vd_trans_stream_t *s = nullptr;
    drop(vd_trans_stream_open(
        client, create ? VD_TRANS_STREAM_CREATE : VD_TRANS_STREAM_OPEN,
        create ? VD_TRANS_STREAM_WRITE : VD_TRANS_STREAM_READ, &format, &options, 1,
        create ? nullptr : reinterpret_cast<const uint8_t *>(tag.data()), nullptr, &s));
    std::vector<uint8_t> memory(4096);
    // The tag and finish calls take this pointer with no length, so it is sized by the client's
    // own tag width.
    std::vector<uint8_t> got(width);
    zr_rope_t *key = zr_rope_create("Vollerand-fuzz");
    // The opening reads outside input too and may yield no stream or a closed one; the command is
    // then skipped but the cleanup below still runs.
    if (s != nullptr && !vd_trans_stream_is_closed(s)) {
        uint32_t count = 0;
        switch (reader % 11) {
        case 2:
            drop(vd_trans_stream_read(s, memory.data(), 1000, &count));
            break;
        case 3:
            drop(vd_trans_stream_read_shared(s, key, 2, 0, 1000, &count));
            break;
        case 4: {
            vd_retrieve_stream_request_t *r[2] = {request(memory, 0), request(memory, 300)};
            drop(vd_trans_stream_issue_requests(s, r, 2));
            // A request whose number is still 0 was not issued, so it is freed here. A numbered
            // one is treated as held by the stream and left to it.
            for (auto *q : r)
                if (vd_retrieve_stream_request_get_number(q) == 0)
                    free_request(q);
            break;
        }
        case 5: {
            vd_retrieve_stream_request_t *r[1] = {request(memory, 10)};
            drop(vd_trans_stream_issue_requests(s, r, 1));
            if (vd_retrieve_stream_request_get_number(r[0]) == 0)
                free_request(r[0]);
            vd_retrieve_stream_request_t *done = nullptr;
            // Issuing may itself have closed the stream, so the wait is tried only while it is
            // open. A request the wait hands back is the caller's to free.
            if (!vd_trans_stream_is_closed(s))
                drop(vd_trans_stream_wait_request(s, 0xFFFFFFFF, nullptr, &done));
            if (done != nullptr)
                free_request(done);
            break;
        }
        case 6: {
            uint64_t taken = 0;
            uint32_t corrupt = 0;
            drop(vd_trans_stream_write_blob_segment(s,
                                                    reinterpret_cast<const uint8_t *>(tag.data()),
                                                    width, false, 0, 100, &taken, &corrupt));
            break;
        }
        case 7:
            drop(vd_trans_stream_unmap_segment(s, key));
            break;
        case 8: {
            drop(vd_trans_stream_tag(s, got.data()));
            vd_operation_statistics_t statistics;
            vd_operation_statistics_initialise(&statistics);
            // Reading the tag reply can close the stream, hence the second test before asking for
            // statistics.
            if (!vd_trans_stream_is_closed(s))
                drop(vd_trans_stream_get_operation_statistics(s, &statistics));
            break;
        }
        case 9:
            drop(vd_trans_stream_write(s, "data", 4));
            break;
        default:
            drop(vd_trans_stream_finish(s, got.data()));
            break;
        }
    }
    zr_rope_destroy(key);
    // The stream is closed while the client still has its transaction, since a cancel needs the
    // connection, and while memory, which issued requests point into, is still alive.
    close_stream(s);
    // The transaction belongs to the caller's pair, so it is detached before the client is
    // destroyed.
    client->transaction = nullptr;
    client->connected = 0;
    vd_client_destroy(client);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // At least one byte is needed because data[0] names the reader.
    if (size < 1 || size > (1 << 16))
        return 0;
    start();
    net_fuzz::reply_pair pair(CHANNELS);
    if (!pair.ok())
        return 0;
    pair.send_reply(data, size, 1);
    try {
        zr_except_scope scope;
        read_reply(data[0], pair.ours());
    } catch (const zr_raise_t &) {
    }
    return 0;
}
