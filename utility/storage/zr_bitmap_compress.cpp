// Routes each bitmap operation to the data filters' coder of its method.
#include "utility/storage/zr_bitmap_compress.h"

#include "filters/compress/cf_bitmap.h"
#include "filters/compress/cf_methods.h"
#include "utility/core/zr_assert.h"

namespace {

// Looks up a bitmap coder by method number and forwards the call to it through a table of function
// pointers. method_of turns the number into a table row, or null when there is none, and the
// callers test for that before they use the row. An unknown number raises an assertion and gives
// 0, while the name lookup answers "None" without one.
struct method_t {
    const char *name;
    bool (*compress)(const uint8_t *, uint32_t, uint8_t *, uint32_t, uint32_t *);
    uint32_t (*get_bit)(const zr_rope_t *, uint64_t);
    uint32_t (*test_and_set)(zr_rope_t *, uint64_t);
    uint32_t (*set)(zr_rope_t *, uint64_t);
};

// Row order is part of the contract: method n sits at index n - 1. The last two columns differ for
// the third row alone.
const method_t methods[] = {
    {"RLC", cf_rlc_compress_bitmap, cf_rlc_test_bit, cf_rlc_set_bit, cf_rlc_set_bit},
    {"Merrow", cf_merrow_compress, cf_merrow_test_bit, cf_merrow_set_bit, cf_merrow_set_bit},
    {"Null", cf_null_compress, cf_null_test_bit, cf_null_set_bit, cf_null_mark_bit},
};

// The lower bound is tested before the subtraction, so 0 cannot wrap; 3 gives methods[2] and 4
// gives null.
const method_t *method_of(uint32_t method) {
    return method >= 1 && method <= 3 ? &methods[method - 1] : nullptr;
}

} // namespace

uint32_t compress_bitmap_compress(uint32_t method, const uint8_t *source, uint32_t source_length,
                                  uint8_t *destination, uint32_t destination_capacity,
                                  uint32_t *out_length) {
    if (source == nullptr || destination == nullptr || out_length == nullptr) {
        ZR_ASSERT_FAIL("compress_bitmap_compress: Pointers are NULL.");
        return 0;
    }
    // Both ranges are half-open, so buffers that merely touch pass: a source at 100 with 50 bytes
    // and a destination at 150 do not overlap.
    if (source < destination + destination_capacity && destination < source + source_length) {
        ZR_ASSERT_FAIL("compress_bitmap_compress: Compress and decompress buffers overlap.");
        return 0;
    }
    const method_t *m = method_of(method);
    if (m == nullptr) {
        ZR_ASSERT_FAIL("compress_bitmap_compress: Not a bitmap compression function");
        return 0;
    }
    *out_length = 0;
    return m->compress(source, source_length, destination, destination_capacity, out_length) ? 1
                                                                                             : 0;
}

uint32_t zr_bitmap_compress_get_bit(uint32_t method, const zr_rope_t *content, uint32_t bit) {
    const method_t *m = method_of(method);
    if (m == nullptr) {
        ZR_ASSERT_FAIL("Unknown bitmap compression function.");
        return 0;
    }
    return m->get_bit(content, bit);
}

uint32_t zr_bitmap_compress_set(uint32_t method, zr_rope_t *content, uint32_t bit) {
    const method_t *m = method_of(method);
    if (m == nullptr) {
        ZR_ASSERT_FAIL("Unknown bitmap compression function.");
        return 0;
    }
    // The coder's answer is discarded; a known method yields 1 whatever the bit was before.
    m->set(content, bit);
    return 1;
}

uint32_t zr_bitmap_compress_set_bit(uint32_t method, zr_rope_t *content, uint32_t bit) {
    const method_t *m = method_of(method);
    if (m == nullptr) {
        ZR_ASSERT_FAIL("zr_bitmap_compress_set_bit: Unknown bitmap compression function.");
        return 0;
    }
    return m->test_and_set(content, bit);
}

const char *zr_bitmap_compress_name(uint32_t method) {
    const method_t *m = method_of(method);
    return m == nullptr ? "None" : m->name;
}
