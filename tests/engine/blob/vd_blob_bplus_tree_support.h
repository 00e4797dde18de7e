// A sub-tree in a temporary pool root for tests: small heap settings, persistent states, a
// statistics record, a capturing log and a handler that counts its calls.
#pragma once

#include "engine/blob/vd_blob_bplus_tree.h"
#include "engine/maintenance/vd_states.h"
#include "engine/settings/vd_settings.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vd_blob_test {

struct sub_tree {
    korvane_test::TempDir dir;
    std::string root;
    std::string directory;
    uint32_t number;
    vd_settings_t *settings = vd_settings_create();
    vd_states_t *states = nullptr;
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    uint32_t handler_calls = 0;
    vd_blob_bplus_tree_t *tree = nullptr;

    explicit sub_tree(uint32_t n = 0, bool sequence_tags = false) : number(n) {
        start(dir.path() + "/", sequence_tags, true);
    }
    // A sub-tree under another pool root (its files made only when asked).
    sub_tree(const std::string &pool_root, bool create) : number(0) {
        start(pool_root, false, create);
    }
    void start(const std::string &pool_root, bool sequence_tags, bool create) {
        EXPECT_ZR_OK(vd_states_create(nullptr, &states));
        vd_settings_set(settings, VD_SETTING_BLOB_INDEX_DATA_MIN_ALLOC, 64 * 1024);
        vd_settings_set(settings, VD_SETTING_BLOB_INDEX_DATA_GROWTH_BLOCKS, 64);
        vd_settings_set(settings, VD_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE, 2048);
        if (sequence_tags)
            vd_settings_set(settings, VD_SETTING_BLOB_TAG, 2);
        root = pool_root;
        directory =
            vd_blob_bplus_tree_directory(vd_blob_bplus_tree_blob_root(root.c_str()), number);
        if (create) {
            EXPECT_ZR_OK(vd_blob_bplus_tree_create_files(directory.c_str(), number, settings,
                                                         log.log(), stats.s));
        }
    }
    ~sub_tree() {
        close();
        vd_states_destroy(states);
        vd_settings_destroy(settings);
    }
    sub_tree(const sub_tree &) = delete;
    sub_tree &operator=(const sub_tree &) = delete;

    static void handler(void *context, uint32_t, zr_log_t *) {
        ++static_cast<sub_tree *>(context)->handler_calls;
    }
    // A new object over the files (the old one destroyed), opened.
    zr_errstack_t *open() {
        close();
        EXPECT_ZR_OK(vd_blob_bplus_tree_create(&tree, log.log(), number, directory.c_str(),
                                               settings, states, stats.s, 0, handler, this));
        return vd_blob_bplus_tree_open(tree, log.log());
    }
    void close() {
        vd_blob_bplus_tree_destroy(tree, log.log());
        tree = nullptr;
    }
    std::string file(const char *name) const { return directory + name; }
    uint32_t tag_length() const { return vd_settings_get_blob_tag_length(settings); }
};

// A tag whose bytes all derive from one number.
inline std::vector<uint8_t> tag_of(uint32_t n, uint32_t width) {
    std::vector<uint8_t> t(width);
    for (uint32_t i = 0; i < width; ++i)
        t[i] = static_cast<uint8_t>(n * 37 + i * 11 + (n >> 8));
    return t;
}

// A header counting the blocklets of `pages` pages of `per_page` records each.
inline vd_blob_header_t *header_of(const sub_tree &s, uint32_t n, uint64_t blocklets) {
    vd_blob_header_t *h = vd_blob_header_create(s.settings);
    vd_blob_header_set_tag(h, tag_of(n, s.tag_length()).data());
    for (uint64_t i = 0; i < blocklets; ++i)
        vd_blob_header_add_blocklet(h, i * 100, 0, 100, 100);
    return h;
}

// A linear list of 8-byte hashes (spans 0, as the linear form reads them back): records first ..
// first + count - 1 of BLOB n.
inline vd_blob_blocklet_list_t *list_of(uint32_t n, uint64_t first, uint32_t count) {
    vd_blob_blocklet_list_t *l = vd_blob_blocklet_list_create(8, false);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t k = first + i;
        const uint64_t hash = k * 0x9E3779B97F4A7C15ull ^ n;
        vd_blob_blocklet_list_add(l, k * 100, &hash, 8, static_cast<uint32_t>(k % 1000 + 1), 0, 100,
                                  0, 0);
    }
    return l;
}

inline std::vector<uint8_t> page_bytes(const vd_blob_blocklet_list_t *l) {
    zr_block_t *b = vd_blob_page_serialise(l);
    std::vector<uint8_t> v(zr_block_get_address(b),
                           zr_block_get_address(b) + zr_block_get_length(b));
    zr_block_destroy(b);
    return v;
}

inline bool has_line(const vd_test::log_capture &log, uint32_t level, const std::string &part) {
    for (const std::string &t : log.at(level))
        if (t.find(part) != std::string::npos)
            return true;
    return false;
}

} // namespace vd_blob_test
