// Compressed bitmaps from outside: a stream that its method's check passes must decompress and
// take every bit operation without an assertion; one the check refuses must not decompress.
// The first byte picks the method (and, for RLC and Null, gives the bitmap's length).
#include "filters/compress/cf_bitmap.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 4096)
        return 0;
    const uint8_t *stream = data + 1;
    auto n = static_cast<uint32_t>(size - 1);
    uint32_t method = data[0] % 3;
    uint64_t bits = 8 * (1 + data[0] / 3 % 64);
    std::vector<uint8_t> bitmap;
    zr_rope_t *rope = zr_rope_create_bytes(stream, n);
    if (method == 0) {
        const char *fault = cf_merrow_check(stream, n);
        uint64_t b = n >= 8 ? (uint64_t{stream[4]} << 24 | uint64_t{stream[5]} << 16 |
                               uint64_t{stream[6]} << 8 | stream[7])
                            : 0;
        if (b <= (1u << 16))
            bitmap.resize(b / 8 + 1);
        bool expanded = !bitmap.empty() &&
                        cf_merrow_decompress(stream, n, bitmap.data(), uint32_t(bitmap.size()));
        if (fault == nullptr && b <= (1u << 16)) {
            if (!expanded)
                abort();
            for (uint64_t i = 0; i < b; i += 1 + b / 64)
                if (cf_merrow_test_bit(rope, i) != (bitmap[i / 8] >> (7 - i % 8) & 1))
                    abort();
            if (b > 0)
                cf_merrow_set_bit(rope, b / 2);
        } else if (fault != nullptr && expanded) {
            abort();
        }
    } else if (method == 1) {
        if (cf_rlc_check_bitmap(stream, n, bits) == nullptr) {
            for (uint64_t i = 0; i < bits; ++i)
                cf_rlc_test_bit(rope, i);
            cf_rlc_set_bit(rope, bits - 1);
            cf_rlc_set_bit(rope, 0);
        }
    } else if (cf_null_check(stream, n, uint64_t{n} * 8) == nullptr) {
        cf_null_set_bit(rope, uint64_t{n} * 8 - 1);
    }
    zr_rope_destroy(rope);
    return 0;
}
