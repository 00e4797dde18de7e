// B+ trees: the header and nodes byte for byte, the states a header may be found in, what open
// does with the journal an unclean shutdown left, and the size rules.
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/utility/storage/bplustree_test_support.h"
#include "utility/core/zr_md5.h"
#include "utility/storage/zr_disk_stash.h"
#include "utility/storage/zr_storage_bytes.h"

#include <fstream>
#include <functional>

namespace {

using namespace bpt_test;
namespace ffs = korvane_test::fault_fs;

// A file that cannot be opened reads as an empty string, not as an error, so a missing file shows
// only in the comparisons that follow. In moments_t it would be kept as an empty journal.
std::string read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Inserts key n without user data. A value of 0 means "use n * 10", so a literal 0 cannot be
// requested for any key but 0. A failed insert returns from this helper only and the calling test
// runs on, so later checks may fail as a consequence.
void insert(bplustree_t *tree, uint64_t n, uint32_t K, zr_log_t *log, uint64_t value = 0) {
    std::string key = key_of(n, K);
    // The block only points into key, which therefore has to stay alive until the insert has
    // returned.
    zr_block_t kb = block_of(key);
    uint32_t inserted = 0, serial = 0;
    ASSERT_ZR_OK(
        bplustree_insert(tree, &kb, nullptr, value == 0 ? n * 10 : value, log, &inserted, &serial));
}

// The 84 header bytes expected for a tree of 4096-byte nodes, 16-byte keys and no user data. Both
// 144s are node capacities: an element takes 16 + 4 + 8 = 28 bytes, and 4096 less 24 bytes of node
// head and 16 of checksum leaves 4056, room for 144 elements. Other sizes need other numbers here.
std::vector<uint8_t> header_bytes(uint32_t word, uint64_t root, uint64_t leaf, uint32_t levels,
                                  uint64_t counter) {
    std::vector<uint8_t> h(84, 0);
    zr_put_le32(&h[0], word);
    zr_put_le32(&h[4], 1);
    zr_put_le64(&h[8], root);
    zr_put_le64(&h[16], leaf);
    zr_put_le32(&h[24], levels);
    zr_put_le32(&h[28], 144);
    zr_put_le32(&h[32], 144);
    h[36] = 16;
    // The counter is not aligned: it takes bytes 43 to 50, and everything after it stays zero.
    zr_put_le64(&h[43], counter);
    return h;
}

// A node block of S bytes from its fields and packed elements.
std::string node_bytes(uint32_t S, uint64_t left, uint64_t right, uint32_t level,
                       const std::vector<std::string> &elements) {
    // Starting from zeros matters, because the gap between the last element and the checksum is
    // compared and hashed as well. With 144 elements of 28 bytes it is 24 bytes long.
    std::vector<uint8_t> b(S, 0);
    zr_put_le64(&b[0], left);
    zr_put_le64(&b[8], right);
    zr_put_le32(&b[16], level);
    zr_put_le32(&b[20], static_cast<uint32_t>(elements.size()));
    // Elements follow the 24-byte head without padding. Nothing checks the room, so the caller
    // must keep their total within S - 40 bytes.
    size_t at = 24;
    for (const std::string &e : elements) {
        std::copy(e.begin(), e.end(), b.begin() + at);
        at += e.size();
    }
    // The checksum comes last because it covers all bytes before its own 16, the zero gap
    // included.
    sf_md5_buffer(b.data(), S - 16, &b[S - 16]);
    return std::string(b.begin(), b.end());
}

// One 28-byte element: the key in bytes 0 to 15, the serial at 16 and the value at 20. Leaves and
// internal nodes share this layout; in an internal node the value is the index of the child node.
std::string element_bytes(uint64_t key, uint32_t serial, uint64_t value) {
    std::string e = key_of(key, 16) + std::string(12, '\0');
    zr_put_le32(reinterpret_cast<uint8_t *>(&e[16]), serial);
    zr_put_le64(reinterpret_cast<uint8_t *>(&e[20]), value);
    return e;
}

// Compares whole blocks with bytes built by the helpers above, so a change of field order, padding
// or checksum range fails here even if the tree can still read its own files. The tree header
// starts at byte 108 of the block file and node n at n * 4096.
TEST(Bplustree, HeaderAndNodesGolden) {
    tree_files files(4096, 16, 0);
    std::string file = read_bytes(files.path + ".dat");
    const std::vector<uint8_t> fresh = header_bytes(BPLUSTREE_STATE_CLEAN, 0, 0, 0, 0);
    EXPECT_TRUE(file.substr(108, 84) == std::string(fresh.begin(), fresh.end()));

    captured_log log;
    bplustree_t *tree = nullptr;
    ASSERT_ZR_OK(files.open(&tree, log.log()));
    // A leaf holds 144 elements, so the keys 0 to 143 fill the first one and key 144 forces the
    // single split this test looks at.
    for (uint64_t n = 0; n < 145; ++n)
        insert(tree, n, 16, log.log());
    // The file is read only after the close, since the expected header carries the clean state.
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
    file = read_bytes(files.path + ".dat");
    // Leaf 1 split into a new root (2) over the lower half in a new leaf (3) and itself.
    const std::vector<uint8_t> header = header_bytes(BPLUSTREE_STATE_CLEAN, 2, 1, 2, 145);
    // Root 2, first leaf 1, two levels, and a counter of 145, equal to the number of inserts.
    EXPECT_TRUE(file.substr(108, 84) == std::string(header.begin(), header.end()));
    // The root has one element per child, with the child's greatest key and serial: 71 leads to
    // node 3, which holds 0 to 71, and 144 to node 1, which holds 72 to 144. Leaves are level 1,
    // so the root is level 2.
    EXPECT_TRUE(file.substr(2 * 4096, 4096) ==
                node_bytes(4096, 0, 0, 2, {element_bytes(71, 1, 3), element_bytes(144, 1, 1)}));
    std::vector<std::string> lower;
    for (uint64_t n = 0; n < 72; ++n)
        lower.push_back(element_bytes(n, 1, n * 10));
    // The new leaf has no left neighbour and points right to node 1, which points back to 3 below.
    // A split that updated only one of the two links would fail one of these comparisons.
    EXPECT_TRUE(file.substr(3 * 4096, 4096) == node_bytes(4096, 0, 1, 1, lower));
    std::vector<std::string> upper;
    for (uint64_t n = 72; n < 145; ++n)
        upper.push_back(element_bytes(n, 1, n * 10));
    EXPECT_TRUE(file.substr(1 * 4096, 4096) == node_bytes(4096, 3, 0, 1, upper));
}

TEST(Bplustree, SizesAndWidths) {
    struct row {
        uint32_t S, K, U;
        const char *error; // nullptr: created
    };
    // An element takes K + 12 bytes, plus U in a leaf, and a node spends 40 bytes on head and
    // checksum. Row one needs 20 + 12 + 200 = 232 bytes for a single leaf element but has 216. Row
    // two has 47 bytes for 16-byte elements, one short of three; row three has 64, exactly four.
    const row rows[] = {
        {256, 20, 200, "Unable to create BPLUS tree, node size too small for data in leaves."},
        {87, 4, 0, "Unable to create BPLUS tree, node size too small for data in internal nodes."},
        {104, 4, 0, nullptr},
        {104, 3, 0, "Key size of 3 is too small."},
        {16777216, 16, 0,
         "Nodes of 16777216 bytes are too large: one change could need a journal past "
         "104857600 bytes."},
    };
    for (const row &r : rows) {
        korvane_test::TempDir dir;
        uint64_t size = 0;
        zr_errstack_t *error =
            bplustree_create(dir.file("t").c_str(), r.S, r.K, r.U, nullptr, nullptr, &size);
        if (r.error == nullptr) {
            EXPECT_ZR_OK(error);
            continue;
        }
        ASSERT_NE(error, nullptr) << r.S;
        // All refused rows share one code, even the one about the key size, so only the text tells
        // the reasons apart.
        EXPECT_EQ(zr_errstack_get_code(error), BPLUSTREE_NODE_SIZE);
        EXPECT_STREQ(zr_errstack_get_line(error, 0), r.error);
        drop(error);
    }
    // A stash whose user header is not a tree header's length.
    for (uint32_t length : {83u, 85u}) {
        // The lengths 83 and 85 lie one byte to either side of the 84 that a tree header takes.
        korvane_test::TempDir dir;
        std::vector<uint8_t> bytes(length, 0);
        zr_block_t header{bytes.data(), length};
        uint64_t size = 0;
        ASSERT_ZR_OK(
            zr_disk_stash_create(dir.file("t").c_str(), &header, 4096, 10, 10, nullptr, &size));
        captured_log log;
        bplustree_t *tree = nullptr;
        zr_errstack_t *error =
            bplustree_open(&tree, nullptr, dir.file("t").c_str(), 0, 3, 5, "t", log.log());
        ASSERT_NE(error, nullptr) << length;
        EXPECT_EQ(zr_errstack_get_code(error), BPLUSTREE_CORRUPT);
        EXPECT_STREQ(zr_errstack_get_line(error, 0), "B+ Tree header size mismatch.");
        // A refused open must leave the caller's pointer null.
        EXPECT_EQ(tree, nullptr);
        drop(error);
    }
    tree_files files(4096, 16, 0);
    captured_log log;
    bplustree_t *tree = nullptr;
    // The file was created with 16-byte keys and is opened as if they had 8.
    zr_errstack_t *error =
        bplustree_open(&tree, nullptr, files.path.c_str(), 8, 3, 5, "t", log.log());
    EXPECT_EQ(zr_errstack_get_code(error), BPLUSTREE_KEY_WIDTH);
    drop(error);
    // Maximum levels 5 (I = L = 144): the internal cache may grow to 13.
    ASSERT_ZR_OK(files.open(&tree, log.log(), 3, 5));
    EXPECT_TRUE(log.has("B+ tree internal element cache maximum size raised from 5 to 13."))
        << log.text();
    // 144 leaf elements of 128 bytes: 18,472 bytes, so 32 KiB.
    EXPECT_EQ(bplustree_node_size_for(tree, 16, 100), 32768u);
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
}

// Files as an unclean shutdown leaves them: the block file and the journal of two moments.
struct moments_t {
    tree_files files{4096, 16, 0};
    std::string block[3], journal[3]; // after the create (0) and after inserts 1 and 2
    // Takes the snapshots while the tree runs. Moment 0 is read before the open and so has a clean
    // header; moments 1 and 2 are read with the tree still open, as a crash right after each
    // insert would leave them.
    moments_t() {
        captured_log log;
        bplustree_t *tree = nullptr;
        block[0] = read_bytes(files.path + ".dat");
        journal[0] = read_bytes(files.path + "_journal.dat");
        EXPECT_ZR_OK(files.open(&tree, log.log()));
        for (int n = 1; n <= 2; ++n) {
            insert(tree, n, 16, log.log());
            block[n] = read_bytes(files.path + ".dat");
            journal[n] = read_bytes(files.path + "_journal.dat");
        }
        bplustree_close_file(tree, log.log());
        // The result is dropped on purpose: the snapshots are already in memory, and lay
        // overwrites both files whatever this close did.
        drop(bplustree_close(tree, log.log(), nullptr));
    }
    // Pairs the block file of moment b with the journal of moment j. Different numbers give a
    // crash between the two writes: lay(1, 2) is a journal that has insert 2 and a block file that
    // does not.
    void lay(int b, int j) {
        ffs::write_file(files.path + ".dat", block[b]);
        ffs::write_file(files.path + "_journal.dat", journal[j]);
    }
};

TEST(Bplustree, OpenDecidesWhatTheJournalIsFor) {
    struct row {
        const char *what;
        std::function<void(moments_t &)> lay;
        uint32_t code;     // 0: opens
        const char *line;  // in the log, or the error's first line
        uint64_t elements; // after the open
    };
    const row rows[] = {
        {"clean, no journal", [](moments_t &m) { m.lay(0, 0); }, 0, nullptr, 0},
        {"open and behind the journal", [](moments_t &m) { m.lay(1, 2); }, 0,
         "test tree was closed uncleanly. Applying journal.", 2},
        {"open and equal to the journal", [](moments_t &m) { m.lay(2, 2); }, 0,
         "test tree was closed uncleanly. Verified with journal.", 2},
        {"ahead of the journal", [](moments_t &m) { m.lay(2, 1); }, BPLUSTREE_CORRUPT,
         "test tree was closed cleanly, but journal does not match.", 0},
        {"open without a journal", [](moments_t &m) { m.lay(2, 0); }, BPLUSTREE_CORRUPT,
         "B+ tree not shut down correctly, may be corrupt.", 0},
        {"a header region torn in the last step of a commit",
         [](moments_t &m) {
             // Both files hold insert 2 here, so the journal has what is needed to replace the
             // damaged header.
             m.lay(2, 2);
             // Byte 20 of the tree header lies inside the first-leaf field, bytes 16 to 23.
             ffs::flip_byte(m.files.path + ".dat", 108 + 20);
         },
         0, "test tree header corrupt. Attempting to apply journal.", 2},
        {"a torn journal",
         [](moments_t &m) {
             // The block file is whole at moment 1, so the tree opens without the journal, and
             // insert 2 is lost: one element, not two.
             m.lay(1, 2);
             ffs::flip_byte(m.files.path + "_journal.dat", 2 * 4096 + 100);
         },
         0, "test tree journal could not be read (Disk stash journal corrupt.", 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Built anew for each row, because an open may change both files.
        moments_t m;
        r.lay(m);
        captured_log log;
        bplustree_t *tree = nullptr;
        zr_errstack_t *error = m.files.open(&tree, log.log());
        if (r.code != 0) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(zr_errstack_get_code(error), r.code);
            EXPECT_STREQ(zr_errstack_get_line(error, 0), r.line);
            drop(error);
            continue;
        }
        ASSERT_ZR_OK(error);
        // Rows without a line expect a quiet open, so no warning may be logged.
        if (r.line != nullptr)
            EXPECT_TRUE(log.has(r.line)) << log.text();
        else
            EXPECT_FALSE(log.has("Warning")) << log.text();
        // Starts at a count no row expects, so a verify that never set it would be noticed.
        uint64_t count = 99;
        ASSERT_ZR_OK(bplustree_verify(tree, log.log(), &count));
        EXPECT_EQ(count, r.elements);
        ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
    }
}

// A crash in a clean close after deferred changes only: the block file's clean header behind
// the journal's clean header of the close. The journal is applied, the deferred change kept.
TEST(Bplustree, ACleanCloseCrashedAfterItsJournalIsApplied) {
    tree_files files(4096, 16, 8);
    captured_log log;
    bplustree_t *tree = nullptr;
    ASSERT_ZR_OK(files.open(&tree, log.log()));
    std::string key = key_of(5, 16), before_user(8, 'a'), after_user(8, 'b');
    zr_block_t kb = block_of(key), ub = block_of(before_user);
    uint32_t inserted = 0, serial = 0;
    ASSERT_ZR_OK(bplustree_insert(tree, &kb, &ub, 50, log.log(), &inserted, &serial));
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
    ASSERT_ZR_OK(files.open(&tree, log.log(), 10)); // room enough to keep the update deferred
    ub = block_of(after_user);
    ASSERT_ZR_OK(bplustree_update(tree, &kb, 1, &ub, 1, log.log()));
    // Read between the update and the close: the update is still deferred, so this copy has the
    // old user data.
    const std::string block = read_bytes(files.path + ".dat");
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
    // Only the block file goes back; the journal stays as the close wrote it and is now the one
    // place with the new user data.
    ffs::write_file(files.path + ".dat", block); // the in-place writes never happened
    ASSERT_ZR_OK(files.open(&tree, log.log()));
    EXPECT_TRUE(log.has("Applying journal.")) << log.text();
    model_t got = walk(tree, log.log());
    ASSERT_EQ(got.size(), 1u);
    // The 'b' bytes can only have come from the journal, as the restored block file had 'a'.
    EXPECT_EQ(got.begin()->second.user, after_user);
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
}

} // namespace
