// STAND-IN compressor (see compress.h): GZip through zlib, or the stored form, behind the
// 32-byte version-2 compress header that the decompressor reads.
#include "filters/compress/compress.h"

#include "filters/signature/sf_crc32.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <zlib.h>

#include <cstring>

namespace {

// Builds a block from one buffer: the body goes in first at offset 32, then the header fields that
// describe it, and the header CRC last. The compressor made by compress_create supplies only the
// method. GZip methods go through zlib, and the bytes are stored unchanged for other methods or
// when zlib gains nothing.
void put_le32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

} // namespace

compress_t *compress_create(uint32_t method, uint32_t header_version) {
    ZR_ASSERT(header_version == 2, "Compress header version not supported.");
    auto *c = static_cast<compress_t *>(zr_mem_alloc(sizeof(compress_t)));
    c->head_guard = COMPRESS_HEAD;
    c->mode = 1;
    c->method = method;
    c->tail_guard = COMPRESS_TAIL;
    return c;
}

// The output length stays 0 when an error is returned. The header version argument is ignored;
// version 2 is written.
zr_errstack_t *compress_compress_block(compress_t *compressor, uint32_t, const void *source,
                                       uint32_t source_length, void *destination,
                                       uint32_t destination_size, uint32_t *out_length) {
    *out_length = 0;
    // Asks for room for the stored form up front, so the fallback copy fits: 100 source bytes need
    // 132.
    if (destination_size < source_length + COMPRESS_HEADER_SIZE)
        return zr_errstack_create(3, "Destination buffer is too small.");
    auto *out = static_cast<uint8_t *>(destination);
    const auto *in = static_cast<const uint8_t *>(source);
    // compress2 takes the available room in this variable and leaves the packed size in it.
    uLongf packed = destination_size - COMPRESS_HEADER_SIZE;
    uint32_t method = compressor->method;
    // A zlib failure is not reported as an error; it leads to the stored form. So does a result of
    // equal size, since the comparison is strict.
    bool shrank = (method == COMPRESS_GZIP || method == COMPRESS_FAST_GZIP) &&
                  compress2(out + COMPRESS_HEADER_SIZE, &packed, in, source_length,
                            method == COMPRESS_FAST_GZIP ? 1 : Z_DEFAULT_COMPRESSION) == Z_OK &&
                  packed < source_length;
    if (!shrank) {
        // Overwrites whatever a failed attempt left in the body. The guard keeps a null source of
        // length 0 away from memcpy.
        if (source_length > 0)
            std::memcpy(out + COMPRESS_HEADER_SIZE, in, source_length);
        packed = source_length;
        method = COMPRESS_NONE;
    }
    const auto body = static_cast<uint32_t>(packed);
    out[0] = COMPRESS_HEADER_MARKER;
    out[1] = static_cast<uint8_t>(method);
    out[2] = 0;
    out[3] = 0x3; // both CRCs present
    out[4] = 2;
    put_le32(out + 5, body);
    put_le32(out + 9, sf_crc32_buffer(out + COMPRESS_HEADER_SIZE, body));
    put_le32(out + 13, source_length);
    put_le32(out + 17, sf_crc32_buffer(in, source_length));
    std::memset(out + 21, 0, 7);
    // Covers the 28 bytes before it, so it has to follow every other header write.
    put_le32(out + 28, sf_crc32_buffer(out, 28));
    *out_length = COMPRESS_HEADER_SIZE + body;
    return nullptr;
}
