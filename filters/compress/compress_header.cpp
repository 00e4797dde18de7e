// The compress header, read and written byte by byte.
#include "filters/compress/compress_header.h"

#include "filters/compress/compress_int.h"
#include "filters/signature/sf_crc32.h"
#include "utility/core/zr_assert.h"

#include <cstring>
#include <initializer_list>

namespace {

// Turns a header in memory into its 32 stored bytes and back, and tests the CRCs and lengths of a
// block. A writer calls init, set, write and finish in that order; a reader calls init, verify,
// then the body CRC checks, and finish. The guard words set by init let later calls refuse a
// header that is null, uninitialised or already finished. The version in the header selects one
// CRC function for the header and both bodies, so it has to be known before any CRC is computed.
constexpr uint32_t UNKNOWN_METHOD = 11;

// The null test comes first because the guard tests read through the pointer. A false answer tells
// the caller to leave the header alone.
bool header_ok(const compress_header_t *h) {
    const char *fault = h == nullptr                      ? "NULL."
                        : h->mag1 != COMPRESS_HEADER_MAG1 ? "Mag1."
                        : h->mag2 != COMPRESS_HEADER_MAG2 ? "Mag2."
                                                          : nullptr;
    if (fault == nullptr)
        return true;
    ZR_ASSERT_FAIL("%s", fault);
    return false;
}

// Version 0, which init accepts for a header still to be parsed, has no CRC function: it asserts
// here and yields 0.
uint32_t crc_of_version(uint32_t version, const void *data, uint32_t length) {
    if (version == 2)
        return sf_crc32_buffer(data, length);
    if (version == 3)
        return zr_sf_crc32c_buffer(data, length);
    ZR_ASSERT_FAIL("Switch defaulted.");
    return 0;
}

zr_errstack_t *not_a_block() {
    return zr_errstack_create(4, "Header is corrupt or of an unrecognized version.");
}

} // namespace

// Clearing the whole struct first means lengths, flags and CRCs read as 0 until set or parse fills
// them.
void compress_header_init(compress_header_t *h, uint32_t version, uint32_t method,
                          uint32_t variant) {
    if (version != 0 && version != 2 && version != 3)
        ZR_ASSERT_FAIL("Invalid version passed.");
    memset(h, 0, sizeof *h);
    h->mag1 = COMPRESS_HEADER_MAG1;
    h->version = version;
    h->method = method;
    h->variant = variant;
    h->mag2 = COMPRESS_HEADER_MAG2;
    header_ok(h);
}

// The dead values are the bitwise complements of the live ones, so any later use of this header
// fails header_ok. Nothing is freed, since the struct owns no memory.
void compress_header_finish(compress_header_t *h) {
    if (!header_ok(h))
        return;
    h->mag1 = COMPRESS_HEADER_DEAD1;
    h->mag2 = COMPRESS_HEADER_DEAD2;
}

void compress_header_check(const compress_header_t *h) {
    header_ok(h);
}

// Method and variant keep the values given to init. The body must already be in its final form,
// because its CRC is taken here. An unwanted CRC is stored as 0 with its flag clear, and the flag
// is what makes a reader skip the comparison.
void compress_header_set(compress_header_t *h, uint32_t version, uint32_t compressed,
                         bool uncompressed_crc_wanted, bool compressed_crc_wanted,
                         const void *uncompressed, uint32_t uncompressed_length, const void *body,
                         uint32_t compressed_length) {
    if (!header_ok(h))
        return;
    // Tested before the first assignment, so a bad version leaves the header as it was.
    if (version != 2 && version != 3) {
        ZR_ASSERT_FAIL("Invalid version passed.");
        return;
    }
    h->version = version;
    h->compressed = compressed;
    h->uncompressed_length = uncompressed_length;
    h->compressed_length = compressed_length;
    h->uncompressed_crc_flag = uncompressed_crc_wanted ? 1 : 0;
    h->uncompressed_crc =
        uncompressed_crc_wanted ? crc_of_version(version, uncompressed, uncompressed_length) : 0;
    h->compressed_crc_flag = compressed_crc_wanted ? 1 : 0;
    h->compressed_crc =
        compressed_crc_wanted ? crc_of_version(version, body, compressed_length) : 0;
}

// A header whose compressed field is 0 writes method and variant as 0 whatever it holds, which is
// how a reader recognises a stored body.
void compress_header_write(compress_header_t *h, uint8_t out[COMPRESS_HEADER_SIZE]) {
    if (!header_ok(h))
        return;
    if (h->version != 2 && h->version != 3) {
        ZR_ASSERT_FAIL("Switch defaulted.");
        return;
    }
    uint8_t *p = out;
    *p++ = COMPRESS_HEADER_MARKER;
    *p++ = h->compressed ? static_cast<uint8_t>(h->method) : 0;
    *p++ = h->compressed ? static_cast<uint8_t>(h->variant) : 0;
    *p++ = static_cast<uint8_t>(
        (h->uncompressed_crc_flag ? COMPRESS_HEADER_FLAG_UNCOMPRESSED_CRC : 0) |
        (h->compressed_crc_flag ? COMPRESS_HEADER_FLAG_COMPRESSED_CRC : 0));
    *p++ = static_cast<uint8_t>(h->version);
    // The order fixes the offsets 5, 9, 13 and 17 that compress_header_parse reads, so both must
    // change together.
    for (uint32_t v :
         {h->compressed_length, h->compressed_crc, h->uncompressed_length, h->uncompressed_crc}) {
        cf_put_be32(p, v);
        p += 4;
    }
    // Bytes 21 to 27 are covered by the header CRC, so they need a definite value before it is
    // computed.
    memset(p, 0, 7);
    p += 7;
    // The CRC covers bytes 0 to 27 as already written and goes into 28 to 31, outside its own
    // range.
    cf_put_be32(p, crc_of_version(h->version, out, 28));
    p += 4;
    // 5 single bytes, 4 fields of 4, 7 zeros and a 4-byte CRC make 32.
    if (p - out != COMPRESS_HEADER_SIZE)
        ZR_ASSERT_FAIL("Header unexpected length.");
}

// The length is tested before any byte is read. Exactly 32 bytes is refused: a header with no body
// does not count as a block.
bool compress_header_is_block(const void *block, uint32_t length) {
    const auto *b = static_cast<const uint8_t *>(block);
    return block != nullptr && length > COMPRESS_HEADER_SIZE && b[0] == COMPRESS_HEADER_MARKER &&
           (b[4] == 2 || b[4] == 3);
}

// On a failed test h keeps its old contents and the answer is 0. The lengths are copied as found,
// without comparing them to the block; compress_header_verify does that when asked to test the
// CRC.
uint32_t compress_header_parse(compress_header_t *h, const void *block, uint32_t length) {
    const auto *b = static_cast<const uint8_t *>(block);
    if (length < COMPRESS_HEADER_SIZE) {
        ZR_ASSERT_FAIL("Compressed block is too small.");
        return 0;
    }
    if (b[0] != COMPRESS_HEADER_MARKER || (b[4] != 2 && b[4] != 3)) {
        ZR_ASSERT_FAIL("Not a V2 compressed block.");
        return 0;
    }
    if (!header_ok(h))
        return 0;
    h->version = b[4];
    h->method = b[1];
    h->variant = b[2];
    // There is no separate stored flag for this: method byte 0 means the body is the data itself.
    h->compressed = b[1] != 0 ? 1 : 0;
    h->uncompressed_crc_flag = (b[3] & COMPRESS_HEADER_FLAG_UNCOMPRESSED_CRC) ? 1 : 0;
    h->compressed_crc_flag = (b[3] & COMPRESS_HEADER_FLAG_COMPRESSED_CRC) ? 1 : 0;
    h->compressed_length = cf_get_be32(b + 5);
    h->compressed_crc = cf_get_be32(b + 9);
    h->uncompressed_length = cf_get_be32(b + 13);
    h->uncompressed_crc = cf_get_be32(b + 17);
    return cf_get_be32(b + 28);
}

// h must have been through init. With test_crc false, only the marker, version and minimum length
// have been tested, so the caller must not rely on the stored lengths fitting the block.
zr_errstack_t *compress_header_verify(compress_header_t *h, const void *block, uint32_t length,
                                      bool test_crc) {
    if (!compress_header_is_block(block, length))
        return not_a_block();
    uint32_t stored = compress_header_parse(h, block, length);
    if (!test_crc)
        return nullptr;
    // The CRC goes first, so that the length tests work on bytes known to match it. In a block of
    // 100 bytes a compressed length of 68 passes (32 + 68 = 100) and 69 is corrupt; a smaller one
    // also passes, so trailing bytes are allowed.
    if (crc_of_version(h->version, block, 28) != stored)
        return zr_errstack_create(1, "Header CRC check failed.");
    // In 64 bits: 32 + a length near 2^32 must not wrap to a small number.
    if (uint64_t{COMPRESS_HEADER_SIZE} + h->compressed_length > length ||
        h->compressed_length > h->uncompressed_length)
        return zr_errstack_create(1, "Header data corrupt.");
    return nullptr;
}

// Uses a temporary header and finishes it whether or not verification failed, so only the error
// reaches the caller.
zr_errstack_t *compress_header_verify_block(const void *block, uint32_t length) {
    compress_header_t h;
    compress_header_init(&h, 0, 0, 0);
    zr_errstack_t *error = compress_header_verify(&h, block, length, true);
    compress_header_finish(&h);
    return error;
}

zr_errstack_t *compress_header_check_compressed_crc(const compress_header_t *h, const void *body,
                                                    uint32_t length, bool *tested) {
    *tested = false;
    // A null result alone does not prove that the body matched: a header without this CRC gives
    // the same result, and tested tells the two apart.
    if (!header_ok(h) || !h->compressed_crc_flag)
        return nullptr;
    *tested = true;
    if (crc_of_version(h->version, body, length) != h->compressed_crc)
        return zr_errstack_create(1, "Compressed body CRC check failed.");
    return nullptr;
}

// Data whose header carries no uncompressed CRC passes without being compared, and no output
// reports that.
zr_errstack_t *compress_header_check_uncompressed_crc(const compress_header_t *h, const void *data,
                                                      uint32_t length) {
    if (!header_ok(h) || !h->uncompressed_crc_flag)
        return nullptr;
    if (crc_of_version(h->version, data, length) != h->uncompressed_crc)
        return zr_errstack_create(1, "Uncompressed body CRC check failed.");
    return nullptr;
}

zr_errstack_t *compress_header_get_block_lengths(const void *block, uint32_t length,
                                                 uint32_t *uncompressed_length,
                                                 uint32_t *block_length) {
    *uncompressed_length = 0;
    *block_length = 0;
    compress_header_t h;
    compress_header_init(&h, 0, 0, 0);
    // Without the CRC test the block length is not held against the length passed in, so the
    // answer may exceed the bytes at hand.
    zr_errstack_t *error = compress_header_verify(&h, block, length, false);
    if (error == nullptr) {
        // The largest length accepted is 0xFFFFFFDF, which gives a block of 0xFFFFFFFF; one more
        // would wrap the sum to 0.
        if (h.compressed_length > UINT32_MAX - COMPRESS_HEADER_SIZE) {
            error = zr_errstack_create(1, "Header data corrupt.");
        } else {
            *uncompressed_length = h.uncompressed_length;
            *block_length = COMPRESS_HEADER_SIZE + h.compressed_length;
        }
    }
    compress_header_finish(&h);
    return error;
}

// A stored block answers 0, so 11 is kept for input that is not a block. The header CRC is not
// tested.
uint32_t compress_header_block_method(const void *block, uint32_t length) {
    if (!compress_header_is_block(block, length))
        return UNKNOWN_METHOD;
    return static_cast<const uint8_t *>(block)[1];
}

uint32_t compress_header_size(uint32_t version) {
    if (version == 2 || version == 3)
        return COMPRESS_HEADER_SIZE;
    ZR_ASSERT_FAIL("Switch defaulted.");
    return 0;
}

// Uses the version held in h, so h must have been set or parsed first.
uint32_t compress_header_crc(const compress_header_t *h, const void *data, uint32_t length) {
    if (!header_ok(h))
        return 0;
    return crc_of_version(h->version, data, length);
}

// As in the getters below, 0 answers for a header that fails the guard test, and can also be a
// genuine value.
uint32_t compress_header_get_version(const compress_header_t *h) {
    return header_ok(h) ? h->version : 0;
}

uint32_t compress_header_get_method(const compress_header_t *h) {
    return header_ok(h) ? h->method : 0;
}

uint32_t compress_header_get_variant(const compress_header_t *h) {
    return header_ok(h) ? h->variant : 0;
}

uint32_t compress_header_get_compressed(const compress_header_t *h) {
    return header_ok(h) ? h->compressed : 0;
}

uint32_t compress_header_get_compressed_length(const compress_header_t *h) {
    return header_ok(h) ? h->compressed_length : 0;
}

uint32_t compress_header_get_uncompressed_length(const compress_header_t *h) {
    return header_ok(h) ? h->uncompressed_length : 0;
}
