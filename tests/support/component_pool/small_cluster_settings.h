// Settings that keep a test's cluster store small: 64 KiB bodies, a header log of a few short
// runs, two queue workers, and a body cache of as many bodies as the test asks.
#pragma once

#include "engine/settings/vd_settings.h"

#include <cstdint>
#include <utility>

namespace korvane_test {

inline constexpr uint32_t SMALL_CLUSTER_BODY = 65536;

inline void set_small_cluster_settings(vd_settings_t *settings, uint32_t bodies_cached) {
    const std::pair<uint32_t, int64_t> small[] = {
        {VD_SETTING_COMPRESSION_FUNCTION, 0},
        {VD_SETTING_CLUSTER_BODY_SIZE, SMALL_CLUSTER_BODY},
        {VD_SETTING_MEAN_BLOCKLET_LENGTH, 8192},
        {VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 4 * 1024},
        {VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 2 * 1024},
        {VD_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 64 * 1024},
        {VD_SETTING_CLUSTER_HEADER_BUFFER_SIZE, 8 * 1024},
        {VD_SETTING_CLUSTER_HEADER_MIN_READ_SIZE, 2 * 1024},
        {VD_SETTING_CLUSTER_HEADER_INDEX_BUFFER_SIZE, 8 * 64},
        {VD_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, 4},
        {VD_SETTING_CLUSTER_QUEUE_THREAD_COUNT, 2},
        {VD_SETTING_CLUSTER_BODY_CACHE_SIZE, int64_t{bodies_cached} * SMALL_CLUSTER_BODY},
    };
    for (auto [id, value] : small)
        vd_settings_set(settings, id, value);
}

} // namespace korvane_test
