// Disk stashes: the header region and the journal byte for byte, the edge cases of the file, the
// journal and the free blocks, and what a stash refuses to take from damaged files.
#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/testsupport.h"
#include "tests/utility/storage/disk_stash_test_support.h"

#include <cstring>
#include <functional>

namespace {

using namespace ds_test;
namespace ffs = korvane_test::fault_fs;

// With these two values one block holds the whole header region. Before the free entries come 108
// bytes, the 84 of the user header and 24 of list fields, and a 16-byte digest ends the block, so
// the main list takes (4096 - 232) / 8 = 483 entries. The 483, 494 and 242 in the tests below
// follow from this.
constexpr uint32_t B = 4096, U = 84;

// A stash in a temporary directory of its own. dir is declared before name because name's
// initializer calls dir.file, and members are initialized in the order they are declared.
struct stash_dir {
    korvane_test::TempDir dir;
    std::string name = dir.file("s");
    void create(uint32_t block = B, uint32_t user = U, uint32_t free_list = 10,
                uint64_t blocks = 10) {
        std::vector<uint8_t> h = user_header(user, 0);
        zr_block_t header{h.empty() ? nullptr : h.data(), user};
        uint64_t size = 0;
        ASSERT_ZR_OK(
            zr_disk_stash_create(name.c_str(), &header, block, free_list, blocks, nullptr, &size));
        // The size reported is that of the header region alone, since the data blocks are not
        // written at creation.
        EXPECT_EQ(size, uint64_t{block} * zr_disk_stash_header_blocks(user, free_list, block));
    }
    std::string block_file() const { return name + ".dat"; }
    std::string journal_file() const { return name + "_journal.dat"; }
};

// The header region of a new stash (B 4096, U 84, F 10, c 10), built here from the layout.
std::string expected_header(uint64_t block_count, const std::vector<uint64_t> &entries,
                            uint64_t counter) {
    // Starts from zeros, so the fields not set below are expected to be zero: the magic at 12, the
    // list's overflow index at list + 8, the count recorded at list + 20 and every unused entry.
    std::vector<uint8_t> h(B, 0);
    zr_put_le32(&h[0], 2);
    zr_put_le32(&h[4], B);
    zr_put_le32(&h[8], 1);
    zr_put_le32(&h[16], U);
    zr_put_le64(&h[20], block_count);
    // The first digest covers bytes 0 to 91 and sits right behind them, at 92 to 107. The user
    // header follows at 108.
    sf_md5_buffer(h.data(), 92, &h[92]);
    std::vector<uint8_t> user = user_header(U, counter);
    std::copy(user.begin(), user.end(), h.begin() + 108);
    uint8_t *list = &h[108 + U];
    zr_put_le32(list, 483);
    zr_put_le32(list + 4, static_cast<uint32_t>(entries.size()));
    // The entries keep the order given, which matters because blocks are handed out from the end
    // of the list.
    for (size_t i = 0; i < entries.size(); ++i)
        zr_put_le64(list + 24 + 8 * i, entries[i]);
    // The second digest covers the user header and the free list, bytes 108 to 4079, and fills the
    // last 16 bytes. It has to come after every write to that range.
    sf_md5_buffer(&h[108], B - 16 - 108, &h[B - 16]);
    return std::string(h.begin(), h.end());
}

// Follows one stash from create through a commit to a reopen, and compares both files with bytes
// built here rather than read back through the stash, so a change to the layout fails here even if
// reader and writer still agree.
TEST(ZrDiskStash, HeaderRegionAndJournalGolden) {
    stash_dir s;
    s.create();
    std::string file = read_bytes(s.block_file());
    ASSERT_EQ(file.size(), size_t{B}); // only the header block is written
    // Block count 11 is one header block and ten data blocks. The free blocks are listed from high
    // to low.
    EXPECT_TRUE(file == expected_header(11, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 0));
    EXPECT_EQ(read_bytes(s.journal_file()).size(), 0u);

    captured_log log;
    opened_t o;
    ASSERT_ZR_OK(open_stash(s.name, o, log.log()));
    // existed tells whether the journal file was there before the open, not the block file. This
    // is the first open after the create, so it is 0; the reopen below gets 1.
    EXPECT_EQ(o.existed, 0u);
    EXPECT_EQ(counter_of(o.header), 0u);
    EXPECT_EQ(o.journal_header, nullptr);
    uint64_t index[3];
    for (uint64_t &i : index)
        ASSERT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &i));
    // The list ends in 3, 2, 1, and allocation takes its last entry, so the three calls give 1, 2
    // and 3 and leave 10 down to 4.
    EXPECT_EQ(index[0], 1u);
    EXPECT_EQ(index[2], 3u);
    std::map<uint64_t, std::vector<uint8_t>> blocks;
    for (uint64_t i : index)
        blocks[i] = block_content(B, i, 1);
    ASSERT_ZR_OK(commit(o.stash, 1, blocks));
    // One block of header image, one of preamble and three slots: 5 x 4096 = 20480.
    EXPECT_EQ(zr_disk_stash_get_journal_cache_size(o.stash), 20480u);

    // The journal: header image, preamble (S 4096, D 8192), three user slots (L 20480).
    std::string expected = expected_header(11, {10, 9, 8, 7, 6, 5, 4}, 1);
    std::vector<uint8_t> j(20480, 0);
    std::copy(expected.begin(), expected.end(), j.begin());
    // The preamble has two halves with a digest each. The first half's fields start at p and its
    // digest is at p + 60; the second half's digest is at p + 76 and its fields start at p + 92.
    // The number at p + 92 repeats the one at p, which ties the halves to the same commit.
    uint8_t *p = &j[4096];
    zr_put_le64(p, 1);
    zr_put_le64(p + 8, 11);
    zr_put_le64(p + 16, 11);
    zr_put_le32(p + 24, 20480);
    zr_put_le64(p + 92, 1);
    zr_put_le32(p + 104, 3);
    for (int i = 0; i < 3; ++i) {
        // Slot i holds the block whose index is the i-th in the table at p + 108. The slots start
        // at D = 8192 and are packed in table order, whatever the blocks' places in the block
        // file.
        zr_put_le64(p + 108 + 8 * i, index[i]);
        std::copy(blocks[index[i]].begin(), blocks[index[i]].end(), j.begin() + 8192 + i * B);
    }
    // The first digest runs from the start of the header image to p + 59, the second from p + 92
    // to the end of the last slot. Neither covers the 32 bytes that hold the two digests, so the
    // two can be computed in either order once all the fields are set.
    sf_md5_buffer(j.data(), 4096 + 60, p + 60);
    sf_md5_buffer(p + 92, 20480 - 4096 - 92, p + 76);
    EXPECT_TRUE(read_bytes(s.journal_file()) == std::string(j.begin(), j.end()));
    // In place: the user blocks, then the header region with the new user header.
    file = read_bytes(s.block_file());
    // The file now ends after block 3. Blocks 4 to 10 are counted and listed free but still lie
    // past its end.
    ASSERT_EQ(file.size(), 4u * B);
    // The header region written in place is the same image the journal carries, byte for byte.
    EXPECT_TRUE(file.substr(0, B) == expected);
    EXPECT_TRUE(file.substr(2 * B, B) == std::string(blocks[2].begin(), blocks[2].end()));
    close_stash(o);

    // Reopened: the journal's header equals the block file's.
    ASSERT_ZR_OK(open_stash(s.name, o, log.log()));
    EXPECT_EQ(o.existed, 1u);
    EXPECT_EQ(counter_of(o.header), 1u);
    // Both headers carry counter 1, so the last commit reached the block file whole and there is
    // nothing to apply.
    EXPECT_EQ(counter_of(o.journal_header), 1u);
    EXPECT_EQ(read_block(o.stash, 3), blocks[3]);
    close_stash(o);
}

// Sizes, and the misuse that stops a create.
TEST(ZrDiskStash, CreateSizes) {
    // The fixed part is 84 + 148 = 232 bytes, plus 8 for each entry. Ten entries make 312 bytes,
    // one block of 4096; 200 entries make 1832, four blocks of 512.
    EXPECT_EQ(zr_disk_stash_header_blocks(84, 10, 4096), 1u);
    EXPECT_EQ(zr_disk_stash_header_blocks(84, 200, 512), 4u);
    EXPECT_EQ(zr_disk_stash_journal_length(4096, 1, 0, 0), 8192u);
    EXPECT_EQ(zr_disk_stash_journal_length(4096, 1, 0, 3), 20480u);
    // The last two arguments are added up: 20 + 31 = 51 slots. Their index table ends at 108 + 8 x
    // 51 = 516, just past one block of 512, so the preamble takes two blocks and the slots start
    // at 512 + 1024 = 1536.
    EXPECT_EQ(zr_disk_stash_journal_length(512, 1, 20, 31), 1536u + 51 * 512); // D = 1536

    stash_dir s;
    s.create(512, 84, 200, 1000);
    opened_t o;
    captured_log log;
    ASSERT_ZR_OK(open_stash(s.name, o, log.log()));
    EXPECT_EQ(zr_disk_stash_get_header_block_count(o.stash), 4u);
    // Initial blocks are capped at the main list's capacity: (4 x 512 - 84 - 148) / 8 = 227.
    EXPECT_EQ(zr_disk_stash_get_block_count(o.stash), 4u + 227);
    close_stash(o);

    // Captures the assertions, so the test can go on after each refused create and compare the
    // message. It is cleared in between so that the second message stands alone.
    zr_test::assert_capture asserts;
    uint64_t size = 9;
    zr_block_t none{nullptr, 0};
    drop(zr_disk_stash_create(s.dir.file("t").c_str(), &none, 71, 10, 1, nullptr, &size));
    EXPECT_EQ(asserts.message(), "Block size too small.");
    asserts.clear();
    drop(zr_disk_stash_create(s.dir.file("t").c_str(), &none, 4096, 3, 1, nullptr, &size));
    EXPECT_EQ(asserts.message(), "Free list size too small.");
    // size was 9 before the calls, so the 0 shows that a refused create does not leave the
    // caller's old value in place.
    EXPECT_EQ(size, 0u);
}

// Opening damaged or odd block files, and the journal's part in it.
TEST(ZrDiskStash, OpeningBlockFiles) {
    // One way of damaging a closed stash and what the next open must give. allow is handed to
    // open_stash and lets it fall back on the journal; used_journal is what the open must report
    // about having done so.
    struct row {
        const char *what;
        std::function<void(stash_dir &)> damage;
        uint32_t allow;
        const char *error; // nullptr: opens
        const char *log_line;
        uint32_t used_journal;
        uint64_t file_blocks; // after the open (0: not checked)
    };
    // Leaves a closed stash whose block file and journal both hold counter 5 and block 1 in
    // version 5. The rows that recover from the journal are checked against these values.
    auto committed = [](stash_dir &s) {
        opened_t o;
        captured_log log;
        ASSERT_ZR_OK(open_stash(s.name, o, log.log()));
        uint64_t i = 0;
        ASSERT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &i));
        ASSERT_ZR_OK(commit(o.stash, 5, {{i, block_content(B, i, 5)}}));
        close_stash(o);
    };
    // The lengths sit next to limits: 107 bytes is one short of the primary header with its
    // digest, 13 blocks is two more than the 11 counted, and 2 x B + 100 leaves a part of block 2
    // that the open must cut off.
    const row rows[] = {
        {"short", [](stash_dir &s) { ffs::set_length(s.block_file(), 107); }, 0,
         "Disk stash corrupt, too small.", nullptr, 0, 0},
        {"magic under a matching digest",
         [](stash_dir &s) {
             std::string f = read_bytes(s.block_file());
             f[12] = 1;
             // Seals the header again over the changed byte. Without this the open would stop at
             // the digest and not reach the check of the magic.
             sf_md5_buffer(f.data(), 92, reinterpret_cast<uint8_t *>(&f[92]));
             ffs::write_file(s.block_file(), f);
         },
         0, "Disk stash primary header contains invalid magic number.", nullptr, 0, 0},
        {"a byte of the user header", [](stash_dir &s) { ffs::flip_byte(s.block_file(), 150); }, 0,
         "Disk stash extended header corrupt.", nullptr, 0, 0},
        {"longer than its block count",
         [](stash_dir &s) { ffs::set_length(s.block_file(), 13 * B); }, 0, nullptr,
         "Ignoring excess trailing bytes in test stash.", 0, 11},
        {"a partial last block", [](stash_dir &s) { ffs::set_length(s.block_file(), 2 * B + 100); },
         0, nullptr, "Ignoring excess trailing bytes in test stash.", 0, 2},
        // Blocks past the file's end were never written, so each must be listed free: a count
        // beyond what the lists could hold is damage, and its blocks would be zeros written.
        {"a block count past what its lists could hold",
         [](stash_dir &s) {
             std::string f = read_bytes(s.block_file());
             // 2^40 blocks in a file whose lists name ten. The digest is made to match again, so
             // only the comparison of the count with the lists can refuse it.
             zr_put_le64(reinterpret_cast<uint8_t *>(&f[20]), uint64_t{1} << 40);
             sf_md5_buffer(f.data(), 92, reinterpret_cast<uint8_t *>(&f[92]));
             ffs::write_file(s.block_file(), f);
         },
         0, "Disk stash header size mismatch.", nullptr, 0, 0},
        {"every listed block past its end", [](stash_dir &s) { s.create(B, U, 10, 100000); }, 0,
         nullptr, nullptr, 0, 0},
        {"a corrupt header without the journal",
         [&](stash_dir &s) {
             committed(s);
             // Byte 30 lies in the 92 bytes under the first digest, so the block file can't be
             // opened by itself. Here the journal is good but the row passes allow 0, so the open
             // must fail all the same.
             ffs::flip_byte(s.block_file(), 30);
         },
         0, "Disk stash primary header corrupt.\nUnable to open disk stash", nullptr, 0, 0},
        {"a corrupt header with the journal",
         [&](stash_dir &s) {
             committed(s);
             // The same damage as in the row before, now with allow 1: the journal's header image
             // stands in for the corrupt header and its slot brings back block 1.
             ffs::flip_byte(s.block_file(), 30);
         },
         1, nullptr, "test stash journal applied.", 1, 0},
        {"a corrupt header and an empty journal",
         [](stash_dir &s) { ffs::flip_byte(s.block_file(), 30); }, 1,
         "Disk stash primary header corrupt.", nullptr, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        stash_dir s;
        s.create();
        r.damage(s);
        captured_log log;
        opened_t o;
        zr_errstack_t *error = open_stash(s.name, o, log.log(), r.allow);
        if (r.error != nullptr) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(zr_errstack_get_code(error), ZR_DISK_STASH_CORRUPT);
            // Only the start of the error text is compared, as an open can add further lines
            // behind the reason.
            EXPECT_EQ(text_of(error).rfind(r.error, 0), 0u) << text_of(error);
            // A failed open leaves no stash and no header behind, so there is nothing to close on
            // this path.
            EXPECT_EQ(o.stash, nullptr);
            EXPECT_EQ(o.header, nullptr);
            drop(error);
            continue;
        }
        ASSERT_ZR_OK(error);
        if (r.log_line != nullptr) {
            EXPECT_TRUE(log.has(r.log_line)) << log.text();
        }
        EXPECT_EQ(o.used, r.used_journal);
        if (r.used_journal != 0) {
            // The values come from the committed helper. They show that the header read back is
            // the journal's and that block 1 is readable after the apply.
            EXPECT_EQ(counter_of(o.header), 5u);
            EXPECT_EQ(read_block(o.stash, 1), block_content(B, 1, 5));
        }
        close_stash(o);
        if (r.file_blocks != 0) {
            // The size on disk shows that the excess bytes were really cut off and not just left
            // out of account.
            EXPECT_EQ(read_bytes(s.block_file()).size(), r.file_blocks * B);
        }
    }
}

// The journal's edge cases: limits, lengths and a second half from another commit.
TEST(ZrDiskStash, ReadingJournals) {
    // One journal beside an intact block file. Each row changes only the journal, so the open
    // itself must succeed and the outcome shows in the journal header and the log.
    struct row {
        const char *what;
        std::function<void(stash_dir &)> damage;
        const char *journal_error; // the Debug line's error; nullptr: read
    };
    // Two commits of one block each, so both journals are 3 x B long and the second lies exactly
    // over the first. first receives the journal as it was in between, for the row that joins the
    // two.
    auto two_commits = [](stash_dir &s, std::string *first) {
        opened_t o;
        captured_log log;
        ASSERT_ZR_OK(open_stash(s.name, o, log.log()));
        ASSERT_ZR_OK(commit(o.stash, 1, {{1, block_content(B, 1, 1)}}));
        if (first != nullptr)
            *first = read_bytes(s.journal_file());
        ASSERT_ZR_OK(commit(o.stash, 2, {{2, block_content(B, 2, 2)}}));
        close_stash(o);
    };
    const row rows[] = {
        {"8191 bytes", [](stash_dir &s) { ffs::set_length(s.journal_file(), 8191); },
         "Disk stash journal too small."},
        {"past the limit",
         [&](stash_dir &s) {
             two_commits(s, nullptr);
             // One byte over the limit of 104857600. The commits in it are good, so the length is
             // the only thing to refuse.
             ffs::set_length(s.journal_file(), 104857601);
         },
         "Disk stash journal too big."},
        {"at the limit",
         [&](stash_dir &s) {
             two_commits(s, nullptr);
             // The file may be longer than the journal in it. The length in the preamble decides
             // how much counts, and the cache size checked below stays at 3 x B.
             ffs::set_length(s.journal_file(), 104857600);
         },
         nullptr},
        {"a second half from another commit",
         [&](stash_dir &s) {
             std::string first;
             two_commits(s, &first);
             std::string second = read_bytes(s.journal_file());
             // Cuts at B + 76, right behind the first half's digest. Each half then matches its
             // own digest, and only the two numbers, 1 in the first half and 2 in the second, show
             // that they belong to different commits.
             ffs::write_file(s.journal_file(), first.substr(0, B + 76) + second.substr(B + 76));
         },
         "Disk stash journal incomplete, ID mismatch."},
        {"cut inside its slots",
         [&](stash_dir &s) {
             two_commits(s, nullptr);
             // The one slot starts at 2 x B = 8192, so ten bytes of it remain while the preamble
             // still gives the full length.
             ffs::set_length(s.journal_file(), 2 * B + 10);
         },
         "Disk stash journal incomplete."},
        {"a flipped slot byte",
         [&](stash_dir &s) {
             two_commits(s, nullptr);
             ffs::flip_byte(s.journal_file(), 2 * B + 5);
         },
         "Disk stash journal corrupt."},
        {"a flipped sequence number",
         [&](stash_dir &s) {
             two_commits(s, nullptr);
             // B + 92 is the first byte under the second digest, so the flip is reported as
             // corruption and not as an ID mismatch.
             ffs::flip_byte(s.journal_file(), B + 92);
         },
         "Disk stash journal corrupt."},
        {"a block count past what the block file's lists could hold",
         [&](stash_dir &s) {
             two_commits(s, nullptr);
             std::string f = read_bytes(s.journal_file());
             const uint32_t S = B * zr_disk_stash_header_blocks(U, 10, B);
             auto *bytes = reinterpret_cast<uint8_t *>(f.data());
             // The block count stands in two places, in the header image at 20 and in the preamble
             // at 16. Both are set alike, so that the refusal comes from the size of the count and
             // not from a difference between them.
             zr_put_le64(bytes + 20, uint64_t{1} << 40);
             zr_put_le64(bytes + S + 16, uint64_t{1} << 40);
             // The order matters: this digest is itself part of the header image, which the
             // preamble's first digest covers, so it has to be in place before the next line. The
             // second half is unchanged and keeps its digest.
             sf_md5_buffer(bytes, 92, bytes + 92);
             sf_md5_buffer(bytes, S + 60, bytes + S + 60);
             ffs::write_file(s.journal_file(), f);
         },
         "Disk stash journal corrupt."},
        {"a flipped header image byte",
         [&](stash_dir &s) {
             two_commits(s, nullptr);
             // Byte 200 is in the image's free list, under the header's second digest as well as
             // the preamble's first. The text expected is the one for the header image.
             ffs::flip_byte(s.journal_file(), 200);
         },
         "Disk stash journal extended header corrupt."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        stash_dir s;
        s.create();
        // Puts an empty journal file in place, so that existed is 1 in every row, also in those
        // that do not commit first.
        ffs::write_file(s.journal_file(), "");
        r.damage(s);
        captured_log log;
        opened_t o;
        ASSERT_ZR_OK(open_stash(s.name, o, log.log()));
        EXPECT_EQ(o.existed, 1u);
        if (r.journal_error == nullptr) {
            EXPECT_EQ(counter_of(o.journal_header), 2u);
            EXPECT_EQ(zr_disk_stash_get_journal_cache_size(o.stash), 3u * B);
        } else {
            EXPECT_EQ(o.journal_header, nullptr);
            EXPECT_TRUE(log.has(std::string("test stash journal error: ") + r.journal_error))
                << log.text();
            // A journal that could not be read stays unusable for the life of the stash: applying
            // it returns an error instead of writing parts of it.
            zr_errstack_t *error = zr_disk_stash_apply_journal(o.stash, nullptr, log.log());
            EXPECT_EQ(zr_errstack_get_code(error), ZR_DISK_STASH_CORRUPT);
            drop(error);
        }
        close_stash(o);
    }
}

// Commits and journals: a commit of no blocks rewrites only the header region; a shorter commit
// reads back to its own length; an applied journal grows the block count and writes its slots
// and the header region; a commit past the journal limit writes nothing.
TEST(ZrDiskStash, CommitsAndApplyingJournals) {
    stash_dir s;
    // Two data blocks behind one header block, a count of 3. The open below has free target 0 and
    // growth 5, so the third allocation finds the list empty and brings the count to 3 + 5 = 8.
    s.create(B, U, 10, 2);
    captured_log log;
    opened_t o;
    ASSERT_ZR_OK(open_stash(s.name, o, log.log(), 1, 0, 5));
    uint64_t i = 0;
    for (int n = 0; n < 4; ++n)
        ASSERT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &i)); // grows by 5 at the third
    EXPECT_EQ(zr_disk_stash_get_block_count(o.stash), 8u);
    ASSERT_ZR_OK(commit(o.stash, 1, {{1, block_content(B, 1, 1)}, {4, block_content(B, 4, 1)}}));
    {
        // Counts the calls from here on. The scope keeps the layer to this one commit.
        ffs::layer fs(s.dir.path());
        ASSERT_ZR_OK(commit(o.stash, 2, {}));
        EXPECT_EQ(fs.calls(ffs::kind::write), 2u); // the journal, the header region
    }
    // The first commit's journal was 2 + 2 = 4 blocks long, the empty one needs 2. The two stale
    // blocks behind it stay and are ignored by the next open, which reports a cache size of 2 x B.
    EXPECT_EQ(read_bytes(s.journal_file()).size(), 4u * B); // never shortened
    // Past the limit: refused before anything is written.
    const std::string journal = read_bytes(s.journal_file());
    // 25600 slots of 4096 bytes are 104857600 bytes, the whole limit, so the header image and the
    // preamble alone take it over.
    zr_errstack_t *error = zr_disk_stash_prepare_journal(o.stash, 25600);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_code(error), ZR_DISK_STASH_WRITE_FAILED);
    EXPECT_NE(text_of(error).find("over the limit of 104857600 bytes"), std::string::npos);
    drop(error);
    EXPECT_TRUE(read_bytes(s.journal_file()) == journal);
    close_stash(o);

    ASSERT_ZR_OK(open_stash(s.name, o, log.log()));
    EXPECT_EQ(counter_of(o.journal_header), 2u);
    EXPECT_EQ(zr_disk_stash_get_journal_cache_size(o.stash), 2u * B);
    close_stash(o);

    // A journal whose commit the block file never saw: the block file as it was before, the
    // journal of a commit that grew the stash.
    const std::string before = read_bytes(s.block_file());
    ASSERT_ZR_OK(open_stash(s.name, o, log.log(), 1, 0, 5));
    uint64_t reused = 0; // free in the block file's list, live in the journal's
    ASSERT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &reused));
    for (int n = 0; n < 5; ++n)
        ASSERT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &i));
    // Blocks 5, 6 and 7 were free, so six allocations use them up and grow the stash once, 8 + 5 =
    // 13. i ends up at 8 or above, a block the old block file does not count.
    EXPECT_EQ(zr_disk_stash_get_block_count(o.stash), 13u);
    ASSERT_ZR_OK(
        commit(o.stash, 3, {{i, block_content(B, i, 3)}, {reused, block_content(B, reused, 3)}}));
    close_stash(o);
    // Has to wait until the stash is closed; the open below then meets an old block file beside a
    // newer journal.
    ffs::write_file(s.block_file(), before);
    ASSERT_ZR_OK(open_stash(s.name, o, log.log()));
    // The open alone changes nothing: the count is still the block file's 8 while the journal's
    // header already shows commit 3. It is up to the caller to apply it.
    EXPECT_EQ(zr_disk_stash_get_block_count(o.stash), 8u);
    EXPECT_EQ(counter_of(o.journal_header), 3u);
    ASSERT_ZR_OK(zr_disk_stash_apply_journal(o.stash, nullptr, log.log()));
    // In place: both user blocks and the header region with the journal's user header.
    const std::string applied = read_bytes(s.block_file());
    const std::vector<uint8_t> want = block_content(B, reused, 3);
    EXPECT_TRUE(applied.substr(reused * B, B) == std::string(want.begin(), want.end()));
    EXPECT_EQ(read_on_disk(s.name).block_count, 13u);
    EXPECT_EQ(zr_get_le64(reinterpret_cast<const uint8_t *>(read_on_disk(s.name).user.data())), 3u);
    // Applying also brings the open stash up to date, so the caller can read and allocate without
    // opening it again.
    EXPECT_EQ(zr_disk_stash_get_block_count(o.stash), 13u);
    EXPECT_EQ(read_block(o.stash, i), block_content(B, i, 3));
    // The journal's free list: nothing it made live is handed out again.
    for (int n = 0; n < 20; ++n) {
        uint64_t next = 0;
        ASSERT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &next));
        // Ten of the twelve data blocks were allocated before commit 3, so the journal's list has
        // only two left. Twenty allocations use these up and go on into new growth. A stash still
        // working from the block file's old list would hand out reused here.
        EXPECT_TRUE(next != 1 && next != 2 && next != 4 && next != i && next != reused) << next;
    }
    close_stash(o);
}

// Free blocks of a stash of B 4096 and U 84 (a main list of 483), growth 483.
TEST(ZrDiskStash, FreeBlocks) {
    stash_dir s;
    s.create();
    captured_log log;
    opened_t o;
    ASSERT_ZR_OK(open_stash(s.name, o, log.log()));
    uint64_t i = 0;
    for (uint64_t want = 1; want <= 11; ++want) {
        ASSERT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &i));
        EXPECT_EQ(i, want);
    }
    // Blocks 1 to 10 come from the first list; the eleventh call grows the stash by 483, from 11
    // to 494. The highest index is then 493.
    EXPECT_EQ(zr_disk_stash_get_block_count(o.stash), 494u);
    EXPECT_EQ(zr_free_list_get_max(o.stash->free_list), 493u);
    // Take every free block, then free 483 of them: the main list is full.
    std::vector<uint64_t> held;
    // 482 blocks are still free. With the eleven added below, held has 493 blocks, enough to fill
    // the main list and free one more.
    while (zr_free_list_get_count(o.stash->free_list) > 0) {
        ASSERT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &i));
        held.push_back(i);
    }
    for (uint64_t b = 1; b <= 11; ++b)
        held.push_back(b);
    for (int n = 0; n < 483; ++n)
        ASSERT_ZR_OK(zr_disk_stash_free_block(o.stash, held[n]));
    ASSERT_TRUE(zr_free_list_is_full(o.stash->free_list));
    // Read before the next free, because that call takes this last entry off the list and makes
    // the block the home of a new overflow list.
    const uint64_t top = o.stash->free_list->entries[482];
    ASSERT_ZR_OK(zr_disk_stash_free_block(o.stash, held[483]));
    EXPECT_EQ(zr_free_list_get_overflow_index(o.stash->free_list), top);
    // The full list of 483 gives up its last entry to hold the overflow list, and the other 482
    // are split, 241 to each side. The block being freed then joins the main list: 241 + 1 = 242.
    EXPECT_EQ(zr_free_list_get_count(o.stash->free_list), 242u);
    zr_disk_stash_overflow_t *first = first_overflow(o.stash);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->block, top);
    // The new list exists only in memory so far; the mark makes the next commit write it to its
    // block.
    EXPECT_EQ(first->modified, 1u);
    EXPECT_EQ(zr_free_list_get_count(first->list), 241u);
    // An overflow block has no user header: (4096 - 24 - 16) / 8 = 507 entries.
    EXPECT_EQ(zr_free_list_get_capacity(first->list), 507u);
    ASSERT_ZR_OK(commit(o.stash, 1, {}));
    close_stash(o);

    // Reopened with free target 0 the chain is read one list deep; emptying the main list
    // absorbs the overflow list, whose own block is handed out first.
    ASSERT_ZR_OK(open_stash(s.name, o, log.log(), 1, 0));
    first = first_overflow(o.stash);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(zr_free_list_get_count(first->list), 241u);
    for (int n = 0; n < 242; ++n)
        ASSERT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &i));
    ASSERT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &i));
    // With the main list empty, the 241 entries of the overflow list move into it. Its block then
    // no longer holds a list and becomes free itself, so the index goes back to 0 and the chain is
    // empty.
    EXPECT_EQ(i, top);
    EXPECT_EQ(zr_free_list_get_overflow_index(o.stash->free_list), 0u);
    EXPECT_EQ(first_overflow(o.stash), nullptr);

    zr_test::assert_capture asserts;
    // Block 0 belongs to the header region. Freeing it is a misuse by the caller and so meets an
    // assertion, unlike damage read from a file, which comes back as an error.
    drop(zr_disk_stash_free_block(o.stash, 0));
    EXPECT_EQ(asserts.message(), "Disk stash, attempt to make header block free.");
    close_stash(o);
}

} // namespace

namespace {

// A stash of B 512 (a main list of 35, overflow lists of 59) whose free blocks fill the main list
// and a chain of three overflow lists, committed and closed.
struct chained_t {
    stash_dir s;
    on_disk_t disk;
    // Uses EXPECT and not ASSERT, because a fatal googletest assertion returns from its function
    // with a value, which a constructor does not allow.
    chained_t() {
        s.create(512, U, 10, 0);
        captured_log log;
        opened_t o;
        // The stash starts with no data block and grows by 40 at a time. Freeing all 200 blocks
        // again is far more than the 35 entries of the main list, which forces the chain.
        EXPECT_ZR_OK(open_stash(s.name, o, log.log(), 1, 1000, 40));
        std::vector<uint64_t> held(200);
        for (uint64_t &i : held)
            EXPECT_ZR_OK(zr_disk_stash_allocate_block(o.stash, &i));
        for (uint64_t i : held)
            EXPECT_ZR_OK(zr_disk_stash_free_block(o.stash, i));
        EXPECT_ZR_OK(commit(o.stash, 1, {}));
        close_stash(o);
        // Taken while the files are still good, so that the rows can pick their blocks by their
        // place in the chain and in the free lists.
        disk = read_on_disk(s.name);
        EXPECT_GE(disk.chain.size(), 3u);
    }
    // Edits the header's free list (at 108 + U) and seals the header again.
    void edit_main(const std::function<void(uint8_t *)> &edit) {
        std::string f = read_bytes(s.block_file());
        auto *p = reinterpret_cast<uint8_t *>(f.data());
        edit(p + 108 + U);
        // With a block of 512 the header region is 232 + 80 = 312 bytes, still one block, so the
        // digest covers 108 to 495 and lies at 496. Sealing again lets the edit get past the
        // digest to the check the row is about.
        sf_md5_buffer(p + 108, 512 - 16 - 108, p + 512 - 16);
        ffs::write_file(s.block_file(), f);
    }
    // An overflow block starts with its list and has no header before it, so edit gets the block's
    // first byte and the digest covers everything up to the last 16 bytes.
    void edit_overflow(uint64_t block, const std::function<void(uint8_t *)> &edit) {
        std::string f = read_bytes(s.block_file());
        auto *p = reinterpret_cast<uint8_t *>(f.data()) + block * 512;
        edit(p);
        sf_md5_buffer(p, 512 - 16, p + 512 - 16);
        ffs::write_file(s.block_file(), f);
    }
};

// Damaged block files: each refused with 601 and its reason, never an assertion.
TEST(ZrDiskStash, DamagedFilesAreRefused) {
    struct row {
        const char *what;
        std::function<void(chained_t &)> damage;
        const char *text;
    };
    // The first five rows flip a byte and leave the digest wrong. The others edit a list and seal
    // it again, so the digest matches and the contents must be refused by a check of their own.
    const row rows[] = {
        {"primary header", [](chained_t &c) { ffs::flip_byte(c.s.block_file(), 22); },
         "Disk stash primary header corrupt."},
        {"magic", [](chained_t &c) { ffs::flip_byte(c.s.block_file(), 13); },
         "Disk stash primary header corrupt."},
        {"user header", [](chained_t &c) { ffs::flip_byte(c.s.block_file(), 120); },
         "Disk stash extended header corrupt."},
        {"free-list region", [](chained_t &c) { ffs::flip_byte(c.s.block_file(), 108 + U + 30); },
         "Disk stash extended header corrupt."},
        {"an overflow block",
         [](chained_t &c) { ffs::flip_byte(c.s.block_file(), c.disk.chain[1] * 512 + 40); },
         "Disk stash free list overflow corrupt."},
        {"count above capacity",
         [](chained_t &c) { c.edit_main([](uint8_t *l) { zr_put_le32(l + 4, 36); }); },
         "Free list creation failed, length error."},
        {"an entry twice",
         [](chained_t &c) { c.edit_main([](uint8_t *l) { memcpy(l + 24 + 8, l + 24, 8); }); },
         "Free list contains an entry twice."},
        {"an entry past the block count",
         [](chained_t &c) {
             // The block count is the smallest index that is too high, as indices run from 0 to
             // the count less one.
             c.edit_main([&](uint8_t *l) { zr_put_le64(l + 24, c.disk.block_count); });
         },
         "Free list contains entry too high."},
        {"an overflow index at the block count",
         [](chained_t &c) {
             c.edit_main([&](uint8_t *l) { zr_put_le64(l + 8, c.disk.block_count); });
         },
         "Overflow index too big."},
        {"a chain that cycles",
         [](chained_t &c) {
             // Leads the third list back to the first, 0, 1, 2, 0. Each list is sound by itself,
             // so only keeping track of the blocks visited ends the walk.
             c.edit_overflow(c.disk.chain[2],
                             [&](uint8_t *l) { zr_put_le64(l + 8, c.disk.chain[0]); });
         },
         "overflow chain repeats block"},
        {"a free entry naming a block of the chain",
         [](chained_t &c) {
             // chain[0] holds an overflow list. Taken as a free block it could be handed out and
             // overwritten while the chain still needs it.
             c.edit_overflow(c.disk.chain[1],
                             [&](uint8_t *l) { zr_put_le64(l + 24, c.disk.chain[0]); });
         },
         "frees a block held elsewhere"},
        {"a main list too small to move entries",
         [](chained_t &c) {
             // Count 2 fits in capacity 3, so the list passes the check of its count, and the
             // capacity itself is the reason for the refusal.
             c.edit_main([](uint8_t *l) {
                 zr_put_le32(l, 3);
                 zr_put_le32(l + 4, 2);
             });
         },
         "Disk stash free list capacity too small."},
        {"an overflow list other than its record",
         [](chained_t &c) {
             c.edit_main([](uint8_t *l) {
                 // Changes the recorded number by one. A 0 goes up instead of down, since the
                 // value is unsigned and would wrap.
                 const uint32_t recorded = zr_get_le32(l + 20);
                 zr_put_le32(l + 20, recorded == 0 ? 1 : recorded - 1);
             });
         },
         "are recorded."},
        {"an entry in two lists",
         [](chained_t &c) {
             // free[0] is already listed once; a second entry in another list would let the same
             // block be allocated twice.
             c.edit_overflow(c.disk.chain[1],
                             [&](uint8_t *l) { zr_put_le64(l + 24, c.disk.free[0]); });
         },
         "frees a block held elsewhere"},
    };
    // Spans every row and the index checks after them, to show that damage comes back as an error
    // and does not set off an assertion.
    zr_test::assert_capture asserts;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        chained_t c;
        r.damage(c);
        ffs::write_file(c.s.journal_file(), ""); // no journal to fall back on
        captured_log log;
        opened_t o;
        // The free target of 1000 is more than the chain holds, so the open reads every overflow
        // list. With a target of 0 the damage further down the chain would not be met.
        zr_errstack_t *error = open_stash(c.s.name, o, log.log(), 1, 1000);
        if (r.text == nullptr) {
            EXPECT_ZR_OK(error);
            close_stash(o);
            continue;
        }
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(zr_errstack_get_code(error), ZR_DISK_STASH_CORRUPT);
        EXPECT_NE(text_of(error).find(r.text), std::string::npos) << text_of(error);
        EXPECT_NE(text_of(error).find("Unable to open disk stash"), std::string::npos);
        drop(error);
        EXPECT_EQ(o.stash, nullptr);
    }
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();

    // Block indices the user read from its own blocks: outside the data blocks is 601.
    chained_t c;
    captured_log log;
    opened_t o;
    ASSERT_ZR_OK(open_stash(c.s.name, o, log.log()));
    // Block 0 is the header, the block count is the first index past the end, and for UINT64_MAX
    // the offset, index times block size, would overflow if it were computed before the check.
    for (uint64_t index : {uint64_t{0}, c.disk.block_count, c.disk.block_count + 7, UINT64_MAX}) {
        zr_errstack_t *error = nullptr;
        read_block(o.stash, index, &error);
        EXPECT_EQ(zr_errstack_get_code(error), ZR_DISK_STASH_CORRUPT) << index;
        drop(error);
    }
    zr_errstack_t *error = nullptr;
    // The last block of the stash is still accepted, which fixes the upper bound from the other
    // side.
    read_block(o.stash, c.disk.block_count - 1, &error);
    EXPECT_ZR_OK(error);
    close_stash(o);
    EXPECT_EQ(asserts.count(), 0u) << asserts.message();
}

} // namespace

namespace {

TEST(ZrDiskStash, OperationsByName) {
    stash_dir s;
    EXPECT_EQ(zr_disk_stash_name_free(s.name.c_str()), 1u);
    s.create();
    EXPECT_EQ(zr_disk_stash_name_free(s.name.c_str()), 0u);
    uint32_t exists = 0;
    ASSERT_ZR_OK(zr_disk_stash_exists(s.name.c_str(), nullptr, nullptr, &exists));
    EXPECT_EQ(exists, 1u);
    captured_log log;
    opened_t o;
    ASSERT_ZR_OK(open_stash(s.name, o, log.log()));
    ASSERT_ZR_OK(commit(o.stash, 1, {{1, block_content(B, 1, 1)}}));
    close_stash(o);
    uint64_t size = 0;
    ASSERT_ZR_OK(zr_disk_stash_get_size_by_name(s.name.c_str(), &size));
    // The block file has the header and block 1; the journal has a header image, a preamble and
    // one slot.
    EXPECT_EQ(size, 2u * B + 3u * B);
    ffs::set_length(s.journal_file(), 0);
    std::remove(s.journal_file().c_str());
    ASSERT_ZR_OK(zr_disk_stash_get_size_by_name(s.name.c_str(), &size));
    // A journal that is not there counts as no bytes and is not an error.
    EXPECT_EQ(size, 2u * B);
    // A missing journal is made again, empty.
    ASSERT_ZR_OK(open_stash(s.name, o, log.log()));
    EXPECT_EQ(o.existed, 0u);
    close_stash(o);
    EXPECT_EQ(read_bytes(s.journal_file()).size(), 0u);

    // Renaming onto a name that has a journal of its own: the target's journal goes first, so
    // the renamed block file never meets it.
    ASSERT_ZR_OK(open_stash(s.name, o, log.log()));
    ASSERT_ZR_OK(commit(o.stash, 2, {}));
    close_stash(o);
    // Kept to show after the rename that the target has this journal and not the one it had
    // before.
    const std::string journal = read_bytes(s.journal_file());
    const std::string target = s.dir.file("t");
    ffs::write_file(target + "_journal.dat", "another stash's journal");
    ASSERT_ZR_OK(zr_disk_stash_rename(s.name.c_str(), target.c_str()));
    EXPECT_EQ(zr_disk_stash_name_free(s.name.c_str()), 1u);
    EXPECT_TRUE(read_bytes(target + "_journal.dat") == journal);

    // A rename that fails at the journal leaves the block file renamed and no other journal
    // beside it.
    const std::string third = s.dir.file("u");
    ffs::write_file(third + "_journal.dat", "a journal of u");
    {
        ffs::layer fs(s.dir.path());
        // Fails the second rename call with EIO. The block file is moved by the first, so the stop
        // falls between the two files.
        fs.inject({ffs::kind::rename, 2, EIO});
        zr_errstack_t *error = zr_disk_stash_rename(target.c_str(), third.c_str());
        EXPECT_EQ(zr_errstack_get_code(error), ZR_DISK_STASH_WRITE_FAILED);
        drop(error);
    }
    // The old journal of u is gone although the rename failed. Left in place, it would have been
    // read together with a block file it does not belong to.
    EXPECT_EQ(read_bytes(third + "_journal.dat").size(), 0u);
    ASSERT_ZR_OK(open_stash(third, o, log.log()));
    EXPECT_EQ(o.existed, 0u);
    // Nothing is lost without the journal, since commit 2 had already been written to the block
    // file's own header.
    EXPECT_EQ(counter_of(o.header), 2u);
    close_stash(o);
    zr_disk_stash_delete(third.c_str());
    // Deleting t as well removes whatever the failed rename left under that name, so both names
    // end up free.
    zr_disk_stash_delete(target.c_str());
    EXPECT_EQ(zr_disk_stash_name_free(third.c_str()), 1u);
    EXPECT_EQ(zr_disk_stash_name_free(target.c_str()), 1u);
}

} // namespace
