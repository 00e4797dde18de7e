// Disk heap verification, the scan for first spans, repair into a new heap, and damaged files:
// every damage is an error of the heap's codes, never an assertion, an over-read, a huge
// allocation or a hang.
#include "tests/utility/storage/disk_heap_test_support.h"

#include <map>
#include <set>

namespace {

using namespace dh_test;

// The block size fixes the offsets used below. A first block holds a 28-byte span header, a
// 44-byte list header and a frame with a 4-byte magic at each end, which leaves 84 - 28 - 44 - 8 =
// 4 data bytes. Changing B therefore means working out again the literal offsets, the data sizes
// in sample and the number of spans it expects.
constexpr uint32_t B = 84;

// Block 0 lies directly behind the file header, so block(39) is HEADER + 3276.
uint64_t block(uint64_t k) {
    return HEADER + k * B;
}

// Every primary data list of a heap, found by the scan, as the chain of its data.
std::multiset<std::vector<std::string>> contents(zr_disk_heap1_t *heap) {
    // A multiset makes the comparison independent of where the lists lie in the file, yet still
    // notices a chain that was stored twice.
    std::multiset<std::vector<std::string>> out;
    zr_array_t *candidates = nullptr;
    // The division drops a partial block at the end, so the scan is asked for whole blocks only.
    uint32_t blocks = static_cast<uint32_t>((zr_disk_heap1_get_size(heap) - HEADER) / B);
    EXPECT_ZR_OK(zr_disk_heap1_scan(heap->file, nullptr, zr_disk_heap1_get_size(heap), HEADER,
                                    blocks, B, false, nullptr, &candidates));
    // The scan's check above does not stop the function when it fails, so a null array has to be
    // skipped here.
    for (uint32_t i = 0; candidates != nullptr && i < zr_array_count(candidates); ++i) {
        std::vector<std::string> c;
        uint64_t at = *static_cast<uint64_t *>(zr_array_get(candidates, i));
        // The address doubles as input and output: each read replaces it with the linked list's
        // address, and 0 ends the chain. The cap of 100 steps ends the walk even if the links form
        // a circle.
        for (uint32_t steps = 0; at != 0 && steps < 100; ++steps) {
            uint32_t code = 0;
            c.push_back(read_list(heap, at, &code, &at));
            // The error becomes an extra element of the chain, so a chain that cannot be read to
            // its end never equals an expected one.
            if (code != 0) {
                c.push_back("<error " + std::to_string(code) + ">");
                break;
            }
        }
        out.insert(c);
    }
    if (candidates != nullptr)
        zr_array_destroy(candidates);
    return out;
}

// A closed heap of three data lists: L1 (30 bytes, two blocks), L2 (3 bytes) and M (100
// bytes in three single-block spans), and a head list of single free blocks.
struct sample {
    heap_files files;
    uint64_t l1 = 0, l2 = 0, m = 0, m2 = 0, m3 = 0;
    sample() {
        files.create(B, 40, 4);
        zr_disk_heap1_t *heap = files.open();
        l1 = store(heap, std::string(30, '1'));
        l2 = store(heap, "222");
        // Dropping the existing free runs leaves the heap only the single blocks added below,
        // which forces M into several spans.
        zr_array_clear(heap->head->entries);
        // Taking every second block, 10 to 38, gives 15 runs that never touch, so no two of them
        // form a longer run. The odd blocks between them are in no entry, and the VERIFY row
        // overwrites one of these, block 39.
        for (uint64_t k = 10; k < 40; k += 2) {
            zr_disk_heap1_run_t r{block(k), 1, 0};
            zr_array_append(heap->head->entries, &r);
        }
        // 100 bytes fill three blocks exactly: 4 in the first, then 84 - 28 - 8 = 48 in each of
        // the other two, which carry a span header but no list header.
        m = store(heap, std::string(100, 'm'));
        // The heap is closed before its bytes are read back, because the damage is done to the
        // file and not to an open heap.
        EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
        std::vector<span_view> spans = chain(files.bytes(), m);
        // A constructor cannot use the ASSERT macros, so a wrong count is only recorded here; at()
        // then throws instead of reading past the vector.
        EXPECT_EQ(spans.size(), 3u);
        m2 = spans.at(1).address;
        m3 = spans.at(2).address;
    }
};

// Each row edits the bytes of a fresh sample, writes them back, opens the heap and, if that works,
// reads or verifies it. The first error met on the way is compared with the row's code and, where
// one is given, its message line.
TEST(ZrDiskHeap1Damage, EveryDamageIsAHeapErrorAndNeverMore) {
    enum action { OPEN, READ_L1, READ_M, VERIFY };
    struct row {
        const char *name;
        std::function<void(std::string &, const sample &)> damage;
        action act;
        uint32_t code; // 0: any of 121, 122 and 161
        const char *line;
    };
    // The offset is captured by value because the returned lambda outlives this call.
    auto flip = [](uint64_t offset) {
        return [offset](std::string &f, const sample &) { f[offset] ^= 0x01; };
    };
    // Offsets count from L1's first span. Span header: magic 0, next 4, kind 12, data bytes 16,
    // blocks 20, trailing magic 24. List header: magic 28, block size 32, span count 36, length
    // 40, linked address 44, MD5 52, tail magic 68. Then the frame: magic 72, data 76, trailing
    // magic 80. Numbers are big-endian, so the last byte of a field is its lowest: flipping bit 0
    // at 43 turns the length 30 into 31.
    auto in_l1 = [](uint64_t offset, uint8_t mask = 0x01) {
        return [offset, mask](std::string &f, const sample &s) { f[s.l1 + offset] ^= mask; };
    };
    // The digest at bytes 108 to 123 covers the 108 bytes before it. Renewing it lets a damaged
    // header pass the checksum, so that the check behind it is the one tested.
    auto fresh_md5 = [](std::string &f) { f.replace(108, 16, md5(f.substr(0, 108))); };
    // The head list's serial form starts at byte 156 (behind the span header and the frame's
    // magic); its first 48 bytes stand in the first block.
    auto serial = [](std::string &f, const std::function<void(std::string &)> &edit) {
        // The list's four blocks start at 124, 208, 292 and 376. The first gives 84 - 28 - 8 = 48
        // bytes, the others 84 - 8 = 76 each, 276 in all, with the frame magics left out.
        std::string s = f.substr(156, 48) + f.substr(208 + 4, 76) + f.substr(292 + 4, 76) +
                        f.substr(376 + 4, 76);
        // The edit must keep the length at 276 bytes, since the pieces are cut out again at fixed
        // positions.
        edit(s);
        f.replace(156, 48, s.substr(0, 48));
        for (int i = 0; i < 3; ++i)
            f.replace(208 + 84 * i + 4, 76, s.substr(48 + 76 * i, 76));
    };
    const row rows[] = {
        {"header byte", flip(20), OPEN, 121, "Internal reference #ED281674."},
        {"header magic under a fresh MD5",
         [&](std::string &f, const sample &) {
             f[3] ^= 1;
             fresh_md5(f);
         },
         OPEN, 121, "Internal reference #F515FB8E."},
        {"free-list head naming a data list, fresh MD5",
         [&](std::string &f, const sample &s) {
             // The eight bytes at 32 hold the address of the free list's first span; they now lead
             // to a span of another kind.
             put64(f, 32, s.l1);
             fresh_md5(f);
         },
         OPEN, 121, nullptr},
        {"span magic", in_l1(3), READ_L1, 122, "Invalid block_span header"},
        {"span next", in_l1(11), READ_L1, 0, nullptr},
        {"span kind", in_l1(15), READ_L1, 0, nullptr},
        {"span data bytes", in_l1(19), READ_L1, 0, nullptr},
        {"span blocks", in_l1(23), READ_L1, 0, nullptr},
        {"span trailing magic", in_l1(27), READ_L1, 122, "Invalid block_span header"},
        {"span blocks 2^32 - 1",
         [](std::string &f, const sample &s) { put32(f, s.l1 + 20, 0xFFFFFFFF); }, READ_L1, 122,
         "Invalid block_span header"},
        {"list head magic", in_l1(28 + 3), READ_L1, 122, "Invalid data_list header"},
        {"list block size", in_l1(28 + 7, 0x04), READ_L1, 122, "Invalid data_list header"},
        {"list span count", in_l1(28 + 11), READ_L1, 0, nullptr},
        {"list length", in_l1(28 + 15), READ_L1, 0, nullptr},
        {"list linked address", in_l1(28 + 23), READ_L1, 122, "Invalid data_list header"},
        {"list MD5", in_l1(28 + 24), READ_L1, 122, "Invalid disk heap user data"},
        {"list tail magic", in_l1(28 + 43), READ_L1, 122, "Invalid data_list header"},
        {"list length beyond its spans",
         [](std::string &f, const sample &s) { put32(f, s.l1 + 40, 1000); }, READ_L1, 122,
         "Invalid disk heap user data"},
        {"list length of 4 GiB",
         [](std::string &f, const sample &s) { put32(f, s.l1 + 40, 0xFFFFFFF0); }, READ_L1, 122,
         "Invalid data_list header"},
        {"frame magic", in_l1(72), READ_L1, 122, "Invalid disk_block"},
        {"frame trailing magic", in_l1(80), READ_L1, 122, "Invalid disk_block"},
        {"data byte", in_l1(76), READ_L1, 122, "Invalid disk heap user data"},
        {"free-list entry byte",
         [&](std::string &f, const sample &) { serial(f, [](std::string &s) { s[20] ^= 1; }); },
         OPEN, 121, "Internal reference #56476524."},
        {"free-list count above its capacity",
         [&](std::string &f, const sample &) {
             // The digest is not renewed here, yet the expected reference differs from that of the
             // entry-byte row: the count has to be refused before the digest is compared. 5000
             // entries of 12 bytes would need 60000 bytes, far more than the 276 present.
             serial(f, [](std::string &s) { s.replace(0, 4, be32(5000)); });
         },
         OPEN, 121, "Internal reference #E6C020E9."},
        {"free entry past the end, fresh MD5",
         [&](std::string &f, const sample &) {
             serial(f, [](std::string &s) {
                 // The serial form is a 16-byte prefix starting with the count, then n entries of
                 // 12 bytes, then an MD5 of everything before it. Bytes 8 to 11 of an entry are
                 // its run length, so the first run now claims 1000 blocks.
                 uint32_t n = get32(s, 0);
                 s.replace(16 + 8, 4, be32(1000));
                 // With 12 entries, for example, the digest stands at 16 + 144 = 160 and covers
                 // bytes 0 to 159.
                 s.replace(16 + 12 * n, 16, md5(s.substr(0, 16 + 12 * n)));
             });
         },
         OPEN, 121, "Internal reference #93E1C25A."},
        {"span chain looping back to the first",
         [](std::string &f, const sample &s) { put64(f, s.m2 + 4, s.m); }, READ_M, 122,
         "Invalid data-list structure"},
        {"span naming itself", [](std::string &f, const sample &s) { put64(f, s.m2 + 4, s.m2); },
         READ_M, 122, "Invalid block_span header"},
        {"span of 0 data bytes", [](std::string &f, const sample &s) { put32(f, s.m3 + 16, 0); },
         READ_M, 122, "Invalid data-list structure"},
        {"a free block that looks like a first span",
         [](std::string &f, const sample &s) {
             // The 72 bytes are L2's span header and list header without the frame, enough to make
             // the block look like the start of a data list.
             std::string fake = f.substr(s.l2, 72);
             put32(fake, 16, 500); // data bytes its one block cannot hold
             f.replace(block(39), 72, fake);
         },
         VERIFY, 0, nullptr},
    };
    // The limit spans all rows, so a length field such as 0xFFFFFFF0 must be refused before memory
    // of that size is requested.
    memory_limit limit(256 * 1024 * 1024);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new sample for each row keeps one damage from carrying over into the next.
        sample s;
        std::string bytes = s.files.bytes();
        r.damage(bytes, s);
        ffs::write_file(s.files.path(), bytes);
        zr_disk_heap1_t *heap = nullptr;
        zr_errstack_t *error =
            zr_disk_heap1_open(&heap, nullptr, nullptr, nullptr, s.files.path().c_str(), nullptr);
        // If the open already failed, its error is kept and judged below, so a READ or VERIFY row
        // also fails when the damage is reported too early with another code.
        if (r.act != OPEN && error == nullptr) {
            uint8_t *data = nullptr;
            uint32_t n = 0;
            uint64_t linked = 0;
            if (r.act == VERIFY)
                error = zr_disk_heap1_verify(heap, false, false, nullptr);
            else
                error = zr_disk_heap1_read(heap, nullptr, r.act == READ_L1 ? s.l1 : s.m, &data, &n,
                                           &linked);
            // A failed read must leave the caller no buffer, otherwise nobody would free it.
            EXPECT_EQ(data, nullptr);
            EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
            heap = nullptr;
        }
        // After a failed open the handle must still be null; in the other cases it was cleared
        // after the close.
        EXPECT_EQ(heap, nullptr);
        // This must be fatal, because the lines below use the error.
        ASSERT_NE(error, nullptr) << "the damage went unseen";
        if (r.line != nullptr) {
            EXPECT_TRUE(has_line(error, r.line)) << zr_test::stack_lines(error);
        }
        uint32_t code = zr_errstack_get_code(error);
        if (r.code != 0) {
            EXPECT_EQ(code, r.code) << zr_test::stack_lines(error);
        } else {
            EXPECT_TRUE(code == 121 || code == 122 || code == 161)
                << code << ": " << zr_test::stack_lines(error);
        }
        zr_errstack_destroy(error);
    }
}

TEST(ZrDiskHeap1Verify, ALongerFileIsTakenAtItsLengthAndThenVerified) {
    heap_files files;
    files.create(B, 8, 2);
    zr_disk_heap1_t *heap = files.open();
    ASSERT_NE(heap, nullptr);
    store(heap, "abc");
    uint64_t size = zr_disk_heap1_get_size(heap);
    // The file grows by two blocks behind the open heap, which still holds the old size until the
    // verification compares the two.
    ffs::set_length(files.path(), size + 2 * B);
    captured_log log;
    EXPECT_ZR_OK(zr_disk_heap1_verify(heap, false, false, log.log()));
    EXPECT_TRUE(log.has("Corrected Disk heap at " + files.path() + " length error."));
    EXPECT_EQ(zr_disk_heap1_get_size(heap), size + 2 * B);
    EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
}

TEST(ZrDiskHeap1Verify, TheScanFindsPrimaryFirstSpansOnly) {
    heap_files files;
    files.create(B, 40, 2);
    zr_disk_heap1_t *heap = files.open();
    ASSERT_NE(heap, nullptr);
    uint64_t gone = store(heap, "gone");
    uint64_t kept = store(heap, "kept");
    std::vector<uint64_t> c = store_chain(heap, {"head", "tail"});
    // Deleting the list that was stored first shows that a released block is no longer taken for a
    // first span.
    ASSERT_ZR_OK(zr_disk_heap1_delete(heap, nullptr, gone));
    zr_array_t *candidates = nullptr;
    ASSERT_ZR_OK(zr_disk_heap1_scan(heap->file, nullptr, zr_disk_heap1_get_size(heap), HEADER, 40,
                                    B, false, nullptr, &candidates));
    std::vector<uint64_t> found;
    for (uint32_t i = 0; i < zr_array_count(candidates); ++i)
        found.push_back(*static_cast<uint64_t *>(zr_array_get(candidates, i)));
    zr_array_destroy(candidates);
    // The vectors are compared in order, so the scan must also report ascending positions. The
    // chain's second list is left out because it is reached through its head, c[0].
    EXPECT_EQ(found, (std::vector<uint64_t>{kept, c[0]})) << "neither the deleted nor the linked";
    EXPECT_ZR_OK(zr_disk_heap1_verify(heap, false, false, nullptr));
    EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
}

TEST(ZrDiskHeap1Verify, ScansOfShortAndUnreadableRegions) {
    struct row {
        const char *name;
        bool tolerant;
        uint64_t extra;  // a file length the file does not have
        bool read_fault; // the region's read fails
        uint32_t code;
        size_t found;
    };
    // All rows ask for the same 21 blocks; only the stated length, the fault and the tolerance
    // differ. With the file's own length the strict scan succeeds, but with B bytes more it
    // expects data that is not there and fails with 132.
    const row rows[] = {
        {"whole", false, 0, false, 0, 2},
        {"short, strict", false, B, false, 132, 0},
        {"short, tolerant", true, B, false, 0, 2},
        {"unreadable, strict", false, 0, true, 132, 0},
        {"unreadable, tolerant: block by block", true, 0, true, 0, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        heap_files files;
        files.create(B, 20, 2);
        zr_disk_heap1_t *heap = files.open();
        ASSERT_NE(heap, nullptr);
        store(heap, "one");
        store(heap, "two");
        uint64_t size = zr_disk_heap1_get_size(heap);
        // The layer is set up after the lists are stored, so the fault counted as read 1 falls on
        // the scan's first read. The tolerant row still finds both lists, which requires the scan
        // to read again after that failure.
        ffs::layer fs(files.dir());
        if (r.read_fault)
            fs.inject({ffs::kind::read, 1, EIO});
        zr_array_t *candidates = nullptr;
        zr_errstack_t *error = zr_disk_heap1_scan(heap->file, nullptr, size + r.extra, HEADER, 21,
                                                  B, r.tolerant, nullptr, &candidates);
        if (r.code != 0) {
            EXPECT_ZR_CODE(error, r.code);
            // A failed scan hands over no array, so there is nothing to destroy in this branch.
            EXPECT_EQ(candidates, nullptr);
        } else {
            ASSERT_ZR_OK(error);
            EXPECT_EQ(zr_array_count(candidates), r.found);
            zr_array_destroy(candidates);
        }
        EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
    }
}

TEST(ZrDiskHeap1Repair, BringsBackEveryGoodChainAndSkipsTheDamagedOnes) {
    heap_files files;
    files.create(B, 60, 2);
    zr_disk_heap1_t *heap = files.open();
    ASSERT_NE(heap, nullptr);
    store(heap, "good one");
    std::vector<uint64_t> broken = store_chain(heap, {"chain head", "chain tail"});
    uint64_t damaged = store(heap, "damaged record");
    store_chain(heap, {"second", "good", "chain"});
    ASSERT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
    // Offset 76 is the first data byte of a first block, covered by the list's MD5. The chain's
    // head stays intact, so the damage shows only when its link is followed.
    ffs::flip_byte(files.path(), broken[1] + 76, 0x20); // the chain's second data list
    ffs::flip_byte(files.path(), damaged + 76, 0x20);   // a candidate's own data

    heap_files rebuilt("disk_heap_new");
    rebuilt.create(B, 20, 2);
    captured_log log;
    heap = rebuilt.open();
    ASSERT_NE(heap, nullptr);
    ASSERT_ZR_OK(zr_disk_heap1_repair(files.path().c_str(), heap, B, false, log.log()));
    EXPECT_TRUE(log.has("Corrupt data list found in " + files.path() + "."));
    EXPECT_TRUE(log.has("Corrupt possible data list found in " + files.path() + "."));
    // "chain head" is readable but missing here: a chain with one bad member is left out whole,
    // not cut short.
    EXPECT_EQ(contents(heap),
              (std::multiset<std::vector<std::string>>{{"good one"}, {"second", "good", "chain"}}));
    // Two chains have two primary lists; the linked ones are the second and third lists of the
    // three-part chain.
    EXPECT_EQ(heap->primary_count, 2u);
    EXPECT_EQ(heap->linked_count, 2u);
    EXPECT_ZR_OK(zr_disk_heap1_flush(heap, nullptr));
    EXPECT_ZR_OK(zr_disk_heap1_verify(heap, false, false, nullptr));
    EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
}

TEST(ZrDiskHeap1Repair, AFileOfTheHeaderAloneRecoversNothingAndSucceeds) {
    heap_files files;
    files.create(B, 8, 2);
    // Cutting the file at HEADER removes every block, the free list's included. The repair takes
    // this file by its path, so it is never opened as a heap here.
    ffs::set_length(files.path(), HEADER);
    heap_files rebuilt("disk_heap_new");
    rebuilt.create(B, 8, 2);
    captured_log log;
    zr_disk_heap1_t *heap = rebuilt.open();
    ASSERT_NE(heap, nullptr);
    EXPECT_ZR_OK(zr_disk_heap1_repair(files.path().c_str(), heap, B, false, log.log()));
    EXPECT_TRUE(log.has("file too small, no data recovered."));
    EXPECT_EQ(heap->primary_count, 0u);
    EXPECT_ZR_OK(zr_disk_heap1_close(heap, nullptr));
}

} // namespace
