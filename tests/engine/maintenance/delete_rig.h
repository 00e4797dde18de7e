// Helpers for the tests of deletion and compaction over the component pool: tags, blocklets,
// what the index offers for a hash, and a blocklet's reference count.
#pragma once

#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_cycle_lock.h"
#include "engine/index/vd_index.h"
#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster_table.h"
#include "engine/maintenance/vd_delete.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace vd_delete_rig {

// Builds a tag from a number: its low byte first in the first four bytes, zeros after, and 0x5A at
// the end. For n = 258 the tag starts 02 01 00 00. The width must be at least 1, and above 4 if
// each number is to have its own tag, because the marker is written last and would cover a byte of
// the number.
inline std::vector<uint8_t> tag_of(uint32_t n, uint32_t width) {
    std::vector<uint8_t> tag(width, 0);
    for (uint32_t i = 0; i < 4 && i < width; ++i)
        tag[i] = static_cast<uint8_t>(n >> (8 * i));
    tag[width - 1] = 0x5A;
    return tag;
}

// Takes one draw of the generator for each byte and keeps its low eight bits. The generator is
// passed by reference and moves on, so a second call with it continues the sequence instead of
// repeating the same data.
inline std::vector<std::vector<uint8_t>> blocklets(std::mt19937_64 &rng, size_t count,
                                                   size_t length) {
    std::vector<std::vector<uint8_t>> out(count, std::vector<uint8_t>(length));
    for (auto &b : out)
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
    return out;
}

// Puts the blocklets end to end in their given order, as one stream of data.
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
    // Notes the cluster and then refuses it, so the lookup goes on to the next candidate instead
    // of stopping at the first. It captures nothing, which lets it pass as a plain function
    // pointer; the list reaches it through the state.
    auto offered = [](void *state, zr_log_t *, const uint8_t *, uint32_t cluster,
                      int *matched) -> zr_errstack_t * {
        static_cast<std::vector<uint32_t> *>(state)->push_back(cluster);
        *matched = 0;
        return nullptr;
    };
    vd_cycle_lock_t lock{};
    // The lock is taken for this hash before the lookup, which is handed the same lock, and is
    // released once the lookup is done.
    vd_index_lock_cycle(p.pool->index, p.log, hash.data(), &lock);
    // These two are needed by the call but not read, since no candidate is accepted.
    uint32_t found = 0, cluster = 0;
    EXPECT_ZR_OK(vd_index_lookup(p.pool->index, p.log, nullptr, &lock, hash.data(), offered, &out,
                                 &found, &cluster));
    vd_index_unlock_cycle(p.pool->index, p.log, &lock);
    // Duplicates must be adjacent for unique to drop them. The result is therefore in ascending
    // cluster order, not in the order the index offered.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The reference count of the blocklet of this hash in the cluster; -1 when it holds none.
inline int64_t references(korvane_test::component_pool &p, uint32_t number,
                          const std::vector<uint8_t> &hash) {
    vd_cluster_t *c = nullptr;
    // A failed expectation does not end the function, so the null check below covers a checkout
    // that gave no cluster. In that case there is nothing to check in.
    EXPECT_ZR_OK(vd_cluster_view_checkout(p.view(), p.log, number, 0, &c));
    if (c == nullptr)
        return -1;
    const int64_t i = vd_cluster_find_blocklet(c, hash.data());
    vd_cluster_blocklet_t record{};
    // The record is filled only when the blocklet was found, and it is a local, so it can still be
    // read after the cluster is checked in.
    if (i >= 0)
        vd_cluster_get_blocklet_record(c, static_cast<uint32_t>(i), &record);
    EXPECT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
    return i >= 0 ? int64_t(record.reference_count) : -1;
}

// The bytes of the blocklet of this hash in the cluster; empty when it cannot be read.
inline std::vector<uint8_t> read_blocklet(korvane_test::component_pool &p, uint32_t number,
                                          const std::vector<uint8_t> &hash) {
    vd_cluster_t *c = nullptr;
    EXPECT_ZR_OK(vd_cluster_view_checkout(p.view(), p.log, number, 0, &c));
    if (c == nullptr)
        return {};
    std::vector<uint8_t> out;
    const int64_t i = vd_cluster_find_blocklet(c, hash.data());
    if (i >= 0) {
        vd_cluster_blocklet_t record{};
        vd_cluster_get_blocklet_record(c, uint32_t(i), &record);
        // The buffer gets its full size before its address goes into the request, because a later
        // resize could move the data.
        out.resize(record.length);
        vd_cluster_blocklet_read_t request{out.data(), record.length, uint32_t(i), 0, 0, 0};
        EXPECT_ZR_OK(vd_cluster_view_read_blocklets(p.view(), p.log, c, VD_CLUSTER_DECOMPRESS_ALL,
                                                    p.context, &request, 1));
        // The length is read back from the request after the call, so the result is cut to what
        // the read reports and not to what the record promised.
        out.resize(request.length);
    }
    EXPECT_ZR_OK(vd_cluster_view_checkin(p.view(), c));
    return out;
}

// How many logged lines hold the text.
inline size_t lines_with(const zr_test::log_capture &log, const std::string &text) {
    // A line counts once, however often the text occurs in it.
    size_t n = 0;
    for (const auto &m : log.all())
        n += m.text.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// The index key of a hash: its first eight bytes, little-endian.
inline uint64_t key_of(const std::vector<uint8_t> &hash) {
    // Starts at byte 7 and shifts upward, so byte 0 ends up lowest: a hash that begins 01 02 and
    // then has six zero bytes gives 0x0201, or 513. The hash must have at least eight bytes.
    uint64_t k = 0;
    for (int i = 7; i >= 0; --i)
        k = k << 8 | hash[size_t(i)];
    return k;
}

// A component pool with its log captured, and the tag-level calls of the tests.
// The hashes of the pool's BLOBs flagged "Cancelled", in their blocklet order.
inline std::vector<std::vector<uint8_t>> cancelled_blocklets(korvane_test::component_pool &p) {
    std::vector<std::vector<uint8_t>> out;
    vd_blob_tree_iterator_t *it =
        vd_blob_tree_cancelled_iterator_create(p.pool->blob_tree, VD_BLOB_LOCK_UNLOCKED);
    for (;;) {
        // Cleared on each turn, so that the null which marks the end of the iteration is not
        // confused with the blob before it.
        vd_blob_t *blob = nullptr;
        EXPECT_ZR_OK(vd_blob_tree_iterator_next(it, p.log, &blob));
        if (blob == nullptr)
            break;
        EXPECT_TRUE(vd_blob_test_flag(blob, VD_BLOB_FLAG_CANCELLED));
        // One blocklet object serves all positions of the blob, refilled each time. It is
        // destroyed before the blob that made it.
        vd_blob_blocklet_t *b = vd_blob_create_blocklet(blob);
        for (uint64_t i = 0; i < vd_blob_get_blocklet_count(blob); ++i) {
            EXPECT_ZR_OK(vd_blob_get_blocklet(blob, i, p.log, b));
            std::vector<uint8_t> hash(vd_blob_get_hash_width(blob));
            vd_blob_blocklet_get_hash(b, hash.data(), uint32_t(hash.size()));
            out.push_back(hash);
        }
        vd_blob_blocklet_destroy(b);
        vd_blob_destroy(blob);
    }
    vd_blob_tree_iterator_destroy(it);
    return out;
}

// A fixture that opens a pool in its own directory. The member order matters: the pool is built
// from the directory's path and logs into the capture, and since members are destroyed in reverse,
// it goes before both.
struct delete_pool {
    korvane_test::TempDir dir{"delete"};
    vd_test::log_capture log;
    korvane_test::component_pool p;
    // The fixed seed gives each fixture the same data on each run.
    std::mt19937_64 rng{107};
    explicit delete_pool(std::initializer_list<std::pair<uint32_t, int64_t>> settings = {})
        : p(dir.path(), settings) {
        // Set before the pool is opened, so that the lines logged while opening are captured too.
        p.log = log.log();
        // A constructor cannot use the asserting form, which returns from the function, so a
        // failed open is recorded and the test runs on.
        EXPECT_ZR_OK(p.open());
    }
    std::vector<uint8_t> tag(uint32_t n) { return tag_of(n, p.tag_width()); }
    // The request starts zeroed, so fields not set here are 0.
    vd_delete_request_t request(uint32_t n, uint32_t count, uint32_t no_compact = 0) {
        vd_delete_request_t r{};
        vd_blob_tag_initialise(&r.tag, tag(n).data(), p.tag_width());
        r.reference_count = count;
        r.no_compact = no_compact;
        return r;
    }
    zr_errstack_t *remove(uint32_t n, uint32_t count, uint32_t no_compact = 0) {
        vd_delete_request_t r = request(n, count, no_compact);
        return vd_delete_blob(p.transaction, p.log, &r, nullptr);
    }
    // Passes a count of 0, as the separate delete-all call is what decides the extent here.
    zr_errstack_t *remove_all(uint32_t n) {
        vd_delete_request_t r = request(n, 0);
        return vd_delete_blob_all(p.transaction, p.log, &r, nullptr);
    }
    // The tag's references over its usable copies; 0 when it has none.
    uint32_t blob_references(uint32_t n) {
        vd_blob_tag_t t;
        vd_blob_tag_initialise(&t, tag(n).data(), p.tag_width());
        // The query fills several results at once; only whether the tag exists and its references
        // are used.
        uint32_t exists = 0, references = 0, flags = 0, statistics[3] = {};
        uint64_t length = 0;
        EXPECT_ZR_OK(vd_blob_tree_query_blob(p.pool->blob_tree, &t, 0, &exists, &references,
                                             &length, &flags, statistics));
        return exists != 0 ? references : 0;
    }
    // The pointer starts null and the expectation does not stop the test, so an open that sets
    // nothing gives the caller null along with the recorded failure.
    vd_blob_t *open(uint32_t n) {
        vd_blob_t *blob = nullptr;
        uint32_t incomplete = 0;
        EXPECT_ZR_OK(vd_blob_tree_open_blob(p.pool->blob_tree, tag(n).data(), VD_BLOB_LOCK_UNLOCKED,
                                            VD_BLOB_USABLE, VD_BLOB_TREE_COMPLETE, p.log,
                                            &incomplete, &blob));
        return blob;
    }
    // The hashes of the BLOBs flagged "Cancelled", in their blocklet order.
    std::vector<std::vector<uint8_t>> cancelled() { return cancelled_blocklets(p); }
    // The result starts at 0, so a query that fails without setting it reads as not flagged,
    // beside the failure already recorded.
    bool flagged_for_compaction(uint32_t cluster) {
        uint32_t result = 0;
        EXPECT_ZR_OK(vd_cluster_view_test_table_flags(p.view(), p.log, cluster,
                                                      VD_CLUSTER_TABLE_COMPACT, 0, &result));
        return result != 0;
    }
};

} // namespace vd_delete_rig
