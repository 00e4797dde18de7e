// Building blocks of the multi-needle scanner: Horspool shift tables and search, a trie of the
// needles (no failure links) and the key search that skips by windows of the shortest needle
// and verifies by the trie.
#pragma once

#include "utility/core/zr_block.h"

#include <cstdint>

// From this shortest needle length on, the skips by the shift table outrun testing every
// window start against the pair bitmap (measured by bench_zr_scanner).
inline constexpr uint32_t ZR_KEYSEARCH_SKIP_FROM = 12;

// No needle noted.
inline constexpr uint32_t ZR_KEYSEARCH_NONE = UINT32_MAX;

// Sets every entry to length (1 for 0) when reset is true, then lowers the entry of each byte
// at index i to length - 1 - i, and to 1 for the last byte.
void zr_keysearch_shift_table(uint32_t table[256], const uint8_t *bytes, uint32_t length,
                              bool reset);

// One needle of length >= 1 whose window's last byte lies below limit. 1 with the start of the
// first match in *position, or 0.
int zr_keysearch_horspool_find(const uint8_t *needle, uint32_t length, const uint32_t table[256],
                               const uint8_t *base, uint32_t start, uint32_t limit,
                               uint32_t *position);

struct zr_keysearch_trie_t {
    uint32_t needle_count;
    uint32_t state_count; // states built; 1 + the sum of the needle lengths at most
    int32_t *transitions; // 256 per state; -1 for none; state 0 is the root
    // Per state: the offset in lists of its needle list (a count, then the needle indexes that
    // end in it, in needle order), and the lowest of them (ZR_KEYSEARCH_NONE for none).
    uint32_t *list_offset;
    uint32_t *lists;
    uint32_t *lowest;
};

zr_keysearch_trie_t *zr_keysearch_trie_build(const zr_block_t *needles, uint32_t count);
void zr_keysearch_trie_destroy(zr_keysearch_trie_t *trie);
// Walks from base[position] while transitions exist and the range lasts: the lowest needle
// index noted in the states reached, or ZR_KEYSEARCH_NONE.
uint32_t zr_keysearch_trie_find(const zr_keysearch_trie_t *trie, const uint8_t *base,
                                uint32_t position, uint32_t end);
// The needles of one state.
uint32_t zr_keysearch_trie_list(const zr_keysearch_trie_t *trie, uint32_t state,
                                const uint32_t **indexes);

struct zr_keysearch_t {
    zr_keysearch_trie_t *trie;
    uint32_t minimum;    // the shortest needle length m
    uint32_t shift[256]; // by the first m bytes of every needle
    // A bit for every pair of first two bytes of a needle. Below ZR_KEYSEARCH_SKIP_FROM every
    // window start is tested against it: that has no chain from one load to the next, which
    // the skips by the shift table have, so short needles scan faster.
    uint64_t pairs[1024];
    // The needles' first bytes and their second bytes as two sets that a vector tests 32
    // window starts against at once, before the pair bitmap.
    uint8_t byte_sets[128];
};

// Needles of at least one byte each.
zr_keysearch_t *zr_keysearch_create(const zr_block_t *needles, uint32_t count);
void zr_keysearch_destroy(zr_keysearch_t *search);
// 1 with the earliest match (lowest index at one position), or 0.
int zr_keysearch_find(const zr_keysearch_t *search, const uint8_t *base, uint32_t end,
                      uint32_t start, uint32_t *position, uint32_t *index);
