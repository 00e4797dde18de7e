// Access modes: the conflict matrix, grants and releases, refusals and misuse.
#include "engine/session/vd_access.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks which requests an access object grants beside the locks already held, and how releases
// and misuse show in its counters and assertions. The table test makes a fresh access object for
// each row, takes the held locks in order, asks for one more, and compares either the granted
// lock's mode and kind or the refusal's text and code. The second test follows the counters
// through two shared writes, then destroys and releases wrongly while the assertions are being
// captured.
constexpr uint32_t SR = VD_ACCESS_SHARED_READ, SW = VD_ACCESS_SHARED_WRITE,
                   EW = VD_ACCESS_EXCLUSIVE_WRITE, ER = VD_ACCESS_EXCLUSIVE_READ;
constexpr uint32_t ORD = VD_OPERATION_ORDINARY, COMPACT = VD_OPERATION_COMPACT,
                   VERIFY = VD_OPERATION_VERIFY;

// Both parts decide a request: two shared writes of the ordinary kind go together, while two of
// the compact kind do not.
struct request {
    uint32_t mode, kind;
};

// The texts are compared whole, so a row also fixes which rule answers. With an exclusive read
// held, a shared read is told of exclusive read access, but an exclusive write is told of
// exclusive write access.
const char *const EXCL_READ = "Existing operation has exclusive read access.";
const char *const EXCL_WRITE = "Existing operation has exclusive write access.";
const char *const NEEDS_EXCL = "Operation requires exclusive write access.";
const char *const COMPACTING = "Compact operation is already running.";
const char *const VERIFYING = "Repository verify operation is already running.";

TEST(VdAccess, ConflictMatrix) {
    struct row {
        std::vector<request> held;
        request asked;
        const char *refusal; // NULL: granted
    };
    // An exclusive write tolerates readers but no other writer: asked beside two shared reads it
    // is granted, beside one shared write it is refused. An exclusive read is refused beside a
    // single shared read, with the text that speaks of write access.
    const row rows[] = {
        {{}, {ER, ORD}, nullptr},
        {{{SR, ORD}, {SR, ORD}}, {SR, ORD}, nullptr},
        {{{SR, ORD}, {SR, ORD}}, {SW, ORD}, nullptr},
        {{{SR, ORD}, {SR, ORD}}, {EW, ORD}, nullptr}, // readers beside one exclusive writer
        {{{SR, ORD}, {SR, ORD}, {EW, ORD}}, {SW, ORD}, EXCL_WRITE},
        {{{SR, ORD}, {SR, ORD}, {EW, ORD}}, {SR, ORD}, nullptr},
        {{{SR, ORD}, {SR, ORD}, {EW, ORD}}, {EW, ORD}, EXCL_WRITE},
        {{{SR, ORD}}, {ER, ORD}, NEEDS_EXCL},
        {{{SW, ORD}}, {EW, ORD}, NEEDS_EXCL},
        {{{SW, ORD}}, {SW, ORD}, nullptr},
        {{{ER, ORD}}, {SR, ORD}, EXCL_READ},
        {{{ER, ORD}}, {SW, ORD}, EXCL_READ},
        {{{ER, ORD}}, {EW, ORD}, EXCL_WRITE},
        {{{ER, ORD}}, {ER, ORD}, EXCL_READ},
        {{{SW, COMPACT}}, {SW, COMPACT}, COMPACTING}, // even where the modes would fit
        {{{SW, COMPACT}}, {SR, VERIFY}, nullptr},     // judged by the modes alone
        {{{SR, VERIFY}}, {SR, VERIFY}, VERIFYING},
        {{{EW, VERIFY}}, {SR, ORD}, nullptr},
        {{{EW, VERIFY}}, {SW, COMPACT}, EXCL_WRITE},
    };
    for (const row &r : rows) {
        vd_access_t *access = nullptr;
        ASSERT_ZR_OK(vd_access_create(&access, nullptr));
        std::vector<vd_access_lock_t *> locks;
        for (const request &h : r.held) {
            vd_access_lock_t *lock = nullptr;
            // A held lock that is not granted ends the test, as the row's question would then be
            // put to the wrong state.
            ASSERT_ZR_OK(vd_access_acquire(access, h.mode, h.kind, 1, &lock));
            locks.push_back(lock);
        }
        vd_access_lock_t *lock = nullptr;
        zr_errstack_t *error = vd_access_acquire(access, r.asked.mode, r.asked.kind, 1, &lock);
        std::string what = std::to_string(r.held.size()) + " held, asking " +
                           std::to_string(r.asked.mode) + "/" + std::to_string(r.asked.kind);
        if (r.refusal == nullptr) {
            EXPECT_ZR_OK(error) << what;
            ASSERT_NE(lock, nullptr);
            EXPECT_EQ(vd_access_lock_get_mode(lock), r.asked.mode);
            EXPECT_EQ(vd_access_lock_get_kind(lock), r.asked.kind);
            // Joins the held locks so that the loop below releases it too.
            locks.push_back(lock);
        } else {
            EXPECT_EQ(lock, nullptr);
            EXPECT_EQ(zr_test::stack_lines(error), r.refusal) << what;
            EXPECT_ZR_CODE(error, 10019u);
        }
        for (vd_access_lock_t *l : locks)
            vd_access_release(access, l);
        // After a refusal this also shows that the refused request left nothing counted.
        EXPECT_FALSE(vd_access_is_locked(access));
        vd_access_destroy(access);
    }
}

TEST(VdAccess, ReleasesUndoTheirGrantAndMisuseAsserts) {
    vd_access_t *access = nullptr;
    ASSERT_ZR_OK(vd_access_create(&access, nullptr));
    vd_access_lock_t *a = nullptr, *b = nullptr;
    ASSERT_ZR_OK(vd_access_acquire(access, SW, ORD, 1, &a));
    ASSERT_ZR_OK(vd_access_acquire(access, SW, ORD, 1, &b));
    // A shared write counts as a reader and as a writer, so two of them give 2 and 2, and one
    // release takes both counters down to 1.
    EXPECT_EQ(access->counts.shared_readers, 2u);
    EXPECT_EQ(access->counts.shared_writers, 2u);
    vd_access_release(access, a);
    EXPECT_EQ(access->counts.shared_readers, 1u);
    EXPECT_EQ(access->counts.shared_writers, 1u);
    {
        zr_test::assert_capture asserts;
        // Lock b is still held, so the destroy asserts and has to leave the object alive: the
        // lines below go on using it.
        vd_access_destroy(access);
        EXPECT_EQ(asserts.only(), "Access still locked.");
        asserts.clear();
        // Made directly and never granted by this object, so its release finds neither an
        // exclusive read nor a verify to undo. The first assertion speaks of the mode, the third
        // of the kind.
        vd_access_lock_t *stray = vd_access_lock_create(ER, VERIFY);
        vd_access_release(access, stray);
        EXPECT_EQ(asserts.count(), 3u);
        EXPECT_EQ(asserts.message(0), "No exclusive read operation running.");
        EXPECT_EQ(asserts.message(2), "Verify is not running.");
        asserts.clear();
        // A mode outside the known ones asserts and still returns a value: it counts as not
        // read-only.
        EXPECT_EQ(vd_access_mode_is_read_only(4), 0);
        EXPECT_EQ(asserts.only(), "Unknown access mode.");
    }
    EXPECT_EQ(vd_access_mode_is_read_only(SR), 1);
    EXPECT_EQ(vd_access_mode_is_read_only(EW), 0);
    vd_access_release(access, b);
    vd_access_destroy(access);
}

} // namespace
