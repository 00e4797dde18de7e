// BLOB sub-trees under crashes and a full disk: after a reboot and the repair that the
// classification asks for, every record whose call returned reads back as it left it.
#include "engine/blob/vd_blob_bplus_tree.h"

#include "tests/engine/blob/vd_blob_bplus_tree_support.h"
#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace vd_blob_test;
namespace cfs = korvane_test::fault_fs;

namespace {

// A record as a reader sees it: its tag, counts and the records of its pages in order.
struct seen {
    // The tag stands first because the defaulted comparison goes member by member in this order.
    // Sorting a state therefore puts records with equal tags next to each other, which the search
    // for a record seen twice depends on.
    std::vector<uint8_t> tag;
    uint32_t blob_references;
    uint64_t length;
    std::vector<uint32_t> pages; // record count of each page
    bool pages_match;            // every page holds the records its BLOB wrote there
    // Equality covers the page check too, so a state with a damaged page can't equal one from a
    // clean run, where each record is asserted to match.
    auto operator<=>(const seen &) const = default;
};
using state_t = std::vector<seen>; // sorted

// Used where the failure shows in another way: a handle that stays null, or the corruption code
// that is looked at next.
void destroy(zr_errstack_t *error) {
    if (error != nullptr)
        zr_errstack_destroy(error);
}

// Which BLOB number a tag belongs to (the records of a page derive from it).
uint32_t blob_of(const std::vector<uint8_t> &tag, uint32_t width) {
    for (uint32_t n = 0; n < 64; ++n)
        if (tag_of(n, width) == tag)
            return n;
    // Outside the numbers tried above, so an unknown tag is not taken for one of the BLOBs here.
    return 999;
}

// False when the sub-tree dropped out of service while it was read.
bool read_state(sub_tree &s, state_t &out) {
    // The caller may read again after a repair, so nothing of a broken-off read may remain.
    out.clear();
    vd_blob_bplus_tree_iterator_t *it = nullptr;
    if (zr_errstack_t *e =
            vd_blob_bplus_tree_iterator_create(s.tree, 1, 0, nullptr, s.log.log(), &it)) {
        zr_errstack_destroy(e);
        return false;
    }
    bool good = true;
    vd_blob_blocklet_list_t *page = vd_blob_blocklet_list_create(8, false);
    while (good && !vd_blob_bplus_tree_iterator_at_end(it)) {
        vd_blob_store_t *store = nullptr;
        if (zr_errstack_t *e = vd_blob_bplus_tree_iterator_open_store(it, s.log.log(), &store)) {
            zr_errstack_destroy(e);
            good = false;
            break;
        }
        seen r;
        const zr_block_t *tag = vd_blob_bplus_tree_iterator_get_tag(it);
        r.tag.assign(zr_block_get_address(tag),
                     zr_block_get_address(tag) + zr_block_get_length(tag));
        r.blob_references = vd_blob_header_get_blob_references(store->header);
        r.length = vd_blob_header_get_length(store->header);
        // Starts true and is only ever narrowed, so one wrong page marks the whole record, and a
        // BLOB without pages counts as matching.
        r.pages_match = true;
        // A re-filed BLOB keeps the records its first number wrote.
        const uint32_t n =
            blob_of(r.tag, s.tag_length()) == 22 ? 2 : blob_of(r.tag, s.tag_length());
        // The position moves on by whole pages until a read gives no records. With pages of 4 and
        // 2 records the reads are at 0, 4 and 6: the last is empty and the result is {4, 2}.
        for (uint64_t k = 0;;) {
            uint64_t first = 0;
            if (zr_errstack_t *e = vd_blob_store_read_page(store, k, &first, s.log.log(), page)) {
                zr_errstack_destroy(e);
                good = false;
                // Leaves the page loop only. The store is still closed below, and the false flag
                // then ends the outer loop.
                break;
            }
            const uint32_t count = vd_blob_blocklet_list_get_count(page);
            if (count == 0)
                break;
            vd_blob_blocklet_list_t *expected = list_of(n, first, count);
            r.pages_match = r.pages_match && vd_blob_blocklet_list_is_equal(page, expected);
            vd_blob_blocklet_list_destroy(expected);
            r.pages.push_back(count);
            k = first + count;
        }
        vd_blob_store_close(store);
        out.push_back(r);
        if (zr_errstack_t *e = vd_blob_bplus_tree_iterator_next(it, s.log.log())) {
            zr_errstack_destroy(e);
            good = false;
        }
    }
    vd_blob_blocklet_list_destroy(page);
    vd_blob_bplus_tree_iterator_destroy(it);
    // The stored states are compared as whole vectors, so both sides need the same order.
    std::sort(out.begin(), out.end());
    return good;
}

// Opens the first record filed under the tag of BLOB n. The result is null when there is none or
// when a call fails, and the caller closes the handle, which stays in use after the iterator is
// gone.
vd_blob_store_t *open_blob(sub_tree &s, uint32_t n) {
    const std::vector<uint8_t> t = tag_of(n, s.tag_length());
    zr_block_t key;
    zr_block_set(&key, const_cast<uint8_t *>(t.data()), static_cast<uint32_t>(t.size()));
    vd_blob_bplus_tree_iterator_t *it = nullptr;
    vd_blob_store_t *store = nullptr;
    if (zr_errstack_t *e =
            vd_blob_bplus_tree_iterator_create(s.tree, 2, 0, &key, s.log.log(), &it)) {
        zr_errstack_destroy(e);
        return nullptr;
    }
    if (!vd_blob_bplus_tree_iterator_at_end(it))
        destroy(vd_blob_bplus_tree_iterator_open_store(it, s.log.log(), &store));
    vd_blob_bplus_tree_iterator_destroy(it);
    return store;
}

// Turns a call's result into a plain bool and frees the error, so that calls can be chained with
// && and stop at the first failure.
bool ok(zr_errstack_t *e) {
    if (e == nullptr)
        return true;
    zr_errstack_destroy(e);
    return false;
}

// The scripted change, one durable call a step:
// 1 a new BLOB 5 with its first page; 2 its second page and a flush; 3 BLOB 1's references
// and length rewritten in place; 4 BLOB 2 re-filed under tag 22, its pages moving with it;
// 5 BLOB 1's second page and a flush; 6 BLOB 3 deleted; 7 a new BLOB 6 of its header alone.
constexpr int STEPS = 7;

// Returns true only when every call of the step succeeded. The steps build on each other: step 2
// needs the BLOB of step 1, and step 5 continues after the page written during setup, so they must
// run in order.
bool run_step(sub_tree &s, int step) {
    if (step == 1 || step == 7) {
        // The header of BLOB 5 is made for 6 records although only 3 come with it; step 2 brings
        // the other 3. BLOB 6 is made for none and gets no page list.
        vd_blob_header_t *h = header_of(s, step == 1 ? 5 : 6, step == 1 ? 6 : 0);
        vd_blob_blocklet_list_t *p = step == 1 ? list_of(5, 0, 3) : nullptr;
        vd_blob_store_t *store = nullptr;
        const bool good = ok(vd_blob_bplus_tree_store_new(s.tree, h, p, s.log.log(), &store));
        vd_blob_store_close(store);
        if (p != nullptr)
            vd_blob_blocklet_list_destroy(p);
        vd_blob_header_destroy(h);
        return good;
    }
    // Steps 2, 3, 4, 5 and 6 work on BLOBs 5, 1, 2, 1 and 3.
    const uint32_t blob = step == 2 ? 5 : step == 3 || step == 5 ? 1 : step == 4 ? 2 : 3;
    vd_blob_store_t *store = open_blob(s, blob);
    if (store == nullptr)
        return false;
    vd_blob_header_t *h = vd_blob_store_get_header(store);
    bool good = false;
    if (step == 2 || step == 5) {
        // Each page starts where the one before it ended: BLOB 5 goes on at 3 with 3 records, BLOB
        // 1 at 4 with 2 records.
        vd_blob_blocklet_list_t *p = list_of(blob, step == 2 ? 3 : 4, step == 2 ? 3 : 2);
        // The step counts as done only after the flush, because the check then demands that the
        // page survives a crash.
        good = ok(vd_blob_store_write_page(store, step == 2 ? 3 : 4, p, s.log.log())) &&
               ok(vd_blob_bplus_tree_flush(s.tree, s.log.log()));
        vd_blob_blocklet_list_destroy(p);
    } else if (step == 3) {
        vd_blob_header_set_references(h, 7, 1);
        vd_blob_header_set_length(h, 12345);
        good = ok(vd_blob_store_update_header(store, h, 0, s.log.log()));
    } else if (step == 4) {
        vd_blob_header_set_tag(h, tag_of(22, s.tag_length()).data());
        // Only the tag changes. The page records still derive from number 2, which is why reading
        // maps 22 back to 2.
        good = ok(vd_blob_store_replace_header(store, h, s.log.log()));
    } else {
        bool deleted = false;
        good = ok(vd_blob_store_delete(store, s.log.log(), &deleted)) && deleted;
        // The handle is not used again after the delete, so the shared close below must not get
        // it.
        store = nullptr;
    }
    vd_blob_header_destroy(h);
    vd_blob_store_close(store);
    return good;
}

// The clean runs and the crash runs both start from these three BLOBs of one 4-record page each. A
// change here changes both sides of the comparison together.
void setup_blobs(sub_tree &s) {
    for (uint32_t n = 1; n <= 3; ++n) {
        vd_blob_header_t *h = header_of(s, n, 4);
        vd_blob_blocklet_list_t *p = list_of(n, 0, 4);
        vd_blob_store_t *store = nullptr;
        EXPECT_ZR_OK(vd_blob_bplus_tree_store_new(s.tree, h, p, s.log.log(), &store));
        vd_blob_store_close(store);
        vd_blob_blocklet_list_destroy(p);
        vd_blob_header_destroy(h);
    }
}

// The state after the reboot, with the repairs that the classification asks for on the way.
state_t state_after_reboot(sub_tree &s) {
    // The error is dropped on purpose: whether a repair is needed is read from the corruption
    // code, not from the result of the open.
    destroy(s.open());
    state_t state;
    // A read can itself take the sub-tree out of service, so the code is looked at again before
    // each attempt. One round may repair and the next read; the limit keeps a state that never
    // heals from looping.
    for (int round = 0; round < 4; ++round) {
        if (s.tree->corruption_code != 0) {
            destroy(vd_blob_bplus_tree_repair(s.tree, s.log.log()));
            continue;
        }
        if (read_state(s, state))
            break;
    }
    EXPECT_EQ(s.tree->corruption_code, 0u);
    EXPECT_TRUE(vd_blob_bplus_tree_is_available(s.tree));
    return state;
}

} // namespace

// Clean runs first record what the sub-tree looks like after 0 to 7 steps. The crash matrix then
// cuts the same script short at one point after another, and each recovered state is held against
// those records.
TEST(VdBlobBplusTreeCrash, ACrashAnywhereLeavesEachReturnedChangeAndNoRecordTwice) {
    // The state after each number of completed steps, from clean runs.
    std::vector<state_t> allowed(STEPS + 1);
    for (int k = 0; k <= STEPS; ++k) {
        // A fresh sub-tree for each count, so that no state carries traces of a longer run.
        sub_tree s;
        ASSERT_ZR_OK(s.open());
        setup_blobs(s);
        for (int step = 1; step <= k; ++step)
            ASSERT_TRUE(run_step(s, step)) << step;
        ASSERT_TRUE(read_state(s, allowed[k]));
        for (const seen &r : allowed[k])
            ASSERT_TRUE(r.pages_match);
    }
    // If the states did not differ, the comparison after a crash would prove nothing.
    ASSERT_NE(allowed[0], allowed[1]);

    korvane_test::TempDir work;
    // Shared by the two lambdas below: the change counts its returned steps here and the check
    // picks the allowed states by it.
    int completed = 0;
    cfs::crash_matrix m;
    m.setup = [](const std::string &root) {
        sub_tree s(root + "/", true);
        ASSERT_ZR_OK(s.open());
        setup_blobs(s);
    };
    m.change = [&completed](const std::string &root) {
        completed = 0;
        zr_test::assert_capture asserts;
        {
            // The inner scope closes the sub-tree before the asserts are counted, so those raised
            // while closing count too.
            sub_tree s(root + "/", false);
            // A crash during the open leaves the count at 0, and the setup state is then the one
            // to expect.
            if (ok(s.open()))
                for (int step = 1; step <= STEPS && run_step(s, step); ++step)
                    completed = step;
        }
        EXPECT_EQ(asserts.count(), 0u) << asserts.only();
    };
    m.check = [&](const std::string &root, const cfs::crash_point &at) {
        SCOPED_TRACE("crash at change " + std::to_string(at.n) + " of " + std::to_string(at.total) +
                     (at.mode == cfs::crash_mode::drop_unsynced ? ", unsynced changes dropped"
                                                                : ", some sectors kept"));
        sub_tree s(root + "/", false);
        const state_t got = state_after_reboot(s);
        // A crash inside step 4 leaves a count of 3. The state after step 3 is right, and so is
        // the one after step 4, whose change may have become durable before its call could return.
        const bool as_returned = got == allowed[completed];
        // The bound comes first because after all 7 steps there is no next state to look up.
        const bool in_flight_landed = completed < STEPS && got == allowed[completed + 1];
        EXPECT_TRUE(as_returned || in_flight_landed)
            << "after " << completed << " steps, " << got.size() << " records";
        EXPECT_EQ(std::adjacent_find(got.begin(), got.end(),
                                     [](const seen &a, const seen &b) { return a.tag == b.tag; }),
                  got.end());
    };
    const uint64_t total = cfs::run_crash_matrix(work.path(), m);
    // Guards against a matrix that passes because it found hardly anything to interrupt.
    EXPECT_GT(total, 20u);
}

// The failing write moves one further on each pass until the store gets through untouched, so each
// write to the file during the call is hit once. The sub-tree is built anew for every pass.
TEST(VdBlobBplusTreeCrash, AFullDiskInAnIndexCommitFailsTheCallAndAtWorstTheNextUntilRepaired) {
    for (const char *file : {"blob_index_journal.dat", "blob_index.dat"}) {
        bool before_sync = false, after_sync = false;
        for (uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(std::string("write ") + std::to_string(nth) + " of " + file);
            sub_tree s;
            ASSERT_ZR_OK(s.open());
            setup_blobs(s);
            cfs::layer fs(s.dir.path());
            // Placed after the setup, so the count covers only the writes from here on.
            fs.inject({cfs::kind::write, nth, ENOSPC, 0, 1, s.file(file)});
            vd_blob_header_t *h = header_of(s, 5, 6);
            vd_blob_blocklet_list_t *p = list_of(5, 0, 3);
            vd_blob_store_t *store = nullptr;
            zr_errstack_t *failure =
                vd_blob_bplus_tree_store_new(s.tree, h, p, s.log.log(), &store);
            vd_blob_store_close(store);
            vd_blob_blocklet_list_destroy(p);
            vd_blob_header_destroy(h);
            // The reads, the reopen and the repair below need a working disk.
            fs.clear_faults();
            const bool stored = failure == nullptr;
            if (failure != nullptr) {
                EXPECT_EQ(zr_errstack_get_code(failure), 10014u) << zr_test::stack_lines(failure);
                zr_errstack_destroy(failure);
            }
            // The fault lay beyond the last write of the call, so all positions have been tried.
            // The three BLOBs of the setup and the new one make 4.
            if (stored) {
                state_t state;
                ASSERT_TRUE(read_state(s, state));
                EXPECT_EQ(state.size(), 4u);
                break;
            }
            // A zero code does not yet tell the two outcomes apart; only the next call shows
            // whether the index is still open.
            if (s.tree->corruption_code == 0) {
                // Before the journal was durable: the sub-tree stays in service without it.
                vd_blob_bplus_tree_iterator_t *it = nullptr;
                zr_errstack_t *error =
                    vd_blob_bplus_tree_iterator_create(s.tree, 1, 0, nullptr, s.log.log(), &it);
                if (error == nullptr) {
                    before_sync = true;
                    vd_blob_bplus_tree_iterator_destroy(it);
                    state_t state;
                    ASSERT_TRUE(read_state(s, state));
                    EXPECT_EQ(state.size(), 3u);
                    // Opening again shows that the failed store left nothing in the files either,
                    // not just in memory.
                    ASSERT_ZR_OK(s.open());
                    ASSERT_TRUE(read_state(s, state));
                    EXPECT_EQ(state.size(), 3u);
                    continue;
                }
                // After it: the next call finds the index closed.
                EXPECT_EQ(zr_errstack_get_code(error), 17u);
                zr_errstack_destroy(error);
            }
            // Reached in two ways: the failed store had already set the corruption code, or the
            // iterator call above failed and the code must be set by now.
            after_sync = true;
            EXPECT_NE(s.tree->corruption_code, 0u);
            EXPECT_FALSE(vd_blob_bplus_tree_is_available(s.tree));
            // One report for the whole incident, even where two calls failed.
            EXPECT_EQ(s.handler_calls, 1u);
            ASSERT_ZR_OK(vd_blob_bplus_tree_repair(s.tree, s.log.log()));
            state_t state;
            ASSERT_TRUE(read_state(s, state));
            // The journal's commit is there: BLOB 5 with its first page.
            ASSERT_EQ(state.size(), 4u);
            const auto five = std::find_if(state.begin(), state.end(), [&](const seen &r) {
                return r.tag == tag_of(5, s.tag_length());
            });
            ASSERT_NE(five, state.end());
            EXPECT_EQ(five->pages, std::vector<uint32_t>{3});
        }
        // The journal fills before it is durable; the node file only after.
        if (std::string(file) == "blob_index_journal.dat")
            EXPECT_TRUE(before_sync);
        else
            EXPECT_TRUE(after_sync);
    }
}
