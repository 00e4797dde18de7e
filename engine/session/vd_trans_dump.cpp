// The client half of "Dump" and its requesters, one per dump type.
#include "engine/session/vd_trans_dump.h"

#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_miscsys.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Whatever the server's dump text holds so far goes to the stream.
void copy_text(transact_t *t, zr_o_stream_t *stream) {
    // The buffer bounds one read, not the text: with 5000 bytes waiting, the loop writes 4096 and
    // then 904. It ends when the channel holds nothing more and does not wait for new data.
    char buffer[4096];
    while (uint32_t n = transact_available(t, 0)) {
        n = transact_read(t, 0, buffer, n < sizeof buffer ? n : uint32_t(sizeof buffer));
        if (n == 0)
            break;
        // Without a stream the text is still read and dropped, so the channel is emptied either
        // way.
        if (stream != nullptr)
            zr_o_stream_write(stream, buffer, n);
    }
}

// The requesters' arguments as texts; a flag travels as one of its two words.
struct arguments {
    // The position in this vector decides the channel: texts[0] goes to channel 3, texts[1] to
    // channel 4 and so on. The order of the chained calls in a requester must therefore match the
    // indexes that the type's handler reads on the server.
    std::vector<std::string> texts;
    arguments &text(std::string s) {
        texts.push_back(std::move(s));
        return *this;
    }
    arguments &flag(bool set, const char *yes, const char *no) { return text(set ? yes : no); }
    arguments &number(uint32_t value) { return text(std::to_string(value)); }
    // A NULL list still adds an empty text, so the arguments after it keep their channels. The
    // server reads an empty list as all clusters for "ClusterTable" but refuses it for "BLOBList".
    arguments &clusters(const zr_array_t *list) {
        vd_rope_ptr rope = vd_rope_new();
        if (list != nullptr)
            vd_cluster_list_to_text(list, rope.get());
        return text(std::string(zr_rope_text(rope.get()), zr_rope_length(rope.get())));
    }
    // The length is given explicitly, so binary data with NUL bytes in it is kept whole.
    arguments &bytes(const void *data, uint32_t n) {
        return text(std::string(static_cast<const char *>(data), n));
    }
    // The argument list only points into texts. That holds because texts does not change during
    // the call, and a temporary arguments object lives until the requester's whole return
    // expression has been evaluated.
    zr_errstack_t *request(zr_o_stream_t *stream, zr_diag_tuple_t *tuple, transact_t *t,
                           const char *type) const {
        std::vector<vd_dump_argument_t> list;
        for (const std::string &s : texts)
            list.push_back({s.data(), uint32_t(s.size())});
        return vd_trans_dump_request(stream, tuple, t, type, list.data(), uint32_t(list.size()));
    }
};

} // namespace

// Sends the arguments and the type name, copies the dump text until the server ends its side, and
// only then reads the status and the counters. Both limits on the argument count are checked
// before anything is sent, so these two errors leave the connection unused.
zr_errstack_t *vd_trans_dump_request(zr_o_stream_t *stream, zr_diag_tuple_t *tuple, transact_t *t,
                                     const char *type, const vd_dump_argument_t *args,
                                     uint32_t count) {
    if (count > VD_TRANS_DUMP_ARGUMENTS_MAX) {
        ZR_ASSERT_FAIL("Too many arguments.");
        return zr_errstack_create(8, "Too many arguments.");
    }
    // The peer may have narrowed the connection's channels below what the arguments need.
    if (VD_TRANS_DUMP_FIRST_ARGUMENT + count > transact_get_channel_count(t))
        return zr_errstack_create(8, "The connection has %u channels, too few for %u arguments.",
                                  transact_get_channel_count(t), count);
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        vd_trans_send(t, 0, "Dump");
        for (uint32_t i = 0; i < count; i++)
            transact_send_bytes(t, uint16_t(VD_TRANS_DUMP_FIRST_ARGUMENT + i), args[i].bytes,
                                args[i].length);
        // The type name goes last because the server waits for channel 1 and then reads the
        // arguments without waiting. Sent earlier, it could make an argument that is still on its
        // way look empty.
        vd_trans_send(t, 1, type);
        bool cancel_sent = false;
        // Text is drained before each wait, so output reaches the stream while the dump is still
        // running and does not pile up in the channel.
        while (true) {
            copy_text(t, stream);
            if (transact_eot_received(t))
                break;
            transact_receive_parcel(t);
            // Cancelling is a request, not an exit: the loop goes on until the server ends its
            // side, so that its status and counters still arrive. The poll comes after each
            // received parcel, and cancel_sent keeps the word from being sent twice.
            if (!cancel_sent && zr_miscsys_poll_cancel()) {
                transact_write_text(t, 2, "Cancel");
                transact_flush(t, 2);
                cancel_sent = true;
            }
        }
        copy_text(t, stream);
        transact_send_eot(t);
        // The server sends its counters and status before its end of transmission, so both have
        // arrived by now.
        own = vd_trans_receive_status(t, 1, 2);
        char text[VD_TRANS_TEXT_MAX + 1];
        uint32_t n = transact_available(t, 3);
        // At most VD_TRANS_TEXT_MAX bytes are read into a buffer one byte longer, which leaves
        // room for the terminating NUL even when the text is full length.
        n = transact_read(t, 3, text, n < VD_TRANS_TEXT_MAX ? n : VD_TRANS_TEXT_MAX);
        text[n] = '\0';
        if (n > 0 && tuple != nullptr) {
            zr_diag_tuple_t received;
            // The parser gets a C string and would not see what follows an embedded NUL, so such a
            // text counts as invalid instead of being accepted in part.
            if (std::memchr(text, '\0', n) != nullptr || !zr_diag_tuple_parse(&received, text)) {
                const char line[] = "Received invalid diagnostic tuple from the server.";
                // A failure status from the server stays the main error and the line about the
                // tuple is added to it. Only a dump that otherwise succeeded gets a new error
                // here.
                if (own == nullptr)
                    own = zr_errstack_create(VD_TRANS_NETWORK_FAILURE, "%s", line);
                else
                    zr_errstack_add(own, "%s", line);
            } else {
                // The counters are added to what the caller's tuple already holds, so one tuple
                // can gather several dumps.
                zr_diag_tuple_add(tuple, &received);
            }
        }
        transact_wait_eot(t);
        transact_complete(t);
    });
}

zr_errstack_t *vd_trans_dump_blob_list(zr_o_stream_t *s, transact_t *t, const zr_array_t *list) {
    return arguments().clusters(list).request(s, nullptr, t, "BLOBList");
}

zr_errstack_t *vd_trans_dump_blob_tree_free_list(zr_o_stream_t *s, transact_t *t) {
    return arguments().request(s, nullptr, t, "BLOB-Tree-Free-List");
}

zr_errstack_t *vd_trans_dump_blob_tree(zr_o_stream_t *s, transact_t *t, bool nodes) {
    return arguments().flag(nodes, "NODES-YES", "NODES-NO").request(s, nullptr, t, "BLOB-Tree");
}

zr_errstack_t *vd_trans_dump_blocklet(zr_o_stream_t *s, zr_diag_tuple_t *tuple, transact_t *t,
                                      const void *hash, uint32_t hash_length, uint32_t cluster,
                                      bool dump_data, bool list_metadata) {
    // The hash travels as hexadecimal text, which the server turns back into bytes; a tag, by
    // contrast, is sent as raw bytes.
    vd_rope_ptr hex = vd_rope_new();
    misc_bintohex_rope(hash, hash_length, hex.get());
    return arguments()
        .bytes(zr_rope_text(hex.get()), zr_rope_length(hex.get()))
        .number(cluster)
        .flag(dump_data, "DumpData", "DontDumpData")
        .flag(list_metadata, "ListMetaData", "DontListMetaData")
        .request(s, tuple, t, "Blocklet");
}

// The minimum reference count follows the two flags here, while in "Blocklet" and "Cluster" the
// number comes before them. The server reads by position, so the order matters.
zr_errstack_t *vd_trans_dump_all_blocklets(zr_o_stream_t *s, zr_diag_tuple_t *tuple, transact_t *t,
                                           bool dump_data, bool list_metadata,
                                           uint32_t minimum_references) {
    return arguments()
        .flag(dump_data, "DumpData", "DontDumpData")
        .flag(list_metadata, "ListMetaData", "DontListMetaData")
        .number(minimum_references)
        .request(s, tuple, t, "All-Blocklets");
}

zr_errstack_t *vd_trans_dump_cluster(zr_o_stream_t *s, zr_diag_tuple_t *tuple, transact_t *t,
                                     uint32_t cluster, bool dump_data, bool list_metadata) {
    return arguments()
        .number(cluster)
        .flag(dump_data, "DumpData", "DontDumpData")
        .flag(list_metadata, "ListMetaData", "DontListMetaData")
        .request(s, tuple, t, "Cluster");
}

zr_errstack_t *vd_trans_dump_cluster_stats(zr_o_stream_t *s, zr_diag_tuple_t *tuple, transact_t *t,
                                           bool flag) {
    return arguments().flag(flag, "YES", "NO").request(s, tuple, t, "ClusterStats");
}

zr_errstack_t *vd_trans_dump_cluster_queue(zr_o_stream_t *s, transact_t *t) {
    return arguments().request(s, nullptr, t, "ClusterQueue");
}

zr_errstack_t *vd_trans_dump_cluster_cache(zr_o_stream_t *s, transact_t *t, bool flag) {
    return arguments().flag(flag, "YES", "NO").request(s, nullptr, t, "ClusterCache");
}

zr_errstack_t *vd_trans_dump_cluster_cache_index(zr_o_stream_t *s, transact_t *t) {
    return arguments().request(s, nullptr, t, "ClusterCacheIndex");
}

// With entire false and clusters NULL, channel 3 carries "DontDumpEntireTable" and channel 4 an
// empty text, which the server takes as all clusters.
zr_errstack_t *vd_trans_dump_cluster_table(zr_o_stream_t *s, transact_t *t, bool entire,
                                           const zr_array_t *clusters) {
    return arguments()
        .flag(entire, "DumpEntireTable", "DontDumpEntireTable")
        .clusters(clusters)
        .request(s, nullptr, t, "ClusterTable");
}

zr_errstack_t *vd_trans_dump_index_tree(zr_o_stream_t *s, transact_t *t, bool dump_array,
                                        bool dump_graph, uint32_t number) {
    return arguments()
        .flag(dump_array, "DumpArray", "NoDumpArray")
        .flag(dump_graph, "DumpGraph", "NoDumpGraph")
        .number(number)
        .request(s, nullptr, t, "Index-Tree");
}

// The tag is sent as raw bytes, and tag_length must equal the BLOB tag size of the server's
// session or the server answers with code 8.
zr_errstack_t *vd_trans_dump_tag(zr_o_stream_t *s, transact_t *t, const void *tag,
                                 uint32_t tag_length, bool list_metadata, bool cluster_info) {
    return arguments()
        .bytes(tag, tag_length)
        .flag(list_metadata, "ListMetaData", "DontListMetaData")
        .flag(cluster_info, "ClusterInfo", "NoClusterInfo")
        .request(s, nullptr, t, "Tag");
}

zr_errstack_t *vd_trans_dump_find_blocklet(zr_o_stream_t *s, transact_t *t, const void *bytes,
                                           uint32_t length) {
    return arguments().bytes(bytes, length).request(s, nullptr, t, "Find-Blocklet");
}

// The cycle number is sent in decimal on channel 3, and the two flag words follow on channels 4
// and 5.
zr_errstack_t *vd_trans_dump_cycle(zr_o_stream_t *s, zr_diag_tuple_t *tuple, transact_t *t,
                                   uint32_t cycle, bool list_cycle_data, bool dump_cycle_cache) {
    return arguments()
        .number(cycle)
        .flag(list_cycle_data, "ListCycleData", "DontListCycleData")
        .flag(dump_cycle_cache, "DumpCycleCache", "DontDumpCycleCache")
        .request(s, tuple, t, "Cycle");
}

zr_errstack_t *vd_trans_dump_multilink(zr_o_stream_t *s, transact_t *t) {
    return arguments().request(s, nullptr, t, "MultiLink");
}

zr_errstack_t *vd_trans_dump_cluster_header_log(zr_o_stream_t *s, zr_diag_tuple_t *tuple,
                                                transact_t *t) {
    return arguments().request(s, tuple, t, "ClusterHeaderLog");
}

zr_errstack_t *vd_trans_dump_cluster_header_index(zr_o_stream_t *s, zr_diag_tuple_t *tuple,
                                                  transact_t *t) {
    return arguments().request(s, tuple, t, "ClusterHeaderIndex");
}

zr_errstack_t *vd_trans_dump_retrieve_queue(zr_o_stream_t *s, transact_t *t) {
    return arguments().request(s, nullptr, t, "RetrieveQueue");
}

zr_errstack_t *vd_trans_dump_work_queue(zr_o_stream_t *s, transact_t *t) {
    return arguments().request(s, nullptr, t, "WorkQueue");
}
