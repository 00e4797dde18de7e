// System services: random bits and seeds, environment, numeric ids, accounts, processes,
// sleeps, and the cancel reports.
#include "utility/core/zr_miscsys.h"

#include "tests/support/random_refusal.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <pwd.h>
#include <string>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The count includes the two dot entries and the descriptor that opendir itself holds. These are
// the same on every call, so only the difference between two counts means anything.
int open_descriptors() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

TEST(ZrMiscsys, RandomBitsAndSeedsDiffer) {
    uint64_t a = 0, b = 0;
    ASSERT_EQ(zr_miscsys_crypt_random64(&a), nullptr);
    ASSERT_EQ(zr_miscsys_crypt_random64(&b), nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(zr_miscsys_random_seed(), zr_miscsys_random_seed());
}

// Without the random source the bits are an error, never a silent 0; the seed still comes,
// from its other inputs, with a warning.
TEST(ZrMiscsys, ARefusedRandomSourceIsAnError) {
    zr_test::event_capture events;
    korvane_test::refuse_random(ENOSYS);
    uint64_t bits = 7;
    zr_errstack_t *e = zr_miscsys_crypt_random64(&bits);
    uint64_t seed = zr_miscsys_random_seed();
    // The source is restored before the first assertion, because a failed ASSERT leaves the test
    // at once and would keep it refused for the tests that follow.
    korvane_test::refuse_random(0);
    ASSERT_NE(e, nullptr);
    // The variable started at 7, so the 0 was written by the failed call; callers have to look at
    // the error and not at the value.
    EXPECT_EQ(bits, 0u);
    EXPECT_STREQ(zr_errstack_get_line(e, zr_errstack_get_depth(e) - 1),
                 "Unable to read the system's random source.");
    zr_errstack_destroy(e);
    EXPECT_NE(seed, 0u);
    ASSERT_EQ(events.count(), 1u);
    EXPECT_EQ(events.all()[0].level, ZR_EVENT_LEVEL_WARNING);
    EXPECT_NE(events.all()[0].text.find("without the system's random source"), std::string::npos)
        << events.all()[0].text;
}

TEST(ZrMiscsys, EnvironmentWithALongValue) {
    std::string value(2000, 'v');
    setenv("ZR_MISCSYS_TEST", value.c_str(), 1);
    zr_rope_t *r = zr_rope_create(nullptr);
    EXPECT_TRUE(zr_miscsys_getenv("ZR_MISCSYS_TEST", r));
    EXPECT_EQ(std::string(zr_rope_text(r)), value);
    // The lookup asserts on a rope with content, so it has to be cleared between calls.
    zr_rope_clear(r);
    EXPECT_FALSE(zr_miscsys_getenv("ZR_MISCSYS_TEST_UNSET", r));
    zr_test::assert_capture capture;
    zr_rope_set(r, "x");
    zr_miscsys_getenv("ZR_MISCSYS_TEST", r);
    EXPECT_EQ(capture.only(), "Argument rope is non-empty.");
    zr_rope_destroy(r);
}

TEST(ZrMiscsys, NumericIds) {
    struct row {
        const char *text;
        int32_t id;
    };
    // Text without the # gives 0, the same answer as #0, while a # followed by anything but a
    // number up to 65535 gives -1.
    const row rows[] = {{"#65535", 65535}, {"#65536", -1}, {"#a", -1},  {"#", -1},
                        {"42", 0},         {"#0", 0},      {"#12x", -1}};
    for (const row &r : rows)
        EXPECT_EQ(zr_parse_numeric_id(r.text), r.id) << r.text;
}

TEST(ZrMiscsys, AccountsByName) {
    struct passwd *me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    zr_user_account_t record;
    ASSERT_NE(zr_user_account_lookup(me->pw_name, &record), nullptr);
    EXPECT_STREQ(record.name, me->pw_name);
    EXPECT_EQ(record.user_id, me->pw_uid);
    EXPECT_EQ(record.group_id, me->pw_gid);
    // The home directory is handed out with a closing slash.
    EXPECT_EQ(record.home_directory[strlen(record.home_directory) - 1], '/');
    EXPECT_STREQ(record.password, "");
    EXPECT_EQ(zr_user_get_id(me->pw_name), static_cast<int32_t>(me->pw_uid));

    // An unknown name never comes back as the system's own account.
    EXPECT_EQ(zr_user_account_lookup("no_such_account_zr", &record), nullptr);
    EXPECT_EQ(zr_user_get_id("no_such_account_zr"), -1);
    zr_user_account_t *system = zr_user_account_lookup("system", &record);
    // The name system resolves only for a process with the privilege; others get null, as for an
    // unknown name.
    if (zr_miscsys_has_tcb_privilege()) {
        ASSERT_NE(system, nullptr);
        EXPECT_STREQ(record.full_name, "Windows SYSTEM User");
        EXPECT_EQ(record.user_id, 0u);
    } else {
        EXPECT_EQ(system, nullptr);
    }
}

TEST(ZrMiscsys, ProcessesAndMemory) {
    EXPECT_EQ(zr_miscsys_process_id(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(zr_miscsys_parent_process_id(), static_cast<uint32_t>(getppid()));
    EXPECT_TRUE(zr_miscsys_process_is_running(zr_miscsys_parent_process_id()));
    EXPECT_FALSE(zr_miscsys_process_is_running(0));
    // This number is above the highest process id that Linux hands out, so no process can have it.
    EXPECT_FALSE(zr_miscsys_process_is_running(0x7FFFFFF0));
    EXPECT_EQ(zr_miscsys_has_tcb_privilege(), geteuid() == 0);
    uint64_t available = zr_miscsys_available_memory();
    EXPECT_GT(available, 0u);
    EXPECT_NE(available, UINT64_MAX);
    EXPECT_EQ(zr_miscsys_socket_startup(), 0);
}

TEST(ZrMiscsys, MicrosecondSleepWaitsAndLeavesNothingOpen) {
    int before = open_descriptors();
    // The steady clock is not moved by changes to the system time, so the measured wait cannot
    // come out short.
    auto start = std::chrono::steady_clock::now();
    zr_sleep_microseconds(1500);
    zr_sleep_microseconds(0);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::microseconds(1500));
    EXPECT_EQ(open_descriptors(), before);
}

TEST(ZrMiscsys, NoCancelWithoutARequest) {
    EXPECT_FALSE(zr_miscsys_poll_cancel());
    EXPECT_FALSE(zr_miscsys_soft_cancel_requested());
    EXPECT_FALSE(zr_miscsys_hard_cancel_requested());
    EXPECT_EQ(zr_miscsys_cancel_error(), nullptr);
    EXPECT_EQ(zr_wrapper_check_cancel(nullptr, nullptr), nullptr);
}

// A process of the system's account whose parent ends sees a hard cancel; before, nothing.
TEST(ZrMiscsys, TheEndOfTheParentIsAHardCancel) {
    if (!zr_miscsys_has_tcb_privilege())
        GTEST_SKIP() << "needs the system's account (root)";
    // The child sends its findings through report; go tells the middle process that the child has
    // made its first poll.
    int report[2], go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    // The test needs a parent that can end while the test lives on, so the middle process is put
    // between the two: it starts the child, waits for its byte and exits.
    pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        pid_t child = fork();
        if (child == 0) {
            // The parent's id and the first poll are taken before the byte is written. Until then
            // the middle process is blocked in its read and cannot end too early.
            pid_t parent = getppid();
            char before = zr_miscsys_poll_cancel() ? '1' : '0';
            (void)!write(go[1], &before, 1);
            // When the parent ends, the child is given another one and getppid changes. The bound
            // of 5000 rounds keeps the child from waiting forever.
            for (int i = 0; i < 5000 && getppid() == parent; ++i)
                usleep(1000);
            std::string line = zr_miscsys_poll_cancel() ? "1" : "0";
            zr_errstack_t *e = zr_miscsys_cancel_error();
            if (e != nullptr) {
                line += zr_errstack_get_line(e, 1);
                zr_errstack_destroy(e);
            }
            std::string out = std::string(1, before) + line;
            (void)!write(report[1], out.data(), out.size());
            // _exit skips the exit handlers and buffered output that the forked copy inherited
            // from the test program.
            _exit(0);
        }
        char c;
        (void)!read(go[0], &c, 1);
        _exit(0);
    }
    // The read loop below ends only when every copy of the write end is closed, so this process
    // must give up its own.
    close(report[1]);
    // This waits for the middle process only. The child is not a child of the test, so its end is
    // noticed through the pipe.
    waitpid(middle, nullptr, 0);
    char buffer[256] = {};
    ssize_t n = 0, got;
    // One byte is held back from the zeroed buffer so that the text stays terminated.
    while ((got = read(report[0], buffer + n, sizeof buffer - 1 - n)) > 0)
        n += got;
    // The first digit is the poll before the parent ended and the second the poll after it,
    // followed by the line from the cancel error.
    EXPECT_STREQ(buffer, "01Hard terminating, operation cancelled.");
    close(report[0]);
}

} // namespace
