// How a store stream is asked to store: the filter data type with its shift, and the switches
// that the handle-level store stream, its stream transaction and the local store carry.
#pragma once

#include <cstdint>

struct vd_store_format_t {
    uint8_t filter_data_type; // 1 plain, 3 metadata filtering, 4 metadata with random filtering
    uint16_t shift;
};

struct vd_store_options_t {
    uint32_t check_data;
    uint32_t skip_compaction;
    uint32_t skip_compression;
    uint32_t skip_deduplication;
    uint32_t filter_data_type_is_1;
    uint32_t further;
    uint32_t vnp_allowed;
};
