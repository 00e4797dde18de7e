// The SHA-1 compression on the processor's SHA instructions: four steps per instruction, the
// message schedule from the schedule instructions. Compiled for those instructions only in
// this file; callers ask sf_sha1_ni_available first.
#include "filters/signature/sf_sha.h"

#include <cpuid.h>
#include <immintrin.h>

#include <utility>

namespace {

#define SHA_NI_TARGET __attribute__((target("sha,ssse3,sse4.1")))

struct state_t {
    __m128i abcd, e0, e1;
    __m128i m[4]; // words of groups g, g+1, g+2, g+3 in the ring slot g % 4
};

// Four steps (group g of twenty); the schedule of the later groups is built alongside.
template <int g> SHA_NI_TARGET inline void group(state_t &s) {
    __m128i &cur = g % 2 == 0 ? s.e0 : s.e1;
    __m128i &other = g % 2 == 0 ? s.e1 : s.e0;
    if constexpr (g == 0)
        cur = _mm_add_epi32(cur, s.m[0]);
    else
        cur = _mm_sha1nexte_epu32(cur, s.m[g % 4]);
    other = s.abcd;
    if constexpr (g >= 3 && g <= 18)
        s.m[(g + 1) % 4] = _mm_sha1msg2_epu32(s.m[(g + 1) % 4], s.m[g % 4]);
    s.abcd = _mm_sha1rnds4_epu32(s.abcd, cur, g / 5);
    if constexpr (g >= 1 && g <= 16)
        s.m[(g + 3) % 4] = _mm_sha1msg1_epu32(s.m[(g + 3) % 4], s.m[g % 4]);
    if constexpr (g >= 2 && g <= 17)
        s.m[(g + 2) % 4] = _mm_xor_si128(s.m[(g + 2) % 4], s.m[g % 4]);
}

template <int... g> SHA_NI_TARGET inline void groups(state_t &s, std::integer_sequence<int, g...>) {
    (group<g>(s), ...);
}

SHA_NI_TARGET void blocks(uint32_t h[5], const uint8_t *p, size_t n) {
    // Big-endian words, and word 0 in the highest element as the instructions expect.
    const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    state_t s;
    s.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h)), 0x1B);
    s.e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    for (; n > 0; --n, p += 64) {
        const __m128i abcd_save = s.abcd;
        const __m128i e0_save = s.e0;
        for (int i = 0; i < 4; ++i)
            s.m[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), reverse);
        groups(s, std::make_integer_sequence<int, 20>{});
        s.e0 = _mm_sha1nexte_epu32(s.e0, e0_save);
        s.abcd = _mm_add_epi32(s.abcd, abcd_save);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(h), _mm_shuffle_epi32(s.abcd, 0x1B));
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(s.e0, 3));
}

bool detect() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return ssse3 && sse41 && (b & bit_SHA) != 0;
}

} // namespace

bool sf_sha1_ni_available() {
    static const bool available = detect();
    return available;
}

bool sf_sha1_blocks_ni(uint32_t h[5], const uint8_t *blocks_in, size_t n) {
    if (!sf_sha1_ni_available())
        return false;
    blocks(h, blocks_in, n);
    return true;
}
