// Ropes: exact sizing, zero-filled growth, the printf family, edits at their bounds and the
// searches.
#include "utility/core/zr_rope.h"

#include "utility/core/zr_mem.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Compares ropes by their exact bytes: content builds a std::string from the text pointer and the
// stored length, so embedded NULs count, where a C-string comparison would stop at the first one.
// expect_exact adds a check of the allocation, and tests call it after operations that change the
// size. Ropes from the create functions end in zr_rope_destroy, while one embedded in a local is
// initialised and finalised in place. The edit tests drive one rope through a sequence, so each
// expected text depends on the steps before it.
std::string content(const zr_rope_t *rope) {
    return std::string(rope->text, rope->length);
}

// Every rope keeps exactly length + 1 bytes with a NUL at the end.
void expect_exact(const zr_rope_t *rope) {
    EXPECT_EQ(rope->text[rope->length], '\0');
    // The block total includes the allocator's header, so a 7-byte text must report 7 + 1 +
    // ZR_MEM_HEADER_SIZE.
    EXPECT_EQ(zr_mem_block_total(rope->text), rope->length + 1ull + ZR_MEM_HEADER_SIZE);
}

TEST(ZrRope, CreationGivesExactNulTerminatedTexts) {
    // NULL and "" both give an empty rope that still owns a one-byte text, so its text pointer can
    // be read without a NULL test.
    for (zr_rope_t *rope : {zr_rope_create(nullptr), zr_rope_create("")}) {
        EXPECT_EQ(rope->length, 0u);
        expect_exact(rope);
        zr_rope_destroy(rope);
    }
    zr_rope_t *r = zr_rope_create_bytes("a\0b", 3);
    EXPECT_TRUE(zr_rope_contains_nul(r));
    EXPECT_EQ(content(r), std::string("a\0b", 3));
    zr_rope_destroy(r);
}

TEST(ZrRope, GrowthNeverExposesOldHeapBytes) {
    // Dirty a freed block of the same size first, so stale bytes would show.
    void *dirty = zr_mem_alloc(64);
    memset(dirty, 0xEE, 64);
    zr_mem_free(dirty);

    zr_rope_t *sized = zr_rope_create_size(40);
    EXPECT_EQ(content(sized), std::string(40, '\0'));
    expect_exact(sized);
    zr_rope_t embedded;
    zr_rope_initialise_size(&embedded, 10);
    EXPECT_EQ(content(&embedded), std::string(10, '\0'));
    zr_rope_finalise(&embedded);

    zr_rope_t *r = zr_rope_create("ab");
    // Writing 2 bytes at offset 5 of a 2-byte rope makes the length 5 + 2 = 7, and the gap at
    // offsets 2 to 4 must read as zeros.
    zr_rope_write_at(r, 5, "xy", 2);
    EXPECT_EQ(content(r), std::string("ab\0\0\0xy", 7));
    zr_rope_set_length(r, 10);
    EXPECT_EQ(content(r), std::string("ab\0\0\0xy\0\0\0", 10));
    // zr_rope_extend takes a count to add (10 becomes 12), while zr_rope_set_length takes the new
    // length itself.
    zr_rope_extend(r, 2);
    EXPECT_EQ(content(r).substr(10), std::string(2, '\0'));
    expect_exact(r);
    zr_rope_set_length(r, 1);
    EXPECT_EQ(content(r), "a");
    expect_exact(r);
    zr_rope_destroy(r);
    zr_rope_destroy(sized);
}

TEST(ZrRope, PrintfFamily) {
    zr_rope_t *r = zr_rope_create_printf("%d-%s", 42, "x");
    EXPECT_EQ(content(r), "42-x");
    expect_exact(r);
    zr_rope_append_printf(r, "[%c]", 0); // the append form keeps the full formatted length
    EXPECT_EQ(content(r), std::string("42-x[\0]", 7));
    // The format yields five bytes, a, b, NUL, d and e, of which only the two before the NUL are
    // kept.
    zr_rope_printf(r, "ab%cde", 0); // the printf form ends at the zero byte
    EXPECT_EQ(content(r), "ab");
    expect_exact(r);
    // Arguments that point into the rope itself stay valid while it is formatted.
    zr_rope_set(r, "self");
    zr_rope_printf(r, "%s and %s", r->text, r->text);
    EXPECT_EQ(content(r), "self and self");
    zr_rope_append_printf(r, "/%s", r->text);
    EXPECT_EQ(content(r), "self and self/self and self");
    expect_exact(r);
    zr_rope_destroy(r);
}

TEST(ZrRope, EditsAndTheirBounds) {
    zr_rope_t *r = zr_rope_create("world");
    zr_rope_prepend(r, "hello ");
    zr_rope_append_char(r, '!');
    EXPECT_EQ(content(r), "hello world!");
    zr_rope_insert_gap(r, 5, 2);
    EXPECT_EQ(content(r), std::string("hello\0\0 world!", 14));
    zr_rope_delete(r, 5, 2);
    zr_rope_remove_head(r, 6);
    EXPECT_EQ(content(r), "world!");
    // Truncating the 6-byte text to 10 changes nothing, since truncation only shortens; the second
    // call cuts it to 5.
    zr_rope_truncate(r, 10);
    zr_rope_truncate(r, 5);
    EXPECT_EQ(content(r), "world");
    // The source lies in the buffer being resized, so the bytes must survive the move: "world"
    // becomes "worldwor", then the "wor" at offset 5 goes in front.
    zr_rope_append_bytes(r, r->text, 3); // from its own content
    zr_rope_prepend_bytes(r, r->text + 5, 3);
    EXPECT_EQ(content(r), "worworldwor");
    zr_rope_set_bytes(r, r->text + 3, 5);
    EXPECT_EQ(content(r), "world");
    expect_exact(r);

    zr_test::assert_capture capture;
    zr_rope_delete(r, 99, 0); // n = 0 changes nothing, even past the end
    EXPECT_EQ(capture.count(), 0u);
    struct row {
        void (*call)(zr_rope_t *);
        const char *message;
    };
    // The rope holds 5 bytes, so each row oversteps by a little: 3 + 3 and 2 + 4 both end at 6. A
    // substring at index 5 is refused even with length 0.
    const row rows[] = {
        {[](zr_rope_t *x) { zr_rope_delete(x, 3, 3); }, "Out of bounds."},
        {[](zr_rope_t *x) { zr_rope_insert_gap(x, 6, 1); }, "Out of bounds."},
        {[](zr_rope_t *x) { zr_rope_remove_head(x, 6); }, "Not enough bytes."},
        {[](zr_rope_t *x) { zr_rope_destroy(zr_rope_substring(x, 5, 0)); }, "Index is too large."},
        {[](zr_rope_t *x) { zr_rope_destroy(zr_rope_substring(x, 2, 4)); }, "Length too long."},
    };
    for (const row &w : rows) {
        capture.clear();
        w.call(r);
        EXPECT_EQ(capture.only(), w.message);
        // A refused edit leaves the text alone, which also lets each row start from "world".
        EXPECT_EQ(content(r), "world");
    }
    zr_rope_t *sub = zr_rope_substring(r, 1, 3);
    EXPECT_EQ(content(sub), "orl");
    // The move takes over sub, so sub gets no destroy of its own.
    zr_rope_move(sub, r);
    EXPECT_EQ(content(r), "orl");
    EXPECT_EQ(zr_rope_clear(r), r->text);
    EXPECT_EQ(r->length, 0u);
    zr_rope_destroy(r);
}

TEST(ZrRope, SearchReplaceAndCompare) {
    zr_rope_t *r = zr_rope_create("a-b-c");
    EXPECT_EQ(zr_rope_find_char(r, '-'), 1);
    EXPECT_EQ(zr_rope_find_char_from(r, 2, '-'), 3);
    EXPECT_EQ(zr_rope_find_char_from(r, 5, 'a'), -1);
    EXPECT_EQ(zr_rope_find_last_char(r, '-'), 3);
    // zr_rope_find answers 1 or 0, not a position: "b-c" starts at offset 2, yet the result is 1.
    EXPECT_EQ(zr_rope_find(r, "b-c"), 1);
    EXPECT_EQ(zr_rope_find(r, "c-"), 0);
    EXPECT_EQ(zr_rope_replace_first(r, "-", "+"), 1);
    EXPECT_EQ(content(r), "a+b-c");
    // An empty pattern matches at the start, so the replacement is put in front of the text.
    EXPECT_EQ(zr_rope_replace_first(r, "", ">"), 1);
    EXPECT_EQ(content(r), ">a+b-c");
    EXPECT_EQ(zr_rope_replace_first(r, "longer than the rope", "x"), 0);
    zr_rope_remove_char(r, '-');
    EXPECT_EQ(content(r), ">a+bc");
    expect_exact(r);

    zr_rope_t *upper = zr_rope_create(">A+BC");
    EXPECT_FALSE(zr_rope_equal(r, upper, 0));
    EXPECT_TRUE(zr_rope_equal(r, upper, 1));
    EXPECT_TRUE(zr_rope_equal_text(r, ">a+bc"));
    EXPECT_FALSE(zr_rope_equal_text(r, ">a+b"));
    zr_rope_t *empty = zr_rope_create(nullptr);
    EXPECT_EQ(zr_rope_find_last_char(empty, 'a'), -1);
    zr_rope_destroy(empty);
    zr_rope_destroy(upper);
    zr_rope_destroy(r);
}

TEST(ZrRope, DumpShowsThePrintableBytesOfTheFirst65) {
    // The first 65 bytes hold 64 x's and the tab at index 1; the tab is left out, which gives the
    // 64 x's expected below.
    std::string text(100, 'x');
    text[1] = '\t';
    zr_rope_t *r = zr_rope_create(text.c_str());
    char report[ZR_ASSERT_REPORT_SIZE] = {};
    zr_rope_ot_dump(r, report);
    EXPECT_EQ(std::string(report), "   \"" + std::string(64, 'x') + "\".\n");
    zr_rope_destroy(r);
}

} // namespace
