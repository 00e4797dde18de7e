// Program parameters, version texts and the shared small checks.
#include "engine/settings/vd_param.h"

#include "engine/blob/vd_blob_tag.h"
#include "utility/core/vd_error.h"
#include "utility/core/zr_errstack.h"

#include "tests/support/testsupport.h"
#include "tests/utility/core/zr_test_support.h"
#include "utility/core/zr_hooks.h"
#include "utility/core/zr_library.h"
#include "utility/core/zr_o_stream.h"
#include "utility/core/zr_rope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// What a stream writes, as a text.
struct captured_stream {
    // Both members are created before the constructor body runs, so the rope exists when it is
    // attached. The destructor goes the other way round: the stream goes first, while the rope it
    // writes to is still there.
    zr_o_stream_t *stream = zr_o_stream_create();
    zr_rope_t *text = zr_rope_create(nullptr);
    captured_stream() { zr_o_stream_attach_rope(stream, text); }
    ~captured_stream() {
        zr_o_stream_destroy(stream);
        zr_rope_destroy(text);
    }
    // Copies the text out before clearing the rope, so each call returns only what was written
    // since the last one.
    std::string take() {
        std::string t = zr_rope_text(text);
        zr_rope_clear(text);
        return t;
    }
};

// A filled record carries the guards that vd_param_apply checks, so tests start from here and
// change only the fields they are about.
vd_param_t defaults() {
    vd_param_t p;
    vd_param_fill_defaults(&p);
    return p;
}

// Parameters are applied once per process: each case that applies runs in a child of its own.
#define IN_CHILD(...) EXPECT_EQ(korvane_test::run_in_child([&] { __VA_ARGS__; }), 0)

TEST(VdParam, DefaultBannerAndTheProgramTextsAfterApplying) {
    // The order matters: the server word is empty only until the first apply. The underline is as
    // long as the banner itself. At quiet level 1 the banner is not written and the program
    // version shrinks to a single blank.
    IN_CHILD({
        EXPECT_STREQ(zr_hooks_program_text(ZR_PROGRAM_SERVER_WORD), "");
        vd_param_t p = defaults();
        vd_param_apply(&p);
        captured_stream out;
        vd_print_version_banner(out.stream, false);
        EXPECT_EQ(out.take(), "Vollerand Developer V3.9.7 (21-Aug-2014) r51088");
        vd_print_version_banner(out.stream, true);
        std::string text = "Vollerand Developer V3.9.7 (21-Aug-2014) r51088";
        EXPECT_EQ(out.take(), text + "\n" + std::string(text.size(), '-') + "\n");
        EXPECT_EQ(vd_get_program_revision(), 51088u);
        EXPECT_STREQ(zr_hooks_program_text(ZR_PROGRAM_SERVER_WORD), "server");
        EXPECT_STREQ(zr_hooks_program_text(ZR_PROGRAM_VERSION_SEPARATOR), ".");
        EXPECT_STREQ(zr_hooks_program_text(ZR_PROGRAM_NAME), "Vollerand");
        vd_quiet_level = 1;
        vd_print_version_banner(out.stream, true);
        char version[VD_PARAM_TEXT_SIZE];
        EXPECT_EQ(out.take(), "");
        EXPECT_STREQ(vd_format_program_version(version), " ");
        vd_quiet_level = 0;
    });
}

// Once applied, an error naming a BLOB shows its tag, not a placeholder.
TEST(VdParam, ErrorsNameBlobsByTheirTagOnceApplied) {
    // The tag is built from the bytes AB and 01 and must appear as the hex text AB01. The added
    // line comes back as text, while the error itself stays with the test, which destroys it.
    IN_CHILD({
        const uint8_t bytes[2] = {0xAB, 0x01};
        vd_blob_tag_t tag;
        vd_blob_tag_initialise(&tag, bytes, 2);
        vd_param_t p = defaults();
        vd_param_apply(&p);
        zr_errstack_t *e = zr_errstack_create(5, "Lookup failed.");
        EXPECT_STREQ(vd_error_add_blob_not_in_pool(e, &tag), "BLOB AB01 is not in the vollerand.");
        zr_errstack_destroy(e);
    });
}

TEST(VdParam, ASecondApplyKeepsTheFirstRecord) {
    // The null fields show that apply stores replacements for missing texts. The second record is
    // dropped as a whole: its limit of 50 has no effect either, and the 2000 of the first record
    // stays.
    IN_CHILD({
        vd_param_t first = defaults();
        first.product_name = "VFST_OST";
        first.short_name = "VFST_OST";
        first.server_word = nullptr; // stored as "server"
        first.edition = nullptr;     // stored as ""
        vd_param_apply(&first);
        vd_param_t second = defaults();
        second.product_name = "Other";
        second.limit = 50;
        vd_param_apply(&second);
        const vd_param_t *p = vd_param_current();
        EXPECT_STREQ(p->product_name, "VFST_OST");
        EXPECT_STREQ(p->server_word, "server");
        EXPECT_STREQ(p->edition, "");
        EXPECT_EQ(p->limit, 2000u);
        EXPECT_STREQ(zr_hooks_program_text(ZR_PROGRAM_PRODUCT_NAME), "VFST_OST");
        EXPECT_STREQ(zr_hooks_program_text(ZR_PROGRAM_SHORT_NAME), "VFST_OST");
    });
}

TEST(VdParam, RecordsWithBadGuardsAreIgnored) {
    // Neither a record with a damaged tail guard nor a null pointer counts as the one apply of the
    // process. The product name already reads "Vollerand" without any apply, unlike the server
    // word, which is empty until then.
    IN_CHILD({
        vd_param_t p = defaults();
        p.tail_guard = 0;
        vd_param_apply(&p);
        vd_param_apply(nullptr);
        EXPECT_FALSE(vd_param_is_applied());
        EXPECT_STREQ(zr_hooks_program_text(ZR_PROGRAM_PRODUCT_NAME), "Vollerand");
    });
}

// The stored limit of an applied record, and the block sizes the engine accepts.
TEST(VdParam, LimitAndBlockSizeChecks) {
    // One table serves two checks; the word in check decides how value and expected are read.
    struct row {
        const char *check;
        int64_t value;
        int64_t expected; // the stored limit, or 1 accepted / 0 refused
    };
    // The limit has a floor of 80: 79 is raised to 80, while 80 and 1999 are kept as given. Block
    // sizes are tried on both sides of each bound: 511 and 513 around 512, and 262656, which is
    // 262144 + 512 and so a multiple of 512 but one step too large.
    const row rows[] = {
        {"limit", 50, 80},     {"limit", 0, 80},      {"limit", 79, 80}, {"limit", 80, 80},
        {"limit", 2000, 2000}, {"limit", 1999, 1999}, {"block", 512, 1}, {"block", 262144, 1},
        {"block", 4096, 1},    {"block", 0, 0},       {"block", 511, 0}, {"block", 513, 0},
        {"block", 262656, 0},  {"block", -512, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.check) + " " + std::to_string(r.value));
        if (strcmp(r.check, "limit") == 0) {
            // Each limit row needs a fresh process, because a second apply in the same one would
            // be ignored and the first row's limit would be read again.
            IN_CHILD({
                vd_param_t p = defaults();
                p.limit = static_cast<uint32_t>(r.value);
                vd_param_apply(&p);
                EXPECT_EQ(vd_param_current()->limit, static_cast<uint32_t>(r.expected));
            });
            continue;
        }
        // The block size check needs no applied record, so it runs in the test process itself.
        // Null means accepted.
        zr_errstack_t *error = vd_check_block_size(r.value);
        EXPECT_EQ(error == nullptr, r.expected == 1);
        if (error != nullptr) {
            EXPECT_EQ(zr_errstack_get_code(error), 8u);
            EXPECT_EQ(zr_test::stack_lines(error),
                      "The value " + std::to_string(r.value) +
                          " is not a multiple of 512 between 512 and 256K.");
            zr_errstack_destroy(error);
        }
    }
}

TEST(VdParam, VersionTexts) {
    char text[VD_PARAM_TEXT_SIZE];
    // 198919 is 3 * 65536 + 9 * 256 + 7, hence V3.9.7. A revision of 0 drops the " r" part instead
    // of printing r0.
    IN_CHILD({
        vd_param_t p = defaults();
        vd_param_apply(&p);
        EXPECT_STREQ(vd_format_version(198919, 0xB1EA0000, 7, text), "V3.9.7 (21-Aug-2014) r7");
        EXPECT_STREQ(vd_format_version(198919, 0xB1EA0000, 0, text), "V3.9.7 (21-Aug-2014)");
    });
    struct row {
        const char *revision;
        uint32_t expected;
    };
    // The number is the first run of digits: "r51088x12" gives 51088 and the 12 is not read. Text
    // without digits gives 0. 4294967295 is the largest value that fits in 32 bits, and one more
    // gives 0.
    for (const row &r : std::initializer_list<row>{{"r51088x12", 51088},
                                                   {"no digits", 0},
                                                   {"", 0},
                                                   {"4294967295", 4294967295u},
                                                   {"4294967296", 0}}) {
        SCOPED_TRACE(r.revision);
        IN_CHILD({
            vd_param_t p = defaults();
            p.revision = r.revision;
            vd_param_apply(&p);
            EXPECT_EQ(vd_get_program_revision(), r.expected);
            if (r.revision[0] == '\0') {
                // With an empty revision the program version ends after the date, just as
                // vd_format_version does for revision 0.
                EXPECT_STREQ(vd_format_program_version(text), "V3.9.7 (21-Aug-2014)");
            }
        });
    }
}

TEST(VdParam, RunTimeReportCountsAClockSkew) {
    captured_stream out;
    vd_run_timer_t timer;
    vd_run_timer_start(&timer);
    // The same counter goes to both reports, so it shows that a normal run adds nothing and a
    // skewed one adds exactly one.
    uint32_t warnings = 0;
    vd_print_run_time_report(out.stream, &warnings, &timer);
    std::string text = out.take();
    EXPECT_NE(text.find("\nStarted at "), std::string::npos);
    EXPECT_NE(text.find("\nEnded   at "), std::string::npos);
    EXPECT_NE(text.find("Running time was 0.0"), std::string::npos) << text;
    EXPECT_EQ(text.find("Clock skew"), std::string::npos);
    EXPECT_EQ(warnings, 0u);
    // Moving the recorded start far ahead puts the end before it. The report must then show 0.00
    // seconds and a warning, not a huge unsigned difference.
    timer.counter += 3600ull * 1000000; // the counter went backwards
    vd_print_run_time_report(out.stream, &warnings, &timer);
    text = out.take();
    EXPECT_NE(text.find("Running time was 0.00 seconds.\nW: Clock skew detected.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(warnings, 1u);
}

TEST(VdParam, IndexCacheModeLines) {
    captured_stream out;
    // Indexed by mode: mode 1 prints nothing, and modes 2 and 3 share one line.
    const char *lines[] = {
        "Accessing index directly on disk.\n", "", "Loading entire index into memory.\n",
        "Loading entire index into memory.\n", "Accessing index directly on ramdisk.\n"};
    for (uint32_t mode = 0; mode < 5; ++mode) {
        vd_print_index_cache_mode(out.stream, mode);
        EXPECT_EQ(out.take(), lines[mode]) << mode;
    }
    // Mode 5 is the first value past the table. It must assert and still write nothing to the
    // stream.
    zr_test::assert_capture asserts;
    vd_print_index_cache_mode(out.stream, 5);
    EXPECT_EQ(asserts.only(), "Unknown index cache mode.");
    EXPECT_EQ(out.take(), "");
}

TEST(VdParam, MungeRangesAndPointers) {
    // The buffer is treated as little-endian 16-bit words and the key is added to each: 01 00 is 1
    // and becomes 2, FF FF is 65535 and wraps to 0. The fifth byte has no partner and is left out.
    uint8_t bytes[] = {0x01, 0x00, 0xFF, 0xFF, 0x7E};
    vd_munge_buffer(bytes, 5, 0x0001);
    const uint8_t little[] = {0x02, 0x00, 0x00, 0x00, 0x7E}; // the odd last byte stays
    EXPECT_EQ(memcmp(bytes, little, 5), 0);
    // A key of 0 changes nothing, so the bytes still match the result of the first call.
    vd_munge_buffer(bytes, 5, 0);
    EXPECT_EQ(memcmp(bytes, little, 5), 0);

    // A range is a start and a length; gap is the largest hole between two ranges that may still
    // be bridged.
    struct row {
        vd_range_t a, b;
        uint64_t gap;
        int merged;
        vd_range_t out;
    };
    // {0, 10} ends at 10 and {15, 5} starts at 15, a hole of 5: a gap of 5 merges them into {0,
    // 20}, a gap of 4 does not. The order of the arguments does not matter for a merge, and a
    // contained range adds nothing. In the last row the hole is 10 and the gap 9.
    const row rows[] = {
        {{0, 10}, {15, 5}, 5, 1, {0, 20}}, {{0, 10}, {15, 5}, 4, 0, {0, 10}},
        {{15, 5}, {0, 10}, 5, 1, {0, 20}}, {{0, 10}, {2, 3}, 0, 1, {0, 10}},
        {{5, 10}, {0, 6}, 0, 1, {0, 15}},  {{0, 10}, {10, 1}, 0, 1, {0, 11}},
        {{20, 1}, {0, 10}, 9, 0, {20, 1}},
    };
    for (const row &r : rows) {
        // The filler of 99 shows that the result is written even when the merge is refused; it is
        // then the first range unchanged.
        vd_range_t out{99, 99};
        EXPECT_EQ(vd_range_merge(r.a, r.b, r.gap, &out), r.merged);
        EXPECT_EQ(out.start, r.out.start);
        EXPECT_EQ(out.length, r.out.length);
    }

    uint8_t block[10];
    EXPECT_EQ(vd_pointer_add_clamped(block, 4, block + 10), block + 4);
    EXPECT_EQ(vd_pointer_add_clamped(block, 10, block + 10), block + 10);
    // Adding this offset straight to the pointer would overflow, so the clamp has to compare it
    // with the room left, here 10.
    EXPECT_EQ(vd_pointer_add_clamped(block, UINT64_MAX, block + 10), block + 10);
    // These values expose a comparison by signed subtraction: 1 - 0xFFFFFFFF wraps to 2, which
    // would make x the larger.
    uint32_t x = 1, y = 0xFFFFFFFF;
    EXPECT_EQ(vd_compare_u32(&x, &y), -1);
    EXPECT_EQ(vd_compare_u32(&y, &x), 1);
    EXPECT_EQ(vd_compare_u32(&x, &x), 0);
}

TEST(VdParam, ObjectTypesAreNamedByTheirWords) {
    EXPECT_EQ(vd_object_type_count(), 120u);
    // Starts at a value other than the expected guard, so the check proves that the call wrote it.
    // The second call shows that the guard pointer may be null; 119 is the last index of 120.
    uint32_t guard = 1;
    EXPECT_STREQ(vd_object_type_name(0, &guard), "vollerand");
    EXPECT_EQ(guard, 0xB537D0A7u);
    EXPECT_STREQ(vd_object_type_name(119, nullptr), "write file");
    // An unchanged duplicate count means that no registered type collides with another. The child
    // keeps the registration away from the other tests of this process.
    IN_CHILD({
        uint32_t duplicates = zr_objtable_duplicates();
        vd_register_object_types();
        EXPECT_EQ(zr_objtable_duplicates(), duplicates);
        EXPECT_STREQ(zr_objtable_name(0xD320F02A), "settings");
        EXPECT_STREQ(zr_objtable_name(0xDE7F821A), "statistics");
        EXPECT_STREQ(zr_objtable_name(0xC732301A), "server features");
    });
}

} // namespace
