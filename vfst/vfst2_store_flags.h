// The store flags as the engine's store stream takes them: the store-option words, the filter
// options (data type and shift) and the VNP word, decoded once per start or file store.
#pragma once

#include "vfst/vfst2.h"

#include <cstdint>

// Seven words: check data, skip compaction, skip compression, skip deduplication, and three
// that are always 1.
struct vfst2_store_options_t {
    uint32_t words[7];
};

// Filter data type in the first byte of word 0 (1 by default, 3 for metadata, 4 for metadata
// with random data), the shift in the first half of word 2.
struct vfst2_filter_options_t {
    uint32_t words[3];
};

// The options of a store with none of its switches set, as after each finish.
void vfst2_store_reset_options(vfst2_store_options_t *options, vfst2_filter_options_t *filter);
// Sets what the flags ask on top of the options so far (switches stay on until the next reset).
// The source-compression refusal names the internal caller ("vfst2_store_start_internal" or
// "store_file_internal").
vfst2_status_t vfst2_store_decode_flags(const char *internal_name, uint64_t flags, uint16_t shift,
                                        vfst2_store_options_t *options,
                                        vfst2_filter_options_t *filter, uint32_t *vnp,
                                        char **message);
