// Two BLOB objects of one tag on two threads: the reader reloads what the writer saved, and a
// Delete lock waits until the other object has let go of the tag.
#include "engine/blob/vd_blob.h"

#include "tests/engine/blob/vd_blob_bplus_tree_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace vd_blob_test;

namespace {

// One BLOB saved under a known tag, with the tree and space both objects are opened through. A
// test keeps it as a local that the second thread captures by reference, so that thread must be
// joined before the local dies.
struct tagged {
    sub_tree s;
    vd_blob_space_t *space;
    std::vector<uint8_t> tag;
    tagged() {
        EXPECT_ZR_OK(s.open());
        space = vd_blob_space_create(8, s.tag_length(), s.log.log());
        tag = tag_of(4, s.tag_length());
        vd_blob_t *blob =
            vd_blob_create_new(s.settings, s.stats.s, s.log.log(), space, s.tree, 8, false);
        vd_blob_set_tag(blob, tag.data());
        vd_blob_set_flag(blob, s.log.log(), VD_BLOB_FLAG_PARTIAL, false);
        EXPECT_ZR_OK(vd_blob_save(blob, s.log.log()));
        vd_blob_destroy(blob);
    }
    // Every object opened from here has to be destroyed by now, because the tree and then the
    // space go away.
    ~tagged() {
        s.close();
        vd_blob_space_destroy(space);
    }
    // Finds the stored header by tag and opens a new object from it with the given lock; the
    // caller destroys the object. Failures are reported with EXPECT because ASSERT cannot be used
    // in a function that returns a value.
    vd_blob_t *open(vd_blob_lock_type_t lock) {
        zr_block_t key;
        zr_block_set(&key, tag.data(), static_cast<uint32_t>(tag.size()));
        vd_blob_bplus_tree_iterator_t *it = nullptr;
        EXPECT_ZR_OK(vd_blob_bplus_tree_iterator_create(s.tree, 2, 0, &key, s.log.log(), &it));
        vd_blob_header_t *h = nullptr;
        EXPECT_ZR_OK(vd_blob_bplus_tree_iterator_get_header(it, s.log.log(), &h));
        vd_blob_bplus_tree_iterator_destroy(it);
        vd_blob_t *blob = nullptr;
        EXPECT_ZR_OK(
            vd_blob_open(s.settings, s.stats.s, space, lock, s.tree, h, s.log.log(), &blob));
        // The header still belongs to this function after the open.
        vd_blob_header_destroy(h);
        return blob;
    }
};

} // namespace

TEST(VdBlobThreads, TheSecondObjectOfATagReloadsAfterTheFirstSaves) {
    tagged t;
    // Opened before the writer starts, so it holds the old count of 1.
    vd_blob_t *reader = t.open(VD_BLOB_LOCK_UNLOCKED);
    ASSERT_NE(reader, nullptr);
    std::promise<void> saved;
    std::thread writer([&] {
        vd_blob_t *blob = t.open(VD_BLOB_LOCK_WRITE);
        vd_blob_set_references(blob, t.s.log.log(), 6, 1);
        EXPECT_ZR_OK(vd_blob_save(blob, t.s.log.log()));
        vd_blob_unlock(blob);
        vd_blob_destroy(blob);
        saved.set_value();
    });
    saved.get_future().wait();
    writer.join();
    // The save alone does not change an object that is already open; taking the read lock below is
    // what brings in the 6.
    EXPECT_EQ(vd_blob_get_blob_references(reader), 1u);
    ASSERT_ZR_OK(vd_blob_take_lock(reader, t.s.log.log(), VD_BLOB_LOCK_READ));
    EXPECT_EQ(vd_blob_get_blob_references(reader), 6u);
    vd_blob_unlock(reader);
    vd_blob_destroy(reader);
}

TEST(VdBlobThreads, ADeleteLockWaitsForTheOtherObjectOfTheTag) {
    tagged t;
    // The read lock is held before the thread starts, so the delete lock cannot be granted first.
    vd_blob_t *holder = t.open(VD_BLOB_LOCK_READ);
    ASSERT_NE(holder, nullptr);
    std::atomic<bool> released{false}, deleted{false};
    std::thread deleter([&] {
        vd_blob_t *blob = t.open(VD_BLOB_LOCK_DELETE);
        // Only after the holder let go of its lock and its reference.
        EXPECT_TRUE(released.load());
        EXPECT_ZR_OK(vd_blob_delete(blob, t.s.log.log()));
        vd_blob_destroy(blob);
        deleted = true;
    });
    // Gives the deleter time to reach its wait. If the thread starts late the check still passes,
    // so slowness cannot fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(deleted.load());
    vd_blob_unlock(holder);
    // Must be set before the destroy, which drops the last thing the deleter waits for; set later,
    // the deleter could run first and read false.
    released = true;
    vd_blob_destroy(holder);
    deleter.join();
    EXPECT_TRUE(deleted.load());
    zr_block_t key;
    zr_block_set(&key, t.tag.data(), static_cast<uint32_t>(t.tag.size()));
    vd_blob_bplus_tree_iterator_t *it = nullptr;
    ASSERT_ZR_OK(vd_blob_bplus_tree_iterator_create(t.s.tree, 2, 0, &key, t.s.log.log(), &it));
    // An iterator keyed on the tag that starts at its end means no header is left for it.
    EXPECT_TRUE(vd_blob_bplus_tree_iterator_at_end(it));
    vd_blob_bplus_tree_iterator_destroy(it);
}
