// B+ trees whose changes fail: a full disk in the journal write of a merging delete or of a
// splitting insert, a deferred update before a failing insert, a commit that fails once its
// journal is durable; and trees read from damaged files.
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/utility/storage/bplustree_test_support.h"
#include "tests/utility/storage/disk_stash_test_support.h"
#include "utility/core/zr_md5.h"
#include "utility/storage/zr_storage_bytes.h"

#include <functional>
#include <algorithm>
#include <set>

namespace {

using namespace bpt_test;
namespace ffs = korvane_test::fault_fs;

// A node spends 24 bytes on its head (left and right neighbour, level, count) and 16 on the digest
// at its end; an element takes K + 12 = 16 bytes: key, serial, then value or child. So 104 - 24 -
// 16 = 64 bytes hold 64 / 16 = 4 elements. The offsets computed by hand below fit only trees
// without user data.
constexpr uint32_t S = 104, K = 4; // four elements a node

// Stores the number n with value n + 1000 and no user data. The error stack goes to the caller,
// who has to drop it; the serial given to the element is not passed on.
zr_errstack_t *insert(bplustree_t *tree, uint64_t n, zr_log_t *log) {
    std::string key = key_of(n, K);
    zr_block_t kb = block_of(key);
    uint32_t inserted = 0, serial = 0;
    return bplustree_insert(tree, &kb, nullptr, n + 1000, log, &inserted, &serial);
}

// Serial 0 asks for the key's first element, which is enough here because a number is stored at
// most once at a time. A missing key is no error.
zr_errstack_t *remove(bplustree_t *tree, uint64_t n, zr_log_t *log) {
    std::string key = key_of(n, K);
    zr_block_t kb = block_of(key);
    uint64_t value = 0;
    return bplustree_delete(tree, &kb, 0, log, &value);
}

size_t reachable_blocks(const std::string &path);

// The blocks the tree on disk reaches from its root, and the stash's free blocks on disk.
void expect_no_block_both_reachable_and_free(const std::string &path) {
    // This reads the file and not the tree, so the tree has to be closed first for its last state
    // to be there.
    const std::string file = ds_test::read_bytes(path + ".dat");
    const auto *p = reinterpret_cast<const uint8_t *>(file.data());
    // The tree's header starts at byte 108 of the file and holds the root's block number 8 bytes
    // in; 0 stands for an empty tree.
    const uint64_t root = zr_get_le64(p + 108 + 8);
    std::set<uint64_t> reachable;
    std::vector<uint64_t> todo;
    if (root != 0)
        todo.push_back(root);
    while (!todo.empty() && reachable.size() < 100000) {
        const uint64_t b = todo.back();
        todo.pop_back();
        // Block b fills the bytes from b * S up to (b + 1) * S, counted from the start of the
        // file. A block ending exactly at the end passes: in a file of 10400 bytes block 99 is
        // accepted and block 100 is not.
        ASSERT_LT((b + 1) * S, file.size() + 1) << b;
        // A second arrival at a block means two parents share it or the children form a cycle;
        // either would also keep the walk from being a tree walk.
        ASSERT_TRUE(reachable.insert(b).second) << "block " << b << " reached twice";
        const uint8_t *node = p + b * S;
        // Leaves have level 1, and there the last 8 bytes of an element are its value. Following
        // them as a block number would leave the tree, so only higher levels are descended.
        const uint32_t level = zr_get_le32(node + 16), count = zr_get_le32(node + 20);
        if (level > 1)
            for (uint32_t i = 0; i < count; ++i)
                todo.push_back(zr_get_le64(node + 24 + i * (K + 12) + K + 4));
    }
    ds_test::on_disk_t d = ds_test::read_on_disk(path);
    for (uint64_t b : d.free)
        EXPECT_EQ(reachable.count(b), 0u) << "block " << b << " is reachable and free";
    // The chain is the blocks that store the free list itself; the tree must not use these either.
    for (uint64_t b : d.chain)
        EXPECT_EQ(reachable.count(b), 0u) << "block " << b << " is reachable and a free list";
}

// Counts the nodes by the same descent but without range or repeat checks, so it suits only
// undamaged files. A root of 0 ends the loop at once and gives 0. On an open tree it sees just
// what has been written to the file so far.
size_t reachable_blocks(const std::string &path) {
    const std::string file = ds_test::read_bytes(path + ".dat");
    const auto *p = reinterpret_cast<const uint8_t *>(file.data());
    std::vector<uint64_t> todo{zr_get_le64(p + 108 + 8)};
    size_t n = 0;
    while (!todo.empty() && todo.back() != 0 && n < 100000) {
        const uint8_t *node = p + todo.back() * S;
        todo.pop_back();
        ++n;
        if (zr_get_le32(node + 16) > 1)
            for (uint32_t i = 0; i < zr_get_le32(node + 20); ++i)
                todo.push_back(zr_get_le64(node + 24 + i * (K + 12) + K + 4));
    }
    return n;
}

// Keys 0 ... 39 in order: every leaf but the last holds two (its minimum), the last four; so
// deleting 10 merges and inserting 40 splits.
void build(tree_files &files, zr_log_t *log) {
    // Keys 0 to 35 end up in 18 leaves of two and keys 36 to 39 in a nineteenth. The tree is
    // closed at the end, so that callers may open it anew or edit its file.
    bplustree_t *tree = nullptr;
    ASSERT_ZR_OK(files.open(&tree, log));
    for (uint64_t n = 0; n < 40; ++n)
        ASSERT_ZR_OK(insert(tree, n, log));
    ASSERT_ZR_OK(bplustree_close(tree, log, nullptr));
}

TEST(BplustreeFailure, AFullDiskInTheJournalOfAMergeOrASplitLosesNothing) {
    struct row {
        const char *what;
        bool merge;
    };
    for (const row r : {row{"a merging delete", true}, row{"a splitting insert", false}}) {
        SCOPED_TRACE(r.what);
        const uint64_t key = r.merge ? 10 : 40;
        tree_files files(S, K, 0);
        // Declared after the files, the layer is destroyed before the directory it is set on.
        ffs::layer fs(files.dir.path());
        captured_log log;
        build(files, log.log());
        bplustree_t *tree = nullptr;
        ASSERT_ZR_OK(files.open(&tree, log.log()));
        const model_t before = walk(tree, log.log());
        const size_t nodes = reachable_blocks(files.path);
        // The 1 picks the next write, which is the journal's. Nothing has been written in place by
        // then, so the file still holds the old tree and only the tree in memory has to be put
        // back.
        fs.inject({ffs::kind::write, 1, ENOSPC});
        zr_errstack_t *error =
            r.merge ? remove(tree, key, log.log()) : insert(tree, key, log.log());
        // Cleared before anything else is checked, since the same change is tried again below and
        // has to find room.
        fs.clear_faults();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(zr_errstack_get_code(error), BPLUSTREE_DISK_FULL);
        drop(error);
        EXPECT_TRUE(walk(tree, log.log()) == before) << "the failed change is undone";
        {
            // The same change once there is room does merge or split.
            ASSERT_ZR_OK(r.merge ? remove(tree, key, log.log()) : insert(tree, key, log.log()));
            // Read with the tree still open: the change is in the file once the call has returned.
            // Fewer nodes after the delete, or more after the insert, prove that the fault above
            // hit a real merge or split and not a change within one leaf.
            const size_t now = reachable_blocks(files.path);
            EXPECT_TRUE(r.merge ? now < nodes : now > nodes) << nodes << " " << now;
        }
        // This traffic takes and gives back blocks, so a block that the failed change had wrongly
        // freed or kept would be handed out and show up in the checks that follow.
        for (uint64_t n = 100; n < 140; ++n)
            ASSERT_ZR_OK(insert(tree, n, log.log()));
        // Many of these numbers are not in the tree: 45 to 75 never were, 10 is gone after the
        // merge, and 40 exists only after the split. Deleting them succeeds without effect. Both
        // rows arrive at 72 elements: 39 + 40 - 7 and 41 + 40 - 9.
        for (uint64_t n = 0; n < 80; n += 5)
            ASSERT_ZR_OK(remove(tree, n, log.log()));
        const model_t after = walk(tree, log.log());
        ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
        expect_no_block_both_reachable_and_free(files.path);
        ASSERT_ZR_OK(files.open(&tree, log.log()));
        uint64_t count = 0;
        ASSERT_ZR_OK(bplustree_verify(tree, log.log(), &count));
        EXPECT_TRUE(walk(tree, log.log()) == after);
        // Every free block handed out is no block of the tree.
        for (uint64_t n = 1000; n < 1100; ++n)
            ASSERT_ZR_OK(insert(tree, n, log.log()));
        ASSERT_ZR_OK(bplustree_verify(tree, log.log(), &count));
        // The 100 new keys are all above the old ones, so none replaces or joins an element: 72 +
        // 100 = 172.
        EXPECT_EQ(count, after.size() + 100);
        ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
        expect_no_block_both_reachable_and_free(files.path);
    }
}

// A deferred update reported success: a later change that fails does not take it away.
TEST(BplustreeFailure, ADeferredUpdateSurvivesAFailingChange) {
    tree_files files(256, 16, 8);
    ffs::layer fs(files.dir.path());
    captured_log log;
    bplustree_t *tree = nullptr;
    ASSERT_ZR_OK(files.open(&tree, log.log(), 10));
    std::string key = key_of(1, 16), u1(8, '1'), u2(8, '2');
    zr_block_t kb = block_of(key), ub = block_of(u1);
    uint32_t inserted = 0, serial = 0;
    ASSERT_ZR_OK(bplustree_insert(tree, &kb, &ub, 7, log.log(), &inserted, &serial));
    ub = block_of(u2);
    // The element is named by its serial 1, the first one a key gets; the last 1 asks for
    // deferral, so the new user data may still be in memory only when the insert below fails.
    ASSERT_ZR_OK(bplustree_update(tree, &kb, 1, &ub, 1, log.log())); // deferred
    fs.inject({ffs::kind::write, 1, ENOSPC});
    std::string other = key_of(2, 16);
    zr_block_t ob = block_of(other);
    // Undoing this insert must go back to the state after the update, not to the last state on
    // disk, which may still hold u1.
    zr_errstack_t *error = bplustree_insert(tree, &ob, &ub, 8, log.log(), &inserted, &serial);
    EXPECT_EQ(zr_errstack_get_code(error), BPLUSTREE_DISK_FULL);
    drop(error);
    fs.clear_faults();
    // The fault is cleared by now, so this flush can write the update that outlived the failure.
    // The reopen then reads it from disk and not from the tree's memory.
    ASSERT_ZR_OK(bplustree_flush(tree, log.log(), nullptr));
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
    ASSERT_ZR_OK(files.open(&tree, log.log()));
    model_t got = walk(tree, log.log());
    // One element: key 2 must not have come through, and key 1 must carry u2.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.begin()->second.user, u2);
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
}

// A commit that fails once its journal is durable: the tree closes its file, changes answer 203,
// and a reopen shows that commit.
TEST(BplustreeFailure, AFailureAfterTheJournalIsDurableClosesTheFile) {
    tree_files files(S, K, 0);
    ffs::layer fs(files.dir.path());
    captured_log log;
    bplustree_t *tree = nullptr;
    ASSERT_ZR_OK(files.open(&tree, log.log()));
    for (uint64_t n = 0; n < 10; ++n)
        ASSERT_ZR_OK(insert(tree, n, log.log()));
    // Write 1 is the journal and succeeds, so the change is already decided when write 2 fails.
    // That is the opposite of the merge and split test, where write 1 fails and the change is
    // undone.
    fs.inject({ffs::kind::write, 2, EIO}); // the first write in place
    zr_errstack_t *error = insert(tree, 50, log.log());
    ASSERT_NE(error, nullptr);
    drop(error);
    fs.clear_faults();
    // With the file closed, a new change is refused outright. Were it accepted, it would build on
    // blocks that may be half written.
    error = insert(tree, 51, log.log());
    EXPECT_EQ(zr_errstack_get_code(error), BPLUSTREE_CLOSED);
    drop(error);
    uint64_t size = 0;
    error = bplustree_flush(tree, log.log(), &size);
    EXPECT_EQ(zr_errstack_get_code(error), BPLUSTREE_WRITE_FAILED);
    drop(error);
    // The journal was left behind by the failed commit; opening the file again finds it and
    // finishes the writes in place.
    ASSERT_ZR_OK(bplustree_reopen(tree, files.path.c_str(), log.log()));
    EXPECT_TRUE(log.has("Applying journal.")) << log.text();
    uint64_t count = 0;
    ASSERT_ZR_OK(bplustree_verify(tree, log.log(), &count));
    // Ten keys plus key 50, whose insert reported an error and yet took effect; key 51 was refused
    // and is absent.
    EXPECT_EQ(count, 11u);
    ASSERT_ZR_OK(bplustree_close(tree, log.log(), nullptr));
}

} // namespace

namespace {

// Edits of a closed tree's block file: the header (its stash region resealed) or a node
// (resealed, so that the checks behind the digest are what refuse it).
struct damage_t {
    std::string path;
    std::string file;
    // The pointers lead into the copy held in the string, so edits stay in memory until save
    // writes them out.
    uint8_t *p() { return reinterpret_cast<uint8_t *>(file.data()); }
    uint8_t *header() { return p() + 108; }
    uint8_t *node(uint64_t b) { return p() + b * S; }
    // The count and size of the header blocks are read from the first 108 bytes, which the rows of
    // damage leave alone. The digest fills the last 16 bytes of the header and covers all from
    // byte 108 up to itself, so any edit of the tree's header needs this step to get past the
    // digest.
    void save() {
        // The stash header's digest (one header block of 104 bytes? no: H blocks) is resealed.
        const uint32_t H = zr_get_le32(p() + 8), B = zr_get_le32(p() + 4);
        sf_md5_buffer(p() + 108, H * B - 16 - 108, p() + H * B - 16);
        ffs::write_file(path + ".dat", file);
    }
    // A node's digest covers its first 88 bytes and sits in the last 16.
    void reseal(uint64_t b) { sf_md5_buffer(node(b), S - 16, node(b) + S - 16); }
    uint64_t root() { return zr_get_le64(header() + 8); }
    uint64_t child(uint64_t b, uint32_t i) {
        return zr_get_le64(node(b) + 24 + i * (K + 12) + K + 4);
    }
    // Only the parent is changed and resealed; the block it now names stays as it was. Arguments
    // that use the old child are worked out before the write.
    void set_child(uint64_t b, uint32_t i, uint64_t to) {
        zr_put_le64(node(b) + 24 + i * (K + 12) + K + 4, to);
        reseal(b);
    }
};

// Whatever is read: the open, the verification, the count and a full walk; answers the codes.
std::vector<uint32_t> read_everything(tree_files &files) {
    // A failed open gives one code; otherwise there are three, for verification, count and walk,
    // with 0 for success.
    std::vector<uint32_t> codes;
    captured_log log;
    bplustree_t *tree = nullptr;
    zr_errstack_t *error = files.open(&tree, log.log());
    if (error != nullptr) {
        codes.push_back(zr_errstack_get_code(error));
        drop(error);
        return codes;
    }
    uint64_t count = 0;
    for (int i = 0; i < 2; ++i) {
        error = i == 0 ? bplustree_verify(tree, log.log(), &count)
                       : bplustree_count(tree, log.log(), &count);
        codes.push_back(error == nullptr ? 0 : zr_errstack_get_code(error));
        drop(error);
    }
    bplustree_iterator_t *it = nullptr;
    error = bplustree_iterator_create(tree, BPLUSTREE_ITERATE_ALL, 0, nullptr, log.log(), &it);
    // The error is tested first, because a failed create may leave no iterator to ask. The limit
    // of 10000 steps ends the loop even if neighbours lead round in a circle.
    for (int steps = 0; error == nullptr && !bplustree_iterator_at_end(it) && steps < 10000;
         ++steps)
        error = bplustree_iterator_step(it, log.log());
    codes.push_back(error == nullptr ? 0 : zr_errstack_get_code(error));
    drop(error);
    if (it != nullptr)
        bplustree_iterator_destroy(it);
    bplustree_close_file(tree, log.log()); // nothing of the damage is written back
    drop(bplustree_close(tree, log.log(), nullptr));
    return codes;
}

TEST(BplustreeFailure, DamagedFilesAreRefusedWithoutAnAssertion) {
    struct row {
        const char *what;
        std::function<void(damage_t &)> damage;
        uint32_t code;
    };
    const row rows[] = {
        {"header byte 42", [](damage_t &d) { d.header()[42] = 1; }, 211},
        {"header I", [](damage_t &d) { zr_put_le32(d.header() + 28, 40); }, 211},
        {"header L", [](damage_t &d) { zr_put_le32(d.header() + 32, 3); }, 211},
        {"header K", [](damage_t &d) { d.header()[36] = 8; }, 211},
        {"header K below 4", [](damage_t &d) { d.header()[36] = 2; }, 211},
        {"header levels", [](damage_t &d) { zr_put_le32(d.header() + 24, 40); }, 211},
        {"header state word", [](damage_t &d) { zr_put_le32(d.header(), 0x12345678); }, 211},
        {"an old state word", [](damage_t &d) { zr_put_le32(d.header(), 0x24FA26CE); }, 213},
        {"a new state word", [](damage_t &d) { zr_put_le32(d.header(), 0xC715144D); }, 212},
        {"version 2 under the clean word", [](damage_t &d) { zr_put_le32(d.header() + 4, 2); },
         212},
        {"levels 2 with root 0",
         [](damage_t &d) {
             // Root 0 means an empty tree, which contradicts two levels.
             zr_put_le64(d.header() + 8, 0);
             zr_put_le32(d.header() + 24, 2);
         },
         211},
        {"root past the end", [](damage_t &d) { zr_put_le64(d.header() + 8, 5000); }, 211},
        {"root naming a leaf",
         [](damage_t &d) { zr_put_le64(d.header() + 8, d.child(d.child(d.root(), 0), 0)); }, 211},
        {"a node byte", [](damage_t &d) { d.node(d.root())[30] ^= 1; }, 211},
        {"a node's level",
         [](damage_t &d) {
             zr_put_le32(d.node(d.root()) + 16, 7);
             d.reseal(d.root());
         },
         211},
        {"a node's count 0",
         [](damage_t &d) {
             const uint64_t b = d.child(d.root(), 0);
             zr_put_le32(d.node(b) + 20, 0);
             d.reseal(b);
         },
         211},
        {"a node's count above L",
         [](damage_t &d) {
             const uint64_t b = d.child(d.child(d.root(), 0), 0);
             // One more than the four elements that fit. Reading a fifth would run into the digest
             // at the node's end.
             zr_put_le32(d.node(b) + 20, 5);
             d.reseal(b);
         },
         211},
        {"a leaf element's serial 0",
         [](damage_t &d) {
             const uint64_t b = d.child(d.child(d.root(), 0), 0);
             // Serials start at 1, and 0 is reserved for asking for a key's first element, so a
             // stored 0 is not possible in a sound file.
             zr_put_le32(d.node(b) + 24 + K, 0);
             d.reseal(b);
         },
         211},
        {"a leaf element stored twice",
         [](damage_t &d) {
             const uint64_t b = d.child(d.child(d.root(), 0), 0);
             // Bytes 24 to 39 are copied over bytes 40 to 55, so the first two elements have the
             // same key and the same serial, though their order must be strictly rising.
             memcpy(d.node(b) + 24 + (K + 12), d.node(b) + 24, K + 12);
             d.reseal(b);
         },
         211},
        {"a child naming a zeroed block", [](damage_t &d) { d.set_child(d.root(), 0, 60); }, 211},
        {"a child past the end", [](damage_t &d) { d.set_child(d.root(), 0, 9999); }, 211},
        {"a child of another level",
         [](damage_t &d) { d.set_child(d.root(), 0, d.child(d.child(d.root(), 0), 0)); }, 211},
        {"a child naming another node of its level",
         [](damage_t &d) {
             // Both the level and the digest of the named node are right here; what is wrong is
             // that one node is reached twice and its neighbour no more.
             const uint64_t internal = d.child(d.root(), 0);
             d.set_child(internal, 0, d.child(internal, 1));
         },
         211},
        {"a wrong left neighbour",
         [](damage_t &d) {
             const uint64_t leaf = d.child(d.child(d.root(), 0), 1);
             zr_put_le64(d.node(leaf), d.child(d.child(d.root(), 1), 1));
             d.reseal(leaf);
         },
         211},
        {"a cycle of right neighbours",
         [](damage_t &d) {
             const uint64_t first = d.child(d.child(d.root(), 0), 0);
             const uint64_t later = d.child(d.child(d.root(), 1), 1);
             // Bytes 8 to 15 of a node name its right neighbour; pointing a later node back to an
             // earlier one closes the circle.
             zr_put_le64(d.node(later) + 8, first);
             d.reseal(later);
         },
         211},
    };
    // Set up outside the loop, so that the count checked at the end covers every row.
    zr_test::assert_capture asserts;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        tree_files files(S, K, 0);
        captured_log log;
        {
            ffs::layer fs(files.dir.path());
            build(files, log.log());
        }
        damage_t d{files.path, ds_test::read_bytes(files.path + ".dat")};
        // The rows take two steps down from the root. With fewer than three levels the second step
        // would take a value for a block number.
        ASSERT_GE(zr_get_le32(d.node(d.root()) + 16), 3u) << "three levels";
        r.damage(d);
        d.save();
        std::vector<uint32_t> codes = read_everything(files);
        // One of the reads has to report the expected code. The others may succeed, as not each of
        // them need touch the damaged spot, but they may fail only with that code or with 211.
        EXPECT_NE(std::find(codes.begin(), codes.end(), r.code), codes.end())
            << ::testing::PrintToString(codes);
        for (uint32_t c : codes)
            EXPECT_TRUE(c == 0 || c == r.code || c == 211) << c;
    }
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}

// A free list damaged on disk that names a node in use: the split that inserting 40 makes is
// handed the root's block while the root is in memory: refused as corruption (the insert's
// failure, as every failed insert is coded), not an assertion.
TEST(BplustreeFailure, AFreeBlockThatIsANodeInUseIsCorruption) {
    zr_test::assert_capture asserts;
    tree_files files(S, K, 0);
    captured_log log;
    build(files, log.log());
    damage_t d{files.path, ds_test::read_bytes(files.path + ".dat")};
    // The offset of the free list is stored at byte 16 and counts from byte 108. The list begins
    // with its capacity and its count, and its entries of 8 bytes follow its header.
    uint8_t *list = d.p() + 108 + zr_get_le32(d.p() + 16);
    const uint32_t capacity = zr_get_le32(list), count = zr_get_le32(list + 4);
    // There must be a spare slot, or the added entry would be written past the end of the list.
    ASSERT_LT(count, capacity);
    zr_put_le64(list + ZR_FREE_LIST_HEADER_BYTES + 8 * count, d.root());
    zr_put_le32(list + 4, count + 1);
    d.save();

    bplustree_t *tree = nullptr;
    ASSERT_ZR_OK(files.open(&tree, log.log()));
    // The leaf with 36 to 39 is full, so key 40 needs a new block and gets the entry just added.
    // The descent to that leaf has already loaded the root, which is how the clash is noticed.
    zr_errstack_t *error = insert(tree, 40, log.log());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_code(error), BPLUSTREE_WRITE_FAILED);
    // The code alone says only that the insert failed, so the cause is looked for in the text of
    // the stack.
    const std::string text = zr_errstack_get_text(error, 3);
    EXPECT_NE(text.find("is a node in use."), std::string::npos) << text;
    drop(error);
    // The file is closed first, so that closing the tree writes nothing more to it.
    bplustree_close_file(tree, log.log());
    drop(bplustree_close(tree, log.log(), nullptr));
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}

} // namespace
