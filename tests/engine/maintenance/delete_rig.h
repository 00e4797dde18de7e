// Helpers for the tests of deletion and compaction over the component pool: tags, blocklets,
// what the index offers for a hash, and a blocklet's reference count.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_cycle_lock.h"
#include "engine/index/vd_index.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace vd_delete_rig {

inline std::vector<uint8_t> tag_of(uint32_t n, uint32_t width) {
    std::vector<uint8_t> tag(width, 0);
    for (uint32_t i = 0; i < 4 && i < width; ++i)
        tag[i] = static_cast<uint8_t>(n >> (8 * i));
    tag[width - 1] = 0x5A;
    return tag;
}

inline std::vector<std::vector<uint8_t>> blocklets(std::mt19937_64 &rng, size_t count,
                                                   size_t length) {
    std::vector<std::vector<uint8_t>> out(count, std::vector<uint8_t>(length));
    for (auto &b : out)
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
    return out;
}

inline std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>> &blocklets) {
    std::vector<uint8_t> out;
    for (const auto &b : blocklets)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Every cluster the index names for the hash, each once (a lookup may offer one entry from the
// write cache and again from its bucket).
inline std::vector<uint32_t> indexed(korvane_test::component_pool &p,
                                     const std::vector<uint8_t> &hash) {
    std::vector<uint32_t> out;
    auto offered = [](void *state, zr_log_t *, const uint8_t *, uint32_t cluster,
                      int *matched) -> zr_errstack_t * {
        static_cast<std::vector<uint32_t> *>(state)->push_back(cluster);
        *matched = 0;
        return nullptr;
    };
    vd_cycle_lock_t lock{};
    vd_index_lock_cycle(p.pool->index, p.log, hash.data(), &lock);
    uint32_t found = 0, cluster = 0;
    EXPECT_ZR_OK(vd_index_lookup(p.pool->index, p.log, nullptr, &lock, hash.data(), offered, &out,
                                 &found, &cluster));
    vd_index_unlock_cycle(p.pool->index, p.log, &lock);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The reference count of the blocklet of this hash in the cluster; -1 when it holds none.
inline int64_t references(korvane_test::component_pool &p, uint32_t number,
                          const std::vector<uint8_t> &hash) {
    vd_cluster_t *c = nullptr;
    EXPECT_ZR_OK(vd_cluster_view_checkout(p.view(), p.log, number, 0, &c));
    if (c == nullptr)
        return -1;
    const int64_t i = vd_cluster_find_blocklet(c, hash.data());
    vd_cluster_blocklet_t record{};
    if (i >= 0)
        vd_cluster_get_blocklet_record(c, static_cast<uint32_t>(i), &record);
    EXPECT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
    return i >= 0 ? int64_t(record.reference_count) : -1;
}

// How many logged lines hold the text.
inline size_t lines_with(const zr_test::log_capture &log, const std::string &text) {
    size_t n = 0;
    for (const auto &m : log.all())
        n += m.text.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// The index key of a hash: its first eight bytes, little-endian.
inline uint64_t key_of(const std::vector<uint8_t> &hash) {
    uint64_t k = 0;
    for (int i = 7; i >= 0; --i)
        k = k << 8 | hash[size_t(i)];
    return k;
}

} // namespace vd_delete_rig
