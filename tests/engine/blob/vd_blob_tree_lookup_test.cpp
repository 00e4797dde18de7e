// Lookups, queries and stores by tag over the sub-trees of a BLOB tree: the best copy of a tag,
// partial and complete answers while a sub-tree is out of service, the summed references, and a
// finished BLOB folded into its stored copy, filed beside it or refused as a collision.
#include "engine/blob/vd_blob.h"
#include "engine/blob/vd_blob_tag.h"
#include "engine/blob/vd_blob_tree_iterator.h"
#include "engine/settings/vd_statistics.h"
#include "engine/pool/vd_vollerand.h"
#include "engine/session/vd_session_handle.h"
#include "engine/streams/vd_handle_query.h"
#include "tests/engine/blob/vd_blob_tree_support.h"
#include "tests/engine/session/local_session.h"
#include "tests/engine/session/session_rig.h"
#include "utility/core/zr_service_hooks.h"
#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vd_blob_test;

namespace {

// The outcome of one lookup, with the values copied out of the header so that it can be destroyed
// at once. A code of 0 with a store id of 0 means that the tag has no copy, which is not an error.
struct found {
    uint32_t code = 0;
    uint32_t store_id = 0; // 0: no header
    uint32_t sub_tree = 0;
    uint32_t incomplete = 0;
};

// Runs a lookup for the tag derived from a BLOB number. Code, incomplete mark and sub-tree number
// are taken in all cases, the store id only when there is a header.
found find(pool &p, uint32_t blob, uint32_t usability, uint32_t completeness) {
    found f;
    vd_blob_header_t *h = nullptr;
    f.code = code_of(vd_blob_tree_find_header(
        p.tree, tag_of(blob, vd_blob_tree_get_tag_width(p.tree)).data(), usability, completeness,
        p.log.log(), &f.incomplete, &f.sub_tree, &h));
    if (h != nullptr) {
        f.store_id = vd_blob_header_get_store_id(h);
        vd_blob_header_destroy(h);
    }
    return f;
}

} // namespace

// Each row files copies of one tag and names the one the lookup must return. A copy of the
// usability asked for wins wherever it stands; failing that, the first one with references is
// taken.
TEST(VdBlobTreeLookup, FindingPrefersAMatchingCopyThenOneWithReferences) {
    struct copy {
        uint32_t references;
        uint32_t flags;
    };
    const uint32_t pc = VD_BLOB_FLAG_POSSIBLY_CORRUPT;
    struct row {
        const char *name;
        // All go into one sub-tree in this order, so an index in this list is also the position at
        // which the lookup meets the copy.
        std::vector<copy> copies; // in iterator order
        // In these rows 0 asks for a usable copy and 1 for an unusable one. Having no references
        // or being possibly corrupt makes a copy unusable.
        uint32_t usability;
        int want; // index of the copy found
    } rows[] = {
        {"a sound copy with references after unusable ones", {{3, pc}, {0, 0}, {2, 0}}, 0, 2},
        {"among unusable copies, the first with references", {{0, 0}, {5, pc}}, 0, 1},
        {"the first of two possibly corrupt copies", {{1, pc}, {0, pc}}, 0, 0},
        {"an unusable copy wanted", {{1, 0}, {0, 0}}, 1, 1},
        {"a usable copy first", {{4, 0}, {0, 0}}, 0, 0},
    };
    uint32_t blob = 10;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row has a pool of its own, so the copies of earlier rows cannot take part, and the
        // number after the current one is sure to have no copy.
        pool p(1);
        p.open_tree(1);
        std::vector<uint32_t> ids;
        for (const copy &c : r.copies)
            ids.push_back(p.put(0, blob, c.references, c.flags));
        const found f = find(p, blob, r.usability, VD_BLOB_TREE_COMPLETE);
        EXPECT_EQ(f.code, 0u);
        // For the copies {3, pc}, {0, 0}, {2, 0} with usability 0, the first is possibly corrupt
        // and the second has no references, so the answer is the store id at index 2.
        EXPECT_EQ(f.store_id, ids[r.want]);
        EXPECT_EQ(f.incomplete, 0u);
        // No stored copy: no header and no error.
        EXPECT_EQ(find(p, blob + 1, r.usability, VD_BLOB_TREE_COMPLETE).store_id, 0u);
        ++blob;
    }
}

// Follows one tag with a copy in each of three sub-trees while the middle one, which holds the
// only usable copy, is out of service, and again after its repair.
TEST(VdBlobTreeLookup, APartialLookupIsIncompleteWhileACompleteOneAnswers17) {
    pool p(4);
    p.open_tree(3);
    const uint32_t unusable = p.put(0, 7, 2, VD_BLOB_FLAG_POSSIBLY_CORRUPT);
    p.put(1, 7, 1);
    p.put(2, 7, 0);
    p.out_of_service(1);
    // Every copy in service is unusable: the best of them, marked incomplete.
    found f = find(p, 7, VD_BLOB_USABLE, VD_BLOB_TREE_PARTIAL);
    EXPECT_EQ(f.code, 0u);
    // Neither copy in service is usable: the one in sub-tree 0 is possibly corrupt, the one in
    // sub-tree 2 has no references. The first is returned because it has references, and it is
    // marked incomplete since a better copy may lie in sub-tree 1.
    EXPECT_EQ(f.store_id, unusable);
    EXPECT_EQ(f.sub_tree, 0u);
    EXPECT_EQ(f.incomplete, 1u);
    // The same question asked as a complete lookup fails instead of settling for second best.
    EXPECT_EQ(find(p, 7, VD_BLOB_USABLE, VD_BLOB_TREE_COMPLETE).code, 17u);
    // A usable copy in service ends the walk: a whole answer.
    const uint32_t usable = p.put(2, 7, 3);
    f = find(p, 7, VD_BLOB_USABLE, VD_BLOB_TREE_PARTIAL);
    EXPECT_EQ(f.store_id, usable);
    EXPECT_EQ(f.sub_tree, 2u);
    // Sub-tree 1 is still out, but a copy that fully meets the request leaves nothing open, so the
    // answer is not marked incomplete.
    EXPECT_EQ(f.incomplete, 0u);
    // A tag found nowhere in service may lie in the sub-tree out of service.
    EXPECT_EQ(find(p, 8, VD_BLOB_USABLE, VD_BLOB_TREE_PARTIAL).code, 17u);
    // New BLOBs go to the lowest sub-tree in service; the repair brings sub-tree 1 back.
    vd_blob_bplus_tree_t *target = nullptr;
    ASSERT_ZR_OK(vd_blob_tree_sub_tree_for_new_blob(p.tree, &target));
    EXPECT_EQ(p.number_of(target), 0u);
    EXPECT_EQ(vd_work_queue_run_once(p.queue, p.log.log()), 0u);
    f = find(p, 7, VD_BLOB_USABLE, VD_BLOB_TREE_COMPLETE);
    EXPECT_EQ(f.code, 0u);
    // The usable copies are now in sub-trees 1 and 2, and the lower number is met first. Finding
    // sub-tree 1 here shows that the repaired sub-tree takes part in lookups again.
    EXPECT_EQ(f.sub_tree, 1u);
    // With all sub-trees back in service, a missing tag is a definite answer: no header, where the
    // partial lookup above had to answer 17.
    EXPECT_EQ(find(p, 8, VD_BLOB_USABLE, VD_BLOB_TREE_COMPLETE).store_id, 0u);
    // Opening: the usable copy, under the lock asked for.
    vd_blob_t *blob = nullptr;
    // Starts at a value the call does not produce, so the check for 0 proves that the call wrote
    // it.
    uint32_t incomplete = 9;
    ASSERT_ZR_OK(vd_blob_tree_open_blob(
        p.tree, tag_of(7, vd_blob_tree_get_tag_width(p.tree)).data(), VD_BLOB_LOCK_READ,
        VD_BLOB_USABLE, VD_BLOB_TREE_COMPLETE, p.log.log(), &incomplete, &blob));
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(incomplete, 0u);
    EXPECT_EQ(blob->sub_tree->number, 1u);
    EXPECT_EQ(blob->lock_type, VD_BLOB_LOCK_READ);
    vd_blob_destroy(blob);
    // A tag without a copy gives success and a null BLOB, replacing the old pointer. The
    // incomplete mark is optional: null is passed for it here.
    ASSERT_ZR_OK(vd_blob_tree_open_blob(
        p.tree, tag_of(8, vd_blob_tree_get_tag_width(p.tree)).data(), VD_BLOB_LOCK_READ,
        VD_BLOB_USABLE, VD_BLOB_TREE_COMPLETE, p.log.log(), nullptr, &blob));
    EXPECT_EQ(blob, nullptr);
    vd_blob_tree_wait_for_repairs(p.tree);
}

namespace {

// The results of one query. They start at 9 so that an output the query leaves unwritten cannot
// pass for a zero.
struct query {
    uint32_t code = 0, exists = 9, references = 9, flags = 9;
    uint64_t length = 9;
    uint32_t statistics[3] = {9, 9, 9};
    std::string lines;
};

// Gives the tag as the error messages print it. The buffer has two digits per byte and one place
// for the terminating null, which is then dropped so that the string can be searched for in a
// message.
std::string hex(pool &p, uint32_t blob) {
    const uint32_t width = vd_blob_tree_get_tag_width(p.tree);
    std::string t(2 * width + 1, '\0');
    vd_blob_tag_data_to_ascii(tag_of(blob, width).data(), width, t.data());
    t.pop_back();
    return t;
}

// Queries a BLOB by number under a read lock and keeps the text of a failure along with its code,
// so that a test can check which BLOB the message names.
query ask(pool &p, uint32_t blob) {
    query q;
    vd_blob_tag_t tag;
    vd_blob_tag_initialise(&tag, tag_of(blob, vd_blob_tree_get_tag_width(p.tree)).data(),
                           vd_blob_tree_get_tag_width(p.tree));
    zr_errstack_t *error =
        vd_blob_tree_query_blob(p.tree, &tag, VD_BLOB_LOCK_READ, &q.exists, &q.references,
                                &q.length, &q.flags, q.statistics);
    q.lines = zr_test::stack_lines(error);
    q.code = code_of(error);
    vd_blob_tag_finalise(&tag);
    return q;
}

} // namespace

// A query gives one answer for all copies of a tag, across sub-trees. Three tags cover the
// reference limit with the choice of flags, a copy without a lowest cluster, and a tag with no
// copy at all.
TEST(VdBlobTreeLookup, AQuerySumsTheReferencedCopiesUpToTheTenureThreshold) {
    pool p(2);
    vd_settings_set(p.settings, VD_SETTING_BLOB_TENURE_THRESHOLD, 6);
    p.open_tree(2);
    p.put(0, 3, 3, VD_BLOB_FLAG_POSSIBLY_CORRUPT, 1000, 2);
    p.put(0, 3, 0, VD_BLOB_FLAG_FILTERED, 5000, 0); // no references: contributes nothing
    p.put(1, 3, 5, VD_BLOB_FLAG_FULL_HASH, 1000, 4);
    query q = ask(p, 3);
    EXPECT_EQ(q.code, 0u) << q.lines;
    EXPECT_EQ(q.exists, 1u);
    // The copies hold 3 and 5 references, 8 together, but the sum stops at the tenure threshold of
    // 6.
    EXPECT_EQ(q.references, 6u);
    // The unreferenced copy claims 5000 bytes; the length comes from the referenced ones.
    EXPECT_EQ(q.length, 1000u);
    EXPECT_EQ(q.flags, VD_BLOB_FLAG_FULL_HASH) << "a sound referenced copy's flags";
    EXPECT_EQ(q.statistics[0], 3u);
    EXPECT_EQ(q.statistics[1], 2u);
    EXPECT_EQ(q.statistics[2], 7u);
    // A referenced copy without a lowest cluster: no cluster statistics, its length.
    p.put(1, 4, 1, 0, 100, 5);
    p.put(1, 4, 1, 0, 300, 0);
    p.put(1, 4, 1, 0, 900, 6);
    q = ask(p, 4);
    EXPECT_EQ(q.references, 3u);
    // Of the lengths 100, 300 and 900, the answer is that of the middle copy, the one put with
    // lowest cluster 0. The references are still summed over all three.
    EXPECT_EQ(q.length, 300u);
    EXPECT_EQ(q.statistics[0] + q.statistics[1] + q.statistics[2], 0u);
    // No copy: all zero, no error, and the query is still counted.
    const int64_t before = vd_statistics_get(p.stats.s, VD_STAT_OP_QUERY_BLOB_COUNT);
    // The statistic is compared with its value just before, since the earlier queries of this test
    // have been counted as well.
    q = ask(p, 5);
    EXPECT_EQ(q.code, 0u);
    EXPECT_EQ(q.exists + q.references + q.flags + q.length, 0u);
    EXPECT_EQ(vd_statistics_get(p.stats.s, VD_STAT_OP_QUERY_BLOB_COUNT), before + 1);
    // A sub-tree out of service: the failure names the BLOB.
    p.out_of_service(1);
    q = ask(p, 3);
    EXPECT_EQ(q.code, 17u);
    EXPECT_NE(q.lines.find("Error querying BLOB " + hex(p, 3) + "."), std::string::npos) << q.lines;
    // A failed query reports no references, not the 3 that sub-tree 0 alone could have supplied.
    // The caller cannot take a partial sum for the whole.
    EXPECT_EQ(q.references, 0u);
    vd_work_queue_run_once(p.queue, p.log.log());
    vd_blob_tree_wait_for_repairs(p.tree);
}

namespace {

// Finished BLOBs written through the tree, pages of 10 blocklets.
struct stores : pool {
    // Two new sub-trees, open, unless the tree is to open elsewhere.
    explicit stores(bool sequence_tags = false, bool make = true) : pool(3) {
        // The settings are made before the tree is opened. With pages of 10 blocklets, the
        // 25-blocklet BLOBs used below take three pages (10, 10 and 5), while those with 5
        // blocklets fit into one.
        vd_settings_set(settings, VD_SETTING_BLOCKLET_BUFFER_SIZE, 10 * 32);
        vd_settings_set(settings, VD_SETTING_REFERENCE_COUNTING, 1);
        if (sequence_tags)
            vd_settings_set(settings, VD_SETTING_BLOB_TAG, 2);
        // With make false the tree is not opened here, so that the caller can first point the root
        // at another directory.
        if (make)
            open_tree(2);
    }
    // BLOB `blob`: `count` blocklets of 100 bytes whose hashes derive from the seed.
    vd_blob_t *make(uint32_t blob, uint32_t count, uint64_t seed, uint32_t references = 1) {
        // The BLOB returned is finished but not yet stored, and belongs to the caller. Pass it to
        // store(), which destroys it, or save and destroy it as stored() does.
        vd_blob_t *b = nullptr;
        EXPECT_ZR_OK(vd_blob_tree_create_blob(tree, log.log(), 8, false, &b));
        for (uint64_t i = 0; i < count; ++i) {
            // Blocklet i lies at offset i * 100, and its hash depends on its position and the seed
            // alone. The same count and seed therefore give an identical BLOB; another seed
            // changes every hash but keeps the length, so 25 blocklets are 2500 bytes either way.
            const uint64_t hash = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
            EXPECT_ZR_OK(vd_blob_add_blocklet(b, i * 100, static_cast<uint32_t>(i + 1), 0, &hash, 8,
                                              100, 100, 0, log.log()));
        }
        vd_blob_set_tag(b, tag_of(blob, vd_blob_tree_get_tag_width(tree)).data());
        // The BLOB gets its tag and loses its partial mark only after the last blocklet. Until it
        // is saved or stored, what was written of it is found under the zero tag.
        vd_blob_set_flag(b, log.log(), VD_BLOB_FLAG_PARTIAL, false);
        vd_blob_set_references(b, log.log(), references, references);
        return b;
    }
    void stored(uint32_t blob, uint32_t count, uint64_t seed, uint32_t references) {
        vd_blob_t *b = make(blob, count, seed, references);
        // Saves directly and so bypasses the comparison made by the tree's store. This lets a test
        // place several copies under one tag, identical ones included.
        EXPECT_ZR_OK(vd_blob_save(b, log.log()));
        vd_blob_destroy(b);
    }
    // The references of the tag's copies, in iterator order; "17" ends a walk cut short.
    std::vector<uint32_t> copies(uint32_t blob) {
        vd_blob_tree_iterator_t *it = vd_blob_tree_tag_iterator_create(
            tree, tag_of(blob, vd_blob_tree_get_tag_width(tree)).data(), VD_BLOB_LOCK_UNLOCKED,
            VD_BLOB_TREE_FORWARD);
        std::vector<uint32_t> out;
        for (;;) {
            vd_blob_header_t *h = nullptr;
            zr_errstack_t *error = vd_blob_tree_iterator_next_header(it, log.log(), &h);
            if (error != nullptr) {
                // The error code goes into the same list as the references, so a walk cut short
                // does not equal the expected list merely because its first entries match.
                out.push_back(code_of(error));
                break;
            }
            if (h == nullptr)
                break;
            out.push_back(vd_blob_header_get_blob_references(h));
            vd_blob_header_destroy(h);
        }
        vd_blob_tree_iterator_destroy(it);
        return out;
    }
    // The records under the zero tag: BLOBs written in part.
    size_t unfinished() {
        // The cancelled iterator lists what lies under the zero tag. After a store the tests
        // expect 0 here, whether the BLOB was folded, filed or refused.
        vd_blob_tree_iterator_t *it =
            vd_blob_tree_cancelled_iterator_create(tree, VD_BLOB_LOCK_UNLOCKED);
        size_t n = 0;
        for (;;) {
            vd_blob_header_t *h = nullptr;
            EXPECT_ZR_OK(vd_blob_tree_iterator_next_header(it, log.log(), &h));
            if (h == nullptr)
                break;
            ++n;
            vd_blob_header_destroy(h);
        }
        vd_blob_tree_iterator_destroy(it);
        return n;
    }
    std::string store(vd_blob_t *b, bool compare_data) {
        // Returns an empty string on success, else the code and the lines of the error, as in "12:
        // BLOB hash collision.". The BLOB is destroyed in both cases, so the caller must not touch
        // it again.
        zr_errstack_t *error =
            vd_blob_tree_store_blob(tree, nullptr, compare_data, b, VD_BLOB_LOCK_WRITE, log.log());
        std::string text = error == nullptr ? ""
                                            : std::to_string(zr_errstack_get_code(error)) + ": " +
                                                  zr_test::stack_lines(error);
        if (error != nullptr)
            zr_errstack_destroy(error);
        vd_blob_destroy(b);
        return text;
    }
};

using refs = std::vector<uint32_t>;

} // namespace

// A second BLOB with the same tag and blocklets must not become a second copy: its references and
// its possibly corrupt flag pass to the stored one, and its own pages go away.
TEST(VdBlobTreeStore, AnIdenticalBlobIsFoldedIntoItsStoredCopy) {
    stores s;
    s.stored(1, 25, 0, 2);
    // Taken before the new BLOB is made, so that the later comparison covers its creation as well
    // as its removal.
    const int64_t blobs = vd_statistics_get(s.stats.s, VD_STAT_DATA_BLOBS);
    vd_blob_t *b = s.make(1, 25, 0, 1);
    vd_blob_set_flag(b, s.log.log(), VD_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    EXPECT_EQ(s.store(b, false), "");
    // One copy remains, with the 2 references it had and the 1 of the new BLOB.
    EXPECT_EQ(s.copies(1), refs{3});
    EXPECT_EQ(vd_statistics_get(s.stats.s, VD_STAT_DATA_BLOBS), blobs)
        << "the new BLOB's pages under the zero tag went with it";
    EXPECT_EQ(s.unfinished(), 0u);
    vd_blob_header_t *h = nullptr;
    // Asks for an unusable copy, because the fold is expected to have made the stored copy
    // possibly corrupt.
    ASSERT_ZR_OK(vd_blob_tree_find_header(
        s.tree, tag_of(1, vd_blob_tree_get_tag_width(s.tree)).data(), VD_BLOB_UNUSABLE,
        VD_BLOB_TREE_COMPLETE, s.log.log(), nullptr, nullptr, &h));
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(vd_blob_header_test_flag(h, VD_BLOB_FLAG_POSSIBLY_CORRUPT));
    vd_blob_header_destroy(h);
    // "References required" keeps a stored copy to itself: the new one is filed beside it.
    vd_blob_t *rr = s.make(2, 5, 0, 1);
    vd_blob_set_flag(rr, s.log.log(), VD_BLOB_FLAG_REFERENCES_REQUIRED, true);
    ASSERT_ZR_OK(vd_blob_save(rr, s.log.log()));
    vd_blob_destroy(rr);
    EXPECT_EQ(s.store(s.make(2, 5, 0, 1), false), "");
    // Both copies have the same content, yet each keeps its own single reference; nothing was
    // added to the first.
    EXPECT_EQ(s.copies(2), (refs{1, 1}));
}

// Each row stores some copies under one tag and then offers another BLOB under it. The three
// possible ends are a fold, a further copy and a refusal; they depend on length, blocklets, the
// examine limit and the wish to compare data.
TEST(VdBlobTreeStore, OtherBlobsUnderATagAreFiledBesideItOrRefusedAsCollisions) {
    struct row {
        const char *name;
        int64_t examine; // StoreMaximumBLOBsToExamine
        // The stored copies, oldest first: blocklet count and seed.
        std::vector<std::pair<uint32_t, uint64_t>> stored;
        uint32_t count;
        uint64_t seed;
        bool compare_data;
        std::string result;
        refs after;
    } rows[] = {
        {"another length", 10, {{25, 0}}, 24, 0, false, "12: BLOB hash collision.", {1}},
        {"other blocklets of the same size", 10, {{25, 0}}, 25, 7, false, "", {1, 1}},
        {"other blocklets whose data cannot be compared",
         10,
         {{25, 0}},
         25,
         7,
         true,
         "12: BLOB hash collision.",
         {1}},
        {"only the newest copy is compared", 1, {{25, 0}, {25, 7}}, 25, 0, false, "", {1, 1, 1}},
        {"an identical copy among those compared", 2, {{25, 0}, {25, 7}}, 25, 0, false, "", {2, 1}},
        {"nothing compared", 0, {{25, 0}}, 25, 0, false, "", {1, 1}},
        // Past the limit a copy of another size is still a collision.
        {"another length past the limit",
         0,
         {{30, 0}},
         25,
         0,
         false,
         "12: BLOB hash collision.",
         {1}},
        {"another length behind the newest copy",
         1,
         {{30, 0}, {25, 7}},
         25,
         0,
         false,
         "12: BLOB hash collision.",
         {1, 1}},
        {"no limit", -1, {{25, 7}, {25, 8}, {25, 0}}, 25, 0, false, "", {1, 1, 2}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        stores s;
        // The tree is already open at this point, so the limit has to take effect without
        // reopening. The rows with limits 1 and 2 over the same stored copies would otherwise end
        // alike.
        vd_settings_set(s.settings, VD_SETTING_STORE_MAXIMUM_BLOBS_TO_EXAMINE, r.examine);
        for (const auto &[count, seed] : r.stored)
            s.stored(1, count, seed, 1);
        const int64_t blobs = vd_statistics_get(s.stats.s, VD_STAT_DATA_BLOBS);
        EXPECT_EQ(s.store(s.make(1, r.count, r.seed), r.compare_data), r.result);
        // With a limit of 2 and seeds 0 and 7 stored, the newest copy (seed 7) differs and the one
        // before it matches, giving {2, 1}. With a limit of 1 the match is not reached, and a
        // third copy is filed: {1, 1, 1}.
        EXPECT_EQ(s.copies(1), r.after);
        const bool refused = !r.result.empty();
        // The pool is new for each row, so the statistic starts at 0 and a refusal brings it to
        // exactly 1.
        EXPECT_EQ(vd_statistics_get(s.stats.s, VD_STAT_BLOB_HASH_COLLISION_COUNT), refused ? 1 : 0);
        // Only a newly filed copy raises the number of data BLOBs. In the "nothing compared" row
        // one copy becomes two, so 1 is added; in the "no limit" row three copies stay three, so
        // nothing is.
        EXPECT_EQ(vd_statistics_get(s.stats.s, VD_STAT_DATA_BLOBS),
                  blobs + (r.after.size() > r.stored.size() ? 1 : 0));
        EXPECT_EQ(s.unfinished(), 0u) << "nothing left under the zero tag";
        if (r.compare_data) {
            // When data should be compared but cannot be, the blocklets count as different. The
            // log must say so, since the refusal alone does not show that the data was never
            // compared.
            EXPECT_TRUE(has_line(s.log, ZR_LOG_WARNING, "counts as different"));
        }
    }
}

// Two cases in which an identical stored copy is not folded into: tags that must be unique, and a
// copy whose sub-tree is out of service when the new BLOB arrives.
TEST(VdBlobTreeStore, SequenceTagsRefuseASecondCopyAndCopiesOutOfServiceCountAsAbsent) {
    {
        stores s(true);
        s.stored(1, 5, 0, 1);
        // The content is the same as that of the stored BLOB, but with these tags a second use of
        // a tag is an error in itself, with a code of its own. The stored copy keeps its single
        // reference, and another tag is still accepted.
        EXPECT_EQ(s.store(s.make(1, 5, 0), false), "10000: BLOB tag collision.");
        EXPECT_EQ(s.copies(1), refs{1});
        EXPECT_EQ(s.store(s.make(2, 5, 0), false), "");
        EXPECT_EQ(s.copies(2), refs{1});
    }
    stores s;
    s.stored(1, 25, 0, 1); // in sub-tree 0
    s.out_of_service(0);
    // The store succeeds even though sub-tree 0 cannot be searched. The new BLOB goes to sub-tree
    // 1 without a look at the copy it might have joined.
    EXPECT_EQ(s.store(s.make(1, 25, 0), false), "");
    // Sub-tree 0 has to be back before the copies are counted, or the complete walk would end with
    // 17. The repair does not merge the two copies.
    EXPECT_EQ(vd_work_queue_run_once(s.queue, s.log.log()), 0u);
    EXPECT_EQ(s.copies(1), (refs{1, 1})) << "filed as a further copy in sub-tree 1";
    vd_blob_tree_wait_for_repairs(s.tree);
}

namespace {

// What a reboot finds of BLOB 1: its records under the zero tag (written in part) and under its
// tag, each whole copy read back blocklet by blocklet.
struct found_copies {
    // Only unfinished and whole are acceptable after a crash. A broken copy would be one whose tag
    // was recorded although its content was not.
    size_t unfinished = 0;
    size_t whole = 0;
    size_t broken = 0; // a copy under the tag whose blocklets do not read back as written
    uint32_t references = 0;
};

// Takes stock of BLOB 1 after a reopen. It reads the blocklets back instead of relying on the
// header, because a header alone would not show that a page is missing.
found_copies look(stores &s) {
    found_copies f;
    f.unfinished = s.unfinished();
    vd_blob_tree_iterator_t *it = vd_blob_tree_tag_iterator_create(
        s.tree, tag_of(1, vd_blob_tree_get_tag_width(s.tree)).data(), VD_BLOB_LOCK_READ,
        VD_BLOB_TREE_FORWARD);
    for (;;) {
        vd_blob_t *b = nullptr;
        zr_errstack_t *error = vd_blob_tree_iterator_next(it, s.log.log(), &b);
        EXPECT_ZR_OK(error);
        if (b == nullptr)
            break;
        // The BLOB under test has 25 blocklets of 100 bytes, hence a length of 2500. If either
        // figure is off, the loop below does not start and the copy counts as broken.
        bool good = vd_blob_get_blocklet_count(b) == 25 && vd_blob_get_length(b) == 2500;
        vd_blob_blocklet_t *x = vd_blob_create_blocklet(b);
        for (uint64_t n = 0; good && n < 25; ++n) {
            // The same formula as in stores::make() with seed 0, and as in the crash test's own
            // loop. These must be changed together, or good copies will be counted as broken.
            const uint64_t hash = (n + 1) * 0x9E3779B97F4A7C15ull;
            // The read comes first, so offset and hash are looked at only after it has succeeded.
            // The first mismatch ends the loop.
            good = vd_blob_get_blocklet(b, n, s.log.log(), x) == nullptr &&
                   vd_blob_blocklet_get_offset(x) == n * 100 &&
                   vd_blob_blocklet_get_hash_prefix(x) == hash;
        }
        vd_blob_blocklet_destroy(x);
        ++(good ? f.whole : f.broken);
        // Summed over broken copies too; the fold check therefore first asserts that there is
        // exactly one whole copy and expects no broken one.
        f.references += static_cast<uint32_t>(vd_blob_get_blob_references(b));
        vd_blob_unlock(b);
        vd_blob_destroy(b);
    }
    vd_blob_tree_iterator_destroy(it);
    return f;
}

} // namespace

// Stores a three-page BLOB under simulated crashes and examines what a reopen finds. The setup
// prepares the tree, the change does the store, and the check holds for a crash at any point: no
// half-written copy under the tag, and no loss once the store has reported success.
TEST(VdBlobTreeStore, ACrashAnywhereInStoringAMultiPageBlobLeavesItAbsentUnfinishedOrWhole) {
    namespace cfs = korvane_test::fault_fs;
    // With a stored copy the new BLOB is folded into it; without one it is filed.
    for (bool folded : {false, true}) {
        SCOPED_TRACE(folded ? "folded into a stored copy" : "filed under its tag");
        korvane_test::TempDir work;
        // Shared by two of the callbacks: the change sets it when the store reports success, and
        // the check uses it to decide whether the BLOB may still be absent.
        bool returned = false;
        cfs::crash_matrix m;
        m.setup = [&](const std::string &root) {
            stores s(false, false);
            // The root must be set before the tree is opened, which is why the rig is built with
            // make set to false.
            s.root = root + "/";
            s.open_tree(1);
            if (folded)
                s.stored(1, 25, 0, 2);
        };
        auto reopen = [](stores &s, const std::string &root) {
            s.root = root + "/";
            return s.open();
        };
        m.change = [&](const std::string &root) {
            // Cleared at the start of each run, so that an earlier success does not make the check
            // demand a BLOB this run never finished.
            returned = false;
            // Lives outside the block that holds the rig, so asserts raised while the tree is
            // closed and the pool destroyed are counted as well.
            zr_test::assert_capture asserts;
            {
                stores s(false, false);
                // In this callback an error is a possible result of the simulated crash, not a
                // test failure. It is released and the remaining steps are left out; the one thing
                // required is that no assert fires.
                if (zr_errstack_t *error = reopen(s, root)) {
                    zr_errstack_destroy(error);
                } else {
                    vd_blob_t *b = nullptr;
                    if (zr_errstack_t *error =
                            vd_blob_tree_create_blob(s.tree, s.log.log(), 8, false, &b))
                        zr_errstack_destroy(error);
                    // Carries success from step to step: after the first failure no more blocklets
                    // are added and the BLOB is not stored.
                    bool good = b != nullptr;
                    for (uint64_t i = 0; good && i < 25; ++i) {
                        const uint64_t hash = (i + 1) * 0x9E3779B97F4A7C15ull;
                        zr_errstack_t *error =
                            vd_blob_add_blocklet(b, i * 100, static_cast<uint32_t>(i + 1), 0, &hash,
                                                 8, 100, 100, 0, s.log.log());
                        good = error == nullptr;
                        if (error != nullptr)
                            zr_errstack_destroy(error);
                    }
                    if (good) {
                        vd_blob_set_tag(b, tag_of(1, vd_blob_tree_get_tag_width(s.tree)).data());
                        vd_blob_set_flag(b, s.log.log(), VD_BLOB_FLAG_PARTIAL, false);
                        // store() destroys the BLOB, so the other branch destroys it only when
                        // this point was not reached.
                        returned = s.store(b, false).empty();
                    } else if (b != nullptr) {
                        vd_blob_destroy(b);
                    }
                }
            }
            EXPECT_EQ(asserts.count(), 0u) << asserts.only();
        };
        m.check = [&](const std::string &root, const cfs::crash_point &at) {
            SCOPED_TRACE("crash at change " + std::to_string(at.n) + " of " +
                         std::to_string(at.total) +
                         (at.mode == cfs::crash_mode::drop_unsynced ? ", unsynced changes dropped"
                                                                    : ", some sectors kept"));
            stores s(false, false);
            ASSERT_ZR_OK(reopen(s, root));
            // The repairs the reopen asked for.
            for (int round = 0; round < 3 && vd_work_queue_count(s.queue) != 0; ++round)
                vd_work_queue_run_once(s.queue, s.log.log());
            // The figures below mean something only if every sub-tree can be read. This is an
            // assertion, so the check stops here if a repair did not succeed.
            ASSERT_FALSE(vd_blob_tree_has_unavailable(s.tree));
            const found_copies f = look(s);
            EXPECT_EQ(f.broken, 0u);
            EXPECT_LE(f.unfinished, 1u);
            if (folded) {
                // The stored copy stays, with its references before or after the fold; the new
                // BLOB's pages may stay behind under the zero tag (its delete did not reach the
                // disk) for the cleaning of unfinished BLOBs: the fold itself is never lost.
                ASSERT_EQ(f.whole, 1u);
                // The stored copy has 2 references and the new BLOB brings 1, so only 2 (crash
                // before the fold) and 3 (after it) are possible.
                EXPECT_TRUE(f.references == 2 || f.references == 3) << f.references;
                // Once the store has reported success, the older state is no longer allowed: the
                // added reference must survive the crash.
                if (returned) {
                    EXPECT_EQ(f.references, 3u);
                }
            } else {
                EXPECT_LE(f.whole, 1u);
                // The BLOB may be found under the zero tag or under its own tag, or not at all,
                // but not under both, which would leave two records for one BLOB.
                EXPECT_LE(f.unfinished + f.whole, 1u) << "under two tags";
                if (returned) {
                    EXPECT_EQ(f.whole, 1u);
                }
            }
            vd_blob_tree_wait_for_repairs(s.tree);
        };
        EXPECT_GT(cfs::run_crash_matrix(work.path(), m), 10u);
    }
}

// A local session reaches its pool's BLOB tree: the session's find, the referenced open and the
// queries of the QueryBLOB transactions.
TEST(VdBlobTreeLookup, ALocalSessionFindsAndQueriesTheBlobsOfItsPoolsTree) {
    session_rig::start();
    pool p(2);
    p.open_tree(1);
    local_session ls;
    // The session's pool only borrows the tree and the statistics, which belong to the rig.
    ls.pool->blob_tree = p.tree;
    ls.pool->statistics = p.stats.s;
    vd_handle_set_local_queries(nullptr);
    // The hook supplies the text of a tag for error messages; the messages checked below contain
    // the tag in hexadecimal digits. It is removed again at the end of the test.
    zr_hooks_set_blob_tag_text(vd_blob_tag_text_hook);
    const uint32_t width = vd_blob_tree_get_tag_width(p.tree);
    const std::vector<uint8_t> stored = tag_of(1, width), unreferenced = tag_of(2, width),
                               absent = tag_of(3, width);
    p.put(0, 1, 4, 0, 777, 2);
    p.put(0, 2, 0, 0, 5, 2);
    auto tag = [width](const std::vector<uint8_t> &bytes) {
        vd_blob_tag_t t;
        vd_blob_tag_initialise(&t, bytes.data(), width);
        return t;
    };
    vd_blob_tag_t t1 = tag(stored), t2 = tag(unreferenced), t3 = tag(absent);
    vd_blob_t *blob = nullptr;
    vd_vollerand_t *owner = nullptr;
    // Starts as true, so that the check for false proves that the call wrote it.
    bool incomplete = true;
    ASSERT_ZR_OK(vd_session_handle_find_blob(&ls.session, &t1, VD_BLOB_LOCK_READ, p.log.log(),
                                             &blob, &owner, &incomplete));
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(owner, ls.pool);
    EXPECT_FALSE(incomplete);
    EXPECT_EQ(vd_blob_get_length(blob), 777u);
    vd_blob_destroy(blob);
    // A missing BLOB is an error for the session's find, unlike the tree's own lookup, which
    // succeeds without a header.
    zr_errstack_t *error = vd_session_handle_find_blob(&ls.session, &t3, VD_BLOB_LOCK_READ,
                                                       p.log.log(), &blob, &owner, nullptr);
    EXPECT_EQ(session_rig::text_of(error),
              "5: Internal reference #0896D5CD. | BLOB " + hex(p, 3) + " is not in the vollerand.");
    EXPECT_EQ(blob, nullptr);
    // Opened only while it holds BLOB references.
    ASSERT_ZR_OK(
        vd_blob_open_referenced(&ls.session, &t1, VD_BLOB_LOCK_READ, p.log.log(), &blob, &owner));
    ASSERT_NE(blob, nullptr);
    vd_blob_destroy(blob);
    // BLOB 2 is stored but has no references. It is refused with the same wording as an absent
    // one; only the internal reference in the message tells the two apart.
    error =
        vd_blob_open_referenced(&ls.session, &t2, VD_BLOB_LOCK_READ, p.log.log(), &blob, &owner);
    EXPECT_EQ(session_rig::text_of(error),
              "5: Internal reference #E1C25126. | BLOB " + hex(p, 2) + " is not in the vollerand.");
    EXPECT_EQ(blob, nullptr);
    // The queries of the QueryBLOB and QueryBLOBLength transactions.
    uint32_t exists = 0;
    uint64_t length = 0;
    ASSERT_ZR_OK(
        vd_handle_query_blob(&ls.session, p.log.log(), stored.data(), width, &exists, &length));
    EXPECT_EQ(exists, 1u);
    EXPECT_EQ(length, 777u);
    // A query for an absent tag succeeds and answers through the exists value, which has to go
    // from 1 back to 0.
    ASSERT_ZR_OK(
        vd_handle_query_blob(&ls.session, p.log.log(), absent.data(), width, &exists, &length));
    EXPECT_EQ(exists, 0u);
    vd_blob_query_t q{};
    ASSERT_ZR_OK(vd_handle_query_blob_full(&ls.session, p.log.log(), stored.data(), width, &q));
    EXPECT_EQ(q.references, 4u);
    EXPECT_EQ(q.length, 777u);
    // The three query calls are counted, including the one for the absent tag. The finds and the
    // referenced opens before them are not.
    EXPECT_EQ(vd_statistics_get(p.stats.s, VD_STAT_OP_QUERY_BLOB_COUNT), 3);
    zr_hooks_set_blob_tag_text(nullptr);
    // The borrowed pointers are taken back before the locals are destroyed, so that the session's
    // pool no longer refers to a tree and statistics that belong to the rig.
    ls.pool->blob_tree = nullptr;
    ls.pool->statistics = nullptr;
}
