// The fault layer under the file package: what survives a crash follows the syncs, faults reach
// the callers of the wrappers with their codes, a failed sync of a parallel file stays failed,
// and crash matrices see every state a reboot can find.
#include "tests/support/fault_fs/crash_matrix.h"
#include "tests/support/fault_fs/fault_fs.h"

#include "utility/core/zr_file_os.h"
#include "utility/core/zr_filemisc.h"
#include "utility/core/zr_iostat.h"

#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

namespace {

namespace ffs = korvane_test::fault_fs;

// Drives the file wrappers over real files in a temporary folder while a fault layer on that
// folder counts the changes, fails chosen calls or crashes at a chosen point. Files a test writes
// before it sets up the layer count as durable. The wrappers then change them, the crash cuts the
// work off, recover() puts the folder into a state a reboot could find, and the test compares
// names and bytes with what it expects. The crash matrix tests hand commit() to a runner that
// repeats this at each change in turn.
constexpr uint32_t OPEN_RW = FILE_READ_WRITE | FILE_BINARY;
constexpr uint32_t CREATE_RW = FILE_READ_WRITE | FILE_CREATE | FILE_BINARY;

// Every file under the root with its bytes; directories end in "/".
std::map<std::string, std::string> listing(const std::string &root) {
    std::map<std::string, std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        // Cuts off the root and the separator behind it, so the root must come without a trailing
        // slash: under "/t/x" the entry "/t/x/d" becomes "d".
        std::string name = e.path().string().substr(root.size() + 1);
        if (e.is_directory())
            out[name + "/"] = "";
        else
            out[name] = ffs::read_file(e.path().string());
    }
    return out;
}

// A failed open is recorded as a test failure but does not end the test; the caller then gets
// whatever the open left in the pointer, which starts as null.
zr_file_parallel_t *open_parallel(const std::string &path, uint32_t flags = OPEN_RW) {
    zr_file_parallel_t *file = nullptr;
    zr_errstack_t *error =
        zr_wrapper_file_parallel_open(nullptr, nullptr, nullptr, &file, path.c_str(), flags);
    EXPECT_ZR_OK(error);
    return file;
}

// Hands the error back unchecked, so that a caller can expect either success or a certain code;
// the caller owns that error. The length is passed in 32 bits.
zr_errstack_t *write_at(zr_file_parallel_t *file, const std::string &bytes, uint64_t offset) {
    uint64_t written = 0;
    return zr_wrapper_file_parallel_write(nullptr, nullptr, nullptr, file, bytes.data(),
                                          static_cast<uint32_t>(bytes.size()), offset, &written);
}

zr_errstack_t *sync(zr_file_parallel_t *file) {
    return zr_wrapper_file_parallel_sync(nullptr, nullptr, nullptr, file);
}

zr_errstack_t *close_parallel(zr_file_parallel_t *file) {
    return zr_wrapper_file_parallel_close(nullptr, nullptr, nullptr, file);
}

TEST(FaultFs, ACrashKeepsTheBytesOfTheLastSyncOnly) {
    struct row {
        const char *name;
        std::function<void(zr_file_parallel_t *)> steps;
        std::string after;
    };
    auto ok = [](zr_errstack_t *e) { EXPECT_ZR_OK(e); };
    const row rows[] = {
        {"written, not synced", [&](zr_file_parallel_t *f) { ok(write_at(f, "NEW", 0)); }, "old"},
        {"written and synced",
         [&](zr_file_parallel_t *f) {
             ok(write_at(f, "NEW", 0));
             ok(sync(f));
         },
         "NEW"},
        {"flushed", // a flush reaches the disk on this platform
         [&](zr_file_parallel_t *f) {
             ok(write_at(f, "NEW", 0));
             ok(zr_wrapper_file_parallel_flush(nullptr, nullptr, nullptr, f));
         },
         "NEW"},
        {"synced, then grown",
         [&](zr_file_parallel_t *f) {
             ok(write_at(f, "NEW", 0));
             ok(sync(f));
             // Writing 4 bytes at offset 10 grows the file from 3 to 14 bytes with a gap between.
             // Neither the growth nor the bytes were synced, so the length must fall back to 3.
             ok(write_at(f, "more", 10));
         },
         "NEW"},
        {"synced, then cut",
         [&](zr_file_parallel_t *f) {
             ok(write_at(f, "NEWER", 0));
             ok(sync(f));
             // The cut to 3 bytes is not synced either, so all 5 bytes of the last sync come back.
             ok(zr_wrapper_file_parallel_reduce(nullptr, nullptr, nullptr, f, 3));
         },
         "NEWER"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        korvane_test::TempDir dir("fault_fs");
        // Written before the layer exists, so it is the durable state that the unsynced row falls
        // back to.
        ffs::write_file(dir.file("f"), "old");
        ffs::layer fs(dir.path());
        zr_file_parallel_t *file = open_parallel(dir.file("f"));
        r.steps(file);
        fs.crash_now();
        // The file is still open at the crash, so its close is a call after the crash and must
        // fail with 50000. It comes before recover(), so that no handle from before the crash is
        // used on the recovered folder.
        EXPECT_ZR_CODE(close_parallel(file), 50000);
        fs.recover();
        EXPECT_EQ(listing(dir.path()), (std::map<std::string, std::string>{{"f", r.after}}));
    }
}

TEST(FaultFs, NamesSurviveACrashOnlyAfterTheirDirectoryWasSynced) {
    // Each action's changes: the name change first, its directory sync second. A crash at the
    // second loses the name change; one after both keeps it.
    struct row {
        const char *name;
        std::function<zr_errstack_t *(const std::string &root)> act;
        // The number of the change at which the crash strikes, counted from 1. With 2 the name
        // change is done but its directory sync is not; 3 lies past both, so the action ends
        // without an error.
        uint64_t crash_at;
        std::map<std::string, std::string> after;
    };
    using action = std::function<zr_errstack_t *(const std::string &root)>;
    const action create = [](const std::string &root) {
        zr_file_parallel_t *f = nullptr;
        zr_errstack_t *e = zr_wrapper_file_parallel_open(nullptr, nullptr, nullptr, &f,
                                                         (root + "/new").c_str(), CREATE_RW);
        // Only a file that was opened is closed. The close adds no change of its own, or the count
        // of 2 below would not hold.
        return e != nullptr ? e : close_parallel(f);
    };
    const action rename_old = [](const std::string &root) {
        return zr_wrapper_file_rename(nullptr, nullptr, nullptr, (root + "/old").c_str(),
                                      (root + "/moved").c_str(), ZR_FT_FILE);
    };
    const action delete_old = [](const std::string &root) {
        std::string path = root + "/old";
        return zr_wrapper_file_delete(nullptr, nullptr, nullptr, path.c_str(),
                                      static_cast<uint32_t>(path.size()), ZR_FT_FILE);
    };
    const action make_directory = [](const std::string &root) {
        return zr_wrapper_filemisc_create(nullptr, nullptr, nullptr, (root + "/d").c_str(),
                                          ZR_FT_DIRECTORY);
    };
    const std::map<std::string, std::string> before{{"old", "kept"}};
    const row rows[] = {
        {"created", create, 2, before},
        {"created, directory synced", create, 3, {{"old", "kept"}, {"new", ""}}},
        {"renamed", rename_old, 2, before},
        {"renamed, directory synced", rename_old, 3, {{"moved", "kept"}}},
        {"deleted", delete_old, 2, before},
        {"deleted, directory synced", delete_old, 3, {}},
        {"directory made", make_directory, 2, before},
        {"directory made, its parent synced", make_directory, 3, {{"old", "kept"}, {"d/", ""}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        korvane_test::TempDir dir("fault_fs");
        ffs::write_file(dir.file("old"), "kept");
        ffs::layer fs(dir.path());
        fs.crash_at(r.crash_at);
        zr_errstack_t *error = r.act(dir.path());
        // A crash at change 2 strikes inside the action, which must report it; with 3 the action
        // never meets the crash.
        if (r.crash_at <= 2)
            EXPECT_ZR_CODE(error, 50000);
        else
            EXPECT_ZR_OK(error);
        // The change at which the crash strikes is counted too, so both kinds of row end at 2. An
        // extra or a missing directory sync in a wrapper would show here.
        EXPECT_EQ(fs.changes(), 2u);
        fs.recover();
        EXPECT_EQ(listing(dir.path()), r.after);
    }
}

TEST(FaultFs, WriteFaultsReachTheWrapperWithTheirCodeAndOnlyTheLandedBytes) {
    struct row {
        // The errno the write is made to fail with; land is how many of its bytes reach the file
        // before that, and code is what the wrapper must answer: 50000 for EIO and 50007 for
        // ENOSPC.
        int error;
        uint32_t land;
        uint32_t code;
        std::string after;
    };
    const row rows[] = {
        {EIO, 0, 50000, "0123456789"},
        {EIO, 4, 50000, "0123456789abcd"}, // torn: exactly the first four new bytes
        {ENOSPC, 0, 50007, "0123456789"},
        {ENOSPC, 3, 50007, "0123456789abc"}, // the disk filled part way
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "errno " << r.error << ", " << r.land << " landed");
        korvane_test::TempDir dir("fault_fs");
        ffs::write_file(dir.file("f"), "0123456789");
        ffs::layer fs(dir.path());
        zr_file_parallel_t *file = open_parallel(dir.file("f"));
        // Set after the open, and aimed at the first write from here on. With 4 bytes landing,
        // "abcdefgh" at offset 10 leaves "abcd" behind the ten digits.
        fs.inject({ffs::kind::write, 1, r.error, r.land});
        EXPECT_ZR_CODE(write_at(file, "abcdefgh", 10), r.code);
        EXPECT_EQ(ffs::read_file(dir.file("f")), r.after);
        // One fault, one failed write: the next goes through.
        EXPECT_ZR_OK(write_at(file, "Z", 0));
        EXPECT_ZR_OK(close_parallel(file));
    }
}

TEST(FaultFs, AFailedSyncOfAParallelFileIsAnsweredByEveryLaterSyncAndItsClose) {
    korvane_test::TempDir dir("fault_fs");
    ffs::layer fs(dir.path());
    zr_file_parallel_t *file = open_parallel(dir.file("f"), CREATE_RW);
    EXPECT_ZR_OK(write_at(file, "lost?", 0));
    // Only the first sync is made to fail; whatever fails after it comes from the wrapper
    // remembering that failure.
    fs.inject({ffs::kind::sync, 1, EIO});
    EXPECT_ZR_CODE(sync(file), 50000);
    // The layer would let the next sync through: the pages it dropped are gone all the same.
    EXPECT_ZR_OK(write_at(file, "again", 5));
    EXPECT_ZR_CODE(sync(file), 50000);
    // A flush also has to reach the disk, so it gives the same answer as a sync and does not clear
    // the remembered failure.
    EXPECT_ZR_CODE(zr_wrapper_file_parallel_flush(nullptr, nullptr, nullptr, file), 50000);
    EXPECT_ZR_CODE(sync(file), 50000);
    // The count stays at 1 because the later syncs and the flush are answered without calling the
    // system again.
    EXPECT_EQ(fs.calls(ffs::kind::sync), 1u) << "no later sync pretends to have succeeded";
    EXPECT_ZR_CODE(close_parallel(file), 50000);
}

TEST(FaultFs, KeptSectorsAreWholeAndRenamesAllOrNothing) {
    // Eight whole sectors of 512 bytes, 4096 in all, so that each can be kept or lost separately.
    const std::string old_bytes(8 * 512, 'o');
    std::set<std::string> kinds; // which mixes the seeds gave
    for (uint64_t seed = 1; seed <= 24; ++seed) {
        korvane_test::TempDir dir("fault_fs");
        ffs::write_file(dir.file("f"), old_bytes);
        ffs::write_file(dir.file("a"), "renamed");
        ffs::layer fs(dir.path());
        zr_file_parallel_t *file = open_parallel(dir.file("f"));
        EXPECT_ZR_OK(write_at(file, std::string(8 * 512, 'n'), 0));
        EXPECT_ZR_OK(
            write_at(file, std::string(700, 'g'), 8 * 512)); // grows by a sector and a half
        // Closing does not make the bytes durable: sectors of 'o' must still turn up among the
        // outcomes at the end.
        EXPECT_ZR_OK(close_parallel(file));
        // The rename alone, its directory unsynced.
        ASSERT_EQ(zr_file_os().rename(dir.file("a").c_str(), dir.file("b").c_str()), 0);
        fs.crash_now();
        // The seed picks which unsynced sectors and names survive, so each round of the loop can
        // find another mix.
        fs.recover(ffs::crash_mode::keep_some_sectors, seed);

        std::string bytes = ffs::read_file(dir.file("f"));
        // The length is old or new and nothing between: 4096, or 4096 + 700 = 4796. The loop below
        // relies on this to tell old sectors from grown ones.
        ASSERT_TRUE(bytes.size() == old_bytes.size() || bytes.size() == old_bytes.size() + 700)
            << bytes.size();
        for (size_t s = 0; s < bytes.size(); s += 512) {
            // The last sector may be short: with 4796 bytes the one at 4608 has 188, which is why
            // it is compared at its own size.
            std::string sector = bytes.substr(s, 512);
            char first = sector[0];
            EXPECT_EQ(sector, std::string(sector.size(), first)) << "sector " << s / 512;
            // Inside the old length a sector holds the old or the new bytes. Beyond it there are
            // no old bytes, so a lost sector reads as zeros when the new length survived.
            EXPECT_TRUE(s < old_bytes.size() ? (first == 'o' || first == 'n')
                                             : (first == 'g' || first == '\0'))
                << "sector " << s / 512;
            kinds.insert(std::string(1, first));
        }
        std::map<std::string, std::string> names = listing(dir.path());
        // With "f" set aside, exactly one of "a" and "b" must be left: a rename may be lost, but
        // it may not leave both names or neither.
        names.erase("f");
        EXPECT_EQ(names.size(), 1u);
        kinds.insert(names.begin()->first == "a" ? "old name" : "new name");
    }
    // The checks above would also pass if each seed gave the same outcome. This demands that the
    // 24 seeds together show every allowed one; if the layer draws differently from its seed, the
    // number of seeds may have to change.
    EXPECT_EQ(kinds,
              (std::set<std::string>{"o", "n", "g", std::string(1, '\0'), "old name", "new name"}));
}

// The two-file commit: the new state goes to a file of its own, is synced, renamed over the
// current one, and the directory is synced. sync_first false leaves out the sync of the data.
// False when a call failed.
bool commit(const std::string &root, bool sync_first) {
    // Both names lie in the same directory, so one directory sync covers the rename.
    std::string tmp = root + "/state.tmp", state = root + "/state";
    zr_file_t *file = nullptr;
    zr_errstack_t *error =
        zr_wrapper_file_open(nullptr, nullptr, nullptr, &file, tmp.c_str(),
                             FILE_READ_WRITE | FILE_CREATE | FILE_TRUNC | FILE_BINARY);
    if (error == nullptr) {
        int64_t written = 0;
        error = zr_wrapper_file_write(nullptr, nullptr, nullptr, file, "new", 3, &written);
        if (error == nullptr && sync_first)
            error = zr_wrapper_file_sync(nullptr, nullptr, nullptr, file);
        // The close runs after a failed write or sync too, so the handle is released on each path
        // once the open succeeded. The earlier error is kept, and an error of the close counts
        // only when there was none before.
        error =
            zr_errstack_keep_first(error, zr_wrapper_file_close(nullptr, nullptr, nullptr, file));
    }
    if (error == nullptr)
        error = zr_wrapper_file_rename(nullptr, nullptr, nullptr, tmp.c_str(), state.c_str(),
                                       ZR_FT_FILE);
    if (error == nullptr)
        return true;
    // Callers learn only that the commit failed, so the error is released here instead of being
    // handed on.
    zr_errstack_destroy(error);
    return false;
}

TEST(FaultFs, ACrashMatrixOfATwoFileCommitSeesOnlyTheOldOrTheNewState) {
    korvane_test::TempDir dir("fault_fs");
    std::set<std::string> seen;
    ffs::crash_matrix m;
    m.setup = [](const std::string &root) { ffs::write_file(root + "/state", "old"); };
    // The result is dropped on purpose: in a run that crashes part way the commit is bound to
    // fail, and only the state found afterwards matters.
    m.change = [](const std::string &root) { commit(root, true); };
    m.check = [&](const std::string &root, const ffs::crash_point &at) {
        std::string state = ffs::read_file(root + "/state");
        EXPECT_TRUE(state == "old" || state == "new") << '"' << state << '"';
        // A point past the last change means the commit ran to its end before the crash, so the
        // old state is no longer allowed.
        if (at.n > at.total) {
            EXPECT_EQ(state, "new");
        }
        seen.insert(state);
    };
    // Create, its directory sync, write, sync, rename, its directory sync.
    EXPECT_EQ(ffs::run_crash_matrix(dir.path(), m), 6u);
    // Both states must have turned up, or the check could pass without a crash ever having
    // mattered.
    EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
}

TEST(FaultFs, ACrashMatrixFindsACommitThatRenamesBeforeItsDataIsDurable) {
    korvane_test::TempDir dir("fault_fs");
    std::set<std::string> seen;
    ffs::crash_matrix m;
    m.setup = [](const std::string &root) { ffs::write_file(root + "/state", "old"); };
    // Without the data sync, the rename and its directory sync can be durable while the bytes of
    // the file are not.
    m.change = [](const std::string &root) { commit(root, false); };
    m.check = [&](const std::string &root, const ffs::crash_point &) {
        seen.insert(ffs::read_file(root + "/state"));
    };
    ffs::run_crash_matrix(dir.path(), m);
    // Asks only that the empty file is among the states found. Other crash points may still leave
    // "old", and modes that keep unsynced data may leave "new".
    EXPECT_EQ(seen.count(""), 1u) << "a reboot finds the renamed file without its bytes";
}

TEST(FaultFs, ACrashMatrixInChildrenEndsEachRunAtItsCrash) {
    korvane_test::TempDir dir("fault_fs");
    ffs::crash_matrix m;
    // Each change runs in a child process, so the abort() below would end that child and not the
    // test. The check fills vectors of this process, so it runs here.
    m.in_child = true;
    // With one mode each crash point gives exactly one state, which lets the check name the state
    // it expects for each point.
    m.modes = {ffs::crash_mode::drop_unsynced};
    m.setup = [](const std::string &root) { ffs::write_file(root + "/state", "old"); };
    // A change that cannot go on after a failure: the child ends at the crash, before it.
    m.change = [](const std::string &root) {
        if (!commit(root, true))
            abort();
    };
    std::vector<uint64_t> points;
    m.check = [&](const std::string &root, const ffs::crash_point &at) {
        std::string state = ffs::read_file(root + "/state");
        // All six crash points give "old". Even at 6 the rename is done but its directory is not
        // synced, and this mode drops it.
        EXPECT_EQ(state, at.n > at.total ? "new" : "old") << at.n;
        points.push_back(at.n);
    };
    EXPECT_EQ(ffs::run_crash_matrix(dir.path(), m), 6u);
    // Seven checks for six changes: one for a crash at each, and one for the run that got through,
    // where n is 7 and the total 6.
    EXPECT_EQ(points, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

} // namespace
