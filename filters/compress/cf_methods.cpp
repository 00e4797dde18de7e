// RLC, Null, GZip, FastGZip and BZip2.
#include "filters/compress/cf_methods.h"

#include "utility/core/zr_assert.h"

#include <bzlib.h>
#include <zlib.h>

#include <cstring>

namespace {

// Wraps run-length coding, a plain copy, zlib and bzip2 behind one calling shape. A compressor
// reports success and writes the size it used to body_length, which is 0 on failure. A
// decompressor succeeds only when the output comes to exactly limit bytes, so a short result
// counts as damage. The functions share no state, and each call stands alone.
constexpr uint8_t RLC_ESCAPE = 0xFF;
// The count is stored in one byte, so a run of 300 is written as two: 255 and 45.
constexpr uint32_t RLC_RUN_MAX = 255;

} // namespace

bool cf_rlc_compress(const uint8_t *s, uint32_t n, uint8_t *d, uint32_t capacity,
                     uint32_t *body_length) {
    *body_length = 0;
    if (n == 0)
        return false;
    uint64_t out = 0;
    for (uint32_t p = 0; p < n;) {
        uint8_t v = s[p];
        uint32_t r = 1;
        while (r < RLC_RUN_MAX && p + r < n && s[p + r] == v)
            ++r;
        // A triple costs three bytes, so runs of one or two stay literal. The escape value needs a
        // triple even when alone: 41 41 41 42 FF becomes FF 41 03 42 FF FF 01.
        if (v != RLC_ESCAPE && r <= 2) {
            if (out + r > capacity)
                return false;
            for (uint32_t i = 0; i < r; ++i)
                d[out++] = v;
        } else {
            if (out + 3 > capacity)
                return false;
            d[out++] = RLC_ESCAPE;
            d[out++] = v;
            d[out++] = static_cast<uint8_t>(r);
        }
        p += r;
    }
    *body_length = static_cast<uint32_t>(out);
    return true;
}

bool cf_rlc_decompress(const uint8_t *b, uint32_t m, uint8_t *d, uint32_t limit) {
    uint32_t out = 0;
    for (uint32_t in = 0; in < m;) {
        if (b[in] != RLC_ESCAPE) {
            if (out >= limit)
                return false;
            d[out++] = b[in++];
            continue;
        }
        // A triple cut off by the end of the body is refused. The sum is in 64 bits so that it
        // cannot wrap.
        if (uint64_t{in} + 3 > m)
            return false;
        uint8_t v = b[in + 1];
        // out never exceeds limit, so limit - out cannot go below zero, whereas out + r might
        // wrap.
        uint32_t r = b[in + 2];
        // A run of 0 is written by no encoder: damaged data.
        if (r == 0 || r > limit - out)
            return false;
        memset(d + out, v, r);
        out += r;
        in += 3;
    }
    return out == limit;
}

bool cf_null_compress(const uint8_t *s, uint32_t n, uint8_t *d, uint32_t capacity,
                      uint32_t *body_length) {
    *body_length = 0;
    if (capacity < n)
        return false;
    memcpy(d, s, n);
    *body_length = n;
    return true;
}

bool cf_gzip_compress(int32_t level, const uint8_t *s, uint32_t n, uint8_t *d, uint32_t capacity,
                      uint32_t *body_length) {
    uLongf length = capacity;
    int rc = compress2(d, &length, s, n, level);
    *body_length = rc == Z_OK ? static_cast<uint32_t>(length) : 0;
    return rc == Z_OK;
}

bool cf_gzip_decompress(const uint8_t *b, uint32_t m, uint8_t *d, uint32_t limit) {
    uLongf length = limit;
    // uncompress sets length to what it produced, so a valid stream that is too short fails as
    // well.
    return uncompress(d, &length, b, m) == Z_OK && length == limit;
}

bool cf_bzip2_compress(int32_t block_size, const uint8_t *s, uint32_t n, uint8_t *d,
                       uint32_t capacity, uint32_t *body_length) {
    unsigned int length = capacity;
    // The last two arguments are verbosity 0 and work factor 0, for which the library uses its
    // default.
    int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(d), &length,
                                      const_cast<char *>(reinterpret_cast<const char *>(s)), n,
                                      block_size, 0, 0);
    *body_length = 0;
    if (rc != BZ_OK)
        return false;
    if (length > capacity) {
        ZR_ASSERT_FAIL("Compressed data overflowed buffer.");
        return false;
    }
    *body_length = length;
    return true;
}

bool cf_bzip2_decompress(const uint8_t *b, uint32_t m, uint8_t *d, uint32_t limit) {
    unsigned int length = limit;
    int rc =
        BZ2_bzBuffToBuffDecompress(reinterpret_cast<char *>(d), &length,
                                   const_cast<char *>(reinterpret_cast<const char *>(b)), m, 0, 0);
    // Another length than the header states is damaged data, not a broken program.
    return rc == BZ_OK && length == limit;
}
