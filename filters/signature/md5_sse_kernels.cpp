// The multi-lane MD5 kernels on SSE2: one to three groups of four lanes, each lane one element
// of the vectors, and for five and nine lanes one more lane in plain 32-bit steps inside the
// same block loop. The groups' steps are interleaved, so that the vector units always have
// independent work while one step waits for the result of the step before.
#include "filters/signature/md5_sse.h"

#include <cstring>

namespace {

// Read in place of an absent lane's blocks; its results are dropped.
alignas(16) const uint8_t zero_block[64] = {};

// SSE2 has no rotate instruction, so the bits that the left shift drops come back through a right
// shift and the two halves are joined by OR. Elements never mix, which keeps the lanes
// independent.
inline __m128i rotl(__m128i x, int s) {
    return _mm_or_si128(_mm_slli_epi32(x, s), _mm_srli_epi32(x, 32 - s));
}
// s must lie in 1 to 31, because a shift of a 32-bit value by 32 is undefined. The steps below use
// counts from 4 to 23.
inline uint32_t rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// The four round functions in the forms with the fewest operations (F and G as selects).
inline __m128i vf(__m128i x, __m128i y, __m128i z) {
    // Where a bit of x is 1, y ^ z ^ z leaves y; where it is 0, z passes through. That is (x & y)
    // | (~x & z) with three operations instead of four.
    return _mm_xor_si128(z, _mm_and_si128(x, _mm_xor_si128(y, z)));
}
// The same select with z as the mask: x where z is 1, y where z is 0.
inline __m128i vg(__m128i x, __m128i y, __m128i z) {
    return _mm_xor_si128(y, _mm_and_si128(z, _mm_xor_si128(x, y)));
}
inline __m128i vh(__m128i x, __m128i y, __m128i z) {
    return _mm_xor_si128(_mm_xor_si128(x, y), z);
}
// SSE2 has no vector NOT, so z is inverted by XOR with all ones.
inline __m128i vi(__m128i x, __m128i y, __m128i z) {
    return _mm_xor_si128(y, _mm_or_si128(x, _mm_xor_si128(z, _mm_set1_epi32(-1))));
}
// The scalar forms must compute the same functions as vf to vi, since the step macro takes one of
// each as a pair and the last lane of five or nine depends on them.
inline uint32_t sf(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
inline uint32_t sg(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (z & (x ^ y));
}
inline uint32_t sh(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t si(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}

// The copy through memcpy allows any alignment of p.
inline uint32_t load_le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4); // x86 is little-endian, as MD5's words are
    return v;
}

// Lane counts whose last lane runs in plain 32-bit steps.
constexpr bool has_scalar_lane(uint32_t n) {
    // With 5 or 9 lanes, rounding up to whole groups would add a vector group with a single lane
    // in use. The plain steps take that lane instead, so 5 runs as 4 + 1 and 9 as 8 + 1.
    return n == 5 || n == 9;
}

// Splits N lanes into vector groups and an optional scalar lane. N = 7 gives no scalar lane and (7
// + 3) / 4 = 2 groups with one absent lane; N = 9 gives one scalar lane, 8 vector lanes and (8 +
// 3) / 4 = 2 full groups.
template <uint32_t N> struct shape {
    static constexpr uint32_t scalar = has_scalar_lane(N) ? 1 : 0;
    static constexpr uint32_t vector_lanes = N - scalar;
    static constexpr uint32_t groups = (vector_lanes + 3) / 4;
};

// One MD5 step on every group, and on the scalar lane when there is one.
#define MD5_VSTEP(fv, fs, a, b, c, d, k, t, rot)                                                   \
    do {                                                                                           \
        const __m128i kt = _mm_set1_epi32(static_cast<int>(t));                                    \
        _Pragma("GCC unroll 3") for (uint32_t g = 0; g < G; ++g) {                                 \
            a[g] = _mm_add_epi32(a[g],                                                             \
                                 _mm_add_epi32(fv(b[g], c[g], d[g]), _mm_add_epi32(w[k][g], kt))); \
            a[g] = _mm_add_epi32(rotl(a[g], rot), b[g]);                                           \
        }                                                                                          \
        if constexpr (S) {                                                                         \
            s##a += fs(s##b, s##c, s##d) + x[k] + static_cast<uint32_t>(t);                        \
            s##a = rotl(s##a, rot) + s##b;                                                         \
        }                                                                                          \
    } while (0)

// Loads the chaining words into registers once, keeps them there over all blocks and writes them
// back at the end. Every data[i] with i < N must have blocks * 64 readable bytes. With blocks at 0
// the states are written back unchanged. The caller's data pointers are only copied, never
// advanced.
template <uint32_t N>
void kernel(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks) {
    constexpr uint32_t G = shape<N>::groups;
    constexpr uint32_t L = shape<N>::vector_lanes;
    constexpr bool S = shape<N>::scalar != 0;

    const uint8_t *p[4 * G];
    size_t stride[4 * G];
    // Absent lanes get the zero block with stride 0, so the loads need no test for them and read
    // the same 64 bytes for each block. In kernel<6>, with two groups, these are entries 6 and 7.
    for (uint32_t i = 0; i < 4 * G; ++i) {
        p[i] = i < L ? data[i] : zero_block;
        stride[i] = i < L ? 64 : 0;
    }
    __m128i area[4 * G];
    // Passes L and not N, so the scalar lane stays out of the vectors. As G is L / 4 rounded up,
    // the call fills every entry of area.
    md5_sse_gather_states(area, L, states);
    __m128i a[G], b[G], c[G], d[G];
    for (uint32_t g = 0; g < G; ++g) {
        a[g] = area[4 * g];
        b[g] = area[4 * g + 1];
        c[g] = area[4 * g + 2];
        d[g] = area[4 * g + 3];
    }
    // The scalar lane is the last one, index L. Without one the pointer stays null, and each use
    // of it sits behind if constexpr (S).
    const uint8_t *sp = S ? data[L] : nullptr;
    uint32_t sa = 0, sb = 0, sc = 0, sd = 0;
    if constexpr (S) {
        sa = states[L][0];
        sb = states[L][1];
        sc = states[L][2];
        sd = states[L][3];
    }

    for (; blocks > 0; --blocks) {
        // Message vector k holds word k of each lane's block: four 16-byte loads per group,
        // transposed.
        __m128i w[16][G];
        for (uint32_t g = 0; g < G; ++g) {
            // Pass q covers bytes 16q to 16q + 15 of the block, which are words 4q to 4q + 3; q =
            // 2 yields words 8 to 11. The loads are the unaligned kind because message addresses
            // may have any alignment.
            for (uint32_t q = 0; q < 4; ++q) {
                const __m128i r0 =
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(p[4 * g] + 16 * q));
                const __m128i r1 =
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(p[4 * g + 1] + 16 * q));
                const __m128i r2 =
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(p[4 * g + 2] + 16 * q));
                const __m128i r3 =
                    _mm_loadu_si128(reinterpret_cast<const __m128i *>(p[4 * g + 3] + 16 * q));
                // Transposes four rows of four words. t0 is r0[0], r1[0], r0[1], r1[1] and t1 the
                // same from r2 and r3, so their low halves joined give word 4q of lanes 0 to 3 in
                // order, and their high halves word 4q + 1. t2 and t3 do this for the last two
                // words.
                const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
                const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
                const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
                const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
                w[4 * q][g] = _mm_unpacklo_epi64(t0, t1);
                w[4 * q + 1][g] = _mm_unpackhi_epi64(t0, t1);
                w[4 * q + 2][g] = _mm_unpacklo_epi64(t2, t3);
                w[4 * q + 3][g] = _mm_unpackhi_epi64(t2, t3);
            }
        }
        // Declared in every instantiation because the step macro names it; it is filled and read
        // only with a scalar lane.
        uint32_t x[16] = {};
        if constexpr (S) {
            for (int k = 0; k < 16; ++k)
                x[k] = load_le32(sp + 4 * k);
        }
        // Keeps the chaining values from before the block, since the steps overwrite a to d and
        // the sums after the last round need them.
        __m128i aa[G], bb[G], cc[G], dd[G];
        for (uint32_t g = 0; g < G; ++g) {
            aa[g] = a[g];
            bb[g] = b[g];
            cc[g] = c[g];
            dd[g] = d[g];
        }
        const uint32_t saa = sa, sbb = sb, scc = sc, sdd = sd;

        // A step changes only its first argument. The names rotate (a, d, c, b) instead of the
        // values, so after four steps each word is back in its role without moves. The macro
        // pastes an s before each name to reach sa to sd, so the vector and scalar variables must
        // keep matching names. Round one takes the message words in order.
        MD5_VSTEP(vf, sf, a, b, c, d, 0, 0xd76aa478, 7);
        MD5_VSTEP(vf, sf, d, a, b, c, 1, 0xe8c7b756, 12);
        MD5_VSTEP(vf, sf, c, d, a, b, 2, 0x242070db, 17);
        MD5_VSTEP(vf, sf, b, c, d, a, 3, 0xc1bdceee, 22);
        MD5_VSTEP(vf, sf, a, b, c, d, 4, 0xf57c0faf, 7);
        MD5_VSTEP(vf, sf, d, a, b, c, 5, 0x4787c62a, 12);
        MD5_VSTEP(vf, sf, c, d, a, b, 6, 0xa8304613, 17);
        MD5_VSTEP(vf, sf, b, c, d, a, 7, 0xfd469501, 22);
        MD5_VSTEP(vf, sf, a, b, c, d, 8, 0x698098d8, 7);
        MD5_VSTEP(vf, sf, d, a, b, c, 9, 0x8b44f7af, 12);
        MD5_VSTEP(vf, sf, c, d, a, b, 10, 0xffff5bb1, 17);
        MD5_VSTEP(vf, sf, b, c, d, a, 11, 0x895cd7be, 22);
        MD5_VSTEP(vf, sf, a, b, c, d, 12, 0x6b901122, 7);
        MD5_VSTEP(vf, sf, d, a, b, c, 13, 0xfd987193, 12);
        MD5_VSTEP(vf, sf, c, d, a, b, 14, 0xa679438e, 17);
        MD5_VSTEP(vf, sf, b, c, d, a, 15, 0x49b40821, 22);

        // Round two starts at word 1 and goes on by 5 modulo 16: 1, 6, 11, 0, 5 and so on. The
        // word index, constant and rotation of a line belong together, and a wrong one changes
        // every digest.
        MD5_VSTEP(vg, sg, a, b, c, d, 1, 0xf61e2562, 5);
        MD5_VSTEP(vg, sg, d, a, b, c, 6, 0xc040b340, 9);
        MD5_VSTEP(vg, sg, c, d, a, b, 11, 0x265e5a51, 14);
        MD5_VSTEP(vg, sg, b, c, d, a, 0, 0xe9b6c7aa, 20);
        MD5_VSTEP(vg, sg, a, b, c, d, 5, 0xd62f105d, 5);
        MD5_VSTEP(vg, sg, d, a, b, c, 10, 0x02441453, 9);
        MD5_VSTEP(vg, sg, c, d, a, b, 15, 0xd8a1e681, 14);
        MD5_VSTEP(vg, sg, b, c, d, a, 4, 0xe7d3fbc8, 20);
        MD5_VSTEP(vg, sg, a, b, c, d, 9, 0x21e1cde6, 5);
        MD5_VSTEP(vg, sg, d, a, b, c, 14, 0xc33707d6, 9);
        MD5_VSTEP(vg, sg, c, d, a, b, 3, 0xf4d50d87, 14);
        MD5_VSTEP(vg, sg, b, c, d, a, 8, 0x455a14ed, 20);
        MD5_VSTEP(vg, sg, a, b, c, d, 13, 0xa9e3e905, 5);
        MD5_VSTEP(vg, sg, d, a, b, c, 2, 0xfcefa3f8, 9);
        MD5_VSTEP(vg, sg, c, d, a, b, 7, 0x676f02d9, 14);
        MD5_VSTEP(vg, sg, b, c, d, a, 12, 0x8d2a4c8a, 20);

        // Round three starts at word 5 and goes on by 3 modulo 16: 5, 8, 11, 14, 1.
        MD5_VSTEP(vh, sh, a, b, c, d, 5, 0xfffa3942, 4);
        MD5_VSTEP(vh, sh, d, a, b, c, 8, 0x8771f681, 11);
        MD5_VSTEP(vh, sh, c, d, a, b, 11, 0x6d9d6122, 16);
        MD5_VSTEP(vh, sh, b, c, d, a, 14, 0xfde5380c, 23);
        MD5_VSTEP(vh, sh, a, b, c, d, 1, 0xa4beea44, 4);
        MD5_VSTEP(vh, sh, d, a, b, c, 4, 0x4bdecfa9, 11);
        MD5_VSTEP(vh, sh, c, d, a, b, 7, 0xf6bb4b60, 16);
        MD5_VSTEP(vh, sh, b, c, d, a, 10, 0xbebfbc70, 23);
        MD5_VSTEP(vh, sh, a, b, c, d, 13, 0x289b7ec6, 4);
        MD5_VSTEP(vh, sh, d, a, b, c, 0, 0xeaa127fa, 11);
        MD5_VSTEP(vh, sh, c, d, a, b, 3, 0xd4ef3085, 16);
        MD5_VSTEP(vh, sh, b, c, d, a, 6, 0x04881d05, 23);
        MD5_VSTEP(vh, sh, a, b, c, d, 9, 0xd9d4d039, 4);
        MD5_VSTEP(vh, sh, d, a, b, c, 12, 0xe6db99e5, 11);
        MD5_VSTEP(vh, sh, c, d, a, b, 15, 0x1fa27cf8, 16);
        MD5_VSTEP(vh, sh, b, c, d, a, 2, 0xc4ac5665, 23);

        // Round four starts at word 0 and goes on by 7 modulo 16: 0, 7, 14, 5, 12.
        MD5_VSTEP(vi, si, a, b, c, d, 0, 0xf4292244, 6);
        MD5_VSTEP(vi, si, d, a, b, c, 7, 0x432aff97, 10);
        MD5_VSTEP(vi, si, c, d, a, b, 14, 0xab9423a7, 15);
        MD5_VSTEP(vi, si, b, c, d, a, 5, 0xfc93a039, 21);
        MD5_VSTEP(vi, si, a, b, c, d, 12, 0x655b59c3, 6);
        MD5_VSTEP(vi, si, d, a, b, c, 3, 0x8f0ccc92, 10);
        MD5_VSTEP(vi, si, c, d, a, b, 10, 0xffeff47d, 15);
        MD5_VSTEP(vi, si, b, c, d, a, 1, 0x85845dd1, 21);
        MD5_VSTEP(vi, si, a, b, c, d, 8, 0x6fa87e4f, 6);
        MD5_VSTEP(vi, si, d, a, b, c, 15, 0xfe2ce6e0, 10);
        MD5_VSTEP(vi, si, c, d, a, b, 6, 0xa3014314, 15);
        MD5_VSTEP(vi, si, b, c, d, a, 13, 0x4e0811a1, 21);
        MD5_VSTEP(vi, si, a, b, c, d, 4, 0xf7537e82, 6);
        MD5_VSTEP(vi, si, d, a, b, c, 11, 0xbd3af235, 10);
        MD5_VSTEP(vi, si, c, d, a, b, 2, 0x2ad7d2bb, 15);
        MD5_VSTEP(vi, si, b, c, d, a, 9, 0xeb86d391, 21);

        // The sum with the saved values, modulo 2^32 in each element, is the chaining input of the
        // next block or the final state.
        for (uint32_t g = 0; g < G; ++g) {
            a[g] = _mm_add_epi32(a[g], aa[g]);
            b[g] = _mm_add_epi32(b[g], bb[g]);
            c[g] = _mm_add_epi32(c[g], cc[g]);
            d[g] = _mm_add_epi32(d[g], dd[g]);
        }
        // Stride 0 holds absent lanes on the zero block; 64 would carry them past its end from the
        // second block on.
        for (uint32_t i = 0; i < 4 * G; ++i)
            p[i] += stride[i];
        if constexpr (S) {
            sa += saa;
            sb += sbb;
            sc += scc;
            sd += sdd;
            sp += 64;
        }
    }

    // Puts the registers back in the layout that gather produced, which scatter expects.
    for (uint32_t g = 0; g < G; ++g) {
        area[4 * g] = a[g];
        area[4 * g + 1] = b[g];
        area[4 * g + 2] = c[g];
        area[4 * g + 3] = d[g];
    }
    md5_sse_scatter_states(L, area, states);
    // The scalar lane was never part of area, so its four words are stored here.
    if constexpr (S) {
        states[L][0] = sa;
        states[L][1] = sb;
        states[L][2] = sc;
        states[L][3] = sd;
    }
}

#undef MD5_VSTEP

} // namespace

// Transposes from one array per lane to one vector per chaining word: word r of lane 4g + j goes
// to element j of area[4g + r]. Lane 6, for example, is group 1, element 2. area needs room for
// four vectors per started group of four lanes.
void md5_sse_gather_states(__m128i *area, uint32_t lanes, uint32_t *const *states) {
    for (uint32_t g = 0; 4 * g < lanes; ++g) {
        // Zeroed anew for each group, so that a partly filled last group has zeros in its absent
        // lanes and not words of the group before.
        alignas(16) uint32_t words[4][4] = {};
        for (uint32_t j = 0; j < 4 && 4 * g + j < lanes; ++j) {
            for (uint32_t r = 0; r < 4; ++r)
                words[r][j] = states[4 * g + j][r];
        }
        for (uint32_t r = 0; r < 4; ++r)
            area[4 * g + r] = _mm_load_si128(reinterpret_cast<const __m128i *>(words[r]));
    }
}

// The inverse of gather. It reads and writes states only below lanes, so the array needs no
// pointers for absent lanes, and their results end here.
void md5_sse_scatter_states(uint32_t lanes, const __m128i *area, uint32_t *const *states) {
    for (uint32_t g = 0; 4 * g < lanes; ++g) {
        alignas(16) uint32_t words[4][4];
        for (uint32_t r = 0; r < 4; ++r)
            _mm_store_si128(reinterpret_cast<__m128i *>(words[r]), area[4 * g + r]);
        for (uint32_t j = 0; j < 4 && 4 * g + j < lanes; ++j) {
            for (uint32_t r = 0; r < 4; ++r)
                states[4 * g + j][r] = words[r][j];
        }
    }
}

// The named functions give the kernel template, which is local to this file, external entry points
// that fit md5_sse_kernel_t. Two lanes run as one group with two absent lanes.
void md5_sse_lanes_2(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks) {
    kernel<2>(data, states, blocks);
}
void md5_sse_lanes_3(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks) {
    kernel<3>(data, states, blocks);
}
void md5_sse_lanes_4(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks) {
    kernel<4>(data, states, blocks);
}
// One vector group plus the scalar lane.
void md5_sse_lanes_5(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks) {
    kernel<5>(data, states, blocks);
}
// From here a second vector group is in use, with two of its lanes absent.
void md5_sse_lanes_6(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks) {
    kernel<6>(data, states, blocks);
}
void md5_sse_lanes_7(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks) {
    kernel<7>(data, states, blocks);
}
void md5_sse_lanes_8(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks) {
    kernel<8>(data, states, blocks);
}
// Two full groups plus the scalar lane, so nine lanes need no third group.
void md5_sse_lanes_9(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks) {
    kernel<9>(data, states, blocks);
}
// Three groups, with the last two lanes absent.
void md5_sse_lanes_10(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks) {
    kernel<10>(data, states, blocks);
}
void md5_sse_lanes_11(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks) {
    kernel<11>(data, states, blocks);
}
void md5_sse_lanes_12(const uint8_t *const *data, uint32_t *const *states, uint32_t blocks) {
    kernel<12>(data, states, blocks);
}
