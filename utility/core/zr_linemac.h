// Line macros: 36 one-character path macros ("0"-"9", "A"-"Z") expanded inside texts, with
// "$" escapes for the dollar, the backslash and the dot-backslash pair.
#pragma once

#include "utility/core/zr_rope.h"

#include <cstdint>

inline constexpr uint32_t ZR_LINEMAC_HEAD = 0x84690F35;
inline constexpr uint32_t ZR_LINEMAC_TAIL = 0x85E86821;
inline constexpr uint32_t ZR_LINEMAC_COUNT = 36;

struct zr_linemac_t {
    uint32_t head_guard;
    zr_rope_t texts[ZR_LINEMAC_COUNT];
    uint32_t tail_guard;
};

// A set with every text empty.
zr_linemac_t *zr_linemac_create();
zr_linemac_t *zr_linemac_duplicate(const zr_linemac_t *macros);
void zr_linemac_destroy(zr_linemac_t *macros);
void zr_linemac_check(const zr_linemac_t *macros);
void zr_linemac_set(zr_linemac_t *macros, char name, const char *text);
const char *zr_linemac_get(const zr_linemac_t *macros, char name);
// 0-35 for "0"-"9" and "A"-"Z".
uint32_t zr_linemac_index(char name);
// false on success; true for a bad "$" sequence, with the output left empty. The output must
// be an empty rope.
bool lm_sub(const zr_linemac_t *macros, const char *text, zr_rope_t *out);
// Expands in place; the rope is unchanged on error.
bool zr_linemac_expand(const zr_linemac_t *macros, zr_rope_t *rope);
