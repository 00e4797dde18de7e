// korvane-engine filter run as a program on archives that GNU tar and GNU cpio make here: the
// chosen filter's name, then the regions the test derives from the archive's headers.
#include "tests/filters/stream/archive_test_support.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace stream_filter_test;

// Compares the program's output as text with lines built here from the archive's bytes. lines_of()
// writes the filter's name and then one line for each region with offset, length and kind; the
// test gives it the regions that tar_locations() or cpio_locations() finds. Each archive goes in
// by name and then through standard input, and last come a file without a format and one that does
// not exist.
std::string lines_of(const char *name, const std::vector<at> &regions) {
    // Indexed by a region's kind, so the order has to follow that type's values: 1 prints
    // meta-data.
    static const char *kinds[] = {"boundary", "meta-data", "partial", "unknown"};
    std::ostringstream out;
    out << name << "\n";
    for (const at &r : regions)
        out << r.offset << " " << r.length << " " << kinds[r.kind] << "\n";
    return out.str();
}

TEST(EngineFilter, ArchivesOfTheDebianToolsAndInputWithoutAFormat) {
    korvane_test::TempDir dir("korvane-engine");
    make_tree(dir);
    const struct {
        const char *file, *command, *filter;
        bool cpio;
    } archives[] = {
        {"a.tar", "tar --format=gnu -cf - .", "tar", false},
        {"a.cpio", "find . | cpio -o -H newc --quiet", "cpio_newc", true},
    };
    for (const auto &a : archives) {
        const std::vector<uint8_t> bytes = make_archive(dir, a.file, a.command);
        auto r = korvane_test::run_process({KORVANE_ENGINE_PATH, "filter", dir.file(a.file)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, lines_of(a.filter, a.cpio ? cpio_locations(bytes) : tar_locations(bytes)));
        // From standard input too.
        r = korvane_test::run_process(
            {"/bin/sh", "-c",
             std::string(KORVANE_ENGINE_PATH) + " filter - <'" + dir.file(a.file) + "'"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Only the name is compared here, as the regions were checked in full above.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), a.filter);
    }
    auto r = korvane_test::run_process({KORVANE_ENGINE_PATH, "filter", dir.file("tree/one")});
    EXPECT_EQ(r.status, 0) << r.err;
    // Finding no format is not an error: the status is 0 and no region follows.
    EXPECT_EQ(r.out, "none\n");
    r = korvane_test::run_process({KORVANE_ENGINE_PATH, "filter", dir.file("missing")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing"), std::string::npos) << r.err;
}

} // namespace
