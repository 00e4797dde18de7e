// BLOB space on one thread: references and the records behind them, the dump, generations,
// the try forms of the tag locks, more tags than records, lock type names and misuse.
#include "engine/blob/vd_blob_space.h"

#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_mem.h"
#include "utility/core/zr_rope.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// In bytes; the dump prints two hex digits for each, which makes the 32-digit tags expected below.
constexpr uint32_t WIDTH = 16;

// Puts n in the last two bytes, high byte first, after a leading AB that shows which end the dump
// prints first.
struct tag16 {
    uint8_t bytes[WIDTH] = {};
    explicit tag16(uint32_t n) {
        bytes[0] = 0xAB;
        bytes[WIDTH - 1] = static_cast<uint8_t>(n);
        bytes[WIDTH - 2] = static_cast<uint8_t>(n >> 8);
    }
};

// The text is copied into a string before the rope goes, and the stream is destroyed before the
// rope it is attached to.
std::string dump(vd_blob_space_t *space) {
    zr_o_stream_t *stream = zr_o_stream_create();
    zr_rope_t *out = zr_rope_create(nullptr);
    zr_o_stream_attach_rope(stream, out);
    vd_blob_space_dump(space, stream);
    std::string text = zr_rope_text(out);
    zr_o_stream_destroy(stream);
    zr_rope_destroy(out);
    return text;
}

// Reports a failed take without ending the test, so a caller may go on with a null record.
vd_blob_space_record_t *take(vd_blob_space_t *space, const tag16 &tag) {
    vd_blob_space_record_t *record = nullptr;
    EXPECT_ZR_OK(vd_blob_space_take(space, tag.bytes, &record));
    return record;
}

// The casts make values outside the enumeration, one below its range and one above. For 4, the
// name function asserts and still returns a printable "Unknown".
TEST(VdBlobLock, TypesAndNames) {
    EXPECT_STREQ(vd_blob_lock_type_name(VD_BLOB_LOCK_UNLOCKED), "Unlocked");
    EXPECT_STREQ(vd_blob_lock_type_name(VD_BLOB_LOCK_READ), "Read");
    EXPECT_STREQ(vd_blob_lock_type_name(VD_BLOB_LOCK_WRITE), "Write");
    EXPECT_STREQ(vd_blob_lock_type_name(VD_BLOB_LOCK_DELETE), "Delete");
    EXPECT_FALSE(vd_blob_lock_type_is_locked(VD_BLOB_LOCK_UNLOCKED));
    EXPECT_TRUE(vd_blob_lock_type_is_locked(VD_BLOB_LOCK_DELETE));
    zr_test::assert_capture capture;
    vd_blob_lock_type_check(static_cast<vd_blob_lock_type_t>(-1));
    EXPECT_EQ(capture.only(), "Unknown BLOB lock type -1.");
    capture.clear();
    EXPECT_STREQ(vd_blob_lock_type_name(static_cast<vd_blob_lock_type_t>(4)), "Unknown");
    EXPECT_EQ(capture.only(), "Unknown BLOB lock type 4.");
}

// Take and drop requests are running totals, while the tag and free record counts show the present
// state. Both kinds are followed through two tags in a space of three records.
TEST(VdBlobSpace, ReferencesRecordsAndTheDump) {
    vd_blob_space_t *space = vd_blob_space_create(3, WIDTH, nullptr);
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(dump(space), "Total Volatile Reference Take Requests:  0\n"
                           "Total Volatile Referenced Drop Requests: 0\n"
                           "Current Number of Referenced Tags:       0\n"
                           "Current Number of Free Records:          3\n"
                           "\n"
                           "BLOB Space Referenced Tags: \n"
                           "\n");
    tag16 a(1), b(2);
    vd_blob_space_record_t *ra = take(space, a);
    // Taking a tag already in use gives the same record with one more reference, not a second
    // record.
    EXPECT_EQ(take(space, a), ra);
    EXPECT_EQ(vd_blob_space_find(space, a.bytes), ra);
    EXPECT_EQ(vd_blob_space_find(space, b.bytes), nullptr);
    EXPECT_EQ(vd_blob_space_record_bump_generation(ra), 1u);
    EXPECT_EQ(vd_blob_space_record_bump_generation(ra), 2u);
    vd_blob_space_record_t *rb = take(space, b);
    EXPECT_NE(rb, ra);
    // Three takes of two tags: 2 records in use and 3 - 2 = 1 free. The two finds above added no
    // take request and no reference.
    EXPECT_EQ(dump(space),
              "Total Volatile Reference Take Requests:  3\n"
              "Total Volatile Referenced Drop Requests: 0\n"
              "Current Number of Referenced Tags:       2\n"
              "Current Number of Free Records:          1\n"
              "\n"
              "BLOB Space Referenced Tags: \n"
              "Tag AB000000000000000000000000000001 Volatile Reference Count:          2\n"
              "Tag AB000000000000000000000000000002 Volatile Reference Count:          1\n"
              "\n");
    // Two references dropped return the record; taken again it starts at generation 0.
    vd_blob_space_drop(space, ra, a.bytes);
    // One of two references is gone, so the tag is still found.
    EXPECT_EQ(vd_blob_space_find(space, a.bytes), ra);
    vd_blob_space_drop(space, ra, a.bytes);
    EXPECT_EQ(vd_blob_space_find(space, a.bytes), nullptr);
    // The generation of this tag had reached 2 before its last reference was dropped.
    vd_blob_space_record_t *again = take(space, a);
    EXPECT_EQ(vd_blob_space_record_get_generation(again), 0u);
    vd_blob_space_drop(space, again, a.bytes);
    vd_blob_space_drop(space, rb, b.bytes);
    // Two drops of the first record, one after it was taken again, and one of the second tag make
    // 4.
    EXPECT_NE(dump(space).find("Drop Requests: 4\n"), std::string::npos);
    vd_blob_space_destroy(space);
}

// Holds 300 references at once in a space created with 2 records. Values above 255 need the second
// tag byte; without it, 256 would repeat the tag of 0.
TEST(VdBlobSpace, MoreTagsInUseThanRecordsMakesNewRecords) {
    zr_test::assert_capture capture; // the pool never runs dry
    vd_blob_space_t *space = vd_blob_space_create(2, WIDTH, nullptr);
    std::vector<vd_blob_space_record_t *> records;
    for (uint32_t i = 0; i < 300; ++i)
        records.push_back(take(space, tag16(i)));
    // Checked only after all takes, so records handed out early must keep their addresses while
    // new ones are made.
    for (uint32_t i = 0; i < 300; ++i)
        ASSERT_EQ(vd_blob_space_find(space, tag16(i).bytes), records[i]);
    for (uint32_t i = 0; i < 300; ++i)
        vd_blob_space_drop(space, records[i], tag16(i).bytes);
    // Records made on demand join the free ones when dropped. The count is 300 and not 302 because
    // the first two were among those used.
    EXPECT_NE(dump(space).find("Current Number of Free Records:          300\n"),
              std::string::npos);
    EXPECT_EQ(capture.count(), 0u);
    vd_blob_space_destroy(space);
    // A space of no records at all works the same.
    space = vd_blob_space_create(0, WIDTH, nullptr);
    vd_blob_space_record_t *r = take(space, tag16(5));
    vd_blob_space_drop(space, r, tag16(5).bytes);
    vd_blob_space_destroy(space);
}

// Limits memory so that a new record cannot be allocated, then checks that the take fails with an
// error and leaves nothing behind. The space starts with no records, so the take has to make one.
TEST(VdBlobSpace, ARecordThatCannotBeMadeIsAnError) {
    // Making one error beforehand means that reporting the failure below does not itself need
    // memory the budget refuses.
    zr_errstack_destroy(zr_errstack_create(1, "the package's area is taken before the budget"));
    vd_blob_space_t *space = vd_blob_space_create(0, WIDTH, nullptr);
    tag16 a(7);
    uint64_t budget = zr_mem_get_budget();
    // Sets the budget to what is already allocated, which leaves no room for the bank to grow.
    zr_mem_set_budget(zr_mem_bank_get_allocated(zr_mem_get_bank()));
    vd_blob_space_record_t *r = nullptr;
    zr_errstack_t *error = vd_blob_space_take(space, a.bytes, &r);
    // Restored before the first check, because a failing ASSERT returns at once and would leave
    // later tests with the tight budget.
    zr_mem_set_budget(budget);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(zr_errstack_get_code(error), 10009u);
    EXPECT_EQ(zr_test::stack_lines(error),
              "Internal reference #3F6A20D1. | Unable to make a BLOB space record for BLOB "
              "AB000000000000000000000000000007.");
    zr_errstack_destroy(error);
    // Neither the caller's pointer nor the space keeps a trace of the failed take.
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(vd_blob_space_find(space, a.bytes), nullptr);
    // With memory again the same tag is taken.
    r = take(space, a);
    vd_blob_space_drop(space, r, a.bytes);
    vd_blob_space_destroy(space);
}

// Works through locks by tag without blocking: a try returns 1 when granted and 0 when refused.
// One thread can therefore check each conflict with no risk of waiting on itself.
TEST(VdBlobSpace, TryFormsOfTheTagLocks) {
    vd_blob_space_t *space = vd_blob_space_create(4, WIDTH, nullptr);
    tag16 a(1);
    vd_blob_space_record_t *r = take(space, a);
    take(space, a); // a second open object of the tag
    // For an unlock, expected is not looked at.
    struct step {
        int op; // 0 try, 1 unlock
        vd_blob_lock_type_t type;
        int expected;
    };
    // The steps depend on each other. Two reads are held together and refuse Write and Delete;
    // once both are released, Write is granted and refuses Read and another Write. At the last
    // step no lock is held, so only the second reference can be the reason for refusing Delete.
    const step steps[] = {
        {0, VD_BLOB_LOCK_READ, 1},
        {0, VD_BLOB_LOCK_READ, 1},
        {0, VD_BLOB_LOCK_WRITE, 0},
        {0, VD_BLOB_LOCK_DELETE, 0},
        {1, VD_BLOB_LOCK_READ, 0},
        {1, VD_BLOB_LOCK_READ, 0},
        {0, VD_BLOB_LOCK_WRITE, 1},
        {0, VD_BLOB_LOCK_READ, 0},
        {0, VD_BLOB_LOCK_WRITE, 0},
        {1, VD_BLOB_LOCK_WRITE, 0},
        // Delete with another reference open: refused, its request taken back.
        {0, VD_BLOB_LOCK_DELETE, 0},
    };
    for (const step &s : steps) {
        if (s.op == 0)
            EXPECT_EQ(vd_blob_space_try_lock(space, a.bytes, s.type), s.expected) << s.type;
        else
            vd_blob_space_unlock(space, a.bytes, s.type);
    }
    // A refused Delete must leave no request pending and no lock counted, or later lock calls
    // would still see it.
    EXPECT_EQ(r->delete_requests, 0u);
    EXPECT_EQ(r->lock_count.load(), 0);
    // With the other reference gone, Delete is granted at once.
    vd_blob_space_drop(space, r, a.bytes);
    EXPECT_EQ(vd_blob_space_try_lock(space, a.bytes, VD_BLOB_LOCK_DELETE), 1);
    // A granted Delete shuts out readers, as Write does.
    EXPECT_EQ(vd_blob_space_try_lock(space, a.bytes, VD_BLOB_LOCK_READ), 0);
    vd_blob_space_unlock(space, a.bytes, VD_BLOB_LOCK_DELETE);
    EXPECT_EQ(r->delete_requests, 0u);
    vd_blob_space_lock(space, a.bytes, VD_BLOB_LOCK_DELETE); // no wait: it is the only one
    vd_blob_space_unlock(space, a.bytes, VD_BLOB_LOCK_DELETE);
    vd_blob_space_drop(space, r, a.bytes);
    vd_blob_space_destroy(space);
}

// Each call breaks one rule and must give exactly one message. They share a space and a record, so
// a call that changed state could upset the rows after it.
TEST(VdBlobSpace, MisuseAsserts) {
    zr_test::assert_capture capture;
    vd_blob_space_t *space = vd_blob_space_create(1, WIDTH, nullptr);
    tag16 a(1);
    // The only reference taken. Tag 9 is never taken, so locking it by tag finds no record and
    // gives the NULL record message.
    vd_blob_space_record_t *r = take(space, a);
    struct row {
        const char *message;
        std::function<void()> call;
    };
    const row rows[] = {
        {"Invalid lock type 0.",
         [&] { vd_blob_space_record_lock(space, r, VD_BLOB_LOCK_UNLOCKED); }},
        {"Can not unlock 0.",
         [&] { vd_blob_space_record_unlock(space, r, VD_BLOB_LOCK_UNLOCKED); }},
        {"Delete reference is 0.",
         [&] { vd_blob_space_record_unlock(space, r, VD_BLOB_LOCK_DELETE); }},
        {"NULL BLOB tag.", [&] { vd_blob_space_find(space, nullptr); }},
        {"NULL BLOB record object.",
         [&] { vd_blob_space_lock(space, tag16(9).bytes, VD_BLOB_LOCK_READ); }},
        {"NULL old BLOB tag.",
         [&] { vd_blob_space_relock(space, r, nullptr, r, a.bytes, VD_BLOB_LOCK_READ); }},
        {"BLOB tag width is too long.", [] { vd_blob_space_create(1, 33, nullptr); }},
    };
    for (const row &x : rows) {
        // Cleared for each row, so that only() sees just the message of the call that follows.
        capture.clear();
        x.call();
        EXPECT_EQ(capture.only(), x.message);
    }
    // None of the refused lock and unlock calls moved the count.
    EXPECT_EQ(r->lock_count.load(), 0);
    capture.clear();
    vd_blob_space_drop(space, r, a.bytes);
    // The drop before this one brings the count to 0 without a message, so the one captured comes
    // from this extra drop.
    vd_blob_space_drop(space, r, a.bytes);
    EXPECT_EQ(capture.only(), "Referenced tag has 0 volatile reference count.");
    vd_blob_space_destroy(space);
}

} // namespace
