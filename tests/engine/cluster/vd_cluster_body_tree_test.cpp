// The body tree: paths, directories, the highest body on disk, reads, durable writes under
// crashes and a full disk, preallocation, and the allocation wrappers it relies on.
#include "engine/cluster/vd_cluster_body_tree.h"

#include "engine/settings/vd_settings.h"
#include "engine/settings/vd_wrapper.h"
#include "tests/engine/settings/vd_test_support.h"
#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/testsupport.h"
#include "utility/core/zr_rope.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;

// Exercises a store that keeps every numbered cluster body in a file of its own under nested
// directories, using real temporary directories. A test opens a tree_fixture, has the directories
// made by the ensure call or by preallocation, writes pattern() bytes and reads them back, then
// compares files, log lines and statistics. Directories must exist before an ordinary write, so
// the ensure call comes first in those tests. Where syncs, renames or creates are counted, or the
// disk has to fail, a fault layer lies over the directory for a limited scope.
constexpr uint32_t SMALL_BODY = 65536;

// Any failure of stat counts as absence, not only a missing file, so a path whose parent directory
// is missing is reported as absent too.
bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// st_blocks counts units of 512 bytes whatever the block size of the filesystem. Unlike the
// length, it shows space reserved past the end of a file. A missing file gives 0, the same as an
// empty one without blocks.
uint64_t allocated_bytes(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// A tree over a pool directory, with its settings, statistics and log.
struct tree_fixture {
    std::string root;
    vd_settings_t *settings = vd_settings_create();
    vd_test::statistics_record stats;
    vd_test::log_capture log;
    // Null whenever no tree is open. close() and the destructor rely on this, so code that
    // destroys the tree by itself must set it back to null.
    vd_cluster_body_tree_t *tree = nullptr;

    explicit tree_fixture(const std::string &pool,
                          std::initializer_list<std::pair<uint32_t, int64_t>> changes = {})
        : root(pool) {
        // The small body size is set before the caller's changes, so a test can still override it
        // through the list.
        vd_settings_set(settings, VD_SETTING_CLUSTER_BODY_SIZE, SMALL_BODY);
        for (auto [id, value] : changes)
            vd_settings_set(settings, id, value);
    }
    // The tree goes first, while the settings it was created with and the log and statistics
    // members still exist. Members are destroyed only after this body has run.
    ~tree_fixture() {
        close();
        vd_settings_destroy(settings);
    }
    // The rope is released on success and failure alike before the result is returned. The caller
    // owns the returned error.
    zr_errstack_t *open() {
        zr_rope_t *dir = zr_rope_create(root.c_str());
        zr_errstack_t *error =
            vd_cluster_body_tree_create(&tree, log.log(), stats.s, dir, settings);
        zr_rope_destroy(dir);
        return error;
    }
    // May be called more than once: the pointer is cleared after the first call, so the destructor
    // finds nothing left to do. A failing destroy is recorded as a test failure, which is why the
    // crash test does not close through here.
    void close() {
        if (tree != nullptr) {
            EXPECT_ZR_OK(vd_cluster_body_tree_destroy(tree, log.log(), true));
        }
        tree = nullptr;
    }
    // Must be called with an open tree. Numbers count from 1 while names count from 0, so the path
    // comes from n - 1: 70000 gives 69999 = 1 * 65536 + 17 * 256 + 111, hence 02_0001, 01_0017 and
    // 0111.
    std::string path(uint32_t n, bool temporary = false) const {
        zr_file_path_t p;
        zr_file_path_initialise(&p, "");
        vd_cluster_body_tree_path(tree, n, temporary, &p);
        std::string out = zr_file_path_string(&p);
        zr_file_path_finalise(&p);
        return out;
    }
    // The adjustment is the change in disk use that the caller declares; it is not worked out from
    // the two body sizes. It is taken by value, so whatever the tree stores through the pointer
    // stays in this call.
    zr_errstack_t *write(uint32_t n, const std::vector<uint8_t> &bytes, bool temporary,
                         int64_t adjustment = 0) {
        vd_cluster_body_t *body = nullptr;
        zr_errstack_t *error =
            vd_cluster_body_create_sized(nullptr, "00000000", uint32_t(bytes.size()), &body);
        if (error != nullptr)
            return error;
        // An empty vector may have a null data pointer, which memcpy must not be given even for a
        // length of zero.
        if (!bytes.empty())
            memcpy(vd_cluster_body_get_buffer(body), bytes.data(), bytes.size());
        error = vd_cluster_body_tree_write(tree, log.log(), n, body, temporary, &adjustment);
        vd_cluster_body_destroy(body);
        return error;
    }
    // A failed read is recorded but does not stop the test, and whatever the body then holds is
    // returned. The bytes are copied out before the body is destroyed, since the buffer belongs to
    // it.
    std::vector<uint8_t> read(uint32_t n) {
        vd_cluster_body_t *body = vd_cluster_body_create();
        EXPECT_ZR_OK(vd_cluster_body_tree_read(tree, log.log(), n, body));
        const uint8_t *b = vd_cluster_body_get_buffer(body);
        std::vector<uint8_t> out(b, b + vd_cluster_body_get_size(body));
        vd_cluster_body_destroy(body);
        return out;
    }
    // Looks for a substring within a single level; a matching message logged at another level is
    // not found.
    bool any_log(uint32_t level, const std::string &part) const {
        for (const std::string &t : log.at(level))
            if (t.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// Values repeat every 256 bytes, because 7 is odd. Two different seeds differ at every position,
// so a single stale byte shows up. With the same seed a shorter pattern is a prefix of a longer
// one, which the truncation test uses: pattern(4096, 1) is the first half of pattern(8192, 1).
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(i * 7 + seed);
    return out;
}

TEST(VdClusterBodyTree, PathsOfClusters) {
    korvane_test::TempDir dir("body_tree");
    tree_fixture f(dir.path());
    ASSERT_ZR_OK(f.open());
    const std::string base = dir.path() + "/cluster_bodies/";
    EXPECT_EQ(f.path(1), base + "03_0000/02_0000/01_0000/0000.dat");
    EXPECT_EQ(f.path(257), base + "03_0000/02_0000/01_0001/0000.dat");
    EXPECT_EQ(f.path(65537), base + "03_0000/02_0001/01_0000/0000.dat");
    EXPECT_EQ(f.path(70000), base + "03_0000/02_0001/01_0017/0111.dat");
    EXPECT_EQ(f.path(70000, true), base + "03_0000/02_0001/01_0017/0111.tmp");
    zr_rope_t *text = vd_cluster_body_tree_path_text(f.tree, 1);
    EXPECT_EQ(std::string(zr_rope_text(text)), f.path(1));
    zr_rope_destroy(text);
    // The digit function takes the number already reduced by one: 69999 / 256 = 273, and 273
    // modulo 256 is 17. Level 3 divides by 256 three times, which leaves 0.
    EXPECT_EQ(vd_cluster_body_tree_digit(69999, 1, 256), 17u);
    EXPECT_EQ(vd_cluster_body_tree_digit(69999, 3, 256), 0u);
}

// Directories appear once per leaf directory, each with its parent's sync.
TEST(VdClusterBodyTree, DirectoriesOfNewClusters) {
    struct row {
        const char *seed; // the highest body before, setting the mark at open
        uint32_t to;      // the number ensured
        std::vector<std::string> made;
    };
    // Each seed puts the mark at one side of a boundary. From 1 to 256 the leaf stays the same and
    // nothing is made; 257 is the first number of the second leaf; 65537 follows the last leaf of
    // 02_0000, so it needs a new directory on two levels.
    const std::vector<row> rows = {
        {nullptr, 1, {"03_0000", "03_0000/02_0000", "03_0000/02_0000/01_0000"}},
        {"03_0000/02_0000/01_0000/0000.dat", 256, {}},
        {"03_0000/02_0000/01_0000/0255.dat", 257, {"03_0000/02_0000/01_0001"}},
        {"03_0000/02_0000/01_0255/0255.dat", 65537, {"03_0000/02_0001", "03_0000/02_0001/01_0000"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.to);
        korvane_test::TempDir dir("body_dirs");
        const std::string base = dir.path() + "/cluster_bodies/";
        mkdir(base.c_str(), 0700);
        if (r.seed != nullptr) {
            std::string seed = r.seed;
            // Makes each ancestor of the seed file in turn, from the top down, since mkdir creates
            // one level only. The part after the last slash is the file name and is left out.
            for (size_t slash = seed.find('/'); slash != std::string::npos;
                 slash = seed.find('/', slash + 1))
                ASSERT_EQ(mkdir((base + seed.substr(0, slash)).c_str(), 0700) == 0 ||
                              errno == EEXIST,
                          true);
            ffs::write_file(base + seed, "x");
        }
        tree_fixture f(dir.path());
        ASSERT_ZR_OK(f.open());
        for (const std::string &d : r.made)
            EXPECT_FALSE(exists(base + d)) << d;
        // Installed after the open, so that the counts below cover the ensure call alone.
        ffs::layer fs(dir.path());
        ASSERT_ZR_OK(vd_cluster_body_tree_ensure_directories(f.tree, nullptr, r.to));
        EXPECT_EQ(fs.calls(ffs::kind::create), r.made.size());
        // Each new directory's parent is synced by the creation and once more by the tree.
        EXPECT_EQ(fs.calls(ffs::kind::dir_sync), 2 * r.made.size());
        for (const std::string &d : r.made)
            EXPECT_TRUE(exists(base + d)) << d;
        // The mark rises to the number ensured although no body file has been written for it.
        EXPECT_EQ(vd_cluster_body_tree_get_highest(f.tree), r.to);
    }
}

// The highest body found at open, with foreign names logged and passed over.
TEST(VdClusterBodyTree, HighestBodyOnDisk) {
    struct row {
        const char *name;
        std::vector<std::string> dirs, files;
        uint32_t highest;
        std::vector<std::string> foreign;
    };
    // Names are zero based, so 0004.dat is body 5, and 0111.dat under 02_0001/01_0017 is 65536 +
    // 17 * 256 + 111 + 1 = 70000. With an empty 01_0003 the search has to fall back to 01_0000.
    // The foreign row holds a five-digit name, a number above 255, an upper-case suffix, and a
    // directory and a file in places where they do not belong.
    const std::vector<row> rows = {
        {"empty tree", {}, {}, 0, {}},
        {"one body", {"03_0000/02_0000/01_0000"}, {"03_0000/02_0000/01_0000/0004.dat"}, 5, {}},
        {"a tmp counts",
         {"03_0000/02_0000/01_0000"},
         {"03_0000/02_0000/01_0000/0004.dat", "03_0000/02_0000/01_0000/0009.tmp"},
         10,
         {}},
        {"empty highest subdirectory",
         {"03_0000/02_0000/01_0000", "03_0000/02_0000/01_0003"},
         {"03_0000/02_0000/01_0000/0007.dat"},
         8,
         {}},
        {"second level",
         {"03_0000/02_0001/01_0017"},
         {"03_0000/02_0001/01_0017/0111.dat"},
         70000,
         {}},
        {"foreign names",
         {"03_0000/02_0000/01_0000", "03_0000/junk", "03_0000/02_0000/01_0000/sub"},
         {"03_0000/02_0000/01_0000/0001.dat", "03_0000/02_0000/01_0000/12345.dat",
          "03_0000/02_0000/01_0000/0300.dat", "03_0000/02_0000/01_0000/0002.DAT",
          "03_0000/note.txt"},
         2,
         {"03_0000/junk", "01_0000/sub", "12345.dat", "0300.dat", "0002.DAT", "note.txt"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        korvane_test::TempDir dir("body_highest");
        const std::string base = dir.path() + "/cluster_bodies/";
        mkdir(base.c_str(), 0700);
        for (const std::string &d : r.dirs) {
            std::string path = base;
            // Creates every prefix of the path. The last part has no slash after it, so slash
            // becomes d.size() and start ends one past it, which stops the loop. The result of
            // mkdir is ignored because rows share parents that already exist.
            for (size_t start = 0; start <= d.size();) {
                size_t slash = d.find('/', start);
                if (slash == std::string::npos)
                    slash = d.size();
                path = base + d.substr(0, slash);
                mkdir(path.c_str(), 0700);
                start = slash + 1;
            }
        }
        for (const std::string &file : r.files)
            ffs::write_file(base + file, "x");
        tree_fixture f(dir.path());
        ASSERT_ZR_OK(f.open());
        EXPECT_EQ(vd_cluster_body_tree_get_highest(f.tree), r.highest);
        // The closing quote in the expected text ties the name to the end of the logged path, so a
        // longer name that merely contains it does not match.
        for (const std::string &name : r.foreign)
            EXPECT_TRUE(f.any_log(6, name + "\" in repository. Ignored.")) << name;
        // Equal counts show that no valid name was reported as foreign; the rows without foreign
        // names must log nothing at this level.
        EXPECT_EQ(f.log.at(6).size(), r.foreign.size());
    }
}

TEST(VdClusterBodyTree, ReadsOfWholeBodiesAndRanges) {
    korvane_test::TempDir dir("body_reads");
    tree_fixture f(dir.path());
    ASSERT_ZR_OK(f.open());
    // Directories are made for three numbers but only body 1 is written, which leaves 2 and 3 as
    // missing bodies for the cases below.
    ASSERT_ZR_OK(vd_cluster_body_tree_ensure_directories(f.tree, nullptr, 3));
    const auto bytes = pattern(1000, 3);
    ASSERT_ZR_OK(f.write(1, bytes, false));
    EXPECT_EQ(f.read(1), bytes);

    // Past the end: the bytes there, then 0xFE; a missing body: 0xFE only.
    std::vector<uint8_t> buffer(600, 0);
    uint32_t got = 0;
    // The body has 1000 bytes, so reading 600 from offset 800 finds 200 and fills the other 400. A
    // short body is no error: the call succeeds, and only the count and the log tell.
    ASSERT_ZR_OK(
        vd_cluster_body_tree_read_range(f.tree, f.log.log(), 1, 800, 600, buffer.data(), &got));
    EXPECT_EQ(got, 200u);
    EXPECT_TRUE(std::equal(bytes.begin() + 800, bytes.end(), buffer.begin()));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 200, buffer.end()),
              std::vector<uint8_t>(400, 0xFE));
    EXPECT_TRUE(f.any_log(6, "is truncated."));
    // The buffer still holds the result of the previous read, so its first 200 bytes must be
    // overwritten by the fill as well.
    ASSERT_ZR_OK(
        vd_cluster_body_tree_read_range(f.tree, f.log.log(), 2, 0, 600, buffer.data(), &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(600, 0xFE));

    // A missing body with a ".tmp" beside it: the ".tmp" is promoted; with neither, 0 bytes.
    const auto other = pattern(4096, 9);
    // Put there directly, past the tree, to stand for a write that stopped before its rename.
    ffs::write_file(f.path(3, true), std::string(other.begin(), other.end()));
    f.log.clear();
    EXPECT_EQ(f.read(3), other);
    EXPECT_TRUE(f.any_log(6, "is missing. Checking temporary cluster."));
    EXPECT_TRUE(exists(f.path(3)));
    EXPECT_FALSE(exists(f.path(3, true)));
    f.log.clear();
    EXPECT_TRUE(f.read(2).empty());
    EXPECT_TRUE(f.any_log(6, "Cluster file \""));
    // Whole reads of 1, 3 and 2. The promoted body counts once and the missing one counts too, as
    // does the range read of a missing body in the next line.
    EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_CLUSTER_BODY_READ_COUNT), 3);
    EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_CLUSTER_BODY_RANDOM_READ_COUNT), 2);
}

// Writes in place and through the ".tmp": sizes, the promoted ".tmp", the disk accounting, the
// cut of a shrinking body, and the syncs that make a returned write durable.
TEST(VdClusterBodyTree, WritesReachTheDisk) {
    korvane_test::TempDir dir("body_writes");
    tree_fixture f(dir.path());
    ASSERT_ZR_OK(f.open());
    // Number 300 lies in the second leaf, so the writes to 1 and 2 and the later one to 257 all
    // find their directories, and the sync counts below are not mixed with those of directory
    // creation.
    ASSERT_ZR_OK(vd_cluster_body_tree_ensure_directories(f.tree, nullptr, 300));
    {
        ffs::layer fs(dir.path());
        ASSERT_ZR_OK(f.write(1, pattern(8192, 1), false));
        EXPECT_EQ(fs.calls(ffs::kind::sync), 1u);
    }
    EXPECT_EQ(f.read(1), pattern(8192, 1));
    // No adjustment was passed, so the disk statistic stays at 0 even though 8192 bytes were
    // written.
    EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_DISK), 0);

    // A shorter body with a negative adjustment cuts the file, and the cut is synced.
    {
        ffs::layer fs(dir.path());
        ASSERT_ZR_OK(f.write(1, pattern(4096, 2), false, -4096));
        // One sync for the bytes and one for the cut. The write before, which cut nothing, needed
        // only the first.
        EXPECT_EQ(fs.calls(ffs::kind::sync), 2u);
    }
    EXPECT_EQ(f.read(1), pattern(4096, 2));
    EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_DISK), -4096);

    // Through the ".tmp" onto a cluster without a body: the missing body is logged, the ".tmp"
    // is renamed into place, and a stale longer ".tmp" does not leak into it.
    ffs::write_file(f.path(2, true), std::string(20000, 'z'));
    f.log.clear();
    {
        ffs::layer fs(dir.path());
        ASSERT_ZR_OK(f.write(2, pattern(3000, 4), true));
        // With no remove counted, the stale ".tmp" was reused instead of being deleted first. Its
        // 20000 bytes are longer than the new 3000, so a missing cut would show in the read below.
        EXPECT_EQ(fs.calls(ffs::kind::rename), 1u);
        EXPECT_EQ(fs.calls(ffs::kind::remove), 0u);
    }
    EXPECT_TRUE(f.any_log(6, "is missing. Ignored."));
    EXPECT_FALSE(exists(f.path(2, true)));
    EXPECT_EQ(f.read(2), pattern(3000, 4));
    ASSERT_ZR_OK(f.write(2, pattern(2000, 5), true));
    EXPECT_EQ(f.read(2), pattern(2000, 5));

    // Moving to another leaf directory syncs the one written before; flush syncs the last.
    {
        ffs::layer fs(dir.path());
        ASSERT_ZR_OK(f.write(257, pattern(100, 6), false));
        EXPECT_EQ(fs.calls(ffs::kind::dir_sync), 2u); // the creation's and the old directory's
        // Counts are reset before each flush so that it is seen alone. The second flush must find
        // nothing pending, which shows that the first one cleared the record of the directory.
        fs.reset_counts();
        ASSERT_ZR_OK(vd_cluster_body_tree_flush(f.tree, nullptr));
        EXPECT_EQ(fs.calls(ffs::kind::dir_sync), 1u);
        fs.reset_counts();
        ASSERT_ZR_OK(vd_cluster_body_tree_flush(f.tree, nullptr));
        EXPECT_EQ(fs.calls(ffs::kind::dir_sync), 0u);
    }
    // Two writes each to clusters 1 and 2 and one to 257, in place and through the ".tmp" alike.
    EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_CLUSTER_BODY_WRITE_COUNT), 5);
}

// A crash anywhere in a write: through the ".tmp" the old or the new body is found whole; in
// place every byte is the old or the new one; a write that returned is found whole.
TEST(VdClusterBodyTreeCrash, WritesInPlaceAndThroughTheTmp) {
    // The new body is shorter, so an in-place write has a cut after its bytes, and a crash can
    // fall between the two. The adjustment of -4096 in the change is the difference 8192 - 12288.
    const auto old_body = pattern(12288, 1);
    const auto new_body = pattern(8192, 2);
    for (bool temporary : {true, false}) {
        SCOPED_TRACE(temporary);
        korvane_test::TempDir dir("body_crash");
        ffs::crash_matrix m;
        m.setup = [&](const std::string &root) {
            tree_fixture f(root);
            ASSERT_ZR_OK(f.open());
            ASSERT_ZR_OK(vd_cluster_body_tree_ensure_directories(f.tree, nullptr, 1));
            ASSERT_ZR_OK(f.write(1, old_body, false));
        };
        m.change = [&](const std::string &root) {
            // Errors are dropped here, since calls may fail once the crash has struck; only the
            // state found afterwards is judged.
            tree_fixture f(root);
            if (zr_errstack_t *e = f.open())
                return zr_errstack_destroy(e);
            if (zr_errstack_t *e = f.write(1, new_body, temporary, temporary ? 0 : -4096))
                zr_errstack_destroy(e);
            // Destroyed directly, because close() would turn an error after the crash into a test
            // failure. Clearing the pointer then keeps the fixture's destructor from destroying
            // the tree again.
            if (zr_errstack_t *e = vd_cluster_body_tree_destroy(f.tree, nullptr, true))
                zr_errstack_destroy(e);
            f.tree = nullptr;
        };
        m.check = [&](const std::string &root, const ffs::crash_point &at) {
            tree_fixture f(root);
            ASSERT_ZR_OK(f.open());
            const auto now = f.read(1);
            // A point beyond the last change means that nothing was interrupted, so the write
            // returned and only the new body is acceptable.
            if (at.n > at.total) {
                EXPECT_EQ(now, new_body);
            } else if (temporary) {
                EXPECT_TRUE(now == old_body || now == new_body) << now.size();
            } else {
                // Both lengths are possible, depending on whether the cut reached the disk. Past
                // the new body's 8192 bytes only old bytes are allowed, and the index check also
                // keeps new_body from being read beyond its end.
                ASSERT_TRUE(now.size() == old_body.size() || now.size() == new_body.size());
                for (size_t i = 0; i < now.size(); ++i)
                    ASSERT_TRUE(now[i] == old_body[i] ||
                                (i < new_body.size() && now[i] == new_body[i]))
                        << i;
            }
        };
        // The lower bound keeps the matrix from passing when it met hardly any change to crash at.
        EXPECT_GE(ffs::run_crash_matrix(dir.path(), m), temporary ? 4u : 3u);
    }
}

// A full disk: code 10014, the old body whole, no ".tmp" left; the next write with room lands.
TEST(VdClusterBodyTree, AFullDiskKeepsTheOldBody) {
    struct row {
        bool temporary;
        uint32_t land;
    };
    // With the ".tmp" the failing write may land nothing or half the body, as neither touches the
    // old file. There is no in-place row with landed bytes: they would already have replaced old
    // ones, so the old body could not be whole.
    for (row r : {row{true, 0}, row{true, 4096}, row{false, 0}}) {
        SCOPED_TRACE(r.temporary);
        SCOPED_TRACE(r.land);
        korvane_test::TempDir dir("body_full");
        tree_fixture f(dir.path());
        ASSERT_ZR_OK(f.open());
        ASSERT_ZR_OK(vd_cluster_body_tree_ensure_directories(f.tree, nullptr, 1));
        ASSERT_ZR_OK(f.write(1, pattern(8192, 1), false));
        {
            ffs::layer fs(dir.path());
            // The fault lives only as long as the layer, so the read and the second write after
            // this block meet a working disk.
            fs.inject({ffs::kind::write, 1, ENOSPC, r.land, UINT64_MAX, ""});
            EXPECT_ZR_CODE(f.write(1, pattern(8192, 2), r.temporary), 10014u);
        }
        EXPECT_EQ(f.read(1), pattern(8192, 1));
        EXPECT_FALSE(exists(f.path(1, true)));
        // The retry comes without any repair in between: a failed write must leave the tree
        // usable.
        ASSERT_ZR_OK(f.write(1, pattern(8192, 3), r.temporary));
        EXPECT_EQ(f.read(1), pattern(8192, 3));
    }
}

TEST(VdClusterBodyTree, AnAnalysisPoolKeepsNoBodies) {
    korvane_test::TempDir dir("body_analysis");
    tree_fixture f(dir.path(), {{VD_SETTING_POOL_TYPE, 1}});
    ASSERT_ZR_OK(f.open());
    {
        ffs::layer fs(dir.path());
        // Body 5 was never written and has no directory, yet the read returns the full configured
        // body size instead of 0 bytes.
        EXPECT_EQ(f.read(5).size(), SMALL_BODY);
        ASSERT_ZR_OK(f.write(5, pattern(100, 1), false, 4096));
        EXPECT_EQ(fs.changes(), 0u);
        EXPECT_EQ(fs.calls(ffs::kind::open), 0u);
    }
    // The statistics move as they would in a pool with bodies, including the adjustment, although
    // no file was opened or changed.
    EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_CLUSTER_BODY_WRITE_COUNT), 1);
    EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_DISK), 4096);
}

// Truncation, shrinking and the ".tmp" removal each pass over a missing body.
TEST(VdClusterBodyTree, TruncateShrinkAndMissingBodies) {
    korvane_test::TempDir dir("body_truncate");
    tree_fixture f(dir.path());
    ASSERT_ZR_OK(f.open());
    ASSERT_ZR_OK(vd_cluster_body_tree_ensure_directories(f.tree, nullptr, 2));
    ASSERT_ZR_OK(f.write(1, pattern(8192, 1), false));
    ASSERT_ZR_OK(vd_cluster_body_tree_truncate(f.tree, f.log.log(), 1, 4096, -4096));
    EXPECT_EQ(f.read(1), pattern(4096, 1));
    // The -100 for a missing body must not reach the disk statistic, which stays at -4096. The
    // attempt still adds to the truncate count.
    EXPECT_ZR_OK(vd_cluster_body_tree_truncate(f.tree, f.log.log(), 2, 0, -100));
    EXPECT_TRUE(f.any_log(6, "Cluster body 2 not found for truncation. Ignored."));
    EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_DISK), -4096);
    EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_CLUSTER_BODY_TRUNCATE_COUNT), 2);
    EXPECT_ZR_OK(vd_cluster_body_tree_shrink(f.tree, f.log.log(), 2));
    EXPECT_TRUE(f.any_log(6, "Attempt to shrink missing cluster at"));
    EXPECT_ZR_OK(vd_cluster_body_tree_delete_temp(f.tree, f.log.log(), 2));

    // Shrinking gives back what was reserved past the end.
    ASSERT_ZR_OK(
        vd_wrapper_allocate_file(nullptr, nullptr, true, f.path(2).c_str(), 1 << 20, false));
    ffs::write_file(f.path(2), "abc");
    // Reserved again now that the file has contents, so the test does not depend on the first
    // reservation outliving write_file.
    ASSERT_ZR_OK(
        vd_wrapper_allocate_file(nullptr, nullptr, true, f.path(2).c_str(), 1 << 20, false));
    EXPECT_GE(allocated_bytes(f.path(2)), 1u << 20);
    ASSERT_ZR_OK(vd_cluster_body_tree_shrink(f.tree, f.log.log(), 2));
    EXPECT_EQ(allocated_bytes(f.path(2)), 0u);
}

// The allocation wrappers: space reserved without length, a real release, the allocated size
// from the blocks held, and a failed batch that leaves nothing.
TEST(VdClusterBodyTree, AllocationWrappers) {
    korvane_test::TempDir dir("body_alloc");
    vd_test::statistics_record stats;
    const std::string file = dir.file("one");
    ASSERT_ZR_OK(vd_wrapper_allocate_file(stats.s, nullptr, true, file.c_str(), 1 << 20, false));
    // Starts at 1 so that the 0 expected below has to come from the call.
    uint64_t size = 1, allocated = 0;
    bool there = false;
    ASSERT_ZR_OK(vd_wrapper_get_file_size(nullptr, true, file.c_str(), &size, &allocated, &there));
    EXPECT_TRUE(there);
    EXPECT_EQ(size, 0u);
    EXPECT_GE(allocated, 1u << 20);
    uint64_t released = 0;
    ASSERT_ZR_OK(vd_wrapper_release_unused_allocation(stats.s, nullptr, true, file.c_str(),
                                                      &released, &there));
    // Nothing was written to the file, so everything it held is unused and the release covers the
    // whole allocation.
    EXPECT_EQ(released, allocated);
    EXPECT_EQ(vd_statistics_get(stats.s, VD_STAT_UNALLOC_BYTES), static_cast<int64_t>(released));
    ASSERT_ZR_OK(vd_wrapper_get_file_size(nullptr, true, file.c_str(), &size, &allocated, &there));
    EXPECT_EQ(allocated, 0u);

    // The entries point at these ropes, so the ropes must live until the last allocation call and
    // are destroyed only at the end.
    std::vector<zr_rope_t *> names;
    std::vector<zr_file_bulk_entry_t> items;
    for (const char *n : {"a", "b", "c"}) {
        names.push_back(zr_rope_create(dir.file(n).c_str()));
        items.push_back({names.back(), 65536, 2});
    }
    {
        ffs::layer fs(dir.path());
        // Failing the third create leaves two files already made, which the call has to take away
        // again before it returns.
        fs.inject({ffs::kind::create, 3, ENOSPC, 0, 1, ""});
        EXPECT_ZR_CODE(vd_wrapper_allocate_files(stats.s, nullptr, true, items.data(), 3, false),
                       10014u);
    }
    for (const char *n : {"a", "b", "c"})
        EXPECT_FALSE(exists(dir.file(n))) << n;
    // The same entries succeed once the fault is gone, so the failed batch left nothing in the
    // way.
    ASSERT_ZR_OK(vd_wrapper_allocate_files(stats.s, nullptr, true, items.data(), 3, false));
    for (const char *n : {"a", "b", "c"})
        EXPECT_GE(allocated_bytes(dir.file(n)), 65536u) << n;
    for (zr_rope_t *n : names)
        zr_rope_destroy(n);
}

// Bulk preallocation within and across a leaf directory, existence strict and loose, releases,
// and a failed batch that leaves no file and no number behind.
TEST(VdClusterBodyTree, PreallocatedBodies) {
    korvane_test::TempDir dir("body_prealloc");
    tree_fixture f(dir.path());
    ASSERT_ZR_OK(f.open());
    // No directories were ensured beforehand; preallocation makes them itself. The range 250 to
    // 259 crosses the leaf boundary after 256 and is split there into batches of 7 and 3.
    ASSERT_ZR_OK(vd_cluster_body_tree_preallocate(f.tree, f.log.log(), 250, 10, SMALL_BODY));
    EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_BULK_ALLOC_COUNT), 2); // 250-256, 257-259
    EXPECT_EQ(vd_statistics_get(f.stats.s, VD_STAT_BULK_ALLOC_FILES_COUNT), 10);
    EXPECT_EQ(vd_cluster_body_tree_get_highest(f.tree), 259u);
    // The caller owns the returned array and destroys it. It is fetched anew after each step,
    // because the set changes with writes and releases.
    zr_array_t *numbers = vd_cluster_body_tree_get_preallocated(f.tree);
    EXPECT_EQ(zr_array_count(numbers), 10u);
    zr_array_destroy(numbers);
    for (uint32_t n = 250; n < 260; ++n) {
        // Both start at the opposite of what is expected, so each call has to store its answer.
        // Strict counts a file that is merely preallocated as existing; loose does not.
        bool strict = false, loose = true;
        ASSERT_ZR_OK(vd_cluster_body_tree_body_exists(f.tree, nullptr, n, true, &strict));
        ASSERT_ZR_OK(vd_cluster_body_tree_body_exists(f.tree, nullptr, n, false, &loose));
        EXPECT_TRUE(strict) << n;
        EXPECT_FALSE(loose) << n;
    }
    // A write takes the number out of the set and makes the body exist loosely too.
    ASSERT_ZR_OK(f.write(251, pattern(100, 1), false));
    bool loose = false;
    ASSERT_ZR_OK(vd_cluster_body_tree_body_exists(f.tree, nullptr, 251, false, &loose));
    EXPECT_TRUE(loose);
    ASSERT_ZR_OK(vd_cluster_body_tree_body_exists(f.tree, nullptr, 400, true, &loose));
    EXPECT_FALSE(loose);

    // Releases: an empty one goes, a written one stays, a missing one is only logged.
    f.log.clear();
    ASSERT_ZR_OK(vd_cluster_body_tree_release_preallocated(f.tree, f.log.log(), 250));
    ASSERT_ZR_OK(vd_cluster_body_tree_release_preallocated(f.tree, f.log.log(), 251));
    ASSERT_ZR_OK(vd_cluster_body_tree_release_preallocated(f.tree, f.log.log(), 400));
    EXPECT_FALSE(exists(f.path(250)));
    EXPECT_EQ(f.read(251), pattern(100, 1));
    EXPECT_TRUE(f.any_log(3, "is unexpectedly not empty."));
    // Body 400 is 399 = 1 * 256 + 143 when counted from zero, hence 0143.dat in the second leaf.
    EXPECT_TRUE(f.any_log(3, "0143.dat is missing."));
    numbers = vd_cluster_body_tree_get_preallocated(f.tree);
    // Ten were reserved; the write took out 251 and the release took out 250. Number 400 was never
    // in the set.
    EXPECT_EQ(zr_array_count(numbers), 8u);
    zr_array_destroy(numbers);

    // The second batch fails: the first batch's files go again.
    {
        ffs::layer fs(dir.path());
        // Directories count as creates too. Files 509 to 512 take four in the existing leaf, then
        // come the new leaf directory and files 513 and 514, so the seventh create falls in the
        // second batch, after the first has succeeded.
        fs.inject({ffs::kind::create, 7, ENOSPC, 0, 1, ""});
        EXPECT_ZR_CODE(vd_cluster_body_tree_preallocate(f.tree, nullptr, 509, 6, SMALL_BODY),
                       10014u);
    }
    for (uint32_t n = 509; n < 515; ++n)
        EXPECT_FALSE(exists(f.path(n))) << n;
    numbers = vd_cluster_body_tree_get_preallocated(f.tree);
    // Still the eight from before: the numbers of the first batch, 509 to 512, were withdrawn
    // along with their files.
    EXPECT_EQ(zr_array_count(numbers), 8u);
    zr_array_destroy(numbers);
}

} // namespace
