// The compress header and the decompressor.
#include "filters/compress/compress.h"

#include "filters/signature/sf_crc32.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstring>

namespace {

struct header_t {
    uint32_t version;
    uint32_t method;
    uint32_t flags;
    uint32_t compressed_length;
    uint32_t compressed_crc;
    uint32_t uncompressed_length;
    uint32_t uncompressed_crc;
    uint32_t header_crc;
};

constexpr uint32_t FLAG_UNCOMPRESSED_CRC = 0x1;
constexpr uint32_t FLAG_COMPRESSED_CRC = 0x2;

uint32_t get_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Version 2 uses the standard CRC-32, version 3 the complement of the standard CRC-32C.
uint32_t version_crc(uint32_t version, const uint8_t *data, uint32_t length) {
    return version == 2 ? sf_crc32_buffer(data, length) : zr_sf_crc32c_buffer(data, length);
}

void parse(const uint8_t *b, header_t *h) {
    h->version = b[4];
    h->method = b[1];
    h->flags = b[3];
    h->compressed_length = get_le32(b + 5);
    h->compressed_crc = get_le32(b + 9);
    h->uncompressed_length = get_le32(b + 13);
    h->uncompressed_crc = get_le32(b + 17);
    h->header_crc = get_le32(b + 28);
}

zr_errstack_t *unrecognised() {
    return zr_errstack_create(4, "Header is corrupt or of an unrecognized version.");
}

// The header, its CRC and its lengths against the block.
zr_errstack_t *verify_header(const uint8_t *block, uint32_t length, header_t *h) {
    if (!compress_header_is_block(block, length))
        return unrecognised();
    parse(block, h);
    if (version_crc(h->version, block, 28) != h->header_crc)
        return zr_errstack_create(1, "Header CRC check failed.");
    if (uint64_t{COMPRESS_HEADER_SIZE} + h->compressed_length > length ||
        h->compressed_length > h->uncompressed_length)
        return zr_errstack_create(1, "Header data corrupt.");
    return nullptr;
}

bool decompress_body(uint32_t method, const uint8_t *body, uint32_t length, uint8_t *out,
                     uint32_t expected) {
    switch (method) {
    case COMPRESS_GZIP:
    case COMPRESS_FAST_GZIP: {
        uLongf produced = expected;
        return uncompress(out, &produced, body, length) == Z_OK && produced == expected;
    }
    case COMPRESS_BZIP2: {
        unsigned int produced = expected;
        return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(out), &produced,
                                          const_cast<char *>(reinterpret_cast<const char *>(body)),
                                          length, 0, 0) == BZ_OK &&
               produced == expected;
    }
    default:
        return false;
    }
}

} // namespace

compress_t *compress_create_decompressor() {
    auto *c = static_cast<compress_t *>(zr_mem_alloc(sizeof(compress_t)));
    c->head_guard = COMPRESS_HEAD;
    c->mode = 0;
    c->method = COMPRESS_UNKNOWN;
    c->tail_guard = COMPRESS_TAIL;
    return c;
}

void compress_destroy(compress_t *compressor) {
    compress_check(compressor);
    compressor->head_guard = COMPRESS_HEAD_DEAD;
    compressor->tail_guard = COMPRESS_TAIL_DEAD;
    zr_mem_free(compressor);
}

void compress_check(const compress_t *compressor) {
    if (compressor == nullptr) {
        ZR_ASSERT_FAIL("Object is NULL.");
        return;
    }
    if (compressor->head_guard != COMPRESS_HEAD)
        ZR_ASSERT_FAIL("Mag1.");
    if (compressor->tail_guard != COMPRESS_TAIL)
        ZR_ASSERT_FAIL("Mag2.");
}

uint32_t compress_is_compressor(const compress_t *compressor) {
    compress_check(compressor);
    return compressor->mode;
}

bool compress_header_is_block(const void *block, uint32_t length) {
    const auto *b = static_cast<const uint8_t *>(block);
    return block != nullptr && length > COMPRESS_HEADER_SIZE && b[0] == COMPRESS_HEADER_MARKER &&
           (b[4] == 2 || b[4] == 3);
}

zr_errstack_t *compress_header_get_block_lengths(const void *block, uint32_t length,
                                                 uint32_t *uncompressed_length,
                                                 uint32_t *block_length) {
    *uncompressed_length = 0;
    *block_length = 0;
    if (!compress_header_is_block(block, length))
        return unrecognised();
    header_t h;
    parse(static_cast<const uint8_t *>(block), &h);
    *uncompressed_length = h.uncompressed_length;
    *block_length = COMPRESS_HEADER_SIZE + h.compressed_length;
    return nullptr;
}

zr_errstack_t *compress_verify_block(const void *block, uint32_t length,
                                     uint32_t expected_uncompressed_length) {
    const auto *b = static_cast<const uint8_t *>(block);
    header_t h;
    if (zr_errstack_t *error = verify_header(b, length, &h))
        return error;
    if (length != COMPRESS_HEADER_SIZE + h.compressed_length)
        return zr_errstack_create(1, "Unexpected compressed length.");
    if (expected_uncompressed_length != h.uncompressed_length)
        return zr_errstack_create(1, "Unexpected uncompressed length.");
    if ((h.flags & FLAG_COMPRESSED_CRC) != 0 &&
        version_crc(h.version, b + COMPRESS_HEADER_SIZE, h.compressed_length) != h.compressed_crc)
        return zr_errstack_create(1, "Compressed body CRC check failed.");
    return nullptr;
}

zr_errstack_t *compress_run(compress_t *compressor, uint32_t header_version, const void *source,
                            uint32_t source_length, void *destination, uint32_t destination_size,
                            uint32_t *out_length, uint32_t, zr_log_t *) {
    compress_check(compressor);
    if (source == nullptr || destination == nullptr) {
        ZR_ASSERT_FAIL("Pointers are NULL.");
        return zr_errstack_create(3, "Pointers are NULL.");
    }
    const auto *in = static_cast<const uint8_t *>(source);
    auto *out = static_cast<uint8_t *>(destination);
    if (in < out + destination_size && out < in + source_length) {
        ZR_ASSERT_FAIL("Compress and decompress buffers overlap.");
        return zr_errstack_create(3, "Compress and decompress buffers overlap.");
    }
    if (compressor->mode != 0)
        return compress_compress_block(compressor, header_version, source, source_length,
                                       destination, destination_size, out_length);
    header_t h;
    if (zr_errstack_t *error = verify_header(in, source_length, &h))
        return error;
    const uint8_t *body = in + COMPRESS_HEADER_SIZE;
    bool body_tested = (h.flags & FLAG_COMPRESSED_CRC) != 0;
    if (body_tested && version_crc(h.version, body, h.compressed_length) != h.compressed_crc)
        return zr_errstack_create(1, "Compressed body CRC check failed.");
    if (h.method >= COMPRESS_UNKNOWN || h.method == 5 || h.method == 8)
        return zr_errstack_create(5, "Unknown compression algorithm (%u).", h.method);
    if (h.method != COMPRESS_NONE && h.method != COMPRESS_GZIP && h.method != COMPRESS_FAST_GZIP &&
        h.method != COMPRESS_BZIP2)
        return zr_errstack_create(5, "Compression method %u is not available in this build.",
                                  h.method);
    if (h.method == COMPRESS_NONE) {
        if (destination_size < h.compressed_length) {
            zr_errstack_t *error = zr_errstack_create(3, "Internal reference #6741931E.");
            zr_errstack_add(error, "Destination buffer is too small.");
            return error;
        }
        memcpy(out, body, h.compressed_length);
        *out_length = h.compressed_length;
        return nullptr;
    }
    if (destination_size < h.uncompressed_length) {
        zr_errstack_t *error = zr_errstack_create(3, "Internal reference #1624F11B.");
        zr_errstack_add(error, "Destination buffer is too small.");
        return error;
    }
    if (!decompress_body(h.method, body, h.compressed_length, out, h.uncompressed_length))
        return zr_errstack_create(body_tested ? 2 : 1, "Decompression failed.");
    if ((h.flags & FLAG_UNCOMPRESSED_CRC) != 0 &&
        version_crc(h.version, out, h.uncompressed_length) != h.uncompressed_crc)
        return zr_errstack_create(body_tested ? 2 : 1, "Uncompressed body CRC check failed.");
    *out_length = h.uncompressed_length;
    return nullptr;
}
