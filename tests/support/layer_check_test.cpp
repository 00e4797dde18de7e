// The layer check, over a small tree that breaks both rules and over the real tree.
#include "tests/support/layer_check.h"
#include "tests/support/rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Builds a small source tree in a temporary directory and compares the layer check's whole report
// with the expected text, then expects an empty report for the real tree. The files go under paths
// that mirror the product's folders, since a file's place decides its layer. Parent folders are
// made first, because an output stream creates a file but no directory.
void write_file(const korvane_test::TempDir &root, const std::string &rel,
                const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(root.file(rel)).parent_path());
    std::ofstream(root.file(rel)) << text;
}

TEST(LayerCheck, NamesAWrongWayIncludeAndAForeignPrivateHeader) {
    korvane_test::TempDir root("korvane-layers");
    write_file(root, "utility/core/zr_a.cpp",
               "// a file\n#include \"utility/core/zr_a.h\"\n#include \"engine/pool/vd_b.h\"\n");
    write_file(root, "transport/xcomm.cpp", "#include \"transport/xcomm_int.h\"\n");
    write_file(root, "appliance/server.cpp",
               "#include \"transport/xcomm.h\"\n\n#include \"transport/xcomm_int.h\"\n");
    write_file(root, "tests/transport/xcomm_test.cpp", "#include \"transport/xcomm_int.h\"\n");
    write_file(root, "engine/pool/vd_b.cpp", "#include \"utility/core/zr_a.h\"\n");
    // appliance comes before utility although it was written later: the report does not follow the
    // order of the writes.
    EXPECT_EQ(korvane_test::layer_report(korvane_test::layer_check(root.path())),
              "appliance/server.cpp:3: includes \"transport/xcomm_int.h\": private to transport/ "
              "and its tests\n"
              "utility/core/zr_a.cpp:3: includes \"engine/pool/vd_b.h\": utility/core may not "
              "include engine\n");
}

TEST(LayerCheck, TheTreeKeepsItsLayers) {
    EXPECT_EQ(korvane_test::layer_report(korvane_test::layer_check(korvane_test::source_dir)), "");
}

} // namespace
