// Sets of compression method ids, as a connection's two sides announce what they support: a
// 64-bit set in which id k (1 to 64) is bit k - 1.
#pragma once

#include "utility/core/zr_rope.h"

#include <cstdint>

using zr_compress_set_t = uint64_t;

// Every method id 1 to 10 (5 and 8 included).
zr_compress_set_t zr_compress_set_all();
// Each asserts "Not a compression algorithm." for id 0 or below, "Compress set too small for
// algorithm." above 64 and "Not a known compression algorithm." above 10.
zr_compress_set_t zr_compress_set_add(zr_compress_set_t set, int32_t id);
zr_compress_set_t zr_compress_set_remove(zr_compress_set_t set, int32_t id);
bool zr_compress_set_contains(zr_compress_set_t set, int32_t id);
// "COMPRESS_NONE", then a comma and the constant name (or "UNKNOWN(id)") of each member. The
// caller destroys the rope.
zr_rope_t *zr_compress_set_to_text(zr_compress_set_t set);
