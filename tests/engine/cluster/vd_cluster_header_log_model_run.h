// The model run of the cluster header log: seeded batches of appends checked against a map of
// each cluster's newest header, with reopens that keep, delete, cut short or damage the index.
#pragma once

#include "engine/cluster/vd_cluster_header_log_iterator.h"

#include "tests/engine/cluster/vd_cluster_header_log_test_support.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

namespace vd_chl_test {

inline std::map<uint32_t, uint64_t> offsets(log_fixture &f,
                                            const std::map<uint32_t, uint32_t> &model) {
    std::map<uint32_t, uint64_t> out;
    for (auto [c, v] : model)
        out[c] = vd_cluster_header_log_get_offset(f.chl, c);
    return out;
}

inline std::vector<uint32_t> walk(vd_cluster_header_log_t *chl) {
    vd_cluster_header_log_iterator_t *it = vd_cluster_header_log_iterator_create(chl, 0, false);
    std::vector<uint32_t> out;
    for (uint32_t c; (c = vd_cluster_header_log_iterator_next(it)) != 0 && out.size() < 1000;)
        out.push_back(c);
    vd_cluster_header_log_iterator_destroy(it);
    return out;
}

// A batch: a few hot clusters often, cold ones now and then, sometimes one twice.
inline std::vector<std::pair<uint32_t, uint32_t>> batch(std::mt19937_64 &rng,
                                                        std::map<uint32_t, uint32_t> &model) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const uint32_t n = 1 + uint32_t(rng() % 9);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t c = rng() % 4 == 0 ? 1 + uint32_t(rng() % 24) : 1 + uint32_t(rng() % 3);
        out.push_back({c, ++model[c]});
    }
    if (rng() % 5 == 0) {
        const uint32_t c = out[0].first;
        out.push_back({c, ++model[c]});
    }
    return out;
}

// held_back: the read-ahead reads only when the critical handler asks, so that every run makes
// the same calls; otherwise it reads on its own while the appends go on.
inline void model_run(bool held_back) {
    namespace ffs = korvane_test::fault_fs;
    log_fixture f;
    ASSERT_ZR_OK(f.open());
    f.chl->read_ahead.critical_only = held_back;
    std::mt19937_64 rng(20261219);
    std::map<uint32_t, uint32_t> model;
    const std::string index = f.dir.path() + "/cluster_header_index.dat";
    for (int step = 1; step <= 240; ++step) {
        ASSERT_ZR_OK(f.append(batch(rng, model))) << step;
        if (step % 60 != 0)
            continue;
        f.close();
        const int variant = step / 60 % 4; // 1, 2, 3, 0
        const uint64_t records = ffs::read_file(index).size() / 64;
        if (variant == 1)
            std::remove(index.c_str());
        if (variant == 2 && records > 3) {
            ffs::set_length(index, (records - 3) * 64);
            vd_states_set(f.states, VD_STATES_CLUSTER_HEADER_INDEX_TAIL_OFFSET,
                          int64_t(records - 3));
        }
        if (variant == 3)
            ffs::flip_byte(index, (records / 2) * 64 + 20);
        ASSERT_ZR_OK(f.open()) << step;
        f.chl->read_ahead.critical_only = held_back;
        SCOPED_TRACE(testing::Message() << "step " << step << " variant " << variant);
        // The index equals what a fresh rebuild from the log makes of it.
        const auto loaded = offsets(f, model);
        f.close();
        std::remove(index.c_str());
        ASSERT_ZR_OK(f.open());
        f.chl->read_ahead.critical_only = held_back;
        EXPECT_EQ(offsets(f, model), loaded);
        for (auto [c, v] : model)
            ASSERT_TRUE(same_header(f.read_back(c), f.entry(c, v))) << c << " v" << v;
        std::vector<uint32_t> seen = walk(f.chl);
        std::sort(seen.begin(), seen.end());
        std::vector<uint32_t> live;
        for (auto [c, v] : model)
            live.push_back(c);
        EXPECT_EQ(seen, live);
    }
    const int64_t rollovers = f.stat(VD_STAT_CLUSTER_HEADER_LOG_ROLLOVER_COUNT);
    EXPECT_GT(rollovers, 3);
    EXPECT_EQ(int64_t(f.times_logged(3, "Cluster header log has rolled over.")), rollovers);
    EXPECT_GT(f.stat(VD_STAT_CLUSTER_HEADER_REWRITE_COUNT), 0);
}

} // namespace vd_chl_test
