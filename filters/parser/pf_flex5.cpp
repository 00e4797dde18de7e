// The Flex5 parsers. Cut points must never move (blocklets already stored, and peers parsing
// with the same lengths, depend on them), so the word-wise scan is only a faster way to find
// exactly the positions the byte-wise scan finds.
#include "filters/parser/pf_flex5.h"

#include "filters/signature/sf_crc32.h"
#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_misc.h"

#include <algorithm>
#include <cstring>
#include <immintrin.h>

namespace {

constexpr uint32_t DEFAULT_MINIMUM = 512;
constexpr uint32_t DEFAULT_MEAN = 2048;
constexpr uint32_t DEFAULT_MAXIMUM = 8192;
constexpr uint32_t MAXIMUM_LIMIT = 0x1400000; // 20 MiB
constexpr uint32_t STAGE1_LIMIT = 4095;

const char *const versioned_names[4] = {"Flex5-CK", "Flex5-01", "Flex5-02", "Flex5-03"};

// The rolling value is kept in 32 bits: its low 16 bits are the value over the last 16 bytes,
// since each step doubles it and older bytes shift out of the low half by themselves.
inline uint32_t roll(uint32_t h, uint8_t byte) {
    return 2 * h + byte;
}

inline uint32_t start_value(const uint8_t *p) {
    uint32_t h = 0;
    for (const uint8_t *q = p - PF_FLEX5_WINDOW; q < p; ++q)
        h = roll(h, *q);
    return h;
}

inline bool hit(const uint8_t *table, uint32_t h) {
    return table[h & 0xFFFF] != 0;
}

// Byte-wise from offset i with rolling value h; the first hit's offset or count.
inline uint32_t scan_from(const uint8_t *table, const uint8_t *p, uint32_t i, uint32_t count,
                          uint32_t h) {
    for (; i < count; ++i) {
        if (hit(table, h))
            return i;
        h = roll(h, p[i]);
    }
    return count;
}

uint32_t scan_01(const pf_flex5_context_t *c, const uint8_t *p, uint32_t count) {
    return pf_flex5_scan_bytes(c, p, count);
}
uint32_t scan_02(const pf_flex5_context_t *c, const uint8_t *p, uint32_t count) {
    return pf_flex5_scan_vector(c, p, count);
}
const pf_flex5_scan_t scans[3] = {pf_flex5_scan_compare, scan_01, scan_02};

uintptr_t entry(uint32_t implementation, uint32_t operation, void *context, const void *data,
                uint32_t value) {
    if (operation == BLOCKLET_PARSER_OP_PARSE && implementation <= PF_FLEX5_03) {
        if (implementation == PF_FLEX5_03) {
            ZR_ASSERT_FAIL("Flex5-03: Runtime support for this parser isn't available.");
            return value;
        }
        if (context == nullptr) {
            ZR_ASSERT_FAIL("p_context can not be NULL for operation %d",
                           static_cast<int>(operation));
            return 0;
        }
        return pf_flex5_parse(static_cast<pf_flex5_context_t *>(context),
                              static_cast<const uint8_t *>(data), value, scans[implementation]);
    }
    return Flex5(implementation, context, operation, value);
}

} // namespace

uintptr_t Flex5(uint32_t implementation, void *context, uint32_t operation, uint32_t value) {
    if (implementation > PF_FLEX5_03) {
        ZR_ASSERT_FAIL("Flex5: Invalid implementation type %d", static_cast<int>(implementation));
        return 0;
    }
    auto *c = static_cast<pf_flex5_context_t *>(context);
    if ((operation == BLOCKLET_PARSER_OP_SET_DEFAULTS || operation >= BLOCKLET_PARSER_OP_DESTROY) &&
        c == nullptr) {
        ZR_ASSERT_FAIL("p_context can not be NULL for operation %d", static_cast<int>(operation));
        return 0;
    }
    switch (operation) {
    case BLOCKLET_PARSER_OP_MAGIC:
        return BLOCKLET_PARSER_MAGIC;
    case BLOCKLET_PARSER_OP_NAME:
        return blocklet_parser_text("Flex5");
    case BLOCKLET_PARSER_OP_VERSIONED_NAME:
        return blocklet_parser_text(versioned_names[implementation]);
    case BLOCKLET_PARSER_OP_DESCRIPTION:
        return blocklet_parser_text("High-speed parser with settable blocklet lengths");
    case BLOCKLET_PARSER_OP_AVAILABLE:
        return implementation <= PF_FLEX5_02 ? 1 : 0;
    case BLOCKLET_PARSER_OP_CONTEXT_SIZE:
        return sizeof(pf_flex5_context_t);
    case BLOCKLET_PARSER_OP_SET_DEFAULTS:
        pf_flex5_set_defaults(implementation, c);
        return 0;
    case BLOCKLET_PARSER_OP_DESTROY:
        if (c->hit_table != nullptr)
            zr_mem_aligned_free(c->hit_table);
        c->hit_table = nullptr;
        return 0;
    case BLOCKLET_PARSER_OP_GET_MINIMUM:
        return c->minimum;
    case BLOCKLET_PARSER_OP_GET_MEAN:
        return c->mean;
    case BLOCKLET_PARSER_OP_GET_MAXIMUM:
        return c->maximum;
    case BLOCKLET_PARSER_OP_SET_MINIMUM:
        c->minimum = value;
        c->prepared = 0;
        return 0;
    case BLOCKLET_PARSER_OP_SET_MEAN:
        c->mean = value;
        c->prepared = 0;
        return 0;
    case BLOCKLET_PARSER_OP_SET_MAXIMUM:
        c->maximum = value;
        c->prepared = 0;
        return 0;
    default:
        ZR_ASSERT_FAIL("%s: Unknown operation argument.", versioned_names[implementation]);
        return 0;
    }
}

void pf_flex5_set_defaults(uint32_t implementation, pf_flex5_context_t *c) {
    if (implementation > PF_FLEX5_03) {
        ZR_ASSERT_FAIL("Invalid parser implementation %d.", static_cast<int>(implementation));
        return;
    }
    if (implementation > PF_FLEX5_02) {
        ZR_ASSERT_FAIL("%s: Runtime support for this parser isn't available.",
                       versioned_names[implementation]);
        return;
    }
    c->prepared = 0;
    c->minimum = DEFAULT_MINIMUM;
    c->mean = DEFAULT_MEAN;
    c->maximum = DEFAULT_MAXIMUM;
    if (c->hit_table == nullptr)
        c->hit_table = static_cast<uint8_t *>(
            zr_mem_aligned_alloc(PF_FLEX5_HIT_TABLE_SIZE, PF_FLEX5_HIT_TABLE_SIZE));
}

bool pf_flex5_prepare(pf_flex5_context_t *c) {
    const char *fault = nullptr;
    if (c->minimum < 64)
        fault = "Min.";
    else if (c->minimum <= 16)
        fault = "Min2.";
    else if (c->maximum > MAXIMUM_LIMIT)
        fault = "Max.";
    else if (c->minimum >= c->maximum)
        fault = "MM.";
    if (fault != nullptr) {
        ZR_ASSERT_FAIL("%s", fault);
        return false;
    }
    const uint64_t divisor = blocklet_parser_solve_divisor(c->minimum, c->mean, c->maximum);
    // Below 5 the second stage's divisor would be 0: such a mean is as illegal as a short
    // minimum.
    if (divisor < 5) {
        ZR_ASSERT_FAIL("Mean.");
        return false;
    }
    // The split into two stages, in thousandths with truncating divisions: u is D / 4095
    // rounded up, s is D / u rounded to the nearest.
    const uint64_t d = divisor * 1000 / 4095;
    const uint64_t u = (d + 999) / 1000;
    const uint64_t f = divisor * 1000 / u;
    const uint64_t s = (f + 500) / 1000;
    if (u > UINT32_MAX) {
        ZR_ASSERT_FAIL("Stage 2 mean.");
        return false;
    }
    if (s > UINT32_MAX) {
        ZR_ASSERT_FAIL("Stage 1 mean.");
        return false;
    }
    c->stage2 = static_cast<uint32_t>(u);
    uint32_t stage1 = misc_find_nearest_prime(static_cast<uint32_t>(s));
    if (stage1 > STAGE1_LIMIT)
        stage1 = STAGE1_LIMIT;
    c->stage1 = stage1;
    for (uint32_t i = 0; i < PF_FLEX5_HIT_TABLE_SIZE; ++i)
        c->hit_table[i] = stage1 != 0 && i % stage1 == 1 ? 1 : 0;
    c->prepared = 1;
    return true;
}

uint32_t pf_flex5_scan_bytes(const pf_flex5_context_t *c, const uint8_t *p, uint32_t count) {
    const uint32_t result = scan_from(c->hit_table, p, 0, count, start_value(p));
    if (result > count)
        ZR_ASSERT_FAIL("Result is too high.");
    return result;
}

uint32_t pf_flex5_scan_words(const pf_flex5_context_t *c, const uint8_t *p, uint32_t count) {
    const uint8_t *table = c->hit_table;
    uint32_t h = start_value(p);
    if (count < 12)
        return scan_from(table, p, 0, count, h);
    uint32_t i = 0;
    // To a 4-byte boundary, then four positions per step up to four bytes before the range's
    // last boundary, then byte by byte to the end.
    const uint32_t head = static_cast<uint32_t>(-reinterpret_cast<uintptr_t>(p) & 3);
    for (; i < head; ++i) {
        if (hit(table, h))
            return i;
        h = roll(h, p[i]);
    }
    const uint32_t last_boundary =
        count - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p + count) & 3);
    for (; i + 8 <= last_boundary; i += 4) {
        uint32_t word;
        memcpy(&word, p + i, 4);
        const uint32_t h0 = h;
        const uint32_t h1 = roll(h0, static_cast<uint8_t>(word));
        const uint32_t h2 = roll(h1, static_cast<uint8_t>(word >> 8));
        const uint32_t h3 = roll(h2, static_cast<uint8_t>(word >> 16));
        if ((table[h0 & 0xFFFF] | table[h1 & 0xFFFF] | table[h2 & 0xFFFF] | table[h3 & 0xFFFF]) !=
            0) {
            // Which of the four came first.
            return scan_from(table, p, i, i + 4, h0);
        }
        h = roll(h3, static_cast<uint8_t>(word >> 24));
    }
    return scan_from(table, p, i, count, h);
}

namespace {

#define PF_FLEX5_AVX512 __attribute__((target("avx512f,avx512bw")))

// The rolling values of a vector start this many positions into a range, so that the 33 bytes
// before its first position lie within the range and the 16 bytes before it.
constexpr uint32_t VECTOR_LEAD = 17;
constexpr uint32_t VECTOR_LANES = 32;

PF_FLEX5_AVX512 inline __m512i words_at(const uint8_t *q) {
    return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q)));
}

// Lane e of the result is lane e - M of `now`, or for e < M lane 32 + e - M of `before`.
template <int M> PF_FLEX5_AVX512 inline __m512i shifted(__m512i before, __m512i now) {
    alignas(64) static constexpr uint16_t index[VECTOR_LANES] = {
        32 - M, 33 - M, 34 - M, 35 - M, 36 - M, 37 - M, 38 - M, 39 - M, 40 - M, 41 - M, 42 - M,
        43 - M, 44 - M, 45 - M, 46 - M, 47 - M, 48 - M, 49 - M, 50 - M, 51 - M, 52 - M, 53 - M,
        54 - M, 55 - M, 56 - M, 57 - M, 58 - M, 59 - M, 60 - M, 61 - M, 62 - M, 63 - M};
    return _mm512_permutex2var_epi16(before, _mm512_load_si512(index), now);
}

// The sums of 1, 2, 4 and 8 bytes ending at each of 32 consecutive byte positions, the newest
// byte weighted 1 and each older one twice the next (the rolling value over that many bytes).
struct sums_t {
    __m512i s1, s2, s4, s8;
};

// The sums at 32 positions from those of the 32 positions before them.
PF_FLEX5_AVX512 inline sums_t sums_after(const sums_t &before, __m512i bytes) {
    sums_t s;
    s.s1 = bytes;
    s.s2 = _mm512_add_epi16(s.s1, _mm512_slli_epi16(shifted<1>(before.s1, s.s1), 1));
    s.s4 = _mm512_add_epi16(s.s2, _mm512_slli_epi16(shifted<2>(before.s2, s.s2), 2));
    s.s8 = _mm512_add_epi16(s.s4, _mm512_slli_epi16(shifted<4>(before.s4, s.s4), 4));
    return s;
}

// From offset i (at least VECTOR_LEAD): the first hit's offset, or count. h mod s is taken as
// h - q s with q = floor(h M / 2^(16 + L)), 2^L <= s < 2^(L + 1), M = floor(2^(16 + L) / s)
// (at most 65535): q is floor(h / s) or one less, so the remainder is r or r + s.
PF_FLEX5_AVX512 uint32_t scan_vectors(const pf_flex5_context_t *c, const uint8_t *p, uint32_t i,
                                      uint32_t count) {
    const uint32_t s = c->stage1;
    const int l = 31 - __builtin_clz(s);
    const uint32_t m = std::min<uint32_t>((1u << (16 + l)) / s, 65535);
    const __m512i multiplier = _mm512_set1_epi16(static_cast<short>(m));
    const __m512i modulus = _mm512_set1_epi16(static_cast<short>(s));
    const __m512i one = _mm512_set1_epi16(1);
    const __m512i one_more = _mm512_set1_epi16(static_cast<short>(s + 1));
    const __m128i shift = _mm_cvtsi32_si128(l);
    // The positions before the first vector's, only their last 15 lanes ever used.
    const sums_t zero{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                      _mm512_setzero_si512()};
    sums_t before = sums_after(zero, words_at(p + i - 1 - VECTOR_LANES));
    for (; i + VECTOR_LANES <= count; i += VECTOR_LANES) {
        // Lane e: the bytes ending at offset i + e - 1, which position i + e tests.
        const sums_t now = sums_after(before, words_at(p + i - 1));
        const __m512i h = _mm512_add_epi16(now.s8, _mm512_slli_epi16(shifted<8>(before.s8, now.s8), 8));
        const __m512i q = _mm512_srl_epi16(_mm512_mulhi_epu16(h, multiplier), shift);
        const __m512i r = _mm512_sub_epi16(h, _mm512_mullo_epi16(q, modulus));
        const __mmask32 hits =
            _mm512_cmpeq_epi16_mask(r, one) | _mm512_cmpeq_epi16_mask(r, one_more);
        if (hits != 0) {
            const uint32_t at = i + static_cast<uint32_t>(__builtin_ctz(hits));
            // The table is what cuts; a context whose table is not of its modulus is a fault.
            if (hit(c->hit_table, start_value(p + at)))
                return at;
            ZR_ASSERT_FAIL("Stage-1 modulus %u does not match the hit table.", s);
            return pf_flex5_scan_words(c, p, count);
        }
        before = now;
    }
    return scan_from(c->hit_table, p, i, count, start_value(p + i));
}

} // namespace

bool pf_flex5_scan_vectorised() {
    static const bool have =
        __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
    return have;
}

uint32_t pf_flex5_scan_vector(const pf_flex5_context_t *c, const uint8_t *p, uint32_t count) {
    // Below 2 the hit table holds no hit, which the division does not express.
    if (!pf_flex5_scan_vectorised() || c->stage1 < 2 || count < VECTOR_LEAD + VECTOR_LANES)
        return pf_flex5_scan_words(c, p, count);
    const uint32_t lead = scan_from(c->hit_table, p, 0, VECTOR_LEAD, start_value(p));
    if (lead < VECTOR_LEAD)
        return lead;
    const uint32_t result = scan_vectors(c, p, VECTOR_LEAD, count);
    if (result > count)
        ZR_ASSERT_FAIL("Result is too high.");
    return result;
}

uint32_t pf_flex5_scan_compare(const pf_flex5_context_t *c, const uint8_t *p, uint32_t count) {
    const uint32_t optimised = pf_flex5_scan_words(c, p, count);
    const uint32_t plain = pf_flex5_scan_bytes(c, p, count);
    const uint32_t vector = pf_flex5_scan_vector(c, p, count);
    if (optimised != plain || vector != plain)
        ZR_ASSERT_FAIL("Optimised and non-optimised differ: unopt %u, opt %u, vector %u", plain,
                       optimised, vector);
    return optimised;
}

uint32_t pf_flex5_parse(pf_flex5_context_t *c, const uint8_t *data, uint32_t available,
                        pf_flex5_scan_t scan) {
    if (c->prepared == 0 && !pf_flex5_prepare(c))
        return available < c->maximum ? available : c->maximum;
    if (available <= c->minimum)
        return available;
    const uint32_t limit = available < c->maximum ? available : c->maximum;
    uint32_t p = c->minimum;
    while (p < limit) {
        p += scan(c, data + p, limit - p);
        if (c->stage2 < 2 || p >= limit)
            break;
        if (sf_crc32_buffer(data + p - PF_FLEX5_WINDOW, PF_FLEX5_WINDOW) % c->stage2 == 1)
            break;
        ++p;
    }
    if (p == 0)
        ZR_ASSERT_FAIL("p <= p_block.");
    if (p > limit)
        ZR_ASSERT_FAIL("p > p_post.");
    if (p < c->minimum)
        ZR_ASSERT_FAIL("Min.");
    if (p > limit)
        ZR_ASSERT_FAIL("Max.");
    return p;
}

uintptr_t pf_flex5_ck(uint32_t operation, void *context, const void *data, uint32_t value) {
    return entry(PF_FLEX5_CK, operation, context, data, value);
}
uintptr_t pf_flex5_01(uint32_t operation, void *context, const void *data, uint32_t value) {
    return entry(PF_FLEX5_01, operation, context, data, value);
}
uintptr_t pf_flex5_02(uint32_t operation, void *context, const void *data, uint32_t value) {
    return entry(PF_FLEX5_02, operation, context, data, value);
}
uintptr_t pf_flex5_03(uint32_t operation, void *context, const void *data, uint32_t value) {
    return entry(PF_FLEX5_03, operation, context, data, value);
}
