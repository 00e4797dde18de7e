// Pattern blocklet matcher: the digests of the 256 fill patterns of one length.
#include "engine/index/vd_pattern_blocklet_matcher.h"

#include "filters/signature/signature.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_block.h"
#include "utility/core/zr_mem.h"

#include <vector>

// Recognises blocklets made of one repeated byte by looking up their digest in a table computed in
// advance. Create hashes all 256 fills of the given length and maps each digest to its byte value;
// match then needs one table lookup and a look at the data. The hashes given to match must come
// from the same signature function as the table. The matcher owns the table until destroy, and
// guards at both ends of the struct are tested on each use.
vd_pattern_blocklet_matcher_t *vd_pattern_blocklet_matcher_create(uint32_t pattern_length,
                                                                  int32_t signature_function) {
    auto *m = static_cast<vd_pattern_blocklet_matcher_t *>(
        zr_mem_alloc(sizeof(vd_pattern_blocklet_matcher_t)));
    m->mag1 = VD_PATTERN_BLOCKLET_MATCHER_MAG1;
    m->pattern_length = pattern_length;
    m->hash_width = sgf_width_of(signature_function);
    m->patterns = zr_hash_table_create(256, m->hash_width, 1);
    m->mag2 = VD_PATTERN_BLOCKLET_MATCHER_MAG2;
    // At least one byte, so that fill.data() points at real storage for length 0 too. Match
    // refuses length 0, where all 256 digests would be of the same empty input.
    std::vector<uint8_t> fill(pattern_length > 0 ? pattern_length : 1);
    sgf_t *signature = sgf_create(signature_function);
    std::vector<uint8_t> digest(m->hash_width);
    for (uint32_t v = 0; v < 256; ++v) {
        const uint8_t value = static_cast<uint8_t>(v);
        zr_block_fill_pattern(fill.data(), pattern_length, &value, 1);
        sgf_hash_buffer(signature, fill.data(), pattern_length, digest.data());
        zr_hash_table_insert(m->patterns, digest.data(), &value);
    }
    sgf_destroy(signature);
    return m;
}

void vd_pattern_blocklet_matcher_check(const vd_pattern_blocklet_matcher_t *m) {
    if (m == nullptr) {
        ZR_ASSERT_FAIL("Blocklet pattern matcher is NULL.");
        return;
    }
    if (m->mag1 != VD_PATTERN_BLOCKLET_MATCHER_MAG1)
        ZR_ASSERT_FAIL("Blocklet pattern matcher MAG1.");
    if (m->mag2 != VD_PATTERN_BLOCKLET_MATCHER_MAG2)
        ZR_ASSERT_FAIL("Blocklet pattern matcher MAG2.");
}

bool vd_pattern_blocklet_matcher_match(const vd_pattern_blocklet_matcher_t *m, const uint8_t *hash,
                                       uint32_t hash_width, const uint8_t *data, uint32_t length,
                                       bool verify, uint32_t *pattern) {
    vd_pattern_blocklet_matcher_check(m);
    *pattern = 0;
    // The table reads hash_width bytes from the hash, so another width is refused before the
    // lookup.
    if (hash_width != m->hash_width) {
        ZR_ASSERT_FAIL("Unexpected blocklet hash length.");
        return false;
    }
    if (length != m->pattern_length || length == 0)
        return false;
    const auto *found = static_cast<const uint8_t *>(zr_hash_table_find(m->patterns, hash));
    if (found == nullptr)
        return false;
    // The value fills all four bytes of the pattern: 0xAB gives 0xABABABAB. Value 0 gives pattern
    // 0, the same as no match, so callers must go by the return value.
    const uint8_t v = *found;
    if (verify ? !zr_block_memory_is_filled(data, length, v) : data[0] != v)
        return false;
    *pattern = 0x01010101u * v;
    return true;
}

void vd_pattern_blocklet_matcher_destroy(vd_pattern_blocklet_matcher_t *m) {
    if (m == nullptr)
        return;
    vd_pattern_blocklet_matcher_check(m);
    zr_hash_table_destroy(m->patterns);
    // The dead values make a later check of this memory assert as long as it has not been reused.
    m->mag1 = VD_PATTERN_BLOCKLET_MATCHER_DEAD1;
    m->mag2 = VD_PATTERN_BLOCKLET_MATCHER_DEAD2;
    zr_mem_free(m);
}
