// Durability: the calls that promise a sync reach fdatasync or fsync, and creating, renaming or
// removing a name syncs its directory. The program's own fsync and fdatasync record each call
// (by the path of the descriptor) before passing it on.
#include "utility/core/zr_file.h"
#include "utility/core/zr_filemisc.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dlfcn.h>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Guards both calls and failing, because the fsync replacement below reads the two together.
std::mutex calls_mutex;
std::vector<std::string> calls;
// Empty means no sync is made to fail. The path must be spelled as /proc reports it, because it is
// compared with recorded entries, and fdatasync does not consult it.
std::string failing; // fsync of this path fails with EIO

// Turns the descriptor back into a path through its /proc/self/fd link. The kernel reports that
// path with symbolic links resolved, so expected paths have to go through real_path first or they
// might not match.
void record(const char *call, int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink writes no terminator, so one byte of the buffer is held back for it.
    ssize_t n = readlink(link, path, sizeof path - 1);
    // A failed readlink returns -1, which leaves an empty path, so the entry is just the call's
    // name and a space.
    path[n > 0 ? n : 0] = '\0';
    std::lock_guard<std::mutex> lock(calls_mutex);
    calls.push_back(std::string(call) + " " + path);
}

// Hands over the calls recorded so far and leaves the list empty, so each check sees only what
// happened since the previous take().
std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(calls_mutex);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
}

bool has(const std::vector<std::string> &list, const std::string &entry) {
    for (const std::string &s : list)
        if (s == entry)
            return true;
    return false;
}

// Falls back to the path as given when it cannot be resolved.
std::string real_path(const std::string &path) {
    char resolved[4096];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

} // namespace

// A definition in the program itself comes before the C library's in dynamic symbol lookup, so
// fsync calls bound that way arrive here.
extern "C" int fsync(int fd) {
    // Must stay outside the block below: record locks calls_mutex itself, and std::mutex cannot be
    // locked twice by one thread. It also runs first, so that a sync made to fail is still listed
    // and is the entry calls.back() looks at.
    record("fsync", fd);
    {
        std::lock_guard<std::mutex> lock(calls_mutex);
        if (!failing.empty() && calls.back() == "fsync " + failing) {
            errno = EIO;
            return -1;
        }
    }
    // RTLD_NEXT finds the next definition after this one. Calling fsync by name here would recurse
    // without end. The static keeps the lookup to one per process.
    static auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    return next(fd);
}

extern "C" int fdatasync(int fd) {
    record("fdatasync", fd);
    static auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
    return next(fd);
}

namespace {

TEST(ZrFileSync, SyncsReachTheDiskAndDirectoriesFollowTheirNames) {
    korvane_test::TempDir tmp("zr_sync");
    std::string dir = real_path(tmp.path());
    std::string a = dir + "/a", b = dir + "/b";
    // Drops whatever the setup of the temporary directory may have recorded.
    take();

    zr_file_t *f = nullptr;
    ASSERT_EQ(file_open(&f, a.c_str(), FILE_READ_WRITE | FILE_CREATE | FILE_BINARY), nullptr);
    EXPECT_TRUE(has(take(), "fsync " + dir)) << "creation syncs the directory";
    int64_t written = 0;
    ASSERT_EQ(file_write(f, "data", 4, &written), nullptr);
    ASSERT_EQ(file_sync(f), nullptr);
    EXPECT_TRUE(has(take(), "fdatasync " + a));
    ASSERT_EQ(file_flush(f), nullptr);
    // The take() two lines up emptied the list, so this entry can only come from file_flush, which
    // therefore syncs data just as file_sync does.
    EXPECT_TRUE(has(take(), "fdatasync " + a));
    ASSERT_EQ(file_close(f), nullptr);

    // Same flags as the first open. The only difference is that the name now exists, so
    // FILE_CREATE has nothing to add to the directory.
    ASSERT_EQ(file_open(&f, a.c_str(), FILE_READ_WRITE | FILE_CREATE | FILE_BINARY), nullptr);
    EXPECT_FALSE(has(take(), "fsync " + dir)) << "opening an existing file creates nothing";
    ASSERT_EQ(file_close(f), nullptr);

    ASSERT_EQ(file_rename(a.c_str(), a.size(), b.c_str(), b.size(), ZR_FT_FILE), nullptr);
    EXPECT_TRUE(has(take(), "fsync " + dir));
    int64_t saved = 0;
    ASSERT_EQ(file_save((dir + "/s").c_str(), FILE_BINARY, 1, "x", 1, &saved), nullptr);
    // Kept in a variable because two entries are looked up and a second take() would find the list
    // empty.
    std::vector<std::string> save_calls = take();
    EXPECT_TRUE(has(save_calls, "fdatasync " + dir + "/s"));
    EXPECT_TRUE(has(save_calls, "fsync " + dir));
    ASSERT_EQ(zr_filemisc_delete(b.c_str(), b.size(), ZR_FT_FILE), nullptr);
    EXPECT_TRUE(has(take(), "fsync " + dir));
    std::string sub = dir + "/sub";
    ASSERT_EQ(zr_filemisc_create(sub.c_str(), sub.size(), ZR_FT_DIRECTORY), nullptr);
    EXPECT_TRUE(has(take(), "fsync " + dir));
    ASSERT_EQ(zr_filemisc_delete(sub.c_str(), sub.size(), ZR_FT_DIRECTORY), nullptr);
    // The sync expected is of the parent that held the name, not of the removed directory.
    EXPECT_TRUE(has(take(), "fsync " + dir));
}

// With a batch attached, creations, renames and removals note their directories instead of
// syncing them; the commit syncs each directory once, and one whose sync failed waits for the
// next commit.
TEST(ZrFileSync, ABatchSyncsEachDirectoryOnceAtItsCommit) {
    korvane_test::TempDir tmp("zr_sync_batch");
    const std::string dir = real_path(tmp.path()), sub = dir + "/sub";
    // Made before the batch is attached, so its own directory sync is immediate and is thrown away
    // by the take() below.
    ASSERT_EQ(zr_filemisc_create(sub.c_str(), sub.size(), ZR_FT_DIRECTORY), nullptr);
    zr_dir_sync_batch_t *batch = zr_dir_sync_batch_create();
    take();
    // Attaching returns the batch that was attached before: none here, and this batch when it is
    // replaced by nullptr further down.
    EXPECT_EQ(zr_dir_sync_batch_attach(batch), nullptr);
    int64_t saved = 0;
    // Three names go into dir and one into sub, and the rename touches dir again. Syncing at once
    // would give dir several entries, while the commit must give it one.
    for (const std::string name : {"/a", "/b", "/c", "/sub/d"})
        ASSERT_EQ(file_save((dir + name).c_str(), FILE_BINARY, 1, "x", 1, &saved), nullptr);
    const std::string a = dir + "/a", e = dir + "/e";
    ASSERT_EQ(file_rename(a.c_str(), a.size(), e.c_str(), e.size(), ZR_FT_FILE), nullptr);
    EXPECT_EQ(zr_dir_sync_batch_attach(nullptr), batch);
    std::vector<std::string> during = take();
    EXPECT_FALSE(has(during, "fsync " + dir));
    EXPECT_FALSE(has(during, "fsync " + sub));
    EXPECT_TRUE(has(during, "fdatasync " + dir + "/sub/d")) << "file data is synced as before";

    // Detached: a creation syncs at once again.
    ASSERT_EQ(file_save((dir + "/f").c_str(), FILE_BINARY, 1, "x", 1, &saved), nullptr);
    EXPECT_TRUE(has(take(), "fsync " + dir));

    {
        std::lock_guard<std::mutex> lock(calls_mutex);
        // From here an fsync of dir returns -1 with EIO, while other paths still reach the real
        // call.
        failing = dir;
    }
    zr_errstack_t *error = zr_dir_sync_batch_commit(batch);
    EXPECT_NE(error, nullptr);
    zr_errstack_destroy(error);
    {
        std::lock_guard<std::mutex> lock(calls_mutex);
        failing.clear();
    }
    // Discards the failed commit's entries, since the attempt on dir was recorded too and would
    // spoil the counts below.
    take();
    EXPECT_EQ(zr_dir_sync_batch_commit(batch), nullptr);
    const std::vector<std::string> committed = take();
    EXPECT_EQ(std::count(committed.begin(), committed.end(), "fsync " + dir), 1);
    // sub is still pending here, although only dir was made to fail: the first commit did not
    // settle it either.
    EXPECT_EQ(std::count(committed.begin(), committed.end(), "fsync " + sub), 1);
    EXPECT_EQ(zr_dir_sync_batch_commit(batch), nullptr);
    EXPECT_TRUE(take().empty()) << "nothing is left after a commit";
    zr_dir_sync_batch_destroy(batch);
}

} // namespace
