// The array file queue: jobs of partial transfers run on its workers, a wait gives back the
// job's failures, and job ids are handed out once each, whichever threads ask.
#include "utility/storage/zr_array_file_queue.h"

#include "tests/support/fault_fs/fault_fs.h"
#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

namespace ffs = korvane_test::fault_fs;

// Runs reads and writes of array files through a queue with a few workers. A job id groups
// entries, which are submitted one by one or all at once, and a wait on that id returns when they
// are done and hands back a failure if there was one. Buffers and flags belong to the test and
// must stay in place until that wait. Each file is filled with its own digit, so an entry that
// reached the wrong file shows in the bytes.
constexpr uint32_t B = 512;

struct files_case {
    korvane_test::TempDir dir{"array_file_queue"};
    std::vector<zr_array_file_t *> files;
    explicit files_case(int n) {
        for (int i = 0; i < n; ++i) {
            std::string path = dir.file("f" + std::to_string(i));
            // Four blocks, 2048 bytes, of the file's number as a digit; this gives digits for up
            // to ten files.
            ffs::write_file(path, std::string(4 * B, char('0' + i)));
            zr_array_file_t *f = nullptr;
            EXPECT_ZR_OK(zr_array_file_create(path.c_str(), B, 0, 1, nullptr, &f));
            files.push_back(f);
        }
    }
    // Runs when the test body ends, after the queue was destroyed there, so no worker can still
    // hold a file that is closed here.
    ~files_case() {
        for (zr_array_file_t *f : files)
            EXPECT_ZR_OK(zr_array_file_destroy(f, nullptr, nullptr));
    }
};

TEST(ZrArrayFileQueueConcurrency, JobsRunOnTheWorkersAndTheirWaitGivesBackTheFirstFailure) {
    files_case c(3);
    zr_array_file_queue_t *queue = nullptr;
    ASSERT_ZR_OK(zr_array_file_queue_create(nullptr, 2, "test", &queue));
    // Waiting for an id that has no entries returns at once with no error instead of blocking.
    EXPECT_EQ(zr_array_file_queue_wait(queue, 77), nullptr) << "a job never used";

    uint64_t job = zr_array_file_queue_new_job(queue);
    std::string written(100, 'w');
    for (size_t i = 0; i < c.files.size(); ++i)
        zr_array_file_queue_write(queue, job, c.files[i], nullptr, 1, 10, written.data(), 100);
    // The writes must be finished before the reads are submitted; entries of one job may run side
    // by side on the two workers, so both in one job could read old bytes.
    ASSERT_ZR_OK(zr_array_file_queue_wait(queue, job));
    job = zr_array_file_queue_new_job(queue);
    std::vector<std::string> read(3, std::string(B, '\0'));
    std::vector<uint32_t> flags(3, 0);
    for (size_t i = 0; i < c.files.size(); ++i)
        zr_array_file_queue_read(queue, job, c.files[i], nullptr, 1, 0, &flags[i], read[i].data(),
                                 B);
    ASSERT_ZR_OK(zr_array_file_queue_wait(queue, job));
    // The write covered bytes 10 to 109 of block 1, so the whole block reads as 10 digits, 100
    // times 'w' and 512 - 110 = 402 digits.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(read[i],
                  std::string(10, char('0' + i)) + written + std::string(B - 110, char('0' + i)));

    // Two of three reads fail: files 0 and 2 are cut behind the array files' backs.
    ffs::set_length(c.dir.file("f0"), B);
    ffs::set_length(c.dir.file("f2"), B);
    // Files 0 and 2 now end after their first block, so block 2 lies past their end, while file 1
    // still has its 2048 bytes and reads well.
    job = zr_array_file_queue_new_job(queue);
    for (size_t i = 0; i < c.files.size(); ++i) {
        flags[i] = 0;
        zr_array_file_queue_read(queue, job, c.files[i], nullptr, 2, 0, &flags[i], read[i].data(),
                                 B);
    }
    zr_errstack_t *error = zr_array_file_queue_wait(queue, job);
    ASSERT_NE(error, nullptr);
    // Two entries failed but the wait returns one error. Both fail in the same way, so the text
    // does not depend on which worker was first.
    EXPECT_EQ(zr_test::stack_lines(error), "Internal reference #3DBF924F. | Short read.");
    zr_errstack_destroy(error);
    EXPECT_EQ(zr_array_count(queue->entries), 0u) << "the failed entries are gone";
    zr_array_file_queue_destroy(queue);
}

// Jobs submitted all at once, more entries than workers, back to back and with pauses that let
// the workers fall asleep: every entry runs once, whichever worker it was meant for.
TEST(ZrArrayFileQueueConcurrency, EntriesSubmittedTogetherAllRunWhetherTheWorkersWatchOrSleep) {
    files_case c(5);
    zr_array_file_queue_t *queue = nullptr;
    ASSERT_ZR_OK(zr_array_file_queue_create(nullptr, 2, "together", &queue));
    std::vector<std::string> read(5, std::string(B, '\0'));
    std::vector<uint32_t> flags(5, 0);
    // The rounds pair 1 to 5 entries with blocks 0 to 3. All 20 pairs occur within 20 rounds, so
    // 60 rounds give each pair three times.
    for (int round = 0; round < 60; ++round) {
        uint64_t job = zr_array_file_queue_new_job(queue);
        std::vector<zr_array_file_queue_entry_t> entries;
        uint32_t n = 1 + round % 5;
        for (uint32_t i = 0; i < n; ++i) {
            // Clears what an earlier round read: each block of a file holds the same digit, so an
            // entry that never ran would otherwise look right.
            read[i].assign(B, '\0');
            // The entry holds pointers into read and flags, which were given their full size
            // before the loop and so do not move.
            entries.push_back({job, ZR_ARRAY_FILE_QUEUE_READ, 0, c.files[i], nullptr,
                               read[i].data(), B, uint64_t(round % 4), 0, &flags[i], nullptr, 0,
                               0});
        }
        zr_array_file_queue_submit_all(queue, entries.data(), n);
        ASSERT_ZR_OK(zr_array_file_queue_wait(queue, job));
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_EQ(read[i], std::string(B, char('0' + i))) << "round " << round << " file " << i;
        if (round % 10 == 9)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(zr_array_count(queue->entries), 0u);
    zr_array_file_queue_destroy(queue);
}

TEST(ZrArrayFileQueueConcurrency, AnIdleQueueIsDestroyedWithoutRunningAnything) {
    zr_array_file_queue_t *queue = nullptr;
    ASSERT_ZR_OK(zr_array_file_queue_create(nullptr, 4, "idle", &queue));
    // The workers exist from the creation on, before any job; the destroy must end all four though
    // none ever got an entry.
    EXPECT_EQ(zr_array_count(queue->threads), 4u);
    zr_array_file_queue_destroy(queue);
}

TEST(ZrArrayFileQueueConcurrency, JobIdsFromFourThreadsAreOneToNOnceEach) {
    zr_array_file_queue_t *queue = nullptr;
    ASSERT_ZR_OK(zr_array_file_queue_create(nullptr, 1, "ids", &queue));
    constexpr int per_thread = 1000;
    // Sized before the threads start, so the references stay valid, and each thread appends only
    // to its own vector and needs no lock.
    std::vector<std::vector<uint64_t>> got(4);
    std::vector<std::thread> threads;
    for (auto &ids : got)
        threads.emplace_back([&queue, &ids] {
            for (int i = 0; i < per_thread; ++i)
                ids.push_back(zr_array_file_queue_new_job(queue));
        });
    for (std::thread &t : threads)
        t.join();
    std::vector<uint64_t> all;
    for (auto &ids : got) {
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "each thread's ids rise";
        all.insert(all.end(), ids.begin(), ids.end());
    }
    std::sort(all.begin(), all.end());
    // The 4000 sorted ids must be exactly 1 to 4000: an id given twice or left out would break the
    // match at that place.
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], i + 1);
    zr_array_file_queue_destroy(queue);
}

} // namespace
