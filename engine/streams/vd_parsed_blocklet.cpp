// Parsed blocklets: the record's invariants, its serial forms and the data operations the
// protocols run on received or sent blocklets.
#include "engine/streams/vd_parsed_blocklet.h"

#include "engine/blob/vd_blob_blocklet.h"
#include "engine/settings/vd_bytes.h"
#include "engine/settings/vd_wrapper.h"
#include "filters/compress/compress.h"
#include "filters/signature/signature.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_check.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Both serial forms keep the flags in a single byte, so a flag above the low eight bits does not
// survive being written and read back.
constexpr uint32_t SERIAL_FLAGS_MASK = 0xFF;
// Compressed data expands to a 4-byte little-endian length followed by the blocklet itself. A
// blocklet of 1000 bytes is thus compressed from 1004 bytes that begin E8 03 00 00.
constexpr uint32_t LENGTH_PREFIX = 4;

// Given several flags joined together, it is true if at least one of them is set. The callers that
// refuse compressed and pattern blocklets in one test rely on this.
bool has(const vd_parsed_blocklet_t *b, uint32_t flag) {
    return (b->flags & flag) != 0;
}

zr_errstack_t *broken(const char *line, uint32_t code = 8) {
    return zr_errstack_create(code, "%s", line);
}

// Stores the values without judging them; its callers run the check afterwards. The data pointer
// is kept as it is, so the bytes stay owned by whoever supplied them and must outlive the record's
// use of them.
void set_fields(vd_parsed_blocklet_t *b, uint8_t *data, uint32_t blocklet_length,
                uint32_t compressed_length, uint32_t input_length, uint32_t unfiltered_length,
                uint32_t flags, uint32_t cluster, uint32_t pattern, const void *hash,
                uint32_t hash_width) {
    b->data = data;
    b->blocklet_length = blocklet_length;
    b->compressed_length = compressed_length;
    b->input_length = input_length;
    b->unfiltered_length = unfiltered_length;
    b->flags = flags;
    vd_blocklet_hash_initialise(&b->hash, hash, hash_width);
    b->cluster = cluster;
    b->pattern = pattern;
}

// Reads the fields an entry of either form shares; the pattern-or-compressed word is form 2's.
bool read_entry(vd_parsed_blocklet_t *blocklet, uint32_t hash_width, const uint8_t *input,
                uint64_t available, bool form2) {
    // The width is bounded first, because the entry size is computed from it and the hash is later
    // taken into the record with it.
    if (hash_width > VD_BLOCKLET_HASH_MAX_WIDTH)
        return false;
    uint32_t size = form2 ? vd_parsed_blocklet_serial_size_v2(hash_width)
                          : vd_parsed_blocklet_serial_size_v1(hash_width);
    // This one test covers all the reads below, which use fixed offsets within an entry of that
    // size.
    if (input == nullptr || available < size)
        return false;
    // The hash comes first. Form 1 then has the length at 0, the shared field at 4 and the flags
    // at 8; form 2 has the length at 0, the extra word at 4, the field at 8 and the flags at 12.
    // The padding behind the flags is not examined.
    const uint8_t *p = input + hash_width;
    uint32_t length = vd_get_le32(p);
    uint32_t second = form2 ? vd_get_le32(p + 4) : 0;
    uint32_t field = vd_get_le32(p + (form2 ? 8 : 4));
    uint32_t flags = p[form2 ? 12 : 8];
    // Form 1 has no word for a compressed length or a pattern, so an entry that claims either
    // cannot be represented and is refused.
    if (!form2 && (flags & (VD_PARSED_BLOCKLET_COMPRESSED | VD_PARSED_BLOCKLET_PATTERN)) != 0)
        return false;
    bool meta_data = (flags & VD_PARSED_BLOCKLET_META_DATA) != 0;
    bool pattern = (flags & VD_PARSED_BLOCKLET_PATTERN) != 0;
    // The invariants are tested on a staged record, so that a refused entry writes nothing.
    vd_parsed_blocklet_t staged;
    // Two words have a double meaning settled by the flags. With length 100 and field 80, a
    // meta-data entry gets input length 80 and unfiltered length 0, while any other gets input
    // length 100 and unfiltered length 80. The data pointer stays null and the cluster 0, as an
    // entry carries neither.
    set_fields(&staged, nullptr, length, pattern ? 0 : second, meta_data ? field : length,
               meta_data ? 0 : field, flags, 0, pattern ? second : 0, input, hash_width);
    zr_errstack_t *error = vd_parsed_blocklet_check(&staged);
    if (error != nullptr) {
        // Only the fact of the refusal is passed on, so the error itself must be released here.
        zr_errstack_destroy(error);
        return false;
    }
    *blocklet = staged;
    return true;
}

// The inverse of read_entry. The callers have already validated the record and measured the
// output, so nothing here limits the writing.
void write_entry(const vd_parsed_blocklet_t *blocklet, uint8_t *output, bool form2) {
    uint32_t width = blocklet->hash.width;
    memcpy(output, blocklet->hash.bytes, width);
    uint8_t *p = output + width;
    vd_put_le32(p, blocklet->blocklet_length);
    p += 4;
    if (form2) {
        // The two values can share a word because a pattern blocklet is not compressed: its
        // compressed length is 0 and need not be stored.
        vd_put_le32(p, has(blocklet, VD_PARSED_BLOCKLET_PATTERN) ? blocklet->pattern
                                                                 : blocklet->compressed_length);
        p += 4;
    }
    // Just one of the two lengths is written, since the reader can restore the other: the
    // unfiltered length of meta-data is 0, and the input length of other blocklets equals the
    // blocklet length. The assertions guard that assumption.
    if (has(blocklet, VD_PARSED_BLOCKLET_META_DATA)) {
        vd_put_le32(p, blocklet->input_length);
        if (blocklet->unfiltered_length != 0)
            ZR_ASSERT_FAIL("Unfiltered length is incorrect.");
    } else {
        vd_put_le32(p, blocklet->unfiltered_length);
        if (blocklet->input_length != blocklet->blocklet_length)
            ZR_ASSERT_FAIL("Input length field is incorrect.");
    }
    p += 4;
    *p++ = static_cast<uint8_t>(blocklet->flags & SERIAL_FLAGS_MASK);
    // Padding brings the fixed part to its full size: 4 + 4 + 1 + 1 = 10 bytes in form 1 and 4 + 4
    // + 4 + 1 + 5 = 18 in form 2.
    uint32_t zeros = form2 ? 5 : 1;
    memset(p, 0, zeros);
    p += zeros;
    // Ties the layout written above to the size functions that callers use to allocate and to step
    // through entries. A change to one must be made in the other.
    uint32_t size =
        form2 ? vd_parsed_blocklet_serial_size_v2(width) : vd_parsed_blocklet_serial_size_v1(width);
    if (static_cast<uint32_t>(p - output) != size)
        ZR_ASSERT_FAIL("Serialised length mismatch.");
}

// The hash of the bytes, compared with the record's.
bool hash_matches(sgf_t *signature, const uint8_t *bytes, uint32_t length,
                  const vd_blocklet_hash_t *hash) {
    // The record may hold a shortened hash, so only its own width is compared with the front of
    // the full answer. A signature narrower than the record's hash cannot confirm it. The
    // signature object is reset, which discards what the caller had added to it.
    if (sgf_width(signature) < hash->width)
        return false;
    sgf_reset(signature);
    sgf_add(signature, bytes, length);
    return memcmp(sgf_answer(signature), hash->bytes, hash->width) == 0;
}

// The failure of a misused call, where a handler let its assertion return.
zr_errstack_t *misuse(const char *text) {
    ZR_ASSERT_FAIL("%s", text);
    return zr_errstack_create(ZR_ERRSTACK_NO_CODE, "%s", text);
}

} // namespace

// Returns the first broken rule, or null if all hold. Apart from a null record nothing is
// asserted, because read_entry also runs this on entries that may be malformed. The data pointer,
// the hash and the cluster are not looked at.
zr_errstack_t *vd_parsed_blocklet_check(const vd_parsed_blocklet_t *b) {
    if (b == nullptr) {
        ZR_ASSERT_FAIL("Parsed blocklet is NULL.");
        return broken("Parsed blocklet is NULL.");
    }
    if (has(b, VD_PARSED_BLOCKLET_COMPRESSED)) {
        if (b->compressed_length == 0)
            return broken("Compressed length should not be zero for compressed blocklets.");
        // Equal lengths pass here, although vd_parsed_blocklet_compress keeps a result only if it
        // is strictly shorter.
        if (b->blocklet_length < b->compressed_length)
            return broken("Compressed length is bigger than blocklet length.");
        if (has(b, VD_PARSED_BLOCKLET_INCOMPRESSIBLE))
            return broken("Compressed blocklet is flagged as incompressible.");
        if (has(b, VD_PARSED_BLOCKLET_PATTERN))
            return broken("Pattern blocklets are not compressed.", ZR_ERRSTACK_NO_CODE);
    } else if (b->compressed_length != 0) {
        return broken("Compressed length should be zero for uncompressed blocklets.");
    }
    // For meta-data the input length is a value of its own and is not compared with anything. For
    // other blocklets it must repeat the blocklet length, which is what allows the serial forms to
    // leave it out.
    if (has(b, VD_PARSED_BLOCKLET_META_DATA)) {
        if (b->unfiltered_length != 0)
            return broken("Unfiltered length is incorrect.");
        if (has(b, VD_PARSED_BLOCKLET_SKIPPED_FILTER))
            return broken("Blocklet cannot be flagged SKIPPED_FILTER and META_DATA.");
        if (has(b, VD_PARSED_BLOCKLET_PATTERN))
            return broken("Meta-data blocklets can't be pattern blocklets.");
    } else {
        if (b->input_length != b->blocklet_length)
            return broken("Input length field is incorrect.");
        // A skipped filter leaves the data as it was, so both lengths must agree: a blocklet
        // length of 100 with an unfiltered length of 80 is refused when the flag is set.
        if (has(b, VD_PARSED_BLOCKLET_SKIPPED_FILTER) && b->blocklet_length != b->unfiltered_length)
            return broken("Unfiltered blocklet shouldn't contain filtered data.");
    }
    // The rule works one way only: a pattern blocklet may have the pattern 0.
    if (!has(b, VD_PARSED_BLOCKLET_PATTERN) && b->pattern != 0)
        return broken("Non pattern blocklet has pattern.");
    return nullptr;
}

// Raises the last line of the error stack as an assertion. Where the handler lets it return, the
// caller carries on, so the functions below still make their own tests of what they need.
void vd_parsed_blocklet_assert_valid(const vd_parsed_blocklet_t *blocklet) {
    zr_errstack_t *error = vd_parsed_blocklet_check(blocklet);
    if (error == nullptr)
        return;
    ZR_ASSERT_FAIL("%s", zr_errstack_get_line(error, zr_errstack_get_depth(error) - 1));
    // The error is released only after the assertion, because the text shown belongs to it.
    zr_errstack_destroy(error);
}

zr_errstack_t *vd_parsed_blocklet_initialise(vd_parsed_blocklet_t *blocklet, uint8_t *data,
                                             uint32_t blocklet_length, uint32_t compressed_length,
                                             uint32_t input_length, uint32_t unfiltered_length,
                                             uint32_t flags, uint32_t cluster, uint32_t pattern,
                                             const void *hash, uint32_t hash_width) {
    set_fields(blocklet, data, blocklet_length, compressed_length, input_length, unfiltered_length,
               flags, cluster, pattern, hash, hash_width);
    // The fields are already written when the check runs, so after a failure the record holds the
    // refused values and must not be used. The added line gives the context above the rule that
    // was broken.
    zr_errstack_t *error = vd_parsed_blocklet_check(blocklet);
    if (error != nullptr)
        zr_errstack_add(error, "Parsed blocklet structure is invalid.");
    return error;
}

// The variant for callers that cannot handle an error: a broken rule raises an assertion, and
// nothing is returned.
void vd_parsed_blocklet_initialise_valid(vd_parsed_blocklet_t *blocklet, uint8_t *data,
                                         uint32_t blocklet_length, uint32_t compressed_length,
                                         uint32_t input_length, uint32_t unfiltered_length,
                                         uint32_t flags, uint32_t cluster, uint32_t pattern,
                                         const void *hash, uint32_t hash_width) {
    set_fields(blocklet, data, blocklet_length, compressed_length, input_length, unfiltered_length,
               flags, cluster, pattern, hash, hash_width);
    vd_parsed_blocklet_assert_valid(blocklet);
}

uint32_t vd_parsed_blocklet_get_cluster(const vd_parsed_blocklet_t *blocklet) {
    return blocklet->cluster;
}

uint32_t vd_parsed_blocklet_get_pattern(const vd_parsed_blocklet_t *blocklet) {
    return blocklet->pattern;
}

uint64_t vd_parsed_blocklet_get_hash_width(const vd_parsed_blocklet_t *blocklet) {
    return vd_blocklet_hash_get_width(&blocklet->hash);
}

uint64_t vd_parsed_blocklet_get_hash_key(const vd_parsed_blocklet_t *blocklet) {
    return vd_blocklet_hash_key(&blocklet->hash);
}

// Compares 64-bit keys and not whole hashes, so a match marks a candidate and does not prove that
// the blocklets are the same.
bool vd_parsed_blocklet_hash_prefix_matches(const vd_parsed_blocklet_t *blocklet,
                                            const vd_blob_blocklet_t *blob_blocklet) {
    return vd_blocklet_hash_key(&blocklet->hash) == vd_blob_blocklet_get_hash_prefix(blob_blocklet);
}

// The data is compared by address, so two records with the same bytes in different buffers are
// unequal. The cluster and the pattern take no part.
bool vd_parsed_blocklet_equal(const vd_parsed_blocklet_t *a, const vd_parsed_blocklet_t *b) {
    return a->data == b->data && a->blocklet_length == b->blocklet_length &&
           a->compressed_length == b->compressed_length && a->input_length == b->input_length &&
           a->unfiltered_length == b->unfiltered_length && a->flags == b->flags &&
           vd_blocklet_hash_equal(&a->hash, &b->hash);
}

// With a 20-byte hash an entry takes 30 bytes in this form and 38 in the second.
uint32_t vd_parsed_blocklet_serial_size_v1(uint32_t hash_width) {
    return hash_width + 10;
}

uint32_t vd_parsed_blocklet_serial_size_v2(uint32_t hash_width) {
    return hash_width + 18;
}

// A refused call asserts and leaves the output untouched. As nothing is returned, the caller has
// to choose the form and the buffer size correctly beforehand.
void vd_parsed_blocklet_serialise_v1(const vd_parsed_blocklet_t *blocklet, uint8_t *output,
                                     uint32_t output_size) {
    vd_parsed_blocklet_assert_valid(blocklet);
    if (has(blocklet, VD_PARSED_BLOCKLET_COMPRESSED | VD_PARSED_BLOCKLET_PATTERN)) {
        ZR_ASSERT_FAIL("This format does not support compressed or pattern blocklets.");
        return;
    }
    if (output_size < vd_parsed_blocklet_serial_size_v1(blocklet->hash.width)) {
        ZR_ASSERT_FAIL("Buffer is too small.");
        return;
    }
    write_entry(blocklet, output, false);
}

void vd_parsed_blocklet_serialise_v2(const vd_parsed_blocklet_t *blocklet, uint8_t *output,
                                     uint32_t output_size) {
    vd_parsed_blocklet_assert_valid(blocklet);
    if (output_size < vd_parsed_blocklet_serial_size_v2(blocklet->hash.width)) {
        ZR_ASSERT_FAIL("Buffer too small.");
        return;
    }
    write_entry(blocklet, output, true);
}

// A false result covers a hash that is too wide, too little input, and flags or lengths that break
// the rules, without telling them apart. On success the record has no data yet, and the caller
// must attach it before using the data operations.
bool vd_parsed_blocklet_deserialise_v1(vd_parsed_blocklet_t *blocklet, uint32_t hash_width,
                                       const uint8_t *input, uint64_t available) {
    return read_entry(blocklet, hash_width, input, available, false);
}

bool vd_parsed_blocklet_deserialise_v2(vd_parsed_blocklet_t *blocklet, uint32_t hash_width,
                                       const uint8_t *input, uint64_t available) {
    return read_entry(blocklet, hash_width, input, available, true);
}

// Tries to compress the blocklet and records the outcome in its flags. On success the record
// points into the caller's output buffer, which must then live as long as the record is used; the
// former data is not freed here.
zr_errstack_t *vd_parsed_blocklet_compress(vd_parsed_blocklet_t *blocklet, compress_t *compressor,
                                           uint32_t header_version, zr_block_t *working,
                                           zr_block_t *output, zr_log_t *log) {
    vd_parsed_blocklet_assert_valid(blocklet);
    if (has(blocklet, VD_PARSED_BLOCKLET_COMPRESSED | VD_PARSED_BLOCKLET_PATTERN))
        return misuse("Blocklet cannot be compressed.");
    // Held in 64 bits so that adding the prefix and the header cannot wrap. A blocklet of 1000
    // bytes needs 1004 working bytes, and an output of 1004 plus the header size.
    uint64_t length = blocklet->blocklet_length;
    if (working->length < length + LENGTH_PREFIX)
        return misuse("Insufficient working buffer.");
    if (output->length < length + LENGTH_PREFIX + compress_header_size(header_version))
        return misuse("Insufficient compressed buffer.");
    // The length goes in front of the data so that a reader can later confirm that it expanded the
    // right number of bytes.
    vd_put_le32(working->address, blocklet->blocklet_length);
    if (length != 0)
        memcpy(working->address + LENGTH_PREFIX, blocklet->data, length);
    uint32_t n = 0;
    zr_errstack_t *error = compress_run(compressor, header_version, working->address,
                                        static_cast<uint32_t>(length + LENGTH_PREFIX),
                                        output->address, output->length, &n, 0, log);
    if (error != nullptr)
        return error;
    // The result is measured against the bare blocklet, not against the prefixed input. For 1000
    // bytes a result of 999 is kept, while 1000 is not and the blocklet is marked incompressible
    // with its data unchanged. A result no larger than the header holds no compressed data and is
    // dropped too.
    if (n < length && n > compress_header_size(header_version)) {
        blocklet->data = output->address;
        blocklet->compressed_length = n;
        blocklet->flags |= VD_PARSED_BLOCKLET_COMPRESSED;
    } else {
        blocklet->flags |= VD_PARSED_BLOCKLET_INCOMPRESSIBLE;
    }
    return nullptr;
}

// Returns the plain bytes that the hash covers: the record's own data if it is uncompressed, else
// a place inside the caller's expanded buffer. The result must not be freed by itself, and in the
// second case it ends with that buffer. Null means the data could not be expanded.
const uint8_t *vd_parsed_blocklet_hashed_bytes(const vd_parsed_blocklet_t *blocklet, zr_log_t *log,
                                              uint8_t *expanded, uint32_t capacity) {
    const uint32_t length = blocklet->blocklet_length;
    if (!has(blocklet, VD_PARSED_BLOCKLET_COMPRESSED))
        return blocklet->data;
    // The first half keeps the sum in the second from wrapping: a length of UINT32_MAX plus 4
    // would become 3, and a tiny buffer would pass.
    if (length > UINT32_MAX - LENGTH_PREFIX || capacity < length + LENGTH_PREFIX)
        return nullptr;
    zr_block_t block{blocklet->data, blocklet->compressed_length};
    zr_errstack_t *error =
        vd_wrapper_decompress(log, &block, blocklet->compressed_length, length + LENGTH_PREFIX);
    uint32_t count = 0;
    // Both steps must succeed, and only this one writes to the caller's buffer.
    if (error == nullptr)
        error = decompress_buffer(blocklet->data, blocklet->compressed_length, expanded,
                                  length + LENGTH_PREFIX, &count);
    if (error != nullptr) {
        zr_errstack_destroy(error);
        return nullptr;
    }
    // For a blocklet of 1000 bytes the count must be 1004 and the prefix must read 1000. The first
    // comparison also ensures that there is a whole prefix to read, and it refuses compressed data
    // that expands to nothing but the prefix.
    const bool whole = count > LENGTH_PREFIX && vd_get_le32(expanded) == length &&
                       count - LENGTH_PREFIX == length;
    return whole ? expanded + LENGTH_PREFIX : nullptr;
}

// An uncompressed blocklet is hashed whatever full says. For a compressed one, full decides
// between comparing the hash and merely trying whether the data expands.
bool vd_parsed_blocklet_verify_hash(vd_statistics_t *, zr_log_t *log,
                                    const vd_parsed_blocklet_t *blocklet, sgf_t *signature,
                                    bool full) {
    vd_parsed_blocklet_assert_valid(blocklet);
    if (blocklet->data == nullptr) {
        ZR_ASSERT_FAIL("No blocklet data.");
        return false;
    }
    if (signature == nullptr) {
        ZR_ASSERT_FAIL("Signature object is NULL.");
        return false;
    }
    uint32_t length = blocklet->blocklet_length;
    if (!has(blocklet, VD_PARSED_BLOCKLET_COMPRESSED))
        return hash_matches(signature, blocklet->data, length, &blocklet->hash);
    // Stands ahead of both branches because each of them adds the prefix to the length.
    if (length > UINT32_MAX - LENGTH_PREFIX)
        return false;
    // The quick test: true means only that the data could be expanded to the expected size, and
    // the signature is not used.
    if (!full) {
        zr_block_t block{blocklet->data, blocklet->compressed_length};
        zr_errstack_t *error =
            vd_wrapper_decompress(log, &block, blocklet->compressed_length, length + LENGTH_PREFIX);
        if (error != nullptr)
            zr_errstack_destroy(error);
        return error == nullptr;
    }
    // A failed allocation is reported as a blocklet that does not verify.
    auto *expanded = static_cast<uint8_t *>(zr_mem_try_alloc(length + LENGTH_PREFIX));
    if (expanded == nullptr)
        return false;
    const uint8_t *plain =
        vd_parsed_blocklet_hashed_bytes(blocklet, log, expanded, length + LENGTH_PREFIX);
    // The plain bytes lie inside the expanded buffer, so the comparison must come before the
    // buffer is freed.
    const bool matches = plain != nullptr && hash_matches(signature, plain, length, &blocklet->hash);
    zr_mem_free(expanded);
    return matches;
}

// Compares the plain content with a buffer that must hold at least blocklet_length bytes. The
// answer is written only when null is returned; after an error it must not be read.
zr_errstack_t *vd_parsed_blocklet_data_equal(const vd_parsed_blocklet_t *blocklet,
                                             const void *buffer, zr_log_t *, bool *equal) {
    vd_parsed_blocklet_assert_valid(blocklet);
    if (blocklet->data == nullptr)
        return misuse("No blocklet data.");
    uint32_t length = blocklet->blocklet_length;
    if (!has(blocklet, VD_PARSED_BLOCKLET_COMPRESSED)) {
        *equal = length == 0 || memcmp(blocklet->data, buffer, length) == 0;
        return nullptr;
    }
    if (length > UINT32_MAX - LENGTH_PREFIX)
        return zr_errstack_create(6, "Blocklet length %u cannot be expanded.", length);
    void *expanded = nullptr;
    zr_errstack_t *error = vd_wrapper_malloc("5E0B4C21", length + LENGTH_PREFIX, &expanded);
    if (error != nullptr)
        return error;
    uint32_t count = 0;
    error = decompress_buffer(blocklet->data, blocklet->compressed_length, expanded,
                              length + LENGTH_PREFIX, &count);
    // The count includes the prefix, so 1000 bytes of content must expand to 1004. Testing this
    // before the comparison keeps memcmp within the bytes that were really produced.
    if (error == nullptr && count != length + LENGTH_PREFIX)
        error = zr_errstack_create(
            6, "Blocklet length mismatch after decompression. Expected %u, got %u.",
            length + LENGTH_PREFIX, count);
    if (error == nullptr)
        *equal = memcmp(static_cast<uint8_t *>(expanded) + LENGTH_PREFIX, buffer, length) == 0;
    zr_mem_free(expanded);
    return error;
}

// Makes a copy whose data no longer fits its hash. Mode 1 changes the content and compresses it
// again, so the copy still expands but fails the hash; any other mode changes a byte of the
// compressed data itself. The copy owns its bytes and is released with
// vd_parsed_blocklet_destroy_copy.
zr_errstack_t *vd_parsed_blocklet_corrupt_compressed(const vd_parsed_blocklet_t *blocklet,
                                                     uint32_t mode, zr_log_t *,
                                                     vd_parsed_blocklet_t **copy) {
    if (blocklet == nullptr)
        return misuse("NULL input blocklet.");
    if (blocklet->data == nullptr)
        return misuse("NULL input blocklet data.");
    if (copy == nullptr)
        return misuse("NULL output blocklet.");
    if (!has(blocklet, VD_PARSED_BLOCKLET_COMPRESSED))
        return misuse("Blocklet is not compressed.");
    compress_header_t header;
    compress_header_init(&header, 0, 0, 0);
    zr_errstack_t *error =
        compress_header_verify(&header, blocklet->data, blocklet->compressed_length, true);
    uint8_t *bytes = nullptr;
    uint32_t compressed_length = blocklet->compressed_length;
    if (error == nullptr && mode == 1) {
        uint32_t expanded_length = compress_header_get_uncompressed_length(&header);
        // The sum is made in 64 bits so that a blocklet length near the 32-bit limit cannot wrap
        // and match by chance.
        if (expanded_length != uint64_t{blocklet->blocklet_length} + LENGTH_PREFIX) {
            // The header is finished by hand because this return bypasses the common end; nothing
            // else has been allocated yet.
            compress_header_finish(&header);
            return misuse("Decompressed length mismatch.");
        }
        auto *expanded = static_cast<uint8_t *>(zr_mem_alloc(expanded_length));
        uint32_t count = 0;
        error = decompress_buffer(blocklet->data, blocklet->compressed_length, expanded,
                                  expanded_length, &count);
        if (error == nullptr) {
            // Skips the length prefix and changes the first byte of the content, so the prefix
            // stays right. A byte of 0xFF wraps to 0, which is still a change.
            expanded[LENGTH_PREFIX] = static_cast<uint8_t>(expanded[LENGTH_PREFIX] + 1);
            // Room for the header and the whole expanded input. The new compressed length may
            // differ from the old one, which is why the copy's field is set again at the end.
            uint32_t size =
                compress_header_size(compress_header_get_version(&header)) + expanded_length;
            bytes = static_cast<uint8_t *>(zr_mem_alloc(size));
            error = compress_buffer(compress_header_get_method(&header),
                                    compress_header_get_version(&header), expanded, expanded_length,
                                    bytes, size, &compressed_length);
        }
        zr_mem_free(expanded);
    } else if (error == nullptr) {
        bytes = static_cast<uint8_t *>(zr_mem_alloc(compressed_length));
        memcpy(bytes, blocklet->data, compressed_length);
        // The byte just behind the header is changed, so the header itself stays valid. If the
        // data ends with the header, the copy is left unchanged.
        uint32_t at = compress_header_size(compress_header_get_version(&header));
        if (at < compressed_length)
            bytes[at] = static_cast<uint8_t>(bytes[at] + 1);
    }
    compress_header_finish(&header);
    if (error != nullptr) {
        zr_mem_free(bytes);
        return error;
    }
    auto *made = static_cast<vd_parsed_blocklet_t *>(zr_mem_alloc(sizeof(vd_parsed_blocklet_t)));
    *made = *blocklet;
    // The copied record still shares the original's data pointer, so it must be replaced before
    // the copy is handed out. The hash is kept on purpose, as it is what the changed data fails
    // against.
    made->data = bytes;
    made->compressed_length = compressed_length;
    *copy = made;
    return nullptr;
}

// The counterpart for uncompressed blocklets. Nothing is returned, so after a misused call the
// caller can tell only from its copy pointer, which is not written then.
void vd_parsed_blocklet_corrupt(const vd_parsed_blocklet_t *blocklet, vd_parsed_blocklet_t **copy) {
    zr_errstack_t *refused = nullptr;
    if (blocklet == nullptr)
        refused = misuse("NULL input blocklet.");
    else if (blocklet->data == nullptr)
        refused = misuse("NULL input blocklet data.");
    else if (copy == nullptr)
        refused = misuse("NULL output blocklet.");
    else if (has(blocklet, VD_PARSED_BLOCKLET_COMPRESSED))
        refused = misuse("Blocklet is compressed.");
    if (refused != nullptr) {
        zr_errstack_destroy(refused);
        return;
    }
    uint32_t length = blocklet->blocklet_length;
    // At least one byte is requested, so that an empty blocklet gets a buffer of its own too.
    // There is no byte to change in that case, and its content equals the original's.
    auto *bytes = static_cast<uint8_t *>(zr_mem_alloc(length > 0 ? length : 1));
    memcpy(bytes, blocklet->data, length);
    if (length > 0)
        bytes[0] = static_cast<uint8_t>(bytes[0] + 1);
    auto *made = static_cast<vd_parsed_blocklet_t *>(zr_mem_alloc(sizeof(vd_parsed_blocklet_t)));
    *made = *blocklet;
    made->data = bytes;
    *copy = made;
}

// Frees the data along with the record, so it suits only the copies made by the two functions
// above. Other records may point at memory they do not own, such as the output buffer used for
// compression.
void vd_parsed_blocklet_destroy_copy(vd_parsed_blocklet_t *copy) {
    if (copy == nullptr)
        return;
    zr_mem_free(copy->data);
    zr_mem_free(copy);
}
