// Multi-needle scanners: the earliest occurrence of any of a set of byte strings in a range of
// a buffer, by the best of four back ends for the shape of the needles. Read-only after
// creation, so several threads may search with one scanner at once.
#pragma once

#include "utility/core/zr_block.h"
#include "utility/core/zr_check.h"

#include <cstdint>

inline constexpr uint32_t ZR_SCANNER_AUTOMATIC = 0;
inline constexpr uint32_t ZR_SCANNER_LINEAR = 1;
inline constexpr uint32_t ZR_SCANNER_HORSPOOL = 2;
inline constexpr uint32_t ZR_SCANNER_AHOCORASICK = 3;
inline constexpr uint32_t ZR_SCANNER_KEYSEARCH = 4;

// The trie search without failure links keeps at most this many needles.
inline constexpr uint32_t ZR_SCANNER_AHOCORASICK_MAX_NEEDLES = 64;

inline constexpr uint32_t ZR_SCANNER_HEAD = 0xDDA63DE9;
inline constexpr uint32_t ZR_SCANNER_TAIL = 0xEF100E38;
inline constexpr uint32_t ZR_SCANNER_HEAD_DEAD = 0x2259C216;
inline constexpr uint32_t ZR_SCANNER_TAIL_DEAD = 0x10EFF1C7;

struct zr_scanner_t {
    uint32_t head_guard;
    uint32_t kind;
    uint32_t longest;
    const zr_block_t *needles; // the caller's, read during creation only
    uint32_t needle_count;
    void *back_end;
    uint32_t tail_guard;
};

struct zr_scanner_match_t {
    uint32_t position; // offset from the buffer base
    uint32_t index;    // into the needle array
};

zr_scanner_t *zr_scanner_create(uint32_t kind, const zr_block_t *needles, uint32_t count);
zr_scanner_t *zr_scanner_create_default(const zr_block_t *needles, uint32_t count);
void zr_scanner_destroy(zr_scanner_t *scanner);
// Searches base[start] to base[end - 1]: 1 with the match, or 0 with match->position = end.
int zr_scanner_find_one(const zr_scanner_t *scanner, const uint8_t *base, uint32_t end,
                        uint32_t start, zr_scanner_match_t *match);
void zr_scanner_check(const zr_scanner_t *scanner, uint32_t strength);
uint32_t zr_scanner_choose_kind(const zr_scanner_t *scanner);

// The back ends, each with the arguments of zr_scanner_find_one.
void *zr_scanner_linear_create(const zr_block_t *needles, uint32_t count);
void zr_scanner_linear_destroy(void *back_end);
int zr_scanner_linear_find(const zr_scanner_t *scanner, const uint8_t *base, uint32_t end,
                           uint32_t start, zr_scanner_match_t *match);
void *zr_scanner_horspool_create(const zr_block_t *needles, uint32_t count);
void zr_scanner_horspool_destroy(void *back_end);
int zr_scanner_horspool_find(const zr_scanner_t *scanner, const uint8_t *base, uint32_t end,
                             uint32_t start, zr_scanner_match_t *match);
void *zr_scanner_ahocorasick_create(const zr_block_t *needles, uint32_t count);
void zr_scanner_ahocorasick_destroy(void *back_end);
int zr_scanner_ahocorasick_find(const zr_scanner_t *scanner, const uint8_t *base, uint32_t end,
                                uint32_t start, zr_scanner_match_t *match);
void *zr_scanner_keysearch_create(const zr_block_t *needles, uint32_t count);
void zr_scanner_keysearch_destroy(void *back_end);
int zr_scanner_keysearch_find(const zr_scanner_t *scanner, const uint8_t *base, uint32_t end,
                              uint32_t start, zr_scanner_match_t *match);
