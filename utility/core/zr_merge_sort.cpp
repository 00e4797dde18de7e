// Top-down merge sort through one temporary buffer of the whole array.
#include "utility/core/zr_merge_sort.h"

#include "utility/core/zr_assert.h"
#include "utility/core/zr_mem.h"

#include <cstring>

namespace {

// Sorts by halving the array recursively and merging the sorted halves through a scratch buffer,
// then copying the result back. One buffer of the full array size serves all levels, because both
// halves are finished before the merge at this level writes to it. With 5 elements the halves hold
// 2 and 3; a half of one element needs no call.
void sort_run(unsigned char *base, unsigned char *scratch, size_t count, size_t size,
              zr_merge_compare_t compare) {
    size_t first = count / 2;
    size_t second = count - first;
    if (first > 1)
        sort_run(base, scratch, first, size, compare);
    if (second > 1)
        sort_run(base + first * size, scratch, second, size, compare);
    unsigned char *a = base;
    unsigned char *a_end = base + first * size;
    unsigned char *b = a_end;
    unsigned char *b_end = base + count * size;
    unsigned char *out = scratch;
    while (a < a_end && b < b_end) {
        // Only a strictly later first-half element yields to the second half: equal ones keep
        // their order.
        if (compare(a, b) > 0) {
            memcpy(out, b, size);
            b += size;
        } else {
            memcpy(out, a, size);
            a += size;
        }
        out += size;
    }
    // One half is used up here, so one of these two copies moves nothing and the other moves the
    // sorted rest.
    memcpy(out, a, static_cast<size_t>(a_end - a));
    out += a_end - a;
    memcpy(out, b, static_cast<size_t>(b_end - b));
    memcpy(base, scratch, count * size);
}

} // namespace

void zr_merge_sort(void *elements, uint32_t count, uint32_t element_size,
                   zr_merge_compare_t compare) {
    if (count < 2)
        return;
    uint64_t bytes = static_cast<uint64_t>(count) * element_size;
    // The allocation size is passed as 32 bits; a larger array is left unsorted.
    if (bytes > UINT32_MAX) {
        ZR_ASSERT_FAIL("Requested sort buffer is too large.");
        return;
    }
    auto *scratch = static_cast<unsigned char *>(zr_mem_alloc(static_cast<uint32_t>(bytes)));
    sort_run(static_cast<unsigned char *>(elements), scratch, count, element_size, compare);
    zr_mem_free(scratch);
}
