// Path names, file paths and directory paths with the POSIX separator.
#include "utility/core/zr_file_path.h"
#include "utility/core/zr_pathname.h"

#include "tests/utility/core/zr_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

// Checks the splitting and joining of path names, the rules for directory paths, and the file path
// type that grows from an inner buffer to the heap. Much of it is driven by tables whose rows give
// an input and the pieces or the reason expected. Ropes are turned into strings by text, which
// goes by the rope's length. Misuse is tested under an assert_capture, which collects the
// assertion messages so that the test can go on and compare them.
std::string text(const zr_rope_t &r) {
    return std::string(zr_rope_text(&r), zr_rope_length(&r));
}

TEST(ZrPathname, ParseSplitsPathIdentExtensionAndVersion) {
    // One input with the four pieces it must split into; kind says whether a directory is split
    // off at all.
    struct row {
        const char *input;
        uint8_t kind;
        const char *path, *ident, *exten, *vers;
    };
    // The extension starts at the last dot after the final slash, so ".profile" is all extension
    // and the dot in "/d.x/f" does not count. A version is a semicolon followed by digits or by
    // nothing, so ";x1" stays in the ident. With ZR_PNIP_NAME a slash is an ordinary character,
    // and the same "/d.x/f" splits at its dot.
    const row rows[] = {
        {"/dir/file.tar.gz;12", ZR_PNIP_DIRECTORY, "/dir/", "file.tar", ".gz", ";12"},
        {"name;x1", ZR_PNIP_DIRECTORY, "", "name;x1", "", ""},
        {"a.b;", ZR_PNIP_DIRECTORY, "", "a", ".b", ";"},
        {"/d.x/f", ZR_PNIP_DIRECTORY, "/d.x/", "f", "", ""},
        {"/d.x/f", ZR_PNIP_NAME, "", "/d", ".x/f", ""},
        {".profile", ZR_PNIP_DIRECTORY, "", "", ".profile", ""},
        {"/only/", ZR_PNIP_DIRECTORY, "/only/", "", "", ""},
    };
    for (const row &r : rows) {
        zr_pathname_parts_t parts;
        zr_pathname_parts_initialise(&parts);
        zr_pathname_parse(&parts, r.input, static_cast<uint32_t>(strlen(r.input)), r.kind);
        EXPECT_EQ(text(parts.pnf_path), r.path) << r.input;
        EXPECT_EQ(text(parts.pnf_ident), r.ident) << r.input;
        EXPECT_EQ(text(parts.pnf_exten), r.exten) << r.input;
        EXPECT_EQ(text(parts.pnf_vers), r.vers) << r.input;
        zr_rope_t joined;
        zr_rope_initialise(&joined, nullptr);
        zr_pathname_join(&parts, &joined);
        // The pieces keep their separators, so joining them gives back the input exactly.
        EXPECT_EQ(text(joined), r.input);
        zr_rope_finalise(&joined);
        zr_pathname_parts_finalise(&parts);
    }
}

TEST(ZrPathname, PiecesMergeAndMisuse) {
    zr_test::assert_capture capture;
    zr_rope_t *r = zr_rope_create(nullptr);
    zr_pathname_get_directory("/a/b.c", 6, r);
    EXPECT_EQ(text(*r), "/a/");
    // The rope still holds "/a/" here and is replaced, whereas zr_pathname_get_pith below demands
    // an empty one.
    zr_pathname_get_name("/a/b.c;3", 8, r);
    EXPECT_EQ(text(*r), "b.c;3");
    zr_rope_clear(r);
    zr_pathname_get_pith("b.c;3", 5, ZR_PITH_IDENT, r);
    EXPECT_EQ(text(*r), "b");
    zr_rope_set(r, "/old/name.txt");
    // Merging replaces the pieces that the new text has and keeps the others: "new.log" leaves
    // "/old/" in place, and "/other/" then changes the directory alone.
    zr_pathname_merge_string(r, "new.log");
    EXPECT_EQ(text(*r), "/old/new.log");
    zr_pathname_merge_string(r, "/other/");
    EXPECT_EQ(text(*r), "/other/new.log");
    EXPECT_EQ(capture.count(), 0u);

    zr_pathname_get_pith("b", 1, ZR_PITH_IDENT, r); // not empty
    // The rope still holds "/other/new.log" from the merge. The first message is looked up by
    // index because this check does not claim that it is the only one.
    EXPECT_EQ(capture.message(0), "Argument rope is non-empty.");
    capture.clear();
    // Emptied first, so that the bad kind is the only thing wrong with the next call.
    zr_rope_clear(r);
    zr_pathname_get_pith("b", 1, 24, r);
    EXPECT_EQ(capture.only(), "Bad pith kind.");
    capture.clear();
    zr_pathname_parts_t parts;
    zr_pathname_parts_initialise(&parts);
    zr_pathname_parse(&parts, "x", 1, 'x');
    EXPECT_EQ(capture.only(), "pnip argument is not legal.");
    zr_pathname_parts_finalise(&parts);
    zr_rope_destroy(r);
}

TEST(ZrPathname, AbsolutePathsAndTheCurrentDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The current directory is expected with a slash at its end. The root already is one, and
    // adding another would give "//".
    std::string here = std::string(cwd) + (std::string(cwd) == "/" ? "" : "/");
    zr_rope_t *r = zr_rope_create(nullptr);
    EXPECT_EQ(zr_pathname_current_directory(r), 1);
    EXPECT_EQ(text(*r), here);
    zr_rope_destroy(r);
    // A relative name gets the current directory in front and keeps its own closing slash; an
    // absolute one comes back as it is. The caller destroys the rope returned.
    r = zr_pathname_make_absolute("a/b/");
    EXPECT_EQ(text(*r), here + "a/b/");
    zr_rope_destroy(r);
    r = zr_pathname_make_absolute("/x");
    EXPECT_EQ(text(*r), "/x");
    zr_rope_destroy(r);
    EXPECT_EQ(zr_pathname_has_slash("a/b"), 1);
    EXPECT_EQ(zr_pathname_has_slash("a\\b"), 0);
}

TEST(ZrDirpath, ChecksAndCanonicalForm) {
    struct row {
        const char *input;
        const char *reason; // NULL: normalises to expected
        const char *expected;
    };
    // The input must come without a closing slash, which normalising adds. The part after the last
    // slash is checked as the directory name and the part before it as the path: "/a/b/" has an
    // empty name, "b" has an empty path, and "a/b" has the path "a/", which does not start at the
    // root.
    const row rows[] = {
        {"/a/b", nullptr, "/a/b/"},
        {"/a", nullptr, "/a/"},
        {"/a/b/", "Directory name is empty.", ""},
        {"a/b", "Path must start with \"/\".", ""},
        {"b", "Path must be non-empty.", ""},
        {"/a/..", "Directory name is \"..\".", ""},
        {"/a/.", "Directory name is \".\".", ""},
        {"/a/x\\y", "Directory name contains a '\\'.", ""},
    };
    for (const row &r : rows) {
        zr_rope_t out;
        zr_rope_initialise(&out, nullptr);
        const char *reason =
            zr_dirpath_normalise(r.input, static_cast<uint32_t>(strlen(r.input)), &out);
        if (r.reason == nullptr) {
            EXPECT_EQ(reason, nullptr) << r.input << ": " << reason;
            EXPECT_EQ(text(out), r.expected);
        } else {
            EXPECT_STREQ(reason, r.reason) << r.input;
        }
        zr_rope_finalise(&out);
    }
    EXPECT_STREQ(zr_dirpath_check_absolute("c:", 2), "Path must start with \"/\".");
    // An absolute directory path needs a slash at both ends, and the single character "/" serves
    // as both.
    EXPECT_STREQ(zr_dirpath_check_absolute("/a", 2), "Path must end with '/'.");
    EXPECT_EQ(zr_dirpath_check_absolute("/", 1), nullptr);
    EXPECT_STREQ(zr_dirpath_check_name("a/b", 3), "Directory name contains a '/'.");
}

TEST(ZrFilePath, StaysInPlaceTo1023CharactersThenMovesToTheHeap) {
    zr_file_path_t p;
    std::string long_text(1023, 'x');
    zr_file_path_initialise(&p, long_text.c_str());
    EXPECT_EQ(p.heap, nullptr);
    EXPECT_EQ(zr_file_path_length(&p), 1023u);
    zr_file_path_append_text(&p, "y");
    ASSERT_NE(p.heap, nullptr);
    // The 1,024 characters and their terminator need 1,025 bytes, and the next multiple of 512 is
    // 1,536.
    EXPECT_EQ(p.capacity, 1536u);
    EXPECT_EQ(zr_file_path_string(&p), long_text + "y");
    std::string more(600, 'z');
    zr_file_path_append_text(&p, more.c_str());
    // 1,024 and 600 characters with the terminator make 1,625 bytes, which rounds up to 2,048.
    EXPECT_EQ(p.capacity, 2048u);
    zr_file_path_check(&p, ZR_CHECK_FULL);
    zr_file_path_clear(&p);
    EXPECT_NE(p.heap, nullptr); // kept
    EXPECT_STREQ(zr_file_path_string(&p), "");
    zr_file_path_finalise(&p);
}

TEST(ZrFilePath, AppendSplitAndBuild) {
    zr_test::assert_capture capture;
    zr_file_path_t p, last;
    zr_file_path_initialise(&p, "/a");
    zr_file_path_initialise(&last, nullptr);
    zr_file_path_append(&p, "b");
    zr_file_path_append(&p, "/c");
    zr_file_path_append_directory(&p, "d");
    // Appending puts exactly one slash between the parts, whether or not the new part brings its
    // own, and the directory form adds one at the end.
    EXPECT_STREQ(zr_file_path_string(&p), "/a/b/c/d/");

    struct row {
        const char *before, *kept, *moved;
    };
    // A slash at the end belongs to the last part and moves with it. In "/a" the leading slash
    // moves too, so nothing is kept. The empty row also shows that last is overwritten, since the
    // row before left "name" in it.
    const row rows[] = {{"/a/b/", "/a/", "b/"},
                        {"/a/b", "/a/", "b"},
                        {"/a", "", "/a"},
                        {"name", "", "name"},
                        {"", "", ""}};
    for (const row &r : rows) {
        zr_file_path_set(&p, r.before);
        zr_file_path_split_last(&p, &last);
        EXPECT_STREQ(zr_file_path_string(&p), r.kept) << r.before;
        EXPECT_STREQ(zr_file_path_string(&last), r.moved) << r.before;
    }

    // The slash and the dot are added only where the parts lack them, so this call and the next
    // give the same path. A NULL part is left out along with its separator.
    zr_file_path_build(&p, "/x", "f", "txt");
    EXPECT_STREQ(zr_file_path_string(&p), "/x/f.txt");
    zr_file_path_build(&p, "/x/", "f", ".txt");
    EXPECT_STREQ(zr_file_path_string(&p), "/x/f.txt");
    zr_file_path_build(&p, nullptr, "f", nullptr);
    EXPECT_STREQ(zr_file_path_string(&p), "f");
    EXPECT_EQ(capture.count(), 0u);
    // NULL and empty parts count alike, and a path with no part at all is a misuse.
    zr_file_path_build(&p, "", nullptr, "");
    EXPECT_EQ(capture.only(),
              "All path components are NULL or empty strings. This is certainly wrong.");
    zr_file_path_set(&last, "f");
    EXPECT_TRUE(zr_file_path_equal(&p, &p));
    zr_file_path_finalise(&p);
    zr_file_path_finalise(&last);
}

TEST(ZrFilePath, PrintableNames) {
    struct row {
        const char *name;
        bool printable;
    };
    // A name must not be empty, start with a space or a dash, or end with a dot. Control
    // characters and bytes outside ASCII are refused, while a space inside the name is fine.
    const row rows[] = {{"pool_1", true}, {"", false},     {" a", false},          {"-a", false},
                        {"a.", false},    {"a\tb", false}, {"caf\xc3\xa9", false}, {"a b~", true}};
    for (const row &r : rows)
        EXPECT_EQ(zr_file_path_is_printable_name(r.name), r.printable) << r.name;
}

} // namespace
