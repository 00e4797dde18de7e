// Walks over the whole BLOB tree in its modes, walks that meet a sub-tree leaving service, and the
// repair jobs the tree queues for such a sub-tree.
#include "engine/blob/vd_blob_tree_iterator.h"

#include "engine/blob/vd_blob.h"
#include "engine/settings/vd_statistics.h"
#include "tests/engine/blob/vd_blob_tree_support.h"
#include "tests/engine/maintenance/vd_journal_rig.h"
#include "utility/core/zr_miscsys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vd_blob_test;

namespace {

// What a walk yields: "<first tag byte>@<sub-tree copy's store id>" per header, then "17" when it
// ended with code 17.
std::vector<std::string> walk(pool &p, vd_blob_tree_iterator_t *it) {
    // The iterator passed in is consumed: it is destroyed on the way out, whether the walk ended
    // normally or with an error. Callers may therefore create it inside the call, and must not use
    // it afterwards.
    std::vector<std::string> out;
    for (;;) {
        vd_blob_header_t *h = nullptr;
        zr_errstack_t *error = vd_blob_tree_iterator_next_header(it, p.log.log(), &h);
        // An error is the last entry of the list and has no "@", so "17" as an error code cannot
        // be confused with a header whose tag begins with byte 17, which reads "17@" and a store
        // id.
        if (error != nullptr) {
            out.push_back(std::to_string(code_of(error)));
            break;
        }
        // No error and no header is the regular end, so a list without a trailing code means that
        // the walk ran to completion.
        if (h == nullptr)
            break;
        // The tag byte is printed as a decimal number: a tag that begins with 0x33 in a copy with
        // store id 4 gives "51@4".
        out.push_back(std::to_string(vd_blob_header_get_tag_data(h)[0]) + "@" +
                      std::to_string(vd_blob_header_get_store_id(h)));
        vd_blob_header_destroy(h);
    }
    vd_blob_tree_iterator_destroy(it);
    return out;
}

// Builds the entry that walk() gives for a stored copy, from the tag the rig derives for the BLOB
// number. It must use the tree's own tag width to get the same bytes.
std::string at(pool &p, uint32_t blob, uint32_t id) {
    return std::to_string(tag_of(blob, vd_blob_tree_get_tag_width(p.tree))[0]) + "@" +
           std::to_string(id);
}

} // namespace

// Files known copies in two sub-trees, then compares the full list each kind of iterator yields.
// Because entries carry store ids, the check also fails when the right tag comes from the wrong
// copy or two copies of one tag change places.
TEST(VdBlobTreeIterator, EachModeYieldsItsCopiesInTagOrderAcrossSubTrees) {
    pool p(4);
    p.open_tree(2);
    const uint32_t width = vd_blob_tree_get_tag_width(p.tree);
    // Sub-tree 0 holds tags 1 and 3, sub-tree 1 tags 2 and 3; both hold an unfinished BLOB.
    const uint32_t a1 = p.put(0, 1, 1), a3 = p.put(0, 3, 1, VD_BLOB_FLAG_POSSIBLY_CORRUPT);
    const uint32_t b2 = p.put(1, 2, 1), b3 = p.put(1, 3, 1);
    // Both unfinished BLOBs are put as number 9 but are expected as "0@", under a zero tag. They
    // must not show up in the ordinary walks, while the "flag clear" row lists them first, since
    // zero sorts before the other tags.
    const uint32_t partial = p.put(0, 9, 1, VD_BLOB_FLAG_PARTIAL);
    const uint32_t cancelled = p.put(1, 9, 1, VD_BLOB_FLAG_CANCELLED);
    const std::string t1 = at(p, 1, a1), t2 = at(p, 2, b2), t3a = at(p, 3, a3), t3b = at(p, 3, b3);
    const std::string z0 = "0@" + std::to_string(partial), z1 = "0@" + std::to_string(cancelled);
    // All the iterators are created while this table is built, so they exist side by side on the
    // same tree before the first of them is walked. Each is used up by its own row.
    struct row {
        const char *mode;
        vd_blob_tree_iterator_t *it;
        std::vector<std::string> want;
    } rows[] = {
        {"every copy",
         vd_blob_tree_iterator_create(p.tree, nullptr, VD_BLOB_LOCK_UNLOCKED),
         {t1, t2, t3a, t3b}},
        {"each tag once",
         vd_blob_tree_data_iterator_create(p.tree, nullptr, VD_BLOB_LOCK_UNLOCKED),
         {t1, t2, t3a}},
        {"from a start tag",
         vd_blob_tree_iterator_create(p.tree, tag_of(2, width).data(), VD_BLOB_LOCK_UNLOCKED),
         {t2, t3a, t3b}},
        {"one tag",
         vd_blob_tree_tag_iterator_create(p.tree, tag_of(3, width).data(), VD_BLOB_LOCK_UNLOCKED,
                                          VD_BLOB_TREE_FORWARD),
         {t3a, t3b}},
        {"cancelled and partial",
         vd_blob_tree_cancelled_iterator_create(p.tree, VD_BLOB_LOCK_READ),
         {z0, z1}},
        {"flag set",
         vd_blob_tree_flag_iterator_create(p.tree, nullptr, VD_BLOB_LOCK_UNLOCKED,
                                           VD_BLOB_FLAG_POSSIBLY_CORRUPT, 1),
         {t3a}},
        {"flag clear",
         vd_blob_tree_flag_iterator_create(p.tree, nullptr, VD_BLOB_LOCK_UNLOCKED,
                                           VD_BLOB_FLAG_POSSIBLY_CORRUPT, 0),
         {z0, z1, t1, t2, t3b}},
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.mode);
        EXPECT_EQ(walk(p, r.it), r.want);
    }
    // Counts: the records of the tree; the pool's data BLOBs, 0 while that statistic is negative.
    vd_blob_tree_iterator_t *all =
        vd_blob_tree_iterator_create(p.tree, nullptr, VD_BLOB_LOCK_UNLOCKED);
    // Six puts make six records, although this iterator would yield only the four finished copies.
    // The count is a figure for the size of the job, not a promise of how many headers will come.
    EXPECT_EQ(vd_blob_tree_iterator_get_count(all), 6u);
    vd_blob_tree_iterator_destroy(all);
    vd_blob_tree_iterator_t *data =
        vd_blob_tree_data_iterator_create(p.tree, nullptr, VD_BLOB_LOCK_UNLOCKED);
    // The iterator exists before the statistic changes, so its count has to be read at the time of
    // the call. The value -3 is reported as 0 rather than as a huge unsigned number, and adding 5
    // then gives 2.
    vd_statistics_add(p.stats.s, nullptr, VD_STAT_DATA_BLOBS, -3);
    EXPECT_EQ(vd_blob_tree_iterator_get_count(data), 0u);
    vd_statistics_add(p.stats.s, nullptr, VD_STAT_DATA_BLOBS, 5);
    EXPECT_EQ(vd_blob_tree_iterator_get_count(data), 2u);
    vd_blob_tree_iterator_destroy(data);
}

TEST(VdBlobTreeIterator, BackwardOverOneTagYieldsTheNewestCopyFirstAndBlobsOpen) {
    pool p(2);
    p.open_tree(1);
    const uint32_t width = vd_blob_tree_get_tag_width(p.tree);
    // The three copies share a tag and a sub-tree and differ in their references, 1, 2 and 3 in
    // order of filing. Further down those numbers tell which copy was opened.
    const uint32_t first = p.put(0, 4, 1), second = p.put(0, 4, 2), third = p.put(0, 4, 3);
    EXPECT_EQ(
        walk(p, vd_blob_tree_tag_iterator_create(p.tree, tag_of(4, width).data(),
                                                 VD_BLOB_LOCK_UNLOCKED, VD_BLOB_TREE_BACKWARD)),
        (std::vector<std::string>{at(p, 4, third), at(p, 4, second), at(p, 4, first)}));
    // As BLOBs, opened under the iterator's lock.
    vd_blob_tree_iterator_t *it = vd_blob_tree_tag_iterator_create(
        p.tree, tag_of(4, width).data(), VD_BLOB_LOCK_READ, VD_BLOB_TREE_BACKWARD);
    std::vector<uint32_t> references;
    for (;;) {
        vd_blob_t *b = nullptr;
        // The end is signalled as in the header walk, by no error and a null BLOB. Each BLOB
        // handed out belongs to the caller and is destroyed before the next step.
        ASSERT_ZR_OK(vd_blob_tree_iterator_next(it, p.log.log(), &b));
        if (b == nullptr)
            break;
        EXPECT_EQ(b->lock_type, VD_BLOB_LOCK_READ);
        references.push_back(static_cast<uint32_t>(vd_blob_get_blob_references(b)));
        vd_blob_destroy(b);
    }
    EXPECT_EQ(references, (std::vector<uint32_t>{3, 2, 1}));
    // The iterator can still be asked after it has reported its end; the final empty step is not
    // counted as a visit.
    EXPECT_EQ(vd_blob_tree_iterator_get_visited(it), 3u);
    vd_blob_tree_iterator_destroy(it);
}

// Starts a complete and a partial walk, takes a sub-tree out of service between two steps, and
// compares how each goes on. Both have already yielded a header by then, so the change meets them
// in mid-walk.
TEST(VdBlobTreeIterator, ASubTreeLeavingServiceEndsACompleteWalkAndIsPassedOverByAPartialOne) {
    pool p(4);
    p.open_tree(3);
    const uint32_t width = vd_blob_tree_get_tag_width(p.tree);
    const uint32_t c0 = p.put(0, 5, 1);
    p.put(1, 5, 1);
    const uint32_t c2 = p.put(2, 5, 1);
    vd_blob_tree_iterator_t *complete =
        vd_blob_tree_iterator_create(p.tree, nullptr, VD_BLOB_LOCK_UNLOCKED);
    vd_blob_tree_iterator_t *partial = vd_blob_tree_tag_iterator_create_partial(
        p.tree, tag_of(5, width).data(), VD_BLOB_LOCK_UNLOCKED, VD_BLOB_TREE_FORWARD);
    vd_blob_header_t *h = nullptr;
    ASSERT_ZR_OK(vd_blob_tree_iterator_next_header(complete, p.log.log(), &h));
    ASSERT_NE(h, nullptr);
    vd_blob_header_destroy(h);
    ASSERT_ZR_OK(vd_blob_tree_iterator_next_header(partial, p.log.log(), &h));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vd_blob_header_get_store_id(h), c0);
    vd_blob_header_destroy(h);
    // Sub-tree 1 holds the copy that would come next. Leaving service also queues exactly one
    // repair job, which is run only further down, so the sub-tree stays out for the checks in
    // between.
    p.out_of_service(1);
    EXPECT_EQ(vd_work_queue_count(p.queue), 1u);
    zr_errstack_t *error = vd_blob_tree_iterator_next_header(complete, p.log.log(), &h);
    EXPECT_EQ(code_of(error), 17u);
    // The variable still held the address of a header already destroyed, so this also shows that a
    // failing step sets the result to null.
    EXPECT_EQ(h, nullptr);
    vd_blob_tree_iterator_destroy(complete);
    // The partial walk goes past sub-tree 1 to the copy in sub-tree 2, yet still ends with 17
    // instead of a plain end. The caller gets what is in service and learns that the list has a
    // gap.
    EXPECT_EQ(walk(p, partial), (std::vector<std::string>{at(p, 5, c2), "17"}));
    // A new complete walk refuses at once; once repaired it sees all three again.
    EXPECT_EQ(walk(p, vd_blob_tree_iterator_create(p.tree, nullptr, VD_BLOB_LOCK_UNLOCKED)),
              std::vector<std::string>{"17"});
    // A result of 0 means that no job is left in the queue after this run.
    EXPECT_EQ(vd_work_queue_run_once(p.queue, p.log.log()), 0u);
    EXPECT_EQ(walk(p, vd_blob_tree_iterator_create(p.tree, nullptr, VD_BLOB_LOCK_UNLOCKED)).size(),
              3u);
    vd_blob_tree_wait_for_repairs(p.tree);
}

// Covers the queue side of a repair: two requests for one sub-tree become one job, and a repair
// cancelled by shutdown finishes without bringing the sub-tree back.
TEST(VdBlobTreeIterator, RepairJobsMergePerSubTreeAndACancelledRepairLeavesItOutOfService) {
    pool p(2);
    p.open_tree(2);
    p.put(1, 6, 1);
    p.put(1, 7, 1);
    p.out_of_service(1);
    ASSERT_EQ(vd_work_queue_count(p.queue), 1u);
    // A second job for the same sub-tree joins the queued one.
    vd_work_queue_add(p.queue, VD_WORK_TYPE_BTR, VD_WORK_PRIORITY_HIGH,
                      vd_blob_tree_repair_create(p.tree, 1), p.log.log());
    EXPECT_EQ(vd_work_queue_count(p.queue), 1u);
    // The pool is going down: the repair is cancelled, the job completes, the sub-tree stays out.
    zr_miscsys_set_cancel_for_test(true, false);
    // Cancelling is switched on for this one run and off again before the checks, so that the rest
    // of the test and the teardown do not run as if the pool were going down.
    const uint64_t left = vd_work_queue_run_once(p.queue, p.log.log());
    zr_miscsys_set_cancel_for_test(false, false);
    // The cancelled job is not put back in the queue, and one of the two sub-trees remains
    // available.
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(vd_blob_tree_get_available_count(p.tree), 1u);
    EXPECT_TRUE(vd_blob_tree_has_unavailable(p.tree));
    // The wait returns although sub-tree 1 is still out: it depends on repair jobs ending, not on
    // their success.
    vd_blob_tree_wait_for_repairs(p.tree);
}

TEST(VdBlobTreeIterator, AJournalIteratorLooksUpEachListedTagAndSkipsThoseNotStored) {
    pool p(2);
    p.open_tree(2);
    const uint32_t width = vd_blob_tree_get_tag_width(p.tree);
    auto filled = [width](uint8_t fill) { return std::vector<uint8_t>(width, fill); };
    // Tag 0x11... gets two copies, one without references in sub-tree 1 and one with two
    // references in sub-tree 0. The iterator has to choose the second.
    p.put_tag(1, filled(0x11), 0);
    const uint32_t usable = p.put_tag(0, filled(0x11), 2);
    const uint32_t third = p.put_tag(1, filled(0x33), 1);
    p.put_tag(0, filled(0x44), 1); // not listed
    vd_journal_rig::pool_root journals;
    // The tags are listed in descending order, while the walk is expected to return them
    // ascending.
    journals.write_journal(3, {}, {0x33, 0x22, 0x11});
    vd_master_journal_t *master = nullptr;
    ASSERT_ZR_OK(journals.open(&master));
    vd_blob_tree_iterator_t *it =
        vd_blob_tree_journal_iterator_create(p.tree, master, nullptr, VD_BLOB_LOCK_UNLOCKED);
    // The count covers the listed tags, including 0x22..., which has no copy and is later skipped.
    EXPECT_EQ(vd_blob_tree_iterator_get_count(it), 3u);
    EXPECT_EQ(walk(p, it), (std::vector<std::string>{"17@" + std::to_string(usable),
                                                     "51@" + std::to_string(third)}))
        << "the usable copy of 0x11..., then 0x33...";
    EXPECT_TRUE(has_line(
        p.log, ZR_LOG_INFORMATION,
        "BLOB tree list iterator skipped missing BLOB: " + std::string(2 * width, '2') + "."));
    // As BLOBs, opened under the iterator's lock.
    it = vd_blob_tree_journal_iterator_create(p.tree, master, nullptr, VD_BLOB_LOCK_READ);
    std::vector<uint32_t> references;
    for (vd_blob_t *b = nullptr;;) {
        ASSERT_ZR_OK(vd_blob_tree_iterator_next(it, p.log.log(), &b));
        if (b == nullptr)
            break;
        EXPECT_EQ(b->lock_type, VD_BLOB_LOCK_READ);
        references.push_back(static_cast<uint32_t>(vd_blob_get_blob_references(b)));
        vd_blob_destroy(b);
    }
    // One BLOB per listed and stored tag: two references mark the usable copy of 0x11..., one
    // reference the copy of 0x33....
    EXPECT_EQ(references, (std::vector<uint32_t>{2, 1}));
    // The skipped tag does not count as visited, so this is 2 where the count above was 3.
    EXPECT_EQ(vd_blob_tree_iterator_get_visited(it), 2u);
    vd_blob_tree_iterator_destroy(it);
    // A damaged journal may have lost tags: every tag of the tree comes once.
    master->damaged = true;
    // The tree holds four copies under three tags: 0x11..., 0x33... and 0x44.... The unlisted
    // 0x44... is now included, and the second copy of 0x11... is still left out.
    EXPECT_EQ(walk(p, vd_blob_tree_journal_iterator_create(p.tree, master, nullptr,
                                                           VD_BLOB_LOCK_UNLOCKED))
                  .size(),
              3u);
    master->damaged = false;
    ASSERT_ZR_OK(vd_master_journal_close(master, journals.log.log()));
}
