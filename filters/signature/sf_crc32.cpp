// The table-driven CRC routine and the crc32 and crc32c members.
#include "filters/signature/sf_crc32.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_misc.h"
#include "utility/core/zr_rope.h"

#include <nmmintrin.h>
#include <wmmintrin.h>
#include <zlib.h>

#include <cstring>

namespace {

// CRC-32C with the processor's CRC instruction, eight bytes a step: the same values as the
// table routine, many times faster; used where the processor has it.
__attribute__((target("sse4.2"))) uint32_t crc32c_instruction(uint32_t crc, const uint8_t *p,
                                                              uint32_t length) {
    uint64_t c = ~crc;
    while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
        c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
        --length;
    }
    for (; length >= 8; length -= 8, p += 8) {
        uint64_t word;
        memcpy(&word, p, 8);
        c = _mm_crc32_u64(c, word);
    }
    for (; length > 0; --length)
        c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
    return ~static_cast<uint32_t>(c);
}

bool have_crc_instruction() {
    static const bool have = __builtin_cpu_supports("sse4.2");
    return have;
}

bool have_carryless_multiply() {
    static const bool have = __builtin_cpu_supports("pclmul");
    return have;
}

// CRC-32 of 64 bytes or more by carry-less multiplication: each 16-byte block is carried forward
// over the bytes that follow it (a block X before D bytes has the CRC of the polynomial
// X(x) * x^(8D)), four blocks abreast, until one block is left, whose CRC the table routine
// takes. The constants are x^(8D + 63) and x^(8D - 1) modulo the polynomial 0x104C11DB7, bit
// reflected into 64-bit words, for D = 64 and D = 16.
__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) uint32_t crc32_carryless(uint32_t crc, const uint8_t *p,
                                                                uint32_t length) {
    const __m128i k64 = _mm_set_epi64x(static_cast<int64_t>(0xCAD38E8F00000000),
                                       static_cast<int64_t>(0x653D982200000000));
    const __m128i k16 = _mm_set_epi64x(static_cast<int64_t>(0x9BA54C6F00000000),
                                       static_cast<int64_t>(0x65673B4600000000));
    auto load = [](const uint8_t *at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    };
    const uint8_t *end = p + (length & ~15u);
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    for (p += 64; end - p >= 64; p += 64) {
        x0 = _mm_xor_si128(fold(x0, k64), load(p));
        x1 = _mm_xor_si128(fold(x1, k64), load(p + 16));
        x2 = _mm_xor_si128(fold(x2, k64), load(p + 32));
        x3 = _mm_xor_si128(fold(x3, k64), load(p + 48));
    }
    __m128i x = _mm_xor_si128(fold(x0, k16), x1);
    x = _mm_xor_si128(fold(x, k16), x2);
    x = _mm_xor_si128(fold(x, k16), x3);
    for (; p < end; p += 16)
        x = _mm_xor_si128(fold(x, k16), load(p));
    uint8_t last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(last), x);
    // The register after everything so far is that of the last block alone, started from 0.
    uint32_t c = ~crc_sliced_update(0xFFFFFFFF, last, 16, 0);
    return crc_sliced_update(~c, end, length & 15u, 0);
}

inline uint32_t load_le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void store_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

bool checked(const void *data, uint32_t length) {
    if (length == 0)
        return false;
    if (data == nullptr) {
        ZR_ASSERT_FAIL("CRC of %u bytes at a null address.", length);
        return false;
    }
    return true;
}

void crc32_retrieval(const void *context, uint8_t *digest) {
    store_be32(digest, *static_cast<const uint32_t *>(context));
}

void crc32c_retrieval(const void *context, uint8_t *digest) {
    store_be32(digest, ~*static_cast<const uint32_t *>(context));
}

void nothing_to_test() {}

const sgf_standard_answer_t crc32_answers[] = {
    {0, "00000000"},  {1, "83dcefb7"},  {2, "4f5344cd"},   {3, "884863d2"},   {4, "9be3e0a3"},
    {5, "cbf53a1c"},  {6, "0972d361"},  {7, "5003699f"},   {8, "9ae0daaf"},   {9, "cbf43926"},
    {10, "e8b7be43"}, {11, "352441c2"}, {12, "4c2750bd"},  {13, "20159d7f"},  {14, "171a3f5f"},
    {15, "1fc2e6d2"}, {16, "7ca94a72"}, {100, "ee2aa441"}, {101, "dc25bfbc"},
};

const sgf_standard_answer_t crc32c_answers[] = {
    {0, "ffffffff"},  {1, "6f0a661c"},  {2, "8caa3b9f"},   {3, "ef84d04d"},   {4, "09c50b11"},
    {5, "e72edcca"},  {6, "beca8e79"},  {7, "edbd6815"},   {8, "9f787f65"},   {9, "1cf96d7c"},
    {10, "3e2fbccf"}, {11, "c9b4c048"}, {12, "611910da"},  {13, "fd42862f"},  {14, "f8ecda0a"},
    {15, "5dba2a82"}, {16, "b885987e"}, {100, "aa345a82"}, {101, "bc901dbf"},
};

} // namespace

uint32_t crc_sliced_update(uint32_t crc, const void *data, uint32_t length, uint32_t set) {
    const uint32_t(*t)[256] = sf_crc_tables[set & 1];
    const auto *p = static_cast<const uint8_t *>(data);
    uint32_t c = ~crc;
    while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
        c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
        --length;
    }
    auto word = [&](uint32_t w) {
        c ^= w;
        c = t[3][c & 0xFF] ^ t[2][(c >> 8) & 0xFF] ^ t[1][(c >> 16) & 0xFF] ^ t[0][c >> 24];
    };
    while (length >= 32) {
        for (int i = 0; i < 8; ++i)
            word(load_le32(p + 4 * i));
        p += 32;
        length -= 32;
    }
    while (length >= 4) {
        word(load_le32(p));
        p += 4;
        length -= 4;
    }
    while (length > 0) {
        c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
        --length;
    }
    return ~c;
}

// Long runs by carry-less multiplication where the processor has it, else zlib's crc32: the same
// values as the table routine, several times faster; the compress headers of every parcel and
// block depend on it.
uint32_t crc32_update(uint32_t crc, const void *data, uint32_t length) {
    if (!checked(data, length))
        return crc;
    if (length >= 64 && have_carryless_multiply())
        return crc32_carryless(crc, static_cast<const uint8_t *>(data), length);
    return static_cast<uint32_t>(::crc32(crc, static_cast<const Bytef *>(data), length));
}

uint32_t crc32c_update(uint32_t crc, const void *data, uint32_t length) {
    if (!checked(data, length))
        return crc;
    if (have_crc_instruction())
        return crc32c_instruction(crc, static_cast<const uint8_t *>(data), length);
    return crc_sliced_update(crc, data, length, 1);
}

uint32_t sf_crc32_buffer(const void *data, uint32_t length) {
    return crc32_update(0, data, length);
}

uint32_t zr_sf_crc32c_buffer(const void *data, uint32_t length) {
    return ~crc32c_update(0, data, length);
}

void sf_crc32_init(void *context) {
    *static_cast<uint32_t *>(context) = crc32_update(0, nullptr, 0);
}

void sf_crc32_block(void *context, const void *data, uint32_t length) {
    auto *state = static_cast<uint32_t *>(context);
    if (length > 0)
        *state = crc32_update(*state, data, length);
}

void zr_sf_crc32c_init(void *context) {
    *static_cast<uint32_t *>(context) = 0;
}

void zr_sf_crc32c_block(void *context, const void *data, uint32_t length) {
    auto *state = static_cast<uint32_t *>(context);
    if (length > 0)
        *state = crc32c_update(*state, data, length);
}

const char *sf_crc32_answer(uint32_t test) {
    return sgf_standard_answer(crc32_answers, sizeof crc32_answers / sizeof crc32_answers[0], test);
}

const char *zr_sf_crc32c_answer(uint32_t test) {
    return sgf_standard_answer(crc32c_answers, sizeof crc32c_answers / sizeof crc32c_answers[0],
                               test);
}

void sf_crc32_self_test() {
    static const char text[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    uint8_t value[4];
    store_be32(value, sf_crc32_buffer(text, sizeof text - 1));
    zr_rope_t *hex = zr_rope_create(nullptr);
    misc_bintohex_rope(value, sizeof value, hex);
    if (strcmp(zr_rope_text(hex), "171A3F5F") != 0)
        ZR_ASSERT_FAIL("CRC does not match expected.");
    zr_rope_destroy(hex);
}

const sgf_implementation_t sf_crc32_implementation = {
    SGF_IMPLEMENTATION_MAG1,
    4,
    sizeof(uint32_t),
    "crc32",
    "crc32: CRC32 algorithm.",
    sf_crc32_init,
    nullptr,
    sf_crc32_block,
    crc32_retrieval,
    sf_crc32_answer,
    sf_crc32_self_test,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};

// The block step is bound here rather than at the first lookup: the same value, and no store
// that threads could race on.
const sgf_implementation_t zr_sf_crc32c_implementation = {
    SGF_IMPLEMENTATION_MAG1,
    4,
    sizeof(uint32_t),
    "crc32c",
    "crc32c: CRC32 Castagnoli algorithm.",
    zr_sf_crc32c_init,
    nullptr,
    zr_sf_crc32c_block,
    crc32c_retrieval,
    zr_sf_crc32c_answer,
    nothing_to_test,
    nullptr,
    nullptr,
    SGF_IMPLEMENTATION_MAG2,
};
