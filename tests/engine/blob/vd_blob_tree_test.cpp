// The BLOB tree: sub-trees in and out of service, repair jobs on the work queue, new sub-trees
// when none is in service, and the upgrade of the older layout.
#include "engine/blob/vd_blob_tree.h"

#include "engine/blob/vd_blob.h"
#include "tests/engine/blob/vd_blob_tree_support.h"
#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace vd_blob_test;
namespace fs = std::filesystem;
namespace cfs = korvane_test::fault_fs;

// Three sub-trees are made in four slots, one opens damaged, and the test checks what still works
// with two in service, then runs the queued repair by hand and checks that the same calls recover.
TEST(VdBlobTree, ASubTreeOutOfServiceIsRepairedByItsJobWhileNewBlobsGoElsewhere) {
    pool p(4);
    ASSERT_ZR_OK(vd_blob_tree_create_sub_trees(p.root.c_str(), 3, p.settings, p.states, p.log.log(),
                                               p.stats.s));
    EXPECT_EQ(vd_states_get(p.states, VD_STATES_BLOB_TREE_SUB_TREE_COUNT), 3);
    ASSERT_ZR_OK(p.open());
    // BLOB 1 goes to sub-tree 0 and BLOB 2 to sub-tree 1, while sub-tree 2 stays empty. The
    // tree-wide count is therefore 1 while sub-tree 0 is out and 2 once it is back.
    p.store(0, 1);
    p.store(1, 2);
    vd_blob_tree_close(p.tree);
    // open() closes whatever p.tree holds, so the pointer has to be cleared after a close made
    // here.
    p.tree = nullptr;
    // Sub-tree 0 loses its index: it opens out of service and its repair is queued.
    fs::remove(p.sub_tree_dir(0) + "blob_index.dat");
    // The data file stays. Blob 1 is counted again after the repair though both index files are
    // gone, so its record is recovered from what is left in the directory.
    fs::remove(p.sub_tree_dir(0) + "blob_index_journal.dat");
    ASSERT_ZR_OK(p.open());
    EXPECT_EQ(vd_blob_tree_get_available_count(p.tree), 2u);
    EXPECT_TRUE(vd_blob_tree_has_unavailable(p.tree));
    EXPECT_EQ(vd_work_queue_count(p.queue), 1u);
    vd_blob_tree_info_t info;
    vd_blob_tree_get_info(p.tree, &info);
    // The epoch moves in both directions: 1 after the sub-tree leaves service, 2 after it returns.
    EXPECT_EQ(info.corruption_epoch, 1u);
    EXPECT_EQ(info.complete, 2u);
    EXPECT_EQ(info.sub_trees_present, 3u);
    EXPECT_EQ(info.sub_tree_slots, 4u);
    vd_blob_bplus_tree_t *target = nullptr;
    ASSERT_ZR_OK(vd_blob_tree_sub_tree_for_new_blob(p.tree, &target));
    // Sub-tree 2 is empty, yet 1 is chosen: the lowest number in service gets the new BLOB, not
    // the one with the fewest. After the repair the choice goes back to 0.
    EXPECT_EQ(p.number_of(target), 1u);
    vd_blob_t *blob = nullptr;
    ASSERT_ZR_OK(vd_blob_tree_create_blob(p.tree, p.log.log(), 8, false, &blob));
    EXPECT_EQ(p.number_of(blob->sub_tree), 1u);
    // Deletes wait until every sub-tree is back.
    EXPECT_EQ(code_of(vd_blob_tree_delete_blob(p.tree, blob, p.log.log())), 17u);
    vd_blob_destroy(blob);
    // A flush skips nothing and answers the 17 of the sub-tree out of service.
    EXPECT_EQ(code_of(vd_blob_tree_flush(p.tree, p.log.log())), 17u);
    // Only BLOB 2 is counted. The BLOB created above was destroyed without a record that counts.
    EXPECT_EQ(vd_blob_tree_count_blobs(p.tree), 1u);

    // The pool throttles the queue's workers to 0, so the repair runs here on the test's own
    // thread and its effects are visible as soon as the call returns.
    EXPECT_EQ(vd_work_queue_run_once(p.queue, p.log.log()), 0u);
    EXPECT_EQ(vd_blob_tree_get_available_count(p.tree), 3u);
    EXPECT_FALSE(vd_blob_tree_has_unavailable(p.tree));
    vd_blob_tree_get_info(p.tree, &info);
    EXPECT_EQ(info.corruption_epoch, 2u);
    EXPECT_EQ(info.complete, 3u);
    EXPECT_EQ(info.all_complete, 0u); // the fourth slot holds no sub-tree
    ASSERT_ZR_OK(vd_blob_tree_sub_tree_for_new_blob(p.tree, &target));
    EXPECT_EQ(p.number_of(target), 0u);
    EXPECT_EQ(vd_blob_tree_count_blobs(p.tree), 2u);
    EXPECT_ZR_OK(vd_blob_tree_flush(p.tree, p.log.log()));
    EXPECT_ZR_OK(vd_blob_tree_verify(p.tree, false, p.log.log()));
    uint64_t size = 0;
    EXPECT_ZR_OK(vd_blob_tree_get_size(p.tree, &size));
    EXPECT_GT(size, 0u);
    vd_blob_tree_wait_for_repairs(p.tree);
}

// Both rounds start from one sub-tree that cannot be repaired. With a maximum of 1 no slot is left
// and new BLOBs stay refused; with 3 the work queue adds sub-tree 1 and new BLOBs go there.
TEST(VdBlobTree, ANewSubTreeIsAddedWhenNoneIsInServiceAndTheMaximumAllows) {
    for (uint32_t maximum : {1u, 3u}) {
        SCOPED_TRACE("maximum " + std::to_string(maximum));
        pool p(maximum);
        ASSERT_ZR_OK(vd_blob_tree_create_sub_trees(p.root.c_str(), 1, p.settings, p.states,
                                                   p.log.log(), p.stats.s));
        ASSERT_ZR_OK(p.open());
        p.store(0, 1);
        vd_blob_tree_close(p.tree);
        p.tree = nullptr;
        // Data file gone, index kept: the repair cannot proceed without an operator.
        fs::remove(p.sub_tree_dir(0) + "blob_data.dat");
        ASSERT_ZR_OK(p.open());
        vd_blob_bplus_tree_t *target = nullptr;
        // The request itself does not create a sub-tree: it answers 17 at once, and the new one
        // appears only after the queue has run.
        zr_errstack_t *error = vd_blob_tree_sub_tree_for_new_blob(p.tree, &target);
        // code_of destroys the error stack, so its text has to be read first.
        EXPECT_EQ(zr_test::stack_lines(error), "BLOB tree out of service.");
        EXPECT_EQ(code_of(error), 17u);
        vd_work_queue_run_once(p.queue, p.log.log());
        if (maximum == 1) {
            EXPECT_TRUE(
                has_line(p.log, ZR_LOG_WARNING,
                         "BLOB tree reached the maximum allowable number of sub-trees (1)."));
            // Sub-tree 0 still occupies the only slot although it is out of service, so the answer
            // stays 17 and the count stays 1.
            EXPECT_EQ(code_of(vd_blob_tree_sub_tree_for_new_blob(p.tree, &target)), 17u);
            EXPECT_EQ(vd_blob_tree_get_sub_tree_count(p.tree), 1u);
        } else {
            EXPECT_TRUE(has_line(p.log, ZR_LOG_INFORMATION,
                                 "BLOB tree successfully created new BLOB sub-tree 0x00000001."));
            EXPECT_TRUE(fs::exists(p.sub_tree_dir(1) + "blob_data.dat"));
            EXPECT_EQ(vd_states_get(p.states, VD_STATES_BLOB_TREE_SUB_TREE_COUNT), 2);
            ASSERT_ZR_OK(vd_blob_tree_sub_tree_for_new_blob(p.tree, &target));
            // Sub-tree 0 is still damaged, so the new one is the only possible target.
            EXPECT_EQ(p.number_of(target), 1u);
            // One is in service again: the next run adds none.
            vd_work_queue_run_once(p.queue, p.log.log());
            // The maximum of 3 would allow one more, so the count of 2 shows that the need, not
            // the limit, decides.
            EXPECT_EQ(vd_blob_tree_get_sub_tree_count(p.tree), 2u);
        }
    }
}

// Drives one repair job directly, without the queue, through all its attempts. With the data file
// gone each attempt fails, so the test can follow the doubling wait up to its cap and the final
// giving up.
TEST(VdBlobTree, AFailingRepairWaitsLongerEachTimeAndGivesUpAfterItsLastAttempt) {
    pool p(1);
    ASSERT_ZR_OK(vd_blob_tree_create_sub_trees(p.root.c_str(), 1, p.settings, p.states, p.log.log(),
                                               p.stats.s));
    ASSERT_ZR_OK(p.open());
    p.store(0, 1);
    vd_blob_tree_close(p.tree);
    p.tree = nullptr;
    fs::remove(p.sub_tree_dir(0) + "blob_data.dat");
    ASSERT_ZR_OK(p.open());
    // This job belongs to the test and is never queued, so its fields can be read and changed
    // between calls. The job that the open queued stays untouched, as the count at the end shows.
    vd_blob_tree_repair_t *job = vd_blob_tree_repair_create(p.tree, 0);
    uint64_t expected_wait = VD_BLOB_TREE_REPAIR_FIRST_WAIT_MS;
    for (uint32_t attempt = 1; attempt <= VD_BLOB_TREE_REPAIR_ATTEMPTS; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const uint32_t status = vd_blob_tree_repair_execute(job, p.log.log());
        EXPECT_EQ(job->attempts, attempt);
        if (attempt < VD_BLOB_TREE_REPAIR_ATTEMPTS) {
            EXPECT_EQ(status, VD_WORK_CONTINUE);
            // Called again at once: it waits, without an attempt.
            EXPECT_EQ(vd_blob_tree_repair_execute(job, p.log.log()), VD_WORK_WOULD_BLOCK);
            EXPECT_EQ(job->attempts, attempt);
            // wait_ms is doubled by the very first failure: with a first wait of W it reads 2W
            // after attempt 1 and 4W after attempt 2, until the longest wait caps it.
            expected_wait = std::min(expected_wait * 2, VD_BLOB_TREE_REPAIR_LONGEST_WAIT_MS);
            EXPECT_EQ(job->wait_ms, expected_wait);
            // Clearing the earliest start time lets the next call make a real attempt without the
            // test sleeping.
            job->not_before_ms = 0; // the wait has passed
        } else {
            // Completed means that the job is finished with, not that the sub-tree was repaired:
            // none is available afterwards.
            EXPECT_EQ(status, VD_WORK_COMPLETED);
        }
    }
    EXPECT_TRUE(has_line(p.log, ZR_LOG_ERROR, "could not be repaired in 10 attempts"));
    EXPECT_EQ(vd_blob_tree_get_available_count(p.tree), 0u);
    // Starting from 9 makes a value that the call fails to write show up. The job counts as one
    // unit of work, and giving up counts as done.
    uint64_t done = 9, remaining = 9;
    vd_blob_tree_repair_work_units(job, &done, &remaining);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(remaining, 0u);
    // A second job for the same sub-tree merges into the queued one.
    vd_blob_tree_repair_t *other = vd_blob_tree_repair_create(p.tree, 0);
    // One job has used all its attempts and the other none, yet they compare equal: attempts play
    // no part in the identity of a job.
    EXPECT_EQ(vd_blob_tree_repair_compare(job, other), 0);
    vd_blob_tree_repair_destroy(other, p.log.log());
    vd_blob_tree_repair_destroy(job, p.log.log());
    EXPECT_EQ(vd_work_queue_count(p.queue), 1u); // the job the open queued
}

namespace {

// The older layout: the BLOB files directly in the BLOB root, with one record.
void old_layout(const std::string &root, vd_settings_t *settings) {
    const std::string blob_root = vd_blob_bplus_tree_blob_root(root.c_str());
    // Fatal assertions return from the function they stand in, so this helper has to be void and a
    // failure here does not by itself end the calling test.
    ASSERT_ZR_OK(vd_blob_bplus_tree_create_files(blob_root.c_str(), 0, settings, nullptr, nullptr));
    sub_tree s(root, false);
    // The directory is set before open(), so that the record lands in the files just created in
    // the BLOB root.
    s.directory = blob_root;
    ASSERT_ZR_OK(s.open());
    vd_blob_header_t *h = header_of(s, 7, 0);
    vd_blob_store_t *store = nullptr;
    ASSERT_ZR_OK(vd_blob_bplus_tree_store_new(s.tree, h, nullptr, s.log.log(), &store));
    vd_blob_store_close(store);
    vd_blob_header_destroy(h);
}

uint64_t records_in_first(pool &p) {
    return vd_blob_bplus_tree_get_count(vd_blob_tree_get_sub_tree(p.tree, 0), p.log.log());
}

} // namespace

// Lays out each combination of directories an interrupted upgrade can be found in, opens the tree
// and checks the result. From the bottom up, the rows that keep the record trace one path: files
// in the root, in the temporary directory, the root made anew beside it, and finally sub-tree 0.
TEST(VdBlobTree, TheOlderLayoutMovesIntoSubTreeZeroFromEveryStateAStepLeaves) {
    struct row {
        const char *state;
        bool first, temporary, root, root_files; // what exists before the open
        // A refused row has two places that could hold the BLOBs. The open must then fail with
        // 10001 and leave the sub-tree count at 0 instead of choosing one.
        bool refused;
        bool record; // the record comes through
    } rows[] = {
        {"sub-tree 0 and temporary", true, true, true, false, true, false},
        {"sub-tree 0, root without files", true, false, true, false, false, true},
        {"sub-tree 0, root with files", true, false, true, true, true, false},
        {"temporary and root", false, true, true, false, false, true},
        {"temporary alone", false, true, false, false, false, true},
        {"root alone (the older layout)", false, false, true, true, false, true},
        {"nothing", false, false, false, false, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.state);
        pool p(1);
        const std::string blob_root = vd_blob_bplus_tree_blob_root(p.root.c_str());
        const std::string temporary = vd_blob_tree_upgrade_directory(blob_root);
        const std::string first = p.sub_tree_dir(0);
        // Lay the files of the older layout out, then move them where the row wants them.
        old_layout(p.root, p.settings);
        if (r.temporary && !r.first) {
            // parent_path() of a path that ends in a slash is the same directory without the
            // slash, as "x/moved/" gives "x/moved". The rename thus moves the directory itself.
            fs::rename(fs::path(blob_root).parent_path(), fs::path(temporary).parent_path());
            if (r.root)
                fs::create_directory(blob_root);
        } else if (r.first) {
            // Sub-tree 0 lies under the BLOB root, and a directory cannot be renamed into itself.
            // The root is therefore moved aside, made anew, and the old one is renamed into it.
            const std::string moved = p.root + "moved/";
            fs::rename(fs::path(blob_root).parent_path(), fs::path(moved).parent_path());
            fs::create_directory(blob_root);
            fs::rename(fs::path(moved).parent_path(), fs::path(first).parent_path());
            if (r.temporary)
                fs::create_directory(temporary);
            if (r.root_files)
                old_layout(p.root, p.settings);
        } else if (!r.root) {
            fs::remove_all(blob_root);
        }
        // old_layout is never given p.states, so the sub-tree count checked below can come only
        // from this open.
        zr_errstack_t *error = p.open();
        if (r.refused) {
            EXPECT_NE(zr_test::stack_lines(error).find("upgrade started from an inconsistent "
                                                       "state"),
                      std::string::npos);
            EXPECT_EQ(code_of(error), 10001u);
            EXPECT_EQ(vd_states_get(p.states, VD_STATES_BLOB_TREE_SUB_TREE_COUNT), 0);
            continue;
        }
        if (!r.record && !r.first && !r.temporary && !r.root) {
            // Nothing to move: state 31 becomes 1 and sub-tree 0's files are missing, which its
            // repair (queued) recreates.
            EXPECT_EQ(vd_states_get(p.states, VD_STATES_BLOB_TREE_SUB_TREE_COUNT), 1);
            if (error != nullptr)
                zr_errstack_destroy(error);
            continue;
        }
        ASSERT_ZR_OK(error);
        EXPECT_EQ(vd_states_get(p.states, VD_STATES_BLOB_TREE_SUB_TREE_COUNT), 1);
        EXPECT_FALSE(fs::exists(temporary));
        // The files must have moved, not been copied: none may remain directly in the root.
        EXPECT_TRUE(vd_blob_bplus_tree_files_absent(blob_root.c_str()));
        EXPECT_EQ(records_in_first(p), r.record ? 1u : 0u);
    }
}

// The setup writes the older layout, the change opens it while a crash is injected at one step,
// and the check opens the same root again with a new pool and expects a completed upgrade.
TEST(VdBlobTree, ACrashAtAnyStepOfTheUpgradeIsCompletedByTheNextOpen) {
    korvane_test::TempDir work;
    cfs::crash_matrix m;
    m.setup = [](const std::string &root) {
        vd_settings_t *settings = vd_settings_create();
        vd_settings_set(settings, VD_SETTING_BLOB_INDEX_DATA_MIN_ALLOC, 64 * 1024);
        vd_settings_set(settings, VD_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE, 2048);
        old_layout(root + "/", settings);
        vd_settings_destroy(settings);
    };
    // The tree writes no states: after a crash state 31 reads 0 again, as the states file has it.
    auto open_tree = [](const std::string &root, pool &p) {
        // The pool keeps its own settings, states and queue but works on the matrix's directory.
        // The slash is needed because paths are built by appending to the root.
        p.root = root + "/";
        return p.open();
    };
    m.change = [&](const std::string &root) {
        // The pool lives only inside this function, so the tree is closed before the check opens
        // the same files.
        pool p(1);
        // An open that meets the crash may well fail. Its error is only freed, since the check
        // judges what was left behind.
        if (zr_errstack_t *error = open_tree(root, p))
            zr_errstack_destroy(error);
    };
    m.check = [&](const std::string &root, const cfs::crash_point &at) {
        SCOPED_TRACE("crash at change " + std::to_string(at.n) + " of " + std::to_string(at.total));
        pool p(1);
        ASSERT_ZR_OK(open_tree(root, p));
        EXPECT_EQ(vd_states_get(p.states, VD_STATES_BLOB_TREE_SUB_TREE_COUNT), 1);
        // Exactly one: the record is neither lost nor present twice, wherever the crash fell.
        EXPECT_EQ(records_in_first(p), 1u);
        EXPECT_FALSE(fs::exists(
            vd_blob_tree_upgrade_directory(vd_blob_bplus_tree_blob_root((root + "/").c_str()))));
    };
    // Guards against a matrix that passes because it met hardly any steps to crash at.
    EXPECT_GT(cfs::run_crash_matrix(work.path(), m), 2u);
}
