// The parsed store on a pool of real components: a stream cut by the BLOB parser is stored, read
// back blocklet by blocklet through the cluster view (also after a reopen) and stored again
// without new cluster blocklets; the store's options and its ends (finish flags, cancel, the
// reference increment by tag, hash-only stores and queries, rollback) one case at a time.
#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_blocklet.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/index/vd_blocklet_matcher.h"
#include "engine/index/vd_cycle_lock.h"
#include "engine/index/vd_index.h"
#include "engine/maintenance/vd_maintenance_parts.h"
#include "engine/session/vd_session_handle.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_handle_store_parsed.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/streams/vd_store_parsed.h"
#include "filters/stream/vd_master_filter.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/engine/streams/blob_parser_harness.h"
#include "tests/engine/streams/blocklets_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_miscsys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using korvane_test::component_pool;

constexpr vd_store_parsed_options_t PLAIN{0, 0, 0, 0, 0, 0, 1};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    return blocklets_test::seeded_bytes(n, seed);
}

// One blocklet to store: its bytes (none for a pattern or a hash-only blocklet) and flags.
struct piece {
    std::vector<uint8_t> bytes;
    uint32_t flags = 0;
    uint32_t unfiltered = UINT32_MAX; // the length unless set
};

struct pool_fixture {
    korvane_test::TempDir dir{"store_parsed"};
    zr_test::log_capture log;
    std::unique_ptr<component_pool> p;

    explicit pool_fixture(std::initializer_list<std::pair<uint32_t, int64_t>> settings = {}) {
        p = std::make_unique<component_pool>(dir.path(), settings);
        p->log = log.log();
        EXPECT_ZR_OK(p->open());
    }
    void reopen() {
        EXPECT_ZR_OK(p->close());
        p = std::make_unique<component_pool>(dir.path());
        p->log = log.log();
        EXPECT_ZR_OK(p->open());
    }
    std::vector<uint8_t> tag(uint8_t b) const { return std::vector<uint8_t>(p->tag_width(), b); }

    vd_parsed_blocklet_t parsed(const piece &x) {
        vd_parsed_blocklet_t b{};
        const auto n = static_cast<uint32_t>(x.bytes.size());
        const uint32_t unfiltered = x.unfiltered != UINT32_MAX ? x.unfiltered : n;
        const std::vector<uint8_t> h = p->hash_of(x.bytes);
        vd_parsed_blocklet_initialise_valid(
            &b, n != 0 ? const_cast<uint8_t *>(x.bytes.data()) : nullptr, n, 0, n, unfiltered,
            x.flags, 0, 0, h.data(), static_cast<uint32_t>(h.size()));
        return b;
    }
    vd_store_parsed_t *create(const vd_store_parsed_options_t &options = PLAIN) {
        vd_store_parsed_t *s = nullptr;
        EXPECT_ZR_OK(vd_store_parsed_create(p->transaction, &options, log.log(), &s));
        return s;
    }
    zr_errstack_t *data(vd_store_parsed_t *s, const piece &x, bool cached = false) {
        vd_parsed_blocklet_t b = parsed(x);
        return cached ? vd_store_parsed_data_cached(s, log.log(), &b)
                      : vd_store_parsed_data(s, log.log(), &b);
    }
    // A whole store: every piece, finished under the tag.
    zr_errstack_t *store(const std::vector<uint8_t> &tag, const std::vector<piece> &pieces,
                         const vd_store_parsed_options_t &options = PLAIN, bool cached = false) {
        vd_store_parsed_t *s = create(options);
        zr_errstack_t *error = nullptr;
        for (const piece &x : pieces)
            if ((error = data(s, x, cached)) != nullptr)
                break;
        if (error == nullptr)
            error = vd_store_parsed_finish(s, log.log(), tag.data());
        else if (!vd_store_parsed_has_ended(s))
            zr_errstack_destroy(vd_store_parsed_cancel(s, log.log()));
        vd_store_parsed_destroy(s, log.log());
        return error;
    }

    // Every blocklet the clusters hold: hash -> (reference count, cluster flags), and the count.
    struct held_blocklet {
        uint32_t references;
        uint32_t flags;
        uint32_t cluster;
    };
    std::map<std::string, held_blocklet> cluster_blocklets(uint32_t *count = nullptr) {
        std::map<std::string, held_blocklet> out;
        uint32_t n = 0;
        const uint32_t highest = vd_cluster_view_get_highest_cluster_number(p->view(), log.log());
        for (uint32_t c = 1; c <= highest; ++c) {
            vd_cluster_t *cluster = nullptr;
            EXPECT_ZR_OK(vd_cluster_view_checkout(p->view(), log.log(), c, 0, &cluster));
            if (cluster == nullptr)
                continue;
            for (uint32_t i = 0; i < vd_cluster_get_blocklet_count(cluster); ++i) {
                vd_cluster_blocklet_t r{};
                vd_cluster_get_blocklet_record(cluster, i, &r);
                out[std::string(reinterpret_cast<char *>(r.hash.bytes), r.hash.width)] = {
                    r.reference_count, r.flags, c};
                ++n;
            }
            EXPECT_ZR_OK(vd_cluster_view_checkin(p->view(), cluster));
        }
        if (count != nullptr)
            *count = n;
        return out;
    }
    std::string key(const std::vector<uint8_t> &bytes) {
        const auto h = p->hash_of(bytes);
        return std::string(h.begin(), h.end());
    }
    // The index entry of the hash, 0 when none.
    uint32_t indexed(const std::vector<uint8_t> &bytes) {
        const auto h = p->hash_of(bytes);
        vd_cycle_lock_t lock{};
        vd_index_lock_cycle(p->pool->index, log.log(), h.data(), &lock);
        vd_cluster_t *c = nullptr;
        int64_t at = -1;
        uint32_t collided = 0;
        EXPECT_ZR_OK(vd_blocklet_matcher_find_in_index(
            p->pool->index, p->pool->statistics, p->view(), log.log(), nullptr, h.data(), 16,
            VD_BLOCKLET_MATCH_ANY_LENGTH, 0, &lock, &c, &at, &collided));
        vd_index_unlock_cycle(p->pool->index, log.log(), &lock);
        const uint32_t number = c != nullptr && at >= 0 ? vd_cluster_get_number(c) : 0;
        if (c != nullptr)
            EXPECT_ZR_OK(vd_cluster_view_checkin(p->view(), c));
        return number;
    }
    // The stored BLOB's header flags and entries (cluster, entry flags); no BLOB: flags 0xFFFFFFFF.
    uint32_t blob_entries(const std::vector<uint8_t> &tag,
                          std::vector<std::pair<uint32_t, uint8_t>> *entries = nullptr) {
        vd_blob_t *blob = nullptr;
        EXPECT_ZR_OK(vd_blob_tree_open_blob(p->pool->blob_tree, tag.data(), VD_BLOB_LOCK_READ,
                                            VD_BLOB_USABLE, VD_BLOB_TREE_COMPLETE, log.log(),
                                            nullptr, &blob));
        if (blob == nullptr)
            return 0xFFFFFFFF;
        vd_blob_blocklet_t *e = vd_blob_create_blocklet(blob);
        for (uint64_t i = 0; entries != nullptr && i < vd_blob_get_blocklet_count(blob); ++i) {
            EXPECT_ZR_OK(vd_blob_get_blocklet(blob, i, log.log(), e));
            entries->emplace_back(vd_blob_blocklet_get_cluster(e), vd_blob_blocklet_get_flags(e));
        }
        vd_blob_blocklet_destroy(e);
        const uint32_t flags = vd_blob_get_flags(blob);
        vd_blob_destroy(blob);
        return flags;
    }
};

// The BLOB parser's blocklets of a stream in which 16 KiB stretches repeat.
struct parsed_stream {
    std::vector<uint8_t> bytes;
    std::vector<piece> pieces;
};

parsed_stream stream_with_repeats() {
    std::vector<std::vector<uint8_t>> stretches;
    for (uint32_t i = 0; i < 4; ++i)
        stretches.push_back(random_bytes(16384, 70 + i));
    parsed_stream out;
    for (int i : {0, 1, 2, 0, 1, 3, 0, 2})
        out.bytes.insert(out.bytes.end(), stretches[i].begin(), stretches[i].end());
    vd_master_filter_set_settings_reader(vd_settings_get);
    vd_settings_t *settings = vd_settings_create();
    vd_settings_set(settings, VD_SETTING_MINIMUM_BLOCKLET_LENGTH, 1024);
    vd_settings_set(settings, VD_SETTING_MEAN_BLOCKLET_LENGTH, 2048);
    vd_settings_set(settings, VD_SETTING_MAXIMUM_BLOCKLET_LENGTH, 4096);
    blocklet_parser_t *parser = vd_settings_create_parser(settings);
    blob_parser_harness::result r =
        blob_parser_harness::parse(settings, parser, 1, out.bytes, blob_parser_harness::whole());
    EXPECT_EQ(r.failure, "");
    for (const auto &d : r.data)
        out.pieces.push_back({d.bytes, 0, d.unfiltered});
    blocklet_parser_destroy(parser);
    vd_settings_destroy(settings);
    vd_master_filter_set_settings_reader(nullptr);
    return out;
}

TEST(VdStoreParsed, AStreamWithRepeatsReadsBackAndStoredAgainOnlyRaisesCounts) {
    const parsed_stream stream = stream_with_repeats();
    ASSERT_GT(stream.pieces.size(), 20u);
    pool_fixture f;
    std::map<std::string, uint32_t> occurrences;
    for (const piece &x : stream.pieces)
        ++occurrences[f.key(x.bytes)];
    ASSERT_LT(occurrences.size(), stream.pieces.size()); // the repeats cut alike

    const auto first = f.tag(0x31), second = f.tag(0x32);
    ASSERT_ZR_OK(f.store(first, stream.pieces));
    std::vector<uint8_t> back;
    ASSERT_ZR_OK(f.p->read(first, &back));
    EXPECT_TRUE(back == stream.bytes);
    uint32_t held = 0;
    auto blocklets = f.cluster_blocklets(&held);
    EXPECT_EQ(held, occurrences.size());
    for (const auto &[k, n] : occurrences)
        EXPECT_EQ(blocklets[k].references, n);
    EXPECT_EQ(f.p->statistic(VD_STAT_INPUT_BLOBS), 1);
    EXPECT_EQ(f.p->statistic(VD_STAT_INPUT_BYTES), int64_t(stream.bytes.size()));

    // Stored again as a BLOB of two references: no new blocklet, every count up by two each.
    vd_store_parsed_options_t twice = PLAIN;
    twice.blob_references = 2;
    ASSERT_ZR_OK(f.store(second, stream.pieces, twice));
    blocklets = f.cluster_blocklets(&held);
    EXPECT_EQ(held, occurrences.size());
    for (const auto &[k, n] : occurrences)
        EXPECT_EQ(blocklets[k].references, 3 * n);
    EXPECT_EQ(f.p->statistic(VD_STAT_INPUT_BLOBS), 3);

    f.reopen();
    for (const auto &t : {first, second}) {
        ASSERT_ZR_OK(f.p->read(t, &back));
        EXPECT_TRUE(back == stream.bytes);
    }
    // The cached form, which reads no index bucket from disk, stores it whole as well.
    ASSERT_ZR_OK(f.store(f.tag(0x33), stream.pieces, PLAIN, true));
    ASSERT_ZR_OK(f.p->read(f.tag(0x33), &back));
    EXPECT_TRUE(back == stream.bytes);
}

} // namespace
