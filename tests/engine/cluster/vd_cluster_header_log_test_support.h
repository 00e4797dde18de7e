// Cluster header log test helpers: a pool directory with small log settings (entries of 1 KiB,
// thresholds of a few entries), the log opened over it, and entries whose serialised headers
// tell their cluster and a version apart.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_body_tree.h"
#include "engine/cluster/vd_cluster_header_log.h"
#include "engine/cluster/vd_cluster_header_log_int.h"
#include "engine/cluster/vd_cluster_pool.h"
#include "engine/cluster/vd_cluster_serialise.h"
#include "engine/settings/vd_storage_wrapper.h"
#include "tests/engine/cluster/cluster_test_support.h"
#include "tests/support/testsupport.h"
#include "utility/core/zr_mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vd_chl_test {

// Sets up a small cluster header log on disk and lets tests append entries, read them back and
// find them in their files. The fixture's constructor prepares settings, states, files and the
// cluster pool but leaves the log closed. open() then fills chl, which the append, read and locate
// helpers use unchecked. After close(), open() can be called again over the same files, so a test
// can restart the log. Entries come from real clusters, with the version kept in the integrity
// tag, so a header read back can be compared with the one appended.
inline constexpr uint32_t E = 1024;

// The settings of a small log: capacity max(1.5 x clusters, 16) + 4 entries, critical 2, read
// buffer 8 entries, gaps of 2.
inline std::vector<std::pair<uint32_t, int64_t>>
small_log(std::initializer_list<std::pair<uint32_t, int64_t>> more = {}) {
    std::vector<std::pair<uint32_t, int64_t>> s{
        {VD_SETTING_COMPRESSION_FUNCTION, 0},
        {VD_SETTING_CLUSTER_BODY_SIZE, 65536},
        {VD_SETTING_MEAN_BLOCKLET_LENGTH, 8192},
        {VD_SETTING_CLUSTER_HEADER_LOW_SPACE_THRESHOLD, 4 * E},
        {VD_SETTING_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD, 2 * E},
        {VD_SETTING_CLUSTER_HEADER_MINIMUM_CAPACITY, 16 * E},
        {VD_SETTING_CLUSTER_HEADER_RATIO, 150},
        {VD_SETTING_CLUSTER_HEADER_BUFFER_SIZE, 8 * E},
        {VD_SETTING_CLUSTER_HEADER_MIN_READ_SIZE, 2 * E},
        {VD_SETTING_RETRIEVE_MAX_GAP_SIZE, 2 * E},
        {VD_SETTING_CLUSTER_HEADER_INDEX_BUFFER_SIZE, 8 * 64},
        {VD_SETTING_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN, 4},
        {VD_SETTING_MAX_CLUSTER_COUNT, 1 << 20},
    };
    // The extra pairs go last because the fixture sets the pairs in order, so a test's value for
    // an id is set after the default one.
    s.insert(s.end(), more.begin(), more.end());
    return s;
}

struct log_fixture {
    // Declared first, so it exists before base reads its path and is destroyed last, after the
    // destructor body has closed the log.
    korvane_test::TempDir dir{"header_log"};
    vd_settings_t *settings = vd_settings_create();
    vd_states_t *states = nullptr;
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    zr_rope_t *pool_dir = nullptr;
    vd_cluster_body_tree_t *bodies = nullptr;
    vd_cluster_pool_t *pool = nullptr;
    vd_cluster_header_log_t *chl = nullptr;
    bool with_bodies;
    std::string base; // the pool directory

    // Over its own directory, or over root when one is given (root's files are kept as they are
    // when keep is set).
    explicit log_fixture(std::initializer_list<std::pair<uint32_t, int64_t>> more = {},
                         bool bodies_too = false, const std::string &root = "", bool keep = false)
        : with_bodies(bodies_too), base(root.empty() ? dir.path() : root) {
        for (auto [id, value] : small_log(more))
            vd_settings_set(settings, id, value);
        EXPECT_ZR_OK(vd_states_create(nullptr, &states));
        vd_states_get_initial_compression_function(states, settings);
        // Ties E to the engine. The helpers hand out raw pointers to buffers of E bytes without a
        // length, so a larger engine entry would overrun them.
        EXPECT_EQ(vd_cluster_header_log_entry_size(settings, states), E);
        pool_dir = zr_rope_create((base + "/").c_str());
        // With keep set, the log later opens what an earlier fixture left in root; creating the
        // files here would put new ones in its place.
        if (!keep)
            create_files();
        EXPECT_ZR_OK(vd_cluster_pool_create(settings, states, 4, nullptr, &pool));
    }
    // Takes things down in the reverse of the order they depend on each other: log and body tree
    // first, then the pool, and last the path, states and settings that were passed to them.
    ~log_fixture() {
        close();
        if (pool != nullptr)
            vd_cluster_pool_destroy(pool, nullptr);
        zr_rope_destroy(pool_dir);
        vd_states_destroy(states);
        vd_settings_destroy(settings);
    }
    void create_files() {
        EXPECT_ZR_OK(
            vd_cluster_header_log_create_files(stats.s, settings, states, nullptr, pool_dir));
        EXPECT_ZR_OK(vd_cluster_header_index_create_file(stats.s, nullptr, pool_dir));
        if (with_bodies) {
            EXPECT_ZR_OK(vd_cluster_body_tree_create_directory(stats.s, nullptr, pool_dir));
        }
    }
    // Returns the first error to the caller, who then owns it; if the body tree fails, the log is
    // not tried. A body tree that is already there is kept, so a failed open can be repeated
    // without making a second one. Without with_bodies the log is opened with a null tree.
    zr_errstack_t *open() {
        if (with_bodies && bodies == nullptr)
            if (zr_errstack_t *error =
                    vd_cluster_body_tree_create(&bodies, log.log(), stats.s, pool_dir, settings))
                return error;
        return vd_cluster_header_log_open(bodies, pool, log.log(), settings, states, stats.s,
                                          pool_dir, &chl);
    }
    // Destroys the log before the body tree, since the log was opened over that tree. Both
    // pointers go back to null, so a second call, such as the destructor's after a test has closed
    // the log itself, does nothing.
    void close() {
        if (chl != nullptr) {
            EXPECT_ZR_OK(vd_cluster_header_log_destroy(chl, nullptr));
        }
        chl = nullptr;
        if (bodies != nullptr) {
            EXPECT_ZR_OK(vd_cluster_body_tree_destroy(bodies, nullptr, true));
        }
        bodies = nullptr;
    }
    // The serialised header (bytes 64 to E-1 of an entry) of cluster c at version v.
    std::vector<uint8_t> entry(uint32_t c, uint32_t v) const {
        vd_cluster_t *cluster = vd_cluster_create(c, false, settings, states);
        vd_cluster_set_integrity_tag(cluster, v);
        // Starts as zeros, so bytes the serialiser leaves alone are the same in every entry.
        std::vector<uint8_t> bytes(E, 0);
        vd_cluster_serialise_header(cluster, bytes.data());
        vd_cluster_destroy(cluster);
        return bytes;
    }
    // The serialised header of cluster c holding one 4000-byte blocklet (its body: *body).
    std::vector<uint8_t> entry_with_blocklet(uint32_t c,
                                             std::vector<uint8_t> *body = nullptr) const {
        vd_cluster_t *cluster = vd_cluster_create(c, true, settings, states);
        std::vector<uint8_t> data = vd_cluster_test::compressible(4000, uint8_t(c));
        // The hash depends on c, so cluster 3 gets hash_of(1003) and no two clusters share a
        // blocklet hash seed.
        const std::vector<uint8_t> hash = vd_cluster_test::hash_of(1000 + c);
        EXPECT_EQ(vd_cluster_add_blocklet(cluster, nullptr, nullptr, data.data(), 4000, 4000,
                                          hash.data(), 0, 1, nullptr),
                  1);
        std::vector<uint8_t> bytes(E, 0);
        // Comes before both the header and the body copy are taken, so the two describe the same
        // finished body.
        vd_cluster_finalise_body(cluster);
        vd_cluster_serialise_header(cluster, bytes.data());
        if (body != nullptr) {
            vd_cluster_body_t *b = vd_cluster_get_body(cluster);
            // A copy is needed because the buffer goes away with the cluster below.
            body->assign(vd_cluster_body_get_buffer(b),
                         vd_cluster_body_get_buffer(b) + vd_cluster_body_get_size(b));
        }
        vd_cluster_destroy(cluster);
        return bytes;
    }
    // Takes bytes by value, so the item points at a buffer that lives for the whole call.
    zr_errstack_t *append_entry(uint32_t c, std::vector<uint8_t> bytes) {
        vd_cluster_header_log_item_t item{c, 0, bytes.data(), 0};
        return vd_cluster_header_log_append(chl, log.log(), &item, 1);
    }
    // Where the entry at offset o lives: its file and byte position (log open).
    std::pair<std::string, uint64_t> where(uint64_t o) {
        uint64_t position = 0;
        zr_rope_t *path = vd_disk_array_block_location(chl->file, o, &position);
        std::pair<std::string, uint64_t> out{zr_rope_text(path), position};
        zr_rope_destroy(path);
        return out;
    }
    // Appends (cluster, version) pairs in one call.
    zr_errstack_t *append(const std::vector<std::pair<uint32_t, uint32_t>> &what,
                          std::vector<vd_cluster_header_log_item_t> *out = nullptr) {
        std::vector<std::vector<uint8_t>> entries;
        std::vector<vd_cluster_header_log_item_t> items;
        for (auto [c, v] : what)
            entries.push_back(entry(c, v));
        // Each item points into entries, so entries must outlive the append call.
        for (size_t i = 0; i < what.size(); ++i)
            items.push_back({what[i].first, 9, entries[i].data(), 0});
        zr_errstack_t *error =
            vd_cluster_header_log_append(chl, log.log(), items.data(), uint32_t(items.size()));
        // Filled in after the call, even a failed one, so a test sees whatever the log wrote into
        // the items. Their buffer pointers are valid only until this function returns.
        if (out != nullptr)
            *out = items;
        return error;
    }
    // The entry at offset o as it is on disk.
    std::vector<uint8_t> on_disk(uint64_t o) {
        std::vector<uint8_t> bytes(E);
        // The read goes through an internal call on the log's state, so the test takes the log's
        // mutex itself, and holds it for the read alone.
        zr_mutex_lock(chl->mutex);
        zr_errstack_t *error = vd_cluster_header_log_read_entries(chl, nullptr, o, 1, bytes.data());
        zr_mutex_unlock(chl->mutex);
        EXPECT_ZR_OK(error);
        return bytes;
    }
    // The serialised header read_cluster gives back for c (empty when the cluster is empty).
    std::vector<uint8_t> read_back(uint32_t c) {
        vd_cluster_t *cluster = nullptr;
        EXPECT_ZR_OK(vd_cluster_header_log_read_cluster(chl, log.log(), c, &cluster));
        std::vector<uint8_t> bytes(E, 0);
        // The empty result has size 0, so same_header() never takes it for an entry.
        if (cluster == nullptr)
            return {};
        vd_cluster_serialise_header(cluster, bytes.data());
        // The cluster came from the pool and goes back there; it is not destroyed.
        vd_cluster_pool_put(pool, cluster);
        return bytes;
    }
    int64_t state(uint32_t s) const { return vd_states_get(states, s); }
    bool logged(uint32_t level, const std::string &part) const {
        for (const std::string &line : log.at(level))
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
    size_t times_logged(uint32_t level, const std::string &part) const {
        size_t n = 0;
        // A line counts once however often it contains part, since the comparison adds 0 or 1.
        for (const std::string &line : log.at(level))
            n += line.find(part) != std::string::npos;
        return n;
    }
    int64_t stat(uint32_t id) { return vd_statistics_get(stats.s, id); }
};

// Bytes 64 to E-1 equal.
inline bool same_header(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    // The sizes are checked first because begin() + 64 is out of range for a shorter vector. Two
    // empty vectors therefore count as different.
    return a.size() == E && b.size() == E && std::equal(a.begin() + 64, a.end(), b.begin() + 64);
}

} // namespace vd_chl_test
