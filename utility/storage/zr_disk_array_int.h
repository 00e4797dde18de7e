// The disk array's own helpers, shared by its two files.
#pragma once

#include "utility/storage/zr_disk_array.h"

#include <string>
#include <vector>

// The files' blocks summed (asserting one block size); under the growth mutex when recounting.
uint64_t da_count_blocks(const zr_disk_array_t *array);
void da_recount(zr_disk_array_t *array);
// Grows every file's allocation so that the array holds the block.
zr_errstack_t *da_ensure_allocation(zr_disk_array_t *array, iostat_t *iostat, uint64_t block);
