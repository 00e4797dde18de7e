// A BLOB tree in a temporary pool root for tests: its settings, states, work queue and log,
// records put straight into a sub-tree, and a sub-tree taken out of service as corruption does.
#pragma once

#include "engine/blob/vd_blob_tree.h"
#include "tests/engine/blob/vd_blob_bplus_tree_support.h"

#include "utility/core/zr_mutex.h"

#include <string>
#include <vector>

namespace vd_blob_test {

inline uint32_t code_of(zr_errstack_t *error) {
    if (error == nullptr)
        return 0;
    const uint32_t c = zr_errstack_get_code(error);
    zr_errstack_destroy(error);
    return c;
}

// A pool root with its settings, states and work queue.
struct pool {
    korvane_test::TempDir dir;
    std::string root = dir.path() + "/";
    vd_settings_t *settings = vd_settings_create();
    vd_states_t *states = nullptr;
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    vd_work_queue_t *queue = nullptr;
    vd_blob_tree_t *tree = nullptr;

    explicit pool(uint32_t maximum) {
        EXPECT_ZR_OK(vd_states_create(nullptr, &states));
        // The queue's workers are held back: the tests execute its entries themselves.
        vd_settings_set(settings, VD_SETTING_WORK_QUEUE_THROTTLE_PERCENT, 0);
        EXPECT_ZR_OK(vd_work_queue_create(settings, stats.s, nullptr, &queue));
        vd_settings_set(settings, VD_SETTING_BLOB_INDEX_DATA_MIN_ALLOC, 64 * 1024);
        vd_settings_set(settings, VD_SETTING_BLOB_INDEX_DATA_GROWTH_BLOCKS, 64);
        vd_settings_set(settings, VD_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE, 2048);
        vd_settings_set(settings, VD_SETTING_BLOB_TREE_MAXIMUM_SUB_TREES, maximum);
    }
    ~pool() {
        vd_work_queue_destroy(queue);
        vd_blob_tree_close(tree);
        vd_states_destroy(states);
        vd_settings_destroy(settings);
    }
    zr_errstack_t *open() {
        vd_blob_tree_close(tree);
        tree = nullptr;
        zr_errstack_t *error = vd_blob_tree_open(&tree, queue, 0, log.log(), 0, root.c_str(),
                                                 settings, stats.s, states, 16);
        if (error == nullptr)
            error = vd_blob_tree_open_sub_trees(tree);
        return error;
    }
    // A tree of `count` new sub-trees, open.
    void open_tree(uint32_t count) {
        ASSERT_ZR_OK(vd_blob_tree_create_sub_trees(root.c_str(), count, settings, states, log.log(),
                                                   stats.s));
        ASSERT_ZR_OK(open());
    }
    std::string sub_tree_dir(uint32_t n) const {
        return vd_blob_bplus_tree_directory(vd_blob_bplus_tree_blob_root(root.c_str()), n);
    }
    // A record in sub-tree n, through the sub-tree itself.
    void store(uint32_t n, uint32_t blob) {
        vd_blob_bplus_tree_t *s = vd_blob_tree_get_sub_tree(tree, n);
        vd_blob_header_t *h = vd_blob_header_create(settings);
        vd_blob_header_set_tag(h, tag_of(blob, vd_blob_tree_get_tag_width(tree)).data());
        vd_blob_store_t *store = nullptr;
        ASSERT_ZR_OK(vd_blob_bplus_tree_store_new(s, h, nullptr, log.log(), &store));
        vd_blob_store_close(store);
        vd_blob_header_destroy(h);
    }
    uint32_t number_of(vd_blob_bplus_tree_t *s) const { return s == nullptr ? 99 : s->number; }
    // A copy of BLOB `blob` (its tag) in sub-tree n with a header alone: references, flags, a
    // length and the three cluster statistics. Answers its store identifier.
    uint32_t put(uint32_t n, uint32_t blob, uint32_t references, uint32_t flags = 0,
                 uint64_t length = 0, uint32_t lowest = 1) {
        return put_tag(n, tag_of(blob, vd_blob_tree_get_tag_width(tree)), references, flags, length,
                       lowest);
    }
    uint32_t put_tag(uint32_t n, const std::vector<uint8_t> &tag, uint32_t references,
                     uint32_t flags = 0, uint64_t length = 0, uint32_t lowest = 1) {
        vd_blob_bplus_tree_t *s = vd_blob_tree_get_sub_tree(tree, n);
        vd_blob_header_t *h = vd_blob_header_create(settings);
        vd_blob_header_set_tag(h, tag.data());
        vd_blob_header_set_references(h, references, references);
        // Cancelled and Partial file the copy under the zero tag.
        for (uint32_t bit = 1; bit <= VD_BLOB_FLAG_REFERENCES_REQUIRED; bit <<= 1)
            if (flags & bit)
                vd_blob_header_set_flag(h, nullptr, bit, true);
        vd_blob_header_set_length(h, length);
        vd_blob_header_set_cluster_statistics(h, 3, lowest, 7);
        vd_blob_store_t *store = nullptr;
        EXPECT_ZR_OK(vd_blob_bplus_tree_store_new(s, h, nullptr, log.log(), &store));
        const uint32_t id = vd_blob_header_get_store_id(h);
        vd_blob_store_close(store);
        vd_blob_header_destroy(h);
        return id;
    }
    // Sub-tree n meets corruption: it leaves service and its repair is queued.
    void out_of_service(uint32_t n) {
        vd_blob_bplus_tree_t *s = vd_blob_tree_get_sub_tree(tree, n);
        zr_errstack_t *error = zr_errstack_create(311, "Damaged for the test.");
        zr_mutex_lock(s->mutex);
        vd_blob_bplus_tree_note_error(s, log.log(), VD_BLOB_ERROR_READ, "test", &error);
        zr_mutex_unlock(s->mutex);
        zr_errstack_destroy(error);
    }
};

} // namespace vd_blob_test
