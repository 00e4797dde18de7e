// Cluster cache test helpers: a pool directory with a small header log, the cache opened over
// it with header and body caches of a few clusters, and clusters filled from a model.
#pragma once

#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_cache.h"
#include "engine/cluster/vd_cluster_cache_index.h"
#include "engine/cluster/vd_cluster_header_log.h"
#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/support/component_pool/small_cluster_settings.h"
#include "tests/support/testsupport.h"
#include "utility/core/zr_cache.h"
#include "utility/core/zr_rope.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vd_cache_test {

// Sets up a cluster cache over a temporary or given pool directory and compares clusters with a
// plain model in memory. Settings come first, then states, then the pool's files, and the cache
// opens last because it is handed the other three; closing runs the other way. A test checks out a
// cluster, grows it and its model together with fill, may write it by number, and lets
// expect_holds read it back through the cache. The fixture keeps one log and one statistics record
// across closing and reopening.
inline constexpr uint32_t BODY = korvane_test::SMALL_CLUSTER_BODY;

// EVP_Digest writes the 16 bytes of an MD5 digest into d, which is why d is sized before the call.
inline std::vector<uint8_t> md5(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> d(16);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &length, EVP_md5(), nullptr);
    return d;
}

struct cache_fixture {
    // Declared first and so destroyed last: the directory outlives the destructor body, which
    // still empties the cache into it.
    korvane_test::TempDir dir{"cluster_cache"};
    vd_settings_t *settings = vd_settings_create();
    vd_states_t *states = nullptr;
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    zr_rope_t *pool_dir = nullptr;
    vd_cluster_cache_t *cache = nullptr;
    zr_quarantine_t *quarantine = nullptr; // for corruption forensics, when a test wants them

    // headers and bodies: what the caches hold, in clusters.
    explicit cache_fixture(uint32_t headers, uint32_t bodies,
                           std::initializer_list<std::pair<uint32_t, int64_t>> more = {}) {
        init(dir.path(), true, headers, bodies, more);
        open();
    }
    // Over a pool directory of the caller's, made when fresh; not opened.
    cache_fixture(const std::string &root, bool fresh, uint32_t headers, uint32_t bodies,
                  std::initializer_list<std::pair<uint32_t, int64_t>> more = {}) {
        init(root, fresh, headers, bodies, more);
    }
    void init(const std::string &root, bool fresh, uint32_t headers, uint32_t bodies,
              std::initializer_list<std::pair<uint32_t, int64_t>> more) {
        korvane_test::set_small_cluster_settings(settings, bodies);
        // Applied after the small-cluster defaults, so a test's own values win. The header cache
        // size is the exception: it is computed and set further down, over a value given here.
        for (auto [id, value] : more)
            vd_settings_set(settings, id, value);
        EXPECT_ZR_OK(vd_states_create(nullptr, &states));
        vd_states_get_initial_compression_function(states, settings);
        // Memory for one cached cluster, its share of the index included. Both parts depend on the
        // settings and the initial compression function, so they are asked for after those are in
        // place. With headers = 4 the setting becomes 4 * per bytes.
        const uint64_t per = vd_cluster_memory_size(settings, states) +
                             vd_cluster_cache_index_predict_memory(settings, states);
        vd_settings_set(settings, VD_SETTING_CLUSTER_HEADER_CACHE_SIZE, int64_t(per * headers));
        pool_dir = zr_rope_create((root + "/").c_str());
        // With fresh false the directory must already hold these files, as when a second fixture
        // opens what an earlier one left.
        if (fresh) {
            EXPECT_ZR_OK(
                vd_cluster_header_log_create_files(stats.s, settings, states, log.log(), pool_dir));
            EXPECT_ZR_OK(vd_cluster_body_tree_create_directory(stats.s, log.log(), pool_dir));
        }
    }
    ~cache_fixture() {
        // The cache was opened with the rope, states and settings below, so it has to go before
        // them. The quarantine is not destroyed here and stays the caller's.
        close();
        zr_rope_destroy(pool_dir);
        vd_states_destroy(states);
        vd_settings_destroy(settings);
    }
    // A fatal assertion returns from open alone, so a constructor that calls it still finishes.
    // Tests that expect opening to fail call try_open and take the error.
    void open() { ASSERT_ZR_OK(try_open()); }
    zr_errstack_t *try_open() {
        // The quarantine is read at this moment, so a test that wants one sets the field before
        // opening, through the constructor that does not open.
        zr_errstack_t *error = vd_cluster_cache_create(log.log(), stats.s, states, pool_dir,
                                                       settings, nullptr, quarantine, true, &cache);
        if (error == nullptr)
            cache->reservation_limit_ms = 300;
        return error;
    }
    zr_errstack_t *try_close() {
        zr_errstack_t *error =
            cache != nullptr ? vd_cluster_cache_empty(cache, log.log()) : nullptr;
        // Dropped even when emptying failed, so that the destructor's close does not empty the
        // same cache twice.
        cache = nullptr;
        return error;
    }
    void close() {
        if (cache != nullptr) {
            EXPECT_ZR_OK(vd_cluster_cache_empty(cache, log.log()));
        }
        cache = nullptr;
    }
    vd_cluster_t *checkout(uint32_t n, uint32_t flags = 0) {
        vd_cluster_t *c = nullptr;
        EXPECT_ZR_OK(vd_cluster_cache_checkout_no_budget(cache, log.log(), n, flags, &c));
        return c;
    }
    zr_errstack_t *write(std::initializer_list<uint32_t> numbers) {
        // Elements of 4 bytes, the size of the uint32_t numbers appended below.
        zr_array_t *a = zr_array_create(4);
        for (uint32_t n : numbers)
            zr_array_append(a, &n);
        zr_errstack_t *error = vd_cluster_cache_write_clusters(cache, log.log(), a);
        zr_array_destroy(a);
        return error;
    }
    int64_t count(uint32_t id) { return vd_statistics_get(stats.s, id); }
    vd_cluster_cache_entry_t *entry(uint32_t n) {
        return static_cast<vd_cluster_cache_entry_t *>(zr_cache_peek(cache->headers, &n));
    }
    std::string body_path(uint32_t n) {
        zr_rope_t *p = vd_cluster_body_tree_path_text(cache->tree, n);
        // The text is copied into s before the rope that holds it is destroyed.
        std::string s = zr_rope_text(p);
        zr_rope_destroy(p);
        return s;
    }
};

// What a cluster should hold: its blocklets' bytes by index, and their reference counts.
struct model_cluster {
    // Entry i of data and entry i of counts describe the blocklet with index i, so the two vectors
    // must grow together.
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint32_t> counts;
};

// Adds up to n random blocklets of 2000 to 7999 bytes, with one reference apiece. It stops quietly
// at the first one the cluster does not take, so callers read the number added from the model.
inline void fill(cache_fixture &f, vd_cluster_t *c, model_cluster &m, std::mt19937_64 &rng, int n) {
    for (int i = 0; i < n; ++i) {
        auto bytes = vd_cluster_test::random_bytes(rng, 2000 + rng() % 6000);
        if (vd_cluster_add_blocklet(c, f.stats.s, nullptr, bytes.data(), uint32_t(bytes.size()),
                                    uint32_t(bytes.size()), md5(bytes).data(), 0, 1, nullptr) != 1)
            return;
        // Reached after a successful add, which keeps the model's indexes in step with the
        // cluster's.
        m.data.push_back(bytes);
        m.counts.push_back(1);
    }
}

inline void expect_holds(cache_fixture &f, vd_cluster_t *c, const model_cluster &m) {
    ASSERT_EQ(vd_cluster_get_blocklet_count(c), m.data.size());
    // Sized in full before the requests take pointers into it. 16384 bytes leave room for the
    // largest blocklet fill makes, 7999 bytes.
    std::vector<std::vector<uint8_t>> out(m.data.size(), std::vector<uint8_t>(16384));
    std::vector<vd_cluster_blocklet_read_t> requests;
    for (uint32_t i = 0; i < m.data.size(); ++i) {
        requests.push_back({out[i].data(), 16384, i, 0, 0, 0});
        vd_cluster_blocklet_t r;
        vd_cluster_get_blocklet_record(c, i, &r);
        EXPECT_EQ(r.reference_count, m.counts[i]) << i;
    }
    ASSERT_ZR_OK(vd_cluster_cache_read_blocklets(f.cache, f.log.log(), c, 0, nullptr,
                                                 requests.data(), uint32_t(requests.size())));
    for (const vd_cluster_blocklet_read_t &r : requests) {
        // Checked fatally first, so that memcmp below stays inside the model's bytes.
        ASSERT_EQ(r.length, m.data[r.index].size()) << r.index;
        EXPECT_EQ(0, memcmp(r.buffer, m.data[r.index].data(), r.length)) << r.index;
    }
}

} // namespace vd_cache_test
