// QueryBLOB, QueryBLOBLength and StoreParsedTag: single exchanges in which the client sends all
// and its end, and the server answers all and its end. Every value is big-endian and must fill
// its channel exactly.
#include "engine/session/vd_trans_data.h"

#include "engine/session/vd_client.h"
#include "engine/session/vd_session_handle.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_log.h"
#include "engine/streams/vd_handle_query.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The value of a channel that must hold exactly n bytes (4 or 8); false otherwise.
bool read_exact_value(transact_t *t, uint16_t channel, uint32_t n, uint64_t *value) {
    // Tests the count before reading, so a channel that is too short or too long is refused and
    // *value stays as it was. It does not wait: callers must first have waited for the other
    // side's end or the channel may not be full yet.
    if (transact_available(t, channel) != n)
        return false;
    uint8_t bytes[8] = {};
    if (transact_read(t, channel, bytes, n) != n)
        return false;
    *value = n == 4 ? vd_get_be32(bytes) : vd_get_be64(bytes);
    return true;
}

// Sends the whole request and returns only when the server has ended its answer. After that the
// callers can judge a channel by what is available in it, and an empty one means the server sent
// nothing there.
void send_request(transact_t *t, const char *name, const void *tag, uint32_t tag_length) {
    transact_write_text(t, 0, name);
    transact_end_channel(t, 0);
    transact_write(t, 1, tag, tag_length);
    transact_send_eot(t);
    transact_wait_eot(t);
}

// The tag of a query request: exactly the session's tag length, else the error of the site.
zr_errstack_t *read_tag(transact_t *t, vd_session_handle_t *session, const char *reference,
                        std::vector<uint8_t> *tag) {
    // The tag goes to the query handlers with its length, so it must have the session's width:
    // with 20-byte tags, 19 or 21 bytes give an error that carries the caller's reference.
    uint32_t width = vd_session_handle_get_blob_tag_size(session);
    if (transact_available(t, 1) != width) {
        zr_errstack_t *e = zr_errstack_create(10021, "Internal reference #%s.", reference);
        zr_errstack_add(e, "Error retrieving BLOB tag.");
        return e;
    }
    tag->resize(width);
    transact_read(t, 1, tag->data(), width);
    return nullptr;
}

void put_u32(transact_t *t, uint16_t channel, uint32_t v) {
    uint8_t b[4];
    vd_put_be32(b, v);
    transact_write(t, channel, b, 4);
}

void put_u64(transact_t *t, uint16_t channel, uint64_t v) {
    uint8_t b[8];
    vd_put_be64(b, v);
    transact_write(t, channel, b, 8);
}

// The status, its error logged and destroyed; then the end of the exchange.
void answer_and_finish(transact_t *t, zr_log_t *log, zr_errstack_t *&prepared) {
    // Takes the error out of the caller's slot, because it is destroyed below and the slot must
    // not keep a dangling pointer. A null error is sent as a status too, which tells the client of
    // success.
    zr_errstack_t *error = prepared;
    prepared = nullptr;
    // If the status itself cannot be sent, that is only logged; the original error is still logged
    // and destroyed afterwards.
    if (zr_errstack_t *e = vd_trans_send_status(t, error, 0, 1)) {
        vd_trans_log_error(log, e);
        zr_errstack_destroy(e);
    }
    if (error != nullptr) {
        vd_trans_log_error(log, error);
        zr_errstack_destroy(error);
    }
    transact_send_eot(t);
    transact_complete(t);
}

} // namespace

// The caller's query is zeroed first and filled only at the end from a local copy, so after an
// error it holds zeros, never half an answer.
zr_errstack_t *vd_trans_query_blob(transact_t *t, const void *tag, uint32_t tag_length,
                                   vd_blob_query_t *query) {
    std::memset(query, 0, sizeof *query);
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        send_request(t, "QueryBLOB", tag, tag_length);
        own = vd_trans_receive_status(t, 0, 1);
        vd_blob_query_t got{};
        uint64_t v = 0;
        if (own == nullptr) {
            // The reference count and the length are required; if either is missing or has the
            // wrong size, the whole query fails, unlike the four values after them.
            if (!read_exact_value(t, 2, 4, &v))
                own = zr_errstack_create(10021, "Error retrieving BLOB reference count.");
            got.references = uint32_t(v);
        }
        if (own == nullptr) {
            if (!read_exact_value(t, 3, 8, &got.length))
                own = zr_errstack_create(10021, "Error retrieving BLOB length.");
        }
        if (own == nullptr) {
            // An older server sends none of these: each stays 0 unless its channel holds it.
            uint32_t *rest[4] = {&got.flags, &got.statistics[0], &got.statistics[1],
                                 &got.statistics[2]};
            // Channel 4 holds the flags and channels 5 to 7 the three statistics, as query_serve
            // writes them. A new value must be added on both sides under the same channel number.
            for (uint16_t i = 0; i < 4; i++)
                if (read_exact_value(t, uint16_t(4 + i), 4, &v))
                    *rest[i] = uint32_t(v);
            *query = got;
        }
        // The exchange is over either way: the connection goes on to its next transaction.
        transact_complete(t);
    });
}

// The outputs start as "not there, length 0" and change only after a "Yes" with a valid length, so
// they hold zeros after an error as well.
zr_errstack_t *vd_trans_query_blob_length(transact_t *t, const void *tag, uint32_t tag_length,
                                          uint32_t *exists, uint64_t *length) {
    *exists = 0;
    *length = 0;
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        send_request(t, "QueryBLOBLength", tag, tag_length);
        own = vd_trans_receive_status(t, 0, 1);
        if (own == nullptr) {
            std::string answer;
            own = vd_trans_read_string(t, 2, 255, &answer);
            // A failed read and an answer other than "Yes" or "No" end in the same error. The
            // read's own error is destroyed first, since its pointer is about to be overwritten.
            if (own != nullptr || (answer != "Yes" && answer != "No")) {
                if (own != nullptr)
                    zr_errstack_destroy(own);
                own = zr_errstack_create(10021, "Error retrieving BLOB length.");
            } else if (answer == "Yes") {
                // The length is looked at only after "Yes"; what the server sends with "No" is
                // ignored.
                uint64_t v = 0;
                if (!read_exact_value(t, 3, 8, &v))
                    own = zr_errstack_create(10021, "Error retrieving BLOB length.");
                else {
                    *exists = 1;
                    *length = v;
                }
            }
        }
        transact_complete(t);
    });
}

namespace {

// Serves both queries: full chooses the reference in a tag error, the handler that is asked and
// the layout of the answer. The values are written only when the handler succeeded, and the status
// follows them in either case.
void query_serve(transact_t *t, zr_log_t *log, vd_session_handle_t *session, bool full) {
    vd_trans_server_frame(log, [&](zr_errstack_t *&prepared) {
        // The tag's length is checked by what is available, so the whole request has to be in
        // first.
        transact_wait_eot(t);
        std::vector<uint8_t> tag;
        prepared = read_tag(t, session, full ? "CDD74710" : "AE3C3442", &tag);
        if (prepared == nullptr && full) {
            vd_blob_query_t q{};
            prepared =
                vd_handle_query_blob_full(session, log, tag.data(), uint32_t(tag.size()), &q);
            if (prepared == nullptr) {
                put_u32(t, 2, q.references);
                put_u64(t, 3, q.length);
                put_u32(t, 4, q.flags);
                for (uint16_t i = 0; i < 3; i++)
                    put_u32(t, uint16_t(5 + i), q.statistics[i]);
            }
        } else if (prepared == nullptr) {
            uint32_t exists = 0;
            uint64_t length = 0;
            prepared = vd_handle_query_blob(session, log, tag.data(), uint32_t(tag.size()), &exists,
                                            &length);
            if (prepared == nullptr) {
                transact_write_text(t, 2, exists != 0 ? "Yes" : "No");
                // Channel 3 always gets its 8 bytes, zero for a missing BLOB, whatever the handler
                // left in length.
                put_u64(t, 3, exists != 0 ? length : 0);
            }
        }
        answer_and_finish(t, log, prepared);
        return 0;
    });
}

} // namespace

void vd_trans_query_blob_serve(transact_t *t, zr_log_t *log, vd_session_handle_t *session) {
    query_serve(t, log, session, true);
}

void vd_trans_query_blob_length_serve(transact_t *t, zr_log_t *log, vd_session_handle_t *session) {
    query_serve(t, log, session, false);
}

// Adds count references to a BLOB known by its tag, without sending the data. The statistics are
// initialised at the start and again after any error, so the caller never sees counts from a
// refused call.
zr_errstack_t *vd_trans_store_parsed_tag(vd_client_t *client, const void *tag, uint32_t tag_length,
                                         uint32_t count, bool accept_corrupt,
                                         vd_operation_statistics_t *statistics) {
    transact_t *t = vd_client_get_transaction(client);
    // Read before the exchange: only a server with this feature is expected to return counts, and
    // otherwise channel 2 is not looked at.
    const bool counted = vd_server_features_has(vd_client_get_server_features(client),
                                                VD_SERVER_FEATURES_STORE_OPERATION_STATISTICS);
    vd_operation_statistics_initialise(statistics);
    return vd_trans_client_frame(t, [&](zr_errstack_t *&own) {
        transact_write_text(t, 0, "StoreParsedTag");
        transact_end_channel(t, 0);
        transact_write(t, 1, tag, tag_length);
        put_u32(t, 2, count);
        transact_write_text(t, 3, accept_corrupt ? "Yes" : "No");
        transact_send_eot(t);
        transact_wait_eot(t);
        own = vd_trans_receive_status(t, 0, 1);
        // The server sends three 8-byte counts, so 24 bytes is the least worth parsing. With
        // fewer, the call still succeeds and the statistics keep their initial state; only counts
        // that are there but cannot be taken make an error.
        if (own == nullptr && counted && transact_available(t, 2) >= 24 &&
            !vd_trans_take_operation_counts(t, 2, statistics))
            own = zr_errstack_create(50004, "Error reading %llu byte value.", 8ull);
        if (own != nullptr)
            vd_operation_statistics_initialise(statistics);
        // Also after a refusal: the exchange is over and the connection goes on.
        transact_complete(t);
    });
}

// Checks the request before touching the session. A bad count or tag ends the exchange at once and
// returns 2 with no status sent; a failure in the handler goes to the client as a status, and the
// result is still 0.
int vd_trans_store_parsed_tag_server(transact_t *t, zr_log_t *log, vd_session_handle_t *session) {
    return vd_trans_server_frame(log, [&](zr_errstack_t *&prepared) {
        VD_LOG(log, ZR_LOG_DEBUG, "%s.", "StoreParsedTag");
        transact_wait_eot(t);
        uint64_t count = 0;
        if (!read_exact_value(t, 2, 4, &count)) {
            VD_LOG(log, ZR_LOG_SEVERE, "Error retrieving increment count.");
            transact_send_eot(t);
            transact_complete(t);
            return 2;
        }
        const uint32_t width = vd_session_handle_get_blob_tag_size(session);
        uint8_t tag[256];
        const uint32_t got = transact_available(t, 1);
        // Two limits: the tag must have the session's width and must fit the local buffer, so a
        // session width above 256 is refused even when the client's tag agrees with it.
        if (got != width || got > sizeof tag) {
            VD_LOG(log, ZR_LOG_SEVERE, "The server received a malformed tag.");
            transact_send_eot(t);
            transact_complete(t);
            return 2;
        }
        transact_read(t, 1, tag, got);
        std::string accept;
        // An unreadable flag counts as "No": the text is emptied, and only an exact "Yes" accepts
        // a corrupt BLOB.
        zr_errstack_t *e = vd_trans_read_string(t, 3, 255, &accept);
        if (e != nullptr) {
            zr_errstack_destroy(e);
            accept.clear();
        }
        // Set before the handler runs, so that the session has this transaction's observe value
        // while it works.
        vd_session_handle_set_observe(session, transact_get_observe(t));
        vd_operation_statistics_t statistics;
        vd_operation_statistics_initialise(&statistics);
        prepared = vd_handle_store_parsed_increment_reference_count(
            session, log, tag, got, uint32_t(count), accept == "Yes", true, true, &statistics);
        // The counts are sent only if the handler marked them valid, in the order input, before,
        // after. Together they make the 24 bytes the client looks for on channel 2.
        if (prepared == nullptr && statistics.valid != 0) {
            put_u64(t, 2, statistics.input_bytes);
            put_u64(t, 2, statistics.unique_bytes_before);
            put_u64(t, 2, statistics.unique_bytes_after);
            transact_flush(t, 2);
        }
        answer_and_finish(t, log, prepared);
        return 0;
    });
}
