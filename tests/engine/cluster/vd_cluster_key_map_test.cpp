// Cluster key maps filled to the capacity they were made for, with keys that crowd one home.
#include "engine/cluster/vd_cluster_key_map.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(VdClusterKeyMap, FullMapsFindEveryKeyAndEndEveryMiss) {
    for (uint32_t capacity : {1u, 3u, 535u, 1070u}) {
        SCOPED_TRACE(capacity);
        vd_cluster_key_map_t *map = vd_cluster_key_map_create(capacity);
        // Keys that differ only above the bits the home is taken from, and small ones.
        std::vector<uint64_t> keys;
        for (uint32_t i = 0; i < capacity; ++i)
            keys.push_back(i % 2 == 0 ? static_cast<uint64_t>(i) : static_cast<uint64_t>(i) << 40);
        for (uint32_t i = 0; i < capacity; ++i)
            ASSERT_EQ(vd_cluster_key_map_put(map, keys[i], i), 0);
        for (uint32_t i = 0; i < capacity; ++i)
            ASSERT_EQ(vd_cluster_key_map_find(map, keys[i]), i);
        EXPECT_EQ(vd_cluster_key_map_find(map, 0xFFFFFFFFFFFFFFFFULL), -1);
        // A key put again takes its new index.
        EXPECT_EQ(vd_cluster_key_map_put(map, keys[0], 7), 1);
        EXPECT_EQ(vd_cluster_key_map_find(map, keys[0]), 7);
        vd_cluster_key_map_t *copy = vd_cluster_key_map_create(capacity);
        vd_cluster_key_map_copy(copy, map);
        vd_cluster_key_map_clear(map);
        EXPECT_EQ(vd_cluster_key_map_find(map, keys[0]), -1);
        EXPECT_EQ(vd_cluster_key_map_find(copy, keys[0]), 7);
        EXPECT_EQ(vd_cluster_key_map_find(copy, keys[capacity - 1]),
                  capacity == 1 ? 7 : capacity - 1);
        vd_cluster_key_map_destroy(copy);
        vd_cluster_key_map_destroy(map);
    }
}

} // namespace
