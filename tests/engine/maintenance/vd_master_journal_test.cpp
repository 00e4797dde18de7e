// The master journal: the scan of the journal directory (foreign names, damaged files set
// aside, the journal count), lending the lowest free number, the collector of open entries
// given back, and the recovery after a verification.
#include "engine/maintenance/vd_master_journal.h"

#include "tests/engine/maintenance/vd_journal_rig.h"
#include "tests/support/fault_fs/fault_fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

namespace {

using namespace vd_journal_rig;

constexpr uint32_t FREE = VD_JOURNAL_SLOT_FREE, ACTIVE = VD_JOURNAL_SLOT_ACTIVE,
                   CORRUPT = VD_JOURNAL_SLOT_CORRUPT, PENDING = VD_JOURNAL_SLOT_PENDING,
                   COLLECTOR = VD_JOURNAL_SLOT_COLLECTOR;
using slots_t = std::vector<std::pair<uint32_t, uint32_t>>;

size_t count_containing(const std::vector<std::string> &lines, const std::string &part) {
    size_t n = 0;
    for (const auto &line : lines)
        n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// Only names of four digits and ".dat" that are files belong to the journal set; the rest is
// logged as foreign. A missing directory is made again and marks the journals damaged.
TEST(VdMasterJournal, TheScanOpensOnlyJournalFiles) {
    {
        pool_root p;
        p.write_journal(1, {});
        std::ofstream(p.journals + "notes.txt") << "x";
        std::ofstream(p.journals + "old0001.dat") << "x";
        mkdir((p.journals + "0002.dat").c_str(), 0700);
        vd_master_journal_t *m = nullptr;
        ASSERT_ZR_OK(p.open(&m));
        EXPECT_EQ(slots_of(m), (slots_t{{1, FREE}}));
        auto warnings = p.log.at(ZR_LOG_WARNING);
        EXPECT_EQ(count_containing(warnings, "Repository contains foreign file \"" + p.journals +
                                                 "notes.txt\"."),
                  1u);
        EXPECT_EQ(count_containing(warnings, "Repository contains foreign file \"" + p.journals +
                                                 "0002.dat\"."),
                  1u);
        EXPECT_EQ(count_containing(warnings, "Repository contains foreign file \"" + p.journals +
                                                 "old0001.dat\"."),
                  1u);
        EXPECT_FALSE(vd_master_journal_was_damaged(m));
        EXPECT_TRUE(vd_master_journal_has_no_pending(m));
        ASSERT_ZR_OK(vd_master_journal_close(m, p.log.log()));
    }
    {
        pool_root p(false);
        vd_master_journal_t *m = nullptr;
        ASSERT_ZR_OK(p.open(&m));
        EXPECT_TRUE(exists(p.journals));
        EXPECT_TRUE(vd_master_journal_was_damaged(m));
        EXPECT_EQ(count_containing(p.log.at(ZR_LOG_WARNING),
                                   "Journal directory is missing. Recreating..."),
                  1u);
        ASSERT_ZR_OK(vd_master_journal_close(m, p.log.log()));
    }
}

// The journal count in the states against the files found: set when unknown, else only logged,
// and a count above the files found (a file lost) marks the journals damaged.
TEST(VdMasterJournal, TheJournalCountIsCheckedAgainstTheFiles) {
    struct row {
        int64_t stored;
        uint32_t files;
        int64_t after;
        bool notice, warning, damaged;
    };
    const row rows[] = {
        {0, 0, 0, false, false, false}, {0, 2, 2, true, false, false},
        {2, 2, 2, false, false, false}, {3, 2, 3, false, true, true},
        {1, 2, 1, false, true, false},  {2, 0, 2, false, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.stored << " stored, " << r.files << " files");
        pool_root p;
        for (uint32_t i = 0; i < r.files; ++i)
            p.write_journal(i, {});
        vd_states_set(p.states, VD_STATES_MASTER_JOURNAL_COUNT, r.stored);
        ASSERT_ZR_OK(
            vd_states_write(p.states, p.log.log(), p.stats.s, p.states_path.c_str(), true));
        vd_master_journal_t *m = nullptr;
        ASSERT_ZR_OK(p.open(&m));
        EXPECT_EQ(vd_states_get(p.states, VD_STATES_MASTER_JOURNAL_COUNT), r.after);
        EXPECT_EQ(p.stored_count(), r.after);
        EXPECT_EQ(count_containing(p.log.at(ZR_LOG_NOTICE), "Master journal count has been set to"),
                  r.notice ? 1u : 0u);
        EXPECT_EQ(count_containing(p.log.at(ZR_LOG_WARNING), "Expected master journal count was"),
                  r.warning ? 1u : 0u);
        EXPECT_EQ(vd_master_journal_was_damaged(m), r.damaged);
        EXPECT_EQ(vd_master_journal_count(m), r.files);
        ASSERT_ZR_OK(vd_master_journal_close(m, p.log.log()));
    }
}

// A take lends a free journal first, else makes the lowest number not in use, and counts it in
// the states file before it is lent.
TEST(VdMasterJournal, ATakeLendsTheLowestFreeNumber) {
    pool_root p;
    p.write_journal(0, {7});
    p.write_journal(1, {});
    p.write_journal(3, {8});
    vd_master_journal_t *m = nullptr;
    ASSERT_ZR_OK(p.open(&m));
    EXPECT_FALSE(vd_master_journal_has_no_pending(m));
    EXPECT_EQ(count_containing(p.log.at(ZR_LOG_WARNING), "Journal is not empty."), 1u);
    vd_journal_t *first = nullptr, *second = nullptr;
    ASSERT_ZR_OK(vd_master_journal_take(m, p.log.log(), &first));
    ASSERT_ZR_OK(vd_master_journal_take(m, p.log.log(), &second));
    EXPECT_NE(first, second);
    EXPECT_TRUE(exists(p.file(2)));
    EXPECT_EQ(p.stored_count(), 4);
    auto slots = slots_of(m);
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, (slots_t{{0, PENDING}, {1, ACTIVE}, {2, ACTIVE}, {3, PENDING}}));
    // Two pending journals of a header and a log, two bare headers.
    EXPECT_EQ(vd_master_journal_size(m), 2u * 1024 + 2u * 512);
    ASSERT_ZR_OK(vd_master_journal_release(m, p.log.log(), first, true));
    ASSERT_ZR_OK(vd_master_journal_release(m, p.log.log(), second, true));
    ASSERT_ZR_OK(vd_master_journal_close(m, p.log.log()));
}

// Journals given back with open entries: the first becomes the collector, later ones are merged
// into it and freed; without merge, or empty, a journal is simply free again. The collector's
// entries survive the pool's close.
TEST(VdMasterJournal, OpenEntriesGivenBackAreCollected) {
    pool_root p;
    vd_master_journal_t *m = nullptr;
    ASSERT_ZR_OK(p.open(&m));
    vd_journal_t *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_ZR_OK(vd_master_journal_take(m, p.log.log(), &a));
    ASSERT_ZR_OK(vd_master_journal_take(m, p.log.log(), &b));
    ASSERT_ZR_OK(vd_master_journal_take(m, p.log.log(), &c));
    vd_blob_tag_t t1 = p.tag(1), t2 = p.tag(2);
    zr_array_t *five = clusters_of({5, 6}), *six = clusters_of({6, 9});
    ASSERT_ZR_OK(vd_journal_add_open_blob(a, p.log.log(), &t1));
    ASSERT_ZR_OK(vd_journal_add_open_clusters(a, p.log.log(), five));
    ASSERT_ZR_OK(vd_journal_add_open_blob(b, p.log.log(), &t1));
    ASSERT_ZR_OK(vd_journal_add_open_blob(b, p.log.log(), &t2));
    ASSERT_ZR_OK(vd_journal_add_open_clusters(b, p.log.log(), six));
    ASSERT_ZR_OK(vd_journal_add_open_clusters(c, p.log.log(), six));

    ASSERT_ZR_OK(vd_master_journal_release(m, p.log.log(), a, true));
    ASSERT_ZR_OK(vd_master_journal_release(m, p.log.log(), b, true));
    ASSERT_ZR_OK(vd_master_journal_release(m, p.log.log(), c, false));
    EXPECT_EQ(slots_of(m), (slots_t{{0, COLLECTOR}, {1, FREE}, {2, FREE}}));
    EXPECT_TRUE(vd_journal_is_empty(b));
    EXPECT_EQ(read_size(p.file(1)), 512u);
    EXPECT_EQ(numbers_of(vd_journal_get_open_clusters(a)), (std::vector<uint32_t>{5, 6, 9}));
    EXPECT_TRUE(vd_journal_is_blob_open(a, &t2));
    ASSERT_ZR_OK(vd_master_journal_close(m, p.log.log()));

    // Reopened: the collector is pending and names what was left open.
    ASSERT_ZR_OK(p.open(&m));
    EXPECT_EQ(slots_of(m).size(), 3u);
    EXPECT_EQ(numbers_of(vd_master_journal_get_open_clusters(m)), (std::vector<uint32_t>{5, 6, 9}));
    zr_array_t *tags = vd_master_journal_get_open_blobs(m);
    ASSERT_EQ(zr_array_count(tags), 2u);
    EXPECT_EQ(static_cast<vd_blob_tag_t *>(zr_array_get(tags, 0))->data[0], 1);
    EXPECT_EQ(static_cast<vd_blob_tag_t *>(zr_array_get(tags, 1))->data[0], 2);
    zr_array_destroy(tags);
    ASSERT_ZR_OK(vd_master_journal_close(m, p.log.log()));
    zr_array_destroy(five);
    zr_array_destroy(six);
}

// Pending journals of several files give their open entries once each, in order.
TEST(VdMasterJournal, OpenEntriesOfPendingJournalsAreDistinctAndSorted) {
    pool_root p;
    p.write_journal(0, {9, 3}, {0x30, 0x10});
    p.write_journal(1, {3, 1}, {0x10, 0x20});
    p.write_journal(2, {});
    vd_master_journal_t *m = nullptr;
    ASSERT_ZR_OK(p.open(&m));
    EXPECT_EQ(numbers_of(vd_master_journal_get_open_clusters(m)), (std::vector<uint32_t>{1, 3, 9}));
    zr_array_t *tags = vd_master_journal_get_open_blobs(m);
    std::vector<uint8_t> first_bytes;
    for (uint32_t i = 0; i < zr_array_count(tags); ++i)
        first_bytes.push_back(static_cast<vd_blob_tag_t *>(zr_array_get(tags, i))->data[0]);
    zr_array_destroy(tags);
    EXPECT_EQ(first_bytes, (std::vector<uint8_t>{0x10, 0x20, 0x30}));
    ASSERT_ZR_OK(vd_master_journal_close(m, p.log.log()));
}

// A damaged file is quarantined and the pool still opens; recovery makes it a bare header in a
// free slot, empties the pending journals and clears the damage.
TEST(VdMasterJournal, RecoveryStartsDamagedFilesAgainAndEmptiesPendingOnes) {
    pool_root p;
    p.write_journal(2, {11, 12});
    p.write_journal(4, {13});
    {
        std::fstream f(p.file(4), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('\x55');
    }
    vd_master_journal_t *m = nullptr;
    ASSERT_ZR_OK(p.open(&m));
    EXPECT_TRUE(vd_master_journal_was_damaged(m));
    EXPECT_EQ(count_containing(p.log.at(ZR_LOG_WARNING),
                               "Journal file \"" + p.file(4) +
                                   "\" is corrupt. Internal reference #27E3DAEE."),
              1u);
    EXPECT_FALSE(exists(p.file(4)));
    EXPECT_GT(zr_quarantine_usage(p.quarantine), 0u);
    EXPECT_GT(vd_statistics_get(p.stats.s, VD_STAT_QUARANTINE_DISK), 0);
    auto slots = slots_of(m);
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, (slots_t{{2, PENDING}, {4, CORRUPT}}));
    // A corrupt slot keeps its number from being lent while the evidence is set aside.
    vd_journal_t *lent = nullptr;
    ASSERT_ZR_OK(vd_master_journal_take(m, p.log.log(), &lent));
    ASSERT_ZR_OK(vd_master_journal_release(m, p.log.log(), lent, true));
    EXPECT_TRUE(exists(p.file(0)));

    ASSERT_ZR_OK(vd_master_journal_finish_recovery(m, p.log.log()));
    EXPECT_FALSE(vd_master_journal_was_damaged(m));
    EXPECT_TRUE(vd_master_journal_has_no_pending(m));
    slots = slots_of(m);
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, (slots_t{{0, FREE}, {2, FREE}, {4, FREE}}));
    EXPECT_EQ(read_size(p.file(4)), 512u);
    EXPECT_EQ(read_size(p.file(2)), 512u);
    EXPECT_EQ(p.stored_count(), 3);
    EXPECT_EQ(numbers_of(vd_master_journal_get_open_clusters(m)), std::vector<uint32_t>{});
    ASSERT_ZR_OK(vd_master_journal_close(m, p.log.log()));
}

// A journal given back whose entries cannot be moved into the collector (the disk is full)
// keeps them and collects too: it is never lent again as if it were empty.
TEST(VdMasterJournal, AJournalThatCannotBeMergedKeepsItsEntries) {
    pool_root p;
    vd_master_journal_t *m = nullptr;
    ASSERT_ZR_OK(p.open(&m));
    vd_journal_t *a = nullptr, *b = nullptr;
    ASSERT_ZR_OK(vd_master_journal_take(m, p.log.log(), &a));
    ASSERT_ZR_OK(vd_master_journal_take(m, p.log.log(), &b));
    zr_array_t *one = clusters_of({1}), *two = clusters_of({2});
    ASSERT_ZR_OK(vd_journal_add_open_clusters(a, p.log.log(), one));
    ASSERT_ZR_OK(vd_journal_add_open_clusters(b, p.log.log(), two));
    ASSERT_ZR_OK(vd_master_journal_release(m, p.log.log(), a, true));
    {
        korvane_test::fault_fs::layer fs(p.dir.path());
        fs.inject({korvane_test::fault_fs::kind::write, 1, ENOSPC, 0, 1, ""});
        EXPECT_ZR_CODE(vd_master_journal_release(m, p.log.log(), b, true), 10014);
    }
    EXPECT_EQ(slots_of(m), (slots_t{{0, COLLECTOR}, {1, COLLECTOR}}));
    vd_journal_t *next = nullptr;
    ASSERT_ZR_OK(vd_master_journal_take(m, p.log.log(), &next));
    EXPECT_NE(next, b);
    EXPECT_TRUE(vd_journal_is_empty(next));
    ASSERT_ZR_OK(vd_master_journal_release(m, p.log.log(), next, true));
    ASSERT_ZR_OK(vd_master_journal_close(m, p.log.log()));
    ASSERT_ZR_OK(p.open(&m));
    EXPECT_EQ(numbers_of(vd_master_journal_get_open_clusters(m)), (std::vector<uint32_t>{1, 2}));
    ASSERT_ZR_OK(vd_master_journal_close(m, p.log.log()));
    zr_array_destroy(one);
    zr_array_destroy(two);
}

} // namespace
