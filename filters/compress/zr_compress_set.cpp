// Compress sets and their text.
#include "filters/compress/zr_compress_set.h"

#include "filters/compress/compress.h"
#include "utility/core/zr_assert.h"

namespace {

// Keeps a set of method ids in one 64-bit value and renders it as text. Adding, removing and
// testing a member first pass the id through one range test, which asserts and leaves the set
// unchanged or answers false. The text form skips that test and walks all 64 bits.
bool id_ok(int32_t id) {
    const char *fault = id <= 0   ? "Not a compression algorithm."
                        : id > 64 ? "Compress set too small for algorithm."
                        : id > 10 ? "Not a known compression algorithm."
                                  : nullptr;
    if (fault == nullptr)
        return true;
    ZR_ASSERT_FAIL("%s", fault);
    return false;
}

// Needs an id from 1 to 64, or the shift is undefined. Id 7 gives 0x40.
uint64_t bit(int32_t id) {
    return uint64_t{1} << (id - 1);
}

} // namespace

zr_compress_set_t zr_compress_set_all() {
    // (1 << 10) - 1 is 0x3FF, the bits of ids 1 to 10.
    return (uint64_t{1} << COMPRESS_PLAYBACK_LZ_JB) - 1;
}

zr_compress_set_t zr_compress_set_add(zr_compress_set_t set, int32_t id) {
    return id_ok(id) ? set | bit(id) : set;
}

zr_compress_set_t zr_compress_set_remove(zr_compress_set_t set, int32_t id) {
    return id_ok(id) ? set & ~bit(id) : set;
}

bool zr_compress_set_contains(zr_compress_set_t set, int32_t id) {
    return id_ok(id) && (set & bit(id)) != 0;
}

zr_rope_t *zr_compress_set_to_text(zr_compress_set_t set) {
    zr_rope_t *text = zr_rope_create("COMPRESS_NONE");
    // Ids above 10 cannot be added here but may be present in a set value from elsewhere. A set of
    // 0x40 gives "COMPRESS_NONE,COMPRESS_LZ_JB".
    for (uint32_t id = 1; id <= 64; ++id) {
        if ((set & (uint64_t{1} << (id - 1))) == 0)
            continue;
        const char *constant = compress_algorithm_constant(id);
        if (constant != nullptr)
            zr_rope_append_printf(text, ",%s", constant);
        else
            zr_rope_append_printf(text, ",UNKNOWN(%u)", id);
    }
    return text;
}
