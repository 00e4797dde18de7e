// index_tree.dat: its golden forms, hostile files (never an assertion or an over-read), saves
// through crashes, and the check of a cycle against the tree.
#include "engine/index/vd_index_tree.h"
#include "tests/engine/index/index_test_support.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/fault_fs/crash_matrix.h"
#include "utility/core/zr_md5.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

using namespace vd_index_test;
namespace tfs = korvane_test::fault_fs;

namespace {

using bytes_t = std::vector<uint8_t>;

// Owns one tree for a scope and destroys it at the end. Creating it neither loads nor builds
// anything, so a test calls build or load next. The slash is added here because callers pass a
// bare directory; trees made with "/x" are never saved or loaded, so that path is never touched.
struct tree_record {
    vd_index_tree_t *t;
    tree_record(const vd_settings_t *s, const std::string &dir, vd_statistics_t *stats = nullptr)
        : t(vd_index_tree_create(stats, s, (dir + "/").c_str())) {}
    ~tree_record() { vd_index_tree_destroy(t); }
};

// The serialiser allocates the byte array and the caller must destroy it, so the bytes are copied
// out first and the tests can compare plain vectors.
bytes_t serialised(vd_index_tree_t *t) {
    zr_array_t *a = nullptr;
    EXPECT_ZR_OK(vd_index_tree_serialise(t, &a));
    auto *p = static_cast<uint8_t *>(zr_array_get(a, 0));
    bytes_t out(p, p + zr_array_count(a));
    zr_array_destroy(a);
    return out;
}

// Appends the low byte first whatever the host's byte order: 0x0304 becomes 04 03 00 00.
void put32(bytes_t &b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A file of the given header and records with a valid digest.
bytes_t file_of(uint32_t c, uint32_t n,
                const std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> &records) {
    // The counts c and n are written as given and never checked against the records, which lets a
    // test build a file that contradicts itself yet carries a matching digest.
    bytes_t b;
    put32(b, c);
    put32(b, n);
    for (auto [type, cycle, count] : records) {
        b.push_back(type);
        put32(b, cycle);
        put32(b, count);
    }
    uint8_t digest[16];
    // The digest covers the header and the records, not itself, so it has to be taken before its
    // 16 bytes are appended.
    sf_md5_buffer(b.data(), static_cast<uint32_t>(b.size()), digest);
    b.insert(b.end(), digest, digest + 16);
    return b;
}

// Cycle numbers and counts of the leaves by cycle number; empty when not loaded.
std::vector<std::tuple<uint32_t, uint64_t, uint32_t>> shape(vd_index_tree_t *t) {
    // The position in the vector is the cycle number, so two shapes are equal only if every number
    // has the same depth, the same hash mask and the same entry count. Two trees that split alike
    // but number their leaves differently do not match.
    std::vector<std::tuple<uint32_t, uint64_t, uint32_t>> out;
    for (uint32_t c = 0; c < vd_index_tree_get_cycle_count(t); ++c)
        out.emplace_back(vd_index_tree_get_mask_bits(t, c), vd_index_tree_get_hash_mask(t, c),
                         vd_index_tree_get_entry_count(t, c));
    return out;
}

void write_file(const std::string &path, const bytes_t &b) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

} // namespace

TEST(VdIndexTreeFile, GoldenFormsAndSaves) {
    settings_record s;
    korvane_test::TempDir dir;
    vd_test::statistics_record stats;
    tree_record r(s.s, dir.path(), stats.s);
    vd_index_tree_build(r.t, 1);
    // The two low bytes of this count differ, so a swapped byte order would show in the comparison
    // below.
    vd_index_tree_set_entry_count(r.t, nullptr, 0, 0x0304);
    // One cycle is a lone leaf: 8 bytes of header, 9 for the record (type, cycle, count) and 16 of
    // digest make 33.
    EXPECT_EQ(serialised(r.t), file_of(1, 1, {{0xFF, 0, 0x0304}}));
    EXPECT_EQ(serialised(r.t).size(), 33u);

    // Three leaves need two branches, so n is 2 * 3 - 1 = 5 and the size is 8 + 5 * 9 + 16 = 69.
    vd_index_tree_build(r.t, 3);
    bytes_t three = serialised(r.t);
    EXPECT_EQ(three.size(), 69u);
    // A branch comes before its two children: the root holds cycle 0 directly, and a second branch
    // holds cycles 1 and 2 one level deeper.
    EXPECT_EQ(three,
              file_of(3, 5, {{0, 0, 0}, {0xFF, 0, 0}, {0, 0, 0}, {0xFF, 1, 0}, {0xFF, 2, 0}}));

    ASSERT_ZR_OK(vd_index_tree_save(r.t, nullptr, 1));
    // The statistic follows the size of the current file and does not add up saves: after the
    // smaller save below it reads 33, not 69 + 33 = 102.
    EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_DISK), 69);
    vd_index_tree_build(r.t, 1);
    ASSERT_ZR_OK(vd_index_tree_save(r.t, nullptr, 1));
    EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_DISK), 33);
    EXPECT_EQ(vd_index_tree_get_file_size(r.t), 33u);
    // Reads the file back to show that the shorter save left none of the 36 extra bytes of the
    // earlier one behind.
    std::ifstream in(dir.file("index_tree.dat"), std::ios::binary);
    EXPECT_EQ(bytes_t(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()).size(),
              33u);
}

TEST(VdIndexTreeFile, HostileFilesAreNeverLoaded) {
    settings_record s(4); // capacity 168
    korvane_test::TempDir dir;
    vd_test::log_capture log;
    zr_test::assert_capture asserts;
    tree_record r(s.s, dir.path());
    int loaded = 1;
    // A missing file is no error: the call succeeds, sets loaded to 0 and logs a warning.
    ASSERT_ZR_OK(vd_index_tree_load(r.t, log.log(), &loaded));
    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(log.at(ZR_LOG_WARNING), std::vector<std::string>{"The index tree was missing."});

    vd_index_tree_build(r.t, 3);
    const bytes_t good = serialised(r.t);
    auto load = [&](const bytes_t &b) {
        // Loads b over a tree that already has two cycles, so a refused file must also empty the
        // old tree. The -1 shows whether the call sets loaded at all: if it did not, the callers'
        // checks for 0 or 1 would fail. Returns the first warning, or an empty string if there was
        // none.
        log.clear();
        vd_index_tree_build(r.t, 2);
        loaded = -1;
        vd_index_tree_load_bytes(r.t, log.log(), b.data(), b.size(), &loaded);
        if (!loaded) {
            EXPECT_EQ(vd_index_tree_get_cycle_count(r.t), 0u);
        }
        std::vector<std::string> w = log.at(ZR_LOG_WARNING);
        return w.empty() ? std::string() : w[0];
    };

    // Every byte flipped.
    for (size_t i = 0; i < good.size(); ++i) {
        // The loop runs over the whole file, so the header, the records and the digest itself are
        // each damaged in turn, and the digest check must answer before any record is interpreted.
        bytes_t b = good;
        b[i] ^= 0x5A;
        EXPECT_EQ(load(b), "Index tree checksum mismatch.") << "byte " << i;
        EXPECT_EQ(loaded, 0);
    }
    // The size is checked before the digest. 32 is one byte short of the smallest file, and 40
    // leaves 16 bytes for records, no multiple of 9. 42 leaves 18, room for two records, so it
    // gets as far as the checksum.
    EXPECT_EQ(load(bytes_t(32, 0)), "Index tree has an invalid size.");
    EXPECT_EQ(load(bytes_t(40, 0)), "Index tree has an invalid size.");
    EXPECT_EQ(load(bytes_t(42, 0)), "Index tree checksum mismatch.");

    // Valid digests over records that no save writes.
    bytes_t deep;
    {
        // A chain in which each branch has one leaf and the next branch: 33 branches and 34 leaves
        // give 67 = 2 * 34 - 1 records, so the counts agree and only the depth, 33 for the last
        // leaves, is wrong.
        std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> rec;
        for (uint32_t i = 0; i < 33; ++i) {
            rec.emplace_back(0, 0, 0);
            rec.emplace_back(0xFF, i, 0);
        }
        rec.emplace_back(0xFF, 33, 0);
        deep = file_of(34, 67, rec);
    }
    // The digest matches in each row, so only the structural checks can refuse it. In "ends before
    // its records" the root is already a leaf and two records are left over. In "needs more
    // records" two branches call for three leaves, but one record follows them.
    const struct {
        const char *what;
        bytes_t file;
    } structural[] = {
        {"n not matching the size",
         file_of(3, 4, {{0, 0, 0}, {0xFF, 0, 0}, {0, 0, 0}, {0xFF, 1, 0}, {0xFF, 2, 0}})},
        {"n other than 2c - 1",
         file_of(2, 5, {{0, 0, 0}, {0xFF, 0, 0}, {0, 0, 0}, {0xFF, 1, 0}, {0xFF, 1, 0}})},
        {"a leaf numbered c",
         file_of(3, 5, {{0, 0, 0}, {0xFF, 0, 0}, {0, 0, 0}, {0xFF, 3, 0}, {0xFF, 2, 0}})},
        {"one number on two leaves",
         file_of(3, 5, {{0, 0, 0}, {0xFF, 0, 0}, {0, 0, 0}, {0xFF, 2, 0}, {0xFF, 2, 0}})},
        {"type 0x7F",
         file_of(3, 5, {{0, 0, 0}, {0xFF, 0, 0}, {0x7F, 0, 0}, {0xFF, 1, 0}, {0xFF, 2, 0}})},
        {"a branch with a cycle number",
         file_of(3, 5, {{0, 0, 0}, {0xFF, 0, 0}, {0, 1, 0}, {0xFF, 1, 0}, {0xFF, 2, 0}})},
        {"a branch with an entry count",
         file_of(3, 5, {{0, 0, 0x100}, {0xFF, 0, 0}, {0, 0, 0}, {0xFF, 1, 0}, {0xFF, 2, 0}})},
        {"depth past 32", deep},
        {"ends before its records", file_of(2, 3, {{0xFF, 0, 0}, {0xFF, 1, 0}, {0, 0, 0}})},
        {"needs more records", file_of(2, 3, {{0, 0, 0}, {0, 0, 0}, {0xFF, 1, 0}})},
        {"no cycles", file_of(0, 1, {{0xFF, 0, 0}})},
    };
    for (const auto &c : structural) {
        EXPECT_EQ(load(c.file), "Problem unserialising tree.") << c.what;
        EXPECT_EQ(loaded, 0) << c.what;
    }

    // A count above the capacity loads, clamped with its line.
    EXPECT_EQ(load(file_of(1, 1, {{0xFF, 0, 169}})), "Index tree cycle count too high.");
    EXPECT_EQ(loaded, 1);
    // 169 is one above the capacity, the smallest count that gets clamped. Unlike structural
    // damage it does not cost the tree, which stays loaded with 168.
    EXPECT_EQ(vd_index_tree_get_entry_count(r.t, 0), 168u);

    // The file itself, flipped on disk.
    bytes_t torn = good;
    // Byte 20 lies in the cycle number of the second record (8 + 9 = 17 is that record's start),
    // so this is one flipped bit in the middle of the data. Writing the good bytes back then shows
    // that the refused load did not spoil the tree object for a later one.
    torn[20] ^= 1;
    write_file(dir.file("index_tree.dat"), torn);
    log.clear();
    ASSERT_ZR_OK(vd_index_tree_load(r.t, log.log(), &loaded));
    EXPECT_EQ(loaded, 0);
    write_file(dir.file("index_tree.dat"), good);
    ASSERT_ZR_OK(vd_index_tree_load(r.t, log.log(), &loaded));
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(vd_index_tree_get_cycle_count(r.t), 3u);
    EXPECT_EQ(asserts.count(), 0u) << asserts.message(0);
}

// A save crashed at any change leaves the old tree or the new one, never a torn file.
TEST(VdIndexTreeFile, SavesSurviveCrashes) {
    settings_record s(4);
    korvane_test::TempDir dir;
    // The two acceptable outcomes, computed in memory. They differ in cycle count (3 against 7),
    // and the 77 entries in cycle 5 show that counts survive as well.
    auto old_shape = [&] {
        tree_record r(s.s, "/x");
        vd_index_tree_build(r.t, 3);
        return shape(r.t);
    }();
    auto new_shape = [&] {
        tree_record r(s.s, "/x");
        vd_index_tree_build(r.t, 7);
        vd_index_tree_set_entry_count(r.t, nullptr, 5, 77);
        return shape(r.t);
    }();
    tfs::crash_matrix m;
    m.setup = [&](const std::string &root) {
        tree_record r(s.s, root);
        vd_index_tree_build(r.t, 3);
        EXPECT_ZR_OK(vd_index_tree_save(r.t, nullptr, 0));
    };
    // A save cut off by the crash may return an error. It is only freed here, not asserted,
    // because the verdict comes from what the check finds on disk.
    m.change = [&](const std::string &root) {
        tree_record r(s.s, root);
        vd_index_tree_build(r.t, 7);
        vd_index_tree_set_entry_count(r.t, nullptr, 5, 77);
        if (zr_errstack_t *error = vd_index_tree_save(r.t, nullptr, 0))
            zr_errstack_destroy(error);
    };
    m.check = [&](const std::string &root, const tfs::crash_point &at) {
        tree_record r(s.s, root);
        int loaded = 0;
        ASSERT_ZR_OK(vd_index_tree_load(r.t, nullptr, &loaded));
        ASSERT_EQ(loaded, 1) << "crash at " << at.n << " of " << at.total;
        auto now = shape(r.t);
        EXPECT_TRUE(now == old_shape || now == new_shape) << "crash at " << at.n;
        // Past the last change nothing interrupted the save, so the old tree is no longer an
        // acceptable answer.
        if (at.n > at.total) {
            EXPECT_EQ(now, new_shape);
        }
    };
    EXPECT_GT(tfs::run_crash_matrix(dir.path(), m), 2u);
}

// Damage to one cycle of a two-cycle tree: each is fixed with its line and a second pass fixes
// nothing.
TEST(VdIndexTreeFile, VerifyingACycleFixesEachDamage) {
    settings_record s(4);
    tree_record r(s.s, "/x");
    vd_index_tree_build(r.t, 2); // cycle 0 owns keys with bit 63 set
    const uint64_t top = 0x8000000000000000u;
    // One kind of damage to a cycle of three entries, with the single warning it must cause. The
    // entries left are 3 in each row, because the damage either adds something bogus or misplaces
    // something genuine, and the repair must drop the first and keep the second.
    struct row {
        const char *what;
        std::function<void(vd_cycle_t *)> damage;
        const char *line;
        uint32_t entries_after;
    };
    const std::vector<row> rows = {
        {"header mask bits", [](vd_cycle_t *c) { vd_cycle_set_mask_bits(c, 5); },
         "Cycle 0 header corrupt. Fixed.", 3},
        {"header prefix", [](vd_cycle_t *c) { vd_cycle_set_prefix(c, 0); },
         "Cycle 0 header corrupt. Fixed.", 3},
        {"count byte 43", [](vd_cycle_t *c) { vd_cycle_get_bucket(c, 1)->count = 43; },
         "Cycle 0 body corrupt. Fixed.", 3},
        {"count byte 255", [](vd_cycle_t *c) { vd_cycle_get_bucket(c, 1)->count = 255; },
         "Cycle 0 body corrupt. Fixed.", 3},
        {"a slot used after a gap",
         [](vd_cycle_t *c) {
             // The entry moves from slot 0 to slot 5 and the count byte stays the same, so nothing
             // is missing but the used slots no longer start at 0 without a gap.
             vd_index_bucket_t *b = vd_cycle_get_bucket(c, 1);
             b->slots[5] = b->slots[0];
             memset(&b->slots[0], 0, sizeof b->slots[0]);
         },
         "Cycle 0 body corrupt. Fixed.", 3},
        {"a duplicate",
         [](vd_cycle_t *c) {
             // Bucket 1 holds top | 1 and top | 5 in slots 0 and 1, so slot 2 is the first free
             // one. Raising the count to 3 keeps the bucket consistent, leaving the repeated entry
             // as the only damage.
             vd_index_bucket_t *b = vd_cycle_get_bucket(c, 1);
             b->slots[2] = b->slots[0];
             b->count = 3;
         },
         "Cycle 0 body corrupt. Fixed.", 3},
        {"cluster 0 with a key",
         [](vd_cycle_t *c) {
             vd_index_entry_set(&vd_cycle_get_bucket(c, 3)->slots[0], top | 9, 0);
         },
         "Cycle 0 body corrupt. Fixed.", 3},
        {"a cluster above the highest",
         [](vd_cycle_t *c) { vd_cycle_insert_entry(c, nullptr, 5000, top | 11); },
         "Cycle 0 body corrupt. Fixed.", 3},
        {"an entry off its probe path",
         [](vd_cycle_t *c) {
             // Copies top | 5 into bucket 3 and then deletes it from bucket 1. The cycle still
             // holds three entries, but a lookup that starts at the home bucket would not reach
             // this one, so the repair must put it back rather than drop it.
             vd_index_bucket_t *b = vd_cycle_get_bucket(c, 1);
             vd_index_bucket_t *other = vd_cycle_get_bucket(c, 3);
             other->slots[0] = b->slots[1]; // top | 5, whose home is bucket 1
             other->count = 1;
             vd_cycle_bucket_delete(b, nullptr, 7, top | 5, 0);
         },
         "Cycle 0 body corrupt. Fixed.", 3},
        {"a key the prefix does not own",
         [](vd_cycle_t *c) { vd_cycle_insert_entry(c, nullptr, 5, 13); },
         "Cycle 0 body corrupt. Fixed.", 3},
    };
    for (const row &rw : rows) {
        // The rows share one tree but each gets a fresh cycle, whose header is taken from the tree
        // so that the two agree before the damage.
        cycle_ptr c = make_cycle(s.s);
        vd_index_tree_init_cycle_header(r.t, c.get(), 0);
        for (uint64_t k : {top | 1, top | 5, top | 2})
            vd_cycle_insert_entry(c.get(), nullptr, 7, k);
        // Inserting into the cycle object does not tell the tree. Without this the first check
        // would already find an unexpected count and fix it.
        vd_index_tree_set_entry_count(r.t, nullptr, 0, 3);
        vd_test::log_capture log;
        // The undamaged cycle must pass first, so that the 1 returned after the damage can only
        // come from the damage.
        EXPECT_EQ(vd_index_tree_verify_cycle(r.t, log.log(), c.get(), 1, 1000), 0) << rw.what;
        rw.damage(c.get());
        EXPECT_EQ(vd_index_tree_verify_cycle(r.t, log.log(), c.get(), 1, 1000), 1) << rw.what;
        std::vector<std::string> w = log.at(ZR_LOG_WARNING);
        // The whole list is compared, so a second warning for the same damage would fail the row
        // too.
        EXPECT_EQ(w, std::vector<std::string>{rw.line}) << rw.what;
        EXPECT_EQ(vd_cycle_count_entries(c.get()), rw.entries_after) << rw.what;
        EXPECT_EQ(vd_index_tree_get_entry_count(r.t, 0), rw.entries_after) << rw.what;
        // Counting is not enough: each original entry must also be reachable by a lookup, which
        // fails if the repair leaves one in the wrong place.
        for (uint64_t k : {top | 1, top | 5, top | 2})
            EXPECT_GE(vd_cycle_find_entry(c.get(), 7, k), 0) << rw.what;
        EXPECT_EQ(vd_index_tree_verify_cycle(r.t, log.log(), c.get(), 1, 1000), 0) << rw.what;
    }
    // A count the tree did not expect.
    cycle_ptr c = make_cycle(s.s);
    // Here the cycle itself is sound. Key 1 has bit 63 clear and so belongs to cycle 1, but the
    // tree still expects 0 entries. The tree takes the cycle's count, and the line is logged at
    // Debug level, not as a Warning.
    vd_index_tree_init_cycle_header(r.t, c.get(), 1);
    vd_cycle_insert_entry(c.get(), nullptr, 7, 1);
    vd_test::log_capture log;
    EXPECT_EQ(vd_index_tree_verify_cycle(r.t, log.log(), c.get(), 1, VD_INDEX_TREE_NO_CYCLE), 1);
    EXPECT_EQ(log.at(ZR_LOG_DEBUG),
              std::vector<std::string>{"Cycle 1 had unexpected entry count. Fixed."});
    EXPECT_EQ(vd_index_tree_get_entry_count(r.t, 1), 1u);
}

TEST(VdIndexTreeFile, ASplitCycleHandsItsUpperHalfOn) {
    settings_record s(4);
    tree_record r(s.s, "/x");
    vd_index_tree_build(r.t, 1);
    cycle_ptr a = make_cycle(s.s), fresh = make_cycle(s.s);
    vd_index_tree_init_cycle_header(r.t, a.get(), 0);
    // Every third key has bit 63 set: 20 of the 60, with the other 40 clear.
    for (uint64_t i = 0; i < 60; ++i)
        vd_cycle_insert_entry(a.get(), nullptr, 3, (i % 3 == 0 ? 0x8000000000000000u : 0) | i);
    // The tree has to split first: cycle 1 does not exist until then, so the fresh cycle's header
    // can only be filled in afterwards, and the entries are distributed last, once both cycles
    // have their place.
    ASSERT_EQ(vd_index_tree_split_cycle(r.t, a.get()), 1u);
    vd_index_tree_init_cycle_header(r.t, fresh.get(), 1);
    uint32_t kept = 0, moved = 0;
    vd_index_tree_distribute_split(r.t, nullptr, a.get(), fresh.get(), &kept, &moved);
    // The old cycle keeps the keys with bit 63 set and the new one receives those with it clear.
    EXPECT_EQ(kept, 20u);
    EXPECT_EQ(moved, 40u);
    EXPECT_EQ(vd_cycle_count_entries(a.get()), 20u);
    EXPECT_EQ(vd_cycle_get_mask_bits(a.get()), 1u);
    for (uint64_t i = 0; i < 60; ++i) {
        uint64_t key = (i % 3 == 0 ? 0x8000000000000000u : 0) | i;
        EXPECT_GE(vd_cycle_find_entry(i % 3 == 0 ? a.get() : fresh.get(), 3, key), 0);
    }
}

TEST(VdIndexTreeFile, HeadersPlacedTwiceOrLeftOut) {
    settings_record s(4);
    tree_record four(s.s, "/x");
    vd_index_tree_build(four.t, 4);
    auto header = [&](uint32_t c) {
        return std::make_pair(vd_index_tree_get_mask_bits(four.t, c),
                              vd_index_tree_get_hash_mask(four.t, c));
    };
    // Cycles 0, 1 and 3: cycle 2 goes into the free position and is lost.
    tree_record r(s.s, "/x");
    // The headers are placed into a tree that starts with one cycle, and the highest number comes
    // first, so placement cannot depend on cycles arriving in ascending order.
    vd_index_tree_build(r.t, 1);
    for (uint32_t c : {3u, 0u, 1u})
        vd_index_tree_set_cycle(r.t, c, header(c).first, header(c).second, 0);
    // Cycle 3 was placed, so the tree must have four cycles, and number 2 gets the one range
    // nobody claimed. It is reported as lost because no header vouched for it, though the
    // resulting shape equals that of the full tree. The caller destroys the returned array.
    zr_array_t *lost = vd_index_tree_rebuild(r.t, nullptr);
    ASSERT_EQ(zr_array_count(lost), 1u);
    EXPECT_EQ(*static_cast<uint32_t *>(zr_array_get(lost, 0)), 2u);
    zr_array_destroy(lost);
    EXPECT_EQ(shape(r.t), shape(four.t));

    // Two headers of one range at one depth: the later takes the leaf, the earlier comes back
    // lost.
    tree_record t(s.s, "/x");
    vd_index_tree_build(t.t, 1);
    // Both headers claim the keys with bit 63 set at depth 1, so only one of them can have that
    // leaf.
    vd_index_tree_set_cycle(t.t, 0, 1, 0x8000000000000000u, 0);
    vd_index_tree_set_cycle(t.t, 1, 1, 0x8000000000000000u, 0);
    vd_test::log_capture log;
    lost = vd_index_tree_rebuild(t.t, log.log());
    EXPECT_EQ(zr_array_count(lost), 1u);
    EXPECT_EQ(*static_cast<uint32_t *>(zr_array_get(lost, 0)), 0u);
    zr_array_destroy(lost);
    // Cycle 0 ends up with the unclaimed half, the keys with bit 63 clear. That is the reverse of
    // a freshly built two-cycle tree, where cycle 0 has the set half.
    EXPECT_EQ(vd_index_tree_get_hash_mask(t.t, 1), 0x8000000000000000u);
    EXPECT_EQ(vd_index_tree_get_hash_mask(t.t, 0), 0u);
    EXPECT_EQ(
        log.at(ZR_LOG_WARNING),
        std::vector<std::string>{"Index tree rebuilt. Unfortunately 1 out of 2 cycles were lost."});
}
