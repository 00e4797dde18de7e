// The StreamBLOB client's reads: into memory, into a shared segment, and the asynchronous
// retrieve requests with the request record both halves exchange.
#include "engine/session/vd_trans_stream.h"

#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_stream_int.h"
#include "engine/settings/vd_bytes.h"
#include "utility/core/zr_assert.h"

#include <cinttypes>
#include <vector>

using namespace vd_stream_detail;

namespace {

// Shared precondition of the read entries below. A closed stream or one opened for storing is a
// caller's mistake, so it is asserted and not returned as an error stack.
void check_read(const vd_trans_stream_t *s) {
    check_open(s);
    ZR_ASSERT(s->access == VD_TRANS_STREAM_READ, "Write only access.");
}

zr_errstack_t *too_much() {
    return zr_errstack_create(10021, "Server sent too much data.");
}

zr_errstack_t *network_error() {
    return zr_errstack_create(10021, "Network transaction error.");
}

zr_errstack_t *size_refusal(const char *name, uint64_t is, uint64_t least) {
    return zr_errstack_create(
        8, "The %s parameter is too small, it is %" PRIu64 ", needs to be at least %" PRIu64 ".",
        name, is, least);
}

zr_errstack_t *cap_refusal(const char *name, uint64_t is, uint64_t most) {
    return zr_errstack_create(
        8, "The %s parameter is too large, it is %" PRIu64 ", may be at most %" PRIu64 ".", name,
        is, most);
}

zr_errstack_t *invalid_token(uint64_t number) {
    return zr_errstack_create(8, "Request token 0x%" PRIx64 " is invalid.", number);
}

// The caller picks the code, and it matters: vd_trans_stream_issue_requests cancels the whole
// stream on codes 1 and 8.
zr_errstack_t *internal(uint32_t code, const char *reference) {
    return zr_errstack_create(code, "Internal reference #%s.", reference);
}

// The asynchronous commands' arguments travel on channel 20.
zr_errstack_t *asynchronous_refusal(const vd_trans_stream_t *s) {
    // Channels count from 0, so channel 20 exists from a count of 21 on; with a count of exactly
    // 20 the last one is 19 and the request is refused here, before anything is written.
    if (s->asynchronous == 0 || transact_get_channel_count(s->transaction) <= 20)
        return zr_errstack_create(
            7, "The asynchronous retrieve operation is not supported by the server.");
    return nullptr;
}

zr_errstack_t *write_u8(transact_t *t, uint16_t channel, uint8_t value) {
    return transact_write_nothrow(t, channel, &value, 1);
}

// Commands 14 and 15: the byte, one value on channel 20, and the server's error stack on
// channel 8 (a failure to read it first, the server's error second).
zr_errstack_t *ask(transact_t *t, uint8_t command, uint64_t value, uint32_t width) {
    zr_errstack_t *e = write_u8(t, 6, command);
    // The width must match what the server takes for the command: 4 bytes for the time-out of
    // command 14, 8 bytes for the token of command 15.
    if (e == nullptr)
        e = width == 8 ? transact_write_u64(t, 20, value)
                       : transact_write_u32(t, 20, uint32_t(value));
    if (e == nullptr)
        e = transact_flush_nothrow(t, 20);
    if (e == nullptr) {
        // A null stack from the server means that it accepted the command. For command 14 a
        // request record then follows on channel 8, which the caller has to read.
        zr_errstack_t *server = nullptr;
        e = vd_trans_read_error_stack(t, 8, &server);
        e = zr_errstack_keep_first(e, server);
    }
    return e;
}

} // namespace

// Reads up to length bytes at the stream's position. The server sends the data on channel 3 and
// then its count on channel 2, and the client takes them in the other order. With length 1000 and
// 300 bytes left, the count is 300, 300 bytes are read and the position moves by 300; a count of 0
// is no error.
zr_errstack_t *vd_trans_stream_read(vd_trans_stream_t *s, void *buffer, uint32_t length,
                                    uint32_t *count) {
    check_read(s);
    *count = 0;
    return run_command(s, [&](zr_errstack_t *&own) {
        transact_t *t = s->transaction;
        send_command(s, 1);
        put_value(t, 7, length, 8);
        uint64_t c = 0;
        if (take_value(t, 2, 8, &c)) {
            // Checked before channel 3 is touched, since the next read puts c bytes into a buffer
            // that has room for length. It also makes the cast to 32 bits below lossless.
            if (c > length) {
                own = too_much();
            } else if (c != 0) {
                bool complete = false;
                uint32_t got = 0;
                zr_errstack_t *e = transact_read_exact(t, 3, buffer, uint32_t(c), &complete, &got);
                if (e != nullptr || !complete || got != c) {
                    // The transport's own error is dropped in favour of one fixed internal error,
                    // whichever of the three conditions failed.
                    if (e != nullptr)
                        zr_errstack_destroy(e);
                    own = internal(10021, "B2F51D03");
                    zr_errstack_add(own, "Error detected in the VNP protocol.");
                }
            }
            // Count and position change together and after the data has arrived, so an error found
            // up to here leaves *count at 0 and the position where it was.
            if (own == nullptr) {
                *count = uint32_t(c);
                s->position += c;
            }
        }
        // Runs on success as well as failure; an error found above stays ahead of what this check
        // returns.
        own = zr_errstack_keep_first(own, eot_check(s));
    });
}

zr_errstack_t *vd_trans_stream_read_shared(vd_trans_stream_t *s, const zr_rope_t *key,
                                           uint32_t kind, uint64_t offset, uint64_t length,
                                           uint32_t *count) {
    check_read(s);
    *count = 0;
    return run_command(s, [&](zr_errstack_t *&own) {
        transact_t *t = s->transaction;
        // Command 7 returns no data on channel 3: the server copies the bytes into the named
        // segment at offset, and the count on channel 2 is the whole answer.
        send_command(s, 7);
        // Channel 19 needs a count of at least 20. Without it the kind is not sent, and the server
        // goes by its default of 1.
        if (transact_get_channel_count(t) > 19)
            put_value(t, 19, kind, 4);
        put_value(t, 12, offset, 8);
        put_value(t, 7, length, 8);
        transact_write_rope(t, 8, key);
        transact_flush(t, 8);
        uint64_t c = 0;
        if (take_value(t, 2, 8, &c)) {
            if (uint32_t(c) > length) {
                own = too_much();
            } else {
                *count = uint32_t(c);
                s->position += uint32_t(c);
            }
        }
        own = zr_errstack_keep_first(own, eot_check(s));
    });
}

// Record layout: a length word, 52 fixed bytes, for a shared buffer also segment kind, key length
// and key, then the request's error stack. vd_trans_read_request_record is the counterpart and
// must change with it. Client and server both use the pair, on channel 20 for issued requests and
// on channel 8 for completed ones.
zr_errstack_t *vd_trans_write_request_record(transact_t *t,
                                             const vd_retrieve_stream_request_t *request,
                                             uint16_t channel) {
    vd_stream_buffer_t *b = vd_retrieve_stream_request_get_buffer(request);
    const uint32_t kind = vd_stream_buffer_get_type(b);
    ZR_ASSERT(kind == VD_STREAM_BUFFER_MEMORY || kind == VD_STREAM_BUFFER_SHARED,
              "Invalid buffer type.");
    const bool shared = kind == VD_STREAM_BUFFER_SHARED;
    const zr_rope_t *key = shared ? vd_stream_buffer_get_name(b) : nullptr;
    const uint32_t k = key != nullptr ? zr_rope_length(key) : 0;
    // Keeps 60 + k, the size of the assembled bytes, well within 32 bits.
    ZR_ASSERT(k <= 0x3FFFFFFE, "Key too long.");
    zr_errstack_t *error = vd_retrieve_stream_request_get_error(request);
    const uint32_t e = vd_trans_error_stack_length(error);
    const uint32_t offset = vd_stream_buffer_get_offset(b);
    std::vector<uint8_t> bytes(52);
    vd_put_be32(bytes.data(), kind);
    // The second field is the end of the buffer, not its room: offset 100 with 400 usable bytes is
    // sent as 500. The receiver subtracts the offset again to get the 400.
    vd_put_be64(bytes.data() + 4, uint64_t(offset) + vd_stream_buffer_get_usable_length(b));
    vd_put_be64(bytes.data() + 12, offset);
    vd_put_be64(bytes.data() + 20, vd_retrieve_stream_request_get_offset(request));
    vd_put_be64(bytes.data() + 28, vd_retrieve_stream_request_get_length(request));
    vd_put_be64(bytes.data() + 36, vd_retrieve_stream_request_get_number(request));
    vd_put_be64(bytes.data() + 44, vd_retrieve_stream_request_get_bytes_read(request));
    if (shared) {
        // The fixed 52 bytes survive the resize, but the storage may move, so each write takes
        // data() anew. Segment kind sits at 52, key length at 56 and the key from 60.
        bytes.resize(60 + k);
        vd_put_be32(bytes.data() + 52, vd_stream_buffer_get_segment_kind(b));
        vd_put_be32(bytes.data() + 56, k);
        if (k != 0)
            std::memcpy(bytes.data() + 60, zr_rope_text(key), k);
    }
    // The length word does not count itself. A shared record with a 10-byte key has 70 assembled
    // bytes, so the word is 74 plus the error stack's length.
    zr_errstack_t *failure = transact_write_u32(t, channel, uint32_t(bytes.size()) + 4 + e);
    if (failure == nullptr)
        failure = transact_write_nothrow(t, channel, bytes.data(), uint32_t(bytes.size()));
    if (failure == nullptr)
        failure = vd_trans_write_error_stack(t, channel, error);
    // The stack obtained from the request is released here whether or not the writes succeeded.
    if (error != nullptr)
        zr_errstack_destroy(error);
    return failure;
}

// Reads one record and checks each length before relying on it. Key and error must come in empty;
// on failure both are empty again, so the caller has nothing to free, while r may be partly
// filled.
zr_errstack_t *vd_trans_read_request_record(transact_t *t, uint16_t channel, vd_request_record_t *r,
                                            zr_rope_t *key, zr_errstack_t **error) {
    ZR_ASSERT(zr_rope_length(key) == 0, "p_shared_memory_key must be an empty rope.");
    ZR_ASSERT(*error == nullptr, "pp_request_error must be a pointer to NULL.");
    *r = {};
    uint32_t length = 0;
    zr_errstack_t *e = transact_read_u32(t, channel, &length);
    // 60 is also what keeps length - 8 - 52 from wrapping below zero further down.
    if (e == nullptr && length < 60)
        e = size_refusal("request size", length, 60);
    if (e == nullptr && length > VD_TRANS_STREAM_RECORD_MAX)
        e = cap_refusal("request size", length, VD_TRANS_STREAM_RECORD_MAX);
    if (e == nullptr)
        e = transact_read_u32(t, channel, &r->kind);
    if (e == nullptr && r->kind != VD_STREAM_BUFFER_MEMORY && r->kind != VD_STREAM_BUFFER_SHARED)
        e = zr_errstack_create(8, "Unknown buffer type 0x%" PRIx32 ".", r->kind);
    // Six big-endian values in the writer's order: buffer end, buffer offset, blob offset, length,
    // number, bytes read. After the first failure the loop runs on without reading.
    uint64_t fields[6] = {};
    for (uint64_t &field : fields)
        if (e == nullptr)
            e = transact_read_u64(t, channel, &field);
    // Neither the key nor the error stack has been filled yet, so the cleanup at the end is not
    // needed.
    if (e != nullptr)
        return e;
    r->buffer_length = uint32_t(fields[0]);
    r->buffer_offset = uint32_t(fields[1]);
    r->blob_offset = fields[2];
    r->length = uint32_t(fields[3]);
    r->number = fields[4];
    r->bytes_read = uint32_t(fields[5]);
    uint64_t consumed = 52;
    if (r->kind == VD_STREAM_BUFFER_SHARED) {
        // What the record leaves for the shared part. With a length of 80 it is 80 - 8 - 52 = 20,
        // of which kind and key length take 8, so the key may have at most 12 bytes.
        uint64_t room = length - 8 - consumed;
        uint32_t k = 0;
        if (room < 8)
            e = size_refusal("shared memory size", room, 8);
        if (e == nullptr)
            e = transact_read_u32(t, channel, &r->segment_kind);
        if (e == nullptr && (r->segment_kind < 1 || r->segment_kind > 3))
            e = zr_errstack_create(8, "Unknown buffer type 0x%" PRIx32 ".", r->segment_kind);
        if (e == nullptr)
            e = transact_read_u32(t, channel, &k);
        // The subtraction cannot wrap, because a room below 8 has already set e.
        if (e == nullptr && k > room - 8)
            e = size_refusal("shared memory key", room - 8, k);
        // The cap comes before the rope is sized, so a length word from the other side cannot ask
        // for an arbitrarily large key.
        if (e == nullptr && k > VD_TRANS_STREAM_KEY_MAX)
            e = cap_refusal("shared memory key", k, VD_TRANS_STREAM_KEY_MAX);
        if (e == nullptr && k != 0) {
            zr_rope_set_length(key, k);
            bool complete = false;
            uint32_t got = 0;
            // The detail of the failure is dropped; complete alone decides whether the key
            // arrived.
            if (zr_errstack_t *f =
                    transact_read_exact(t, channel, zr_rope_text(key), k, &complete, &got))
                zr_errstack_destroy(f);
            if (!complete)
                e = network_error();
        }
        consumed += 8 + uint64_t(k);
    }
    // The error stack may take no more than what the record has left.
    if (e == nullptr)
        e = vd_trans_read_error_stack_within(t, channel, length - consumed, error);
    if (e == nullptr) {
        consumed += 4 + vd_trans_error_stack_length(*error);
        // Bytes behind the error stack are read into no destination. Without this the next read on
        // the channel would start inside this record.
        if (consumed < length) {
            bool complete = false;
            uint32_t got = 0;
            if (zr_errstack_t *f = transact_read_exact(
                    t, channel, nullptr, uint32_t(length - consumed), &complete, &got))
                zr_errstack_destroy(f);
            if (!complete)
                e = network_error();
        }
    }
    // A failure after the key or the stack was read must not hand half a record to the caller.
    if (e != nullptr) {
        if (*error != nullptr)
            zr_errstack_destroy(*error);
        *error = nullptr;
        zr_rope_set_length(key, 0);
    }
    return e;
}

// Sends n requests as one batch and registers them under the tokens the server assigns. The answer
// on channel 8 is a count, that many tokens in the order of the requests, and an error stack.
// Either all requests end up in the table or none does.
zr_errstack_t *vd_trans_stream_issue_requests(vd_trans_stream_t *s,
                                              vd_retrieve_stream_request_t **requests, uint32_t n) {
    check_read(s);
    if (zr_errstack_t *e = asynchronous_refusal(s))
        return e;
    ZR_ASSERT(n != 0, "No requests.");
    transact_t *t = s->transaction;
    zr_errstack_t *e = write_u8(t, 6, 13);
    if (e == nullptr)
        e = transact_write_u32(t, 20, n);
    for (uint32_t i = 0; i < n && e == nullptr; i++)
        e = vd_trans_write_request_record(t, requests[i], 20);
    if (e == nullptr)
        e = transact_flush_nothrow(t, 20);
    uint32_t m = 0;
    if (e == nullptr)
        e = transact_read_u32(t, 8, &m);
    // A count of 0 is the server's refusal and its reason follows in the error stack; any other
    // count must equal n, as tokens are matched to requests by index.
    if (e == nullptr && m != n && m != 0)
        e = zr_errstack_create(8,
                               "The number of asynchronous results does not match the number of "
                               "requests. Number issued %" PRIu32 ", received %" PRIu32 ".",
                               n, m);
    std::vector<uint64_t> entered;
    for (uint32_t i = 0; i < m && e == nullptr; i++) {
        uint64_t number = 0;
        if ((e = transact_read_u64(t, 8, &number)) != nullptr)
            break;
        // 0 stands for a request without a token, so it cannot serve as a key in the table.
        if (number == 0) {
            e = internal(1, "DE44EFE1");
            zr_errstack_add(e, "Request token 0x%" PRIx64 " is invalid.", number);
        } else if (s->requests->count(number) != 0) {
            // Also catches a token repeated within this batch, since the earlier one is already in
            // the table. It is not added to entered, so the rollback leaves the entry's first
            // owner alone unless this batch made it.
            vd_retrieve_stream_request_set_number(requests[i], 0);
            e = internal(1, "1A02E4F0");
            zr_errstack_add(e, "Request token 0x%" PRIx64 " is already in use.", number);
        } else {
            vd_retrieve_stream_request_set_number(requests[i], number);
            (*s->requests)[number] = requests[i];
            entered.push_back(number);
        }
    }
    if (e == nullptr) {
        zr_errstack_t *server = nullptr;
        e = vd_trans_read_error_stack(t, 8, &server);
        e = zr_errstack_keep_first(e, server);
        // A refusal without a reason still has to fail, or the caller would wait for requests that
        // were never accepted.
        if (e == nullptr && m == 0)
            e = zr_errstack_create(1, "Error expected, none received.");
    }
    if (e != nullptr) {
        // Takes back what this call registered; requests of earlier batches stay in the table.
        for (uint64_t number : entered) {
            auto it = s->requests->find(number);
            ZR_ASSERT(it != s->requests->end(), "Token not found in hash table.");
            vd_retrieve_stream_request_set_number(it->second, 0);
            s->requests->erase(it);
        }
        // These codes cover the mismatches found above and also a server error that carries one of
        // them. The stream is then cancelled unless it is closed already, and the first error
        // stays in front.
        const uint32_t code = zr_errstack_get_code(e);
        if ((code == 1 || code == 8) && s->closed == 0)
            e = zr_errstack_keep_first(e, vd_trans_stream_cancel(s));
    }
    return e;
}

// Waits for one completed request and hands it back through *request. The server's record is
// matched to the client's own request by token, and for a memory buffer the data is then read from
// channel 3.
zr_errstack_t *vd_trans_stream_wait_request(vd_trans_stream_t *s, uint32_t timeout_ms,
                                            zr_log_t *log, vd_retrieve_stream_request_t **request) {
    check_read(s);
    *request = nullptr;
    if (zr_errstack_t *e = asynchronous_refusal(s))
        return e;
    transact_t *t = s->transaction;
    // When the server reports an error, a time-out included, it sends no record, so there is
    // nothing more to read.
    if (zr_errstack_t *e = ask(t, 14, timeout_ms, 4))
        return e;
    zr_errstack_t *e = nullptr;
    vd_request_record_t r;
    vd_rope_ptr key = vd_rope_new();
    zr_errstack_t *carried = nullptr;
    if ((e = vd_trans_read_request_record(t, 8, &r, key.get(), &carried)) != nullptr)
        return e;
    vd_retrieve_stream_request_t *found = nullptr;
    bool refused = false;
    auto it = s->requests->find(r.number);
    if (it == s->requests->end()) {
        e = invalid_token(r.number);
        refused = true;
    } else {
        found = it->second;
        // From here on the request is out of the table and this call answers for it: it goes
        // either to the caller or to the destruction at the end.
        s->requests->erase(it);
        vd_stream_buffer_t *b = vd_retrieve_stream_request_get_buffer(found);
        // The buffer's real end (its offset and the room after it) and its offset, so that a
        // request at any offset matches what was sent.
        if (vd_retrieve_stream_request_get_number(found) != r.number || b == nullptr ||
            vd_stream_buffer_get_type(b) != r.kind ||
            uint64_t(vd_stream_buffer_get_offset(b)) + vd_stream_buffer_get_usable_length(b) !=
                r.buffer_length ||
            vd_stream_buffer_get_offset(b) != r.buffer_offset) {
            e = internal(1, "1212ABD1");
            refused = true;
        } else {
            vd_retrieve_stream_request_set_error(found, carried);
            // The request holds the stack now; clearing the pointer keeps the cleanup below from
            // destroying it.
            carried = nullptr;
            vd_retrieve_stream_request_set_bytes_read(found, r.bytes_read);
            // For a shared buffer the bytes are already in the segment and nothing follows on
            // channel 3.
            if (r.kind == VD_STREAM_BUFFER_MEMORY) {
                // Tested before the read, which would otherwise write past the end of the buffer.
                if (r.bytes_read > vd_stream_buffer_get_usable_length(b)) {
                    e = too_much();
                    refused = true;
                } else if (r.bytes_read != 0) {
                    void *data = nullptr;
                    e = vd_stream_buffer_get_data(b, &data);
                    bool complete = false;
                    uint32_t got = 0;
                    if (e == nullptr) {
                        if (zr_errstack_t *f =
                                transact_read_exact(t, 3, data, r.bytes_read, &complete, &got))
                            zr_errstack_destroy(f);
                        if (!complete)
                            e = internal(1, "B2F51D03");
                    }
                }
            }
        }
    }
    if (carried != nullptr)
        zr_errstack_destroy(carried);
    // The server sends the data whether or not the client accepts the record. It is drained here,
    // so that the next wait finds its own first byte on channel 3.
    if (refused && r.kind == VD_STREAM_BUFFER_MEMORY && r.bytes_read != 0) {
        bool complete = false;
        uint32_t got = 0;
        if (zr_errstack_t *f = transact_read_exact(t, 3, nullptr, r.bytes_read, &complete, &got))
            zr_errstack_destroy(f);
    }
    if (e != nullptr) {
        // A failed wait destroys the matched request together with its buffer, so the pointer once
        // passed to vd_trans_stream_issue_requests is dead. With an unknown token there is nothing
        // to destroy.
        if (found != nullptr) {
            if (vd_stream_buffer_t *b = vd_retrieve_stream_request_get_buffer(found))
                vd_stream_buffer_destroy(b, log);
            vd_retrieve_stream_request_destroy(found);
        }
        return e;
    }
    *request = found;
    return nullptr;
}

// A token missing from the table is refused without any traffic. After a successful cancel the
// entry stays in the table, so a later wait can still match the token.
zr_errstack_t *vd_trans_stream_cancel_request(vd_trans_stream_t *s, uint64_t number) {
    check_read(s);
    if (zr_errstack_t *e = asynchronous_refusal(s))
        return e;
    if (s->requests->count(number) == 0)
        return invalid_token(number);
    return ask(s->transaction, 15, number, 8);
}
