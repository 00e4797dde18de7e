// An independent parcel codec for tests, written from the wire format alone (zlib's CRC-32,
// OpenSSL's EVP for CBC): it decodes what our writer sends and makes parcels, good or broken,
// for our reader.
#pragma once

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace parcel_codec {

struct parcel {
    uint32_t number = 0, transaction = 0;
    uint16_t channel = 0, flags = 0;
    std::vector<uint8_t> block;
    uint32_t size = 0; // bytes on the wire
};

inline uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
inline uint32_t crc(const uint8_t *p, size_t n, uint32_t running = 0) {
    return uint32_t(crc32(running, p, uInt(n)));
}
inline uint32_t pad(uint32_t a, uint32_t b) {
    return (b - a % b) % b;
}

// Decodes every whole parcel of plain wire bytes with block length b; throws on a bad CRC.
inline std::vector<parcel> decode(const std::vector<uint8_t> &wire, uint32_t b = 8) {
    std::vector<parcel> out;
    const uint32_t p = pad(20, b);
    size_t at = 0;
    while (at + p + 24 <= wire.size()) {
        const uint8_t *h = wire.data() + at;
        parcel x;
        x.number = get32(h + p);
        x.transaction = get32(h + p + 4);
        x.channel = uint16_t(h[p + 8] << 8 | h[p + 9]);
        x.flags = uint16_t(h[p + 10] << 8 | h[p + 11]);
        uint32_t l = get32(h + p + 12);
        uint32_t d = pad(l + 4, b);
        x.size = p + 24 + l + d;
        if (at + x.size > wire.size())
            break;
        if (crc(h, p + 16) != get32(h + p + 16))
            throw std::runtime_error("header CRC of parcel " + std::to_string(x.number));
        uint32_t covered = (x.flags & 8) != 0 ? p + 20 : x.size - 4;
        if (crc(h, covered) != get32(h + x.size - 4))
            throw std::runtime_error("trailer CRC of parcel " + std::to_string(x.number));
        x.block.assign(h + p + 20, h + p + 20 + l);
        out.push_back(std::move(x));
        at += x.size;
    }
    return out;
}

// One parcel as a conforming writer makes it (prefix and padding 0xA5 here), with b the
// block length; corruptions are applied by the caller to the bytes.
inline std::vector<uint8_t> encode(uint32_t number, uint32_t transaction, uint16_t channel,
                                   uint16_t flags, const std::vector<uint8_t> &block,
                                   uint32_t b = 8) {
    const uint32_t p = pad(20, b);
    const uint32_t l = uint32_t(block.size());
    const uint32_t d = pad(l + 4, b);
    std::vector<uint8_t> w(p + 24 + l + d, 0xA5);
    put32(&w[p], number);
    put32(&w[p + 4], transaction);
    w[p + 8] = uint8_t(channel >> 8), w[p + 9] = uint8_t(channel);
    w[p + 10] = uint8_t(flags >> 8), w[p + 11] = uint8_t(flags);
    put32(&w[p + 12], l);
    put32(&w[p + 16], crc(w.data(), p + 16));
    std::copy(block.begin(), block.end(), w.begin() + p + 20);
    uint32_t covered = (flags & 8) != 0 ? p + 20 : uint32_t(w.size()) - 4;
    put32(&w[w.size() - 4], crc(w.data(), covered));
    return w;
}

// One CBC chain over the bytes from a zero IV, no padding.
inline std::vector<uint8_t> cbc(const EVP_CIPHER *cipher, const std::vector<uint8_t> &key,
                                const std::vector<uint8_t> &in, bool encrypt) {
    std::vector<uint8_t> out(in.size() + 32);
    uint8_t iv[16] = {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + m));
    return out;
}

} // namespace parcel_codec
