// What the blocklet matchers read of a stored blocklet, taken from the cluster's table in place:
// a match tests every candidate, so no full record (reference count, offset, a hash copy) is
// built for it.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_header.h"
#include "utility/core/zr_assert.h"

#include <cstdint>
#include <cstring>

struct vd_blocklet_matcher_stored_t {
    const uint8_t *hash; // hash_width bytes inside the table
    uint32_t hash_width;
    uint32_t flags;
    uint32_t length;
};

inline vd_blocklet_matcher_stored_t vd_blocklet_matcher_stored(const vd_cluster_t *cluster,
                                                               uint32_t i) {
    // The table straight from the header: the store tests a candidate for every blocklet it
    // matches, and the accessor calls cost as much as the test.
    const vd_cluster_blocklets_t *t = cluster->header->blocklets;
    ZR_ASSERT(i < t->count, "Blocklet is out of bounds.");
    return {vd_cluster_blocklets_hash_of(t, i), t->widths[5], vd_cluster_blocklets_flags_of(t, i),
            vd_cluster_blocklets_length_of(t, i)};
}

// The first width bytes of the stored hash against hash's, the stored hash read as zero past
// the table's width (as a record's copy of it is).
inline bool vd_blocklet_matcher_same_hash(const vd_blocklet_matcher_stored_t &s,
                                          const uint8_t *hash, uint32_t width) {
    const uint32_t n = width < s.hash_width ? width : s.hash_width;
    uint32_t b = 0;
    // Eight bytes at a time: a match compares a 16-byte hash per candidate.
    for (; b + 8 <= n; b += 8) {
        uint64_t x, y;
        memcpy(&x, s.hash + b, 8);
        memcpy(&y, hash + b, 8);
        if (x != y)
            return false;
    }
    if (b < n && memcmp(s.hash + b, hash + b, n - b) != 0)
        return false;
    for (b = n; b < width; ++b)
        if (hash[b] != 0)
            return false;
    return true;
}
