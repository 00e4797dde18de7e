// Parcel writer.
#include "utility/net/transact_send.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_miscsys.h"
#include "utility/net/transact_parcel.h"
#include "utility/net/zr_net_int.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// Prefix and padding bytes: the system's random source, so that no peer can predict them.
zr_errstack_t *random_bytes(transact_send_t *s, uint8_t *out, uint32_t n) {
    // Bytes come from the end of what is left and are wiped once taken, so none is used twice.
    // With 10 left and 12 wanted, the first pass takes 10, the next refills all 256 and takes 2,
    // leaving 254.
    while (n > 0) {
        if (s->random_left == 0) {
            for (uint32_t i = 0; i < sizeof s->random; i += 8) {
                uint64_t v = 0;
                if (zr_errstack_t *e = zr_miscsys_crypt_random64(&v))
                    return e;
                std::memcpy(s->random + i, &v, 8);
            }
            // Set after the whole refill has succeeded; on a failure it stays 0, so the next call
            // starts the refill again.
            s->random_left = sizeof s->random;
        }
        uint32_t take = std::min(n, s->random_left);
        std::memcpy(out, s->random + s->random_left - take, take);
        OPENSSL_cleanse(s->random + s->random_left - take, take);
        s->random_left -= take;
        out += take;
        n -= take;
    }
    return nullptr;
}

// Grows the rope when it is too short and never shrinks it, so the space is reused. The buffer can
// be longer than n, so callers keep their own length.
uint8_t *room(zr_rope_t *rope, uint32_t n) {
    if (zr_rope_length(rope) < n)
        zr_rope_set_length(rope, n);
    return reinterpret_cast<uint8_t *>(zr_rope_text(rope));
}

// Puts line on top of the stream's own write error, or answers line alone when the stream has
// none. Texts go through %s so that percent signs in them are not read as a format.
zr_errstack_t *stream_failure(cs_t *stream, const char *line) {
    zr_errstack_t *kept = cs_get_write_error(stream);
    zr_errstack_t *e =
        kept != nullptr
            ? zr_errstack_create(50004, "%s", zr_errstack_get_text(kept, ZR_ERRSTACK_LAYOUT_PEOPLE))
            : nullptr;
    zr_net_drop(kept);
    if (e == nullptr)
        return zr_errstack_create(50004, "%s", line);
    zr_errstack_add(e, "%s", line);
    return e;
}

} // namespace

void transact_send_check(const transact_send_t *s) {
    if (s == nullptr) {
        ZR_ASSERT_FAIL("p_transact_send: Object is NULL.");
        return;
    }
    ZR_ASSERT(s->head_guard == TRANSACT_SEND_HEAD, "p_transact_send: Mag1.");
    ZR_ASSERT(s->tail_guard == TRANSACT_SEND_TAIL, "p_transact_send: Mag2.");
}

// The stream is borrowed: transact_send_destroy does not close it. The CRC function is obtained
// before the memory, so a failure there leaves nothing to free and *send null.
zr_errstack_t *transact_send_create(cs_t *stream, transact_send_t **send) {
    *send = nullptr;
    sgf_t *crc = sgf_create(1);
    if (crc == nullptr)
        return zr_errstack_create(50004, "The CRC-32 signature function is not available.");
    auto *s = static_cast<transact_send_t *>(zr_mem_alloc(sizeof(transact_send_t)));
    std::memset(s, 0, sizeof *s);
    s->head_guard = TRANSACT_SEND_HEAD;
    s->stream = stream;
    for (bool &on : s->data_crc)
        on = true;
    s->crc = crc;
    zr_rope_initialise(&s->parcel, "");
    zr_rope_initialise(&s->compressed, "");
    zr_rope_initialise(&s->enciphered, "");
    s->tail_guard = TRANSACT_SEND_TAIL;
    *send = s;
    return nullptr;
}

void transact_send_destroy(transact_send_t *s) {
    if (s == nullptr)
        return;
    transact_send_check(s);
    transact_send_compression_off(s);
    sgf_destroy(s->crc);
    encrypt_destroy(s->cipher);
    OPENSSL_cleanse(s->random, sizeof s->random);
    zr_rope_finalise(&s->parcel);
    zr_rope_finalise(&s->compressed);
    zr_rope_finalise(&s->enciphered);
    // The dead values are the bitwise complements of the live guards, so transact_send_check can
    // no longer pass on this object.
    s->head_guard = TRANSACT_SEND_HEAD_DEAD;
    s->tail_guard = TRANSACT_SEND_TAIL_DEAD;
    zr_mem_free(s);
}

// Lays out p random bytes, a 20-byte header, the data, d random bytes and a 4-byte final checksum.
// Block may be null when length is 0. A parcel number stays used up even if a later step fails.
zr_errstack_t *transact_send_parcel(transact_send_t *s, uint16_t channel,
                                    uint32_t transaction_number, uint16_t flags, const void *block,
                                    uint32_t length) {
    transact_send_check(s);
    ZR_ASSERT(channel < TRANSACT_CHANNELS, "Channel number out of range!");
    sgf_reset(s->crc);
    if ((flags & PARCEL_EOT) != 0) {
        ZR_ASSERT((flags & PARCEL_EOC) == 0, "transact_send.send_parcel: EOT+EOC.");
        ZR_ASSERT(length == 0, "transact.send_parcel: EOT and (blk_len>0).");
    } else if (s->compressors[channel] != nullptr) {
        // The 32 spare bytes leave room for data that grows when compressed: 1000 bytes get a
        // limit of 1032. Block, length and flags are replaced here, before the header is built,
        // because it must describe the compressed data.
        uint8_t *out = room(&s->compressed, length + 32);
        uint32_t produced = 0;
        zr_errstack_t *e = compress_run(s->compressors[channel], 2, block != nullptr ? block : out,
                                        length, out, length + 32, &produced, 0, nullptr);
        if (e != nullptr) {
            ZR_ASSERT_FAIL("transact_send.compress_block: Should never fail.");
            return e;
        }
        block = out;
        length = produced;
        flags |= PARCEL_COMPRESSED;
    }
    const bool data_crc = s->data_crc[channel];
    if (!data_crc)
        flags |= PARCEL_NO_DATA_CRC;
    // The prefix p pads the 20-byte header to a block boundary, and d pads the whole parcel; the
    // 24 is that header plus the final checksum. With 16-byte blocks and 5 bytes of data, p is 12,
    // d is 7 and t is 12 + 24 + 5 + 7 = 48.
    const uint32_t b = s->cipher != nullptr ? encrypt_block_length(s->cipher) : PARCEL_PLAIN_BLOCK;
    const uint32_t p = calcpad(20, b);
    const uint32_t d = calcpad(p + length + 24, b);
    const uint32_t t = p + 24 + length + d;
    ZR_ASSERT(t % b == 0, "transact_send.send_parcel: Length.");
    ZR_ASSERT(d < b, "transact_send.send_parcel: Padding.");
    uint8_t *out = room(&s->parcel, t);
    s->parcel_number++;
    if (zr_errstack_t *e = random_bytes(s, out, p))
        return e;
    parcel_put32(out + p, s->parcel_number);
    parcel_put32(out + p + 4, transaction_number);
    parcel_put16(out + p + 8, channel);
    parcel_put16(out + p + 10, flags);
    parcel_put32(out + p + 12, length);
    // The header checksum covers the prefix and the first 16 header bytes. It is then added to the
    // sum itself, before any data.
    sgf_add(s->crc, out, p + 16);
    parcel_put32(out + p + 16, sgf_answer_u32(s->crc));
    sgf_add(s->crc, out + p + 16, 4);
    if (length > 0)
        std::memcpy(out + p + 20, block, length);
    if (zr_errstack_t *e = random_bytes(s, out + p + 20 + length, d))
        return e;
    // Without the data CRC a final checksum is still written, but data and padding are left out of
    // it; PARCEL_NO_DATA_CRC in the header tells the receiver so.
    if (data_crc)
        sgf_add(s->crc, out + p + 20, length + d);
    parcel_put32(out + t - 4, sgf_answer_u32(s->crc));
    const uint8_t *wire = out;
    if (s->cipher != nullptr) {
        uint8_t *secret = room(&s->enciphered, t);
        uint32_t produced = 0;
        zr_errstack_t *e = encrypt_process(s->cipher, out, t, secret, t, &produced);
        if (e != nullptr)
            return e;
        ZR_ASSERT(produced == t, "transact_send.send_parcel: Encrypted data wrong size.");
        wire = secret;
    }
    if (cs_write(s->stream, wire, static_cast<int32_t>(t)) == 0)
        return stream_failure(s->stream, "Error writing parcel to client server.");
    if (cs_flush(s->stream) == 0)
        return stream_failure(s->stream, "Error flushing parcel to client server.");
    return nullptr;
}

// The send object keeps ownership of the compressor it returns. A second call on a channel ignores
// the new method, so a change needs transact_send_compression_off first.
compress_t *transact_send_enable_compression(transact_send_t *s, uint16_t channel,
                                             uint32_t method) {
    transact_send_check(s);
    if (method == 0) {
        ZR_ASSERT_FAIL("Compress type \"none\" not supported.");
        return nullptr;
    }
    if (s->compressors[channel] != nullptr) {
        ZR_ASSERT_FAIL("Enabling compression when already enabled.");
        return s->compressors[channel];
    }
    s->compressors[channel] = compress_create(method, 2);
    return s->compressors[channel];
}

// Clearing each slot makes later parcels go out uncompressed and keeps transact_send_destroy,
// which calls this again, from destroying a compressor twice.
void transact_send_compression_off(transact_send_t *s) {
    for (compress_t *&c : s->compressors) {
        if (c != nullptr)
            compress_destroy(c);
        c = nullptr;
    }
}

void transact_send_disable_data_crc(transact_send_t *s, uint16_t channel) {
    transact_send_check(s);
    s->data_crc[channel] = false;
}

void transact_send_reset_data_crc(transact_send_t *s) {
    for (bool &on : s->data_crc)
        on = true;
}

// Takes effect with the next parcel, whose padding then follows the cipher's block length. A
// second call returns the existing cipher and ignores the new key.
encrypt_t *transact_send_encrypt(transact_send_t *s, encrypt_function_t *function, const void *key,
                                 uint32_t key_length) {
    transact_send_check(s);
    if (s->cipher != nullptr) {
        ZR_ASSERT_FAIL("transact_send_encrypt: Encryption already on.");
        return s->cipher;
    }
    s->cipher = encrypt_create(function, ENCRYPT_DIRECTION_ENCRYPT, key, key_length);
    return s->cipher;
}
