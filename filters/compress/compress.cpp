// STAND-IN compressors on zlib (see compress.h).
#include "filters/compress/compress.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <zlib.h>

#include <cstring>

namespace {

constexpr uint32_t head = 0x5C0A1E01;
constexpr uint32_t tail = 0x5C0A1E02;
constexpr uint8_t marker = 0xFE;
constexpr uint8_t both_crcs = 0x03;

uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t crc(const void *data, uint32_t n) {
    return static_cast<uint32_t>(crc32(0, static_cast<const Bytef *>(data), n));
}

// Marker, method (0: stored), variant, flags, version, compressed length and CRC,
// uncompressed length and CRC, 7 zero bytes, the CRC of the first 28 bytes.
void write_header(uint8_t *out, uint32_t method, uint32_t version, uint32_t clen, uint32_t ccrc,
                  uint32_t ulen, uint32_t ucrc) {
    out[0] = marker;
    out[1] = uint8_t(method);
    out[2] = 0;
    out[3] = both_crcs;
    out[4] = uint8_t(version);
    put32(out + 5, clen);
    put32(out + 9, ccrc);
    put32(out + 13, ulen);
    put32(out + 17, ucrc);
    std::memset(out + 21, 0, 7);
    put32(out + 28, crc(out, 28));
}

zr_errstack_t *bad_block(const char *text) {
    return zr_errstack_create(1, "%s", text);
}

zr_errstack_t *read_header(const uint8_t *b, uint32_t length, uint32_t *method, uint32_t *clen,
                           uint32_t *ccrc, uint32_t *ulen, uint32_t *ucrc) {
    if (length < COMPRESS_HEADER_SIZE || b[0] != marker)
        return bad_block("Block has no compress header.");
    if (get32(b + 28) != crc(b, 28))
        return bad_block("Compress header CRC check failed.");
    *method = b[1];
    *clen = get32(b + 5);
    *ccrc = get32(b + 9);
    *ulen = get32(b + 13);
    *ucrc = get32(b + 17);
    if (*clen > length - COMPRESS_HEADER_SIZE)
        return bad_block("Unexpected compressed length.");
    return nullptr;
}

compress_t *make(uint32_t method, uint32_t version, int compressor) {
    auto *c = static_cast<compress_t *>(zr_mem_alloc(sizeof(compress_t)));
    *c = {head, method, version, compressor, tail};
    return c;
}

} // namespace

compress_t *compress_create(uint32_t method, uint32_t header_version) {
    return make(method, header_version, 1);
}

compress_t *compress_create_decompressor() {
    return make(0, 0, 0);
}

void compress_destroy(compress_t *compressor) {
    if (compressor == nullptr)
        return;
    compressor->head_guard = compressor->tail_guard = 0;
    zr_mem_free(compressor);
}

int compress_is_compressor(const compress_t *compressor) {
    return compressor->compressor;
}

zr_errstack_t *compress_run(compress_t *c, uint32_t header_version, const void *input, uint32_t n,
                            void *output, uint32_t capacity, uint32_t *output_length,
                            uint32_t reserved, zr_log_t *log) {
    *output_length = 0;
    if (input == nullptr || output == nullptr)
        return zr_errstack_create(1, "Pointers are NULL.");
    auto *out = static_cast<uint8_t *>(output);
    const auto *in = static_cast<const uint8_t *>(input);
    if (c->compressor) {
        if (capacity < n + COMPRESS_HEADER_SIZE)
            return zr_errstack_create(1, "Output buffer too small.");
        uLongf packed = capacity - COMPRESS_HEADER_SIZE;
        uint32_t method = c->method;
        bool ok =
            method == COMPRESS_GZIP &&
            compress2(out + COMPRESS_HEADER_SIZE, &packed, in, n, Z_DEFAULT_COMPRESSION) == Z_OK &&
            packed < n;
        if (!ok) {
            std::memcpy(out + COMPRESS_HEADER_SIZE, in, n);
            packed = n;
            method = COMPRESS_NONE;
        }
        auto clen = static_cast<uint32_t>(packed);
        write_header(out, method, header_version, clen, crc(out + COMPRESS_HEADER_SIZE, clen), n,
                     crc(in, n));
        *output_length = COMPRESS_HEADER_SIZE + clen;
        return nullptr;
    }
    uint32_t method, clen, ccrc, ulen, ucrc;
    if (zr_errstack_t *e = read_header(in, n, &method, &clen, &ccrc, &ulen, &ucrc))
        return e;
    if (COMPRESS_HEADER_SIZE + clen != n)
        return bad_block("Unexpected compressed length.");
    if (crc(in + COMPRESS_HEADER_SIZE, clen) != ccrc)
        return bad_block("Compressed data CRC check failed.");
    if (ulen > capacity)
        return bad_block("Unexpected uncompressed length.");
    uLongf got = capacity;
    if (method == COMPRESS_NONE) {
        if (clen != ulen)
            return bad_block("Unexpected uncompressed length.");
        std::memcpy(out, in + COMPRESS_HEADER_SIZE, clen);
        got = clen;
    } else if (method != COMPRESS_GZIP ||
               uncompress(out, &got, in + COMPRESS_HEADER_SIZE, clen) != Z_OK) {
        return bad_block("Block did not decompress.");
    }
    if (got != ulen)
        return bad_block("Unexpected uncompressed length.");
    if (crc(out, ulen) != ucrc)
        return bad_block("Uncompressed data CRC check failed.");
    *output_length = ulen;
    return nullptr;
}

zr_errstack_t *compress_header_get_block_lengths(const void *block, uint32_t length,
                                                 uint32_t *uncompressed_length,
                                                 uint32_t *block_length) {
    *uncompressed_length = 0;
    *block_length = 0;
    uint32_t method, clen, ccrc, ulen, ucrc;
    if (zr_errstack_t *e = read_header(static_cast<const uint8_t *>(block), length, &method, &clen,
                                       &ccrc, &ulen, &ucrc))
        return e;
    *uncompressed_length = ulen;
    *block_length = COMPRESS_HEADER_SIZE + clen;
    return nullptr;
}
