// The StreamBLOB client: the opening, the store commands and the commands that end a stream.
// The server acknowledges nothing of a write; its failures show as its end (status and EOT),
// which every command looks for before it returns.
#include "engine/session/vd_trans_stream.h"

#include "engine/session/vd_client.h"
#include "engine/session/vd_trans.h"
#include "engine/session/vd_trans_int.h"
#include "engine/session/vd_trans_stream_int.h"
#include "engine/settings/vd_bytes.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>
#include <string>

namespace vd_stream_detail {

// Numbers travel big-endian. n must be 8 or 4: with 4 the value is cut to its low 32 bits, so a
// caller must not pass a larger one.
void put_value(transact_t *t, uint16_t channel, uint64_t value, uint32_t n) {
    uint8_t bytes[8];
    if (n == 8)
        vd_put_be64(bytes, value);
    else
        vd_put_be32(bytes, uint32_t(value));
    transact_write(t, channel, bytes, n);
}

bool take_value(transact_t *t, uint16_t channel, uint32_t n, uint64_t *value) {
    // On failure *value is left as the caller set it, so callers preset it or test the result.
    if (transact_wait_bytes(t, channel, n) == 0)
        return false;
    uint8_t bytes[8] = {};
    // The two-byte form is put together by hand: bytes 01 02 give 0x0102, which is 258.
    transact_read(t, channel, bytes, n);
    *value = n == 8   ? vd_get_be64(bytes)
             : n == 4 ? vd_get_be32(bytes)
                      : uint64_t(bytes[0]) << 8 | bytes[1];
    return true;
}

// Each command starts with one byte on channel 6, its operands following on other channels. The
// codes sent here are 2 write, 3 seek, 4 cancel, 5 finish, 8 shared write, 9 unmap, 10 BLOB
// segment, 11 tag and 12 statistics.
void send_command(vd_trans_stream_t *s, uint8_t command) {
    transact_write(s->transaction, 6, &command, 1);
}

// Call this with the EOT already received. A null result means the server ended with a good
// status, and the stream is closed all the same, so callers test s->closed as well as the error.
zr_errstack_t *server_end(vd_trans_stream_t *s) {
    transact_t *t = s->transaction;
    ZR_ASSERT(transact_eot_received(t), "Expecting EOT.");
    s->closed = 1;
    // A status needs at least four bytes on channel 0. With fewer there is nothing to read, and
    // the function returns without sending an EOT or completing the transaction.
    if (transact_available(t, 0) < 4)
        return zr_errstack_create(10021, "The transaction was aborted by the server.");
    zr_errstack_t *e = vd_trans_receive_status(t, 0, 1);
    transact_send_eot(t);
    transact_complete(t);
    return e;
}

// Polls once at most and waits for no answer. Null therefore means "no end seen yet" or "ended
// with a good status", and s->closed tells the two apart. A write the server refuses later is
// reported by a following command.
zr_errstack_t *eot_check(vd_trans_stream_t *s) {
    transact_t *t = s->transaction;
    if (!transact_eot_received(t))
        transact_poll(t);
    return transact_eot_received(t) ? server_end(s) : nullptr;
}

void check_open(const vd_trans_stream_t *s) {
    vd_trans_stream_check(s);
    ZR_ASSERT(s->closed == 0, "Transaction stream already closed.");
}

} // namespace vd_stream_detail

using namespace vd_stream_detail;

// The two guards bracket the structure, so a wrong pointer or an overrun at either end is likely
// to change one of them. A destroyed stream carries the DEAD values, which are the bitwise
// complements of the live ones.
void vd_trans_stream_check(const vd_trans_stream_t *s) {
    if (s == nullptr) {
        ZR_ASSERT_FAIL("NULL.");
        return;
    }
    if (s->head_guard != VD_TRANS_STREAM_HEAD)
        ZR_ASSERT_FAIL("Mag1.");
    if (s->tail_guard != VD_TRANS_STREAM_TAIL)
        ZR_ASSERT_FAIL("Mag2.");
}

namespace {

void check_write(const vd_trans_stream_t *s) {
    check_open(s);
    ZR_ASSERT(s->access == VD_TRANS_STREAM_WRITE, "Read only access.");
}

// Frees what the stream owns: the outstanding requests with their buffers, the map and the
// structure itself. The transaction and the settings are borrowed and stay untouched.
void free_stream(vd_trans_stream_t *s, zr_log_t *log) {
    for (auto &[number, request] : *s->requests) {
        (void)number;
        // The buffer is reachable through its request, so it has to go first.
        if (vd_stream_buffer_t *b = vd_retrieve_stream_request_get_buffer(request))
            vd_stream_buffer_destroy(b, log);
        vd_retrieve_stream_request_destroy(request);
    }
    delete s->requests;
    // Marked dead before the memory is released, so that a stale pointer fails
    // vd_trans_stream_check for as long as the memory is not reused.
    s->head_guard = VD_TRANS_STREAM_HEAD_DEAD;
    s->tail_guard = VD_TRANS_STREAM_TAIL_DEAD;
    zr_mem_free(s);
}

void send_yes_no(transact_t *t, uint16_t channel, bool yes) {
    vd_trans_send(t, channel, yes ? "Yes" : "No");
}

// Length is the highest position reached, so overwriting after a seek back does not extend it. At
// position 100 of length 150, adding 30 gives 130 and 150; adding 80 gives 180 and 180.
void grow(vd_trans_stream_t *s, uint64_t n) {
    s->position += n;
    if (s->length < s->position)
        s->length = s->position;
}

// Sends the opening parameters on their channels, then either waits for the BLOB's length (open)
// or just looks for an early refusal (create). It runs inside run_command, which deals with
// failures of the transaction layer.
zr_errstack_t *opening(vd_trans_stream_t *s, vd_client_t *client, const vd_store_format_t *format,
                       const vd_store_options_t *options, uint32_t buffering, const uint8_t *tag) {
    transact_t *t = s->transaction;
    const uint32_t channels = transact_get_channel_count(t);
    // These channels carry command bytes and small operands. Commands such as seek write to 6 and
    // 7 without a transact_flush of their own and so depend on the mode set here.
    for (uint16_t c : {5, 6, 7, 12})
        transact_set_buffering(t, c, TRANSACT_EVERY_WRITE, 1024);
    // Channels count from 0, so channel 16 exists from a count of 17 on. The same holds for 19
    // below.
    if (channels > 16)
        transact_set_buffering(t, 16, TRANSACT_EVERY_WRITE, 1024);
    if (channels > 19)
        transact_set_buffering(t, 19, TRANSACT_EVERY_WRITE, 1024);
    // Method 0 means no link compression. Otherwise it covers the bulk data: channel 8 outwards
    // and channel 3 inwards. It is set up before any stream data passes.
    if (uint32_t method = vd_client_get_link_compression(client); method != 0) {
        transact_send_compress(t, 8, method);
        transact_receive_decompress(t, 3);
    }
    vd_trans_send(t, 0, "StreamBLOB");
    vd_trans_send(t, 1, s->mode == VD_TRANS_STREAM_OPEN ? "OpenBLOB" : "CreateBLOB");
    vd_trans_send(t, 13, buffering != 0 ? "Yes" : "No");
    vd_trans_send(t, 2, s->access == VD_TRANS_STREAM_READ ? "ReadOnly" : "WriteOnly");
    if (s->mode == VD_TRANS_STREAM_CREATE) {
        vd_trans_send(t, 3, options->check_data != 0 ? "CheckData" : "DontCheckData");
        put_value(t, 9, format->filter_data_type, 4);
        transact_end_channel(t, 9);
        send_yes_no(t, 10, options->skip_compression != 0);
        send_yes_no(t, 11, options->skip_deduplication != 0);
        // On a narrower connection the flag is left out. Nothing is lost by that, because
        // vd_trans_stream_open has already refused a request to skip compaction there.
        if (s->many_channels != 0)
            send_yes_no(t, 16, options->skip_compaction != 0);
        // The shift goes out as two bytes, high byte first: 0x0102 is sent as 01 02.
        uint8_t shift[2] = {uint8_t(format->shift >> 8), uint8_t(format->shift)};
        transact_write(t, 4, shift, 2);
        transact_end_channel(t, 4);
        transact_flush(t, 4);
    } else {
        ZR_ASSERT(tag != nullptr, "Missing BLOB tag.");
        transact_write(t, 5, tag, s->tag_length);
        transact_end_channel(t, 5);
        uint64_t length = 0;
        // The server answers an accepted tag with the BLOB's length in eight bytes on channel 2. A
        // refused tag shows as its EOT, which is tested next.
        bool answered = take_value(t, 2, 8, &length);
        if (answered)
            s->length = length;
        if (transact_eot_received(t)) {
            zr_errstack_t *e = server_end(s);
            // An end that is not a refusal still leaves no BLOB to read.
            if (e == nullptr)
                e = zr_errstack_create(10021, "The transaction was aborted by the server.");
            return e;
        }
        return nullptr;
    }
    // Creating has no reply to wait for, so success here means that no refusal has arrived so far.
    // A later one comes out of the next command.
    return eot_check(s);
}

} // namespace

zr_errstack_t *vd_trans_stream_open(vd_client_t *client, uint32_t mode, uint32_t access,
                                    const vd_store_format_t *format,
                                    const vd_store_options_t *options, uint32_t buffering,
                                    const uint8_t *tag, zr_log_t *, vd_trans_stream_t **out) {
    *out = nullptr;
    // Opening needs a tag and creating must not have one; the single comparison rejects both wrong
    // combinations.
    ZR_ASSERT((mode == VD_TRANS_STREAM_OPEN) == (tag != nullptr),
              "Stream mode and BLOB tag are incompatible.");
    ZR_ASSERT(mode <= 1, "Unknown mode.");
    ZR_ASSERT(access <= 1, "Unknown access.");
    ZR_ASSERT(!(mode == VD_TRANS_STREAM_CREATE && access == VD_TRANS_STREAM_READ),
              "Illegal mode/access pair.");
    ZR_ASSERT(buffering <= 1, "Unknown buffering mode.");
    transact_t *t = vd_client_get_transaction(client);
    const vd_server_features_t *features = vd_client_get_server_features(client);
    // A client without a feature record counts as having none of the features.
    auto has = [&](uint32_t bit) {
        return features != nullptr && vd_server_features_has(features, bit);
    };
    // zr_mem_alloc runs no constructor, so every field is set by hand below, and a new field needs
    // its line here. The map is held by pointer and built with new for the same reason.
    auto *s = static_cast<vd_trans_stream_t *>(zr_mem_alloc(sizeof(vd_trans_stream_t)));
    s->head_guard = VD_TRANS_STREAM_HEAD;
    s->transaction = t;
    s->mode = mode;
    s->access = access;
    // The tag and statistics commands concern stored data, so their flags need write access as
    // well as the server's feature bit.
    s->tag_without_closing =
        has(VD_SERVER_FEATURES_TAG_AND_FINISH) && access == VD_TRANS_STREAM_WRITE ? 1 : 0;
    s->many_channels = transact_get_channel_count(t) > 16 ? 1 : 0;
    s->asynchronous = has(VD_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE) ? 1 : 0;
    s->settings = vd_client_get_settings(client);
    s->tag_length = vd_settings_get_blob_tag_length(s->settings);
    s->position = 0;
    s->length = 0;
    s->closed = 0;
    s->operation_statistics_supported =
        has(VD_SERVER_FEATURES_STORE_OPERATION_STATISTICS) && access == VD_TRANS_STREAM_WRITE ? 1
                                                                                              : 0;
    vd_operation_statistics_initialise(&s->operation_statistics);
    s->requests = new std::map<uint64_t, vd_retrieve_stream_request_t *>();
    s->tail_guard = VD_TRANS_STREAM_TAIL;

    zr_errstack_t *e = nullptr;
    // Checked before anything is sent, so a refusal leaves the transaction unused. On a connection
    // of 16 channels or fewer, options is read here in open mode too and must not be null.
    if (s->many_channels == 0 && options->skip_compaction != 0)
        e = zr_errstack_create(7, "The server does not support the skip compaction request.\nTry "
                                  "upgrading the server.");
    else
        e = run_command(s, [&](zr_errstack_t *&own) {
            own = opening(s, client, format, options, buffering, tag);
        });
    if (e != nullptr) {
        // No request has been issued yet, so the map is empty and no log is needed. The caller
        // keeps the null that *out was given at the start.
        free_stream(s, nullptr);
        return e;
    }
    *out = s;
    return nullptr;
}

// Sends the length on channel 7 and the bytes on channel 8. Success means that the data was sent
// and no end was seen, not that the server has stored it.
zr_errstack_t *vd_trans_stream_write(vd_trans_stream_t *s, const void *data, uint32_t length) {
    check_write(s);
    return run_command(s, [&](zr_errstack_t *&own) {
        transact_t *t = s->transaction;
        send_command(s, 2);
        put_value(t, 7, length, 8);
        // An empty write still sends its command and a length of 0, with no data behind them.
        if (length != 0)
            transact_write(t, 8, data, length);
        transact_flush(t, 8);
        own = eot_check(s);
        // Both tests are needed: a stream the server ended with a good status gives no error but
        // is closed, and its position must not move.
        if (own == nullptr && s->closed == 0)
            grow(s, length);
    });
}

// The data stays in the shared segment; the server gets the segment's key, its kind and the range
// to take.
zr_errstack_t *vd_trans_stream_write_shared(vd_trans_stream_t *s, const zr_rope_t *key,
                                            uint32_t kind, uint32_t offset, uint32_t length) {
    check_write(s);
    return run_command(s, [&](zr_errstack_t *&own) {
        transact_t *t = s->transaction;
        send_command(s, 8);
        put_value(t, 7, length, 8);
        // The kind travels on channel 19 and is left out when the connection has no such channel.
        if (transact_get_channel_count(t) > 19)
            put_value(t, 19, kind, 4);
        put_value(t, 12, offset, 8);
        transact_write_rope(t, 8, key);
        transact_flush(t, 8);
        // Waits for the server's eight-byte answer before going on. Its text is not examined,
        // because a failure shows as the server's end, which eot_check takes.
        if (transact_wait_bytes(t, 3, 8) != 0) {
            char complete[8];
            transact_read(t, 3, complete, 8);
        }
        own = eot_check(s);
        if (own == nullptr && s->closed == 0)
            grow(s, length);
    });
}

// Has the server copy a range of a stored BLOB into this stream, so no data crosses the
// connection. It reports how many bytes were taken and whether the source was corrupt.
zr_errstack_t *vd_trans_stream_write_blob_segment(vd_trans_stream_t *s, const uint8_t *tag,
                                                  uint32_t tag_width, bool accept_corrupt,
                                                  uint64_t offset, uint64_t length, uint64_t *taken,
                                                  uint32_t *corrupt) {
    check_write(s);
    ZR_ASSERT(tag_width == s->tag_length, "Inconsistent BLOB tag width.");
    *taken = 0;
    *corrupt = 0;
    // Its arguments travel on channels 14 to 18, which a narrower connection does not have.
    if (transact_get_channel_count(s->transaction) <= 18)
        return zr_errstack_create(7, "Writing a range of another BLOB needs a connection of more "
                                     "than 18 channels.");
    return run_command(s, [&](zr_errstack_t *&own) {
        transact_t *t = s->transaction;
        send_command(s, 10);
        // These channels are flushed rather than ended, since the next segment command writes to
        // them again.
        transact_write_text(t, 14, accept_corrupt ? "Yes" : "No");
        transact_flush(t, 14);
        transact_write(t, 15, tag, tag_width);
        transact_flush(t, 15);
        put_value(t, 18, offset, 8);
        transact_flush(t, 18);
        put_value(t, 17, length, 8);
        transact_flush(t, 17);
        uint64_t n = 0;
        // The position moves by the server's count, not by the length asked for: a request for
        // 1000 bytes answered with 600 advances it by 600. Without an answer *taken stays 0.
        if (take_value(t, 5, 8, &n)) {
            grow(s, n);
            *taken = n;
        }
        // The answer leaves after the count, in a parcel of its own: wait for "No" or "Yes"
        // rather than take what happens to be there.
        if (transact_wait_bytes(t, 6, 2) != 0 && transact_available(t, 6) == 2) {
            // Exactly two bytes are either the whole of "No" or the start of a "Yes" that arrived
            // in pieces. After "Ye" one more byte is awaited, and a lone "s" completes the answer.
            char head[2] = {};
            transact_read(t, 6, head, 2);
            if (std::memcmp(head, "Ye", 2) == 0 && transact_wait_bytes(t, 6, 1) != 0) {
                char text[256];
                uint32_t got =
                    transact_read(t, 6, text, std::min<uint32_t>(255, transact_available(t, 6)));
                *corrupt = got == 1 && text[0] == 's' ? 1 : 0;
            }
        } else {
            // Reached when more than two bytes were there at once, or when the wait failed. The
            // length is tested first, so an empty or partial read compares nothing and leaves
            // *corrupt at 0.
            char text[256];
            uint32_t got =
                transact_read(t, 6, text, std::min<uint32_t>(255, transact_available(t, 6)));
            *corrupt = got == 3 && std::memcmp(text, "Yes", 3) == 0 ? 1 : 0;
        }
        own = eot_check(s);
    });
}

zr_errstack_t *vd_trans_stream_seek(vd_trans_stream_t *s, uint64_t position) {
    check_open(s);
    // Staying in place sends nothing, and so does not look for the server's end either.
    if (position == s->position)
        return nullptr;
    return run_command(s, [&](zr_errstack_t *&own) {
        send_command(s, 3);
        put_value(s->transaction, 7, position, 8);
        own = eot_check(s);
        // The recorded position follows once no end has been seen. It is not compared with the
        // length, so it may lie beyond it until a write extends the stream.
        if (own == nullptr && s->closed == 0)
            s->position = position;
    });
}

uint64_t vd_trans_stream_tell(const vd_trans_stream_t *s) {
    check_open(s);
    return s->position;
}

uint64_t vd_trans_stream_get_length(const vd_trans_stream_t *s) {
    check_open(s);
    return s->length;
}

// Usable on a closed stream, unlike tell and get_length. The test is >= because a seek may have
// gone past the length.
bool vd_trans_stream_at_end(const vd_trans_stream_t *s) {
    vd_trans_stream_check(s);
    return s->position >= s->length;
}

bool vd_trans_stream_is_closed(const vd_trans_stream_t *s) {
    vd_trans_stream_check(s);
    return s->closed != 0;
}

// Fetches the tag of the data stored so far and leaves the stream open. The buffer must hold
// s->tag_length bytes.
zr_errstack_t *vd_trans_stream_tag(vd_trans_stream_t *s, uint8_t *tag) {
    check_open(s);
    ZR_ASSERT(tag != nullptr, "p_blob_tag cannot be NULL.");
    if (s->tag_without_closing == 0)
        return zr_errstack_create(
            7, "The server does not support access to the tag without closing the stream.");
    return run_command(s, [&](zr_errstack_t *&own) {
        transact_t *t = s->transaction;
        send_command(s, 11);
        if (s->mode != VD_TRANS_STREAM_CREATE)
            return;
        if (transact_wait_bytes(t, 4, s->tag_length) != 0) {
            transact_read(t, 4, tag, s->tag_length);
            return;
        }
        // No tag came. The server's own error is preferred; a transaction that ended with a good
        // status still yields an error, as there is no tag to return.
        if (transact_eot_received(t))
            own = server_end(s);
        if (own == nullptr) {
            own = zr_errstack_create(10021, "Internal reference #B7E9A711.");
            zr_errstack_add(own, "Error retrieving BLOB tag.");
        }
    });
}

// On an open stream the figures are asked of the server. On a closed one they come from the copy
// in the stream, filled by finish or by an earlier call.
zr_errstack_t *vd_trans_stream_get_operation_statistics(vd_trans_stream_t *s,
                                                        vd_operation_statistics_t *out) {
    vd_operation_statistics_check(out, 0);
    vd_trans_stream_check(s);
    zr_errstack_t *e = nullptr;
    if (s->closed == 0) {
        if (s->operation_statistics_supported == 0)
            return zr_errstack_create(
                7, "The server does not support access to the operation statistics.");
        if (s->mode == VD_TRANS_STREAM_OPEN)
            return zr_errstack_create(
                7, "Operation statistics are only available when storing data to the server.");
        e = run_command(s, [&](zr_errstack_t *&own) {
            transact_t *t = s->transaction;
            send_command(s, 12);
            if (transact_wait_bytes(t, 7, 24) == 0) {
                // A server that cannot count ends the stream with its refusal.
                vd_operation_statistics_initialise(&s->operation_statistics);
                if (transact_eot_received(t))
                    own = server_end(s);
                if (own == nullptr)
                    own = zr_errstack_create(
                        10026, "Not all of the operation statistics have been supplied by the "
                               "server.");
                return;
            }
            // Three big-endian 64-bit counters, at bytes 0, 8 and 16.
            uint8_t bytes[24];
            transact_read(t, 7, bytes, 24);
            vd_operation_statistics_set(&s->operation_statistics, vd_get_be64(bytes),
                                        vd_get_be64(bytes + 8), vd_get_be64(bytes + 16));
        });
        // A failure of the transaction layer leaves the command body early, so the stored figures
        // are reset here too and a later call cannot return old ones.
        if (e != nullptr) {
            vd_operation_statistics_initialise(&s->operation_statistics);
            return e;
        }
    }
    // Reached with invalid figures when, for instance, the stream was closed without finish having
    // read any.
    if (s->operation_statistics.valid == 0)
        return zr_errstack_create(7, "Vollerand feature is not supported.");
    vd_operation_statistics_copy(out, &s->operation_statistics);
    return nullptr;
}

zr_errstack_t *vd_trans_stream_finish(vd_trans_stream_t *s, uint8_t *tag) {
    check_open(s);
    zr_errstack_t *e = run_command(s, [&](zr_errstack_t *&own) {
        transact_t *t = s->transaction;
        send_command(s, 5);
        // Waiting for the server's EOT first means that status, tag and statistics have all
        // arrived. That is why the tag below can be checked by its exact size without another
        // wait.
        transact_wait_eot(t);
        own = vd_trans_receive_status(t, 0, 1);
        if (own == nullptr && s->mode == VD_TRANS_STREAM_CREATE) {
            if (tag != nullptr) {
                if (transact_available(t, 4) != s->tag_length) {
                    own = zr_errstack_create(10021, "Internal reference #A3EB5747.");
                    zr_errstack_add(own, "Error retrieving BLOB tag.");
                } else {
                    transact_read(t, 4, tag, s->tag_length);
                }
            }
            // The tag may already be in the caller's buffer when reading the statistics fails;
            // finish then still returns that error.
            if (own == nullptr && s->operation_statistics_supported != 0) {
                own = vd_trans_read_operation_statistics(t, 7, &s->operation_statistics);
                if (own != nullptr)
                    vd_operation_statistics_initialise(&s->operation_statistics);
            }
        }
        // Sent after a bad status as well, so that both sides end the transaction.
        transact_send_eot(t);
        transact_complete(t);
    });
    // The stream is closed whatever the outcome, so it can be destroyed after a failed finish.
    s->closed = 1;
    return e;
}

zr_errstack_t *vd_trans_stream_cancel(vd_trans_stream_t *s) {
    check_open(s);
    zr_errstack_t *e = run_command(s, [&](zr_errstack_t *&own) {
        transact_t *t = s->transaction;
        send_command(s, 4);
        // The status is taken before this side sends its EOT, and the server's EOT is awaited
        // afterwards; finish waits for that EOT first.
        own = vd_trans_receive_status(t, 0, 1);
        transact_send_eot(t);
        transact_wait_eot(t);
        transact_complete(t);
    });
    s->closed = 1;
    return e;
}

// Asks the server to let go of a shared segment. It needs an open stream but not write access.
zr_errstack_t *vd_trans_stream_unmap_segment(vd_trans_stream_t *s, const zr_rope_t *key) {
    check_open(s);
    return run_command(s, [&](zr_errstack_t *&own) {
        transact_t *t = s->transaction;
        send_command(s, 9);
        transact_write_rope(t, 8, key);
        transact_flush(t, 8);
        zr_errstack_t *completion = nullptr;
        // The known answers, "Complete", "BusyBusy" and "NotFound", are all eight characters long,
        // so one fixed-size wait serves them. Any other text is handled as a transaction error.
        if (transact_wait_bytes(t, 3, 8) != 0) {
            char text[8];
            transact_read(t, 3, text, 8);
            const std::string answer(text, 8);
            const char *name = key != nullptr ? zr_rope_text(key) : "";
            if (answer == "BusyBusy")
                completion = zr_errstack_create(
                    10019, "The shared memory segment \"%s\" is currently in use.", name);
            else if (answer == "NotFound")
                completion = zr_errstack_create(
                    50005, "The shared memory segment \"%s\" can not be found.", name);
            else if (answer != "Complete")
                _exrai(transact_error_text);
        }
        // The server's end is looked for even after a refusal, because it would also close the
        // stream.
        own = zr_errstack_keep_first(eot_check(s), completion);
    });
}

void vd_trans_stream_destroy(vd_trans_stream_t *s, zr_log_t *log) {
    vd_trans_stream_check(s);
    // The caller must have called finish or cancel, unless the server's end or a transaction
    // failure closed the stream. An error from a command does not by itself mean that it is
    // closed.
    ZR_ASSERT(s->closed != 0, "Transaction stream is still open.");
    free_stream(s, log);
}
