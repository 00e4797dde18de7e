// BLOB space across threads: shared reads, exclusive writes, a deleter that waits for every
// other reference and lock, deleters in turn, generations, and more tags at once than records.
#include "engine/blob/vd_blob_space.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// The space is created with this width and is then handed bare byte pointers, so the tag array
// below must have the same size.
constexpr uint32_t WIDTH = 20;

// Puts n in the last two bytes, high byte first, so 300 becomes 01 2C. Only the low 16 bits count:
// values 65536 apart would give the same tag.
struct tag20 {
    uint8_t bytes[WIDTH] = {};
    explicit tag20(uint32_t n) {
        bytes[3] = 0x5C;
        bytes[WIDTH - 1] = static_cast<uint8_t>(n);
        bytes[WIDTH - 2] = static_cast<uint8_t>(n >> 8);
    }
};

// Uses ADD_FAILURE because a fatal assertion cannot be used in a function that returns a value. A
// failed take is reported, its error stack is destroyed here, and the caller gets whatever the
// record pointer then holds.
vd_blob_space_record_t *take(vd_blob_space_t *space, const tag20 &tag) {
    vd_blob_space_record_t *record = nullptr;
    zr_errstack_t *error = vd_blob_space_take(space, tag.bytes, &record);
    if (error != nullptr) {
        ADD_FAILURE() << zr_test::stack_lines(error);
        zr_errstack_destroy(error);
    }
    return record;
}

// Long enough for a thread that wrongly went ahead to show it.
void pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

// Each test gets a new space of 4 records. Threads must be joined and references dropped before a
// test ends, since TearDown destroys the space they use.
class VdBlobSpaceConcurrency : public ::testing::Test {
protected:
    void SetUp() override { space = vd_blob_space_create(4, WIDTH, nullptr); }
    void TearDown() override { vd_blob_space_destroy(space); }
    vd_blob_space_t *space = nullptr;
    tag20 tag{1};
};

TEST_F(VdBlobSpaceConcurrency, ReadIsSharedAndWriteExclusive) {
    vd_blob_space_record_t *r = take(space, tag);
    take(space, tag);
    vd_blob_space_record_lock(space, r, VD_BLOB_LOCK_READ);
    // Set to 1 by the reader once it holds its lock, and to 2 by the main thread to let it go.
    std::atomic<int> stage{0};
    std::thread reader([&] {
        vd_blob_space_record_lock(space, r, VD_BLOB_LOCK_READ); // beside the first
        stage = 1;
        while (stage != 2)
            std::this_thread::yield();
        vd_blob_space_record_unlock(space, r, VD_BLOB_LOCK_READ);
    });
    // Both read locks are certainly held before the writer starts.
    while (stage != 1)
        std::this_thread::yield();
    std::atomic<bool> written{false};
    std::thread writer([&] {
        vd_blob_space_record_lock(space, r, VD_BLOB_LOCK_WRITE);
        written = true;
        vd_blob_space_record_unlock(space, r, VD_BLOB_LOCK_WRITE);
    });
    // A slow writer cannot make the next check fail; it can only hide a lock that was wrongly
    // granted.
    pause();
    EXPECT_FALSE(written); // two readers hold it
    vd_blob_space_record_unlock(space, r, VD_BLOB_LOCK_READ);
    pause();
    EXPECT_FALSE(written); // one still does
    stage = 2;
    reader.join();
    writer.join();
    EXPECT_TRUE(written);

    // Held for writing, neither mode can be had.
    vd_blob_space_record_lock(space, r, VD_BLOB_LOCK_WRITE);
    // The try calls return 0 instead of waiting, so this thread can be joined while the write lock
    // is still held.
    std::thread other([&] {
        EXPECT_EQ(vd_blob_space_record_try_lock(space, r, VD_BLOB_LOCK_READ), 0);
        EXPECT_EQ(vd_blob_space_record_try_lock(space, r, VD_BLOB_LOCK_WRITE), 0);
    });
    other.join();
    vd_blob_space_record_unlock(space, r, VD_BLOB_LOCK_WRITE);
    vd_blob_space_drop(space, r, tag.bytes);
    vd_blob_space_drop(space, r, tag.bytes);
}

TEST_F(VdBlobSpaceConcurrency, DeleteWaitsForTheOtherReferencesAndLocks) {
    vd_blob_space_record_t *r = take(space, tag);
    vd_blob_space_record_lock(space, r, VD_BLOB_LOCK_READ);
    std::atomic<bool> granted{false};
    std::thread deleter([&] {
        // The deleter needs a reference of its own. Its Delete request is then held up by the main
        // thread's reference, not by this one.
        vd_blob_space_record_t *mine = take(space, tag);
        vd_blob_space_record_lock(space, mine, VD_BLOB_LOCK_DELETE);
        granted = true;
        vd_blob_space_record_unlock(space, mine, VD_BLOB_LOCK_DELETE);
        vd_blob_space_drop(space, mine, tag.bytes);
    });
    pause();
    EXPECT_FALSE(granted); // the reader's reference and lock
    vd_blob_space_record_unlock(space, r, VD_BLOB_LOCK_READ);
    pause();
    EXPECT_FALSE(granted); // its reference stays
    // This must come before the join: the deleter cannot go on until the last other reference is
    // dropped.
    vd_blob_space_drop(space, r, tag.bytes);
    deleter.join();
    EXPECT_TRUE(granted);
    EXPECT_EQ(vd_blob_space_find(space, tag.bytes), nullptr);
}

// Delete waits for other references, yet all four threads hold one while asking for it. The test
// finishes only if waiting deleters do not block each other for good.
TEST_F(VdBlobSpaceConcurrency, DeletersTakeTurns) {
    constexpr int DELETERS = 4;
    std::atomic<int> holders{0}, most{0}, done{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < DELETERS; ++i)
        threads.emplace_back([&] {
            vd_blob_space_record_t *r = take(space, tag);
            ++ready;
            // Holds each thread until all have taken their reference. Otherwise an early one could
            // delete and drop before the others had arrived.
            while (ready != DELETERS)
                std::this_thread::yield();
            vd_blob_space_record_lock(space, r, VD_BLOB_LOCK_DELETE);
            int now = ++holders;
            int seen = most.load();
            // Raises most to the highest number of holders seen. A failed exchange reloads seen,
            // so the loop ends once the value is stored or another thread has stored one at least
            // as high.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Keeps the lock for a while, so that a second holder would have time to show up in
            // the count.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --holders;
            ++done;
            vd_blob_space_record_unlock(space, r, VD_BLOB_LOCK_DELETE);
            vd_blob_space_drop(space, r, tag.bytes);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(done, DELETERS);
    EXPECT_EQ(most, 1);
    EXPECT_EQ(vd_blob_space_find(space, tag.bytes), nullptr);
}

TEST_F(VdBlobSpaceConcurrency, GenerationsAndMoreTagsThanRecords) {
    constexpr int THREADS = 8, ROUNDS = 200;
    // This reference is kept until the threads have finished, so the record they bump without
    // taking it themselves stays in use.
    vd_blob_space_record_t *shared = take(space, tag);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                vd_blob_space_record_bump_generation(shared);
                // Every thread holds a few tags of its own at once: 24 against 4 records.
                vd_blob_space_record_t *mine[3];
                for (int k = 0; k < 3; ++k) {
                    // Thread 0 uses 100 to 102 and thread 7 uses 121 to 123. No two threads share
                    // a tag and none uses tag 1, so these write locks have no rival.
                    mine[k] = take(space, tag20(100 + 3 * t + k));
                    vd_blob_space_record_lock(space, mine[k], VD_BLOB_LOCK_WRITE);
                }
                for (int k = 0; k < 3; ++k) {
                    // Nobody bumps these records, so anything but 0 would mean a generation left
                    // over or mixed up with another record's.
                    if (vd_blob_space_record_get_generation(mine[k]) != 0)
                        ++failures;
                    vd_blob_space_record_unlock(space, mine[k], VD_BLOB_LOCK_WRITE);
                    // The temporary tag lives until the end of this statement, so its bytes remain
                    // valid throughout the call.
                    vd_blob_space_drop(space, mine[k], tag20(100 + 3 * t + k).bytes);
                }
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    // 8 threads times 200 rounds make 1600. The bumps are made without a tag lock, so a single
    // lost update would show here.
    EXPECT_EQ(vd_blob_space_record_get_generation(shared), uint32_t(THREADS * ROUNDS));
    vd_blob_space_drop(space, shared, tag.bytes);
}

} // namespace
