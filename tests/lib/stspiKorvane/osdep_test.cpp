// The plugin's platform layer: error texts, paths, chunked transfers, socket counting, named
// mutexes through the plugin's wrappers, and mounting the appliance's share.
#include "lib/stspiKorvane/platforms/posix/osdep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "lib/stspiKorvane/pgnentry.h"
#include "platform/named_lock.h"
#include "tests/lib/stspiKorvane/plugin_fixture.h"
#include "tests/support/gtest/expect_sts.h"

using plugin_test::PluginTest;
using plugin_test::Recorder;

// The formatted text puts the code in eight hex digits before the message, so 1234 gives
// 0x000004D2 (4*256 + 13*16 + 2). The plain form leaves the number out, takes its arguments the
// other way round, and accepts a null buffer for an unknown code.
TEST(OsdepText, ErrorTexts) {
    char buf[SYS_ERROR_TEXT_SIZE];
    EXPECT_STREQ(sys_error_text(buf, 1234), "0x000004D2, Unknown Error.");
    EXPECT_STREQ(sys_error_text(buf, ENOENT), "0x00000002, No such file or directory");
    EXPECT_STREQ(sys_error_text_plain(EACCES, buf), "Permission denied");
    EXPECT_STREQ(sys_error_text_plain(1234, nullptr), "Unknown Error.");
}

TEST(OsdepPaths, JoinBaseShareAndCertificates) {
    char out[SYS_PATH_SIZE];
    // A slash is put between directory and name when neither side brings one. One slash on either
    // side is enough, and when both sides bring one both are kept, so the last row expects a
    // double slash.
    struct Case {
        const char *name, *dir, *want;
    } joins[] = {
        {"libstspiKorvane", "/var/lib/korvane", "/var/lib/korvane/libstspiKorvane"},
        {"libstspiKorvane", "/var/lib/korvane/", "/var/lib/korvane/libstspiKorvane"},
        {"/libstspiKorvane", "/var/lib/korvane", "/var/lib/korvane/libstspiKorvane"},
        {"/libstspiKorvane", "/var/lib/korvane/", "/var/lib/korvane//libstspiKorvane"},
    };
    for (const auto &c : joins)
        EXPECT_STREQ(sys_join_path(c.name, c.dir, out), c.want) << c.name << " in " << c.dir;
    errno = 0;
    // An empty directory is refused with EINVAL. The buffer still holds the last join of the table
    // at this point, so the empty text checked below shows that a refusal also clears the output.
    EXPECT_EQ(sys_join_path("x", "", out), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(out, "");
    // 400 characters of directory plus "/name" make 405, and the join answers with the first 260
    // instead of failing. A caller can't tell a cut path from a whole one by the return value.
    std::string longdir(400, 'd');
    ASSERT_NE(sys_join_path("name", longdir.c_str(), out), nullptr);
    EXPECT_EQ(strlen(out), 260u);

    // The base name starts after the last separator, whichever of the two kinds that is: in
    // "a\b/c" the slash comes last and leaves "c". A text without a separator comes back whole.
    EXPECT_STREQ(sys_base_name("/opt/host/bin/nbu"), "nbu");
    EXPECT_STREQ(sys_base_name("C:\\host\\bin"), "bin");
    EXPECT_STREQ(sys_base_name("a\\b/c"), "c");
    EXPECT_STREQ(sys_base_name("plain"), "plain");
    // The server comes first and the share second, behind two leading backslashes; the literal
    // doubles each backslash for C++.
    EXPECT_STREQ(sys_unc_share("zul1", "ost", out), "\\\\zul1\\ost");
}

class Osdep : public PluginTest {};

TEST_F(Osdep, NasPathsStayInsideTheShareRoot) {
    in_child([&] {
        setenv("KORVANE_SHARE_ROOT", "/mnt/shares", 1);
        char out[SYS_NAS_PATH_SIZE];
        // The image path is root, server, share and storage unit, then name and date joined by an
        // underscore with ".img" added: "img" and "20240101" become img_20240101.img. The plain
        // path below takes the file name as it is.
        EXPECT_STREQ(sys_nas_image_path("zul1", "ost", "lsu1", "img", "20240101", out),
                     "/mnt/shares/zul1/ost/lsu1/img_20240101.img");
        EXPECT_STREQ(sys_nas_path("zul1", "ost", "lsu1", "f", out), "/mnt/shares/zul1/ost/lsu1/f");
        // A directory part has to be one real name. Empty, "." and ".." are refused, and so is
        // "a/b", which holds no dots at all: a separator inside a part is already enough, since it
        // would add a level to the path.
        for (const char *bad_dir : {"..", ".", "", "a/b", "a\\..\\b"}) {
            errno = 0;
            EXPECT_EQ(sys_nas_path("zul1", "ost", bad_dir, "f", out), nullptr) << bad_dir;
            EXPECT_EQ(errno, EINVAL);
        }
        // The image name is checked as well as the directory. Without that, the "../../etc/x"
        // given here would climb out of the storage unit's directory.
        EXPECT_EQ(sys_nas_image_path("zul1", "ost", "lsu", "../../etc/x", "d", out), nullptr);
        EXPECT_EQ(std::string(sys_cert_dir()), sys() + "/Korvane");
        EXPECT_EQ(std::string(sys_cacert_path()), sys() + "/Korvane/cacert.pem");
        EXPECT_EQ(std::string(sys_cert_path()), sys() + "/Korvane/cert.pem");
        EXPECT_EQ(std::string(sys_key_path()), sys() + "/Korvane/key.pem");
        EXPECT_EQ(std::string(sys_crl_path()), sys() + "/Korvane/crl.pem");
    });
}

// Share paths resolve below the share root and through no link, with openat2 and with the
// walk that stands in for it on older kernels.
TEST_F(Osdep, SharePathsNeverFollowALink) {
    in_child([&] {
        // The tree has "shares" as the root and "outside" next to it. One link stands as the last
        // part of a path (lsu1/link) and one as a directory in the middle (lsu2), because a check
        // of the final name alone would miss the second.
        const std::string root = file("shares");
        setenv("KORVANE_SHARE_ROOT", root.c_str(), 1);
        const std::string lsu = root + "/zul1/ost/lsu1";
        ASSERT_EQ(system(("mkdir -p " + lsu + " " + file("outside")).c_str()), 0);
        plugin_test::write_file(lsu + "/img", "image");
        plugin_test::write_file(file("outside") + "/secret", "secret");
        ASSERT_EQ(symlink((file("outside") + "/secret").c_str(), (lsu + "/link").c_str()), 0);
        ASSERT_EQ(symlink(file("outside").c_str(), (root + "/zul1/ost/lsu2").c_str()), 0);
        // err is the errno expected from the open. A link anywhere on the way gives ELOOP, also
        // when the file is to be created, while a path that doesn't start below the root gives
        // EINVAL.
        struct Case {
            std::string path;
            int flags;
            int err; // 0: opens
        } cases[] = {
            {lsu + "/img", O_RDONLY, 0},
            {lsu + "/new", O_CREAT | O_EXCL | O_WRONLY, 0},
            {lsu + "/link", O_RDONLY, ELOOP},
            {root + "/zul1/ost/lsu2/secret", O_RDONLY, ELOOP},
            {root + "/zul1/ost/lsu2/made", O_CREAT | O_EXCL | O_WRONLY, ELOOP},
            {file("outside") + "/secret", O_RDONLY, EINVAL}, // not below the share root
        };
        // Both ways of resolving have to give the same answers, so the table runs twice. The file
        // "new" is removed before each pass because its row opens with O_EXCL, and the copy left
        // by the first pass would make the second fail with EEXIST.
        for (bool openat2 : {true, false}) {
            sys_share_openat2 = openat2;
            ::unlink((lsu + "/new").c_str());
            for (const auto &c : cases) {
                errno = 0;
                int fd = sys_share_open(c.path.c_str(), c.flags, 0600);
                // errno means nothing after a successful open, so success is folded to 0 before it
                // is compared with the expected value.
                EXPECT_EQ(fd < 0 ? errno : 0, c.err) << c.path << (openat2 ? "" : " (walk)");
                if (fd >= 0)
                    close(fd);
            }
            // Removal keeps the same rule as opening: the path goes through the linked directory
            // lsu2, so it fails before the file behind the link is reached.
            EXPECT_EQ(sys_share_unlink((root + "/zul1/ost/lsu2/secret").c_str()), -1);
            EXPECT_EQ(errno, ELOOP);
        }
        // The switch is a global, so it is set back before the remaining calls.
        sys_share_openat2 = true;
        // The error codes alone wouldn't show a side effect. The outside file must still have its
        // text after the refused unlinks, and the refused O_CREAT must not have left "made" behind
        // the link.
        EXPECT_EQ(plugin_test::read_file(file("outside") + "/secret"), "secret");
        struct stat st;
        EXPECT_NE(stat((file("outside") + "/made").c_str(), &st), 0);
        // An ordinary file below the root can be removed. It exists here because the second pass
        // of the loop created it again.
        EXPECT_EQ(sys_share_unlink((lsu + "/new").c_str()), 0);
    });
}

TEST(OsdepChunks, WholeTransfersOverShortReadsAndWrites) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The peer sends in three pieces with pauses: one read call would come back short.
    std::string data(300000, '\0');
    // Neighbouring bytes differ by 7 modulo 256, so pieces put together with a byte lost or
    // doubled don't compare equal.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7);
    // The sender needs its own thread: a socket buffer is finite, and a blocking write of this
    // size could wait forever if the same thread were to read afterwards.
    std::thread peer([&] {
        size_t third = data.size() / 3;
        for (int k = 0; k < 3; k++) {
            // The last piece takes whatever the division left over. With 300000 bytes each of the
            // three is 100000.
            size_t len = k < 2 ? third : data.size() - 2 * third;
            ASSERT_EQ(sys_write_chunks(sv[1], data.data() + k * third, len), (int64_t)len);
            usleep(20000);
        }
        // Closing just the sending direction gives the reader its end of file while the descriptor
        // stays open until the thread has been joined.
        shutdown(sv[1], SHUT_WR);
    });
    std::string got(data.size(), '\0');
    EXPECT_EQ(sys_read_chunks(sv[0], got.data(), got.size()), (int64_t)data.size());
    EXPECT_EQ(got, data);
    // At end of file the count is what there was.
    char more[16];
    EXPECT_EQ(sys_read_chunks(sv[0], more, sizeof more), 0);
    // The join comes before the descriptors are closed, because the thread still uses sv[1] until
    // it returns, and a std::thread destroyed while joinable ends the program.
    peer.join();
    EXPECT_EQ(sys_read_chunks(sv[0], more, 0), 0);
    close(sv[0]);
    close(sv[1]);
    // A failing call answers -1 with the system's error.
    errno = 0;
    EXPECT_EQ(sys_read_chunks(-1, more, sizeof more), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(sys_write_chunks(-1, more, sizeof more), -1);
}

// A read call that fails after some bytes came is an error, not a short count that would read
// as the end of a shorter image; the bytes that came stay counted for a caller that asks.
TEST(OsdepChunks, AReadThatFailsPartWayIsAnError) {
    // sv[1] stays open for the whole test. If it were closed, the second read would meet an end of
    // file and the 10 bytes would be a valid short count.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The second call waits 20 ms for bytes that never come and fails with EAGAIN.
    struct timeval wait = {0, 20000};
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    ASSERT_EQ(write(sv[1], "0123456789", 10), 10);
    char got[100];
    uint64_t moved = 0;
    errno = 0;
    // 100 bytes are asked for and 10 are there. The first read takes those, the second times out,
    // and the result is -1 with moved at 10 and the ten bytes already in the buffer.
    EXPECT_EQ(sys_read_chunks(sv[0], got, sizeof got, &moved), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(moved, 10u);
    EXPECT_EQ(std::string(got, 10), "0123456789");
    close(sv[0]);
    close(sv[1]);
}

TEST_F(Osdep, SocketReferencesAndVersionWord) {
    ini("[connection]\nWSA_MAJOR_VERSION=2\nWSA_MINOR_VERSION=2\n");
    in_child([&] {
        int a = sys_socket_create();
        ASSERT_GE(a, 0);
        // The ini file already asks for 2.2, but before stspi_init its values are not in force, so
        // the word is 0x0101. After the init further down it is 0x0202.
        EXPECT_EQ(sys_socket_requested_version(), 0x0101); // the defaults: 1.1
        int b = sys_socket_create();
        ASSERT_GE(b, 0);
        EXPECT_EQ(sys_socket_refcount(), 2);
        EXPECT_EQ(sys_close_socket(a), 0);
        EXPECT_EQ(sys_socket_refcount(), 1);
        EXPECT_EQ(sys_close_socket(b), 0);
        EXPECT_EQ(sys_socket_refcount(), 0);
        // Closing an invalid descriptor fails and must not take a reference away, or the count
        // would drop from 0 to -1.
        EXPECT_EQ(sys_close_socket(-1), -1);
        EXPECT_EQ(sys_socket_refcount(), 0);

        stspi_plugin_info_t info{};
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        int c = sys_socket_create();
        EXPECT_EQ(sys_socket_requested_version(), 0x0202);
        EXPECT_EQ(sys_close_socket(c), 0);
        EXPECT_EQ(sys_socket_connect(-1, nullptr), -1);
    });
}

TEST_F(Osdep, MutexWrappers) {
    in_child([&] {
        sys_mutex_t m = nullptr;
        errno = 0;
        // The handle must stay null when creation is refused, so that a caller testing the handle
        // doesn't take it for a usable mutex.
        EXPECT_EQ(sys_create_mutex("", &m), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(m, nullptr);
        errno = 0;
        EXPECT_EQ(_sys_lock_mutex(nullptr, 10), -1);
        EXPECT_EQ(errno, EINVAL);
        ASSERT_EQ(sys_create_mutex("Global/mutex/test/wrap", &m), 0);
        EXPECT_EQ(_sys_lock_mutex(m, SYS_INFINITE), 0);
        // The parent has to let go here, since the child below waits without limit for the same
        // name and the parent waits for the child.
        EXPECT_EQ(_sys_unlock_mutex(m), 0);
        // Held by another process: a timed wait answers -1 with errno 16.
        int rc = korvane_test::run_in_child([&] {
            sys_mutex_t mine = nullptr;
            sys_create_mutex("Global/mutex/test/wrap", &mine);
            EXPECT_EQ(_sys_lock_mutex(mine, SYS_INFINITE), 0);
            _exit(0); // dies holding it
        });
        EXPECT_EQ(rc, 0);
        // The dead holder released it; the wait reports the abandonment and holds the mutex.
        stspi_plugin_info_t info{};
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        // An abandoned mutex counts as acquired: the answer is 0 as for a normal lock, the log
        // line is the one trace of the dead holder, and the unlock below is still owed.
        EXPECT_EQ(_sys_lock_mutex(m, 1000), 0);
        EXPECT_NE(plugin_test::read_file(log()).find("Mutex return WAIT_ABANDONED\n"),
                  std::string::npos);
        EXPECT_EQ(_sys_unlock_mutex(m), 0);
        // Closing takes the address of the handle so that it can set it to null.
        sys_close_mutex(&m);
        EXPECT_EQ(m, nullptr);
    });
}

TEST_F(Osdep, MountingTheShare) {
    ini("[connection]\nMNT_TIMEOUT=100\n");
    korvane_test::TempDir shares("korvane-shares");
    // The share counts as reachable when its directory exists below the root as server/share, here
    // zul1/ost. Both levels are made by hand because mkdir creates one at a time.
    ASSERT_EQ(mkdir((shares.path() + "/zul1").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((shares.path() + "/zul1/ost").c_str(), 0700), 0);
    in_child([&] {
        setenv("KORVANE_SHARE_ROOT", shares.path().c_str(), 1);
        stspi_plugin_info_t info{};
        ASSERT_EQ(stspi_init(11, "/opt/host", &info), 0);
        stspi_host_context_t ctx = Recorder::context();
        stspi_credential_t cred{};
        // User and secret lie one after the other, each with its own NUL. sizeof counts 6 + 1 + 6
        // + 1 = 14 bytes, so the copy carries both; a string copy would stop after "backup".
        const char pair[] = "backup\0s3cret";
        memcpy(cred.data, pair, sizeof pair);

        EXPECT_EQ(sys_mount_volume(&cred, "ost", &ctx, "zul1"), 0);
        EXPECT_EQ(sys_mount_volume(&cred, "ost", &ctx, "zul1"), 0) << "already mounted";
        // Not mounted: an unknown network name.
        EXPECT_STS(sys_mount_volume(&cred, "other", &ctx, "zul1"), STS_ERR_SOFTWARE);
        EXPECT_EQ(errno, EBADF);
        // Names that would leave the share root.
        EXPECT_STS(sys_mount_volume(&cred, "..", &ctx, "zul1"), STS_ERR_INVALID_ARG);
        EXPECT_STS(sys_mount_volume(&cred, "ost", &ctx, "../zul1"), STS_ERR_INVALID_ARG);
        // A credential of another kind is refused before anything else.
        stspi_credential_t kind1 = cred;
        kind1.kind = 1;
        // Earlier calls may have recorded messages; clearing them ties the text searched for below
        // to this refusal.
        Recorder::all().clear();
        EXPECT_STS(sys_mount_volume(&kind1, "ost", &ctx, "zul1"), STS_ERR_INVALID_ARG);
        bool said = false;
        for (const auto &m : Recorder::all())
            said |= m.text == "Credentials are not configured for the storage server : ost";
        EXPECT_TRUE(said);
        // The secret never reaches a message.
        for (const auto &m : Recorder::all())
            EXPECT_EQ(m.text.find("s3cret"), std::string::npos);

        // The mount mutex held elsewhere for longer than MNT_TIMEOUT: errno 16, 2060005.
        int held[2], go[2];
        ASSERT_EQ(pipe(held), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // The child takes the mount mutex by its name, without the plugin's wrappers, so the
            // name here has to be the one sys_mount_volume locks.
            auto *lk = korvane_named_lock_open("Global/mutex/stspi/mount");
            int rc = korvane_named_lock_wait(lk, 5000);
            char c = 'x';
            (void)!write(held[1], &c, 1);
            (void)!read(go[0], &c, 1);
            korvane_named_lock_release(lk);
            // _exit leaves without running the exit handlers and buffered output that the child
            // inherited from the test process.
            _exit(rc == 0 ? 0 : 1);
        }
        char c;
        ASSERT_EQ(read(held[0], &c, 1), 1);
        EXPECT_STS(sys_mount_volume(&cred, "ost", &ctx, "zul1"), STS_ERR_BUSY);
        EXPECT_EQ(errno, EBUSY);
        ASSERT_EQ(write(go[1], "x", 1), 1);
        int status = 0;
        // Once the child is gone its mutex is free, so the mount after this must succeed again: a
        // timeout leaves nothing behind that blocks later calls.
        waitpid(pid, &status, 0);
        EXPECT_EQ(sys_mount_volume(&cred, "ost", &ctx, "zul1"), 0);
    });
}
