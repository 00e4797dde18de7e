// Horspool tables and search, the needle trie and the key search over windows of the shortest
// needle. These loops run over every backup buffer: keep them free of work per byte that the
// tables can do once.
#include "utility/core/zr_keysearch.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Finds the earliest place in a buffer where one of a set of byte strings begins.
// zr_keysearch_create turns the needles into a trie, a shift table over their first m bytes (m
// being the shortest length), a bitmap of leading byte pairs and two byte sets. zr_keysearch_find
// uses the last three as filters, which may pass a wrong window start but must not reject a right
// one, and walks the trie at the starts that pass. For m from 2 to 11 it tests pairs, otherwise it
// skips by the shift table. A find changes nothing in the search.
inline uint32_t le16(uint16_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap16(v);
#else
    return v;
#endif
}

// Sets of bytes tested 32 at a time: byte b is in the set when bit (b >> 4) & 7 of
// low[b & 15] (b below 128) or of high[b & 15] (b from 128) is set.
struct byte_set {
    uint8_t low[32];
    uint8_t high[32];
    // 0x41 sets bit 4 of low[1], and 0xC3 sets bit 4 of high[3], as 0xC3 >> 4 is 12 and 12 & 7 is
    // 4.
    void add(uint8_t b) {
        uint8_t *table = b < 128 ? low : high;
        table[b & 15] |= uint8_t(1u << ((b >> 4) & 7));
        // The AVX2 shuffle looks up within each 16-byte lane, so both halves of a table must hold
        // the same 16 entries.
        table[16 + (b & 15)] = table[b & 15];
    }
};

#if defined(__x86_64__)
// Compiles single functions for AVX2 while the rest still runs on other x86-64 processors; call
// them only after has_avx2 returned true.
#define ZR_KEYSEARCH_AVX2 __attribute__((target("avx2")))

// Gives 0xFF for a byte outside the set and 0 for a member, the reverse of what the name suggests.
ZR_KEYSEARCH_AVX2 __m256i members(const byte_set &set, __m256i v) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(set.low));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(set.high));
    const __m256i bits = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                          2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
    // A shuffle gives 0 where the index byte has its top bit set: each table answers its half.
    const __m256i top = _mm256_set1_epi8(-128);
    const __m256i rows = _mm256_or_si256(_mm256_shuffle_epi8(low, v),
                                         _mm256_shuffle_epi8(high, _mm256_xor_si256(v, top)));
    // The shift works on 16-bit units and drags in bits of the neighbouring byte; the mask with 7
    // removes them and the byte's own top bit, so 0xC3 picks column 4, the value 16.
    const __m256i column =
        _mm256_shuffle_epi8(bits, _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(7)));
    return _mm256_cmpeq_epi8(_mm256_and_si256(rows, column), _mm256_setzero_si256());
}

// Bit i set when window start p + i has its first byte among the needles' first bytes and its
// second among their second bytes: every start the pair bitmap would pass, and a few more.
ZR_KEYSEARCH_AVX2 uint32_t rough_candidates(const zr_keysearch_t *search, const uint8_t *at) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
    // Reads up to at[32], 33 bytes in all with the load above, which the caller must keep inside
    // the buffer.
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at + 1));
    const auto *sets = reinterpret_cast<const byte_set *>(search->byte_sets);
    const __m256i outside =
        _mm256_or_si256(members(sets[0], first), members(sets[1], second));
    // outside marks the starts where either byte fails, so its complement keeps those where both
    // pass. With needles "ab" and "cd" the text "ad" passes too, and the pair bitmap then rejects
    // it.
    return ~static_cast<uint32_t>(_mm256_movemask_epi8(outside));
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") != 0;
    return yes;
}
#endif

} // namespace

// Without a reset the entries are only lowered, so calls for several needles leave the smallest
// shift for each byte. For "abcab" after a reset, a and b end at 1, c at 2 and the other bytes at
// 5.
void zr_keysearch_shift_table(uint32_t table[256], const uint8_t *bytes, uint32_t length,
                              bool reset) {
    if (reset) {
        uint32_t initial = length != 0 ? length : 1;
        for (int i = 0; i < 256; ++i)
            table[i] = initial;
    }
    for (uint32_t i = 0; i < length; ++i) {
        // The last byte gets 1 and not 0, as a search that stops at it without a match must still
        // move on.
        uint32_t shift = i + 1 < length ? length - 1 - i : 1;
        if (shift < table[bytes[i]])
            table[bytes[i]] = shift;
    }
}

// Needs a length of at least 1 and a table made from this needle. With "ab" in "xxab" and limit 4,
// j starts at 1, the x there shifts it by 2, and at j = 3 the b matches, so the backward compare
// confirms position 2.
int zr_keysearch_horspool_find(const uint8_t *needle, uint32_t length, const uint32_t table[256],
                               const uint8_t *base, uint32_t start, uint32_t limit,
                               uint32_t *position) {
    const uint8_t last = needle[length - 1];
    // j is the window's last byte; 64 bits so that no shift can wrap it.
    uint64_t j = uint64_t{start} + length - 1;
    while (j < limit) {
        const uint8_t c = base[j];
        if (c == last) {
            const uint8_t *window = base + (j + 1 - length);
            uint32_t i = length - 1;
            while (i > 0 && window[i - 1] == needle[i - 1])
                --i;
            if (i == 0) {
                *position = static_cast<uint32_t>(j + 1 - length);
                return 1;
            }
        }
        j += table[c];
    }
    return 0;
}

zr_keysearch_trie_t *zr_keysearch_trie_build(const zr_block_t *needles, uint32_t count) {
    uint64_t bound = 1;
    for (uint32_t n = 0; n < count; ++n)
        bound += needles[n].length;
    const uint64_t state_bytes = 256 * sizeof(int32_t);
    // The allocation size is cast to 32 bits and a state takes 1024 bytes, so 4194303 states are
    // the most that fit. Beyond that the trie gets a root only and finds nothing.
    if (bound * state_bytes > UINT32_MAX) {
        ZR_ASSERT_FAIL("Needles too long for a trie.");
        bound = 1;
        count = 0;
    }
    auto *trie = static_cast<zr_keysearch_trie_t *>(zr_mem_alloc(sizeof(zr_keysearch_trie_t)));
    trie->needle_count = count;
    trie->transitions =
        static_cast<int32_t *>(zr_mem_alloc(static_cast<uint32_t>(bound * state_bytes)));
    memset(trie->transitions, 0xFF, static_cast<size_t>(bound * state_bytes));
    auto *ends = static_cast<uint32_t *>(zr_mem_alloc(count * sizeof(uint32_t) + 4));
    uint32_t states = 1;
    for (uint32_t n = 0; n < count; ++n) {
        uint32_t state = 0;
        for (uint32_t i = 0; i < needles[n].length; ++i) {
            // The table has room for bound states from the start and does not move during this
            // loop, so the reference stays valid.
            int32_t &next = trie->transitions[state * 256 + needles[n].address[i]];
            if (next < 0)
                next = static_cast<int32_t>(states++);
            state = static_cast<uint32_t>(next);
        }
        ends[n] = state;
    }
    trie->state_count = states;
    if (states < bound)
        zr_mem_realloc(reinterpret_cast<void **>(&trie->transitions),
                       static_cast<uint32_t>(states * state_bytes));

    // Needle lists, laid out state by state: a count, then the indexes in needle order.
    trie->list_offset = static_cast<uint32_t *>(zr_mem_alloc(states * sizeof(uint32_t)));
    trie->lowest = static_cast<uint32_t *>(zr_mem_alloc(states * sizeof(uint32_t)));
    // One count word for each state and one index for each needle. "abc" and "abd" share a prefix
    // and make 5 states, with offsets 0, 1, 2, 3 and 5, so 7 words are used.
    trie->lists = static_cast<uint32_t *>(zr_mem_alloc((states + count) * sizeof(uint32_t)));
    auto *sizes = static_cast<uint32_t *>(zr_mem_alloc(states * sizeof(uint32_t)));
    memset(sizes, 0, states * sizeof(uint32_t));
    for (uint32_t n = 0; n < count; ++n)
        sizes[ends[n]] += 1;
    uint32_t offset = 0;
    for (uint32_t s = 0; s < states; ++s) {
        trie->list_offset[s] = offset;
        trie->lists[offset] = 0;
        trie->lowest[s] = ZR_KEYSEARCH_NONE;
        offset += 1 + sizes[s];
    }
    // list[0] serves as the fill position and ends as the count. Needles come in rising order, so
    // the first to reach a state is its lowest, and equal needles share one list.
    for (uint32_t n = 0; n < count; ++n) {
        uint32_t *list = trie->lists + trie->list_offset[ends[n]];
        list[1 + list[0]] = n;
        list[0] += 1;
        if (trie->lowest[ends[n]] == ZR_KEYSEARCH_NONE)
            trie->lowest[ends[n]] = n;
    }
    zr_mem_free(sizes);
    zr_mem_free(ends);
    return trie;
}

void zr_keysearch_trie_destroy(zr_keysearch_trie_t *trie) {
    if (trie == nullptr)
        return;
    zr_mem_free(trie->transitions);
    zr_mem_free(trie->list_offset);
    zr_mem_free(trie->lists);
    zr_mem_free(trie->lowest);
    zr_mem_free(trie);
}

// *indexes points into the trie and is valid until the trie is destroyed. With a result of 0 it
// must not be read, as what follows belongs to another state or lies past the end.
uint32_t zr_keysearch_trie_list(const zr_keysearch_trie_t *trie, uint32_t state,
                                const uint32_t **indexes) {
    const uint32_t *list = trie->lists + trie->list_offset[state];
    *indexes = list + 1;
    return list[0];
}

// The walk goes on after a hit because a longer needle may have a lower index: with "abc" as 0 and
// "ab" as 1, the text "abc" gives 0 and "abd" gives 1. The root's own entry is not looked at, so
// an empty needle never matches.
uint32_t zr_keysearch_trie_find(const zr_keysearch_trie_t *trie, const uint8_t *base,
                                uint32_t position, uint32_t end) {
    const int32_t *transitions = trie->transitions;
    const uint32_t *lowest = trie->lowest;
    uint32_t best = ZR_KEYSEARCH_NONE;
    uint32_t state = 0;
    for (uint32_t p = position; p < end; ++p) {
        int32_t next = transitions[state * 256 + base[p]];
        if (next < 0)
            break;
        state = static_cast<uint32_t>(next);
        if (lowest[state] < best)
            best = lowest[state];
    }
    return best;
}

zr_keysearch_t *zr_keysearch_create(const zr_block_t *needles, uint32_t count) {
    auto *search = static_cast<zr_keysearch_t *>(zr_mem_alloc(sizeof(zr_keysearch_t)));
    search->trie = zr_keysearch_trie_build(needles, count);
    uint32_t m = 0;
    for (uint32_t n = 0; n < count; ++n)
        if (needles[n].length != 0 && (m == 0 || needles[n].length < m))
            m = needles[n].length;
    search->minimum = m;
    // pairs and byte_sets stay unset on this path, which works because zr_keysearch_find returns
    // on a zero minimum before it reads them.
    if (m == 0) {
        ZR_ASSERT_FAIL("The minimum trie needle length must not be zero.");
        for (uint32_t &entry : search->shift)
            entry = 1;
        return search;
    }
    memset(search->pairs, 0, sizeof search->pairs);
    static_assert(sizeof search->byte_sets == 2 * sizeof(byte_set), "two byte sets");
    auto *sets = reinterpret_cast<byte_set *>(search->byte_sets);
    memset(sets, 0, sizeof search->byte_sets);
    // A one-byte needle has no pair, but it makes m 1, and then the find does not use the pairs.
    for (uint32_t n = 0; n < count; ++n)
        if (needles[n].length >= 2) {
            // "ab" gives 0x6261, so bit 33 of pairs[393] is set.
            uint32_t pair = needles[n].address[0] | uint32_t{needles[n].address[1]} << 8;
            search->pairs[pair >> 6] |= uint64_t{1} << (pair & 63);
            sets[0].add(needles[n].address[0]);
            sets[1].add(needles[n].address[1]);
        }
    for (uint32_t &entry : search->shift)
        entry = m;
    // Only the first m bytes count, as a skip must not pass the start of any needle. For "abcd"
    // and "xyz", a and x get 2, b, c, y and z get 1, and d keeps 3.
    for (uint32_t n = 0; n < count; ++n)
        if (needles[n].length != 0)
            zr_keysearch_shift_table(search->shift, needles[n].address, m, false);
    return search;
}

void zr_keysearch_destroy(zr_keysearch_t *search) {
    if (search == nullptr)
        return;
    zr_keysearch_trie_destroy(search->trie);
    zr_mem_free(search);
}

int zr_keysearch_find(const zr_keysearch_t *search, const uint8_t *base, uint32_t end,
                      uint32_t start, uint32_t *position, uint32_t *index) {
    if (reinterpret_cast<uintptr_t>(base) + end < reinterpret_cast<uintptr_t>(base)) {
        ZR_ASSERT_FAIL("Invalid haystack length.");
        return 0;
    }
    const uint32_t m = search->minimum;
    if (m == 0 || end < start || end - start < m)
        return 0;
    const int32_t *root = search->trie->transitions;
    const uint32_t *shift = search->shift;
    const uint32_t last_window = end - m;
    uint32_t p = start;
    if (m >= 2 && m < ZR_KEYSEARCH_SKIP_FROM) {
        const uint64_t *pairs = search->pairs;
        auto candidate = [&](uint32_t q) {
            // The two bytes as one little-endian load: byte 0 low, as the bitmap is indexed.
            uint16_t two;
            memcpy(&two, base + q, 2);
            uint32_t pair = le16(two);
            return (pairs[pair >> 6] >> (pair & 63)) & 1;
        };
        auto confirmed = [&](uint32_t q) {
            if (candidate(q) == 0)
                return false;
            uint32_t found = zr_keysearch_trie_find(search->trie, base, q, end);
            if (found == ZR_KEYSEARCH_NONE)
                return false;
            *position = q;
            *index = found;
            return true;
        };
#if defined(__x86_64__)
        // Thirty-two window starts at a time by their first and second bytes; the few that
        // pass are tested as below, in order.
        if (has_avx2()) {
            // 32 is added only when at least 32 starts remain, so the unsigned difference cannot
            // wrap. The last byte the vectors read, p + 32, is at most last_window and so below
            // end.
            while (last_window - p >= 32) {
                // The lowest set bit is taken first and then cleared, so starts are tried in
                // rising order and the first one confirmed is the earliest.
                for (uint32_t bits = rough_candidates(search, base + p); bits != 0;
                     bits &= bits - 1)
                    if (confirmed(p + static_cast<uint32_t>(__builtin_ctz(bits))))
                        return 1;
                p += 32;
            }
        }
#endif
        // Eight window starts at a time, with one branch while none is a candidate.
        while (last_window - p >= 8) {
            uint64_t any = candidate(p) | candidate(p + 1) | candidate(p + 2) | candidate(p + 3) |
                           candidate(p + 4) | candidate(p + 5) | candidate(p + 6) |
                           candidate(p + 7);
            if (any != 0) {
                for (uint32_t q = p; q < p + 8; ++q) {
                    if (candidate(q) == 0)
                        continue;
                    uint32_t found = zr_keysearch_trie_find(search->trie, base, q, end);
                    if (found != ZR_KEYSEARCH_NONE) {
                        *position = q;
                        *index = found;
                        return 1;
                    }
                }
            }
            p += 8;
        }
        for (; p <= last_window; ++p) {
            if (candidate(p) == 0)
                continue;
            uint32_t found = zr_keysearch_trie_find(search->trie, base, p, end);
            if (found != ZR_KEYSEARCH_NONE) {
                *position = p;
                *index = found;
                return 1;
            }
        }
        return 0;
    }
    while (p <= last_window) {
        if (root[base[p]] >= 0) {
            uint32_t found = zr_keysearch_trie_find(search->trie, base, p, end);
            if (found != ZR_KEYSEARCH_NONE) {
                *position = p;
                *index = found;
                return 1;
            }
        }
        // Shifts run from 1 to m and p is at most end - m, so p reaches end at the furthest and
        // cannot wrap. With m = 1 each shift is 1.
        p += shift[base[p + m - 1]];
    }
    return 0;
}
