// Quarantine directories: unique event directories, preserved and attached captures with their
// description files, the shared quota and what a failed capture leaves behind.
#include "utility/core/zr_quarantine.h"

#include "utility/core/zr_log.h"
#include "utility/core/zr_o_stream.h"

#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Runs quarantine events against a temporary root with a quota of 1000 bytes and checks the
// directories, capture files, descriptions, usage and log text they leave. An event is created
// first, captures then move a file in or write bytes from memory, and closing the event reports
// the usage and removes a directory that got no captures. The events of a test draw on one shared
// quota. A file that cannot be opened reads as empty text in read_file, which is how a file that
// was moved away shows up.
std::string read_file(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists the names in sorted order, because readdir promises none. A directory that cannot be
// opened gives an empty list too, so an empty result does not tell a missing directory from an
// empty one.
std::vector<std::string> entries(const std::string &directory) {
    std::vector<std::string> out;
    if (DIR *d = opendir(directory.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Leaves the error alive, so the caller still has to destroy it.
std::string lines(const zr_errstack_t *error) {
    return zr_test::stack_lines(error);
}

// A quarantine over a private root, the program name "vdtest" and a log into a rope.
class ZrQuarantine : public ::testing::Test {
protected:
    void SetUp() override {
        // The hook belongs to the whole process rather than to the quarantine, so TearDown sets it
        // back for the tests that follow.
        zr_hooks_set_program_text([](zr_program_text which) -> const char * {
            return which == ZR_PROGRAM_NAME ? "vdtest" : "";
        });
        zr_rope_initialise(&logged, "");
        stream = zr_o_stream_create();
        zr_o_stream_attach_rope(stream, &logged);
        log = zr_log_create(nullptr, nullptr, stream);
        zr_log_set_level(log, ZR_LOG_SINK_STREAM, ZR_LOG_DEBUG_3);
        ASSERT_EQ(zr_quarantine_create(root.path().c_str(), 1000, &quarantine), nullptr);
    }
    // The quarantine goes first, then the log, its stream and the rope the stream writes to, so
    // nothing is destroyed while something built on it remains. The clock is reset here as well,
    // so a test that replaces it need not do so.
    void TearDown() override {
        zr_quarantine_destroy(quarantine);
        zr_log_destroy(log);
        zr_o_stream_destroy(stream);
        zr_rope_finalise(&logged);
        zr_quarantine_set_clock(nullptr);
        zr_hooks_set_program_text(nullptr);
    }
    zr_quarantine_event_t *event(const char *name) {
        zr_quarantine_event_t *e = nullptr;
        zr_errstack_t *error = zr_quarantine_event_create(quarantine, log, nullptr, name, &e);
        EXPECT_EQ(error, nullptr) << lines(error);
        return e;
    }
    // Returns a copy, so a test can go on using the path after it has closed the event.
    std::string directory(zr_quarantine_event_t *e) const {
        return zr_file_path_string(&e->directory);
    }
    std::string make_file(const std::string &name, size_t size) {
        std::string path = files.file(name);
        std::ofstream(path, std::ios::binary) << std::string(size, 'p');
        return path;
    }

    korvane_test::TempDir root{"quarantine"};
    // Evidence lives outside the root, so it does not count as captured, and one test can make
    // this directory read-only without touching the quarantine.
    korvane_test::TempDir files{"evidence"};
    zr_quarantine_t *quarantine = nullptr;
    zr_rope_t logged;
    zr_o_stream_t *stream = nullptr;
    zr_log_t *log = nullptr;
};

TEST_F(ZrQuarantine, CapturesMoveInOrWriteWithADescriptionEach) {
    zr_quarantine_event_t *e = event("bad cluster 7");
    ASSERT_NE(e, nullptr);
    const std::string dir = directory(e);
    // Finding the text at position 0 means that the path starts with the root, the program name
    // and the process id.
    EXPECT_EQ(dir.rfind(root.path() + "/vdtest-" + std::to_string(getpid()) + "-", 0), 0u) << dir;
    // The number at the end is the attempt, and the first one tried is 0.
    EXPECT_EQ(dir.substr(dir.size() - 2), "-0");

    const std::string evidence = make_file("cluster.bin", 300);
    ASSERT_EQ(
        lines(zr_quarantine_event_preserve(e, log, nullptr, "cluster file", evidence.c_str())), "");
    const char payload[] = "header bytes";
    // The length of 12 leaves out the terminator of the literal, so the file holds the text alone.
    ASSERT_EQ(lines(zr_quarantine_event_attach(e, log, nullptr, "cluster header", payload, 12)),
              "");

    // Both kinds of capture share one running number, and each writes a ".dat" file with the data
    // and a ".txt" file with the description.
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"00-preserve.dat", "00-preserve.txt",
                                                      "01-attach.dat", "01-attach.txt"}));
    EXPECT_EQ(read_file(dir + "/00-preserve.dat"), std::string(300, 'p'));
    EXPECT_EQ(read_file(evidence), ""); // moved, not copied
    EXPECT_EQ(read_file(dir + "/01-attach.dat"), "header bytes");
    const std::string first = read_file(dir + "/00-preserve.txt");
    // Only the start is compared, since the description of a preserved file may go on after this
    // line; that of an attachment is compared whole below.
    EXPECT_EQ(
        first.rfind("Preserving cluster file (\"" + evidence + "\") for event \"bad cluster 7\".\n",
                    0),
        0u)
        << first;
    const std::string second = read_file(dir + "/01-attach.txt");
    EXPECT_EQ(second, "Attaching \"cluster header\" for event \"bad cluster 7\".\n");

    // The data and both descriptions count.
    const uint64_t want = 300 + 12 + first.size() + second.size();
    EXPECT_EQ(zr_quarantine_usage(quarantine), want);
    uint64_t usage = 0;
    // Closing also hands out the usage of the quarantine, which closing an event with captures
    // does not lower.
    zr_quarantine_event_close(e, log, &usage);
    EXPECT_EQ(usage, want);
    EXPECT_EQ(entries(dir).size(), 4u); // kept: it holds captures
    const std::string text = zr_rope_text(&logged);
    EXPECT_NE(text.find("Preserved cluster file (\"" + evidence + "\") at \"" + dir +
                        "/00-preserve.dat\" for event \"bad cluster 7\"."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Attached cluster header at \"" + dir + "/01-attach.dat\""),
              std::string::npos);
}

TEST_F(ZrQuarantine, TheQuotaIsSharedAndAFailedCaptureGivesItBack) {
    zr_quarantine_event_t *a = event("a");
    zr_quarantine_event_t *b = event("b");
    ASSERT_EQ(zr_quarantine_reserve(a, 600), nullptr);
    // Exactly the free quota is granted; one byte more is refused and changes nothing.
    zr_errstack_t *error = zr_quarantine_reserve(b, 401);
    ASSERT_NE(error, nullptr);
    // The code lets a caller tell a full quota from other failures without reading the text.
    EXPECT_EQ(zr_errstack_get_code(error), ZR_QUARANTINE_QUOTA_EXCEEDED);
    EXPECT_EQ(lines(error), "Cannot reserve 401 bytes of quarantine quota. Current disk usage is "
                            "600, quota is 1000.");
    zr_errstack_destroy(error);
    EXPECT_EQ(zr_quarantine_usage(quarantine), 600u);
    ASSERT_EQ(zr_quarantine_reserve(b, 400), nullptr);
    EXPECT_EQ(zr_quarantine_usage(quarantine), 1000u);
    // A size that would wrap the sum is refused as well.
    error = zr_quarantine_reserve(b, UINT64_MAX - 10);
    EXPECT_NE(error, nullptr);
    zr_errstack_destroy(error);
    // Each event returns just what it had reserved, and the shared usage falls back to zero.
    zr_quarantine_release(b, 400);
    zr_quarantine_release(a, 600);
    EXPECT_EQ(zr_quarantine_usage(quarantine), 0u);

    // An attachment over the quota: refused before any file is made.
    std::vector<char> big(1001, 'x');
    // One byte more than the whole quota cannot fit even with nothing in use.
    error = zr_quarantine_event_attach(a, log, nullptr, "big", big.data(), 1001);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_code(error), ZR_QUARANTINE_QUOTA_EXCEEDED);
    EXPECT_NE(lines(error).find("Error attaching big for event \"a\"."), std::string::npos);
    zr_errstack_destroy(error);
    EXPECT_TRUE(entries(directory(a)).empty());
    EXPECT_EQ(zr_quarantine_usage(quarantine), 0u);

    // A file that cannot be moved in: the reservation is given back, its description counts.
    const std::string evidence = make_file("gone.bin", 50);
    ASSERT_EQ(chmod(files.path().c_str(), 0500), 0); // the rename out of it fails
    error = zr_quarantine_event_preserve(a, log, nullptr, "stuck", evidence.c_str());
    // Restored before any check, because a failed ASSERT leaves the test at once and would leave
    // the directory read-only.
    chmod(files.path().c_str(), 0700);
    // Root is not held back by the directory's mode, so the move may succeed there; that branch
    // only tidies up a possible error.
    if (geteuid() != 0) {
        ASSERT_NE(error, nullptr);
        EXPECT_NE(lines(error).find("Error preserving stuck (\"" + evidence + "\") at \"" +
                                    directory(a) + "/00-preserve.dat\" for event \"a\"."),
                  std::string::npos)
            << lines(error);
        zr_errstack_destroy(error);
        const uint64_t description = read_file(directory(a) + "/00-preserve.txt").size();
        EXPECT_GT(description, 0u);
        // The 50 bytes reserved for the data are back, and what remains is the description, which
        // was written before the move failed.
        EXPECT_EQ(zr_quarantine_usage(quarantine), description);
        // The evidence is still whole where it was, so a failed capture does not lose it.
        EXPECT_EQ(read_file(evidence), std::string(50, 'p'));
    } else if (error != nullptr) {
        zr_errstack_destroy(error);
    }

    // A missing file: nothing reserved, nothing made.
    error = zr_quarantine_event_preserve(b, log, nullptr, "missing", files.file("none").c_str());
    ASSERT_NE(error, nullptr);
    // The message names no target path, unlike the one for the failed move above.
    EXPECT_NE(lines(error).find("Error preserving missing (\"" + files.file("none") +
                                "\") for event \"b\"."),
              std::string::npos)
        << lines(error);
    zr_errstack_destroy(error);
    EXPECT_TRUE(entries(directory(b)).empty());
    zr_quarantine_event_close(a, log, nullptr);
    zr_quarantine_event_close(b, log, nullptr);
}

TEST_F(ZrQuarantine, SameMicrosecondEventsTakeTheNextAttemptAndEmptyOnesAreRemoved) {
    // A clock that stands still gives both events the same time, so their directory names differ
    // only in the attempt.
    zr_quarantine_set_clock([](zr_time_tv_t *now) {
        now->seconds = 1700000000;
        now->microseconds = 42;
    });
    zr_quarantine_event_t *first = event("one");
    zr_quarantine_event_t *second = event("two");
    const std::string a = directory(first), b = directory(second);
    // The last nine characters are the microseconds padded to six digits and the attempt: 42
    // becomes "-000042-0", and the second event, finding that name taken, gets "-000042-1".
    EXPECT_EQ(a.substr(a.size() - 9), "-000042-0") << a;
    EXPECT_EQ(b.substr(b.size() - 9), "-000042-1") << b;
    EXPECT_EQ(a.substr(0, a.size() - 1), b.substr(0, b.size() - 1));
    EXPECT_EQ(entries(root.path()).size(), 2u);

    // Starts at a value that cannot be right, so the zero checked below must have been written by
    // the close.
    uint64_t usage = 99;
    zr_quarantine_event_close(first, log, &usage);
    EXPECT_EQ(usage, 0u);
    // The usage pointer may be NULL when the caller does not want the number.
    zr_quarantine_event_close(second, log, nullptr);
    EXPECT_TRUE(entries(root.path()).empty());
    EXPECT_NE(std::string(zr_rope_text(&logged))
                  .find("Deleting quarantine directory at \"" + a +
                        "\" for event \"one\". No files were captured."),
              std::string::npos);

    // A root that does not exist: the error, and no event.
    zr_quarantine_t *nowhere = nullptr;
    // Creating the quarantine does not need the root to exist; the missing directory is noticed
    // when the first event is made.
    ASSERT_EQ(zr_quarantine_create(root.file("absent").c_str(), 10, &nowhere), nullptr);
    // Starts as a pointer that is not NULL, to show that a failed create clears it. It is never
    // followed.
    zr_quarantine_event_t *e = reinterpret_cast<zr_quarantine_event_t *>(1);
    zr_errstack_t *error = zr_quarantine_event_create(nowhere, log, nullptr, "x", &e);
    EXPECT_NE(error, nullptr);
    EXPECT_EQ(e, nullptr);
    zr_errstack_destroy(error);
    zr_quarantine_destroy(nowhere);
}

TEST_F(ZrQuarantine, MisuseAsserts) {
    // While this is in scope a failed assertion is recorded and the call returns, so the test can
    // go on to the next misuse. Each clear lets only() judge one case at a time.
    zr_test::assert_capture capture;
    zr_quarantine_check(nullptr);
    EXPECT_EQ(capture.only(), "Quarantine is NULL.");
    capture.clear();
    zr_quarantine_event_check(nullptr);
    EXPECT_EQ(capture.only(), "Quarantine event is NULL.");
    zr_quarantine_event_t *e = event("e");
    capture.clear();
    // Nothing has been reserved, so giving back a single byte would take the usage below zero.
    zr_quarantine_release(e, 1);
    EXPECT_EQ(capture.only(), "Quarantine disk usage underflow.");
    capture.clear();
    // Flips one bit of the guard to stand for memory that was overwritten; the next call on the
    // quarantine notices it.
    quarantine->tail_guard ^= 1;
    zr_quarantine_usage(quarantine);
    EXPECT_EQ(capture.only(), "Quarantine MAG2.");
    // The same flip again restores the guard, which has to be whole before the close here and the
    // destroy in TearDown use the quarantine.
    quarantine->tail_guard ^= 1;
    zr_quarantine_event_close(e, nullptr, nullptr);
}

} // namespace
