// The method registry, compressor objects and the compress and decompress procedures.
#include "filters/compress/compress.h"

#include "filters/compress/cf_lzjb.h"
#include "filters/compress/cf_methods.h"
#include "filters/compress/cf_playback.h"
#include "filters/compress/zr_viridiz.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <strings.h>

#include <cstring>

namespace {

using compress_call_t = bool (*)(const compress_core_t *core, const uint8_t *source, uint32_t n,
                                 uint8_t *destination, uint32_t capacity, uint32_t *body_length);
using decompress_call_t = bool (*)(const uint8_t *body, uint32_t m, uint8_t *destination,
                                   uint32_t d);

// Turns a method id into compress and decompress calls and frames their output as a block: a
// header with CRCs, then the body. A context holds a mode, a method and one core per method, made
// when first needed. compress_run checks the context and the buffers, then goes to compress or
// decompress by mode. compress falls back to store when the method gives no gain, and decompress
// takes the method from the header, not from the context. compress_buffer and decompress_buffer
// wrap one run in a create and a destroy.
struct method_t {
    const char *name;
    const char *version;
    const char *constant;
    // The starting level of a new core: a zlib level, or the block size for BZip2. It is 0 for
    // methods that do not read it.
    int32_t default_level;
    compress_call_t compress;     // NULL: the block is stored
    decompress_call_t decompress; // NULL: no decompressor
};

bool lzjb(const compress_core_t *, const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c,
          uint32_t *out) {
    return cf_lzjb_compress(s, n, d, c, out);
}
bool rlc(const compress_core_t *, const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c,
         uint32_t *out) {
    return cf_rlc_compress(s, n, d, c, out);
}
bool null_copy(const compress_core_t *, const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c,
               uint32_t *out) {
    return cf_null_compress(s, n, d, c, out);
}
bool viridiz(const compress_core_t *, const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c,
             uint32_t *out) {
    return cf_viridiz_compress(s, n, d, c, out);
}
// Serves both GZip and FastGZip, which differ in the level their cores start with: -1 and 1.
bool gzip(const compress_core_t *core, const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c,
          uint32_t *out) {
    return cf_gzip_compress(core->level, s, n, d, c, out);
}
bool bzip2(const compress_core_t *core, const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c,
           uint32_t *out) {
    return cf_bzip2_compress(core->level, s, n, d, c, out);
}
bool playback(const compress_core_t *, const uint8_t *s, uint32_t n, uint8_t *d, uint32_t c,
              uint32_t *out) {
    return cf_playback_compress(COMPRESS_PLAYBACK_LZ_JB, s, n, d, c, out);
}
bool playback_expand(const uint8_t *b, uint32_t m, uint8_t *d, uint32_t limit) {
    return cf_playback_decompress(COMPRESS_PLAYBACK_LZ_JB, b, m, d, limit);
}

// By method id; ids 5 and 8 have no method.
const method_t methods[COMPRESS_CORES] = {
    {"None", "No compression algorithm", "COMPRESS_NONE", 0, nullptr, nullptr},
    {"RLC", "RLC", "COMPRESS_RLC", 0, rlc, cf_rlc_decompress},
    {"GZip", "1.2.3", "COMPRESS_GZIP", -1, gzip, cf_gzip_decompress},
    {"BZip2", "1.0.5, 10-Dec-2007", "COMPRESS_BZIP2", 9, bzip2, cf_bzip2_decompress},
    {"FastGZip", "1.2.3", "COMPRESS_FAST_GZIP", 1, gzip, cf_gzip_decompress},
    {nullptr, nullptr, nullptr, 0, nullptr, nullptr},
    {"Null", "Null compression algorithm", "COMPRESS_NULL", 0, null_copy, nullptr},
    {"LZJB", "LZJB", "COMPRESS_LZ_JB", 0, lzjb, cf_lzjb_decompress},
    {nullptr, nullptr, nullptr, 0, nullptr, nullptr},
    {"Viridiz", "Viridiz", "COMPRESS_VIRIDIZ", 0, viridiz, cf_viridiz_decompress},
    {"Playback LZJB", "Playback LZJB", "COMPRESS_PLAYBACK_LZ_JB", 0, playback, playback_expand},
};

// The order in which names are compared.
const uint32_t name_order[] = {COMPRESS_NONE,  COMPRESS_NULL,           COMPRESS_RLC,
                               COMPRESS_GZIP,  COMPRESS_BZIP2,          COMPRESS_FAST_GZIP,
                               COMPRESS_LZ_JB, COMPRESS_PLAYBACK_LZ_JB, COMPRESS_VIRIDIZ};

// The range test comes first, so any id can be passed in, and a true answer allows indexing
// methods and cores with it. The two gaps in the table fail on their null name.
bool has_method(uint32_t id) {
    return id < COMPRESS_CORES && methods[id].name != nullptr;
}

bool object_ok(const compress_t *c) {
    const char *fault = c == nullptr               ? "Object is NULL."
                        : c->mag1 != COMPRESS_MAG1 ? "Mag1."
                        : c->mag2 != COMPRESS_MAG2 ? "Mag2."
                                                   : nullptr;
    if (fault == nullptr)
        return true;
    ZR_ASSERT_FAIL("%s", fault);
    return false;
}

// Makes the core on first use and then returns the same one; compress_destroy frees it. method
// must have passed has_method, since it indexes both arrays unchecked.
compress_core_t *core_of(compress_t *c, uint32_t method, uint32_t compress) {
    if (c->cores[method] == nullptr) {
        auto *core = static_cast<compress_core_t *>(zr_mem_alloc(sizeof(compress_core_t)));
        *core = {method, 0, compress, methods[method].default_level};
        c->cores[method] = core;
    }
    return c->cores[method];
}

// For an assertion whose handler returned: the call fails instead of going on.
zr_errstack_t *refused(const char *text) {
    return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "%s", text);
}

zr_errstack_t *too_small(const char *reference, const char *format, uint32_t a, uint32_t b) {
    zr_errstack_t *e = zr_errstack_create(3, "Internal reference #%s.", reference);
    zr_errstack_add(e, format, a, b);
    return e;
}

// Writes a block whose body is the source itself, under COMPRESS_NONE. It starts at the front of
// d, so it overwrites whatever a failed or unhelpful method left there. It needs room for n plus
// the header, which is more than compress asks for on entry when n is not 0.
zr_errstack_t *store(uint32_t version, const uint8_t *s, uint32_t n, uint8_t *d, uint32_t size,
                     uint32_t *out_length) {
    if (uint64_t{n} + COMPRESS_HEADER_SIZE > size)
        return too_small(
            "DB3A5350", "Destination buffer size %u is insufficient for compressed output size %u.",
            size, n + COMPRESS_HEADER_SIZE);
    if (n > 0)
        memcpy(d + COMPRESS_HEADER_SIZE, s, n);
    // The stored bytes carry their CRC too, so that damage to them is found when they are read.
    compress_header_t h;
    compress_header_init(&h, version, COMPRESS_NONE, 0);
    // This call is given the copy in d, not s, so the copy has to be made first.
    compress_header_set(&h, version, 0, false, true, nullptr, n, d + COMPRESS_HEADER_SIZE, n);
    compress_header_write(&h, d);
    compress_header_finish(&h);
    *out_length = n + COMPRESS_HEADER_SIZE;
    return nullptr;
}

zr_errstack_t *compress(compress_t *c, uint32_t version, const uint8_t *s, uint32_t n, uint8_t *d,
                        uint32_t size, uint32_t *out_length) {
    *out_length = 0;
    // The version comes with each run, not from the context, so the test in compress_create does
    // not cover it.
    if (version != 2 && version != 3) {
        ZR_ASSERT_FAIL("Invalid compress header version specified.");
        return refused("Invalid compress header version specified.");
    }
    // Without this test size - COMPRESS_HEADER_SIZE would wrap below and hand the method a huge
    // capacity.
    if (size < COMPRESS_HEADER_SIZE) {
        zr_errstack_t *e = zr_errstack_create(3, "Internal reference #3B0F3DB3.");
        zr_errstack_add(e, "Destination buffer is too small: %u vs %u.", n, size);
        return e;
    }
    const compress_core_t *core = c->cores[c->method];
    const method_t &m = methods[c->method];
    uint32_t body = 0;
    // The conditions depend on their order: body has a meaning only after the method succeeded.
    // The last one asks for a real gain, as header and body together must be smaller than the
    // source; if they equal n, the block is stored. An empty source and a method without a
    // compress call are stored too.
    if (n > 0 && m.compress != nullptr &&
        m.compress(core, s, n, d + COMPRESS_HEADER_SIZE, size - COMPRESS_HEADER_SIZE, &body) &&
        body <= size - COMPRESS_HEADER_SIZE && uint64_t{COMPRESS_HEADER_SIZE} + body < n) {
        compress_header_t h;
        compress_header_init(&h, version, c->method, core->variant);
        compress_header_set(&h, version, 1, c->method == COMPRESS_RLC, true, s, n,
                            d + COMPRESS_HEADER_SIZE, body);
        compress_header_write(&h, d);
        compress_header_finish(&h);
        *out_length = COMPRESS_HEADER_SIZE + body;
        return nullptr;
    }
    return store(version, s, n, d, size, out_length);
}

// Code 2 says that the body's CRC had been tested before the failure, code 1 that it had not.
zr_errstack_t *decompression_failed(bool body_tested) {
    return zr_errstack_create(body_tested ? 2 : 1, "Decompression failed.");
}

// Checks from the outside in: header, body CRC, method, sizes, expansion and then the CRC of the
// result. A later step runs only while e is null, so the first error is the one returned, and the
// header is still finished at the end. out_length is written on success only; d may hold partial
// output after a failure.
zr_errstack_t *decompress(compress_t *c, const uint8_t *b, uint32_t length, uint8_t *d,
                          uint32_t size, uint32_t *out_length) {
    compress_header_t h;
    compress_header_init(&h, 0, 0, 0);
    zr_errstack_t *e = compress_header_verify(&h, b, length, true);
    bool tested = false;
    const uint8_t *body = b + COMPRESS_HEADER_SIZE;
    // The body CRC covers the compressed length, which the header check keeps inside the block.
    if (e == nullptr)
        e = compress_header_check_compressed_crc(&h, body, h.compressed_length, &tested);
    uint32_t method = h.method;
    if (e == nullptr && !has_method(method)) {
        // Stored or received data may name any byte: an error, never an assertion.
        e = zr_errstack_create(5, "Unknown compression algorithm (%u).", method);
    }
    if (e == nullptr && method == COMPRESS_NONE) {
        if (size < h.compressed_length) {
            e = zr_errstack_create(3, "Internal reference #6741931E.");
            zr_errstack_add(e, "Destination buffer is too small.");
        } else if (h.compressed_length != h.uncompressed_length) {
            e = decompression_failed(tested);
        } else {
            memcpy(d, body, h.compressed_length);
        }
    } else if (e == nullptr) {
        // Keeps a core for each method met in the headers, so one decompressor can read blocks of
        // different methods in turn.
        core_of(c, method, 0);
        // Null has a compress call but no decompress call, so a header that names it ends in an
        // error and not in a call through a null pointer.
        decompress_call_t expand = methods[method].decompress;
        if (size < h.uncompressed_length) {
            e = zr_errstack_create(3, "Internal reference #1624F11B.");
            zr_errstack_add(e, "Destination buffer is too small.");
        } else if (expand == nullptr ||
                   !expand(body, h.compressed_length, d, h.uncompressed_length)) {
            e = decompression_failed(tested);
        }
    }
    if (e == nullptr) {
        e = compress_header_check_uncompressed_crc(&h, d, h.uncompressed_length);
        // The code set by the CRC check is replaced, so that it tells the same as in
        // decompression_failed.
        if (e != nullptr)
            zr_errstack_set_code(e, tested ? 2 : 1);
    }
    if (e == nullptr)
        *out_length = h.uncompressed_length;
    compress_header_finish(&h);
    return e;
}

// Treats the buffers as half-open ranges, so neighbours do not overlap: with a at 100 for 10 bytes
// and b at 110, the test 110 < 110 is false. Addresses are compared as integers because the order
// of pointers to unrelated objects is unspecified.
bool overlap(const void *a, uint32_t an, const void *b, uint32_t bn) {
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y + bn && y < x + an;
}

} // namespace

uint32_t compress_algorithm_from_name(const char *name) {
    for (uint32_t id : name_order) {
        if (name != nullptr && strcasecmp(name, methods[id].name) == 0)
            return id;
    }
    return COMPRESS_UNKNOWN;
}

const char *compress_algorithm_name(uint32_t id) {
    return has_method(id) ? methods[id].name : nullptr;
}

const char *compress_algorithm_version(uint32_t id) {
    return has_method(id) ? methods[id].version : nullptr;
}

const char *compress_algorithm_constant(uint32_t id) {
    return has_method(id) ? methods[id].constant : nullptr;
}

bool compress_algorithm_is_known(uint32_t id) {
    // Tests the range alone: 5 and 8 pass here although has_method refuses them.
    return id < COMPRESS_CORES;
}

int compress_assert_known(uint32_t id) {
    if (!has_method(id))
        ZR_ASSERT_FAIL("Unknown compression function.");
    return 0;
}

// Returns null for a bad version or method once the assertion handler comes back. COMPRESS_NONE is
// accepted and gives a context that stores its blocks. The caller owns the result and frees it
// with compress_destroy.
compress_t *compress_create(uint32_t method, uint32_t header_version) {
    if (header_version != 2 && header_version != 3) {
        ZR_ASSERT_FAIL("Invalid compress header version specified.");
        return nullptr;
    }
    if (!has_method(method)) {
        ZR_ASSERT_FAIL("Unknown compression function.");
        return nullptr;
    }
    auto *c = static_cast<compress_t *>(zr_mem_alloc(sizeof(compress_t)));
    // core_of takes a null entry as not yet made, so cores must start out zeroed.
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->mag1 = COMPRESS_MAG1;
    c->mode = 1;
    c->crc = sgf_create(header_version == 2 ? SGF_CRC32 : SGF_CRC32C);
    c->method = method;
    c->mag2 = COMPRESS_MAG2;
    // Made here so that compress and compress_set_level can use the method's core without a null
    // test.
    core_of(c, method, 1);
    object_ok(c);
    return c;
}

compress_t *compress_create_decompressor() {
    auto *c = static_cast<compress_t *>(zr_mem_alloc(sizeof(compress_t)));
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->mag1 = COMPRESS_MAG1;
    c->mode = 0;
    c->crc = sgf_create(SGF_CRC32C);
    // The method is not known until a header is read. This value must not be used as an index, so
    // code that indexes by c->method needs mode 1.
    c->method = COMPRESS_UNKNOWN;
    c->mag2 = COMPRESS_MAG2;
    return c;
}

void compress_destroy(compress_t *c) {
    if (!object_ok(c))
        return;
    sgf_destroy(c->crc);
    for (compress_core_t *core : c->cores) {
        if (core != nullptr)
            zr_mem_free(core);
    }
    // Marks the object dead before the free, so the bytes handed back no longer look like a live
    // context to object_ok.
    c->mag1 = COMPRESS_DEAD1;
    c->mag2 = COMPRESS_DEAD2;
    zr_mem_free(c);
}

void compress_check(const compress_t *c) {
    object_ok(c);
}

uint32_t compress_is_compressor(const compress_t *c) {
    return object_ok(c) ? c->mode : 0;
}

bool compress_set_level(compress_t *c, int32_t level) {
    // A decompressor has no valid method to index cores with, so the mode is tested before the
    // method is looked at.
    if (!object_ok(c) || c->mode != 1)
        return false;
    bool zlib = c->method == COMPRESS_GZIP || c->method == COMPRESS_FAST_GZIP;
    // For zlib, -1 is the library's default level and 0 means no compression; bzip2 has neither.
    // The new level holds for this context and leaves the table's default as it is.
    if (!(zlib && level >= -1 && level <= 9) &&
        !(c->method == COMPRESS_BZIP2 && level >= 1 && level <= 9))
        return false;
    c->cores[c->method]->level = level;
    return true;
}

zr_errstack_t *compress_run(compress_t *c, uint32_t header_version, const void *source,
                            uint32_t source_length, void *destination, uint32_t destination_size,
                            uint32_t *out_length, uint32_t flags, zr_log_t *log) {
    if (!object_ok(c))
        return refused("Not a compression context.");
    if (source == nullptr || destination == nullptr) {
        ZR_ASSERT_FAIL("Pointers are NULL.");
        return refused("Pointers are NULL.");
    }
    // The whole destination counts, not just the part that will be written, as the final size is
    // not known yet.
    if (overlap(source, source_length, destination, destination_size)) {
        ZR_ASSERT_FAIL("Compress and decompress buffers overlap.");
        return refused("Compress and decompress buffers overlap.");
    }
    const auto *s = static_cast<const uint8_t *>(source);
    auto *d = static_cast<uint8_t *>(destination);
    if (c->mode == 1)
        return compress(c, header_version, s, source_length, d, destination_size, out_length);
    return decompress(c, s, source_length, d, destination_size, out_length);
}

zr_errstack_t *compress_buffer(uint32_t method, uint32_t header_version, const void *source,
                               uint32_t length, void *destination, uint32_t size,
                               uint32_t *out_length) {
    if (source == nullptr || destination == nullptr) {
        ZR_ASSERT_FAIL("Pointer is NULL.");
        return refused("Pointer is NULL.");
    }
    compress_t *c = compress_create(method, header_version);
    if (c == nullptr)
        return refused("Unknown compression function.");
    zr_errstack_t *e =
        compress_run(c, header_version, source, length, destination, size, out_length, 0, nullptr);
    compress_destroy(c);
    return e;
}

zr_errstack_t *decompress_buffer(const void *block, uint32_t length, void *destination,
                                 uint32_t size, uint32_t *out_length) {
    if (block == nullptr || destination == nullptr) {
        ZR_ASSERT_FAIL("Pointer is NULL.");
        return refused("Pointer is NULL.");
    }
    compress_t *c = compress_create_decompressor();
    zr_errstack_t *e = compress_run(c, 0, block, length, destination, size, out_length, 0, nullptr);
    compress_destroy(c);
    return e;
}

zr_errstack_t *compress_check_header(const compress_t *c, const void *block, uint32_t length) {
    if (!object_ok(c))
        return refused("Not a compression context.");
    return compress_header_verify_block(block, length);
}

namespace {

// The tests compress_verify_block and compress_decompress_framed share: the header with its CRC
// and both lengths.
zr_errstack_t *verify_lengths(compress_header_t *h, const void *block, uint32_t length,
                              uint32_t expected) {
    // The caller initialises h and must finish it even when an error comes back. The sum is in 64
    // bits, so a large compressed_length cannot wrap to a matching value. The block must end where
    // the body ends: trailing bytes are an error here.
    zr_errstack_t *e = compress_header_verify(h, block, length, true);
    if (e == nullptr && uint64_t{COMPRESS_HEADER_SIZE} + h->compressed_length != length)
        e = zr_errstack_create(1, "Unexpected compressed length.");
    if (e == nullptr && h->uncompressed_length != expected)
        e = zr_errstack_create(1, "Unexpected uncompressed length.");
    return e;
}

} // namespace

// Checks the block without expanding it: the body CRC check is run, but the CRC of the
// uncompressed data is not looked at.
zr_errstack_t *compress_verify_block(const void *block, uint32_t length,
                                     uint32_t expected_uncompressed_length) {
    compress_header_t h;
    compress_header_init(&h, 0, 0, 0);
    zr_errstack_t *e = verify_lengths(&h, block, length, expected_uncompressed_length);
    bool tested = false;
    if (e == nullptr)
        e = compress_header_check_compressed_crc(
            &h, static_cast<const uint8_t *>(block) + COMPRESS_HEADER_SIZE, h.compressed_length,
            &tested);
    compress_header_finish(&h);
    return e;
}

zr_errstack_t *compress_decompress_framed(const void *block, uint32_t compressed_length,
                                          uint32_t expected_uncompressed_length, void *destination,
                                          uint32_t destination_size, uint32_t *out_length,
                                          zr_log_t *log) {
    compress_header_t h;
    compress_header_init(&h, 0, 0, 0);
    zr_errstack_t *e = verify_lengths(&h, block, compressed_length, expected_uncompressed_length);
    // h is finished before the early return, so both paths are covered; decompress_buffer then
    // reads the header anew into its own.
    compress_header_finish(&h);
    if (e != nullptr)
        return e;
    return decompress_buffer(block, compressed_length, destination, destination_size, out_length);
}
