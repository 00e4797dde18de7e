// Reference-count verification over a pool of real components, on its calc and update threads:
// counts too high, too low or zero, orphans with and without compaction, missing blocklets,
// tenure, an overflowing slot, a BLOB whose list cannot be read, one cluster per pass, cluster
// lists, and threads that cannot start.
#include "engine/maintenance/vd_verify_references.h"

#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_blocklet.h"
#include "engine/blob/vd_blob_header.h"
#include "engine/blob/vd_blob_tree.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/cluster/vd_cluster.h"
#include "engine/cluster/vd_cluster_blocklets.h"
#include "engine/cluster/vd_cluster_header.h"
#include "engine/cluster/vd_cluster_view.h"
#include "engine/maintenance/vd_states.h"
#include "engine/session/vd_access.h"
#include "engine/session/vd_transaction.h"
#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/component_pool/component_pool.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>

namespace {

using korvane_test::component_pool;
using bytes_t = std::vector<uint8_t>;

bytes_t tag_of(uint32_t n, uint32_t width) {
    bytes_t tag(width, 0);
    for (uint32_t i = 0; i < 4 && i < width; ++i)
        tag[i] = static_cast<uint8_t>(n >> (8 * i));
    tag[width - 1] = 0x3C;
    return tag;
}

// Runs the body inside an operation that may write BLOBs, then commits.
zr_errstack_t *writing(component_pool &p, const std::function<zr_errstack_t *()> &body) {
    zr_errstack_t *error = vd_transaction_start_operation(
        p.transaction, p.log, p.log, VD_ACCESS_SHARED_WRITE, VD_OPERATION_ORDINARY, false);
    if (error != nullptr)
        return error;
    error = body();
    vd_transaction_finish_operation(p.transaction);
    return zr_errstack_keep_first(error, p.commit());
}

// A BLOB written by hand that names these (cluster, hash) pairs with the references given; the
// clusters' counts are left as they are.
zr_errstack_t *store_listing(component_pool &p, const bytes_t &tag,
                             const std::vector<std::pair<uint32_t, bytes_t>> &blocklets,
                             uint32_t references) {
    std::vector<korvane_test::component_pool_entry> entries;
    for (const auto &[cluster, hash] : blocklets)
        entries.push_back({cluster, 0, hash, 1000, 1000, VD_BLOB_BLOCKLET_NEW});
    return p.file_blob(tag, entries, 8, references);
}

// Changes the one instance of the tag.
zr_errstack_t *change_blob(component_pool &p, const bytes_t &tag, vd_blob_lock_type_t lock,
                           const std::function<zr_errstack_t *(vd_blob_t *)> &change) {
    return writing(p, [&]() -> zr_errstack_t * {
        vd_blob_tree_iterator_t *it = vd_blob_tree_tag_iterator_create(
            p.pool->blob_tree, tag.data(), lock, VD_BLOB_TREE_FORWARD);
        vd_blob_t *blob = nullptr;
        zr_errstack_t *error = vd_blob_tree_iterator_next(it, p.log, &blob);
        if (error == nullptr && blob == nullptr)
            error = zr_errstack_create(5, "No such BLOB.");
        if (error == nullptr)
            error = change(blob);
        if (blob != nullptr)
            vd_blob_destroy(blob);
        vd_blob_tree_iterator_destroy(it);
        return error;
    });
}

struct references_pool : ::testing::Test {
    std::unique_ptr<korvane_test::TempDir> dir;
    vd_test::log_capture log;
    std::unique_ptr<component_pool> p;
    std::vector<bytes_t> blocklets; // 0-6; 0 and 1 in both BLOBs
    korvane_test::component_pool_stored a, b;

    void open(std::initializer_list<std::pair<uint32_t, int64_t>> settings = {}) {
        p.reset();
        dir = std::make_unique<korvane_test::TempDir>("verify_refs");
        p = std::make_unique<component_pool>(dir->path(), settings);
        p->log = log.log();
        ASSERT_ZR_OK(p->open());
        std::mt19937_64 rng{124};
        blocklets.clear();
        for (int i = 0; i < 9; ++i) {
            bytes_t x(12000);
            for (auto &v : x)
                v = static_cast<uint8_t>(rng());
            blocklets.push_back(x);
        }
        ASSERT_ZR_OK(p->store(
            tag_of(1, p->tag_width()),
            {blocklets[0], blocklets[1], blocklets[2], blocklets[3], blocklets[4], blocklets[5]}, 0,
            &a));
        ASSERT_ZR_OK(
            p->store(tag_of(2, p->tag_width()), {blocklets[0], blocklets[1], blocklets[6]}, 0, &b));
        log.clear();
    }
    // The cluster holding blocklet i by the first store that named it.
    uint32_t cluster_of(size_t i) const { return i < 6 ? a.clusters[i] : b.clusters[2]; }
    // The blocklet's count in the cluster, -1 when the cluster no longer holds it.
    int64_t count(uint32_t cluster, const bytes_t &bytes) {
        vd_cluster_t *c = nullptr;
        EXPECT_ZR_OK(vd_cluster_view_checkout(p->view(), p->log, cluster, 0, &c));
        if (c == nullptr)
            return -2;
        const int64_t at = vd_cluster_find_blocklet(c, p->hash_of(bytes).data());
        const int64_t n = at < 0 ? int64_t{-1}
                                 : int64_t{vd_cluster_blocklets_get_reference_count(
                                       vd_cluster_get_blocklets(c), static_cast<uint32_t>(at))};
        EXPECT_ZR_OK(vd_cluster_view_checkin(p->view(), c));
        return n;
    }
    int64_t count(size_t i) { return count(cluster_of(i), blocklets[i]); }
    void set_count(uint32_t cluster, const bytes_t &bytes, uint32_t n) {
        vd_cluster_t *c = nullptr;
        ASSERT_ZR_OK(vd_cluster_view_checkout(p->view(), p->log, cluster, 0, &c));
        ASSERT_NE(c, nullptr);
        const int64_t at = vd_cluster_find_blocklet(c, p->hash_of(bytes).data());
        ASSERT_GE(at, 0);
        vd_cluster_set_blocklet_reference_count(c, p->log, nullptr, static_cast<uint32_t>(at), n,
                                                nullptr);
        ASSERT_ZR_OK(vd_cluster_view_checkin(p->view(), c));
        ASSERT_ZR_OK(p->commit());
    }
    void set_count(size_t i, uint32_t n) { set_count(cluster_of(i), blocklets[i], n); }
    // Blocklet 7 stored under its own BLOB, whose record is then removed: an orphan.
    uint32_t make_orphan() {
        korvane_test::component_pool_stored o;
        const bytes_t tag = tag_of(9, p->tag_width());
        EXPECT_ZR_OK(p->store(tag, {blocklets[7]}, 0, &o));
        EXPECT_ZR_OK(change_blob(*p, tag, VD_BLOB_LOCK_DELETE,
                                 [&](vd_blob_t *blob) { return vd_blob_delete(blob, p->log); }));
        return o.clusters[0];
    }
    zr_errstack_t *verify(bool no_compaction, const zr_array_t *clusters = nullptr) {
        zr_errstack_t *error = vd_verify_references_of_clusters(p->pool, log.log(), p->view(),
                                                                no_compaction, nullptr, clusters);
        return zr_errstack_keep_first(error, p->commit());
    }
    bool logged(uint32_t level, const std::string &text) {
        for (const std::string &m : log.at(level))
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    }
    void set_suspect(bool compaction_disabled = true) {
        vd_states_set(p->pool->states, VD_STATES_REFERENCE_COUNTS_SUSPECT, 1);
        vd_states_set(p->pool->states, VD_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 1);
        vd_states_set(p->pool->states, VD_STATES_COMPACT_DISABLED, compaction_disabled ? 1 : 0);
    }
    // Both suspect states set (and compaction disabled, when it was), or all three clear.
    bool suspect() {
        return vd_states_get(p->pool->states, VD_STATES_REFERENCE_COUNTS_SUSPECT) != 0 &&
               vd_states_get(p->pool->states, VD_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) != 0;
    }
    bool all_clear() {
        return vd_states_get(p->pool->states, VD_STATES_REFERENCE_COUNTS_SUSPECT) == 0 &&
               vd_states_get(p->pool->states, VD_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) == 0 &&
               vd_states_get(p->pool->states, VD_STATES_COMPACT_DISABLED) == 0;
    }
};

// Fails the creation whose number (from 1) is the one asked for.
std::atomic<int> creations{0};
std::atomic<int> fail_at{0};
zr_errstack_t *failing_create(zr_log_t *log, zr_thread_body_t body, void *argument,
                              const char *name, zr_thread_t **thread) {
    if (++creations == fail_at.load()) {
        *thread = nullptr;
        return zr_errstack_create(10009, "No thread for %s.", name);
    }
    return vd_wrapper_create_thread(log, body, argument, name, thread);
}

} // namespace

// Every damage at once, under three ways of running the pass (compacting on one pass, without
// compaction on one cluster per pass, with compaction disabled by the suspect counts): the
// lines, the counts left, and a second pass that finds nothing.
TEST_F(references_pool, EachDamageIsFixedOrNamed) {
    struct run {
        const char *name;
        bool no_compaction;
        bool compaction_disabled;
        bool one_per_pass;
    } runs[] = {{"compacting", false, false, false},
                {"no compaction, one cluster per pass", true, false, true},
                {"compaction disabled", false, true, false}};
    for (const run &r : runs) {
        SCOPED_TRACE(r.name);
        open({{VD_SETTING_VERIFY_BLOCKLETS_THREAD_COUNT, 4},
              {VD_SETTING_BLOCKLET_TENURE_THRESHOLD, 5}});
        if (r.one_per_pass) {
            const int64_t k = vd_cluster_header_capacity(p->pool->settings, p->pool->states);
            vd_settings_set(p->pool->settings, VD_SETTING_REFERENCE_COUNT_VERIFY_CACHE_SIZE,
                            12 * k + 84);
            ASSERT_EQ(vd_verify_references_clusters_per_pass(p->pool), 1u);
        }
        set_count(2, 4); // high
        set_count(0, 1); // low
        set_count(3, 0); // 0 while referenced
        const uint32_t orphan = make_orphan();
        // A key its cluster does not hold.
        ASSERT_ZR_OK(
            store_listing(*p, tag_of(3, p->tag_width()), {{cluster_of(6), bytes_t(8, 0xEE)}}, 1));
        // 1 + 3 + 4 references, clamped at the threshold; a tenured count one BLOB holds.
        const bytes_t h4 = p->hash_of(blocklets[4]);
        ASSERT_ZR_OK(store_listing(*p, tag_of(4, p->tag_width()), {{cluster_of(4), h4}}, 3));
        ASSERT_ZR_OK(store_listing(*p, tag_of(5, p->tag_width()), {{cluster_of(4), h4}}, 4));
        set_count(5, 7);
        set_suspect(r.compaction_disabled);
        log.clear();
        ASSERT_ZR_OK(verify(r.no_compaction));

        const struct {
            size_t blocklet;
            int64_t count;
            const char *line; // Information, or NULL
        } expected[] = {
            {0, 2, "with low reference count 1, should be 2. Fixed."},
            {1, 2, nullptr},
            {2, 1, "with high reference count 4, should be 1. Fixed."},
            {3, 1, "with low reference count 0, should be 1. Fixed."},
            {4, 5, "with low reference count 1, should be 5. Fixed."},
            {5, 1, nullptr}, // tenured: no line of its own
            {6, 1, nullptr},
        };
        for (const auto &e : expected) {
            EXPECT_EQ(count(e.blocklet), e.count) << "blocklet " << e.blocklet;
            if (e.line != nullptr) {
                EXPECT_TRUE(logged(ZR_LOG_INFORMATION, e.line)) << e.line;
            }
        }
        const bool compacted = !r.no_compaction && !r.compaction_disabled;
        EXPECT_EQ(count(orphan, blocklets[7]), compacted ? -1 : 0);
        EXPECT_TRUE(logged(ZR_LOG_WARNING,
                           "Cluster " + std::to_string(orphan) + " had 1 orphan blocklets"));
        EXPECT_TRUE(logged(ZR_LOG_WARNING, "Cluster " + std::to_string(cluster_of(6)) +
                                               " is missing 1 referenced blocklets. NOT fixed."));
        EXPECT_TRUE(logged(ZR_LOG_WARNING, "Cluster " + std::to_string(cluster_of(5)) + " had ") &&
                    logged(ZR_LOG_WARNING, "and 1 blocklets in tenure. Fixed."));
        EXPECT_TRUE(all_clear());

        log.clear();
        ASSERT_ZR_OK(verify(r.no_compaction));
        EXPECT_FALSE(logged(ZR_LOG_WARNING, "Fixed.") || logged(ZR_LOG_INFORMATION, "Fixed."));
    }
}

// A cluster referenced under more keys than its slot holds keeps its orphans; the keys that fit
// are still applied.
TEST_F(references_pool, AnOverflowingSlotRemovesNoOrphan) {
    open();
    const uint32_t cluster = make_orphan();
    const uint32_t k = vd_cluster_header_capacity(p->pool->settings, p->pool->states);
    std::vector<std::pair<uint32_t, bytes_t>> many;
    for (uint32_t i = 0; i <= k; ++i)
        many.push_back({cluster, bytes_t{0xAB, static_cast<uint8_t>(i),
                                         static_cast<uint8_t>(i >> 8), 1, 2, 3, 4, 5}});
    ASSERT_ZR_OK(store_listing(*p, tag_of(0, p->tag_width()), many, 1));
    log.clear();
    ASSERT_ZR_OK(verify(false));
    EXPECT_TRUE(logged(ZR_LOG_WARNING, "Too many distinct blocklet references to cluster " +
                                           std::to_string(cluster) + ". NOT fixed."));
    EXPECT_EQ(count(cluster, blocklets[7]), 1);
}

// A BLOB whose list cannot be read may hold the only references to its blocklets: the pass then
// raises counts, lowers none, makes no orphan, and leaves the counts suspect.
TEST_F(references_pool, AnUnreadableBlobLowersNothing) {
    open({{VD_SETTING_VERIFY_BLOCKLETS_THREAD_COUNT, 2}});
    korvane_test::component_pool_stored d;
    const bytes_t tag = tag_of(5, p->tag_width());
    ASSERT_ZR_OK(p->store(tag, {blocklets[8]}, 0, &d));
    // A list that claims one blocklet more than it holds, in offset order: every read fails.
    ASSERT_ZR_OK(change_blob(*p, tag, VD_BLOB_LOCK_WRITE, [&](vd_blob_t *blob) {
        const_cast<vd_blob_header_t *>(vd_blob_get_header(blob))->blocklet_count += 1;
        vd_blob_set_flag(blob, p->log, VD_BLOB_FLAG_NON_LINEAR, true);
        return vd_blob_update_header(blob, 0, true, p->log);
    }));
    set_count(2, 4);
    set_count(0, 1);
    set_suspect();
    log.clear();
    ASSERT_ZR_OK(verify(false));
    EXPECT_EQ(count(d.clusters[0], blocklets[8]), 1); // not made an orphan
    EXPECT_EQ(count(2), 4);                           // not lowered
    EXPECT_EQ(count(0), 2);                           // raised
    EXPECT_TRUE(logged(ZR_LOG_WARNING, "1 BLOBs could not be read"));
    EXPECT_TRUE(suspect());
}

TEST_F(references_pool, ClusterListsAreSortedAndChecked) {
    open();
    set_count(2, 4);
    const uint32_t highest = vd_cluster_view_get_highest_cluster_number(p->view(), p->log);
    struct row {
        std::vector<uint32_t> numbers;
        uint32_t code;
    } rows[] = {{{highest + 1, 1}, 8}, {{highest, 0}, 8}, {{highest, cluster_of(2)}, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.numbers[0]);
        zr_array_t *list = zr_array_create(sizeof(uint32_t));
        for (uint32_t n : r.numbers)
            zr_array_append(list, &n);
        zr_errstack_t *error = verify(false, list);
        zr_array_destroy(list);
        EXPECT_EQ(error == nullptr ? 0u : zr_errstack_get_code(error), r.code);
        if (error != nullptr)
            zr_errstack_destroy(error);
        EXPECT_EQ(count(2), r.code == 0 ? 1 : 4);
    }
}

// A thread that cannot start, in the calc or the update phase: the pass fails with 10009, the
// threads already running are joined, and the counts stay suspect.
TEST_F(references_pool, AThreadThatCannotStartFailsThePass) {
    for (const int at : {1, 3, 6}) {
        SCOPED_TRACE(at);
        open({{VD_SETTING_VERIFY_BLOCKLETS_THREAD_COUNT, 4}});
        set_count(2, 4);
        set_suspect();
        creations = 0;
        fail_at = at;
        vd_verify_references_set_thread_create(failing_create);
        EXPECT_ZR_CODE(verify(false), 10009);
        vd_verify_references_set_thread_create(nullptr);
        EXPECT_TRUE(suspect());
        if (at <= 4) {
            EXPECT_EQ(count(2), 4); // the update phase never ran
        }
    }
}
