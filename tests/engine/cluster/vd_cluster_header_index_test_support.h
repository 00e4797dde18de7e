// A pool folder with an index file, and the log's side of it, for the index's tests.
#pragma once

#include "engine/cluster/vd_cluster_header_index.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/testsupport.h"
#include "utility/core/zr_rope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vd_test {

// Holds what outlives one index: the folder, the states and the captured log. The constructor
// makes the index file once, and open and close can then alternate over it, so a test can change
// the file, the states or log_count between them and see what the next load makes of it.
struct header_index_fixture {
    korvane_test::TempDir dir{"header_index"};
    vd_settings_t *settings = vd_settings_create();
    vd_states_t *states = nullptr;
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    vd_cluster_header_index_t *index = nullptr;
    zr_rope_t *pool = nullptr;
    // Passed to the index at each open, so a new value counts from the next open on.
    uint64_t log_count = 64;

    header_index_fixture() {
        EXPECT_ZR_OK(vd_states_create(nullptr, &states));
        pool = zr_rope_create((dir.path() + "/").c_str());
        EXPECT_ZR_OK(vd_cluster_header_index_create_file(stats.s, nullptr, pool));
    }
    ~header_index_fixture() {
        // The index goes first, while the pool, states and settings it was opened with still
        // exist.
        close();
        zr_rope_destroy(pool);
        vd_states_destroy(states);
        vd_settings_destroy(settings);
    }
    zr_errstack_t *open() {
        return vd_cluster_header_index_create(settings, log.log(), stats.s, states, pool, log_count,
                                              &index);
    }
    void close() {
        if (index != nullptr) {
            EXPECT_ZR_OK(vd_cluster_header_index_close(index, nullptr));
        }
        // Makes a second close, such as the destructor's after a test's own, do nothing.
        index = nullptr;
    }
    // Entries for the clusters at offsets from start, as the log writes them: the log's states
    // follow (time stamp, tail).
    void append(uint64_t start, const std::vector<uint32_t> &clusters) {
        std::vector<vd_cluster_header_log_item_t> items;
        for (uint32_t c : clusters)
            items.push_back({c, VD_CLUSTER_HEADER_LOG_KIND_KNOWN, nullptr, 0});
        ASSERT_ZR_OK(vd_cluster_header_index_add(index, nullptr, items.data(),
                                                 uint32_t(items.size()), start));
        const int64_t stamp = vd_states_get(states, VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP);
        vd_states_set(states, VD_STATES_CLUSTER_HEADER_LOG_TIME_STAMP,
                      stamp + int64_t(clusters.size()));
        // The tail wraps at the log's end: with 64 entries, 2 clusters from offset 10 leave it at
        // 12, and 4 from offset 60 leave it at 0.
        vd_states_set(states, VD_STATES_CLUSTER_HEADER_LOG_TAIL_OFFSET,
                      int64_t((start + clusters.size()) % log_count));
    }
    std::string file() const { return dir.path() + "/cluster_header_index.dat"; }
    // Lines from earlier opens count too, so a test clears log before the open it asks about.
    bool warned(const std::string &part) const {
        for (const std::string &line : log.at(6))
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
};

} // namespace vd_test
