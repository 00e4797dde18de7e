// MD5 of many buffers side by side in AVX2 or AVX-512 vectors: each 32-bit lane of a vector
// carries one buffer's computation, and up to three vectors run interleaved so that the others'
// steps fill the wait of each for the step before. Only this file's vector functions are
// compiled for AVX2 or AVX-512; korvane_md5_many asks the processor first.
#include "utility/core/md5/md5_many.h"

#include "utility/core/md5/md5.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

#define MD5_AVX2 __attribute__((target("avx2")))

// Per step of the transform: the additive constant, the message word and the rotation.
constexpr uint32_t STEP_CONSTANT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// clang-format off
constexpr int STEP_WORD[64] = {
    0, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    1, 6,  11, 0,  5,  10, 15, 4,  9,  14, 3,  8,  13, 2,  7,  12,
    5, 8,  11, 14, 1,  4,  7,  10, 13, 0,  3,  6,  9,  12, 15, 2,
    0, 7,  14, 5,  12, 3,  10, 1,  8,  15, 6,  13, 4,  11, 2,  9,
};
// clang-format on
constexpr int STEP_ROTATION[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

alignas(64) const uint8_t zero_block[64] = {};

template <int S> MD5_AVX2 inline __m256i rotl(__m256i x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S));
}

// Step I on every vector. The four chaining words take turns as the one the step changes, so
// state s[v][0..3] stays A..D and the step picks its roles by I.
template <int I, int V> MD5_AVX2 inline void step(__m256i (&s)[V][4], const __m256i (&w)[16][V]) {
    constexpr int a = (4 - I % 4) % 4, b = (a + 1) % 4, c = (a + 2) % 4, d = (a + 3) % 4;
    const __m256i k = _mm256_set1_epi32(static_cast<int>(STEP_CONSTANT[I]));
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
        // What does not wait for b is added first: the chain from one step to the next is
        // then the round function's last operations, one add, the rotation and the add of b.
        __m256i sum = _mm256_add_epi32(s[v][a], _mm256_add_epi32(w[STEP_WORD[I]][v], k));
        if constexpr (I < 16) { // F as a select
            sum = _mm256_add_epi32(
                sum, _mm256_xor_si256(
                         s[v][d], _mm256_and_si256(s[v][b], _mm256_xor_si256(s[v][c], s[v][d]))));
        } else if constexpr (I < 32) { // G's two halves have no bit in common: added apart
            sum = _mm256_add_epi32(sum, _mm256_andnot_si256(s[v][d], s[v][c]));
            sum = _mm256_add_epi32(sum, _mm256_and_si256(s[v][b], s[v][d]));
        } else if constexpr (I < 48) {
            sum = _mm256_add_epi32(sum,
                                   _mm256_xor_si256(s[v][b], _mm256_xor_si256(s[v][c], s[v][d])));
        } else {
            sum = _mm256_add_epi32(
                sum, _mm256_xor_si256(
                         s[v][c], _mm256_or_si256(
                                      s[v][b], _mm256_xor_si256(s[v][d], _mm256_set1_epi32(-1)))));
        }
        s[v][a] = _mm256_add_epi32(rotl<STEP_ROTATION[(I / 16) * 4 + I % 4]>(sum), s[v][b]);
    }
}

template <int V, int... I>
MD5_AVX2 inline void steps(__m256i (&s)[V][4], const __m256i (&w)[16][V],
                           std::integer_sequence<int, I...>) {
    (step<I, V>(s, w), ...);
}

// Words 8h..8h + 7 of eight lanes' blocks, one vector per word.
MD5_AVX2 inline void transpose(const uint8_t *const *p, int h, __m256i *out) {
    __m256i r[8], t[8], u[8];
    for (int i = 0; i < 8; ++i)
        r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p[i] + 32 * h));
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int j = 0; j < 4; ++j) {
        out[j] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x20);
        out[j + 4] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x31);
    }
}

// One block of each of the 8V lanes; lanes whose mask element is 0 keep their state. same:
// the sixteen words of a block every lane has, or null.
template <int V>
MD5_AVX2 void compress(__m256i (&s)[V][4], const uint8_t *const *p, const int32_t *mask,
                       const uint32_t *same) {
    __m256i w[16][V];
    for (int v = 0; v < V && same != nullptr; ++v)
        for (int j = 0; j < 16; ++j)
            w[j][v] = _mm256_set1_epi32(static_cast<int>(same[j]));
    for (int v = 0; v < V && same == nullptr; ++v) {
        __m256i words[8];
        for (int h = 0; h < 2; ++h) {
            transpose(p + 8 * v, h, words);
            for (int j = 0; j < 8; ++j)
                w[8 * h + j][v] = words[j];
        }
    }
    __m256i before[V][4];
    for (int v = 0; v < V; ++v)
        for (int j = 0; j < 4; ++j)
            before[v][j] = s[v][j];
    steps<V>(s, w, std::make_integer_sequence<int, 64>());
    for (int v = 0; v < V; ++v) {
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(mask + 8 * v));
        for (int j = 0; j < 4; ++j)
            s[v][j] = _mm256_blendv_epi8(before[v][j], _mm256_add_epi32(s[v][j], before[v][j]), m);
    }
}

// The lanes: each reads its buffer's whole blocks in place and its last bytes with the padding
// from a copy in tail. A lane whose buffer ends takes the next buffer not yet started, so lanes
// of unequal lengths do not wait for the longest; lanes left without one run on a zero block,
// masked off.
// A lane's last bytes (rest, under 64) into a zeroed 128-byte tail: a plain copy.
struct plain_tail {
    static void copy(uint8_t *tail, const uint8_t *from, size_t rest) {
        memset(tail, 0, 128);
        memcpy(tail, from, rest);
    }
};

// The same by a masked load, which reads no byte past the rest, and whole-block stores.
struct wide_tail {
    __attribute__((target("avx512f,avx512bw"))) static void copy(uint8_t *tail, const uint8_t *from,
                                                                 size_t rest) {
        const __mmask64 bytes = rest == 0 ? 0 : ~__mmask64{0} >> (64 - rest);
        _mm512_store_si512(tail, _mm512_maskz_loadu_epi8(bytes, from));
        _mm512_store_si512(tail + 64, _mm512_setzero_si512());
    }
};

template <int L, typename Tail = plain_tail> struct lanes {
    alignas(64) uint8_t tail[L][128];
    const uint8_t *p[L];      // the lane's next block
    uint64_t whole[L];        // whole blocks left to read in place; then the tail's
    uint64_t left[L];         // blocks left, the tail's included; 0: the lane is free
    uint64_t bits[L];         // the lane's buffer's length in bits
    uint64_t step[L];         // 64 where the lane is busy, 0 where it stays on the zero block
    size_t buffer[L];         // the buffer the lane hashes
    uint32_t padding[16] = {}; // a last block of padding alone
    alignas(64) int32_t mask[L];
    alignas(64) uint32_t words[4][L]; // the chaining words between runs, word by word
    const uint8_t *const *data;
    const size_t *length;
    uint8_t (*digest)[16];
    size_t n, next = 0;

    lanes(const uint8_t *const *data, const size_t *length, uint8_t (*digest)[16], size_t n)
        : data(data), length(length), digest(digest), n(n) {
        for (int i = 0; i < L; ++i)
            start(i);
    }
    // Lane i begins the next buffer, or becomes free when every buffer has begun.
    void start(int i) {
        if (next == n) {
            whole[i] = left[i] = bits[i] = step[i] = 0;
            p[i] = zero_block;
            mask[i] = 0;
            return;
        }
        const size_t b = buffer[i] = next++;
        whole[i] = length[b] / 64;
        const size_t rest = length[b] % 64;
        const size_t padded = rest < 56 ? 64 : 128;
        Tail::copy(tail[i], data[b] + whole[i] * 64, rest);
        tail[i][rest] = 0x80;
        bits[i] = uint64_t(length[b]) * 8;
        memcpy(tail[i] + padded - 8, &bits[i], 8); // little-endian, as MD5 counts
        left[i] = whole[i] + padded / 64;
        p[i] = whole[i] > 0 ? data[b] : tail[i];
        step[i] = 64;
        mask[i] = -1;
        const uint32_t initial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
        for (int j = 0; j < 4; ++j)
            words[j][i] = initial[j];
    }
    // The blocks all busy lanes run before one of them comes to its tail or its end; 0 when
    // none is busy.
    uint64_t run() const {
        uint64_t k = 0;
        for (int i = 0; i < L; ++i)
            if (left[i] != 0) {
                const uint64_t to = whole[i] != 0 ? whole[i] : left[i];
                k = k == 0 ? to : std::min(k, to);
            }
        return k;
    }
    // The next block of every busy lane.
    void forward() {
        for (int i = 0; i < L; ++i)
            p[i] += step[i];
    }
    // After a run of k blocks, its chaining words in words: a lane at its tail reads it next,
    // a lane at its end gives its digest and begins the next buffer.
    void after(uint64_t k) {
        for (int i = 0; i < L; ++i) {
            if (left[i] == 0)
                continue;
            left[i] -= k;
            if (whole[i] != 0 && (whole[i] -= k) == 0)
                p[i] = tail[i];
            if (left[i] != 0)
                continue;
            for (int j = 0; j < 4; ++j)
                memcpy(digest[buffer[i]] + 4 * j, &words[j][i], 4); // little-endian, as MD5 writes
            start(i);
        }
    }
    // When the next block of every busy lane is its last and padding alone (zeros and the same
    // bit count: buffers of one length with 56 to 63 bytes past their whole blocks), its words,
    // which then need no loading; else null.
    const uint32_t *same() {
        uint64_t first = UINT64_MAX;
        for (int i = 0; i < L; ++i) {
            if (left[i] == 0)
                continue;
            if (p[i] != tail[i] + 64 || (first != UINT64_MAX && bits[i] != first))
                return nullptr;
            first = bits[i];
        }
        padding[14] = static_cast<uint32_t>(first);
        padding[15] = static_cast<uint32_t>(first >> 32);
        return padding;
    }
};

// Up to 8V lanes in AVX2 vectors.
template <int V>
MD5_AVX2 void hash_group(const uint8_t *const *data, const size_t *length, uint8_t (*digest)[16],
                         size_t n) {
    lanes<8 * V> g(data, length, digest, n);
    for (uint64_t k; (k = g.run()) != 0; g.after(k)) {
        __m256i s[V][4];
        for (int v = 0; v < V; ++v)
            for (int j = 0; j < 4; ++j)
                s[v][j] = _mm256_load_si256(reinterpret_cast<const __m256i *>(g.words[j] + 8 * v));
        for (uint64_t b = 0; b < k; ++b, g.forward())
            compress<V>(s, g.p, g.mask, k == 1 ? g.same() : nullptr);
        for (int v = 0; v < V; ++v)
            for (int j = 0; j < 4; ++j)
                _mm256_store_si256(reinterpret_cast<__m256i *>(g.words[j] + 8 * v), s[v][j]);
    }
}

// The same with the AVX-512 instructions, where each round function is one ternary logic
// instruction and the rotation one more, in vectors of sixteen lanes or, for eight buffers or
// fewer, of eight: a step's chain is then four operations long, and a few lanes run at the speed
// of that chain without the wider vectors' cost per block.
#define MD5_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx2")))

// The operations of a step on either width.
struct eight_lanes {
    using vec = __m256i;
    static constexpr int lanes = 8;
    MD5_AVX512 static __m256i add(__m256i x, __m256i y) { return _mm256_add_epi32(x, y); }
    MD5_AVX512 static __m256i splat(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    template <int T> MD5_AVX512 static __m256i ternary(__m256i b, __m256i c, __m256i d) {
        return _mm256_ternarylogic_epi32(b, c, d, T);
    }
    template <int S> MD5_AVX512 static __m256i rol(__m256i x) {
        return _mm256_maskz_rol_epi32(0xFF, x, S);
    }
    // Words 0..15 of the blocks of lanes p[0..7].
    MD5_AVX512 static void load(const uint8_t *const *p, __m256i *w) {
        transpose(p, 0, w);
        transpose(p, 1, w + 8);
    }
    // before + s where the lane's mask element is set, else before.
    MD5_AVX512 static __m256i add_where(__m256i before, const int32_t *mask, __m256i s) {
        const __mmask8 m = _mm256_cmpneq_epi32_mask(
            _mm256_load_si256(reinterpret_cast<const __m256i *>(mask)), _mm256_setzero_si256());
        return _mm256_mask_add_epi32(before, m, s, before);
    }
    MD5_AVX512 static void store(uint32_t *to, __m256i x) {
        _mm256_store_si256(reinterpret_cast<__m256i *>(to), x);
    }
    MD5_AVX512 static __m256i load_words(const uint32_t *from) {
        return _mm256_load_si256(reinterpret_cast<const __m256i *>(from));
    }
};

struct sixteen_lanes {
    using vec = __m512i;
    static constexpr int lanes = 16;
    MD5_AVX512 static __m512i add(__m512i x, __m512i y) { return _mm512_add_epi32(x, y); }
    MD5_AVX512 static __m512i splat(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
    template <int T> MD5_AVX512 static __m512i ternary(__m512i b, __m512i c, __m512i d) {
        return _mm512_ternarylogic_epi32(b, c, d, T);
    }
    template <int S> MD5_AVX512 static __m512i rol(__m512i x) {
        return _mm512_maskz_rol_epi32(0xFFFF, x, S);
    }
    MD5_AVX512 static void load(const uint8_t *const *p, __m512i *w) {
        __m256i low[8], high[8];
        for (int h = 0; h < 2; ++h) {
            transpose(p, h, low);
            transpose(p + 8, h, high);
            for (int j = 0; j < 8; ++j)
                w[8 * h + j] = _mm512_maskz_inserti64x4(
                    0xFF, _mm512_maskz_inserti64x4(0xFF, _mm512_setzero_si512(), low[j], 0),
                    high[j], 1);
        }
    }
    MD5_AVX512 static __m512i add_where(__m512i before, const int32_t *mask, __m512i s) {
        const __mmask16 m =
            _mm512_cmpneq_epi32_mask(_mm512_load_si512(mask), _mm512_setzero_si512());
        return _mm512_mask_add_epi32(before, m, s, before);
    }
    MD5_AVX512 static void store(uint32_t *to, __m512i x) { _mm512_store_si512(to, x); }
    MD5_AVX512 static __m512i load_words(const uint32_t *from) { return _mm512_load_si512(from); }
};

template <typename ops, int I, int V, typename W = typename ops::vec>
MD5_AVX512 inline void step_wide(W (&s)[V][4], const W (&w)[16][V]) {
    constexpr int a = (4 - I % 4) % 4, b = (a + 1) % 4, c = (a + 2) % 4, d = (a + 3) % 4;
    // Truth tables over (b, c, d): F = b ? c : d, G = d ? b : c, H = b ^ c ^ d, I = c ^ (b | ~d).
    constexpr int table = I < 16 ? 0xCA : I < 32 ? 0xE4 : I < 48 ? 0x96 : 0x39;
    const W k = ops::splat(STEP_CONSTANT[I]);
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
        W sum = ops::add(s[v][a], ops::add(w[STEP_WORD[I]][v], k));
        sum = ops::add(sum, ops::template ternary<table>(s[v][b], s[v][c], s[v][d]));
        s[v][a] = ops::add(ops::template rol<STEP_ROTATION[(I / 16) * 4 + I % 4]>(sum), s[v][b]);
    }
}

template <typename ops, int V, typename W, int... I>
MD5_AVX512 inline void steps_wide(W (&s)[V][4], const W (&w)[16][V],
                                  std::integer_sequence<int, I...>) {
    (step_wide<ops, I, V>(s, w), ...);
}

template <typename ops, int V, typename W = typename ops::vec>
MD5_AVX512 void compress_wide(W (&s)[V][4], const uint8_t *const *p, const int32_t *mask,
                              const uint32_t *same) {
    W w[16][V];
    for (int v = 0; v < V && same != nullptr; ++v)
        for (int j = 0; j < 16; ++j)
            w[j][v] = ops::splat(same[j]);
    for (int v = 0; v < V && same == nullptr; ++v) {
        W words[16];
        ops::load(p + ops::lanes * v, words);
        for (int j = 0; j < 16; ++j)
            w[j][v] = words[j];
    }
    W before[V][4];
    for (int v = 0; v < V; ++v)
        for (int j = 0; j < 4; ++j)
            before[v][j] = s[v][j];
    steps_wide<ops, V>(s, w, std::make_integer_sequence<int, 64>());
    for (int v = 0; v < V; ++v)
        for (int j = 0; j < 4; ++j)
            s[v][j] = ops::add_where(before[v][j], mask + ops::lanes * v, s[v][j]);
}

template <typename ops, int V>
MD5_AVX512 void hash_group_wide(const uint8_t *const *data, const size_t *length,
                                uint8_t (*digest)[16], size_t n) {
    lanes<ops::lanes * V, wide_tail> g(data, length, digest, n);
    for (uint64_t k; (k = g.run()) != 0; g.after(k)) {
        typename ops::vec s[V][4];
        for (int v = 0; v < V; ++v)
            for (int j = 0; j < 4; ++j)
                s[v][j] = ops::load_words(g.words[j] + ops::lanes * v);
        for (uint64_t b = 0; b < k; ++b, g.forward())
            compress_wide<ops, V>(s, g.p, g.mask, k == 1 ? g.same() : nullptr);
        for (int v = 0; v < V; ++v)
            for (int j = 0; j < 4; ++j)
                ops::store(g.words[j] + ops::lanes * v, s[v][j]);
    }
}

bool wide() {
    static const bool have =
        __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
        __builtin_cpu_supports("avx512vl") != 0 && __builtin_cpu_supports("avx2") != 0;
    return have;
}

} // namespace

bool korvane_md5_many_vectorised() {
    return korvane_md5_many_widest() != korvane_md5_path::one_by_one;
}

korvane_md5_path korvane_md5_many_widest() {
    static const korvane_md5_path widest = wide() ? korvane_md5_path::avx512
                                           : __builtin_cpu_supports("avx2") != 0
                                               ? korvane_md5_path::avx2
                                               : korvane_md5_path::one_by_one;
    return widest;
}

void korvane_md5_many(const uint8_t *const *data, const size_t *length, uint8_t (*digest)[16],
                      size_t n) {
    korvane_md5_many_on(korvane_md5_many_widest(), data, length, digest, n);
}

void korvane_md5_many_on(korvane_md5_path path, const uint8_t *const *data, const size_t *length,
                         uint8_t (*digest)[16], size_t n) {
    path = std::min(path, korvane_md5_many_widest());
    if (path == korvane_md5_path::one_by_one) {
        for (size_t i = 0; i < n; ++i) {
            korvane_md5_ctx ctx;
            korvane_md5_init(&ctx);
            korvane_md5_update(&ctx, data[i], length[i]);
            korvane_md5_final(&ctx, digest[i]);
        }
        return;
    }
    // With AVX-512, seventeen or more buffers run in two vectors of sixteen lanes, nine or more
    // in one, fewer in one of eight; with AVX2, in up to three vectors of eight. A lane whose
    // buffer ends takes the next one.
    const bool sixteen = path == korvane_md5_path::avx512;
    if (sixteen && n > 16)
        hash_group_wide<sixteen_lanes, 2>(data, length, digest, n);
    else if (sixteen && n > 8)
        hash_group_wide<sixteen_lanes, 1>(data, length, digest, n);
    else if (sixteen)
        hash_group_wide<eight_lanes, 1>(data, length, digest, n);
    else if (n > 16)
        hash_group<3>(data, length, digest, n);
    else if (n > 8)
        hash_group<2>(data, length, digest, n);
    else
        hash_group<1>(data, length, digest, n);
}
