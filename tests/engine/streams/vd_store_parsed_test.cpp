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
#include "engine/maintenance/vd_delete.h"
#include "engine/maintenance/vd_maintenance_parts.h"
#include "engine/session/vd_session_handle.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_statistics.h"
#include "engine/settings/vd_wrapper.h"
#include "engine/streams/vd_handle_query.h"
#include "engine/streams/vd_handle_store_parsed.h"
#include "engine/streams/vd_parsed_blocklet.h"
#include "engine/streams/vd_store_parsed.h"
#include "filters/stream/vd_master_filter.h"
#include "tests/engine/maintenance/delete_rig.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/engine/streams/blob_parser_harness.h"
#include "tests/engine/streams/blocklets_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_miscsys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using korvane_test::component_pool;

// Drives the parsed store from single calls up to whole BLOBs and checks the outcome in the
// clusters, the index, the BLOB header and the statistics. A fixture owns a temporary pool; tests
// describe blocklets as small pieces, turn them into parsed blocklets, feed them to a store and
// end it with finish or cancel. Many cases run from a table, each on a fresh pool, while the
// budget, index frequency and interrupted cancel cases have tests of their own. Several use
// process-wide hooks or cancel flags, which have to be put back before the next store. The last
// test goes through the session handle layer.
constexpr vd_store_parsed_options_t PLAIN{0, 0, 0, 0, 0, 0, 1};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    return blocklets_test::seeded_bytes(n, seed);
}

// One blocklet to store: its bytes (none for a pattern or a hash-only blocklet) and flags.
struct piece {
    std::vector<uint8_t> bytes;
    uint32_t flags = 0;
    // UINT32_MAX is the mark for unset because 0 is a real value: the metadata piece below is
    // stored with an unfiltered length of 0.
    uint32_t unfiltered = UINT32_MAX; // the length unless set
    // The bytes still supply the hash and the length; only the data pointer handed to the store is
    // null.
    bool hash_only = false;
};

// Owns the directory, the log and the pool for one test. The pool is declared last and so
// destroyed first, while its log and directory still exist.
struct pool_fixture {
    korvane_test::TempDir dir{"store_parsed"};
    zr_test::log_capture log;
    std::unique_ptr<component_pool> p;

    explicit pool_fixture(std::initializer_list<std::pair<uint32_t, int64_t>> settings = {}) {
        p = std::make_unique<component_pool>(dir.path(), settings);
        p->log = log.log();
        EXPECT_ZR_OK(p->open());
    }
    // Close comes first because the new pool object is built on the same directory before the
    // assignment destroys the old one. The settings passed to the constructor are not passed
    // again.
    void reopen() {
        EXPECT_ZR_OK(p->close());
        p = std::make_unique<component_pool>(dir.path());
        p->log = log.log();
        EXPECT_ZR_OK(p->open());
    }
    std::vector<uint8_t> tag(uint8_t b) const { return std::vector<uint8_t>(p->tag_width(), b); }

    // With data present the result points into x.bytes, so the piece has to outlive it. A
    // temporary piece will do only when it is hash-only or a pattern, where the pointer is null.
    vd_parsed_blocklet_t parsed(const piece &x) {
        vd_parsed_blocklet_t b{};
        const auto n = static_cast<uint32_t>(x.bytes.size());
        const uint32_t unfiltered = x.unfiltered != UINT32_MAX ? x.unfiltered : n;
        const std::vector<uint8_t> h = p->hash_of(x.bytes);
        // Both kinds keep their length and hash, so the store can still account for the bytes
        // without seeing them.
        const bool no_data = x.hash_only || (x.flags & VD_PARSED_BLOCKLET_PATTERN) != 0;
        vd_parsed_blocklet_initialise_valid(
            &b, no_data ? nullptr : const_cast<uint8_t *>(x.bytes.data()), n, 0, n, unfiltered,
            x.flags, 0, 0, h.data(), static_cast<uint32_t>(h.size()));
        return b;
    }
    // Returns null when creation fails, after recording the failure. The caller destroys the
    // store.
    vd_store_parsed_t *create(const vd_store_parsed_options_t &options = PLAIN) {
        vd_store_parsed_t *s = nullptr;
        EXPECT_ZR_OK(vd_store_parsed_create(p->transaction, &options, log.log(), &s));
        return s;
    }
    // Parses the piece for the length of one call; cached selects the form that does not read
    // index buckets from disk.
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
        // A failed data call leaves either an ended store, which needs nothing more, or a live
        // one, which is cancelled to give its references back. The cancel's own error is dropped
        // so that the caller gets the first one.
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
    // Keyed by hash, so of two copies the map keeps the one in the higher cluster, while the count
    // includes both. Read a blocklet's cluster before a second copy is made if the first is
    // wanted.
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
    // Builds the same byte string that the cluster map uses as its key, so the two can be matched
    // directly.
    std::string key(const std::vector<uint8_t> &bytes) {
        const auto h = p->hash_of(bytes);
        return std::string(h.begin(), h.end());
    }
    // The index entry of the hash, 0 when none.
    uint32_t indexed(const std::vector<uint8_t> &bytes) {
        const auto h = p->hash_of(bytes);
        vd_cycle_lock_t lock{};
        // The cycle lock is held around the lookup and released straight after it. The lookup
        // hands back a checked-out cluster, which is checked in separately.
        vd_index_lock_cycle(p->pool->index, log.log(), h.data(), &lock);
        vd_cluster_t *c = nullptr;
        int64_t at = -1;
        uint32_t collided = 0;
        EXPECT_ZR_OK(vd_blocklet_matcher_find_in_index(
            p->pool->index, p->pool->statistics, p->view(), log.log(), nullptr, h.data(), 16,
            VD_BLOCKLET_MATCH_ANY_LENGTH, 0, &lock, &c, &at, &collided));
        vd_index_unlock_cycle(p->pool->index, log.log(), &lock);
        // The number is read while the cluster is still checked out. Clusters count from 1, so 0
        // is free to mean no entry.
        const uint32_t number = c != nullptr && at >= 0 ? vd_cluster_get_number(c) : 0;
        if (c != nullptr) {
            EXPECT_ZR_OK(vd_cluster_view_checkin(p->view(), c));
        }
        return number;
    }
    // The stored BLOB's header flags and entries (cluster, entry flags); no BLOB: flags 0xFFFFFFFF.
    uint32_t blob_entries(const std::vector<uint8_t> &tag,
                          std::vector<std::pair<uint32_t, uint8_t>> *entries = nullptr) {
        vd_blob_t *blob = nullptr;
        EXPECT_ZR_OK(vd_blob_tree_open_blob(p->pool->blob_tree, tag.data(), VD_BLOB_LOCK_READ,
                                            VD_BLOB_USABLE, VD_BLOB_TREE_COMPLETE, log.log(),
                                            nullptr, &blob));
        // The answer for an absent BLOB has each flag bit set, so a check that expects certain
        // bits to be clear fails on it.
        if (blob == nullptr)
            return 0xFFFFFFFF;
        vd_blob_blocklet_t *e = vd_blob_create_blocklet(blob);
        // With no vector to fill, the loop is skipped and only the header flags are returned.
        for (uint64_t i = 0; entries != nullptr && i < vd_blob_get_blocklet_count(blob); ++i) {
            EXPECT_ZR_OK(vd_blob_get_blocklet(blob, i, log.log(), e));
            entries->emplace_back(vd_blob_blocklet_get_cluster(e), vd_blob_blocklet_get_flags(e));
        }
        vd_blob_blocklet_destroy(e);
        // Read before the BLOB object is destroyed.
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

// Cuts 8 stretches of 16384 bytes, 131072 in all, into pieces. Four stretches are distinct, and
// the repeats yield equal blocklets once the parser falls back into step within a stretch.
parsed_stream stream_with_repeats() {
    std::vector<std::vector<uint8_t>> stretches;
    for (uint32_t i = 0; i < 4; ++i)
        stretches.push_back(random_bytes(16384, 70 + i));
    parsed_stream out;
    for (int i : {0, 1, 2, 0, 1, 3, 0, 2})
        out.bytes.insert(out.bytes.end(), stretches[i].begin(), stretches[i].end());
    vd_master_filter_set_settings_reader(vd_settings_get);
    vd_settings_t *settings = vd_settings_create();
    // Short lengths give many pieces: with at most 4096 bytes each, 131072 bytes need at least 32,
    // comfortably over the 20 the test asks for.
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
    // Clears the process-wide reader only after the parser and the settings are gone.
    vd_master_filter_set_settings_reader(nullptr);
    return out;
}

// The first store sets the baseline, one reference per occurrence; the second must leave the
// number of blocklets alone and triple the counts.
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
    // Input bytes are counted before deduplication, so the repeats are included.
    EXPECT_EQ(f.p->statistic(VD_STAT_INPUT_BYTES), int64_t(stream.bytes.size()));

    // Stored again as a BLOB of two references: no new blocklet, every count up by two each.
    vd_store_parsed_options_t twice = PLAIN;
    // Each entry of this BLOB counts twice, so a blocklet at n goes to n + 2n = 3n. The BLOB
    // statistic moves the same way, from 1 to 3.
    twice.blob_references = 2;
    ASSERT_ZR_OK(f.store(second, stream.pieces, twice));
    blocklets = f.cluster_blocklets(&held);
    EXPECT_EQ(held, occurrences.size());
    for (const auto &[k, n] : occurrences)
        EXPECT_EQ(blocklets[k].references, 3 * n);
    EXPECT_EQ(f.p->statistic(VD_STAT_INPUT_BLOBS), 3);

    // The reads that follow have to find both BLOBs through a newly opened pool.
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

// The cache calls with a queue that reports the pool's disk full.
zr_errstack_t *disk_full_queue(vd_cluster_cache_t *, zr_log_t *) {
    return zr_errstack_create(VD_ERROR_POOL_DISK_FULL, "The pool's disk is full.");
}

// One row of the table: a sentence that names the rule, and a function that checks it on the
// fixture it is given.
struct option_case {
    const char *name;
    std::function<void(pool_fixture &)> run;
};

// Different seeds and lengths (3000, 5000 and 4000 bytes) keep the three apart, and make the
// offsets and sums in the cases easy to follow.
const std::vector<uint8_t> A = random_bytes(3000, 1), B = random_bytes(5000, 2),
                           C = random_bytes(4000, 3);

const option_case option_cases[] = {
    {"a pattern blocklet touches no cluster",
     [](pool_fixture &f) {
         const std::vector<uint8_t> zeros(4096, 0);
         ASSERT_ZR_OK(f.store(f.tag(1), {{zeros, VD_PARSED_BLOCKLET_PATTERN}, {A}}));
         std::vector<std::pair<uint32_t, uint8_t>> entries;
         f.blob_entries(f.tag(1), &entries);
         ASSERT_EQ(entries.size(), 2u);
         // Cluster 0 is no real cluster, as they are numbered from 1, so the entry needs nothing
         // but its flag.
         EXPECT_EQ(entries[0], std::make_pair(0u, VD_STORE_ENTRY_PATTERN));
         uint32_t held = 0;
         f.cluster_blocklets(&held);
         // The one blocklet held is A; the pattern left no record.
         EXPECT_EQ(held, 1u);
     }},
    {"skip deduplication stores unindexed blocklets flagged 0x1200",
     [](pool_fixture &f) {
         vd_store_parsed_options_t o = PLAIN;
         o.skip_deduplication = 1;
         ASSERT_ZR_OK(f.store(f.tag(1), {{A}}, o));
         // Masking with both bits and comparing with both requires each to be set; either one
         // alone would fail.
         EXPECT_EQ(f.cluster_blocklets()[f.key(A)].flags & 0x1200, 0x1200u);
         EXPECT_EQ(f.indexed(A), 0u);
     }},
    {"overwriting stored bytes fails with code 7 and the store answers no more",
     [](pool_fixture &f) {
         vd_store_parsed_t *s = f.create();
         EXPECT_ZR_OK(f.data(s, {A}));
         // A covers bytes 0 to 2999. Moving back to 1000 makes B start inside that range.
         vd_store_parsed_set_offset(s, 1000);
         zr_errstack_t *e = f.data(s, {B});
         // Searching backwards from position 0 can only match at the start, so this is a test for
         // a prefix.
         EXPECT_EQ(zr_test::stack_lines(e).rfind("Store does not support overwriting data.", 0),
                   0u);
         EXPECT_EQ(zr_errstack_get_code(e), 7u);
         zr_errstack_destroy(e);
         // The failed call itself ended the store, which is why both later calls answer a state
         // error.
         EXPECT_TRUE(vd_store_parsed_has_ended(s));
         // A data call on the failed store answers an error and stores nothing.
         EXPECT_ZR_CODE(f.data(s, {C}), VD_STORE_PARSED_STATE);
         EXPECT_ZR_CODE(vd_store_parsed_finish(s, f.log.log(), f.tag(1).data()),
                        VD_STORE_PARSED_STATE);
         vd_store_parsed_destroy(s, f.log.log());
         EXPECT_EQ(f.cluster_blocklets().count(f.key(C)), 0u);
         EXPECT_EQ(f.blob_entries(f.tag(1)), 0xFFFFFFFFu);
         // Code 7 is no reason to cancel: the reference A took stays.
         EXPECT_EQ(f.cluster_blocklets()[f.key(A)].references, 1u);
     }},
    {"finish flags 8, 32 and 64 only when their cause was there",
     [](pool_fixture &f) {
         ASSERT_ZR_OK(f.store(f.tag(1), {{A}}));
         // The baseline for this case: a plain store sets none of the four flags, so a bit seen
         // further down comes from what was added there.
         EXPECT_EQ(f.blob_entries(f.tag(1)) & (4 | 8 | 32 | 64), 0u);
         // An unfiltered length of 0 goes with the metadata flag. One such piece is enough to set
         // header flag 8, even with ordinary data after it.
         piece meta{B, VD_PARSED_BLOCKLET_META_DATA, 0};
         ASSERT_ZR_OK(f.store(f.tag(2), {meta, {A}}));
         EXPECT_EQ(f.blob_entries(f.tag(2)) & (8 | 32 | 64), 8u);
         vd_store_parsed_options_t o = PLAIN;
         o.skipped_filter = 1;
         ASSERT_ZR_OK(f.store(f.tag(3), {{A}}, o));
         // Only 32 appears. The cause of 64 is a refusing budget, which has its own test further
         // down.
         EXPECT_EQ(f.blob_entries(f.tag(3)) & (8 | 32 | 64), 32u);
     }},
    {"a hole is not filed: code 7, and the store can still be cancelled",
     [](pool_fixture &f) {
         vd_store_parsed_t *s = f.create();
         EXPECT_ZR_OK(f.data(s, {A}));
         // A ends at 3000 and B starts at 10000, leaving bytes 3000 to 9999 uncovered. The data
         // call accepts that; finish is what refuses it.
         vd_store_parsed_set_offset(s, 10000);
         EXPECT_ZR_OK(f.data(s, {B}));
         zr_errstack_t *e = vd_store_parsed_finish(s, f.log.log(), f.tag(1).data());
         EXPECT_EQ(zr_test::stack_lines(e).rfind("Cannot store a BLOB with holes.", 0), 0u);
         EXPECT_EQ(zr_errstack_get_code(e), 7u);
         zr_errstack_destroy(e);
         // Unlike an overwrite, a refused finish leaves the store live, so the cancel below can
         // return the references.
         EXPECT_FALSE(vd_store_parsed_has_ended(s));
         EXPECT_ZR_OK(vd_store_parsed_cancel(s, f.log.log()));
         vd_store_parsed_destroy(s, f.log.log());
         EXPECT_EQ(f.blob_entries(f.tag(1)), 0xFFFFFFFFu);
         // Looking up a missing key gives a zeroed record, so this holds both for a record at 0
         // and for one that is gone.
         EXPECT_EQ(f.cluster_blocklets()[f.key(A)].references, 0u);
     }},
    {"cancel gives back every reference, in disk-full mode too",
     [](pool_fixture &f) {
         // BLOB 1 gives A and B one reference each, which the cancels below must leave in place.
         ASSERT_ZR_OK(f.store(f.tag(1), {{A}, {B}}));
         for (bool full : {false, true}) {
             SCOPED_TRACE(full ? "disk full" : "plain");
             // Starts from a copy of the calls in use and replaces one of them. The copy has to
             // stay alive until the null call further down restores the defaults.
             vd_maintenance_cache_calls_t calls = *vd_maintenance_cache_calls();
             calls.wait_queue_idle = disk_full_queue;
             if (full)
                 vd_maintenance_set_cache_calls(&calls);
             vd_store_parsed_t *s = f.create();
             // A goes from 1 to 3 and C from 0 to 1. The cancel has to take A back by two, not
             // one, to reach the counts checked below.
             EXPECT_ZR_OK(f.data(s, {A}));
             EXPECT_ZR_OK(f.data(s, {C}));
             EXPECT_ZR_OK(f.data(s, {A}));
             EXPECT_ZR_OK(vd_store_parsed_cancel(s, f.log.log()));
             // The first cancel ended the store, so a second is a state error and must not lower
             // the counts again.
             EXPECT_ZR_CODE(vd_store_parsed_cancel(s, f.log.log()), VD_STORE_PARSED_STATE);
             vd_store_parsed_destroy(s, f.log.log());
             // Restored before the clusters are examined, so the disk-full answer affects only the
             // store and its cancel.
             vd_maintenance_set_cache_calls(nullptr);
             auto held = f.cluster_blocklets();
             EXPECT_EQ(held[f.key(A)].references, 1u);
             EXPECT_EQ(held[f.key(B)].references, 1u);
             EXPECT_EQ(held[f.key(C)].references, 0u);
         }
         std::vector<uint8_t> back;
         EXPECT_ZR_OK(f.p->read(f.tag(1), &back));
     }},
    {"the increment by tag: counts, and codes 5, 6 and 7",
     [](pool_fixture &f) {
         ASSERT_ZR_OK(f.store(f.tag(1), {{A}, {B}}));
         const int64_t blobs = f.p->statistic(VD_STAT_INPUT_BLOBS);
         vd_operation_statistics_t op{};
         vd_operation_statistics_initialise(&op);
         // Fixes the other flags so that the calls below differ only in tag, count and whether a
         // possibly corrupt BLOB is accepted.
         auto increment = [&](const std::vector<uint8_t> &t, uint32_t n, bool accept) {
             return vd_store_parsed_increment_reference_count(
                 f.p->transaction, f.log.log(), t.data(), n, accept, true, false, &op);
         };
         EXPECT_ZR_OK(increment(f.tag(1), 2, false));
         EXPECT_EQ(f.p->statistic(VD_STAT_INPUT_BLOBS), blobs + 2);
         // Each added reference counts as the whole BLOB stored once more: 2 * (3000 + 5000) =
         // 16000 bytes.
         EXPECT_EQ(op.input_bytes, 2u * (A.size() + B.size()));
         vd_blob_t *blob = nullptr;
         ASSERT_ZR_OK(vd_blob_tree_open_blob(f.p->pool->blob_tree, f.tag(1).data(),
                                             VD_BLOB_LOCK_UNLOCKED, VD_BLOB_USABLE,
                                             VD_BLOB_TREE_COMPLETE, f.log.log(), nullptr, &blob));
         ASSERT_NE(blob, nullptr);
         // One from the store and two from the increment.
         EXPECT_EQ(vd_blob_get_blob_references(blob), 3u);
         // Prepares the code 6 case: with this flag set the increment is refused, unless the
         // caller accepts such a BLOB.
         EXPECT_ZR_OK(vd_blob_update_flag(blob, f.log.log(), VD_BLOB_FLAG_POSSIBLY_CORRUPT, true));
         vd_blob_destroy(blob);

         zr_errstack_t *e = increment(f.tag(9), 1, false);
         EXPECT_EQ(zr_errstack_get_code(e), 5u);
         EXPECT_NE(zr_test::stack_lines(e).find("is not in the vollerand."), std::string::npos);
         zr_errstack_destroy(e);
         EXPECT_ZR_CODE(increment(f.tag(1), 1, false), 6);
         EXPECT_ZR_OK(increment(f.tag(1), 1, true));
         // Changes the open pool's setting to reach code 7, although corrupt BLOBs are accepted in
         // this call. It is set back so that the fixture ends with its usual value.
         vd_settings_set(f.p->pool->settings, VD_SETTING_BLOB_TAG, 2);
         EXPECT_ZR_CODE(increment(f.tag(1), 1, true), 7);
         vd_settings_set(f.p->pool->settings, VD_SETTING_BLOB_TAG, 0);
     }},
    {"hash-only stores and queries",
     [](pool_fixture &f) {
         ASSERT_ZR_OK(f.store(f.tag(1), {{A}, {B}}));
         const uint32_t where = f.cluster_blocklets()[f.key(A)].cluster;
         vd_store_parsed_t *s = f.create();
         vd_parsed_blocklet_t a = f.parsed({A, 0, UINT32_MAX, true});
         vd_parsed_blocklet_t unknown = f.parsed({C, 0, UINT32_MAX, true});
         // The same hash with a length of 17 must not count as present: the query compares lengths
         // as well.
         vd_parsed_blocklet_t other_length = a;
         other_length.blocklet_length = other_length.input_length = 17;
         other_length.unfiltered_length = 17;
         bool present = false, stored = false;
         uint32_t cluster = 0;
         EXPECT_ZR_OK(vd_store_parsed_query(s, f.log.log(), &a, &present, &cluster));
         EXPECT_TRUE(present);
         EXPECT_EQ(cluster, where);
         EXPECT_ZR_OK(vd_store_parsed_query(s, f.log.log(), &other_length, &present, &cluster));
         EXPECT_FALSE(present);
         EXPECT_ZR_OK(vd_store_parsed_query(s, f.log.log(), &unknown, &present, &cluster));
         EXPECT_FALSE(present);
         // A hash the pool does not know is no error. The call reports that nothing was stored and
         // the offset stays at 0, so a caller could still send the data.
         EXPECT_ZR_OK(vd_store_parsed_hash(s, f.log.log(), &unknown, 0, &stored));
         EXPECT_FALSE(stored);
         EXPECT_EQ(vd_store_parsed_get_offset(s), 0u);
         // Passes the cluster that the query named; the call for B below passes 0 and still finds
         // its blocklet.
         EXPECT_ZR_OK(vd_store_parsed_hash(s, f.log.log(), &a, where, &stored));
         EXPECT_TRUE(stored);
         vd_parsed_blocklet_t b = f.parsed({B, 0, UINT32_MAX, true});
         b.blocklet_length = 0; // any length: the store takes the pool's
         EXPECT_ZR_OK(vd_store_parsed_hash(s, f.log.log(), &b, 0, &stored));
         EXPECT_TRUE(stored);
         // B was sent with length 0, yet the offset is 3000 + 5000 = 8000, so the length came from
         // the blocklet already held.
         EXPECT_EQ(vd_store_parsed_get_offset(s), A.size() + B.size());
         EXPECT_ZR_OK(vd_store_parsed_finish(s, f.log.log(), f.tag(2).data()));
         vd_store_parsed_destroy(s, f.log.log());
         std::vector<uint8_t> back, expected = A;
         expected.insert(expected.end(), B.begin(), B.end());
         EXPECT_ZR_OK(f.p->read(f.tag(2), &back));
         // No data was handed to this store; the bytes read back are those BLOB 1 brought in.
         EXPECT_TRUE(back == expected);
         EXPECT_EQ(f.cluster_blocklets()[f.key(A)].references, 2u);
     }},
    {"a rollback cancels for a cancellation, not for other codes",
     [](pool_fixture &f) {
         // More than a MiB of data passes a tick that looks for the soft cancel.
         std::vector<piece> pieces;
         // 100 * 12000 = 1200000 bytes, which is over the 1048576 of one MiB.
         for (uint32_t i = 0; i < 100; ++i)
             pieces.push_back({random_bytes(12000, 100 + i)});
         vd_store_parsed_t *s = f.create();
         // Raises the soft cancel only. It is process-wide, so it is lowered right after the loop,
         // before any other call could see it.
         zr_miscsys_set_cancel_for_test(true, false);
         zr_errstack_t *e = nullptr;
         for (const piece &x : pieces)
             if ((e = f.data(s, x)) != nullptr)
                 break;
         zr_miscsys_set_cancel_for_test(false, false);
         EXPECT_EQ(zr_errstack_get_code(e), VD_ERROR_CANCELLED);
         zr_errstack_destroy(e);
         // A cancellation rolls the store back by itself: it has ended without a cancel call, and
         // each reference is at 0.
         EXPECT_TRUE(vd_store_parsed_has_ended(s));
         vd_store_parsed_destroy(s, f.log.log());
         for (const auto &[k, b] : f.cluster_blocklets())
             EXPECT_EQ(b.references, 0u);
         // A blocklet longer than the pool's longest is refused before it reaches a cluster.
         s = f.create();
         // 1 << 20 bytes in one blocklet give code 8. That code does not roll back, so the store
         // is still live and the cancel on the next line succeeds.
         EXPECT_ZR_CODE(f.data(s, {random_bytes(1 << 20, 5)}), 8);
         EXPECT_ZR_OK(vd_store_parsed_cancel(s, f.log.log()));
         vd_store_parsed_destroy(s, f.log.log());
     }},
};

class VdStoreParsedOptions : public ::testing::TestWithParam<option_case> {};

// A new pool for each row, so settings, counts and statistics do not carry over.
TEST_P(VdStoreParsedOptions, Case) {
    pool_fixture f;
    GetParam().run(f);
}

// Rows are named by number because their sentences contain spaces and punctuation, which test
// names do not allow.
INSTANTIATE_TEST_SUITE_P(Each, VdStoreParsedOptions, ::testing::ValuesIn(option_cases),
                         [](const auto &info) { return std::to_string(info.index); });

// The index leaves out every other key: such blocklets are flagged 0x1000 and have no entry.
TEST(VdStoreParsed, AHashTheIndexLeavesOutIsFlaggedAndNotIndexed) {
    pool_fixture f({{VD_SETTING_BLOCKLET_INDEX_FREQUENCY, 2}});
    std::vector<piece> pieces;
    for (uint32_t i = 0; i < 8; ++i)
        pieces.push_back({random_bytes(2000, 300 + i)});
    ASSERT_ZR_OK(f.store(f.tag(1), pieces));
    auto held = f.cluster_blocklets();
    uint32_t skipped = 0;
    for (const piece &x : pieces) {
        // Asks the index itself which hashes it leaves out, so the test does not repeat the rule;
        // it checks that the flag and the missing entry agree with that answer.
        const bool skip = vd_index_skips_hash(f.p->pool->index, f.p->hash_of(x.bytes).data()) != 0;
        skipped += skip;
        EXPECT_EQ((held[f.key(x.bytes)].flags & 0x1000) != 0, skip);
        EXPECT_EQ(f.indexed(x.bytes) == 0, skip);
    }
    // Both kinds have to occur among the eight, or one side of the checks above would never have
    // been tried.
    EXPECT_GT(skipped, 0u);
    EXPECT_LT(skipped, pieces.size());
}

// BLOB 1 holds A in a cluster it fills up, so no fill search comes back to it; after a reopen
// the budget allows no cluster header write. The options of a store under that budget.
vd_store_parsed_options_t a_held_and_no_header_writes(pool_fixture &f) {
    std::vector<piece> first{{A}};
    // 24 further blocklets of 4000 bytes, 96000 in all, go in after A.
    for (uint32_t i = 0; i < 24; ++i)
        first.push_back({random_bytes(4000, 700 + i)});
    EXPECT_ZR_OK(f.store(f.tag(1), first));
    // The reopen brings a new transaction, for which A's cluster is not one it filled itself.
    f.reopen();
    const std::pair<uint32_t, int64_t> budget[] = {{VD_SETTING_BLOB_BUDGET_OPERATIONS, 7},
                                                   {VD_SETTING_BLOB_BUDGET_WINDOW, 1 << 20},
                                                   {VD_SETTING_BLOB_BUDGET_READ_COUNT, 0},
                                                   {VD_SETTING_BLOB_BUDGET_WRITE_COUNT, 0}};
    // Set after the reopen, on the pool now open, so the first store ran without this budget.
    for (auto [id, value] : budget)
        vd_settings_set(f.p->pool->settings, id, value);
    vd_store_parsed_options_t o = PLAIN;
    // The budget applies to a store only when its options ask for it.
    o.budget = 1;
    return o;
}

// A budget that allows no cluster header write: a blocklet the pool holds in a cluster this
// transaction did not fill is stored again, flagged budget limited, and the BLOB carries flag 64.
TEST(VdStoreParsed, ABudgetThatRefusesTheMatchStoresTheBlockletAgainFlagged) {
    pool_fixture f;
    const vd_store_parsed_options_t o = a_held_and_no_header_writes(f);
    // A would normally match. Adding a reference means writing its cluster's header, which the
    // budget refuses, so A is added as a new blocklet instead.
    ASSERT_ZR_OK(f.store(f.tag(2), {{A}}, o));
    EXPECT_EQ(f.blob_entries(f.tag(1)) & 64, 0u);
    std::vector<std::pair<uint32_t, uint8_t>> entries;
    EXPECT_EQ(f.blob_entries(f.tag(2), &entries) & 64, 64u);
    // Also guards the flag check above: for an absent BLOB the returned value would have bit 64
    // set, but there would be no entry.
    ASSERT_EQ(entries.size(), 1u);
    // Both flags are needed: added says the blocklet was written anew, budget limited says why no
    // match was used.
    EXPECT_EQ(entries[0].second & (VD_STORE_ENTRY_ADDED | VD_STORE_ENTRY_BUDGET_LIMITED),
              VD_STORE_ENTRY_ADDED | VD_STORE_ENTRY_BUDGET_LIMITED);
    EXPECT_EQ(f.p->statistic(VD_STAT_BUDGET_LIMITED_BLOBS), 1);
    std::vector<uint8_t> back;
    EXPECT_ZR_OK(f.p->read(f.tag(2), &back));
    EXPECT_TRUE(back == A);
}

// A blocklet found in a cluster the store holds, whose header the budget does not let this BLOB
// write, is stored again and indexed under its hash's cycle lock like any new blocklet.
TEST(VdStoreParsed, ABudgetThatRefusesTheHeldClusterIndexesTheNewCopy) {
    // Differs from the test above in where A is found: in the cluster the store already holds, not
    // through a fresh lookup.
    pool_fixture f;
    const vd_store_parsed_options_t o = a_held_and_no_header_writes(f);
    // Taken before the second store, while A has only one copy and the map cannot show the other
    // one.
    const uint32_t holder = f.cluster_blocklets()[f.key(A)].cluster;
    ASSERT_NE(holder, 0u);
    vd_store_parsed_t *s = f.create(o);
    // A reference into A's cluster that finds nothing there leaves the store holding it.
    vd_parsed_blocklet_t elsewhere = f.parsed({random_bytes(3000, 999), 0, UINT32_MAX, true});
    // Starts as true so that the check below proves the call cleared it.
    bool stored = true;
    ASSERT_ZR_OK(
        vd_store_parsed_reference(s, f.log.log(), &elsewhere, holder, false, nullptr, &stored));
    EXPECT_FALSE(stored);
    // A lies in the held cluster, but using it would need the refused header write, so the data is
    // stored elsewhere.
    ASSERT_ZR_OK(f.data(s, {A}));
    ASSERT_ZR_OK(vd_store_parsed_finish(s, f.log.log(), f.tag(2).data()));
    vd_store_parsed_destroy(s, f.log.log());

    std::vector<std::pair<uint32_t, uint8_t>> entries;
    EXPECT_EQ(f.blob_entries(f.tag(2), &entries) & 64, 64u);
    ASSERT_EQ(entries.size(), 1u);
    const uint32_t copy = entries[0].first;
    EXPECT_NE(copy, holder);
    EXPECT_EQ(entries[0].second & (VD_STORE_ENTRY_ADDED | VD_STORE_ENTRY_BUDGET_LIMITED),
              VD_STORE_ENTRY_ADDED | VD_STORE_ENTRY_BUDGET_LIMITED);
    // Exactly one refusal: the attempt to use the held cluster.
    EXPECT_EQ(f.p->statistic(VD_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE), 1);
    // The index knows both copies; the first keeps its one reference.
    EXPECT_EQ(vd_delete_rig::indexed(*f.p, f.p->hash_of(A)),
              (std::vector<uint32_t>{std::min(holder, copy), std::max(holder, copy)}));
    // After the reopen the new copy has to be readable from disk, and BLOB 1 must still open and
    // read.
    f.reopen();
    std::vector<uint8_t> back;
    EXPECT_ZR_OK(f.p->read(f.tag(2), &back));
    EXPECT_TRUE(back == A);
    EXPECT_ZR_OK(f.p->read(f.tag(1), &back));
}

// A cancel whose release of the references is cut short by a hard cancel answers that error and
// leaves a BLOB flagged "Cancelled" owning exactly the blocklets it did not release.
uint64_t release_cancelled_at = 0;
// Called by the delete code with a running number. At the chosen one it raises the hard cancel,
// which stops the release partway.
void cancel_release_at(uint64_t number) {
    if (number == release_cancelled_at)
        zr_miscsys_set_cancel_for_test(false, true);
}

TEST(VdStoreParsed, ACancelWhoseReleaseIsCutShortLeavesTheRestFlaggedCancelled) {
    pool_fixture f({{VD_SETTING_DELETE_BUFFER_SIZE, 3 * 32}});
    std::vector<std::vector<uint8_t>> bytes;
    for (uint32_t i = 0; i < 8; ++i)
        bytes.push_back(random_bytes(2048, 800 + i));
    // Eight blocklets with one reference each and no finish, so the cancel has eight references to
    // give back.
    vd_store_parsed_t *s = f.create();
    for (const auto &b : bytes)
        ASSERT_ZR_OK(f.data(s, {b}));
    release_cancelled_at = 4;
    vd_delete_set_probe(cancel_release_at);
    zr_errstack_t *error = vd_store_parsed_cancel(s, f.log.log());
    // The probe and the cancel flag are process-wide; both are reset before the first check, so
    // that a failing check cannot leave them set.
    vd_delete_set_probe(nullptr);
    zr_miscsys_set_cancel_for_test(false, false);
    EXPECT_ZR_CODE(error, 10017);
    EXPECT_TRUE(vd_store_parsed_has_ended(s));
    vd_store_parsed_destroy(s, f.log.log());
    // Commits before looking, so that the BLOB left by the cut-short cancel can be found.
    ASSERT_ZR_OK(f.p->commit());

    std::vector<std::vector<uint8_t>> kept = vd_delete_rig::cancelled_blocklets(*f.p);
    // Together with the next line this shows a real partial release: something was kept, but not
    // all eight.
    EXPECT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), bytes.size());
    auto held = f.cluster_blocklets();
    for (const auto &b : bytes) {
        std::vector<uint8_t> prefix = f.p->hash_of(b);
        // The kept list holds shortened hashes, so the full hash is cut to the same length before
        // comparing. The 8 only avoids reading kept[0] from an empty list.
        prefix.resize(kept.empty() ? 8 : kept[0].size());
        const bool owned = std::find(kept.begin(), kept.end(), prefix) != kept.end();
        const auto h = held.find(f.key(b));
        // The rule is exact in both directions: a blocklet the leftover BLOB owns has 1 reference,
        // and a released one has 0 or no record.
        EXPECT_EQ(h != held.end() ? h->second.references : 0u, owned ? 1u : 0u);
    }
    // It survives a reopen for maintenance to finish.
    f.reopen();
    // The same prefixes in the same order as before the reopen.
    EXPECT_EQ(vd_delete_rig::cancelled_blocklets(*f.p), kept);
}

// The handle layer: only local sessions; a collided menu entry and a store that checks data are
// refused by the hash call; a live store destroyed is cancelled after the assertion says so.
TEST(VdHandleStoreParsed, SessionTypesRefusalsAndADestroyedLiveStore) {
    pool_fixture f;
    // A remote session with no transaction. Creation is refused with code 7 and leaves the handle
    // null.
    vd_session_handle_t remote{
        VD_SESSION_HANDLE_HEAD, nullptr, VD_SESSION_HANDLE_TYPE_REMOTE, nullptr, nullptr, 0, 0,
        VD_SESSION_HANDLE_TAIL};
    vd_handle_store_parsed_t *h = nullptr;
    EXPECT_ZR_CODE(vd_handle_store_parsed_create(&remote, &PLAIN, f.log.log(), &h), 7);
    EXPECT_EQ(h, nullptr);

    vd_session_handle_t local{VD_SESSION_HANDLE_HEAD,
                              nullptr,
                              VD_SESSION_HANDLE_TYPE_LOCAL,
                              f.p->transaction,
                              nullptr,
                              0,
                              0,
                              VD_SESSION_HANDLE_TAIL};
    ASSERT_ZR_OK(vd_handle_store_parsed_create(&local, &PLAIN, f.log.log(), &h));
    vd_parsed_blocklet_t collided = f.parsed({A, VD_PARSED_BLOCKLET_COLLIDED, UINT32_MAX, true});
    bool stored = true;
    // The call answers code 8 and clears the preset stored flag, and the store remains usable for
    // the data call below.
    EXPECT_ZR_CODE(vd_handle_store_parsed_hash(h, f.log.log(), &collided, 0, &stored), 8);
    EXPECT_FALSE(stored);
    // Kept in a variable because the parsed blocklet points into its bytes; a temporary would be
    // gone before the data call.
    const piece whole{A};
    const vd_parsed_blocklet_t a = f.parsed(whole);
    EXPECT_ZR_OK(vd_handle_store_parsed_data(h, f.log.log(), &a));
    EXPECT_EQ(vd_handle_store_parsed_get_length(h), A.size());
    {
        // Limits the capture to the destroy, so the one message expected can only come from there.
        zr_test::assert_capture asserts;
        vd_handle_store_parsed_destroy(h, f.log.log());
        EXPECT_EQ(asserts.only(), "Finish or cancel not called.");
    }
    // The destroy cancelled the live store, so the reference taken by the data call has been
    // returned.
    EXPECT_EQ(f.cluster_blocklets()[f.key(A)].references, 0u);

    // The increment by tag on a local session takes the pool's tag width: a shorter tag is
    // padded with zeros.
    std::vector<uint8_t> padded(f.p->tag_width(), 0);
    // Only the first byte is set, so a one-byte tag padded with zeros names this same BLOB.
    padded[0] = 0x05;
    ASSERT_ZR_OK(f.store(padded, {whole}));
    // Passes a tag length of 1, so the call has to fill the rest of the pool's width itself to
    // find the BLOB.
    EXPECT_ZR_OK(vd_handle_store_parsed_increment_reference_count(
        &local, f.log.log(), padded.data(), 1, 1, false, false, false, nullptr));
    EXPECT_EQ(f.cluster_blocklets()[f.key(A)].references, 1u)
        << "a BLOB reference, not a blocklet's";

    vd_store_parsed_options_t checked = PLAIN;
    checked.check_data = 1;
    ASSERT_ZR_OK(vd_handle_store_parsed_create(&local, &checked, f.log.log(), &h));
    vd_parsed_blocklet_t plain = f.parsed({A, 0, UINT32_MAX, true});
    EXPECT_ZR_CODE(vd_handle_store_parsed_hash(h, f.log.log(), &plain, 0, &stored), 7);
    // The refused hash call left the store live. Cancelling it first lets the destroy below go
    // through without the assertion seen earlier.
    EXPECT_ZR_OK(vd_handle_store_parsed_cancel(h, f.log.log()));
    vd_handle_store_parsed_destroy(h, f.log.log());
}

} // namespace
