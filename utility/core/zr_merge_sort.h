// A stable sort of an element array, for callers whose equal elements must keep their order.
#pragma once

#include <cstdint>

// Positive when the first element sorts after the second.
using zr_merge_compare_t = int (*)(const void *a, const void *b);

void zr_merge_sort(void *elements, uint32_t count, uint32_t element_size,
                   zr_merge_compare_t compare);
