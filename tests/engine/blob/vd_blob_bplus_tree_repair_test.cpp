// Repairs of BLOB sub-trees by the damage found on disk, and the reference counts a rebuild may
// or may not trust.
#include "engine/blob/vd_blob_bplus_tree.h"

#include "tests/engine/blob/vd_blob_bplus_tree_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace vd_blob_test;
namespace fs = std::filesystem;

namespace {

// Damages the files of a temporary sub-tree, runs the repair and compares what can be read
// afterwards with what was read before. BLOBs are written page by page, then the whole sub-tree is
// read back into a map from tag to counts, so one map comparison shows a lost, changed or extra
// BLOB. Files are damaged or deleted only after the sub-tree object is closed, and a reopen builds
// a new object, so its answers come from the files. Expected failures go through a second walk
// that stops at the first error code. Further tests cover reference counts, skipped verification
// and a rebuild with larger index nodes.
struct record {
    uint32_t blob_references, blocklet_references;
    uint64_t blocklets;
    uint64_t pages_records; // records read through every page
    bool operator==(const record &) const = default;
};
using records_t = std::map<std::vector<uint8_t>, record>;

// Takes over the error: the stack is destroyed here, so a test that also wants its text must read
// that first. Null means success and gives 0.
uint32_t code_of(zr_errstack_t *error) {
    if (error == nullptr)
        return 0;
    const uint32_t c = zr_errstack_get_code(error);
    zr_errstack_destroy(error);
    return c;
}

// Every record of the sub-tree with its counts and the records its pages hold.
records_t read_all(sub_tree &s) {
    records_t out;
    vd_blob_bplus_tree_iterator_t *it = nullptr;
    EXPECT_ZR_OK(vd_blob_bplus_tree_iterator_create(s.tree, 1, 0, nullptr, s.log.log(), &it));
    if (it == nullptr)
        return out;
    // One list serves for each page read; a read replaces its content, so the count taken
    // afterwards is that of the page just read.
    vd_blob_blocklet_list_t *page = vd_blob_blocklet_list_create(8, false);
    while (!vd_blob_bplus_tree_iterator_at_end(it)) {
        vd_blob_store_t *store = nullptr;
        EXPECT_ZR_OK(vd_blob_bplus_tree_iterator_open_store(it, s.log.log(), &store));
        if (store == nullptr)
            break;
        const vd_blob_header_t *h = store->header;
        record r{vd_blob_header_get_blob_references(h), vd_blob_header_get_blocklet_references(h),
                 vd_blob_header_get_blocklet_count(h), 0};
        // Walks page by page until a read returns no records. For BLOB 1, with 150 records in
        // pages of 50, k goes 0, 50, 100, 150, and the read at 150 comes back empty.
        for (uint64_t k = 0;;) {
            uint64_t first = 0;
            EXPECT_ZR_OK(vd_blob_store_read_page(store, k, &first, s.log.log(), page));
            const uint32_t n = vd_blob_blocklet_list_get_count(page);
            if (n == 0)
                break;
            r.pages_records += n;
            // The next page starts after this one, counted from the page's own first record and
            // not from k, since a read may ask for a record in the middle of a page.
            k = first + n;
        }
        const zr_block_t *tag = vd_blob_bplus_tree_iterator_get_tag(it);
        // The key is built from the tag's bytes, so the map stays valid once the iterator has
        // moved on or is destroyed.
        out[std::vector<uint8_t>(zr_block_get_address(tag),
                                 zr_block_get_address(tag) + zr_block_get_length(tag))] = r;
        vd_blob_store_close(store);
        EXPECT_ZR_OK(vd_blob_bplus_tree_iterator_next(it, s.log.log()));
    }
    vd_blob_blocklet_list_destroy(page);
    vd_blob_bplus_tree_iterator_destroy(it);
    return out;
}

// The code of the first call that fails while every record and page is read (0: none).
uint32_t first_failure(sub_tree &s) {
    vd_blob_bplus_tree_iterator_t *it = nullptr;
    // If the iterator cannot be created the code is already non-zero, and the loop condition tests
    // it before it touches the iterator.
    uint32_t code =
        code_of(vd_blob_bplus_tree_iterator_create(s.tree, 1, 0, nullptr, s.log.log(), &it));
    vd_blob_blocklet_list_t *page = vd_blob_blocklet_list_create(8, false);
    while (code == 0 && !vd_blob_bplus_tree_iterator_at_end(it)) {
        vd_blob_store_t *store = nullptr;
        code = code_of(vd_blob_bplus_tree_iterator_open_store(it, s.log.log(), &store));
        // The condition also covers a store that failed to open: no page is read from it, and its
        // code is the one returned.
        for (uint64_t k = 0; code == 0;) {
            uint64_t first = 0;
            code = code_of(vd_blob_store_read_page(store, k, &first, s.log.log(), page));
            if (code != 0 || vd_blob_blocklet_list_get_count(page) == 0)
                break;
            k = first + vd_blob_blocklet_list_get_count(page);
        }
        vd_blob_store_close(store);
        // The iterator advances only after a clean record, so the code of a later call cannot
        // overwrite the first failure.
        if (code == 0)
            code = code_of(vd_blob_bplus_tree_iterator_next(it, s.log.log()));
    }
    vd_blob_blocklet_list_destroy(page);
    vd_blob_bplus_tree_iterator_destroy(it);
    return code;
}

// Writes BLOB n with its first page in the same call as the header and appends the others. With 3
// pages of 50 the pages start at records 0, 50 and 100. The blocklet count and the pages are
// independent: 7 blocklets with 0 pages gives a header that counts records no page holds.
void store(sub_tree &s, uint32_t n, uint64_t blocklets, uint32_t pages, uint32_t per_page,
           uint32_t blob_references = 1, uint32_t blocklet_references = 1) {
    vd_blob_header_t *h = header_of(s, n, blocklets);
    // Set before the BLOB is stored, so the counts are part of its first write and not a later
    // update of the references.
    vd_blob_header_set_references(h, blob_references, blocklet_references);
    vd_blob_blocklet_list_t *first = pages > 0 ? list_of(n, 0, per_page) : nullptr;
    vd_blob_store_t *handle = nullptr;
    ASSERT_ZR_OK(vd_blob_bplus_tree_store_new(s.tree, h, first, s.log.log(), &handle));
    for (uint32_t p = 1; p < pages; ++p) {
        // The page number is widened before the multiplication, which is then done in 64 bits, the
        // width of a record number.
        vd_blob_blocklet_list_t *l = list_of(n, uint64_t{p} * per_page, per_page);
        EXPECT_ZR_OK(vd_blob_store_write_page(handle, uint64_t{p} * per_page, l, s.log.log()));
        vd_blob_blocklet_list_destroy(l);
    }
    vd_blob_store_close(handle);
    ASSERT_ZR_OK(vd_blob_bplus_tree_flush(s.tree, s.log.log()));
    if (first != nullptr)
        vd_blob_blocklet_list_destroy(first);
    vd_blob_header_destroy(h);
}

// Changes one byte in place. XOR with a non-zero mask gives a different value whatever the byte
// was, and the file keeps its length. A failing ASSERT leaves this helper alone, not the test that
// called it.
void flip(const std::string &path, uint64_t offset) {
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fseek(f, static_cast<long>(offset), SEEK_SET), 0);
    const int c = fgetc(f);
    // Needed twice over: reading moved the position past the byte, and C requires a positioning
    // call between a read and a write on an update stream.
    ASSERT_EQ(fseek(f, static_cast<long>(offset), SEEK_SET), 0);
    fputc(c ^ 0x5A, f);
    fclose(f);
}

// A file that cannot be opened gives an empty string. Binary mode matters because offsets found in
// the result are used as file offsets.
std::string read_file(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;)
        out.append(buffer, n);
    fclose(f);
    return out;
}

void copy(const std::string &from, const std::string &to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

} // namespace

// Each row gets a new sub-tree with BLOBs A, B and C, damages its closed files and opens it again.
// The damage shows as error 17, either from the open or from the first full read, and leaves a
// corruption code that the repair starts from. Afterwards the records must equal those read
// before, less the ones the row says cannot return.
TEST(VdBlobBplusTreeRepair, EachDamageIsRepairedFromWhatTheSubTreeKeptOrWaitsForAnOperator) {
    // A: 3 pages of 50; B: no blocklets, no pages; C: counts blocklets but has no page (its
    // pages are gone), which a rebuild leaves out.
    const record a{1, 1, 150, 150}, b{1, 1, 0, 0}, c{1, 1, 7, 0};
    struct row {
        const char *damage;
        std::function<void(sub_tree &)> make;
        // Zero means the open must succeed with nothing lost; such a row ends before the repair.
        uint32_t corruption; // after the open (or the first read) found the damage
        bool repaired;       // the repair succeeds
        bool rebuilt;        // the index was rebuilt (C left out), else all three or none
        bool empty;          // an empty sub-tree is the right outcome
        // The sum of the quick and the full mark: 1 when one of them is set, 2 when both are. The
        // rows that only rebuild the index expect 1; those that repair or recreate the data expect
        // 2.
        uint32_t marks;      // check marks after a successful repair
        const char *line;    // a part of a line the repair logs
        bool a_lost = false; // BLOB 1, whose page was damaged, cannot come back
    };
    const row rows[] = {
        {"index files deleted",
         [](sub_tree &s) {
             fs::remove(s.file("blob_index.dat"));
             fs::remove(s.file("blob_index_journal.dat"));
         },
         331, true, true, false, 1, "index reported missing, rebuilding."},
        {"data file deleted, alone", [](sub_tree &s) { fs::remove(s.file("blob_data.dat")); }, 332,
         false, false, false, 0, "blob_data.dat is missing. Restore it, or remove the index files"},
        {"data file deleted beside blob_rec_data.dat and blob_saved_data.dat",
         [](sub_tree &s) {
             // Both copies are taken from the healthy file before it is deleted, so the data the
             // repair picks up is complete and only C is missing after the index rebuild.
             copy(s.file("blob_data.dat"), s.file("blob_rec_data.dat"));
             copy(s.file("blob_data.dat"), s.file("blob_saved_data.dat"));
             fs::remove(s.file("blob_data.dat"));
         },
         332, true, true, false, 1, "using the repaired data file"},
        {"data file deleted beside blob_saved_data.dat only",
         [](sub_tree &s) {
             // With a saved copy alone the repair refuses: it names the older copy in the log but
             // does not put it in place by itself.
             copy(s.file("blob_data.dat"), s.file("blob_saved_data.dat"));
             fs::remove(s.file("blob_data.dat"));
         },
         332, false, false, false, 0, "an older copy is"},
        {"data and index files deleted",
         [](sub_tree &s) {
             // With neither data nor index left there is nothing to rebuild from, so success here
             // means a new, empty sub-tree.
             fs::remove(s.file("blob_data.dat"));
             fs::remove(s.file("blob_index.dat"));
             fs::remove(s.file("blob_index_journal.dat"));
         },
         332, true, false, true, 2, "data reported missing and recreated. Create new index."},
        {"heap header flipped", [](sub_tree &s) { flip(s.file("blob_data.dat"), 9); }, 311, true,
         true, false, 2, "Repairing BLOB sub-tree 0x00000000 data."},
        {"index node flipped",
         [](sub_tree &s) {
             // An offset 1000 bytes before the end falls within the last 2048 bytes, and 2048 is
             // the node size the test support sets.
             flip(s.file("blob_index.dat"), fs::file_size(s.file("blob_index.dat")) - 1000);
         },
         211, true, true, false, 1, "index from data"},
        {"index journal torn",
         [](sub_tree &s) {
             fs::resize_file(s.file("blob_index_journal.dat"),
                             fs::file_size(s.file("blob_index_journal.dat")) / 2);
         },
         0, true, false, false, 0, ""},
        {"one data list flipped",
         [](sub_tree &s) {
             // A byte inside the second page of BLOB 1.
             vd_blob_blocklet_list_t *l = list_of(1, 50, 50);
             // list_of is deterministic, so serialising the same list again gives the bytes that
             // store wrote, and the page can be found by content without knowing the file's
             // layout.
             const std::vector<uint8_t> page = page_bytes(l);
             vd_blob_blocklet_list_destroy(l);
             const std::string data = read_file(s.file("blob_data.dat"));
             // 64 bytes take in the 4-byte count and the first two 25-byte records. The count
             // alone would not do, as the three pages of BLOB 1 hold 50 records each.
             const size_t at = data.find(std::string(page.begin(), page.begin() + 64));
             ASSERT_NE(at, std::string::npos);
             // Byte 100 of the page lies in its fourth record, since (100 - 4) / 25 is 3, and so
             // within the part the page checksum covers.
             flip(s.file("blob_data.dat"), at + 100);
         },
         311, true, true, false, 2, "Repairing BLOB sub-tree 0x00000000 data.", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.damage);
        sub_tree s;
        ASSERT_ZR_OK(s.open());
        store(s, 1, 150, 3, 50);
        store(s, 2, 0, 0, 0);
        store(s, 3, 7, 0, 0);
        const records_t before = read_all(s);
        ASSERT_EQ(before.size(), 3u);
        // The object must be gone before the files are changed, or it could still hold them open
        // or write to them.
        s.close();
        r.make(s);
        zr_errstack_t *error = s.open();
        if (r.corruption == 0) {
            // Nothing lost: the index opens as its last commit left it.
            ASSERT_ZR_OK(error);
            EXPECT_EQ(read_all(s), before);
            EXPECT_EQ(s.tree->corruption_code, 0u);
            EXPECT_EQ(s.handler_calls, 0u);
            continue;
        }
        // A flipped byte in a page need not show at open; reading the records and pages then
        // brings it out with the same code 17.
        if (error == nullptr) {
            // Found by a read instead.
            EXPECT_EQ(first_failure(s), 17u);
        } else {
            EXPECT_EQ(code_of(error), 17u);
        }
        EXPECT_EQ(s.tree->corruption_code, r.corruption);
        EXPECT_EQ(s.handler_calls, 1u);
        // Cleared so that the search below finds only lines logged by the repair, not those of the
        // failed open.
        s.log.clear();
        error = vd_blob_bplus_tree_repair(s.tree, s.log.log());
        bool logged = false;
        for (const auto &m : s.log.all())
            logged = logged || m.text.find(r.line) != std::string::npos;
        EXPECT_TRUE(logged) << r.line;
        // A refused repair must change nothing: the index file is still there, no empty data file
        // has taken the missing one's place, and the sub-tree stays out of service until someone
        // restores the data.
        if (!r.repaired) {
            EXPECT_NE(error, nullptr);
            EXPECT_EQ(code_of(error), 10007u);
            EXPECT_FALSE(vd_blob_bplus_tree_is_available(s.tree));
            EXPECT_TRUE(fs::exists(s.file("blob_index.dat")));
            EXPECT_FALSE(fs::exists(s.file("blob_data.dat")));
            continue;
        }
        ASSERT_ZR_OK(error);
        EXPECT_TRUE(vd_blob_bplus_tree_is_available(s.tree));
        EXPECT_EQ(s.tree->quick_check_done + s.tree->full_check_done, r.marks);
        const records_t after = read_all(s);
        if (r.empty) {
            EXPECT_TRUE(after.empty());
            continue;
        }
        records_t expected = before;
        // An index rebuild leaves out C, whose header counts 7 blocklets while no page holds them.
        // B counts none and so survives without a page.
        if (r.rebuilt)
            expected.erase(tag_of(3, s.tag_length()));
        if (r.a_lost)
            expected.erase(tag_of(1, s.tag_length()));
        else
            EXPECT_EQ(after.at(tag_of(1, s.tag_length())), a);
        EXPECT_EQ(after, expected);
        EXPECT_EQ(after.at(tag_of(2, s.tag_length())), b);
        if (!r.rebuilt) {
            EXPECT_EQ(after.at(tag_of(3, s.tag_length())), c);
        }
        // The repaired sub-tree verifies, and holds after a reopen.
        EXPECT_ZR_OK(vd_blob_bplus_tree_verify(s.tree, false, s.log.log()));
        // Opens a new object over the repaired files, so the second comparison tests what reached
        // the disk and not the state in memory.
        ASSERT_ZR_OK(s.open());
        EXPECT_EQ(read_all(s), expected);
    }
}

// Runs once with the BLOB reference counts also kept in the data file and once with later changes
// kept in the index alone. The index is then deleted, which in the second run destroys the only
// current count.
TEST(VdBlobBplusTreeRepair, UntrustedCountsGiveTenureAndACountKeptOnlyInTheIndexIsUntrusted) {
    for (bool counts_in_heap : {true, false}) {
        SCOPED_TRACE(counts_in_heap ? "setting 154 at 1" : "setting 154 at 0");
        sub_tree s;
        vd_settings_set(s.settings, VD_SETTING_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP,
                        counts_in_heap ? 1 : 0);
        ASSERT_ZR_OK(s.open());
        store(s, 1, 10, 1, 10, 3, 2);
        store(s, 2, 0, 0, 0, 0, 0); // partly deleted: no blocklet references
        // Raise the BLOB references of the first alone.
        vd_blob_bplus_tree_iterator_t *it = nullptr;
        // The first record given is BLOB 1: its tag starts with byte 37, that of BLOB 2 with 74.
        // The read of tag 1 further down, which expects 9, would fail if the other had been
        // raised.
        ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_create(s.tree, 1, 0, nullptr, s.log.log(), &it));
        vd_blob_store_t *handle = nullptr;
        ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_open_store(it, s.log.log(), &handle));
        vd_blob_bplus_tree_iterator_destroy(it);
        vd_blob_header_t *h = vd_blob_store_get_header(handle);
        vd_blob_header_set_references(h, 9, 2);
        // This must hold for the update to count as a change of references alone, the case in
        // which the data file may be left with the old count.
        ASSERT_TRUE(vd_blob_header_only_references_modified(h));
        ASSERT_ZR_OK(vd_blob_store_update_header(handle, h, 0, s.log.log()));
        vd_blob_header_destroy(h);
        vd_blob_store_close(handle);
        EXPECT_EQ(vd_states_get(s.states, VD_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED),
                  counts_in_heap ? 1 : 0);
        // While the index exists both runs read 9; the setting makes a difference only once the
        // index is lost.
        EXPECT_EQ(read_all(s).at(tag_of(1, s.tag_length())).blob_references, 9u);

        s.close();
        fs::remove(s.file("blob_index.dat"));
        fs::remove(s.file("blob_index_journal.dat"));
        EXPECT_EQ(code_of(s.open()), 17u);
        ASSERT_ZR_OK(vd_blob_bplus_tree_repair(s.tree, s.log.log()));
        const records_t after = read_all(s);
        // The partly deleted BLOB comes back too: it counts no blocklets, so its lack of pages
        // does not exclude it.
        ASSERT_EQ(after.size(), 2u);
        // The stored count is taken when trusted; tenure otherwise, never the stale 3.
        EXPECT_EQ(after.at(tag_of(1, s.tag_length())).blob_references,
                  counts_in_heap ? 9u : 4294967295u);
        EXPECT_EQ(after.at(tag_of(1, s.tag_length())).blocklet_references, 2u);
        // Tenure is not given to a BLOB whose count is 0, so it stays 0 in both runs.
        EXPECT_EQ(after.at(tag_of(2, s.tag_length())).blob_references, 0u);
        EXPECT_EQ(vd_states_get(s.states, VD_STATES_BLOB_REFERENCE_COUNTS_INVALID),
                  counts_in_heap ? 0 : 1);
        EXPECT_EQ(has_line(s.log, ZR_LOG_WARNING, "Giving all BLOBs tenure."), !counts_in_heap);
    }
}

TEST(VdBlobBplusTreeRepair, VerificationIsSkippedOnlyWhileNothingChanged) {
    sub_tree s;
    ASSERT_ZR_OK(s.open());
    store(s, 1, 4, 1, 4);
    // The order matters, as each step relies on the marks left by those before. A quick check
    // makes the next quick one unnecessary but not a full one; a full check covers both; storing a
    // BLOB clears the marks, so the last quick check runs again.
    struct step {
        bool quick;
        bool change_first;
        const char *skipped; // NULL: verified
    } steps[] = {
        {true, false, nullptr},
        {true, false, "data index verify not needed"},
        {false, false, nullptr},
        {false, false, "data verify not needed"},
        {true, false, "data verify not needed"},
        {true, true, nullptr},
    };
    for (const step &st : steps) {
        if (st.change_first)
            store(s, 2, 0, 0, 0);
        s.log.clear();
        ASSERT_ZR_OK(vd_blob_bplus_tree_verify(s.tree, st.quick, s.log.log()));
        // The shared part of both notices, so a skip is noticed even in a step that expects none.
        const bool skipped = has_line(s.log, ZR_LOG_NOTICE, "verify not needed");
        EXPECT_EQ(skipped, st.skipped != nullptr);
        if (st.skipped != nullptr) {
            EXPECT_TRUE(has_line(s.log, ZR_LOG_NOTICE, st.skipped));
        }
    }
    // Set by hand while the files are sound: verification must answer 17 on the code alone.
    s.tree->corruption_code = 311;
    EXPECT_EQ(code_of(vd_blob_bplus_tree_verify(s.tree, true, s.log.log())), 17u);
    s.tree->corruption_code = 4711;
    zr_errstack_t *error = vd_blob_bplus_tree_repair(s.tree, s.log.log());
    // The text is read first because code_of destroys the stack.
    EXPECT_NE(zr_test::stack_lines(error).find("Error code 4711 is not repairable."),
              std::string::npos);
    EXPECT_EQ(code_of(error), 10000u);
    // Put back before the destructor closes the sub-tree, whose files were never damaged.
    s.tree->corruption_code = 0;
}

TEST(VdBlobBplusTreeRepair, ARebuildWithLargeNodesCompletesAndItsIndexOpens) {
    sub_tree s;
    ASSERT_ZR_OK(s.open());
    for (uint32_t n = 1; n <= 20; ++n)
        store(s, n, 5, 1, 5);
    const records_t before = read_all(s);
    s.close();
    // Set between the close and the repair, so the new index is built with 32768-byte nodes while
    // the deleted one was made with 2048.
    vd_settings_set(s.settings, VD_SETTING_BLOB_INDEX_BPLUS_NODE_SIZE, 32768);
    fs::remove(s.file("blob_index.dat"));
    fs::remove(s.file("blob_index_journal.dat"));
    EXPECT_EQ(code_of(s.open()), 17u);
    ASSERT_ZR_OK(vd_blob_bplus_tree_repair(s.tree, s.log.log()));
    EXPECT_EQ(read_all(s), before);
    // A second open over the finished files shows that the large-node index can be read from disk,
    // not only used by the object that built it.
    ASSERT_ZR_OK(s.open());
    EXPECT_EQ(read_all(s), before);
    EXPECT_ZR_OK(vd_blob_bplus_tree_verify(s.tree, false, s.log.log()));
}
