// The BLOB map: an offset-ordered array of ranges of blocklet numbers and bytes.
#include "engine/blob/vd_blob_map.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_merge_sort.h"

#include <algorithm>

namespace {

// Keeps an array of ranges, each tying a run of blocklet numbers to a stretch of bytes, and
// answers questions about overlap, holes and position. Ranges come in either one blocklet at a
// time, kept in offset order, or as ready runs in any order, which vd_blob_map_complete then sorts
// and numbers. A position can be turned into a blocklet number only while complete is set, and
// adding or clearing resets it. Functions that take a map check it through valid() and go no
// further when that fails.
bool valid(const vd_blob_map_t *map) {
    if (map == nullptr) {
        ZR_ASSERT_FAIL("BLOB map is NULL.");
        return false;
    }
    if (map->head_guard != VD_BLOB_MAP_HEAD) {
        ZR_ASSERT_FAIL("BLOB map MAG1.");
        return false;
    }
    if (map->tail_guard != VD_BLOB_MAP_TAIL) {
        ZR_ASSERT_FAIL("BLOB map MAG2.");
        return false;
    }
    return true;
}

vd_blob_map_range_t *range_at(const vd_blob_map_t *map, uint32_t i) {
    return static_cast<vd_blob_map_range_t *>(zr_array_get(map->ranges, i));
}

// The end is exclusive: offset 100 with length 50 gives 150, the first byte after the range.
uint64_t end_of(const vd_blob_map_range_t *r) {
    return r->offset + r->length;
}

// Range i takes in range i + 1 when it continues it in both bytes and numbers.
void merge_next(vd_blob_map_t *map, uint32_t i) {
    if (i + 1 >= zr_array_count(map->ranges))
        return;
    vd_blob_map_range_t *r = range_at(map, i);
    vd_blob_map_range_t *next = range_at(map, i + 1);
    // Both must continue. Bytes 0 to 100 as numbers 0-4 join bytes 100 to 200 only if those start
    // at number 5; otherwise one range could not give the number for a position.
    if (end_of(r) == next->offset && r->last_number + 1 == next->first_number) {
        r->length += next->length;
        r->last_number = next->last_number;
        // The removal comes last because next points into the array and is still read above.
        zr_array_remove(map->ranges, i + 1);
    }
}

} // namespace

void vd_blob_map_check(const vd_blob_map_t *map) {
    valid(map);
}

vd_blob_map_t *vd_blob_map_create() {
    auto *map = static_cast<vd_blob_map_t *>(zr_mem_alloc(sizeof(vd_blob_map_t)));
    map->head_guard = VD_BLOB_MAP_HEAD;
    map->hint = 0;
    map->complete = 0;
    map->ranges = zr_array_create(sizeof(vd_blob_map_range_t));
    map->tail_guard = VD_BLOB_MAP_TAIL;
    return map;
}

void vd_blob_map_destroy(vd_blob_map_t *map) {
    if (!valid(map))
        return;
    zr_array_destroy(map->ranges);
    // An inverted guard can never equal the expected one, so valid() rejects a block that still
    // holds these bytes.
    map->head_guard = ~VD_BLOB_MAP_HEAD;
    map->tail_guard = ~VD_BLOB_MAP_TAIL;
    zr_mem_free(map);
}

void vd_blob_map_clear(vd_blob_map_t *map) {
    if (!valid(map))
        return;
    zr_array_clear(map->ranges);
    map->complete = 0;
    map->hint = 0;
}

bool vd_blob_map_is_complete(const vd_blob_map_t *map) {
    return valid(map) && map->complete != 0;
}

uint32_t vd_blob_map_get_range_count(const vd_blob_map_t *map) {
    return valid(map) ? zr_array_count(map->ranges) : 0;
}

// On a bad map, index or pointer the outputs keep whatever the caller had in them.
void vd_blob_map_get_range(const vd_blob_map_t *map, uint32_t i, uint64_t *first, uint64_t *last,
                           uint64_t *offset, uint64_t *length) {
    if (!valid(map))
        return;
    if (i >= zr_array_count(map->ranges)) {
        ZR_ASSERT_FAIL("Range out of bounds.");
        return;
    }
    if (first == nullptr || last == nullptr || offset == nullptr || length == nullptr) {
        ZR_ASSERT_FAIL("NULL input parameters.");
        return;
    }
    const vd_blob_map_range_t *r = range_at(map, i);
    *first = r->first_number;
    *last = r->last_number;
    *offset = r->offset;
    *length = r->length;
}

bool vd_blob_map_range_overlaps(const vd_blob_map_range_t *range, uint64_t offset,
                                uint64_t length) {
    // Ranges that only touch do not overlap: with bytes 100 to 200 mapped, offset 200 fails the
    // first comparison. An empty range or request overlaps nothing.
    return length != 0 && range->length != 0 && offset < end_of(range) &&
           range->offset < offset + length;
}

void vd_blob_map_add_blocklet(vd_blob_map_t *map, uint64_t number, uint64_t offset,
                              uint64_t length) {
    if (!valid(map))
        return;
    // The start numbers no longer fit once a blocklet is added, so lookups are refused until
    // vd_blob_map_complete runs again.
    map->complete = 0;
    const vd_blob_map_range_t added = {number, number, 0, offset, length};
    uint64_t end = offset + length;
    uint32_t count = zr_array_count(map->ranges);
    for (uint32_t i = 0; i < count; ++i) {
        vd_blob_map_range_t *r = range_at(map, i);
        // With numbers 0-4 on bytes 0 to 500, number 5 at offset 500 and length 100 makes it 0-5
        // on 0 to 600. If the next range starts at number 6 and offset 600, merge_next then joins
        // the two.
        if (end_of(r) == offset && r->last_number + 1 == number) {
            // The ranges after r were not looked at yet: extending r must not cover them.
            if (i + 1 < count && vd_blob_map_range_overlaps(range_at(map, i + 1), offset, length)) {
                ZR_ASSERT_FAIL("Overlaps are not supported.");
                return;
            }
            r->length += length;
            r->last_number = number;
            merge_next(map, i);
            return;
        }
        // The blocklet sits directly before r in bytes and numbers, so r grows downwards and its
        // start moves back to the blocklet's.
        if (r->offset == end && number + 1 == r->first_number) {
            r->offset = offset;
            r->length += length;
            r->first_number = number;
            if (i > 0)
                merge_next(map, i - 1);
            return;
        }
        // Inserting before the first range that starts at or after the blocklet's end keeps the
        // offset order. With ranges at 0 to 100 and 300 to 400, bytes 150 to 250 go in at index 1.
        if (end <= r->offset) {
            zr_array_insert(map->ranges, i, &added);
            return;
        }
        if (vd_blob_map_range_overlaps(r, offset, length)) {
            ZR_ASSERT_FAIL("Overlaps are not supported.");
            return;
        }
    }
    // Reached when the map is empty or no range lies behind the blocklet, so the end of the array
    // is its place.
    zr_array_append(map->ranges, &added);
}

// The overlap test looks at every range because the array may be unsorted here. Functions that
// rely on offset order need vd_blob_map_complete after this.
void vd_blob_map_add_range(vd_blob_map_t *map, uint64_t first, uint64_t last, uint64_t offset,
                           uint64_t length) {
    if (!valid(map))
        return;
    map->complete = 0;
    uint32_t count = zr_array_count(map->ranges);
    for (uint32_t i = 0; i < count; ++i)
        if (vd_blob_map_range_overlaps(range_at(map, i), offset, length)) {
            ZR_ASSERT_FAIL("Overlaps are not supported.");
            return;
        }
    const vd_blob_map_range_t added = {first, last, 0, offset, length};
    zr_array_append(map->ranges, &added);
}

int vd_blob_map_compare_ranges(const void *a, const void *b) {
    uint64_t x = static_cast<const vd_blob_map_range_t *>(a)->offset;
    uint64_t y = static_cast<const vd_blob_map_range_t *>(b)->offset;
    // Compared rather than subtracted, since a 64-bit difference does not fit the int result.
    return x < y ? -1 : x > y ? 1 : 0;
}

void vd_blob_map_complete(vd_blob_map_t *map) {
    if (!valid(map))
        return;
    // A second call without a change in between is refused; adding or clearing makes the map ready
    // for another.
    if (map->complete != 0) {
        ZR_ASSERT_FAIL("Complete start numbers already called.");
        return;
    }
    uint32_t count = zr_array_count(map->ranges);
    zr_merge_sort(zr_array_data(map->ranges), count, sizeof(vd_blob_map_range_t),
                  vd_blob_map_compare_ranges);
    uint64_t start = 0;
    for (uint32_t i = 0; i < count; ++i) {
        vd_blob_map_range_t *r = range_at(map, i);
        r->start_number = start;
        // Both ends are inclusive, hence the + 1. Sorted ranges with numbers 5-7 and then 0-4 get
        // start numbers 0 and 3, so position 4 is 0 + (4 - 3) = number 1.
        start += r->last_number - r->first_number + 1;
    }
    map->complete = 1;
}

uint64_t vd_blob_map_get_blocklet_number(vd_blob_map_t *map, uint64_t position) {
    if (!valid(map))
        return 0;
    if (map->complete == 0) {
        ZR_ASSERT_FAIL("Complete start numbers has not been called.");
        return 0;
    }
    uint32_t count = zr_array_count(map->ranges);
    // A front-to-back walk hits the hinted range again and again.
    uint32_t hint = map->hint < count ? map->hint : 0;
    // Starts at the hint and wraps, so each range is tried once. An outdated hint costs only time,
    // because each range is tested on its own numbers. An empty map skips the loop and with it the
    // modulo by zero.
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t i = (hint + k) % count;
        const vd_blob_map_range_t *r = range_at(map, i);
        // The first comparison must come first: it keeps the unsigned subtraction from wrapping
        // for ranges that start after the position.
        if (r->start_number <= position &&
            position - r->start_number <= r->last_number - r->first_number) {
            map->hint = i;
            return r->first_number + (position - r->start_number);
        }
    }
    ZR_ASSERT_FAIL("The blocklet number is not found.");
    return 0;
}

bool vd_blob_map_overlaps(const vd_blob_map_t *map, uint64_t offset, uint64_t length) {
    if (!valid(map) || length == 0)
        return false;
    uint32_t count = zr_array_count(map->ranges);
    for (uint32_t i = 0; i < count; ++i) {
        const vd_blob_map_range_t *r = range_at(map, i);
        // Needs the ranges in offset order: once one starts beyond the requested bytes, so do all
        // later ones.
        if (r->offset > offset + length)
            return false;
        if (vd_blob_map_range_overlaps(r, offset, length))
            return true;
    }
    return false;
}

// Looks at every range, so it works on an unsorted map too.
bool vd_blob_map_contains(const vd_blob_map_t *map, uint64_t offset) {
    if (!valid(map))
        return false;
    uint32_t count = zr_array_count(map->ranges);
    for (uint32_t i = 0; i < count; ++i) {
        const vd_blob_map_range_t *r = range_at(map, i);
        if (r->offset <= offset && offset < end_of(r))
            return true;
    }
    return false;
}

bool vd_blob_map_find_hole(const vd_blob_map_t *map, uint64_t offset, uint64_t *hole_start,
                           uint64_t *hole_length) {
    if (hole_start != nullptr)
        *hole_start = 0;
    if (hole_length != nullptr)
        *hole_length = 0;
    if (!valid(map))
        return false;
    // Starting at 0 makes missing bytes before the first range count as a hole.
    uint64_t previous_end = 0;
    uint32_t count = zr_array_count(map->ranges);
    for (uint32_t i = 0; i < count; ++i) {
        const vd_blob_map_range_t *r = range_at(map, i);
        // A range of no bytes (zero-length blocklets at a boundary that lies inside a range
        // already mapped) covers nothing and bounds no hole.
        if (r->length == 0)
            continue;
        if (r->offset < previous_end) {
            ZR_ASSERT_FAIL("Ranges are not sorted.");
            return false;
        }
        // With bytes 0 to 100 and 200 to 300 mapped, offset 50 gives the hole at 100 of length
        // 100, and offset 150 gives start 150 and length 50. Offset 250 finds none.
        if (r->offset > previous_end && r->offset > offset) {
            uint64_t start = std::max(previous_end, offset);
            if (hole_start != nullptr)
                *hole_start = start;
            if (hole_length != nullptr)
                *hole_length = r->offset - start;
            return true;
        }
        previous_end = end_of(r);
    }
    return false;
}
