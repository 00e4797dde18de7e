// Named locks: private lock files, exclusion between processes, release by a dead holder.
#include "platform/named_lock.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

using korvane_test::run_in_child;
using korvane_test::TempDir;

namespace {

// Exercises locks backed by files: how a name becomes a file name, which files and folders are
// accepted, recursion within one thread, and exclusion, timeout and abandonment between processes.
// The fixture points KORVANE_SYSTEM_DIR at a new temporary directory for each test and unsets it
// afterwards. The process tests fork and keep parent and child in step with one-byte pipes, so a
// check runs only once the other side has reached the state it needs.
class NamedLock : public ::testing::Test {
protected:
    TempDir dir{"korvane-lock"};
    void SetUp() override { setenv("KORVANE_SYSTEM_DIR", dir.path().c_str(), 1); }
    void TearDown() override { unsetenv("KORVANE_SYSTEM_DIR"); }
    std::string path(const char *name) { return korvane_named_lock_path(dir.path(), name); }
};

// Pipe-based handshake with a child process.
struct Pipe {
    // fd[0] is the read end and fd[1] the write end. A pipe made before fork() is shared, so
    // either process may send or receive on it.
    int fd[2];
    Pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~Pipe() {
        close(fd[0]);
        close(fd[1]);
    }
    void send() { EXPECT_EQ(write(fd[1], "x", 1), 1); }
    // Blocks until the other side has sent its byte, which is what orders the two processes.
    void recv() {
        char c;
        EXPECT_EQ(read(fd[0], &c, 1), 1);
    }
};

} // namespace

TEST(NamedLockPath, EncodesEveryNameIntoOneFile) {
    // The slash becomes %2F and the percent sign itself becomes %25, so "a%2Fb" turns into a%252Fb
    // and cannot meet the encoding of "a/b", which is a%2Fb. A leading dot is encoded too, while
    // the dot inside "a_b-c.d" stays.
    struct Case {
        const char *name;
        const char *file;
    } cases[] = {
        {"Global/mutex/stspi/init", "/s/locks/Global%2Fmutex%2Fstspi%2Finit.lock"},
        {"/mutex/stspi/index", "/s/locks/%2Fmutex%2Fstspi%2Findex.lock"},
        {"..", "/s/locks/%2E..lock"},
        {"a_b-c.d", "/s/locks/a_b-c.d.lock"},
        {"a%2Fb", "/s/locks/a%252Fb.lock"}, // distinct from "a/b"
    };
    for (const auto &c : cases)
        EXPECT_EQ(korvane_named_lock_path("/s", c.name), c.file);
}

TEST_F(NamedLock, RefusesEmptyNames) {
    errno = 0;
    EXPECT_EQ(korvane_named_lock_open(""), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(korvane_named_lock_open(nullptr), nullptr);
    EXPECT_EQ(korvane_named_lock_wait(nullptr, 0), -1);
}

TEST_F(NamedLock, LockFileIsPrivateToTheUser) {
    auto *lk = korvane_named_lock_open("Global/mutex/test/private");
    ASSERT_NE(lk, nullptr);
    // The wait comes before the stat so that the lock file exists by then, whichever call creates
    // it.
    ASSERT_EQ(korvane_named_lock_wait(lk, 1000), KORVANE_LOCK_ACQUIRED);
    struct stat st;
    ASSERT_EQ(stat(path("Global/mutex/test/private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(stat((dir.path() + "/locks").c_str(), &st), 0);
    // For the folder just the group and other bits must be clear; the owner's bits are left open.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_EQ(korvane_named_lock_release(lk), 0);
    korvane_named_lock_close(lk);

    // A lock file of ours left open to others is narrowed before use.
    std::string p = path("wide");
    { std::ofstream(p.c_str()); }
    // chmod() sets exactly 0666, whereas the mode given by the stream's creation depends on the
    // umask.
    ASSERT_EQ(chmod(p.c_str(), 0666), 0);
    lk = korvane_named_lock_open("wide");
    ASSERT_EQ(korvane_named_lock_wait(lk, 1000), KORVANE_LOCK_ACQUIRED);
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    korvane_named_lock_release(lk);
    korvane_named_lock_close(lk);
}

TEST_F(NamedLock, RefusesFilesThatAreNotOurs) {
    // Made by hand so that the obstacles are in place before the lock code first looks at the
    // folder.
    ASSERT_EQ(mkdir((dir.path() + "/locks").c_str(), 0700), 0);
    // Another user's lock file (needs the right to give files away, as root has).
    std::string foreign = path("foreign");
    { std::ofstream(foreign.c_str()); }
    // Without the right to give files away the foreign case is skipped below, while the link and
    // folder cases still run.
    bool can_chown = chown(foreign.c_str(), 65534, 65534) == 0;
    // A symbolic link in place of the file.
    std::string link = path("link");
    // The link's target does not exist, so an open that followed the link and created the file
    // would leave "elsewhere" behind for the last check to find.
    ASSERT_EQ(symlink((dir.path() + "/elsewhere").c_str(), link.c_str()), 0);
    // A folder in place of the file.
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);

    for (const char *name : {"link", "folder", "foreign"}) {
        if (std::string(name) == "foreign" && !can_chown)
            continue;
        auto *lk = korvane_named_lock_open(name);
        errno = 0;
        EXPECT_EQ(korvane_named_lock_wait(lk, 100), -1) << name;
        EXPECT_EQ(errno, EACCES) << name;
        // A failed wait leaves the lock free for the next try in this process.
        EXPECT_EQ(korvane_named_lock_release(lk), -1);
        korvane_named_lock_close(lk);
    }
    struct stat st;
    EXPECT_NE(lstat((dir.path() + "/elsewhere").c_str(), &st), 0); // nothing made through the link
}

TEST_F(NamedLock, RefusesALockFolderOfAnotherUser) {
    std::string locks = dir.path() + "/locks";
    ASSERT_EQ(mkdir(locks.c_str(), 0777), 0);
    if (chown(locks.c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "cannot give the folder away";
    auto *lk = korvane_named_lock_open("in-foreign-folder");
    errno = 0;
    EXPECT_EQ(korvane_named_lock_wait(lk, 100), -1);
    EXPECT_EQ(errno, EACCES);
    korvane_named_lock_close(lk);
}

TEST_F(NamedLock, MissingSystemDirectory) {
    // Replaces the value from SetUp() with a folder that was never made; TearDown() still unsets
    // the variable.
    setenv("KORVANE_SYSTEM_DIR", (dir.path() + "/absent").c_str(), 1);
    auto *lk = korvane_named_lock_open("nodir");
    errno = 0;
    EXPECT_EQ(korvane_named_lock_wait(lk, 100), -1);
    EXPECT_EQ(errno, ENOENT);
    korvane_named_lock_close(lk);
}

TEST_F(NamedLock, OpensOfOneNameShareOneRecursiveLock) {
    auto *a = korvane_named_lock_open("shared");
    auto *b = korvane_named_lock_open("shared");
    // Two waits through two handles need two releases. The third release finds no hold left and
    // fails with EPERM.
    ASSERT_EQ(korvane_named_lock_wait(a, -1), KORVANE_LOCK_ACQUIRED);
    EXPECT_EQ(korvane_named_lock_wait(b, 0), KORVANE_LOCK_ACQUIRED); // same thread, same lock
    EXPECT_EQ(korvane_named_lock_release(b), 0);
    EXPECT_EQ(korvane_named_lock_release(a), 0);
    errno = 0;
    EXPECT_EQ(korvane_named_lock_release(a), -1);
    EXPECT_EQ(errno, EPERM);
    korvane_named_lock_close(a);
    // One open left: the lock still works.
    EXPECT_EQ(korvane_named_lock_wait(b, 0), KORVANE_LOCK_ACQUIRED);
    EXPECT_EQ(korvane_named_lock_release(b), 0);
    korvane_named_lock_close(b);
}

TEST_F(NamedLock, ExcludesOtherProcessesUntilReleased) {
    // The child sends on held after its wait has returned, and the parent sends on go to let it
    // release.
    Pipe held, go;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto *lk = korvane_named_lock_open("xproc");
        int rc = korvane_named_lock_wait(lk, 5000);
        // Sent whatever the wait returned, so a failed wait reaches the parent as exit status 1
        // instead of leaving it blocked in recv().
        held.send();
        go.recv();
        korvane_named_lock_release(lk);
        // _exit() skips the exit handlers and destructors copied from the parent, which the parent
        // still has to run itself.
        _exit(rc == KORVANE_LOCK_ACQUIRED ? 0 : 1);
    }
    held.recv();
    auto *lk = korvane_named_lock_open("xproc");
    errno = 0;
    // The child is sitting in go.recv() with the lock held, so this wait can end only by timing
    // out.
    EXPECT_EQ(korvane_named_lock_wait(lk, 50), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    go.send();
    EXPECT_EQ(korvane_named_lock_wait(lk, 5000), KORVANE_LOCK_ACQUIRED);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A child forked while this process holds the lock does not share the hold.
    EXPECT_EQ(run_in_child([&] {
                  // The child uses the handle inherited through fork(), whose copied memory dates
                  // from the parent's hold. A wait that looked at that memory alone would succeed
                  // here as a recursive one.
                  errno = 0;
                  EXPECT_EQ(korvane_named_lock_wait(lk, 50), -1);
                  EXPECT_EQ(errno, ETIMEDOUT);
              }),
              0);
    EXPECT_EQ(korvane_named_lock_release(lk), 0);
    EXPECT_EQ(run_in_child([&] {
                  EXPECT_EQ(korvane_named_lock_wait(lk, 1000), KORVANE_LOCK_ACQUIRED);
                  EXPECT_EQ(korvane_named_lock_release(lk), 0);
              }),
              0);
    korvane_named_lock_close(lk);
}

TEST_F(NamedLock, DeadHolderReleasesAsAbandoned) {
    Pipe held;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto *lk = korvane_named_lock_open("dead");
        if (korvane_named_lock_wait(lk, 5000) != KORVANE_LOCK_ACQUIRED)
            _exit(1);
        held.send();
        _exit(0); // ends holding the lock
    }
    held.recv();
    int status = 0;
    // Reaping the child first makes sure the holder is dead before this process asks for the lock.
    waitpid(pid, &status, 0);
    auto *lk = korvane_named_lock_open("dead");
    // The abandoned result still grants the lock, so it has to be released like any other hold.
    EXPECT_EQ(korvane_named_lock_wait(lk, 1000), KORVANE_LOCK_ABANDONED);
    EXPECT_EQ(korvane_named_lock_release(lk), 0);
    EXPECT_EQ(korvane_named_lock_wait(lk, 1000), KORVANE_LOCK_ACQUIRED); // released properly now
    EXPECT_EQ(korvane_named_lock_release(lk), 0);
    korvane_named_lock_close(lk);
}
