// Transactions: channels, regimes, end marks, the exchange, failures and the switches.
#include "utility/net/transact.h"

#include "utility/core/zr_datetime.h"
#include "utility/core/zr_mem.h"
#include "utility/net/transact_int.h"
#include "utility/net/transact_parcel.h"
#include "utility/net/zr_net_int.h"

#include <cstdio>

// Carries numbered channels over one connection as a series of exchanges. Bytes written to a
// channel gather in its rope until the regime's threshold is reached, then flush_channel cuts them
// into parcels for the send side; a separate receive object reads from the same stream. A failed
// send is kept in t->error, after which writes are dropped and the throwing calls raise it. An
// exchange is closed once EOT has gone both ways. Encryption and the TLS switch require that
// state, so they come before transact_complete, which clears it and starts the next number.
const char transact_error_text[] = "tr_error: Transaction package error.";

namespace {

// Maps a regime to the buffered byte count at which channel_writer sends. 0xFFFFFFFF is the mark
// for an unknown regime, and both callers test for it before using the result as a size.
uint32_t threshold_of(uint32_t regime) {
    switch (regime) {
    case TRANSACT_EVERY_WRITE:
        // Zero makes the test buffered >= threshold hold after each write, so nothing waits in the
        // buffer.
        return 0;
    case TRANSACT_LINES:
        // Upper bound for text without a newline; channel_writer sends earlier as soon as the
        // buffer holds one.
        return 1024;
    case TRANSACT_2K:
        return 2048;
    case TRANSACT_20K:
        return TRANSACT_BUFFER;
    case TRANSACT_128K:
        return 0x20000;
    case TRANSACT_256K:
        return 0x40000;
    }
    return 0xFFFFFFFF;
}

// Stamps the parcel with the current transaction number, so parcels sent after transact_complete
// carry the next one.
zr_errstack_t *send(transact_t *t, uint16_t channel, uint16_t flags, const void *block,
                    uint32_t n) {
    return transact_send_parcel(t->send, channel, t->number, flags, block, n);
}

// Sends the buffered bytes in parcels of at most the payload; with end the last (or an empty
// one) carries EOC. A failure becomes the sticky error.
void flush_channel(transact_t *t, transact_channel_t *c, bool end) {
    if (c->buffered > 0) {
        ZR_ASSERT(!c->eoc_sent, "EOC set, but buffer non empty!");
        const auto *p = reinterpret_cast<const uint8_t *>(zr_rope_text(&c->buffer));
        uint32_t left = c->buffered;
        zr_errstack_t *e = nullptr;
        while (left > 0 && e == nullptr) {
            // With a max_payload of 1000 and 2500 bytes buffered, the parcels hold 1000, 1000 and
            // 500 bytes. n equals left only for the 500, so EOC goes on that one alone.
            uint32_t n = std::min(left, t->max_payload);
            e = send(t, c->index, end && n == left ? PARCEL_EOC : 0, p, n);
            p += n;
            left -= n;
        }
        // Cleared after a failure too: the unsent rest is given up, because the kept error stops
        // later writes on this transaction.
        c->buffered = 0;
        if (e == nullptr && end)
            c->eoc_sent = true;
        transact_keep(t, e);
    } else if (end) {
        // Nothing is buffered, but the peer still has to learn that the channel ended, so an empty
        // parcel carries the mark.
        zr_errstack_t *e = send(t, c->index, PARCEL_EOC, nullptr, 0);
        if (e == nullptr)
            c->eoc_sent = true;
        transact_keep(t, e);
    }
}

// Output stream callback, attached in transact_create. It returns nothing, so a failed send shows
// only in t->error, which callers must look at afterwards.
void channel_writer(void *target, const void *bytes, uint32_t n) {
    auto *c = static_cast<transact_channel_t *>(target);
    transact_t *t = c->transaction;
    if (bytes == nullptr) {
        ZR_ASSERT_FAIL("Attempt to write output stream with NULL data.");
        return;
    }
    // After a failure further bytes are dropped silently; the kept error already tells the caller.
    if (t->error != nullptr)
        return;
    if (c->eoc_sent) {
        ZR_ASSERT_FAIL("Writing when EOC set.");
        return;
    }
    // The rope's length serves as capacity and buffered as the fill. It grows here when one write
    // is larger than the space left, so a write is never split before the threshold test.
    if (zr_rope_length(&c->buffer) < c->buffered + n)
        zr_rope_set_length(&c->buffer, c->buffered + n);
    std::memcpy(zr_rope_text(&c->buffer) + c->buffered, bytes, n);
    c->buffered += n;
    c->bytes_written += n;
    uint32_t threshold = threshold_of(c->regime);
    if (threshold == 0xFFFFFFFF) {
        ZR_ASSERT_FAIL("Bad buffering regime.");
        return;
    }
    // The search covers the whole buffer, and a hit sends all of it, including bytes after the
    // last newline. Writing "ab" sends nothing; a following "c\nd" sends all five bytes "abc\nd".
    bool line = c->regime == TRANSACT_LINES &&
                std::memchr(zr_rope_text(&c->buffer), '\n', c->buffered) != nullptr;
    if (line || c->buffered >= threshold)
        flush_channel(t, c, false);
}

void channel_flusher(void *target) {
    auto *c = static_cast<transact_channel_t *>(target);
    if (c->transaction->error == nullptr)
        flush_channel(c->transaction, c, false);
}

// Puts a channel back to its state at creation, including the default regime, so a regime chosen
// with transact_set_buffering has to be chosen again afterwards. Buffered bytes are forgotten, not
// sent.
void reset_channel_fields(transact_channel_t *c) {
    c->eoc_sent = false;
    c->bytes_written = 0;
    c->buffered = 0;
    c->regime = TRANSACT_20K;
    zr_rope_set_length(&c->buffer, TRANSACT_BUFFER);
}

// Observations.
using fill_t = void (*)(transact_t *, char *);

// Turns a plain formatting function into an observation callback: each instance gets the same test
// for a kept error first. The caller receives a copy, as the original stays with the transaction.
template <fill_t Fill> zr_errstack_t *observe(void *context, char *value) {
    auto *t = static_cast<transact_t *>(context);
    if (t->error != nullptr)
        return zr_errstack_copy(t->error);
    Fill(t, value);
    return nullptr;
}

zr_errstack_t *address_text(transact_t *t, zr_net_addr_t *a, char *value) {
    if (t->error != nullptr)
        return zr_errstack_copy(t->error);
    zr_rope_t *text = zr_rope_create("");
    zr_errstack_t *e = zr_net_addr_to_text(a, ZR_NET_ADDR_NUMERIC, text);
    // The value buffer is taken to hold 128 bytes, here and in the other observations; longer text
    // is cut and still terminated.
    if (e == nullptr)
        snprintf(value, 128, "%s", zr_rope_text(text));
    zr_rope_destroy(text);
    return e;
}

struct observation_t {
    const char *name;
    zr_observe_function_t function;
};

// One table drives both registration in transact_create and removal in transact_destroy, so an
// entry added here is also taken out again.
const observation_t observations[] = {
    {"Transaction Number",
     observe<[](transact_t *t, char *v) { snprintf(v, 128, "%u", t->number); }>},
    {"Transaction Last Touch", observe<[](transact_t *t, char *v) {
         char text[64] = {};
         zr_datetime_format(t->start_time, text);
         snprintf(v, 128, "%s", text);
     }>},
    {"Transaction Client/Server ID",
     observe<[](transact_t *t, char *v) { snprintf(v, 128, "%u", cs_get_id(t->stream)); }>},
    {"Transaction Local Address",
     [](void *c, char *v) {
         auto *t = static_cast<transact_t *>(c);
         return address_text(t, cs_get_local_addr(t->stream), v);
     }},
    {"Transaction Local Port",
     observe<[](transact_t *t, char *v) { snprintf(v, 128, "%u", cs_get_local_port(t->stream)); }>},
    {"Transaction Remote Address",
     [](void *c, char *v) {
         auto *t = static_cast<transact_t *>(c);
         return address_text(t, cs_get_remote_addr(t->stream), v);
     }},
    {"Transaction Remote Port", observe<[](transact_t *t, char *v) {
         snprintf(v, 128, "%u", cs_get_remote_port(t->stream));
     }>},
    {"Transaction Total Tx", observe<[](transact_t *t, char *v) {
         snprintf(v, 128, "%llu", static_cast<unsigned long long>(cs_get_bytes_written(t->stream)));
     }>},
    {"Transaction Total Rx", observe<[](transact_t *t, char *v) {
         snprintf(v, 128, "%llu", static_cast<unsigned long long>(cs_get_bytes_read(t->stream)));
     }>},
};

// Tests that both directions have ended. The changes that depend on it affect how the following
// bytes are read, so no parcel of the old exchange may still be under way.
bool exchange_closed(transact_t *t) {
    bool received = transact_receive_eot(t->receive);
    ZR_ASSERT(received, "EOT not yet received.");
    ZR_ASSERT(t->eot_sent, "EOT not yet sent.");
    return received && t->eot_sent;
}

} // namespace

void transact_check(const transact_t *t) {
    if (t == nullptr) {
        ZR_ASSERT_FAIL("NULL.");
        return;
    }
    ZR_ASSERT(t->head_guard == TRANSACT_HEAD, "Magic1.");
    ZR_ASSERT(t->tail_guard == TRANSACT_TAIL, "Magic2.");
}

// Returns a transaction even when set-up fails; the failure sits in t->error, so the caller must
// check that and still call transact_destroy.
transact_t *transact_create(cs_t *stream) {
    auto *t = static_cast<transact_t *>(zr_mem_alloc(sizeof(transact_t)));
    // Leaves observe and receive null until their creation succeeds, which is how transact_destroy
    // recognises a transaction that was only partly set up.
    std::memset(t, 0, sizeof *t);
    t->head_guard = TRANSACT_HEAD;
    t->stream = stream;
    t->number = 1;
    t->start_time = zr_datetime_now();
    t->max_payload = PARCEL_MAX_PAYLOAD;
    t->channel_count = TRANSACT_DEFAULT_CHANNELS;
    zr_rope_initialise(&t->connection_id, "");
    t->tail_guard = TRANSACT_TAIL;
    // Sets up all TRANSACT_CHANNELS, not just channel_count, so raising the count later needs no
    // allocation.
    for (uint16_t i = 0; i < TRANSACT_CHANNELS; i++) {
        transact_channel_t *c = &t->channels[i];
        c->transaction = t;
        c->index = i;
        zr_rope_initialise_size(&c->buffer, TRANSACT_BUFFER);
        c->regime = TRANSACT_20K;
        c->stream = zr_o_stream_create();
        os_att(c->stream, c, channel_writer, channel_flusher);
    }
    zr_errstack_t *e = zr_observe_create(&t->observe);
    if (e == nullptr) {
        zr_observe_attach(t->observe, t);
        for (const auto &o : observations)
            if (e == nullptr)
                e = zr_observe(t->observe, o.function, t, o.name, 0);
    }
    if (e == nullptr)
        e = transact_send_create(stream, &t->send);
    if (e == nullptr)
        e = transact_receive_create(stream, false, &t->receive);
    // Null when all went well; otherwise the set-up failure becomes the kept error.
    t->error = e;
    return t;
}

void transact_destroy(transact_t *t) {
    if (t == nullptr)
        return;
    transact_check(t);
    if (t->observe != nullptr) {
        // Observations hold t as their context, so they are removed before any of the state they
        // read is torn down.
        for (const auto &o : observations)
            zr_net_drop(zr_observe_deregister(t->observe, t, o.name, true, 0));
        zr_observe_detach(t->observe, t);
        zr_observe_destroy(t->observe);
    }
    t->head_guard = TRANSACT_HEAD_DEAD;
    for (transact_channel_t &c : t->channels) {
        os_det(c.stream, &c);
        zr_o_stream_destroy(c.stream);
        zr_rope_finalise(&c.buffer);
    }
    zr_net_drop(t->error);
    if (t->receive != nullptr)
        zr_net_drop(transact_receive_destroy(t->receive));
    transact_send_destroy(t->send);
    // Only the TLS layer is shut down. The stream itself is not destroyed here and must still be
    // alive at this point.
    if (cs_is_secure(t->stream))
        zr_net_drop(cs_secure_shutdown(t->stream));
    zr_rope_finalise(&t->connection_id);
    t->tail_guard = TRANSACT_TAIL_DEAD;
    zr_mem_free(t);
}

uint32_t transact_set_channel_count(transact_t *t, uint32_t n) {
    transact_check(t);
    if (n == 0) {
        ZR_ASSERT_FAIL("Must have some channels.");
        return t->channel_count;
    }
    // A count above TRANSACT_CHANNELS is not an error: the old count stays. Callers compare the
    // returned value with the one they asked for.
    if (n <= TRANSACT_CHANNELS)
        t->channel_count = n;
    return t->channel_count;
}

uint32_t transact_get_channel_count(const transact_t *t) {
    return t->channel_count;
}
void transact_set_connection_id(transact_t *t, const char *text) {
    zr_rope_set(&t->connection_id, text);
}
const char *transact_get_connection_id(const transact_t *t) {
    return zr_rope_text(&t->connection_id);
}
cs_t *transact_get_cs(const transact_t *t) {
    return t->stream;
}
zr_observe_t *transact_get_observe(const transact_t *t) {
    return t->observe;
}
uint32_t transact_get_number(const transact_t *t) {
    return t->number;
}

// Choose the regime while the channel is empty: the fill is set to zero without sending.
void transact_set_buffering(transact_t *t, uint16_t channel, uint32_t regime, uint32_t extra) {
    transact_check(t);
    if (!transact_channel_ok(t, channel))
        return;
    uint32_t threshold = threshold_of(regime);
    if (threshold == 0xFFFFFFFF) {
        ZR_ASSERT_FAIL("Arg.");
        return;
    }
    transact_channel_t *c = &t->channels[channel];
    // Room for the threshold plus the caller's extra bytes, to spare the writer from growing the
    // rope. TRANSACT_2K with an extra of 100 gives 2048 + 100 + 1 = 2149.
    zr_rope_set_length(&c->buffer, threshold + extra + 1);
    c->buffered = 0;
    c->regime = regime;
}

// Raises instead of returning null, for a kept error as well as for a bad channel, so callers can
// use the result directly.
zr_o_stream_t *transact_get_stream(transact_t *t, uint16_t channel) {
    transact_check(t);
    transact_raise_if_failed(t);
    if (!transact_channel_ok(t, channel))
        transact_raise();
    return t->channels[channel].stream;
}

void transact_write_text(transact_t *t, uint16_t channel, const char *text) {
    zr_o_stream_write(transact_get_stream(t, channel), text, static_cast<uint32_t>(strlen(text)));
}

void transact_write(transact_t *t, uint16_t channel, const void *bytes, uint32_t n) {
    zr_o_stream_write(transact_get_stream(t, channel), bytes, n);
}

zr_errstack_t *transact_write_nothrow(transact_t *t, uint16_t channel, const void *bytes,
                                      uint32_t n) {
    return transact_nothrow(t, [&] { transact_write(t, channel, bytes, n); });
}

zr_errstack_t *transact_write_text_nothrow(transact_t *t, uint16_t channel, const char *text) {
    return transact_nothrow(t, [&] { transact_write_text(t, channel, text); });
}

namespace {

zr_errstack_t *write_be(transact_t *t, uint16_t channel, uint64_t value, uint32_t size) {
    uint8_t bytes[8];
    // Most significant byte first, whatever the host's order. For 0x1234 and size 2 the shifts are
    // 8 and 0, giving 0x12, 0x34.
    for (uint32_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
    return transact_write_nothrow(t, channel, bytes, size);
}

} // namespace

zr_errstack_t *transact_write_u8(transact_t *t, uint16_t channel, uint8_t value) {
    return write_be(t, channel, value, 1);
}
zr_errstack_t *transact_write_u16(transact_t *t, uint16_t channel, uint16_t value) {
    return write_be(t, channel, value, 2);
}
zr_errstack_t *transact_write_u32(transact_t *t, uint16_t channel, uint32_t value) {
    return write_be(t, channel, value, 4);
}
zr_errstack_t *transact_write_u64(transact_t *t, uint16_t channel, uint64_t value) {
    return write_be(t, channel, value, 8);
}

// Writes a four-byte length and then the bytes. A null rope is sent just like an empty one, as
// length 0, so the reader cannot tell them apart.
void transact_write_rope(transact_t *t, uint16_t channel, const zr_rope_t *rope) {
    uint32_t n = rope != nullptr ? zr_rope_length(rope) : 0;
    uint8_t length[4];
    parcel_put32(length, n);
    transact_write(t, channel, length, 4);
    if (n > 0)
        transact_write(t, channel, zr_rope_text(rope), n);
}

void transact_flush(transact_t *t, uint16_t channel) {
    transact_check(t);
    transact_raise_if_failed(t);
    if (!transact_channel_ok(t, channel))
        transact_raise();
    flush_channel(t, &t->channels[channel], false);
    // Tested a second time because flush_channel only keeps a failure and does not raise it.
    transact_raise_if_failed(t);
}

zr_errstack_t *transact_flush_nothrow(transact_t *t, uint16_t channel) {
    transact_check(t);
    if (t->error == nullptr && transact_channel_ok(t, channel))
        flush_channel(t, &t->channels[channel], false);
    return transact_error_copy(t);
}

void transact_end_channel(transact_t *t, uint16_t channel) {
    transact_check(t);
    transact_raise_if_failed(t);
    if (!transact_channel_ok(t, channel))
        transact_raise();
    transact_channel_t *c = &t->channels[channel];
    // Without this test a second call would send another empty EOC parcel, since flush_channel
    // with end set does not check the mark when the buffer is empty.
    if (c->eoc_sent) {
        ZR_ASSERT_FAIL("EOC already sent.");
        return;
    }
    flush_channel(t, c, true);
    transact_raise_if_failed(t);
}

zr_errstack_t *transact_end_channel_nothrow(transact_t *t, uint16_t channel) {
    return transact_nothrow(t, [&] { transact_end_channel(t, channel); });
}

void transact_send_text(transact_t *t, uint16_t channel, const char *text) {
    transact_write_text(t, channel, text);
    transact_end_channel(t, channel);
}

void transact_send_bytes(transact_t *t, uint16_t channel, const void *bytes, uint32_t n) {
    transact_write(t, channel, bytes, n);
    transact_end_channel(t, channel);
}

zr_errstack_t *transact_send_text_nothrow(transact_t *t, uint16_t channel, const char *text) {
    zr_errstack_t *e = transact_write_text_nothrow(t, channel, text);
    // The channel is ended only after a successful write; otherwise the write's error is returned
    // and no end mark is sent.
    return e != nullptr ? e : transact_end_channel_nothrow(t, channel);
}

// Sends the caller's bytes without copying them into the channel buffer, for large blocks. Earlier
// buffered bytes must go out first to keep the order: either flush_first does that or the caller
// already has.
zr_errstack_t *transact_write_direct(transact_t *t, uint16_t channel, const void *bytes, uint32_t n,
                                     bool flush_first) {
    transact_check(t);
    if (t->error != nullptr)
        return zr_errstack_copy(t->error);
    ZR_ASSERT(channel < TRANSACT_CHANNELS, "Channel number out of range!");
    transact_channel_t *c = &t->channels[channel];
    if (c->eoc_sent) {
        ZR_ASSERT_FAIL("Writing when EOC set.");
        return nullptr;
    }
    if (flush_first) {
        zr_o_stream_flush(c->stream);
        if (t->error != nullptr)
            return zr_errstack_copy(t->error);
    } else if (c->buffered != 0) {
        ZR_ASSERT_FAIL("Direct write to unflushed channel.");
        return nullptr;
    }
    c->bytes_written += n;
    const auto *p = static_cast<const uint8_t *>(bytes);
    uint32_t left = n;
    // The body runs at least once, so n = 0 still sends one empty parcel.
    do {
        uint32_t piece = std::min(left, t->max_payload);
        if (zr_errstack_t *e = send(t, channel, 0, p, piece)) {
            transact_keep(t, e);
            return zr_errstack_copy(t->error);
        }
        p += piece;
        left -= piece;
    } while (left > 0);
    return nullptr;
}

void transact_send_eot(transact_t *t) {
    transact_check(t);
    transact_raise_if_failed(t);
    if (t->eot_sent) {
        ZR_ASSERT_FAIL("EOT already sent.");
        return;
    }
    for (transact_channel_t &c : t->channels) {
        if (!c.eoc_sent)
            flush_channel(t, &c, false);
        if (t->error != nullptr)
            break;
        // Marked without sending an EOC parcel: the EOT below ends the open channels together. The
        // mark makes later writes fail their check until transact_complete clears it.
        c.eoc_sent = true;
    }
    if (t->error == nullptr) {
        transact_keep(t, send(t, 0, PARCEL_EOT, nullptr, 0));
        t->eot_sent = true;
    }
    transact_raise_if_failed(t);
}

compress_t *transact_send_compress(transact_t *t, uint16_t channel, uint32_t method) {
    transact_check(t);
    transact_raise_if_failed(t);
    // Compression has to cover a channel from its first byte, so it is refused once anything was
    // written, even if that is still buffered. transact_complete and transact_channel_reset set
    // the count back to zero.
    if (t->channels[channel].bytes_written != 0) {
        ZR_ASSERT_FAIL("Channel used.");
        return nullptr;
    }
    return transact_send_enable_compression(t->send, channel, method);
}

void transact_receive_decompress(transact_t *t, uint16_t channel) {
    transact_check(t);
    transact_raise_if_failed(t);
    // Counterpart of the test in transact_send_compress: data already waiting on the channel would
    // have been taken in without decompression.
    if (transact_receive_available(t->receive, channel) != 0) {
        ZR_ASSERT_FAIL("Channel used.");
        return;
    }
    transact_receive_enable_decompression(t->receive, channel);
}

zr_errstack_t *transact_disable_data_crc(transact_t *t, uint16_t channel) {
    transact_check(t);
    if (t->error == nullptr)
        transact_send_disable_data_crc(t->send, channel);
    return transact_error_copy(t);
}

// Starts the next exchange on the same connection. Compression, data CRC and buffering choices
// last for one exchange and must be made again; encryption is not touched here.
void transact_complete(transact_t *t) {
    transact_check(t);
    transact_raise_if_failed(t);
    if (!exchange_closed(t))
        return;
    t->number++;
    for (transact_channel_t &c : t->channels)
        reset_channel_fields(&c);
    transact_send_compression_off(t->send);
    transact_receive_decompression_off(t->receive);
    transact_send_reset_data_crc(t->send);
    transact_receive_reset(t->receive);
    t->eot_sent = false;
}

zr_errstack_t *transact_channel_reset(transact_t *t, uint16_t channel) {
    transact_check(t);
    if (t->error == nullptr) {
        transact_channel_t *c = &t->channels[channel];
        // Sends what is buffered before the fields are cleared, as the reset would otherwise lose
        // it. If that fails, the channel is left unreset and the error is returned.
        flush_channel(t, c, false);
        if (t->error == nullptr) {
            reset_channel_fields(c);
            transact_receive_reset_channel(t->receive, channel);
        }
    }
    return transact_error_copy(t);
}

void transact_encrypt(transact_t *t, encrypt_function_t *function, const void *key,
                      uint32_t key_length) {
    transact_check(t);
    transact_raise_if_failed(t);
    if (!exchange_closed(t))
        return;
    // Both directions switch together with the same function and key, so the peer has to switch at
    // the same point between exchanges.
    transact_send_encrypt(t->send, function, key, key_length);
    transact_receive_decrypt(t->receive, function, key, key_length);
}

namespace {

// Shared by both ends of the TLS switch. A handshake error is returned to the caller and not kept
// in t->error, so later calls will not raise it.
zr_errstack_t *secure(transact_t *t, const zr_secure_socket_credential_t *credential, bool client) {
    transact_check(t);
    transact_raise_if_failed(t);
    if (!exchange_closed(t))
        return nullptr;
    return client ? cs_secure_connect(t->stream, credential)
                  : cs_secure_accept(t->stream, credential);
}

} // namespace

zr_errstack_t *transact_secure_connect(transact_t *t,
                                       const zr_secure_socket_credential_t *credential) {
    return secure(t, credential, true);
}

zr_errstack_t *transact_secure_accept(transact_t *t,
                                      const zr_secure_socket_credential_t *credential) {
    return secure(t, credential, false);
}

void transact_set_authenticated(transact_t *t) {
    transact_check(t);
    transact_receive_set_authenticated(t->receive);
}

// Gives out the kept error itself, not a copy as transact_write_direct does. It still belongs to
// the transaction, which drops it in transact_destroy, so callers must not free it.
zr_errstack_t *transact_get_error(const transact_t *t) {
    return t->error;
}
bool transact_failed(const transact_t *t) {
    return t->error != nullptr;
}
